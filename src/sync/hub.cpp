#include "sync/hub.hpp"

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/interrupt.hpp"
#include "core/lock_bounds.hpp"
#include "core/os_error.hpp"
#include "core/overloaded.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "sync/files.hpp"
#include "sync/hub_script.hpp"
#include "sync/published.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace tavelark::sync {

namespace {

// The options every connection to a remote hub gets: a connection that needs
// a password, or takes more than ten seconds to set up, fails instead of
// waiting for a person.
constexpr std::string_view ssh_options = "ssh -o BatchMode=yes -o ConnectTimeout=10";

// `ssh` and its options for a command to `remote`: `ssh_options`, and the
// connection that the run's commands share when it has one. The first
// command sets it up; the interrupt's release of the hub lock only uses
// it, since nothing would stop one it set up.
std::vector<std::string> ssh_words(const RemoteHub& remote) {
    std::vector<std::string> words{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
    if (!remote.control_path.empty()) {
        words.insert(words.end(),
                     {"-o", "ControlPath=" + remote.control_path, "-o",
                      core::on_interrupt_thread() ? "ControlMaster=no" : "ControlMaster=auto", "-o",
                      fmt::format("ControlPersist={}", SharedSsh::persist_seconds)});
    }
    return words;
}

// `ssh_words` as rsync's `-e` takes them: joined by blanks (the control
// path holds none).
std::string ssh_text(const RemoteHub& remote) {
    return fmt::format("{}", fmt::join(ssh_words(remote), " "));
}

std::string system_text(std::error_code error) {
    return core::OsError::from_errno(error.value()).message();
}

// Why a child failed, as a message carries it: its standard error on one
// line, whatever the hub's files are named, and how it ended when that is
// not the whole story. Never empty: a child killed by a signal (a shell
// command ended from outside, an ssh cut off) or one that exits without a
// word still names its cause.
std::string child_failure(const core::ProcessOutput& ran) {
    std::string text = core::escape_controls(core::trim(core::lossy_utf8(ran.err)));
    std::string ending;
    if (!ran.exited) {
        ending = fmt::format("killed by signal {}", ran.signal);
    } else if (text.empty()) {
        ending = fmt::format("exited with status {}", ran.exit_status);
    }
    if (text.empty()) {
        return ending;
    }
    return ending.empty() ? text : fmt::format("{}; {}", text, ending);
}

// rsync with the options of every transfer and `args`, run to its end;
// fails only when it cannot be started.
std::expected<core::ProcessOutput, SyncError>
run_rsync_process(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-rt", "-e", std::string(ssh_options)};
    all.insert(all.end(), args.begin(), args.end());
    auto ran = core::run_captured("rsync", all);
    if (!ran) {
        return std::unexpected(
            SyncError::because(SyncError::Kind::RsyncNotStarted, system_text(ran.error())));
    }
    return std::move(*ran);
}

} // namespace

SyncError rsync_failure(const std::vector<std::string>& args, const core::ProcessOutput& ran) {
    return SyncError::about(SyncError::Kind::Rsync, fmt::format("{}", fmt::join(args, " ")),
                            child_failure(ran));
}

std::string Hub::spec() const {
    return std::visit(
        core::Overloaded{
            [](const LocalHub& local) { return core::display(local.path); },
            [](const RemoteHub& remote) { return fmt::format("{}:{}", remote.host, remote.path); },
        },
        place);
}

std::string Hub::rsync_path(std::string_view rel) const {
    return std::visit(core::Overloaded{
                          [&](const LocalHub& local) { return local_rsync_path(local.path / rel); },
                          [&](const RemoteHub& remote) {
                              return fmt::format("{}:{}/{}", remote.host, remote.path, rel);
                          },
                      },
                      place);
}

namespace {

// The lines `ssh` writes when it cannot set up a connection, before any
// command is sent (OpenSSH's words, which no locale changes), and the
// notice of a host key it adds to its list on the way.
constexpr std::array<std::string_view, 12> before_session = {
    "ssh: connect to host ",
    "ssh: Could not resolve hostname ",
    "kex_exchange_identification: ",
    "ssh_exchange_identification: ",
    "banner exchange: ",
    "Connection closed by ",
    "Connection reset by ",
    "Connection timed out during banner exchange",
    "Host key verification failed.",
    "Permission denied (",
    "Unable to negotiate with ",
    "Warning: Permanently added ",
};

// Whether an `ssh` that ended as `ran` did may have sent its command: all
// but one that failed saying only what `before_session` lists. Anything
// else it said may be the command's own words.
bool ssh_may_have_run(const core::ProcessOutput& ran) {
    if (!ran.exited || ran.exit_status != 255) {
        return true;
    }
    const std::string text = core::lossy_utf8(ran.err);
    bool said = false;
    for (const std::string_view line : core::split_lines(text)) {
        const std::string_view trimmed = core::trim(line);
        if (trimmed.empty()) {
            continue;
        }
        if (std::ranges::none_of(before_session, [&](std::string_view start) {
                return trimmed.starts_with(start);
            })) {
            return true;
        }
        said = true;
    }
    return !said;
}

// Whether `ran`, an `ssh` to the remote hub `hub`, lost its connection
// after it may have sent its command: ssh's own failure (status 255, which
// no command of the hub's script exits with) past the connection's set-up.
bool connection_lost(const Hub& hub, const core::ProcessOutput& ran) {
    return std::holds_alternative<RemoteHub>(hub.place) && ran.exited && ran.exit_status == 255 &&
           ssh_may_have_run(ran);
}

// The failure of a command whose connection was lost (`connection_lost`),
// ssh's own words kept; for a command on the hub lock, what it may still
// do there: the remote shell outlives its connection and runs the command
// to its end, and a take that ends so holds the lock for a run that gave
// up on it unless the hub learns in time that its answer is lost.
std::string lost_connection(const core::ProcessOutput& ran, bool lock_command) {
    const std::string said = core::escape_controls(core::trim(core::lossy_utf8(ran.err)));
    std::string text = said.empty()
                           ? std::string("the connection to the hub was lost (ssh exited with "
                                         "status 255)")
                           : fmt::format("the connection to the hub was lost (ssh exited with "
                                         "status 255: {})",
                                         said);
    if (lock_command) {
        text += fmt::format(
            "; the command on the hub lock may still be at work there, {} s at most: a take or "
            "a renewal may leave this run's lock (a take takes back what it made once the hub "
            "finds that its answer cannot be delivered), which this device's next sync clears "
            "at once and other devices once it is stale",
            core::lock_bounds().deadline.count());
    }
    return text;
}

// The lines `enter_command` writes to standard error when it refuses a link
// or finds a name missing, each followed by the path inside the hub, in the
// words of sync/hub.sh. No program the hub runs writes these words.
constexpr std::string_view link_mark = "tavelark-sync-hub-link:";
constexpr std::string_view missing_mark = "tavelark-sync-hub-missing:";

// The path inside the hub that the line of `mark` on standard error `err`
// names; none when there is no such line.
std::optional<std::string> marked(std::string_view err, std::string_view mark) {
    for (const std::string_view line : core::split_lines(err)) {
        if (line.starts_with(mark)) {
            return std::string(line.substr(mark.size()));
        }
    }
    return std::nullopt;
}

SyncError link_error(const Hub& hub, std::string_view rel) {
    SyncError error = SyncError::file(hub.rsync_path(rel), std::string(hub_link_reason));
    error.text = std::string(rel);
    return error;
}

// What a failed command's standard error says of the folder it was to
// enter: a link refused (its error), a name missing (false), or neither
// (true: the command failed for a reason of its own).
std::expected<bool, SyncError> entered_or_why(const Hub& hub, std::string_view err) {
    if (const auto link = marked(err, link_mark)) {
        return std::unexpected(link_error(hub, *link));
    }
    return !marked(err, missing_mark).has_value();
}

// Runs `cmd` as `Hub::shell` describes it, its standard input the open
// file `input` (none: /dev/null), as a child that runs whole with `whole`;
// fails only when it cannot start, or, run whole by an interrupt, has not
// ended within its bound.
std::expected<core::ProcessOutput, SyncError> run_shell(const Hub& hub, std::string_view call,
                                                        int input = -1,
                                                        core::WholeChild* whole = nullptr) {
    // The script's definitions, then the call.
    const std::string cmd = std::string(hub_script()) + std::string(call);
    std::expected<core::ProcessOutput, std::error_code> ran;
    if (const auto* local = std::get_if<LocalHub>(&hub.place)) {
        if (auto made = core::make_directories(local->path); !made) {
            return std::unexpected(SyncError::file(local->path, made.error().message()));
        }
        ran = core::run_captured("sh", {"-c", cmd}, local->path, input, whole);
    } else {
        const auto& remote = std::get<RemoteHub>(hub.place);
        const std::string q = quote(remote.path);
        std::vector<std::string> args = ssh_words(remote);
        args.erase(args.begin());
        args.push_back(remote.host);
        args.push_back(fmt::format("mkdir -p {} && cd {} && {{ {}\n}}", q, q, cmd));
        ran = core::run_captured("ssh", args, {}, input, whole);
    }
    if (!ran && whole != nullptr && ran.error() == std::errc::timed_out) {
        return std::unexpected(SyncError::about(
            SyncError::Kind::Hub, hub.spec(),
            fmt::format(
                "its command was still running after {} s; it is left to finish on its own",
                std::chrono::duration_cast<std::chrono::seconds>(core::lock_bounds().run_wait)
                    .count())));
    }
    if (!ran) {
        return std::unexpected(
            SyncError::about(SyncError::Kind::Hub, hub.spec(), system_text(ran.error())));
    }
    return std::move(*ran);
}

} // namespace

bool is_hub_link(const SyncError& error) {
    return error.kind == SyncError::Kind::File && error.reason == hub_link_reason &&
           !error.text.empty();
}

std::string enter_command(std::string_view rel, bool make) {
    return hub_call("hub_enter", {rel, make ? "make" : "need"});
}

std::string hub_call(std::string_view function, std::initializer_list<std::string_view> args) {
    return hub_call(function, args, {});
}

std::string hub_call(std::string_view function, std::initializer_list<std::string_view> first,
                     std::span<const std::string> args) {
    std::string call(function);
    for (const std::string_view arg : first) {
        call += ' ' + quote(arg);
    }
    for (const std::string& arg : args) {
        call += ' ' + quote(arg);
    }
    return call;
}

std::expected<std::string, SyncError> Hub::shell(std::string_view cmd, bool* may_have_run,
                                                 core::WholeChild* whole) const {
    auto ran = run_shell(*this, cmd, -1, whole);
    if (!ran) {
        if (may_have_run != nullptr) {
            *may_have_run = false;
        }
        return std::unexpected(std::move(ran.error()));
    }
    if (!ran->succeeded()) {
        if (may_have_run != nullptr) {
            *may_have_run = std::holds_alternative<LocalHub>(place) || ssh_may_have_run(*ran);
        }
        if (const auto link = marked(ran->err, link_mark)) {
            return std::unexpected(link_error(*this, *link));
        }
        if (connection_lost(*this, *ran)) {
            return std::unexpected(SyncError::about(SyncError::Kind::Hub, spec(),
                                                    lost_connection(*ran, whole != nullptr)));
        }
        return std::unexpected(SyncError::about(SyncError::Kind::Hub, spec(), child_failure(*ran)));
    }
    return core::lossy_utf8(ran->out);
}

std::expected<std::optional<std::string>, SyncError>
Hub::shell_in(std::string_view rel, std::string_view cmd, bool make) const {
    auto ran = run_shell(*this, fmt::format("{} && {{ {}\n}}", enter_command(rel, make), cmd));
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    if (!ran->succeeded()) {
        auto entered = entered_or_why(*this, ran->err);
        if (!entered) {
            return std::unexpected(std::move(entered.error()));
        }
        if (!*entered) {
            return std::nullopt;
        }
        if (connection_lost(*this, *ran)) {
            return std::unexpected(
                SyncError::about(SyncError::Kind::Hub, spec(), lost_connection(*ran, false)));
        }
        return std::unexpected(SyncError::about(SyncError::Kind::Hub, spec(), child_failure(*ran)));
    }
    return core::lossy_utf8(ran->out);
}

std::string Hub::entered_path(std::string_view name) const {
    if (const auto* remote = std::get_if<RemoteHub>(&place)) {
        return fmt::format("{}:./{}", remote->host, name);
    }
    return fmt::format("./{}", name);
}

namespace {

// Shell text that holds every file the programs it then starts write to
// `max_bytes` (in the 512-byte blocks of POSIX `ulimit -f`, which the
// limits of the published files are whole numbers of), the write past it
// refused with EFBIG rather than ending the writer by SIGXFSZ. Only the
// soft limit is set: a hard limit below it, which no process may raise,
// stays, and holds the file tighter still.
std::string file_limit_command(std::uint64_t max_bytes) {
    return hub_call("hub_limit_files", {std::to_string((max_bytes + 511) / 512)}) + " && ";
}

// `Hub::rsync_in`, the files written here each held to `max_bytes` when
// given: the receiving rsync, a local one, runs under that limit.
std::expected<std::optional<core::ProcessOutput>, SyncError>
rsync_in_folder(const Hub& hub, std::string_view rel, bool make,
                const std::vector<std::string>& args, std::optional<std::uint64_t> max_bytes) {
    const std::string enter = enter_command(rel, make);
    const std::string limit = max_bytes ? file_limit_command(*max_bytes) : std::string();
    const auto* remote = std::get_if<RemoteHub>(&hub.place);
    std::vector<std::string> all{"-rt", "-e",
                                 remote != nullptr ? ssh_text(*remote) : std::string(ssh_options)};
    all.insert(all.end(), args.begin(), args.end());
    std::expected<core::ProcessOutput, std::error_code> ran;
    if (const auto* local = std::get_if<LocalHub>(&hub.place)) {
        if (auto made = core::make_directories(local->path); !made) {
            return std::unexpected(SyncError::file(local->path, made.error().message()));
        }
        // rsync starts in the folder this very shell entered and checked.
        std::vector<std::string> shell_args{
            "-c", fmt::format("{}{} && {}exec rsync \"$@\"", hub_script(), enter, limit), "sh"};
        shell_args.insert(shell_args.end(), all.begin(), all.end());
        ran = core::run_captured("sh", shell_args, local->path);
    } else {
        // The remote shell enters the folder and starts rsync's server in
        // it, in one command.
        const std::string q = quote(std::get<RemoteHub>(hub.place).path);
        all.insert(all.begin(), fmt::format("--rsync-path={}mkdir -p {} && cd {} && {} && rsync",
                                            hub_script(), q, q, enter));
        if (limit.empty()) {
            ran = core::run_captured("rsync", all);
        } else {
            std::vector<std::string> shell_args{
                "-c", fmt::format("{}{}exec rsync \"$@\"", hub_script(), limit), "sh"};
            shell_args.insert(shell_args.end(), all.begin(), all.end());
            ran = core::run_captured("sh", shell_args);
        }
    }
    if (!ran) {
        return std::unexpected(
            SyncError::because(SyncError::Kind::RsyncNotStarted, system_text(ran.error())));
    }
    if (!ran->succeeded()) {
        auto entered = entered_or_why(hub, ran->err);
        if (!entered) {
            return std::unexpected(std::move(entered.error()));
        }
        if (!*entered) {
            return std::nullopt;
        }
    }
    return std::move(*ran);
}

} // namespace

std::expected<std::optional<core::ProcessOutput>, SyncError>
Hub::rsync_in(std::string_view rel, bool make, const std::vector<std::string>& args) const {
    return rsync_in_folder(*this, rel, make, args, std::nullopt);
}

std::expected<bool, SyncError> Hub::transfer_in(std::string_view rel, bool make,
                                                const std::vector<std::string>& args) const {
    auto ran = rsync_in(rel, make, args);
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    if (!*ran) {
        return false;
    }
    if (!(*ran)->succeeded()) {
        return std::unexpected(rsync_failure(args, **ran));
    }
    return true;
}

std::expected<void, SyncError> Hub::make_own_entry(std::string_view device,
                                                   std::span<const std::string> written,
                                                   std::span<const std::string> kept) const {
    // `mkdir -p` would go through either link, and so would every write
    // after it. Inside, every entry goes by its name in this folder.
    std::vector<std::string> names;
    for (const std::string& name : written) {
        names.push_back("w/" + name);
    }
    for (const std::string& name : kept) {
        names.push_back("k/" + name);
    }
    const std::string cmd = hub_call("hub_clear_entry", {}, names);
    const auto made = shell_in("devices/" + std::string(device), cmd, true);
    if (!made) {
        if (is_hub_link(made.error())) {
            return std::unexpected(
                SyncError::about(SyncError::Kind::OwnEntryLink, made.error().text));
        }
        return std::unexpected(made.error());
    }
    return {};
}

namespace {

// The mark of the line the write command (hub_write) writes to standard
// error when the file it received is not of the length sent, followed by
// the length it received.
constexpr std::string_view short_mark = "tavelark-sync-hub-short:";

// A temporary's name no one can foresee: 16 hexadecimal digits drawn from
// the system's random source for each write.
std::string unforeseeable_suffix() {
    std::random_device random;
    std::uint64_t value = random();
    value = (value << 32) ^ random();
    return fmt::format("{:016x}", value);
}

// `seconds` since the epoch as `touch -t` takes it in UTC: CCYYMMDDhhmm.SS;
// none outside the years 1970 to 9999.
std::optional<std::string> touch_stamp(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (seconds < 0 || ::gmtime_r(&time, &utc) == nullptr || utc.tm_year + 1900 > 9999) {
        return std::nullopt;
    }
    return fmt::format("{:04}{:02}{:02}{:02}{:02}.{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The call that, in the folder it runs in, writes its standard input to
// `name` as `Hub::write_in` describes it.
std::string write_command(std::string_view name, std::uint64_t size, unsigned mode,
                          const std::optional<std::string>& stamp) {
    const std::string suffix = unforeseeable_suffix();
    const std::string length = std::to_string(size);
    const std::string mask = fmt::format("{:o}", 0777U & ~mode);
    if (stamp) {
        return hub_call("hub_write", {name, suffix, length, mask, *stamp});
    }
    return hub_call("hub_write", {name, suffix, length, mask});
}

} // namespace

std::expected<bool, SyncError> Hub::write_in(std::string_view rel, bool make, std::string_view name,
                                             const std::filesystem::path& source) const {
    auto opened = core::FileDescriptor::open(source, O_RDONLY);
    if (!opened) {
        return std::unexpected(SyncError::file(source, opened.error().message()));
    }
    struct stat seen {};
    if (::fstat(opened->get(), &seen) != 0) {
        return std::unexpected(
            SyncError::file(source, core::OsError::from_errno(errno, source).message()));
    }
    if (!S_ISREG(seen.st_mode)) {
        return std::unexpected(SyncError::file(source, "not a regular file"));
    }
    const auto size = static_cast<std::uint64_t>(seen.st_size);
    const std::string cmd =
        fmt::format("{} && {{ {}\n}}", enter_command(rel, make),
                    write_command(name, size, static_cast<unsigned>(seen.st_mode) & 0777U,
                                  touch_stamp(static_cast<std::int64_t>(seen.st_mtime))));
    auto ran = run_shell(*this, cmd, opened->get());
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    if (!ran->succeeded()) {
        auto entered = entered_or_why(*this, ran->err);
        if (!entered || !*entered) {
            return entered;
        }
        const std::string at = rel.empty() ? std::string(name) : fmt::format("{}/{}", rel, name);
        if (const auto got = marked(ran->err, short_mark)) {
            return std::unexpected(SyncError::file(
                rsync_path(at),
                fmt::format("the hub received {} of its {} bytes; its file there was kept",
                            core::escape_controls(*got), size)));
        }
        return std::unexpected(SyncError::about(SyncError::Kind::Hub, spec(), child_failure(*ran)));
    }
    return true;
}

namespace {

// Each entry of `devices/`, the folder it runs in, as "<kind> <name>" and a
// zero byte (hub_list_devices).
constexpr std::string_view list_devices_command = "hub_list_devices";

} // namespace

std::expected<std::vector<DeviceEntry>, SyncError> Hub::devices() const {
    const auto listing = shell_in("devices", list_devices_command);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    std::vector<DeviceEntry> out;
    if (!*listing) {
        return out;
    }
    std::string_view rest = **listing;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        const std::string_view record = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (record.size() < 3 || record[1] != ' ') {
            continue;
        }
        DeviceEntry entry{.name = std::string(record.substr(2))};
        switch (record[0]) {
        case 'p':
            entry.kind = DeviceEntry::Kind::Published;
            break;
        case 'u':
            entry.kind = DeviceEntry::Kind::Unpublished;
            break;
        case 'l':
            entry.kind = DeviceEntry::Kind::Link;
            break;
        default:
            entry.kind = DeviceEntry::Kind::NotFolder;
            break;
        }
        out.push_back(std::move(entry));
    }
    // The shell's order of `*` follows its locale, and the two ends of an SSH
    // hub may have different ones.
    std::ranges::sort(out, {}, &DeviceEntry::name);
    return out;
}

namespace {

// One published file as the hub's listing shows it.
struct Listed {
    /// Its length in bytes.
    std::uint64_t size = 0;
    /// The disk its blocks take on the hub, in bytes: what a sparse copy of
    /// it takes here.
    std::uint64_t disk_bytes = 0;

