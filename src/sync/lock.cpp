#include "sync/lock.hpp"

#include "core/fs.hpp"
#include "core/history.hpp"
#include "core/interrupt.hpp"
#include "core/os_error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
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

// The answer of `take_command` for a `lock/` without an owner line that is
// younger than that: a holder is taking the lock this very moment.
constexpr std::string_view no_owner = "NO-OWNER";

// What messages show for a lock without an owner line.
constexpr std::string_view no_owner_shown = "no owner line";

// The owner line's first `owner_read_limit` bytes as the hub reads them
// back: "x" and each byte in two lower-case hexadecimal digits, so that the
// line comes back byte for byte through a shell (a zero byte, bytes that are
// not UTF-8 and trailing line feeds included) and compares as one plain word.
// Only a regular file is read: opening a FIFO or a device in its place would
// hold the shell, and every sync after it, for ever. Anything else in its
// place, or none, prints nothing. Run inside `lock/`, entered by
// `enter_lock`.
std::string owner_bytes_command() {
    return fmt::format("if [ -f owner ] && [ ! -L owner ]; then {{ printf x; head -c {} "
                       "| od -An -v -tx1 | tr -dc 0-9a-f; }} <owner; fi 2>/dev/null",
                       owner_read_limit);
}

// Enters `lock/` (sync/hub.hpp: never through a link, also one swapped in
// while the command runs), or runs `when_missing` when there is none. Every
// command that works inside the lock does so in a subshell after this, by
// names inside it: `.breaking` is made and removed in the very folder whose
// owner line it guards, and nothing is made, written or removed through a
// link.
std::string enter_lock(std::string_view when_missing) {
    return enter_command("lock", false, when_missing);
}

// Writes `line` as the owner file, inside `lock/`: `.owner` made afresh,
// only where none is (noclobber: a link left in its place is removed, not
// written through), then renamed over `owner`, which replaces a link there
// rather than writing through it.
std::string write_owner_command(std::string_view line) {
    return "{ rm -f .owner; ( set -C && printf '%s\\n' " + quote(line) +
           " > .owner ) && mv -f .owner owner; }";
}

