#pragma once

// The hub: the one folder tree where every device of a career meets, either
// a folder on this machine (a shared or removable drive) or a folder on
// another machine reached over SSH. Its layout, relative to its root:
//
//     devices/<device>/snapshot.json   a device's career
//     devices/<device>/telemetry.db    its telemetry copy, when it has one
//     devices/<device>/tracklist.csv   its song list
//     lock/owner                       "<device> <ms>" while a sync holds it
//     models/<name>/<file>             the installed models
//
// All work on the hub is done by `sh` (a local hub), `ssh` (a remote one)
// and `rsync`, each a child whose output is captured, with no input but the
// file a write sends. Every command the shell runs there is a function of
// one script, sync/hub.sh, sent ahead of it (sync/hub_script.hpp).
//
// No text given by a person reaches those programs where they would read it
// as an option: a hub text beginning with "-" is refused, and every local
// path handed to `rsync` is absolute or starts with "./" (rsync would take
// "backup:2024" for a host). A remote path is given relative to the remote
// home: "~" and a leading "~/" are dropped, because the shell and rsync
// disagree on what a quoted "~" means.
//
// The hub's root, as the user named it, is the one place a symbolic link is
// taken. Every other folder is entered one component at a time by the
// command that works in it (`enter_command`), each step checked by the
// physical path of the folder it reached, so that a link swapped in after a
// test is caught too; the work is then done by names inside that folder.
// Reads run rsync in it: a local hub's rsync is started there by `sh`, a
// remote hub's rsync server by the remote shell (`--rsync-path`); rsync
// reads no link without `--links`. Writes never run rsync there: its
// receiver works out the folder's path again and walks it from "/" when it
// changes into its destination, so a folder swapped for a link meanwhile
// would receive the file wherever the link leads. A file is written by the
// shell that entered the folder, from its standard input, by relative
// names only (`Hub::write_in`).
//
// Known limits of a write, which a POSIX shell cannot close (it cannot
// open a file without following a link): the temporary's name shows in the
// hub's list of processes while the write runs, and a link put in its
// place between then and the shell's open is followed when it leads to
// something other than a regular file (a FIFO, a device), which then
// receives the bytes; a link swapped in for the temporary after it was
// written is followed by `wc` and `touch`, which read its length and set
// its time, and is then renamed into place as a link.

#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "sync/error.hpp"
#include "sync/terms.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavelark::sync {

/// A hub folder on this machine.
struct LocalHub {
    std::filesystem::path path;
};

/// A hub folder on `host`, `path` relative to the remote home unless it
/// begins with "/".
struct RemoteHub {
    std::string host;
    std::string path;
    /// The control socket of the one SSH connection every `ssh` to the hub
    /// shares (`SharedSsh`); empty: each makes its own connection.
    std::string control_path{};
};

