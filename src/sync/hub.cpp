#include "sync/hub.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/overloaded.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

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
