#include "core/interrupt.hpp"

#include "core/file_descriptor.hpp"
#include "core/lock_bounds.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

namespace tavelark::core {
namespace {

std::mutex& record_lock() {
    static std::mutex lock;
    return lock;
}

// What the record holds. Kept for the life of the process: the interrupt
// thread may read it while static objects are destroyed at exit.
struct Record {
    std::map<std::filesystem::path, Leftover> entries;
    std::set<std::int64_t> groups;
    /// Those of `groups` whose child runs whole.
    std::set<std::int64_t> whole;
    std::map<std::uint64_t, std::function<void()>> releases;
    std::uint64_t next_release = 1;
};

Record& record() {
    static auto* held = new Record();
    return *held;
}

// The children that run whole and have answered, under a lock of their
// own: their starters report here while an interrupt holds the record.
struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::int64_t> groups;
};

Answers& answers() {
    static auto* held = new Answers();
    return *held;
}

std::atomic<bool> taken{false};
// Set by the interrupt's thread as soon as it has the signal, before it
// takes the record's lock.
std::atomic<bool> interrupted{false};
thread_local bool is_interrupt_thread = false;

// Until when, on the steady clock in nanoseconds, the interrupt waits for a
// command on the hub lock; 0 while it waits for none.
std::atomic<std::int64_t> lock_wait_until_ns{0};

std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The whole seconds from now to `until_ns`, rounded up: a bound is never
// said shorter than it is.
std::int64_t seconds_until(std::int64_t until_ns) {
    const std::int64_t left = until_ns - steady_ns(std::chrono::steady_clock::now());
    return left <= 0 ? 0 : (left + 999'999'999) / 1'000'000'000;
}

// Straight to standard error: the run's streams belong to the threads the
// interrupt stopped.
void say(std::string_view text) noexcept {
    (void)write_all(STDERR_FILENO, text);
}

void remove_entry(const std::filesystem::path& path, Leftover kind) noexcept {
    if (kind == Leftover::File) {
        ::unlink(path.c_str());
        return;
    }
    // remove_all removes a link where it finds one, never what it leads to.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

sigset_t interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// A group's leader is our child: once it has ended it stays a member of its
// group until it is waited for, so it is reaped here, or the group would
// look alive until `wait` has passed. Taking its status from the thread
// that started it costs nothing: that thread drops the record's entry
// before it reads the status, and so waits for the end of the process.
bool group_is_gone(std::int64_t group) {
    int ignored = 0;
    while (::waitpid(static_cast<pid_t>(group), &ignored, WNOHANG) < 0 && errno == EINTR) {
    }
    return ::kill(static_cast<pid_t>(-group), 0) != 0;
}

// Signals every group in `groups`, then waits until each has no process
// left or `wait` has passed; returns the groups still there.
std::set<std::int64_t> signal_and_wait(std::set<std::int64_t> groups, int signal,
                                       std::chrono::milliseconds wait) {
    for (const std::int64_t group : groups) {
        ::kill(static_cast<pid_t>(-group), signal);
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        std::erase_if(groups, group_is_gone);
        if (groups.empty() || std::chrono::steady_clock::now() >= until) {
            return groups;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits until every child of `groups` has answered (`child_answered`), or
// until `until`. They are neither signalled nor reaped here: the thread
// that started each reads how it ended and keeps it for the releases.
void wait_for_answers(const std::set<std::int64_t>& groups,
                      std::chrono::steady_clock::time_point until) {
    Answers& all = answers();
    std::unique_lock held(all.lock);
    (void)all.changed.wait_until(held, until, [&] {
        return std::ranges::all_of(groups,
                                   [&](std::int64_t group) { return all.groups.contains(group); });
    });
}

// Whether some child of `groups` has not answered yet.
bool some_unanswered(const std::set<std::int64_t>& groups) {
    Answers& all = answers();
    const std::lock_guard held(all.lock);
    return !std::ranges::all_of(groups,
                                [&](std::int64_t group) { return all.groups.contains(group); });
}

// Takes every signal after the first, for good: each is answered, none
// changes what the first began. A person who sees nothing happen reaches
// for kill -9, the one signal that can cut a lock command.
void* answer_further_signals(void*) {
    const sigset_t set = interrupts();
    while (true) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        const std::int64_t until = lock_wait_until_ns.load();
        if (until != 0) {
            say(fmt::format("sync: still waiting for the command on the hub lock, {} s at most; "
                            "it is not cut\n",
                            seconds_until(until)));
        } else {
            say("interrupted already: stopping\n");
        }
    }
    return nullptr;
}

void* take_interrupts(void*) {
    is_interrupt_thread = true;
    const sigset_t set = interrupts();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    interrupted.store(true);
    pthread_t further{};
    if (pthread_create(&further, nullptr, answer_further_signals, nullptr) == 0) {
        pthread_detach(further);
    }
    // Never unlocked: whatever would record or drop an entry now waits
    // for the end of the process.
    record_lock().lock();
    // From here on the run acts on its interrupt alone, which whoever looks
    // at the process's threads sees by this thread's name.
#ifdef __APPLE__
    (void)pthread_setname_np("interrupted");
#else
    (void)pthread_setname_np(pthread_self(), "interrupted");
#endif
    Record& held = record();
    // The bound in force, read once: what is said is what is waited.
    const std::chrono::milliseconds wait = lock_bounds().run_wait;
    const auto answers_until = std::chrono::steady_clock::now() + wait;
    std::optional<LockCommandWait> waiting;
    if (some_unanswered(held.whole)) {
        waiting.emplace(answers_until);
        say(fmt::format("sync: interrupted while a command on the hub lock runs: waiting for it "
                        "to end, {} s at most; it is not cut, as a "
                        "cut one could leave the hub locked\n",
                        std::chrono::ceil<std::chrono::seconds>(wait).count()));
    }
    std::set<std::int64_t> stopped;
    std::ranges::set_difference(held.groups, held.whole, std::inserter(stopped, stopped.end()));
    const std::set<std::int64_t> left = signal_and_wait(stopped, SIGTERM, child_stop_wait);
    if (!left.empty()) {
        (void)signal_and_wait(left, SIGKILL, child_stop_wait);
    }
    wait_for_answers(held.whole, answers_until);
    waiting.reset();
    // Latest first: a release may still need what was held before it
    // (the hub lock's release, the connection it goes through).
    for (auto it = held.releases.rbegin(); it != held.releases.rend(); ++it) {
        try {
            it->second();
        } catch (...) {
            // A release that cannot be made leaves its lock to turn stale.
        }
    }
    for (const auto& [path, kind] : held.entries) {
        remove_entry(path, kind);
    }
    ::_exit(128 + signal);
}

} // namespace

LockCommandWait::LockCommandWait(std::chrono::steady_clock::time_point until) noexcept {
    lock_wait_until_ns.store(std::max<std::int64_t>(steady_ns(until), 1));
}

LockCommandWait::~LockCommandWait() {
    lock_wait_until_ns.store(0);
}

std::unique_lock<std::mutex> hold_leftovers() {
    // The interrupt thread holds the lock for good: what its releases
    // record or drop needs no other.
    if (is_interrupt_thread) {
        return {};
    }
    return std::unique_lock<std::mutex>(record_lock());
}

void record_leftover(const std::unique_lock<std::mutex>& /*held*/,
                     const std::filesystem::path& path, Leftover kind) {
    record().entries.insert_or_assign(path, kind);
}

void forget_leftover(const std::filesystem::path& path) {
    const auto held = hold_leftovers();
    record().entries.erase(path);
}

void remove_leftover(const std::filesystem::path& path, Leftover kind) {
    const auto held = hold_leftovers();
    remove_entry(path, kind);
    record().entries.erase(path);
}

// `group` no longer names a child that answered: it is a new child's, or
// nobody's.
void forget_answer(std::int64_t group) {
    Answers& all = answers();
    const std::lock_guard held(all.lock);
    all.groups.erase(group);
}

void record_child(const std::unique_lock<std::mutex>& /*held*/, std::int64_t group, bool whole) {
    record().groups.insert(group);
    if (whole) {
        record().whole.insert(group);
        forget_answer(group);
    }
}

void child_answered(std::int64_t group) {
    Answers& all = answers();
    {
        const std::lock_guard held(all.lock);
        all.groups.insert(group);
    }
    all.changed.notify_all();
}

void forget_child(std::int64_t group) {
    const auto held = hold_leftovers();
    record().groups.erase(group);
    if (record().whole.erase(group) != 0) {
        forget_answer(group);
    }
}

bool interrupts_are_taken() noexcept {
    return taken.load();
}

bool interrupt_under_way() noexcept {
    return interrupted.load();
}

bool on_interrupt_thread() noexcept {
    return is_interrupt_thread;
}

ReleaseOnInterrupt::ReleaseOnInterrupt(std::function<void()> release) {
    set(std::move(release));
}

ReleaseOnInterrupt::ReleaseOnInterrupt(ReleaseOnInterrupt&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

ReleaseOnInterrupt& ReleaseOnInterrupt::operator=(ReleaseOnInterrupt&& other) noexcept {
    if (this != &other) {
        clear();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ReleaseOnInterrupt::~ReleaseOnInterrupt() {
    clear();
}

void ReleaseOnInterrupt::set(std::function<void()> release) {
    const auto held = hold_leftovers();
    Record& all = record();
    if (id_ == 0) {
        id_ = all.next_release++;
    }
    all.releases.insert_or_assign(id_, std::move(release));
}

void ReleaseOnInterrupt::clear() {
    if (id_ == 0) {
        return;
    }
    const auto held = hold_leftovers();
    record().releases.erase(id_);
    id_ = 0;
}

void ReleaseOnInterrupt::clear_then(const std::function<void()>& report) {
    {
        const auto held = hold_leftovers();
        if (!interrupted.load() || is_interrupt_thread) {
            if (id_ != 0) {
                record().releases.erase(id_);
                id_ = 0;
            }
            report();
            return;
        }
    }
    // The interrupt's thread ends the process once it has acted; this
    // thread's signals are blocked, so nothing wakes it before.
    while (true) {
        ::pause();
    }
}

bool end_runs_on_interrupt() noexcept {
    const sigset_t set = interrupts();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return false;
    }
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, take_interrupts, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    pthread_detach(thread);
    taken.store(true);
    return true;
}

} // namespace tavelark::core