/// One entry of the hub's `devices/` folder, as the listing found it.
struct DeviceEntry {
    enum class Kind : std::uint8_t {
        Published,   ///< a folder holding a `snapshot.json` of any kind, or one
                     ///< that cannot be looked into, whose pull then says why
        Unpublished, ///< a folder without one
        Link,        ///< a symbolic link: it leads out of the hub
        NotFolder,   ///< anything else
    };
    std::string name;
    Kind kind = Kind::Unpublished;

    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

/// A device the pull left out, and why: the hub's path of what is wrong
/// with it (`File`), or its entry's kind (`DeviceLink`, `DeviceNotFolder`).
struct PullRefusal {
    std::string name;
    SyncError why;
    /// Left out again, its files not pulled: the hub lists them as when
    /// they were refused (`PullMemo`).
    bool remembered = false;
};

/// What a pull is told of devices refused before, and tells of the devices
/// it pulled. A device is known by what the hub's listing says of its
/// published files: for each, its name, length, blocks, file serial number
/// and modification time as `ls` shows them. A file written there again is
/// a new file (the hub's writes rename a fresh one into place), so its
/// listing differs.
struct PullMemo {
    struct Refused {
        /// What the listing said of its files when they were refused.
        std::string listed;
        SyncError why;
    };
    /// The devices refused before, by name: one listed alike now is left
    /// out again for `why`, untransferred.
    std::map<std::string, Refused, std::less<>> refused;
    /// Filled by the pull: what the listing said of each device it pulled.
    std::map<std::string, std::string, std::less<>> listed;
};

/// Why a folder of the hub that is a symbolic link is not entered: the
/// reason of its `File` error, whose `text` holds the folder's path inside
/// the hub ("devices", "devices/alpha", "lock", "models/beat-this-mel").
inline constexpr std::string_view hub_link_reason = "a symbolic link, which is not followed";

/// Whether `error` refuses a folder of the hub that is a symbolic link.
[[nodiscard]] bool is_hub_link(const SyncError& error);

/// The call of the hub's script (sync/hub.sh, `hub_enter`) that enters the
/// hub folder `rel` (names joined by "/", none empty, "." or "..") from the
/// current folder, the hub root, one name at a time. Each step is refused
/// unless the folder reached is, by its physical path (`pwd -P`), the
/// root's physical path joined with the names so far: a link in place of a
/// name, also one swapped in after the test before the step, leads
/// elsewhere. A refusal names the link refused: the first of the folders
/// entered so far and this step's, from the root, that is a link by then (a
/// folder entered and then swapped for one fails a later step's check),
/// else this step's. It writes a line to standard error that `Hub::shell`
/// and `Hub::rsync_in` turn into that link's `File` error, and ends the
/// shell (a subshell only, within parentheses). A name that is no folder,
/// nor a link, counts as missing: it is made when `make` (failing with
/// `mkdir`'s words); otherwise the shell ends with a line that `shell_in`
/// and `rsync_in` read as "missing".
[[nodiscard]] std::string enter_command(std::string_view rel, bool make);

/// Where the hub is, and the things done with it.
struct Hub {
    std::variant<LocalHub, RemoteHub> place;

    /// The hub as people read it: the local path (invalid UTF-8 replaced by
    /// U+FFFD), or "{host}:{path}".
    [[nodiscard]] std::string spec() const;

    /// The name under which `rsync` reaches `rel` inside the hub root: the
    /// root joined with `rel` (absolute, or with "./" in front), or
    /// "{host}:{path}/{rel}". Callers add "/" when they mean a folder's
    /// contents.
    [[nodiscard]] std::string rsync_path(std::string_view rel) const;

    /// Runs the shell command `cmd`, after the definitions of the hub's
    /// script (sync/hub_script.hpp), inside the hub root, which is created
    /// first: a local one with its missing parents, then `sh -c cmd` in it; a
    /// remote one through `ssh -o BatchMode=yes -o ConnectTimeout=10 host
    /// "mkdir -p q && cd q && { cmd <LF>}"` (q the quoted path: the whole
    /// of `cmd` runs only inside the root), in the run's shared connection
    /// when it has one (`SharedSsh`). Returns the
    /// command's standard output, decoded as UTF-8 with replacement, not
    /// trimmed. Errors: `File` with the root when a local root cannot be
    /// created; `Hub` with the system's text when the program cannot be
    /// started, or with why it failed: its trimmed standard error (control
    /// characters escaped), followed by "; killed by signal N" when a signal
    /// ended it; "killed by signal N" or "exited with status N" alone when
    /// it printed nothing. The reason is never empty. A command that fails
    /// after an `enter_command` refused a link fails with that link's
    /// `File` error instead. On failure, when `may_have_run` is given, it
    /// tells whether `cmd` may have run on the hub: false only when the
    /// program could not be started, or when `ssh` failed (status 255)
    /// saying nothing but that it could not set up the connection (the host
    /// not reached or not found, the server gone before the session, its key
    /// or the login refused), which it does before any command is sent.
    /// An `ssh` that fails so (status 255) past that point lost its
    /// connection: "the connection to the hub was lost (ssh exited with
    /// status 255)", ssh's own words after a ": " inside the parentheses
    /// when it said any; for a command on the hub lock (`whole`), followed
    /// by what it may still do, as the remote shell outlives its
    /// connection: "; the command on the hub lock may still be at work
    /// there, {deadline} s at most: a take or a renewal may leave this run's
    /// lock (a take takes back what it made once the hub finds that its
    /// answer cannot be delivered), which this device's next sync clears at
    /// once and other devices once it is stale" (`core::lock_bounds().deadline`).
    /// With `whole`, `cmd` is a command on the hub lock, which runs to its
    /// end whatever interrupts the run (`core::WholeChild`, which keeps how
    /// `sh` or `ssh` ended): an interrupt sends neither a signal, and waits
    /// for its answer. Run by the interrupt's own release, it is waited for
    /// `core::lock_bounds().run_wait` at most and then left to finish on its
    /// own: `Hub` with "its command was still running after 30 s; it is left
    /// to finish on its own".
    [[nodiscard]] std::expected<std::string, SyncError>
    shell(std::string_view cmd, bool* may_have_run = nullptr,
          core::WholeChild* whole = nullptr) const;