    friend bool operator==(const Listed&, const Listed&) = default;
};

// What the hub's listing found of one device named for the pull.
struct Judged {
    enum class State : std::uint8_t {
        Gone,    ///< no entry any more: nothing to pull
        Folder,  ///< a folder whose published files are all fit to pull
        Refused, ///< left out, for `why`
    };
    State state = State::Gone;
    std::optional<SyncError> why;
    /// Left out for a refusal of its files remembered from before.
    bool remembered = false;
    /// Left out for want of room here: as well for another device's
    /// transfer beside its own as for its own size.
    bool short_of_room = false;
    /// What the listing said of its published files (`PullMemo`).
    std::string listed;
    /// The published files it holds.
    std::map<std::string, Listed, std::less<>> files;
};

// The call that lists, for each of `names`, its entry in `devices/` and the
// published files it holds (hub_list_pull).
std::string pull_listing_command(std::span<const std::string> names) {
    std::vector<std::string> items;
    for (const std::string& name : names) {
        items.push_back("d/" + name);
    }
    for (const PublishedFile& file : published_files) {
        items.push_back("f/" + std::string(file.name));
    }
    return hub_call("hub_list_pull", {}, items);
}

const PublishedFile* published_file(std::string_view name) {
    const auto* found = std::ranges::find(published_files, name, &PublishedFile::name);
    return found == published_files.end() ? nullptr : found;
}

std::optional<std::uint64_t> decimal(std::string_view digits) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find(' ', start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

// Whether rsync's line ends with the errno `code`: rsync ends a failed
// call's line with it in parentheses, in any language.
bool says_errno(std::string_view line, int code) {
    return line.ends_with(fmt::format(" ({})", code));
}

// How many devices a pull from a remote hub transfers at once: each in a
// session of the run's one connection, below the ten sessions an OpenSSH
// server allows a connection by default (MaxSessions). Where the server
// allows fewer, a transfer it refuses a session sets up a connection of
// its own, and the pull goes on.
constexpr std::size_t remote_pull_workers = 8;

// Whether the file system of `folder` holds a file of `bytes`.
bool holds_file_of(const std::filesystem::path& folder, std::uint64_t bytes) {
    const long bits = ::pathconf(folder.c_str(), _PC_FILESIZEBITS);
    if (bits <= 0 || bits >= 64) {
        return true;
    }
    return bytes < (std::uint64_t{1} << static_cast<unsigned>(bits - 1));
}

// Why the failed transfer `ran` of one published file, `found` as the
// listing judged it and held to `max_bytes` here, is its own device's
// doing: no room for it here (the room its data needs named), the file
// grown past its limit while it came (a write refused with EFBIG, or the
// receiver ended by SIGXFSZ), or rsync could not copy it or it vanished
// (codes 23 and 24). None for any other failure, which is no device's.
// `no_room` is set when the cause is room here.
std::optional<std::string> own_failure(const core::ProcessOutput& ran, const Listed& found,
                                       std::uint64_t max_bytes, const std::filesystem::path& into,
                                       bool& no_room) {
    std::string said;
    const std::string err = core::lossy_utf8(ran.err);
    for (const std::string_view raw : core::split_lines(err)) {
        const std::string_view line = core::trim(raw);
        if (line.empty()) {
            continue;
        }
        const std::string shown = core::escape_controls(line);
        if (said.empty()) {
            said = shown;
        }
        if (says_errno(line, ENOSPC) || says_errno(line, EDQUOT)) {
            no_room = true;
            return no_room_reason(found.disk_bytes, shown);
        }
        if (says_errno(line, EFBIG)) {
            // Past the file system's own largest file, a file that needs
            // more of it than it gives; else past the limit it came under.
            if (!holds_file_of(into, max_bytes)) {
                return no_room_reason(found.disk_bytes, shown);
            }
            return past_limit_reason(max_bytes, shown);
        }
    }
    if (!ran.exited && ran.signal == SIGXFSZ) {
        return past_limit_reason(max_bytes, child_failure(ran));
    }
    if (ran.exited && (ran.exit_status == 23 || ran.exit_status == 24)) {
        return fmt::format("rsync could not copy it: {}", said);
    }
    return std::nullopt;
}

// Why the copy of a device's files at `folder` is not the `listed` files at
// their sizes; none when it is. An entry that is no published file, or not
// a regular one, is removed first.
std::optional<std::string> copy_differs(const std::filesystem::path& folder,
                                        const std::map<std::string, Listed, std::less<>>& listed) {
    std::error_code error;
    std::map<std::string, std::uint64_t, std::less<>> landed;
    std::vector<std::filesystem::path> strays;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode) &&
            published_file(name) != nullptr) {
            landed.emplace(name, static_cast<std::uint64_t>(entry.st_size));
        } else {
            strays.push_back(it->path());
        }
    }
    // A folder of no published file may not have been made.
    if (error && !(error == std::errc::no_such_file_or_directory && listed.empty())) {
        return fmt::format("{}: {}", core::display(folder), system_text(error));
    }
    for (const std::filesystem::path& stray : strays) {
        std::filesystem::remove_all(stray, error);
    }
    std::map<std::string, std::uint64_t, std::less<>> sizes;
    for (const auto& [name, file] : listed) {
        sizes.emplace(name, file.size);
    }
    if (landed != sizes) {
        return std::string("it changed on the hub while it was pulled");
    }
    return std::nullopt;
}

// Clears the earlier copy at `folder` of everything but the published files
// the hub lists (regular files, no link): the transfers below bring only
// those, and what stays of the copy is the basis they work from.
void clear_unlisted(const std::filesystem::path& folder,
                    const std::map<std::string, Listed, std::less<>>& listed) {
    std::error_code error;
    // A link in the copy's place is removed, never entered.
    struct stat own {};
    if (::lstat(folder.c_str(), &own) == 0 && !S_ISDIR(own.st_mode)) {
        std::filesystem::remove(folder, error);
        return;
    }
    std::vector<std::filesystem::path> strays;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) != 0 || !S_ISREG(entry.st_mode) ||
            !listed.contains(it->path().filename().string())) {
            strays.push_back(it->path());
        }
    }
    for (const std::filesystem::path& stray : strays) {
        std::filesystem::remove_all(stray, error);
    }
}

} // namespace

