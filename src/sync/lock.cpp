#include "sync/lock.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace tavelark::sync {

namespace {

std::uint64_t unsigned_ms(std::int64_t ms) {
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string owner_line(std::string_view device, std::int64_t now_ms, std::string_view host,
                       std::int64_t pid) {
    if (host.empty()) {
        return fmt::format("{} {}", device, unsigned_ms(now_ms));
    }
    return fmt::format("{} {} {} {}", device, unsigned_ms(now_ms), host, pid);
}

// A name for one command's scratch folder that no other command shares.
std::string unique(std::string_view device, std::int64_t pid, std::int64_t now_ms) {
    return fmt::format("{}-{}-{:x}", device, pid, unsigned_ms(now_ms));
}

// The most of an owner line ever read back: a line this program writes is
// well under it, and a hub file of any size cannot fill this process.
constexpr std::size_t owner_read_limit = 4096;

// The most of an owner line a message shows, in bytes of its terminal form;
// a longer one is cut at a character boundary and ends in "…".
constexpr std::size_t owner_shown_limit = 200;

// The answer for a `lock/` without an owner line that has not changed for
// longer than `orphan_after_min`.
constexpr std::string_view orphaned = "ORPHANED";

// The owner line's first `owner_read_limit` bytes as the hub reads them
// back: "x" and each byte in two lower-case hexadecimal digits, so that the
// line comes back byte for byte through a shell (a zero byte, bytes that are
// not UTF-8 and trailing line feeds included) and compares as one plain word.
// A missing or unreadable owner line fails the command and prints nothing.
std::string owner_bytes_command() {
    return fmt::format("{{ printf x; head -c {} | od -An -v -tx1 | tr -dc 0-9a-f; }} 2>/dev/null "
                       "<lock/owner",
                       owner_read_limit);
}

// The owner line's bytes from the reading of `owner_bytes_command`; none
// when the answer is not such a reading.
std::optional<std::string> owner_bytes(std::string_view reading) {
    if (!reading.starts_with('x') || reading.size() % 2 != 1) {
        return std::nullopt;
    }
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string bytes;
    bytes.reserve(reading.size() / 2);
    for (std::size_t i = 1; i < reading.size(); i += 2) {
        const int high = digit(reading[i]);
        const int low = digit(reading[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

// An owner line as messages show it: its terminal form, character by
// character, up to `owner_shown_limit` bytes, then "…" when there is more.
std::string shown_owner(std::string_view line) {
    std::string shown;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t at = i;
        (void)core::next_code_point(line, i);
        const std::string piece = core::terminal_text(line.substr(at, i - at));
        if (shown.size() + piece.size() > owner_shown_limit) {
            shown += "…";
            break;
        }
        shown += piece;
    }
    return shown;
}

std::string take_command(std::string_view owner) {
    return fmt::format("mkdir -p devices && if mkdir lock 2>/dev/null; then if printf '%s\\n' {} "
                       "> lock/.owner && mv -f lock/.owner lock/owner; then echo TAKEN; else rm "
                       "-rf lock; exit 1; fi; elif [ -d lock ] && [ ! -e lock/owner ] && [ -n "
                       "\"$(find lock -prune -mmin +{} 2>/dev/null)\" ]; then echo {}; else {}; fi",
                       quote(owner), orphan_after_min, orphaned, owner_bytes_command());
}

// Breaks the lock when its owner line still reads as `reading` (a reading
// of `owner_bytes_command`; empty: there is no owner line).
std::string break_command(std::string_view reading, std::string_view unique_name) {
    const std::string moved = quote(fmt::format("lock.broken-{}", unique_name));
    return fmt::format(
        "if mkdir lock/.breaking 2>/dev/null; then if [ \"$({})\" = {} ] && mv lock {}; then rm "
        "-rf {}; echo BROKEN; else rmdir lock/.breaking; echo CHANGED; fi; elif [ -d lock ]; then "
        "echo BUSY; else echo CHANGED; fi",
        owner_bytes_command(), quote(reading), moved, moved);
}

std::string renew_command(std::string_view owner, std::string_view fresh) {
    return fmt::format("if mkdir lock/.breaking 2>/dev/null; then if [ \"$(cat lock/owner "
                       "2>/dev/null)\" = {} ]; then printf '%s\\n' {} > lock/.owner && mv -f "
                       "lock/.owner lock/owner; s=$?; rmdir lock/.breaking; [ $s = 0 ] && echo "
                       "OK; else rmdir lock/.breaking; echo LOST; fi; else echo LOST; fi",
                       quote(owner), quote(fresh));
}

std::string release_command(std::string_view owner, std::string_view unique_name) {
    const std::string moved = quote(fmt::format("lock.released-{}", unique_name));
    return fmt::format("if mkdir lock/.breaking 2>/dev/null; then if [ \"$(head -c {} "
                       "lock/owner 2>/dev/null)\" = {} ] && mv lock {}; then rm -rf {}; else rmdir "
                       "lock/.breaking; fi; fi",
                       owner_read_limit, quote(owner), moved, moved);
}

// The white-space-separated words of an owner line.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::optional<std::size_t> start;
    while (i < line.size()) {
        const std::size_t at = i;
        const char32_t c = core::next_code_point(line, i);
        if (core::is_unicode_space(c)) {
            if (start) {
                words.push_back(line.substr(*start, at - *start));
                start.reset();
            }
        } else if (!start) {
            start = at;
        }
    }
    if (start) {
        words.push_back(line.substr(*start));
    }
    return words;
}

// The stamp of an owner line: its second word as an unsigned decimal (a
// leading "+" allowed); none when it has no such word.
std::optional<std::uint64_t> stamp_of(std::string_view line) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() < 2) {
        return std::nullopt;
    }
    std::string_view digits = words[1];
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.starts_with('+') || digits.starts_with('-')) {
        return std::nullopt;
    }
    std::uint64_t stamp = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return stamp;
}

// Whether an owner line names this device, the machine `host` and, as its
// fourth word, a process id in decimal that no process of this machine has
// any more. Host names repeat (two boards left at their maker's default
// name, containers): a process missing here may be alive on the other
// machine, so only a lock this device itself took, on this host, is judged
// by its process; another device's lock waits out its age.
bool holder_is_gone(std::string_view line, std::string_view device, std::string_view host) {
    const std::vector<std::string_view> words = words_of(line);
    if (host.empty() || words.size() < 4 || words[0] != device || words[2] != host) {
        return false;
    }
    std::int64_t pid = 0;
    const std::string_view digits = words[3];
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return false;
    }
    return core::process_is_gone(pid);
}

