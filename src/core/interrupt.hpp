#pragma once

// What a run holds and would leave behind when it is interrupted, in one
// record: the children it runs (each in a process group of its own), the
// releases of what it holds elsewhere (the hub lock, a shared SSH
// connection), and what it made and would leave half-done (the temporaries
// of its outputs, a model download's ".part" file, a scratch folder). Each
// is recorded while it exists; on SIGINT, SIGTERM or SIGHUP the process,
// in this order, stops its children (SIGTERM to each group, reaping each
// child as it ends, SIGKILL to what is left after `child_stop_wait`) and
// waits for those that run whole (a command on the hub lock: its group gets
// no signal, and it is waited for until it has answered, at most
// `lock_bounds().run_wait` (core/lock_bounds.hpp), never killed: cut short,
// it would leave a state that no release can read), runs the releases (the
// latest recorded first: the hub lock's before the connection it goes
// through), removes every recorded file and folder, and ends with 128 plus
// the signal's number. Children first: a child still writing could put
// back what the later steps take away.
//
// A run that waits for a command on the hub lock says so at once on
// standard error, with how long it waits at most; every further signal is
// answered there too (still waiting, and for how long at most), and changes
// nothing: a lock command is never cut.
//
// The signals are blocked in every thread and taken by one thread of their
// own (sigwait), not by a handler: a handler may only call async-signal-safe
// functions, and removing a folder with its content is not one. Once it has
// taken the first, a second thread takes the further ones, so that they are
// answered while the first waits. That thread
// holds the record's lock while it acts, so an entry is either not yet
// made, or made and recorded, when it looks; it never lets the lock go
// again, and a thread that records or drops an entry afterwards waits until
// the process has ended. Without `end_runs_on_interrupt` (the in-process
// tests) the record is kept but nothing ever acts on it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

namespace tavelark::core {

/// What an interrupt does with a recorded entry.
enum class Leftover : unsigned char {
    File,   ///< unlinked; a link there is removed itself, never followed
    Folder, ///< removed with its content (a private scratch folder)
};

/// How long an interrupt waits for its children's process groups to end
/// after SIGTERM before it sends SIGKILL: 2 seconds.
inline constexpr std::chrono::milliseconds child_stop_wait{2'000};

/// How long a child that an interrupt's release runs (stopping the shared
/// SSH connection), other than one that runs whole, may take before it is
/// killed: 15 seconds, past ssh's 10-second connection limit.
inline constexpr std::chrono::milliseconds release_child_wait{15'000};

/// While it lives, the interrupt's thread waits until `until` for a command
/// on the hub lock to answer (one that runs whole, or the release's own): a
/// further signal is answered on standard error with how long that is at
/// most. Made only on the interrupt's thread, one at a time.
class LockCommandWait {
public:
    explicit LockCommandWait(std::chrono::steady_clock::time_point until) noexcept;
    ~LockCommandWait();
    LockCommandWait(const LockCommandWait&) = delete;
    LockCommandWait& operator=(const LockCommandWait&) = delete;
};

/// The lock over the record, held while an entry is made and recorded.
[[nodiscard]] std::unique_lock<std::mutex> hold_leftovers();

/// Records `path` as an entry of kind `kind` that an interrupt removes; the
/// caller holds `hold_leftovers()`.
void record_leftover(const std::unique_lock<std::mutex>& held, const std::filesystem::path& path,
                     Leftover kind);

/// Runs `make` (which creates the entry at `path` and returns an expected
/// result) and records the entry when it was made, both under the record's
/// lock: an interrupt never falls between the two. `make` must not record
/// entries itself.
template <typename Make>
auto make_leftover(const std::filesystem::path& path, Leftover kind, Make&& make) {
    const auto held = hold_leftovers();
    auto made = std::forward<Make>(make)();
    if (made) {
        record_leftover(held, path, kind);
    }
    return made;
}

/// The entry at `path` is no longer the run's to remove (renamed into place,
/// or removed by its owner): dropped from the record.
void forget_leftover(const std::filesystem::path& path);

/// Removes the entry at `path` as an interrupt would, then drops it from the
/// record, under the record's lock: a folder never stays half-removed.
void remove_leftover(const std::filesystem::path& path, Leftover kind);

/// Records the process group `group` of a child the caller has just
/// started (under `hold_leftovers()`, so that an interrupt never falls
/// between the start and the record); an interrupt stops the whole group,
/// or, for a child that runs `whole`, sends it nothing and waits for
/// `child_answered`.
void record_child(const std::unique_lock<std::mutex>& held, std::int64_t group, bool whole = false);

/// The child that leads `group`, one that runs whole, has ended and what it
/// answered is kept where the releases read it (core/process.hpp): an
/// interrupt that waits for it goes on. Takes no lock of the record: it is
/// called before `forget_child`, which waits for the end of the process
/// while an interrupt acts.
void child_answered(std::int64_t group);

/// The child that leads `group` has been waited for: dropped from the record.
void forget_child(std::int64_t group);

/// Whether an interrupt thread runs (`end_runs_on_interrupt` succeeded):
/// only then are children started in a process group of their own, since
/// only then does something stop them.
[[nodiscard]] bool interrupts_are_taken() noexcept;

/// Whether an interrupt has been taken: from the moment its thread has it,
/// whether or not that thread acts yet.
[[nodiscard]] bool interrupt_under_way() noexcept;

/// Whether the calling thread is the one acting on an interrupt: a child it
/// starts is not recorded and is bounded by `release_child_wait` (one that
/// runs whole by `lock_bounds().run_wait`).
[[nodiscard]] bool on_interrupt_thread() noexcept;

/// A release an interrupt runs once the children are stopped (or, those
/// that run whole, have answered or outlived `lock_bounds().run_wait`) and
/// before the files are removed, while this object holds it: what the run
/// holds outside this machine's files (the hub lock). The action runs on the
/// interrupt's thread; it must not throw, and the children it starts are
/// bounded (`on_interrupt_thread`).
class ReleaseOnInterrupt {
public:
    ReleaseOnInterrupt() = default;
    explicit ReleaseOnInterrupt(std::function<void()> release);
    ReleaseOnInterrupt(ReleaseOnInterrupt&& other) noexcept;
    ReleaseOnInterrupt& operator=(ReleaseOnInterrupt&& other) noexcept;
    ReleaseOnInterrupt(const ReleaseOnInterrupt&) = delete;
    ReleaseOnInterrupt& operator=(const ReleaseOnInterrupt&) = delete;
    /// Drops the release from the record.
    ~ReleaseOnInterrupt();

    /// Puts `release` in place of the action held (or records it).
    void set(std::function<void()> release);
    /// Drops the release from the record: an interrupt no longer runs it.
    void clear();
    /// For the thread that has just made the release itself: drops it from
    /// the record and then runs `report` (what came of it), both under the
    /// record's lock, unless an interrupt is already under way. Then the
    /// release stays for the interrupt, which runs it once more (what the
    /// cut one left) and says what comes of it; `report` is not run and
    /// this waits for the end of the process. Either way what is said
    /// matches what is left.
    void clear_then(const std::function<void()>& report);

private:
    std::uint64_t id_ = 0; // 0: none recorded
};

/// For `main`, before any other thread starts: blocks SIGINT, SIGTERM and
/// SIGHUP in this thread (and so in every thread and child started later)
/// and starts the thread that takes them and acts as above. Children are
/// started with no signal blocked (`run_captured`). False when the thread
/// could not start; the signals then keep their default action.
bool end_runs_on_interrupt() noexcept;

} // namespace tavelark::core