std::expected<std::vector<PullRefusal>, SyncError>
Hub::pull_devices(std::span<const std::string> names, const std::filesystem::path& into,
                  PullMemo* memo) const {
    const auto listing = shell_in("devices", pull_listing_command(names));
    if (!listing) {
        return std::unexpected(listing.error());
    }
    std::map<std::string, Judged, std::less<>> judged;
    for (const std::string& name : names) {
        judged.emplace(name, Judged{});
    }
    const auto refuse = [&](Judged& device, SyncError why) {
        if (device.state != Judged::State::Refused) {
            device.state = Judged::State::Refused;
            device.why = std::move(why);
        }
    };
    const auto at_hub = [&](std::string_view name, std::string_view file = {}) {
        return std::filesystem::path(rsync_path(file.empty()
                                                    ? fmt::format("devices/{}", name)
                                                    : fmt::format("devices/{}/{}", name, file)));
    };
    // A missing `devices/` holds none of them.
    const std::string listed = listing->value_or("");
    for (const std::string_view line : core::split_lines(listed)) {
        const std::vector<std::string_view> words = words_of(line);
        if (words.size() < 2) {
            continue;
        }
        const auto found = judged.find(words[0]);
        if (found == judged.end()) {
            continue;
        }
        const std::string& name = found->first;
        Judged& device = found->second;
        if (words.size() == 2) {
            if (words[1] == "d") {
                device.state = Judged::State::Folder;
            } else if (words[1] == "l") {
                refuse(device, SyncError::named(SyncError::Kind::DeviceLink, name));
            } else if (words[1] == "o") {
                refuse(device, SyncError::named(SyncError::Kind::DeviceNotFolder, name));
            } else {
                refuse(device, SyncError::file(at_hub(name), "this user cannot read the folder"));
            }
            continue;
        }
        const PublishedFile* file = published_file(words[1]);
        if (file == nullptr) {
            continue;
        }
        const auto size_read = words.size() == 9 ? decimal(words[3]) : std::nullopt;
        const auto disk_read = words.size() == 9 ? decimal(words[4]) : std::nullopt;
        const bool sized = words[2] == "s" && size_read && disk_read;
        const std::uint64_t size = size_read.value_or(0);
        const std::uint64_t disk_kib = disk_read.value_or(0);
        std::string why;
        if (words[2] == "l") {
            why = "a symbolic link, which is not followed";
        } else if (words[2] == "o") {
            why = "not a regular file";
        } else if (words[2] == "r") {
            why = "this user cannot read the file";
        } else if (!sized) {
            why = fmt::format("no size in the hub's listing: {}", line);
        } else if (size > file->max_bytes) {
            why = core::OsError::too_large({}, size, file->max_bytes).message();
        } else {
            // What a copy's data takes here: its blocks on the hub, but no
            // more than its length in 4 KiB blocks (the hub may hold blocks
            // reserved past the end).
            const std::uint64_t whole = (size + 4095) / 4096 * 4096;
            const std::uint64_t disk = disk_kib >= whole / 1024 ? whole : disk_kib * 1024;
            device.files.emplace(file->name, Listed{.size = size, .disk_bytes = disk});
            device.listed += fmt::format("{}{}", device.listed.empty() ? "" : " / ",
                                         fmt::join(std::span(words).subspan(1), " "));
            continue;
        }
        refuse(device, SyncError::file(at_hub(name, file->name), std::move(why)));
    }

    if (auto made = core::make_directories(into); !made) {
        return std::unexpected(SyncError::file(into, made.error().message()));
    }
    // The devices to transfer: those the listing judged fit, but one
    // refused before and listed alike.
    std::vector<std::pair<const std::string*, Judged*>> to_pull;
    for (const std::string& name : names) {
        Judged& device = judged.at(name);
        if (device.state != Judged::State::Folder) {
            continue;
        }
        if (memo != nullptr) {
            if (const auto known = memo->refused.find(name);
                known != memo->refused.end() && known->second.listed == device.listed) {
                refuse(device, known->second.why);
                device.remembered = true;
                continue;
            }
        }
        to_pull.emplace_back(&name, &device);
    }
    // One device's transfers; an error that is no device's own is
    // returned.
    const auto pull_one = [&](const std::string& name, Judged& device) -> std::optional<SyncError> {
        // The copy here is its own mirror: what the hub no longer lists
        // goes, what stays is the basis the transfer works from.
        clear_unlisted(into / name, device.files);
        // One transfer for each file the listing judged fit, the file held
        // where its bytes are written here to its own limit: one that grows
        // on the hub once listed, or even while it comes, costs no more than
        // its kind allows (by its length: a sparse file's too), and is then
        // refused as past its limit or as changed. Without --links rsync
        // copies no link; the filters let in that one file. --sparse: a
        // file costs its data here, not its length.
        for (const auto& [file, found] : device.files) {
            const std::uint64_t max_bytes = published_file(file)->max_bytes;
            const std::vector<std::string> args = {"--sparse", fmt::format("--include=/{}", file),
                                                   "--exclude=*", entered_path(),
                                                   absolute_rsync_path(into / name) + "/"};
            auto ran = rsync_in_folder(*this, "devices/" + name, false, args, max_bytes);
            if (!ran) {
                if (is_hub_link(ran.error()) && ran.error().text == "devices/" + name) {
                    // Swapped for a link since the listing.
                    refuse(device, SyncError::named(SyncError::Kind::DeviceLink, name));
                    return std::nullopt;
                }
                return std::move(ran.error());
            }
            if (!*ran) {
                device.state = Judged::State::Gone;
                return std::nullopt;
            }
            if (!(*ran)->succeeded()) {
                bool no_room = false;
                auto why = own_failure(**ran, found, max_bytes, into, no_room);
                if (!why) {
                    return rsync_failure(args, **ran);
                }
                refuse(device, SyncError::file(at_hub(name, file), std::move(*why)));
                device.short_of_room = no_room;
                return std::nullopt;
            }
        }
        if (auto differs = copy_differs(into / name, device.files)) {
            refuse(device, SyncError::file(at_hub(name), std::move(*differs)));
        }
        return std::nullopt;
    };
    // Over SSH each transfer waits mostly on round trips, in a session of
    // the connection the run shares: a few devices come at once. Each
    // device's transfers, and what becomes of it, stay its own.
    std::vector<std::optional<SyncError>> failed(to_pull.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto work = [&] {
        for (std::size_t at = next++; at < to_pull.size() && !stopped; at = next++) {
            failed[at] = pull_one(*to_pull[at].first, *to_pull[at].second);
            if (failed[at]) {
                stopped = true;
            }
        }
    };
    const std::size_t workers = std::holds_alternative<RemoteHub>(place)
                                    ? std::min(remote_pull_workers, to_pull.size())
                                    : std::size_t{1};
    if (workers <= 1) {
        work();
    } else {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back(work);
        }
    }
    // The first in the order of `names` that stopped the pull.
    for (std::optional<SyncError>& error : failed) {
        if (error) {
            return std::unexpected(std::move(*error));
        }
    }
    // Devices that came at once shared this disk: one may have run out of
    // room for another's transfer beside its own. Each left out for want of
    // room comes once more alone, the copies of all of them gone first and
    // each one's again before the next, and is left out only when it does
    // not fit by itself. One that never fitted is transferred twice.
    if (workers > 1) {
        std::vector<std::pair<const std::string*, Judged*>> again;
        for (const auto& [name, device] : to_pull) {
            if (device->state == Judged::State::Refused && device->short_of_room) {
                std::error_code ignored;
                std::filesystem::remove_all(into / *name, ignored);
                again.emplace_back(name, device);
            }
        }
        for (const auto& [name, device] : again) {
            device->state = Judged::State::Folder;
            device->why.reset();
            device->short_of_room = false;
            if (auto error = pull_one(*name, *device)) {
                return std::unexpected(std::move(*error));
            }
            // What it left would take room from the next one.
            if (device->state != Judged::State::Folder) {
                std::error_code ignored;
                std::filesystem::remove_all(into / *name, ignored);
            }
        }
    }
    if (memo != nullptr) {
        for (const auto& [name, device] : to_pull) {
            if (device->state == Judged::State::Folder) {
                memo->listed.insert_or_assign(*name, device->listed);
            }
        }
    }

    std::vector<PullRefusal> refused;
    for (const std::string& name : names) {
        Judged& device = judged.at(name);
        if (device.state == Judged::State::Folder) {
            continue;
        }
        // Nothing of a device left out, or gone, stays to be taken for its
        // files.
        std::error_code ignored;
        std::filesystem::remove_all(into / name, ignored);
        if (device.state == Judged::State::Refused) {
            refused.push_back(
                {.name = name, .why = std::move(*device.why), .remembered = device.remembered});
        }
    }
    return refused;
}

