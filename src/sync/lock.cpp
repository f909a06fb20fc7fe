#include "sync/lock.hpp"

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/history.hpp"
#include "core/interrupt.hpp"
#include "core/lock_bounds.hpp"
#include "core/os_error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "sync/hub_script.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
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

// The tag of the machine `host` in a run's mark: 16 hexadecimal digits of
// its name's hash, short enough that a mark with an 80-character device
// name still makes a file name.
std::string host_tag(std::string_view host) {
    return fmt::format("{:016x}", core::fnv1a64(host));
}

// The name of one run's lock commands on the hub: the mark of the
// `lock/.breaking` they make and of the folders they move aside, by which
// the run's release knows them for its own, and this machine's next sync a
// `.breaking` left by a run of it that is gone:
// "<device>-<pid>-<ms in hex>-<host tag>" ("<device>-<pid>-<ms in hex>"
// without a host).
std::string run_mark(std::string_view device, std::int64_t pid, std::int64_t now_ms,
                     std::string_view host) {
    if (host.empty()) {
        return fmt::format("{}-{}-{:x}", device, pid, unsigned_ms(now_ms));
    }
    return fmt::format("{}-{}-{:x}-{}", device, pid, unsigned_ms(now_ms), host_tag(host));
}

// The shell text that sets the bounds of the lock command that follows it
// (hub_limits), from those in force (core/lock_bounds.hpp).
std::string limits_call() {
    const core::LockBounds& bounds = core::lock_bounds();
    return hub_call("hub_limits", {std::to_string(bounds.deadline.count()),
                                   std::to_string(bounds.own_wait.count()),
                                   std::to_string(bounds.empty_wait.count()),
                                   std::to_string(bounds.turn_wait.count())}) +
           " && ";
}

// The answer of every lock command whose deadline came before it acted: it
// made nothing, or took back what it made.
constexpr std::string_view late = "LATE";

// The hub's error for a lock command that answered `late`.
SyncError late_error(const Hub& hub) {
    return SyncError::about(
        SyncError::Kind::Hub, hub.spec(),
        fmt::format("a command on the hub lock ran past its deadline of {} s; it changed nothing",
                    core::lock_bounds().deadline.count()));
}

