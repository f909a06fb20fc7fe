#include "sync/lock.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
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

// A text read back from the hub as one word of a command. A zero byte
// would cut the argument short; in its place the text can only compare
// unequal, as an owner line this sync cannot compare must.
std::string word(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            clean += "\xEF\xBF\xBD";
        } else {
            clean += c;
        }
    }
    return quote(clean);
}

// The most of an owner line ever read back: a line this program writes is
// well under it, and a hub file of any size cannot fill this process. The
// break compares the same prefix it was shown.
constexpr std::size_t owner_read_limit = 4096;

// The answer for a `lock/` without an owner line that has not changed for
// longer than `orphan_after_min`.
constexpr std::string_view orphaned = "ORPHANED";

std::string take_command(std::string_view owner) {
    return fmt::format("mkdir -p devices && if mkdir lock 2>/dev/null; then if printf '%s\\n' {} "
                       "> lock/.owner && mv -f lock/.owner lock/owner; then echo TAKEN; else rm "
                       "-rf lock; exit 1; fi; elif [ -d lock ] && [ ! -e lock/owner ] && [ -n "
                       "\"$(find lock -prune -mmin +{} 2>/dev/null)\" ]; then echo {}; else head "
                       "-c {} lock/owner 2>/dev/null; fi",
                       quote(owner), orphan_after_min, orphaned, owner_read_limit);
}

std::string break_command(std::string_view seen, std::string_view unique_name) {
    const std::string moved = quote(fmt::format("lock.broken-{}", unique_name));
    return fmt::format(
        "if mkdir lock/.breaking 2>/dev/null; then if [ \"$(head -c {} "
        "lock/owner 2>/dev/null)\" = {} ] && mv lock {}; then rm -rf {}; echo BROKEN; else "
        "rmdir lock/.breaking; echo CHANGED; fi; elif [ -d lock ]; then echo BUSY; "
        "else echo CHANGED; fi",
        owner_read_limit, word(seen), moved, moved);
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

std::expected<DataFolderLock, SyncError> lock_data_folder(const std::filesystem::path& data,
                                                          std::chrono::milliseconds wait,
                                                          const core::MonotonicClock& clock,
                                                          const core::Sleep& sleep) {
    if (auto made = core::make_directories(data); !made) {
        return std::unexpected(SyncError::file(data, made.error().message()));
    }
    const std::filesystem::path& path = data;
    auto opened = core::FileDescriptor::open(path, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        return std::unexpected(SyncError::file(path, opened.error().message()));
    }
    const std::chrono::nanoseconds until = clock() + wait;
    while (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return std::unexpected(
                SyncError::file(path, core::OsError::from_errno(errno).message()));
        }
        if (clock() >= until) {
            return std::unexpected(SyncError::of(SyncError::Kind::DataFolderBusy));
        }
        sleep(data_folder_retry);
    }
    return DataFolderLock{std::move(*opened)};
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
    // The owner text of the last break that found the lock changed: read
    // once more, it is one that cannot be compared, and waiting is all that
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
        std::string_view seen = *answer;
        while (seen.ends_with('\n')) {
            seen.remove_suffix(1);
        }
        const std::uint64_t stamp = stamp_of(line).value_or(0);
        const std::uint64_t now = unsigned_ms(now_ms);
        const std::uint64_t age = stamp > now ? 0 : now - stamp;
        const bool stale = age > stale_after_ms || holder_is_gone(line, device, host);
        if (!stale || changed == seen) {
            return std::unexpected(refusal(line));
        }
        err << "sync: breaking a stale lock (" << core::Outside{line} << ")\n" << std::flush;
        const auto broken = hub.shell(break_command(seen, unique(device, pid, now_ms)));
        if (!broken) {
            return std::unexpected(broken.error());
        }
        const std::string_view outcome = core::trim(*broken);
        if (outcome == "CHANGED") {
            changed = std::string(seen);
        } else if (outcome != "BROKEN") {
            return std::unexpected(refusal(line));
        }
    }
}

} // namespace tavelark::sync