namespace {

// The private folder of a shared connection: "tavelark-ssh-{pid}-{mark}-"
// and six random characters, the mark eight hexadecimal digits of the
// FNV-1a hash of the host name. The process and the machine tell a later run
// whether the one that made it is gone; a host name may be 64 characters
// long, which a socket's path has no room for.
constexpr std::string_view ssh_folder_prefix = "tavelark-ssh-";
constexpr std::size_t ssh_folder_random = 6;

std::string host_mark(std::string_view host) {
    return fmt::format("{:08x}", core::fnv1a64(host) & 0xffffffffU);
}

// The socket's path is at most 103 bytes and a zero byte, the 104 of a
// socket address on macOS and the BSDs (108 on Linux); ssh makes it under a
// temporary name 17 characters longer: "." and 16 random ones.
constexpr std::size_t socket_path_max = 103;
constexpr std::size_t socket_temporary_extra = 17;
constexpr std::string_view control_name = "ssh";

// Where the private folder named `name` of a shared connection is made:
// `temporary` when it is an absolute path of plain characters short enough,
// else /tmp. ssh reads "%" and "~" in a control path as its own, splits
// options at blanks, and a socket's path is short.
std::string private_folder_parent(const std::filesystem::path& temporary, std::size_t name) {
    const std::string_view parent = temporary.native();
    const bool plain = std::ranges::all_of(parent, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '.' || c == '_' || c == '-';
    });
    const std::size_t socket =
        parent.size() + 1 + name + 1 + control_name.size() + socket_temporary_extra;
    if (parent.starts_with('/') && plain && parent.size() <= 48 && socket <= socket_path_max) {
        return std::string(parent);
    }
    return "/tmp";
}