// The whole minutes of the stale age, as the hub's `find -mmin` counts.
std::string stale_minutes() {
    return std::to_string(stale_after_ms / 60'000);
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

// The answer of `take_call` for a `lock/` without an owner line that is
// younger than that: a holder is taking the lock this very moment.
constexpr std::string_view no_owner = "NO-OWNER";

// What messages show for a lock without an owner line.
constexpr std::string_view no_owner_shown = "no owner line";

// The reading the hub gives (hub_reading) of an owner file holding `bytes`:
// "x" and each of its first `owner_read_limit` bytes in two lower-case
// hexadecimal digits, so that the line comes back byte for byte through a
// shell and compares as one plain word.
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

// The owner line's bytes from the hub's reading; none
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

// The call that takes the lock for the line `owner`, or tells why not
// (hub_take): "TAKEN"; the owner line's reading; `orphaned` or `no_owner`
// for a `lock/` without a readable owner line, older than
// `orphan_after_min` or not.
std::string take_call(std::string_view owner) {
    return limits_call() +
           hub_call("hub_take", {owner, std::to_string(orphan_after_min), stale_minutes()});
}

// The answer of `break_call` that reports a stale `lock/.breaking`
// removed, on a line before the break's own answer.
constexpr std::string_view cleared = "CLEARED";

// The answer of `break_call` that reports the `lock/.breaking` of the
// holder's own stopped run removed, on a line before the break's own
// answer.
constexpr std::string_view cleared_holder = "CLEARED-HOLDER";

// The answer of `break_call` that reports a `lock/.breaking` marked by a
// run of this machine whose process no longer exists removed, on a line
// before the break's own answer.
constexpr std::string_view cleared_dead = "CLEARED-DEAD";

// The call that breaks the lock when its owner line still reads as
// `reading` (empty: there is none), for the run `mark` (hub_break): a
// `lock/.breaking` older than the stale age by the hub's clock is moved
// aside first, and so is one marked by the holder's run when `gone` names
// it ("<device>-<pid>-", for a holder that is a process of this machine
// that no longer exists; empty: none), and one marked `dead` alone (the
// mark of a run of this machine that is gone; empty: none).
std::string break_call(std::string_view reading, std::string_view mark, std::string_view gone,
                       std::string_view dead) {
    return limits_call() + hub_call("hub_break", {reading, mark, stale_minutes(), gone, dead});
}

// The readings of the owner file this sync writes for each of `lines`.
std::vector<std::string> readings_of(std::span<const std::string> lines) {
    std::vector<std::string> readings;
    readings.reserve(lines.size());
    for (const std::string& line : lines) {
        readings.push_back(reading_of_line(line));
    }
    return readings;
}

// The answer of `renew_call` and `release_call` when the lock is still this
// sync's but something on the hub keeps the command from acting on it
// (another command's `lock/.breaking` that stays in the way, a hub that
// cannot be written), followed on its line by why; the lock is left as it
// was.
constexpr std::string_view blocked = "BLOCKED";

// The hub's error for the answer `answer` when it is `blocked`: "hub
// {hub}: {why}"; none for any other answer.
std::optional<SyncError> blocked_error(const Hub& hub, std::string_view answer) {
    answer = core::trim(answer);
    if (!answer.starts_with(blocked)) {
        return std::nullopt;
    }
    return SyncError::about(SyncError::Kind::Hub, hub.spec(),
                            std::string(core::trim(answer.substr(blocked.size()))));
}

// The call that renews the lock with `fresh` when its owner file still
// holds one of `lines` (hub_renew): "OK"; "LOST" when another sync holds
// it or it went; or `blocked`.
std::string renew_call(std::span<const std::string> lines, std::string_view fresh,
                       std::string_view mark) {
    return limits_call() + hub_call("hub_renew", {fresh, mark}, readings_of(lines));
}

// The call that releases the lock when its owner file still holds one of
// `lines`, every line the run `mark` may have written, `taking` when a take
// of the run may have been at work (hub_release): it answers `blocked`
// when the lock is still this sync's but stays, and leaves a lock that is
// no longer this sync's without a word.
std::string release_call(std::span<const std::string> lines, std::string_view mark, bool taking) {
    return limits_call() +
           hub_call("hub_release", {mark, taking ? "taking" : "held"}, readings_of(lines));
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

// The process id of the holder an owner line names, when the line names
// this device, the machine `host` and, as its fourth word, a process id in
// decimal that no process of this machine has any more; none otherwise.
// Host names repeat (two boards left at their maker's default name,
// containers): a process missing here may be alive on the other machine,
// so only a lock this device itself took, on this host, is judged by its
// process; another device's lock waits out its age.
std::optional<std::int64_t> gone_holder(std::string_view line, std::string_view device,
                                        std::string_view host) {
    const std::vector<std::string_view> words = words_of(line);
    if (host.empty() || words.size() < 4 || words[0] != device || words[2] != host) {
        return std::nullopt;
    }
    std::int64_t pid = 0;
    const std::string_view digits = words[3];
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size() ||
        !core::process_is_gone(pid)) {
        return std::nullopt;
    }
    return pid;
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

// The mark `name` of a `lock/.breaking` when it is the mark of a run of
// `device` on this machine, `host`, whose process no longer exists (its
// command was killed outright): none otherwise. Marks name the machine by
// its host tag; a device name alone may be shared by copies of one data
// folder on two machines, and a host name by two machines, but a process
// is judged only on the machine that names both.
std::optional<std::string> dead_mark(std::string_view name, std::string_view device,
                                     std::string_view host) {
    const std::string tail = fmt::format("-{}", host_tag(host));
    if (host.empty() || !name.starts_with(device) || !name.ends_with(tail) ||
        name.size() < device.size() + 1 + tail.size()) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(device.size());
    rest = rest.substr(0, rest.size() - tail.size());
    if (!rest.starts_with('-')) {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) {
        return std::nullopt;
    }
    const std::string_view digits = rest.substr(0, dash);
    const std::string_view time = rest.substr(dash + 1);
    std::int64_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size() ||
        !std::ranges::all_of(
            time, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) ||
        !core::process_is_gone(pid)) {
        return std::nullopt;
    }
    return std::string(name);
}

// The refusal for a `lock/.breaking` that stayed in the way of a break
// (its answer `busy`: "BUSY" and the second it was made by the hub's
// clock, or "-"), the lock holding `owner`: the `.breaking` becomes stale
// the stale age after it was made, and nothing changes before that.
SyncError breaking_refusal(std::string_view owner, std::string_view busy) {
    const std::vector<std::string_view> words = words_of(busy);
    std::uint64_t made_s = 0;
    if (words.size() == 2) {
        const std::string_view digits = words[1];
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), made_s);
        if (error == std::errc{} && end == digits.data() + digits.size() &&
            made_s < std::numeric_limits<std::uint64_t>::max() / 1000) {
            return SyncError::about(SyncError::Kind::LockBreaking, std::string(owner),
                                    core::iso_utc(stale_at(made_s * 1000)));
        }
    }
    return SyncError::about(SyncError::Kind::LockBreaking, std::string(owner));
}