SyncError refusal(std::string_view owner) {
    return SyncError::about(SyncError::Kind::LockHeld, std::string(owner));
}

} // namespace

std::expected<core::DataFolderLock, SyncError> lock_data_folder(const std::filesystem::path& data,
                                                                std::chrono::milliseconds wait,
                                                                const core::MonotonicClock& clock,
                                                                const core::Sleep& sleep) {
    auto held = core::lock_data_folder(data, wait, clock, sleep);
    if (!held) {
        if (held.error().kind == core::FolderLockError::Kind::File) {
            return std::unexpected(SyncError::file(held.error().path, held.error().os.message()));
        }
        return std::unexpected(SyncError::of(SyncError::Kind::DataFolderBusy));
    }
    return std::move(*held);
}

std::string this_host() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    std::string host(name.data());
    for (char& c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            c = '-';
        }
    }
    return host;
}

Lock::Lock(const Hub& hub, std::string device, std::int64_t pid, Clock clock, std::string owner,
           std::string host)
    : hub_(&hub), device_(std::move(device)), pid_(pid), clock_(std::move(clock)),
      owner_(std::move(owner)), host_(std::move(host)) {}

Lock::Lock(Lock&& other) noexcept
    : hub_(other.hub_), device_(std::move(other.device_)), pid_(other.pid_),
      clock_(std::move(other.clock_)), owner_(std::move(other.owner_)),
      host_(std::move(other.host_)), held_(other.held_) {
    other.held_ = false;
}

Lock::~Lock() {
    if (!held_) {
        return;
    }
    // What a failed release leaves is a lock that turns stale in 30 minutes.
    (void)hub_->shell(release_command(owner_, unique(device_, pid_, clock_())));
}

std::expected<void, SyncError> Lock::renew(std::int64_t now_ms) {
    std::string fresh = owner_line(device_, now_ms, host_, pid_);
    auto answer = hub_->shell(renew_command(owner_, fresh));
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    if (core::trim(*answer) != "OK") {
        return std::unexpected(SyncError::of(SyncError::Kind::LockTakenOver));
    }
    owner_ = std::move(fresh);
    return {};
}

std::expected<Lock, SyncError> take_lock(const Hub& hub, std::string_view device, std::int64_t pid,
                                         const Clock& clock, std::ostream& err,
                                         std::string_view host) {
    // The reading of the last break that found the lock changed: met once
    // more, the lock is changing under this sync, and waiting is all that
    // is left.
    std::optional<std::string> changed;
    while (true) {
        const std::int64_t now_ms = clock();
        std::string owner = owner_line(device, now_ms, host, pid);
        auto answer = hub.shell(take_command(owner));
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        const std::string_view line = core::trim(*answer);
        if (line == "TAKEN") {
            return Lock(hub, std::string(device), pid, clock, std::move(owner), std::string(host));
        }
        if (line == orphaned) {
            // Broken only while it still has no owner line; a line written
            // meanwhile leaves it, and this attempt refuses.
            err << "sync: breaking a stale lock (no owner line)\n" << std::flush;
            const auto broken = hub.shell(break_command("", unique(device, pid, now_ms)));
            if (!broken) {
                return std::unexpected(broken.error());
            }
            if (core::trim(*broken) != "BROKEN") {
                return std::unexpected(refusal(""));
            }
            continue;
        }
        const std::optional<std::string> bytes = owner_bytes(line);
        if (!bytes) {
            return std::unexpected(refusal(shown_owner(line)));
        }
        const std::string_view holder = core::trim(*bytes);
        const std::string shown = shown_owner(holder);
        const std::uint64_t stamp = stamp_of(holder).value_or(0);
        const std::uint64_t now = unsigned_ms(now_ms);
        const std::uint64_t age = stamp > now ? 0 : now - stamp;
        const bool stale = age > stale_after_ms || holder_is_gone(holder, device, host);
        if (!stale || changed == line) {
            return std::unexpected(refusal(shown));
        }
        err << "sync: breaking a stale lock (" << core::Outside{shown} << ")\n" << std::flush;
        const auto broken = hub.shell(break_command(line, unique(device, pid, now_ms)));
        if (!broken) {
            return std::unexpected(broken.error());
        }
        const std::string_view outcome = core::trim(*broken);
        if (outcome == "CHANGED") {
            changed = std::string(line);
        } else if (outcome != "BROKEN") {
            return std::unexpected(refusal(shown));
        }
    }
}

} // namespace tavelark::sync