// The process that made the private folder `name` on the machine of `mark`,
// when the name is one of a shared connection's folders; none otherwise.
std::optional<std::int64_t> ssh_folder_maker(std::string_view name, std::string_view mark) {
    if (!name.starts_with(ssh_folder_prefix)) {
        return std::nullopt;
    }
    name.remove_prefix(ssh_folder_prefix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || name.front() == '0' ||
        name.substr(dash + 1).size() != mark.size() + 1 + ssh_folder_random ||
        name.substr(dash + 1, mark.size()) != mark || name[dash + 1 + mark.size()] != '-') {
        return std::nullopt;
    }
    std::int64_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc{} || end != name.data() + dash) {
        return std::nullopt;
    }
    return pid;
}

// Removes from `parent` the private folders of shared connections that
// runs of this user on this machine left when they ended without their
// release (killed outright): named for a process of this machine (`mark`)
// that is gone, a folder itself (never through a link) of this user's,
// closed to everyone else, holding no folder. What it holds (the socket a
// connection left, which ends once idle) goes with it. A live run's folder,
// another machine's (a temporary folder may be shared), another user's and
// anything else stay, as does any folder a failure leaves.
void remove_dead_ssh_folders(const std::string& parent, std::int64_t own_pid,
                             std::string_view mark) {
    std::error_code error;
    std::filesystem::directory_iterator it(parent, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::filesystem::path folder = it->path();
        const auto maker = ssh_folder_maker(folder.filename().native(), mark);
        struct stat info {};
        if (!maker || *maker == own_pid || ::lstat(folder.c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
            !core::process_is_gone(*maker)) {
            continue;
        }
        std::error_code inside;
        for (std::filesystem::directory_iterator entry(folder, inside), last;
             !inside && entry != last; entry.increment(inside)) {
            struct stat held {};
            if (::lstat(entry->path().c_str(), &held) != 0 || S_ISDIR(held.st_mode) ||
                ::unlink(entry->path().c_str()) != 0) {
                break;
            }
        }
        (void)::rmdir(folder.c_str());
    }
}

// Stops the connection whose control socket is `control_path` to `host`,
// when it runs: its socket is there.
void stop_shared_ssh(const std::string& host, const std::string& control_path) {
    struct stat socket {};
    if (::lstat(control_path.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode)) {
        return;
    }
    // Its answer changes nothing: a connection that does not stop ends
    // once idle for `persist_seconds`.
    (void)core::run_captured("ssh", {"-o", "ControlPath=" + control_path, "-O", "exit", host});
}

} // namespace