// Runs `break_call` as a command that runs whole (`whole`), writing at
// once the notice of a `lock/.breaking` moved aside; returns the break's
// own answer.
std::expected<std::string, SyncError> break_lock(const Hub& hub, std::string_view reading,
                                                 std::string_view mark, std::string_view gone,
                                                 std::string_view dead, core::WholeChild& whole,
                                                 std::ostream& err) {
    // A dead run's mark that starts as the gone holder's is that holder's
    // own run's.
    const bool holders_own = !gone.empty() && dead.starts_with(gone);
    auto answer = hub.shell(break_call(reading, mark, gone, dead), nullptr, &whole);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    std::string_view outcome;
    for (const std::string_view line : core::split_lines(*answer)) {
        const std::string_view word = core::trim(line);
        if (word == cleared) {
            err << "sync: removing a stale lock/.breaking (a break that never finished)\n"
                << std::flush;
        } else if (word == cleared_holder || (word == cleared_dead && holders_own)) {
            err << "sync: removing the lock/.breaking that the stopped sync left\n" << std::flush;
        } else if (word == cleared_dead) {
            err << "sync: removing the lock/.breaking that a stopped sync of this machine left\n"
                << std::flush;
        } else if (!word.empty()) {
            outcome = word;
        }
    }
    return std::string(outcome);
}

// Releases the lock when its owner file holds one of `lines` (every line
// this sync may have written). Returns whether the lock may still be this
// sync's on the hub, and then says so to `err`: a lock left behind keeps
// the other devices waiting, so a person learns until when. When the hub
// said why it stays (another command's `.breaking` in the way, a hub that
// cannot be written) or refused a link, every device waits until the lock
// turns stale, at the latest stamp of those lines plus the stale age. When
// the release did not run to its end (the shell or the connection failed,
// or its deadline came first), the lock is as this run left it: a taken one whose lines name this
// machine and this process (a host and a process id follow the stamp) is
// broken at once by this device's next sync, which finds that process
// gone, a `.breaking` of this run's in it too. After a take that may not
// have ended (`taking`) it may be a `lock/` without an owner line, which
// waits its minute, so nothing is promised.
// With `unreached`, a release that fails for the very reason given there
// reached the hub no more than the command that failed so: nothing was left
// by it, and nothing is said. The release runs whole (`whole`).
bool release_lines(const Hub& hub, std::span<const std::string> lines, std::string_view mark,
                   bool taking, core::WholeChild& whole, std::ostream& err,
                   const SyncError* unreached = nullptr) {
    const auto released = hub.shell(release_call(lines, mark, taking), nullptr, &whole);
    std::string why;
    bool breaks_at_once = false;
    // The lock as this run took it, its lines naming this machine and this
    // process, is broken at once by this device's next sync.
    const auto ours_as_taken = [&] {
        return !taking && std::ranges::all_of(lines, [](const std::string& line) {
            return words_of(line).size() >= 4;
        });
    };
    if (released && core::trim(*released) == late) {
        // Late, the release made nothing: the lock is as the run left it.
        why = late_error(hub).message();
        breaks_at_once = ours_as_taken();
    } else if (released) {
        const std::optional<SyncError> stays = blocked_error(hub, *released);
        if (!stays) {
            return false;
        }
        why = stays->message();
    } else if (unreached != nullptr && released.error().message() == unreached->message()) {
        return false;
    } else {
        why = released.error().message();
        breaks_at_once = released.error().kind == SyncError::Kind::Hub && ours_as_taken();
    }
    std::uint64_t stamp = 0;
    for (const std::string& line : lines) {
        stamp = std::max(stamp, stamp_of(line).value_or(0));
    }
    const std::string stale = core::iso_utc(stale_at(stamp));
    err << "sync: "
        << core::Outside{breaks_at_once
                             ? fmt::format("the hub lock was left in place ({}); the next sync of "
                                           "this device clears it at once, and any other device's "
                                           "once it becomes stale at {}",
                                           why, stale)
                             : fmt::format("the hub lock was left in place ({}); it becomes stale "
                                           "at {}",
                                           why, stale)}
        << '\n'
        << std::flush;
    return true;
}