    /// `shell` of `cmd` inside the hub folder `rel`, entered by
    /// `enter_command` (made when `make`). None when a folder of `rel` does
    /// not exist and is not made. Errors: as `shell`, the link refused
    /// among them.
    [[nodiscard]] std::expected<std::optional<std::string>, SyncError>
    shell_in(std::string_view rel, std::string_view cmd, bool make = false) const;

    /// How `rsync_in` names `name` inside the folder rsync runs in:
    /// "./{name}", or "{host}:./{name}"; "./" and "{host}:./" for the
    /// folder itself when `name` is empty.
    [[nodiscard]] std::string entered_path(std::string_view name = {}) const;

    /// Runs `rsync` with `args` inside the hub folder `rel`, entered by
    /// `enter_command` (made when `make`) in the same shell that starts
    /// rsync there: `sh` in a local hub's root, the remote shell (through
    /// `--rsync-path`) in a remote one's. The hub's side of the transfer is
    /// named by `entered_path`; every path of this machine in `args` must
    /// be absolute. Returns how rsync ended, whatever its status, or none
    /// when a folder of `rel` does not exist and is not made. Errors: the
    /// link refused, as `shell` words it; `File` with the root when a local
    /// root cannot be created; `RsyncNotStarted` when the program cannot be
    /// started.
    [[nodiscard]] std::expected<std::optional<core::ProcessOutput>, SyncError>
    rsync_in(std::string_view rel, bool make, const std::vector<std::string>& args) const;

    /// `rsync_in`, failing as `rsync` fails when rsync does (`Rsync` with
    /// `args`). Returns false when a folder of `rel` does not exist and is
    /// not made.
    [[nodiscard]] std::expected<bool, SyncError>
    transfer_in(std::string_view rel, bool make, const std::vector<std::string>& args) const;

    /// Makes this device's own entry `devices/<device>` a folder, ready for
    /// its published files, entering it by `enter_command`: when `devices`
    /// or the entry is a symbolic link, nothing is made through it and the
    /// link is refused (publishing through it would empty and overwrite
    /// whatever folder it leads to: one outside the hub, or another device's
    /// entry). The same rule for both kinds of hub, judged on the hub.
    /// Inside, every entry but those named in `written` and `kept` is
    /// removed, and so is a folder in the place of a name of `written` (the
    /// files about to be written there); the entries of `kept` stay
    /// whatever they are. A link is removed as a link, a folder without
    /// following a link in it.
    /// Errors: `OwnEntryLink` with the entry that is a link ("devices" or
    /// "devices/<device>"); as `shell`.
    [[nodiscard]] std::expected<void, SyncError>
    make_own_entry(std::string_view device, std::span<const std::string> written = {},
                   std::span<const std::string> kept = {}) const;