SharedSsh::SharedSsh(std::string host, std::filesystem::path folder)
    : host_(std::move(host)), folder_(std::move(folder)),
      control_path_((folder_ / control_name).string()) {}

std::expected<std::unique_ptr<SharedSsh>, SyncError>
SharedSsh::open(Hub& hub, const std::filesystem::path& temporary, std::int64_t pid,
                std::string_view host) {
    auto* remote = std::get_if<RemoteHub>(&hub.place);
    if (remote == nullptr) {
        return nullptr;
    }
    const std::string mark = host_mark(host);
    const std::string name = fmt::format("{}{}-{}-{}", ssh_folder_prefix, pid, mark,
                                         std::string(ssh_folder_random, 'X'));
    const std::string parent = private_folder_parent(temporary, name.size());
    // What runs killed outright left here goes before this run adds its own.
    remove_dead_ssh_folders(parent, pid, mark);
    std::string folder = parent + "/" + name;
    {
        // Recorded as it is made: an interrupt removes it.
        const auto held = core::hold_leftovers();
        if (::mkdtemp(folder.data()) == nullptr) {
            return std::unexpected(SyncError::because(
                SyncError::Kind::System,
                fmt::format("cannot make a private folder for the hub's SSH connection: {}",
                            core::OsError::from_errno(errno, folder).message())));
        }
        core::record_leftover(held, folder, core::Leftover::Folder);
    }
    std::unique_ptr<SharedSsh> shared(new SharedSsh(remote->host, folder));
    // The releases run latest first: the hub lock's, taken later, goes
    // through this connection before it is stopped.
    shared->release_.set(
        [host = shared->host_, path = shared->control_path_] { stop_shared_ssh(host, path); });
    remote->control_path = shared->control_path_;
    return shared;
}

