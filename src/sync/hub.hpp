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
// and `rsync`, each a child with no input whose output is captured.
//
// No text given by a person reaches those programs where they would read it
// as an option: a hub text beginning with "-" is refused, and every local
// path handed to `rsync` is absolute or starts with "./" (rsync would take
// "backup:2024" for a host). A remote path is given relative to the remote
// home: "~" and a leading "~/" are dropped, because the shell and rsync
// disagree on what a quoted "~" means.

#include "sync/error.hpp"
#include "sync/terms.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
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
};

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

    /// Runs the shell command `cmd` inside the hub root, which is created
    /// first: a local one with its missing parents, then `sh -c cmd` in it; a
    /// remote one through `ssh -o BatchMode=yes -o ConnectTimeout=10 host
    /// "mkdir -p q && cd q && { cmd <LF>}"` (q the quoted path: the whole
    /// of `cmd` runs only inside the root). Returns the
    /// command's standard output, decoded as UTF-8 with replacement, not
    /// trimmed. Errors: `File` with the root when a local root cannot be
    /// created; `Hub` with the system's text when the program cannot be
    /// started, or with why it failed: its trimmed standard error (control
    /// characters escaped), followed by "; killed by signal N" when a signal
    /// ended it; "killed by signal N" or "exited with status N" alone when
    /// it printed nothing. The reason is never empty. On failure, when
    /// `may_have_run` is given, it tells whether `cmd` may have run on the
    /// hub: false only when the program could not be started, or when `ssh`
    /// failed (status 255) saying nothing but that it could not set up the
    /// connection (the host not reached or not found, the server gone
    /// before the session, its key or the login refused), which it does
    /// before any command is sent.
    [[nodiscard]] std::expected<std::string, SyncError> shell(std::string_view cmd,
                                                              bool* may_have_run = nullptr) const;

    /// Makes this device's own entry `devices/<device>` a folder, ready for
    /// its published files, in one `shell` command that looks first: when
    /// `devices` or the entry is a symbolic link, nothing is made and the
    /// link is refused (publishing through it would empty and overwrite
    /// whatever folder it leads to: one outside the hub, or another device's
    /// entry). The same rule for both kinds of hub, judged on the hub.
    /// Errors: `OwnEntryLink` with the entry that is a link ("devices" or
    /// "devices/<device>"); as `shell`.
    [[nodiscard]] std::expected<void, SyncError> make_own_entry(std::string_view device) const;

    /// The entries of `devices/`, names in byte order, those beginning with
    /// "." left out; none when the folder does not exist or cannot be read.
    /// One `shell` command for both kinds of hub, so a local and a remote
    /// hub answer by the same rule: no entry is followed, nor its snapshot.
    /// Errors: as `shell`.
    [[nodiscard]] std::expected<std::vector<DeviceEntry>, SyncError> devices() const;

    /// Copies the published files (sync/published.hpp) of the folders
    /// `devices/<name>` of `names` to `into/<name>`, each folder a mirror of
    /// them: whatever else `into/<name>` holds is removed. One listing on
    /// the hub judges every file first, without following any entry: a
    /// device whose folder cannot be read, or with a published file that is
    /// a link, not a regular file, unreadable or past its limit, is left
    /// out. The others come in one `rsync` transfer for each kind of file,
    /// none larger than that kind's limit, holes made where the data is
    /// zeros (`--sparse`): a copy costs the disk its data needs. A device
    /// whose files rsync names as not copied (no room here, a file that
    /// vanished, one it could not read) is left out, its room needed named
    /// when this disk is full: the transfer, if it stopped there, runs again
    /// for the others. So is a device whose copy is not what the listing
    /// found (it changed on the hub meanwhile). The copy of a device left
    /// out, or whose entry is gone or no folder any more, is removed. The
    /// names reach rsync in the file `into/.pulling` (no device name begins
    /// with "."), removed afterwards. Returns the devices left out, each
    /// with why, in the order of `names`. Errors: `File` when `into` or that
    /// file cannot be written; as `shell`; as `rsync` when rsync fails
    /// without naming a device's files.
    [[nodiscard]] std::expected<std::vector<PullRefusal>, SyncError>
    pull_devices(std::span<const std::string> names, const std::filesystem::path& into) const;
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

/// Runs `rsync -rt -e "ssh -o BatchMode=yes -o ConnectTimeout=10"` with
/// `args` (options, source, destination). Errors: `RsyncNotStarted` with
/// the system's text when it cannot be started, `Rsync` with the arguments
/// joined by blanks and why it failed, worded as `Hub::shell` words it.
[[nodiscard]] std::expected<void, SyncError> rsync(const std::vector<std::string>& args);

/// rsync's own listing of `source` (`--list-only`: each file's mode, size,
/// time and name), as `rsync` runs it. Errors: as `rsync`.
[[nodiscard]] std::expected<std::string, SyncError> rsync_listing(const std::string& source);

/// Whether `name` may name a device on the hub: 1 to 80 characters, each
/// "a" to "z", "0" to "9" or "-".
[[nodiscard]] bool is_device_name(std::string_view name) noexcept;

} // namespace tavelark::sync