// What an interrupt of this run does with the lock whose owner file may
// hold one of `lines`, every line a command of the run `mark` may still
// write, `taking` while a take of the run may be at work. The lock command
// in flight (`in_flight`), if any, is one step that runs to its end
// whatever signal comes (hub_whole): the interrupt lets it, and runs this
// once it has answered. A take that answered TAKEN holds the lock with its
// line; one that found the lock another's, and a break or release that ran
// to its end, left nothing of the run's: nothing is released. A command
// that failed, was cut or never answered may have left anything, and the
// release waits for one still at work on the hub (over SSH the remote shell
// outlives a cut `ssh`) or removes the `lock/.breaking` one cut short left;
// one still running after the interrupt's wait is said to be so. The
// warnings go straight to standard error: the run's streams belong to the
// thread the interrupt stopped.
core::ReleaseOnInterrupt release_on_interrupt(const Hub& hub, std::vector<std::string> lines,
                                              std::string mark, bool taking,
                                              std::shared_ptr<const core::WholeChild> in_flight) {
    return core::ReleaseOnInterrupt([hub = &hub, lines = std::move(lines), mark = std::move(mark),
                                     taking, in_flight = std::move(in_flight)] {
        std::ostringstream warning;
        const core::WholeChild::Reading command = in_flight->read();
        bool release = true;
        bool still_taking = taking;
        if (command.running) {
            warning << fmt::format(
                "sync: a command on the hub lock was still running after {} s; it is left "
                "to finish on its own\n",
                std::chrono::duration_cast<std::chrono::seconds>(core::lock_bounds().run_wait)
                    .count());
        } else if (taking && command.ended && command.ended->succeeded()) {
            still_taking = false;
            release = core::trim(core::lossy_utf8(command.ended->out)) == "TAKEN";
        }
        if (release) {
            core::WholeChild own;
            release_lines(*hub, lines, mark, still_taking, own, warning);
        }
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
           std::ostream& err, std::string host, std::string mark)
    : hub_(&hub), device_(std::move(device)), pid_(pid), clock_(std::move(clock)),
      owner_(std::move(owner)), host_(std::move(host)),
      mark_(mark.empty() ? run_mark(device_, pid_, clock_(), host_) : std::move(mark)), err_(&err),
      in_flight_(std::make_shared<core::WholeChild>()) {
    watch_for_interrupt();
}

void Lock::watch_for_interrupt(const std::string* in_flight) {
    std::vector<std::string> lines = unsure_;
    lines.push_back(owner_);
    if (in_flight != nullptr) {
        lines.push_back(*in_flight);
    }
    on_interrupt_ = release_on_interrupt(*hub_, std::move(lines), mark_, false, in_flight_);
}

Lock::Lock(Lock&& other) noexcept
    : hub_(other.hub_), device_(std::move(other.device_)), pid_(other.pid_),
      clock_(std::move(other.clock_)), owner_(std::move(other.owner_)),
      unsure_(std::move(other.unsure_)), host_(std::move(other.host_)),
      mark_(std::move(other.mark_)), err_(other.err_), held_(other.held_),
      in_flight_(std::move(other.in_flight_)), on_interrupt_(std::move(other.on_interrupt_)) {
    other.held_ = false;
}

Lock::~Lock() {
    if (held_) {
        (void)release();
    }
}

bool Lock::release() {
    if (!held_) {
        return true;
    }
    held_ = false;
    std::vector<std::string> lines = unsure_;
    lines.push_back(owner_);
    // What came of the release is said only once the interrupt's release is
    // dropped: an interrupt that came meanwhile runs it once more (what a
    // release cut short left) and says what comes of that instead.
    std::ostringstream said;
    const bool stays = release_lines(*hub_, lines, mark_, false, *in_flight_, said);
    on_interrupt_.clear_then([&] { *err_ << said.str() << std::flush; });
    return !stays;
}

std::expected<void, SyncError> Lock::renew(std::int64_t now_ms) {
    std::string fresh = owner_line(device_, now_ms, host_, pid_);
    std::vector<std::string> lines = unsure_;
    lines.push_back(owner_);
    // Known to an interrupt's release before it is sent: the hub may write
    // it whatever becomes of this process.
    watch_for_interrupt(&fresh);
    auto answer = hub_->shell(renew_call(lines, fresh, mark_), nullptr, in_flight_.get());
    if (!answer) {
        // The hub may have written the line before the answer was lost.
        unsure_.push_back(std::move(fresh));
        watch_for_interrupt();
        return std::unexpected(std::move(answer.error()));
    }
    if (core::trim(*answer) != "OK") {
        // Blocked or late, the renewal wrote nothing: the lock holds what
        // it held.
        watch_for_interrupt();
        if (core::trim(*answer) == late) {
            return std::unexpected(late_error(*hub_));
        }
        if (auto stays = blocked_error(*hub_, *answer)) {
            return std::unexpected(std::move(*stays));
        }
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
    // This run's mark, from the first attempt's time.
    std::string mark;
    // The lock command of this run in flight, for an interrupt's release.
    const auto in_flight = std::make_shared<core::WholeChild>();
    // Whether a `.breaking` of a gone run of this machine was cleared.
    bool cleared_dead_once = false;
    while (true) {
        const std::int64_t now_ms = clock();
        if (mark.empty()) {
            mark = run_mark(device, pid, now_ms, host);
        }
        std::string owner = owner_line(device, now_ms, host, pid);
        // An interrupt while the take or a break runs may fall after the
        // hub took the lock for this sync, or while a break holds
        // `lock/.breaking`: the release takes both away, as it does after a
        // lost answer.
        const core::ReleaseOnInterrupt taking =
            release_on_interrupt(hub, {owner}, mark, true, in_flight);
        bool may_have_run = true;
        auto answer = hub.shell(take_call(owner), &may_have_run, in_flight.get());
        if (!answer) {
            // The hub may have taken the lock for this sync before the
            // answer was lost; a lock of another's stays. A command that
            // never reached the hub took nothing, and neither did one that
            // failed as the release then fails.
            if (may_have_run) {
                release_lines(hub, std::span(&owner, 1), mark, true, *in_flight, err,
                              &answer.error());
            }
            return std::unexpected(std::move(answer.error()));
        }
        // A `.breaking` in another's lock is said on a line of its own
        // before what the lock holds.
        std::optional<std::string> breaking;
        std::string_view line;
        for (const std::string_view each : core::split_lines(*answer)) {
            const std::string_view word = core::trim(each);
            if (word.starts_with("BREAKING ")) {
                const std::vector<std::string_view> words = words_of(word);
                breaking = owner_bytes(words.size() > 1 ? words[1] : std::string_view());
            } else if (!word.empty()) {
                line = word;
            }
        }
        if (line == "TAKEN") {
            return Lock(hub, std::string(device), pid, clock, std::move(owner), err,
                        std::string(host), mark);
        }
        if (line == late) {
            return std::unexpected(late_error(hub));
        }
        // One that a run of this machine left when it was killed outright
        // holds every command of every sync until it is stale: it goes at
        // once, once.
        std::string dead;
        if (breaking && !cleared_dead_once) {
            dead = dead_mark(*breaking, device, host).value_or(std::string());
        }
        if (line == orphaned) {
            // Broken only while it still has no owner line; a line written
            // meanwhile leaves it, and this attempt refuses.
            err << "sync: breaking a stale lock (" << no_owner_shown << ")\n" << std::flush;
            cleared_dead_once = cleared_dead_once || !dead.empty();
            const auto broken = break_lock(hub, "", mark, "", dead, *in_flight, err);
            if (!broken) {
                return std::unexpected(broken.error());
            }
            if (*broken == late) {
                return std::unexpected(late_error(hub));
            }
            if (broken->starts_with("BUSY")) {
                return std::unexpected(breaking_refusal(no_owner_shown, *broken));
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
        const std::optional<std::int64_t> gone = gone_holder(holder, device, host);
        if (!(age > stale_after_ms || gone) || changed == line) {
            if (dead.empty()) {
                return std::unexpected(refusal(shown, stamp, now));
            }
            // The holder's lock stays; only the dead run's `.breaking` goes
            // (a reading no owner file gives: the break changes nothing
            // else), then the take tries again.
            cleared_dead_once = true;
            const auto cleared = break_lock(hub, "-", mark, "", dead, *in_flight, err);
            if (!cleared) {
                return std::unexpected(cleared.error());
            }
            continue;
        }
        err << "sync: breaking a stale lock (" << core::Outside{shown} << ")\n" << std::flush;
        cleared_dead_once = cleared_dead_once || !dead.empty();
        // A `.breaking` the gone holder's run left in its lock is its own:
        // it goes with the lock.
        const auto broken =
            break_lock(hub, line, mark, gone ? fmt::format("{}-{}-", device, *gone) : std::string(),
                       dead, *in_flight, err);
        if (!broken) {
            return std::unexpected(broken.error());
        }
        const std::string_view outcome = *broken;
        if (outcome == late) {
            return std::unexpected(late_error(hub));
        }
        if (outcome.starts_with("BUSY")) {
            return std::unexpected(breaking_refusal(shown, outcome));
        }
        if (outcome == "CHANGED") {
            changed = std::string(line);
        } else if (outcome != "BROKEN") {
            return std::unexpected(refusal(shown));
        }
    }
}

} // namespace tavelark::sync