SharedSsh::~SharedSsh() {
    release_.clear();
    stop_shared_ssh(host_, control_path_);
    core::remove_leftover(folder_, core::Leftover::Folder);
}

std::expected<Hub, SyncError> parse_hub(std::string_view text) {
    if (text.starts_with('-')) {
        return std::unexpected(SyncError::about(SyncError::Kind::HubLikeOption, std::string(text)));
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        text.substr(0, colon).find('/') != std::string_view::npos) {
        return Hub{LocalHub{std::filesystem::path(text)}};
    }
    std::string path(text.substr(colon + 1));
    // A quoted "~" is a folder of that name to the shell, but the remote home
    // to rsync; a path relative to the home means the same to both.
    if (path == "~") {
        path = ".";
    } else if (path.starts_with("~/")) {
        path.erase(0, 2);
    } else if (path.starts_with('~')) {
        return std::unexpected(SyncError::about(SyncError::Kind::HubOtherHome, std::string(text)));
    }
    if (path.starts_with('-')) {
        path.insert(0, "./");
    }
    return Hub{RemoteHub{std::string(text.substr(0, colon)), std::move(path)}};
}

std::string quote(std::string_view s) {
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string absolute_rsync_path(const std::filesystem::path& path) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return local_rsync_path(absolute.empty() ? path : absolute);
}

