#include "sync/hub.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/overloaded.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "sync/files.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tavelark::sync {

namespace {

// The options every connection to a remote hub gets: a connection that needs
// a password, or takes more than ten seconds to set up, fails instead of
// waiting for a person.
constexpr std::string_view ssh_options = "ssh -o BatchMode=yes -o ConnectTimeout=10";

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

} // namespace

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

std::expected<std::string, SyncError> Hub::shell(std::string_view cmd) const {
    std::expected<core::ProcessOutput, std::error_code> ran;
    if (const auto* local = std::get_if<LocalHub>(&place)) {
        if (auto made = core::make_directories(local->path); !made) {
            return std::unexpected(SyncError::file(local->path, made.error().message()));
        }
        ran = core::run_captured("sh", {"-c", std::string(cmd)}, local->path);
    } else {
        const auto& remote = std::get<RemoteHub>(place);
        const std::string q = quote(remote.path);
        ran = core::run_captured("ssh",
                                 {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", remote.host,
                                  fmt::format("mkdir -p {} && cd {} && {{ {}\n}}", q, q, cmd)});
    }
    if (!ran) {
        return std::unexpected(
            SyncError::about(SyncError::Kind::Hub, spec(), system_text(ran.error())));
    }
    if (!ran->succeeded()) {
        return std::unexpected(SyncError::about(SyncError::Kind::Hub, spec(), child_failure(*ran)));
    }
    return core::lossy_utf8(ran->out);
}

std::expected<void, SyncError> Hub::make_own_entry(std::string_view device) const {
    const std::string entry = "devices/" + std::string(device);
    // `mkdir -p` would go through either link, and so would every rsync
    // after it.
    const auto made = shell(fmt::format("if [ -L devices ]; then echo devices; "
                                        "elif [ -L {0} ]; then echo entry; "
                                        "else mkdir -p {0}; fi",
                                        quote(entry)));
    if (!made) {
        return std::unexpected(made.error());
    }
    const std::string_view said = core::trim(*made);
    if (said == "devices" || said == "entry") {
        return std::unexpected(
            SyncError::about(SyncError::Kind::OwnEntryLink, said == "devices" ? "devices" : entry));
    }
    return {};
}

namespace {

// Each entry of `devices/` as "<kind> <name>" and a zero byte, which no name
// holds. `test -L` comes first: every other test follows a link. A folder
// that cannot be looked into is listed as published, so that its pull fails
// with the system's reason instead of passing for an empty one.
constexpr std::string_view list_devices_command =
    "cd devices 2>/dev/null || exit 0; for e in *; do "
    "if [ -L \"$e\" ]; then k=l; "
    "elif [ ! -d \"$e\" ]; then [ -e \"$e\" ] || continue; k=o; "
    "elif [ ! -r \"$e\" ] || [ ! -x \"$e\" ]; then k=p; "
    "elif [ -L \"$e/snapshot.json\" ]; then k=u; "
    "elif [ -f \"$e/snapshot.json\" ] || [ -d \"$e/snapshot.json\" ]; then k=p; "
    "else k=u; fi; "
    "printf '%s %s\\0' \"$k\" \"$e\"; done";

} // namespace

std::expected<std::vector<DeviceEntry>, SyncError> Hub::devices() const {
    const auto listing = shell(list_devices_command);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    std::vector<DeviceEntry> out;
    std::string_view rest = *listing;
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

std::expected<void, SyncError> Hub::pull_devices(std::span<const std::string> names,
                                                 const std::filesystem::path& into) const {
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list += '\n';
    }
    const std::filesystem::path list_file = into / ".pulling";
    if (auto written = write_atomic(list_file, list); !written) {
        return std::unexpected(std::move(written.error()));
    }
    // Without --links rsync copies no link, and a name from the list that is
    // a link is passed over rather than followed, as a path ending in "/"
    // would be.
    auto pulled = rsync({"--delete", rsync_path("devices") + "/", local_rsync_path(into) + "/",
                         "--files-from=" + local_rsync_path(list_file)});
    ::unlink(list_file.c_str());
    return pulled;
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

std::string local_rsync_path(const std::filesystem::path& path) {
    if (path.native().starts_with('/')) {
        return path.native();
    }
    return "./" + path.native();
}

namespace {

std::expected<core::ProcessOutput, SyncError> run_rsync(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-rt", "-e", std::string(ssh_options)};
    all.insert(all.end(), args.begin(), args.end());
    auto ran = core::run_captured("rsync", all);
    if (!ran) {
        return std::unexpected(
            SyncError::because(SyncError::Kind::RsyncNotStarted, system_text(ran.error())));
    }
    if (!ran->succeeded()) {
        return std::unexpected(SyncError::about(
            SyncError::Kind::Rsync, fmt::format("{}", fmt::join(args, " ")), child_failure(*ran)));
    }
    return std::move(*ran);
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