    /// Writes the regular file `source` of this machine as `name` in the
    /// hub folder `rel`, entered by `enter_command` (made when `make`) in
    /// the very shell that writes: the file's bytes are that shell's
    /// standard input (`sh` in a local hub's root, the remote command of
    /// `ssh`), written under a fresh temporary name no one can foresee,
    /// checked to be as long as the file sent, given the file's
    /// permissions (as the hub's mask allows) and its modification time to
    /// the second, and renamed over `name`: a link in that place is
    /// replaced, never followed. Nothing names a folder of the hub by its
    /// path again after it was entered. On any failure the temporary is
    /// removed and the hub's file stays as it was. Returns false when a
    /// folder of `rel` does not exist and is not made. Errors: `File` with
    /// `source` when it cannot be opened or is no regular file; the link
    /// refused, as `shell` words it; `File` with the hub's path of the file
    /// when the hub received fewer or more bytes than were sent (a cut
    /// connection); as `shell` otherwise.
    [[nodiscard]] std::expected<bool, SyncError>
    write_in(std::string_view rel, bool make, std::string_view name,
             const std::filesystem::path& source) const;

    /// The entries of `devices/`, names in byte order, those beginning with
    /// "." left out; none when the folder does not exist.
    /// One `shell_in` command for both kinds of hub, so a local and a remote
    /// hub answer by the same rule: no entry is followed, nor its snapshot.
    /// Errors: as `shell_in` (`devices` a link among them).
    [[nodiscard]] std::expected<std::vector<DeviceEntry>, SyncError> devices() const;

    /// Copies the published files (sync/published.hpp) of the folders
    /// `devices/<name>` of `names` to `into/<name>`, each folder a mirror of
    /// them: whatever else `into/<name>` holds is removed. One listing on the hub
    /// judges every file first, without following any entry: a device whose
    /// folder cannot be read, or with a published file that is a link, not a
    /// regular file, unreadable or past its limit, is left out. The others come
    /// by rsync, one `rsync_in` run in each device's folder, so that nothing is
    /// read through a link swapped in after the listing (a folder that has become
    /// a link since is left out as `DeviceLink`): only the files the listing
    /// judged fit, one transfer each (from a remote hub, eight devices at once),
    /// the receiving rsync here held by the system to that file's own limit where
    /// it writes (`ulimit -f`), so a file that grows on the hub once listed, even
    /// during its transfer, costs no more than its kind allows; holes made where
    /// the data is zeros (`--sparse`): a copy costs the disk its data needs. A
    /// device whose transfer fails for want of room here is left out with the
    /// room its file needs named (from a remote hub, each device that failed
    /// so comes once more alone, after the others, the copies of all such
    /// gone first: it is left out only when it does not fit by itself); so is
    /// one whose file grew past its limit while it came, one whose files
    /// rsync could not copy whole or that vanished (codes 23 and 24), and one
    /// whose copy is not what the listing found (it changed on the hub
    /// meanwhile): the others stand or fall by their own transfers. The copy
    /// of a device left out, or whose entry is gone or no folder any more, is
    /// removed. Returns the devices left out, each with why,
    /// in the order of `names`. With `memo`, a device it knows as refused and
    /// listed alike is left out again without a transfer, and what the listing
    /// said of each device pulled is kept in it. Errors: `File` when `into`
    /// cannot be made; as `shell`; as `rsync` when a device's rsync fails for
    /// another reason.
    [[nodiscard]] std::expected<std::vector<PullRefusal>, SyncError>
    pull_devices(std::span<const std::string> names, const std::filesystem::path& into,
                 PullMemo* memo = nullptr) const;
};

/// The one SSH connection that the commands of a run to a remote hub share
/// (OpenSSH's connection sharing): the first `ssh`, be it the hub's shell or
/// rsync's, sets it up and leaves it in the background (`ControlPersist`),
/// and every later one opens a session in it, so that a sync costs one
/// connection and one login, not one for each of its transfers. Its control
/// socket lies in a folder of this run's own (mode 0700, under `$TMPDIR` or
/// /tmp), which no other user can reach. The connection is stopped (`ssh -O
/// exit`) and the folder removed when this object goes, and on an
/// interrupt (core/interrupt.hpp), after the run's other releases, so that
/// the hub lock is still released through it. A connection left idle for
/// `persist_seconds` ends by itself, so that one a killed run left behind
/// does not stay; the next command then sets up another.
class SharedSsh {
public:
    /// How long the shared connection outlives its last session.
    static constexpr int persist_seconds = 300;