std::string local_rsync_path(const std::filesystem::path& path) {
    if (path.native().starts_with('/')) {
        return path.native();
    }
    return "./" + path.native();
}

namespace {

std::expected<core::ProcessOutput, SyncError> run_rsync(const std::vector<std::string>& args) {
    auto ran = run_rsync_process(args);
    if (ran && !ran->succeeded()) {
        return std::unexpected(rsync_failure(args, *ran));
    }
    return ran;
}

} // namespace

std::expected<void, SyncError> rsync(const std::vector<std::string>& args) {
    if (auto ran = run_rsync(args); !ran) {
        return std::unexpected(std::move(ran.error()));
    }
    return {};
}

std::expected<std::string, SyncError> rsync_listing(const std::string& source) {
    auto ran = run_rsync({"--list-only", source});
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    return std::move(ran->out);
}

std::string past_limit_reason(std::uint64_t max_bytes, std::string_view said) {
    return fmt::format("it grew past its limit of {} bytes while it was pulled ({})", max_bytes,
                       said);
}

std::string no_room_reason(std::uint64_t needed_bytes, std::string_view said) {
    return fmt::format("no room to pull it here: it needs {} bytes of disk ({})", needed_bytes,
                       said);
}

bool is_device_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 80) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

} // namespace tavelark::sync