// The reading `owner_bytes_command` gives of an owner file holding `bytes`.
std::string reading_of(std::string_view bytes) {
    std::string reading = "x";
    for (const char c : bytes.substr(0, owner_read_limit)) {
        reading += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return reading;
}

// The reading of the owner file this sync writes for the line `owner`.
std::string reading_of_line(std::string_view owner) {
    return reading_of(fmt::format("{}\n", owner));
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

// Takes the lock, or tells why not: "TAKEN"; the owner line's reading;
// `orphaned` or `no_owner` for a `lock/` without a readable owner line,
// older than `orphan_after_min` or not. A `mkdir` that fails with no `lock`
// there (a read-only hub, one this user may not write) tries once more, so
// that a lock released in between is taken, and fails with its own words;
// a `lock` that is no folder fails naming it, and one that is a link, or
// becomes one before it is entered, is refused as a link (whatever it
// leads to lies outside the hub).
std::string take_command(std::string_view owner) {
    return fmt::format(
        "mkdir -p devices && if mkdir lock 2>/dev/null || {{ [ ! -e lock ] && [ ! -L lock ] "
        "&& e=$(mkdir lock 2>&1); }}; then if ( {} && {} ); then echo TAKEN; else rm -rf lock; "
        "exit 1; fi; elif [ ! -d lock ] && [ ! -L lock ]; then if [ -e lock ]; then echo 'lock is "
        "not a folder' >&2; else printf '%s\\n' \"$e\" >&2; fi; exit 1; else ( {} && if [ -f "
        "owner ] && [ ! -L owner ]; then {}; elif [ -n \"$(find . -prune -mmin +{} 2>/dev/null)\" "
        "]; then echo {}; else echo {}; fi ); fi",
        enter_lock("exit 1"), write_owner_command(owner),
        enter_lock(fmt::format("{{ echo {}; exit 0; }}", no_owner)), owner_bytes_command(),
        orphan_after_min, orphaned, no_owner);
}

// The answer of `break_command` that reports a stale `lock/.breaking`
// removed, on a line before the break's own answer.
constexpr std::string_view cleared = "CLEARED";

// Breaks the lock when its owner line still reads as `reading` (a reading
// of `owner_bytes_command`; empty: there is no owner line). A
// `lock/.breaking` older than the stale age by the hub's clock was left by
// a breaker that stopped between making it and removing it: it is moved
// aside first, so that the break can go on. A `lock/.breaking` that cannot
// be made for any other reason fails with `mkdir`'s own words.
std::string break_command(std::string_view reading, std::string_view unique_name) {
    const std::string moved = quote(fmt::format("../lock.broken-{}", unique_name));
    const std::string aside = quote(fmt::format("../lock.cleared-{}", unique_name));
    return fmt::format(
        "( {} && {{ if [ -d .breaking ] && [ ! -L .breaking ] && [ -n \"$(find .breaking -prune "
        "-mmin +{} 2>/dev/null)\" ] && mv .breaking {} 2>/dev/null; then rm -rf {}; echo {}; fi; "
        "if e=$(mkdir .breaking 2>&1); then if [ \"$({})\" = {} ] && mv ../lock {}; then rm -rf "
        "{}; echo BROKEN; else rmdir .breaking; echo CHANGED; fi; elif [ -d .breaking ]; then "
        "echo BUSY; elif [ -e ../lock ]; then printf '%s\\n' \"$e\" >&2; exit 1; else echo "
        "CHANGED; fi; }} )",
        enter_lock("{ echo CHANGED; exit 0; }"), stale_after_ms / 60'000, aside, aside, cleared,
        owner_bytes_command(), quote(reading), moved, moved);
}

// A test that holds when the owner file holds one of `lines`, each as this
// sync writes it.
std::string ours_test(std::span<const std::string> lines) {
    std::string patterns;
    for (const std::string& line : lines) {
        patterns += patterns.empty() ? "" : "|";
        patterns += quote(reading_of_line(line));
    }
    return fmt::format("case \"$({})\" in {}) true ;; *) false ;; esac", owner_bytes_command(),
                       patterns);
}

// Renews the lock when its owner file still holds one of `lines`: "OK", or
// "LOST" when another sync holds or is breaking it. A `lock/.breaking` that
// cannot be made while the lock is there and nobody breaks it fails with
// `mkdir`'s own words: the hub cannot be written, which is no taking over.
std::string renew_command(std::span<const std::string> lines, std::string_view fresh) {
    return fmt::format(
        "( {} && if e=$(mkdir .breaking 2>&1); then if {}; then {}; s=$?; rmdir .breaking; [ $s "
        "= 0 ] && echo OK; else rmdir .breaking; echo LOST; fi; elif [ ! -e .breaking ] && [ ! -L "
        ".breaking ] && [ -e ../lock ]; then printf '%s\\n' \"$e\" >&2; exit 1; else echo LOST; "
        "fi )",
        enter_lock("{ echo LOST; exit 0; }"), ours_test(lines), write_owner_command(fresh));
}

// Releases the lock when its owner file still holds one of `lines`, and
// fails, saying why, when the lock is still this sync's but stays; a lock
// that is no longer this sync's is left to its holder without a word.
std::string release_command(std::span<const std::string> lines, std::string_view unique_name) {
    const std::string moved = quote(fmt::format("../lock.released-{}", unique_name));
    const std::string ours = ours_test(lines);
    return fmt::format(
        "( {} && if e=$(mkdir .breaking 2>&1); then if {}; then if mv ../lock {}; then rm -rf {}; "
        "else rmdir .breaking; exit 1; fi; else rmdir .breaking; fi; elif {}; then if [ -d "
        ".breaking ]; then echo 'lock/.breaking is in the way: a break of the lock is under "
        "way or was cut short' >&2; else printf '%s\\n' \"$e\" >&2; fi; exit 1; fi )",
        enter_lock("exit 0"), ours, moved, moved, ours);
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

// When a lock stamped `stamp` by its holder's clock turns stale.
std::uint64_t stale_at(std::uint64_t stamp) {
    return stamp > std::numeric_limits<std::uint64_t>::max() - stale_after_ms
               ? std::numeric_limits<std::uint64_t>::max()
               : stamp + stale_after_ms;
}

SyncError refusal(std::string_view owner) {
    return SyncError::about(SyncError::Kind::LockHeld, std::string(owner));
}

// The refusal for a lock stamped `stamp` that is not yet stale at `now`:
// a person learns when it becomes so, not to try again in a minute.
SyncError refusal(std::string_view owner, std::uint64_t stamp, std::uint64_t now) {
    const std::uint64_t at = stale_at(stamp);
    if (at <= now) {
        return refusal(owner);
    }
    return SyncError::about(SyncError::Kind::LockHeld, std::string(owner), core::iso_utc(at));
}

// Runs `break_command`, writing at once the notice of a stale
// `lock/.breaking` moved aside; returns the break's own answer.
std::expected<std::string, SyncError> break_lock(const Hub& hub, std::string_view reading,
                                                 std::string_view unique_name, std::ostream& err) {
    auto answer = hub.shell(break_command(reading, unique_name));
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    std::string_view outcome;
    for (const std::string_view line : core::split_lines(*answer)) {
        const std::string_view word = core::trim(line);
        if (word == cleared) {
            err << "sync: removing a stale lock/.breaking (a break that never finished)\n"
                << std::flush;
        } else if (!word.empty()) {
            outcome = word;
        }
    }
    return std::string(outcome);
}

// Releases the lock when its owner file holds one of `lines` (every line
// this sync may have written). The sync's work is done or has failed on its
// own account: a lock left behind only keeps the other devices waiting
// until it turns stale, so a person learns when that is: at the latest
// stamp of those lines plus the stale age.
// With `unreached`, a release that fails for the very reason given there
// reached the hub no more than the command that failed so: nothing was left
// by it, and nothing is said.
void release_lines(const Hub& hub, std::span<const std::string> lines, std::string_view unique_name,
                   std::ostream& err, const SyncError* unreached = nullptr) {
    const auto released = hub.shell(release_command(lines, unique_name));
    if (released || (unreached != nullptr && released.error().message() == unreached->message())) {
        return;
    }
    std::uint64_t stamp = 0;
    for (const std::string& line : lines) {
        stamp = std::max(stamp, stamp_of(line).value_or(0));
    }
    err << "sync: "
        << core::Outside{fmt::format("the hub lock was left in place ({}); it becomes stale at {}",
                                     released.error().message(), core::iso_utc(stale_at(stamp)))}
        << '\n'
        << std::flush;
}

// What an interrupt of this run does with the lock whose owner file may
// hold one of `lines`: the children are stopped by then, so nothing of this
// sync changes the hub any more. Its warning goes straight to standard
// error: the run's streams belong to the thread the interrupt stopped.
core::ReleaseOnInterrupt release_on_interrupt(const Hub& hub, std::vector<std::string> lines,
                                              std::string unique_name) {
    return core::ReleaseOnInterrupt(
        [hub = &hub, lines = std::move(lines), name = std::move(unique_name)] {
            std::ostringstream warning;
            release_lines(*hub, lines, name, warning);
            const std::string text = warning.str();
            std::size_t at = 0;
            while (at < text.size()) {
                const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
                if (n <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(n);
            }
        });
}

} // namespace

std::expected<core::DataFolderLock, SyncError>
lock_data_folder(const std::filesystem::path& data, std::chrono::milliseconds wait,
                 const core::MonotonicClock& clock, const core::Sleep& sleep, std::int64_t pid,
                 const core::DataFolderTaker& taker) {
    auto held = core::lock_data_folder(data, wait, clock, sleep, pid, taker);
    if (!held) {
        switch (held.error().kind) {
        case core::FolderLockError::Kind::File:
            return std::unexpected(SyncError::file(held.error().path, held.error().os.message()));
        case core::FolderLockError::Kind::StoppedAdd:
            return std::unexpected(
                SyncError::because(SyncError::Kind::System, held.error().message()));
        case core::FolderLockError::Kind::Busy:
        case core::FolderLockError::Kind::DataFolderBusy:
            break;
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
           std::ostream& err, std::string host)
    : hub_(&hub), device_(std::move(device)), pid_(pid), clock_(std::move(clock)),
      owner_(std::move(owner)), host_(std::move(host)), err_(&err) {
    watch_for_interrupt();
}

void Lock::watch_for_interrupt() {
    std::vector<std::string> lines = unsure_;
    lines.push_back(owner_);
    on_interrupt_ = release_on_interrupt(
        *hub_, std::move(lines), fmt::format("{}-interrupted", unique(device_, pid_, clock_())));
}

Lock::Lock(Lock&& other) noexcept
    : hub_(other.hub_), device_(std::move(other.device_)), pid_(other.pid_),
      clock_(std::move(other.clock_)), owner_(std::move(other.owner_)),
      unsure_(std::move(other.unsure_)), host_(std::move(other.host_)), err_(other.err_),
      held_(other.held_), on_interrupt_(std::move(other.on_interrupt_)) {
    other.held_ = false;
}

Lock::~Lock() {
    if (!held_) {
        return;
    }
    std::vector<std::string> lines = unsure_;
    lines.push_back(owner_);
    release_lines(*hub_, lines, unique(device_, pid_, clock_()), *err_);
}

std::expected<void, SyncError> Lock::renew(std::int64_t now_ms) {
    std::string fresh = owner_line(device_, now_ms, host_, pid_);
    std::vector<std::string> lines = unsure_;
    lines.push_back(owner_);
    auto answer = hub_->shell(renew_command(lines, fresh));
    if (!answer) {
        // The hub may have written the line before the answer was lost.
        unsure_.push_back(std::move(fresh));
        watch_for_interrupt();
        return std::unexpected(std::move(answer.error()));
    }
    if (core::trim(*answer) != "OK") {
        return std::unexpected(SyncError::of(SyncError::Kind::LockTakenOver));
    }
    owner_ = std::move(fresh);
    unsure_.clear();
    watch_for_interrupt();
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
        // An interrupt while the take runs may fall after the hub took the
        // lock for this sync: it is released then, as a lost answer's is.
        const core::ReleaseOnInterrupt taking = release_on_interrupt(
            hub, {owner}, fmt::format("{}-interrupted", unique(device, pid, now_ms)));
        bool may_have_run = true;
        auto answer = hub.shell(take_command(owner), &may_have_run);
        if (!answer) {
            // The hub may have taken the lock for this sync before the
            // answer was lost; a lock of another's stays. A command that
            // never reached the hub took nothing, and neither did one that
            // failed as the release then fails.
            if (may_have_run) {
                release_lines(hub, std::span(&owner, 1), unique(device, pid, now_ms), err,
                              &answer.error());
            }
            return std::unexpected(std::move(answer.error()));
        }
        const std::string_view line = core::trim(*answer);
        if (line == "TAKEN") {
            return Lock(hub, std::string(device), pid, clock, std::move(owner), err,
                        std::string(host));
        }
        if (line == orphaned) {
            // Broken only while it still has no owner line; a line written
            // meanwhile leaves it, and this attempt refuses.
            err << "sync: breaking a stale lock (" << no_owner_shown << ")\n" << std::flush;
            const auto broken = break_lock(hub, "", unique(device, pid, now_ms), err);
            if (!broken) {
                return std::unexpected(broken.error());
            }
            if (*broken != "BROKEN") {
                return std::unexpected(refusal(no_owner_shown));
            }
            continue;
        }
        if (line == no_owner || line.empty()) {
            // A holder between making `lock/` and writing its line, or one
            // whose line went away as it was read.
            return std::unexpected(refusal(no_owner_shown));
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
            return std::unexpected(refusal(shown, stamp, now));
        }
        err << "sync: breaking a stale lock (" << core::Outside{shown} << ")\n" << std::flush;
        const auto broken = break_lock(hub, line, unique(device, pid, now_ms), err);
        if (!broken) {
            return std::unexpected(broken.error());
        }
        const std::string_view outcome = *broken;
        if (outcome == "CHANGED") {
            changed = std::string(line);
        } else if (outcome != "BROKEN") {
            return std::unexpected(refusal(shown));
        }
    }
}

} // namespace tavelark::sync