    /// Shares one connection among the commands to `hub` from now on, when
    /// it is a remote hub (none for a local hub), its private folder under
    /// `temporary` (the system's temporary folder) named for this run,
    /// process `pid` on the machine `host` ("tavelark-ssh-{pid}-{mark}-" and
    /// six random characters, the mark eight hexadecimal digits of the
    /// host's FNV-1a hash). First removes there the folders of this user's
    /// runs on this machine whose process is gone (a run killed outright
    /// leaves its folder): a live run's, another machine's and another
    /// user's stay. Errors: `System` when the private folder cannot be
    /// made.
    [[nodiscard]] static std::expected<std::unique_ptr<SharedSsh>, SyncError>
    open(Hub& hub, const std::filesystem::path& temporary, std::int64_t pid, std::string_view host);

    SharedSsh(const SharedSsh&) = delete;
    SharedSsh& operator=(const SharedSsh&) = delete;
    /// Stops the connection and removes its folder.
    ~SharedSsh();

    /// The control socket's path.
    [[nodiscard]] const std::string& control_path() const { return control_path_; }

private:
    SharedSsh(std::string host, std::filesystem::path folder);

    std::string host_;
    std::filesystem::path folder_;
    std::string control_path_;
    core::ReleaseOnInterrupt release_;
};

/// Reads a hub text: "host:path" when there is a ":" with a non-empty part
/// before it that holds no "/", else a local folder (so "/mnt/hub", "hub",
/// ":dir" and "./a:b" are local). A remote path "~" becomes ".", a leading
/// "~/" is dropped, and a path then beginning with "-" gets "./" in front.
/// Errors: `HubLikeOption` and `HubOtherHome` ("~name"), with the text as
/// given.
[[nodiscard]] std::expected<Hub, SyncError> parse_hub(std::string_view text);

/// `s` as one literal word of a POSIX shell: in single quotes, each "'"
/// written as '\''.
[[nodiscard]] std::string quote(std::string_view s);

/// A local path as `rsync` must be given it: unchanged when it begins with
/// "/", else with "./" in front.
[[nodiscard]] std::string local_rsync_path(const std::filesystem::path& path);

/// A local path as `Hub::rsync_in` must be given it: made absolute (rsync
/// runs in a folder of the hub).
[[nodiscard]] std::string absolute_rsync_path(const std::filesystem::path& path);

/// Runs `rsync -rt -e "ssh -o BatchMode=yes -o ConnectTimeout=10"` with
/// `args` (options, source, destination). Errors: `RsyncNotStarted` with
/// the system's text when it cannot be started, `Rsync` with the arguments
/// joined by blanks and why it failed, worded as `Hub::shell` words it.
[[nodiscard]] std::expected<void, SyncError> rsync(const std::vector<std::string>& args);

/// How `rsync` words the failure of an rsync run with `args` that ended as
/// `ran`: `Rsync` with the arguments joined by blanks and why it failed.
[[nodiscard]] SyncError rsync_failure(const std::vector<std::string>& args,
                                      const core::ProcessOutput& ran);

/// rsync's own listing of `source` (`--list-only`: each file's mode, size,
/// time and name), as `rsync` runs it. Errors: as `rsync`.
[[nodiscard]] std::expected<std::string, SyncError> rsync_listing(const std::string& source);

/// Why a device's file is not pulled, or not copied, for want of room
/// here: "no room to pull it here: it needs {needed_bytes} bytes of disk
/// ({said})", `said` what the system or rsync said.
[[nodiscard]] std::string no_room_reason(std::uint64_t needed_bytes, std::string_view said);

/// Why a device's file is not pulled when it grew past its limit (sync/
/// published.hpp) while it came: "it grew past its limit of {max_bytes}
/// bytes while it was pulled ({said})".
[[nodiscard]] std::string past_limit_reason(std::uint64_t max_bytes, std::string_view said);

/// Whether `name` may name a device on the hub: 1 to 80 characters, each
/// "a" to "z", "0" to "9" or "-".
[[nodiscard]] bool is_device_name(std::string_view name) noexcept;

} // namespace tavelark::sync
