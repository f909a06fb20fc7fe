#pragma once

// The hub lock: the folder `lock/` on the hub, with `lock/owner` holding
// "<device> <ms> <host> <pid>", the holder, the time it took or last renewed
// the lock by its own clock, and the machine and process that hold it (a
// sync that knows no host name writes "<device> <ms>" alone). Only one sync
// holds the hub; a lock whose stamp is more than 30 minutes old by this
// device's clock is stale and may be broken. So is, at once, a lock whose
// owner line names this machine and a process that no longer exists (the
// sync holding it was killed), and a `lock/` without an owner line that has
// not changed for more than a minute (a holder that died between making the
// folder and writing the line, in one command).
//
// Every change of the lock goes through `mkdir`, which fails when the folder
// exists: `mkdir lock` takes it, and `mkdir lock/.breaking` lets one command
// at a time look at the owner line and act on it. Breaking, renewing and
// releasing each compare the owner line with the one they expect and act
// only when it still holds, so of two syncs that find one stale lock only
// one holds the hub afterwards, and no sync removes a lock it does not own.
//
// A `lock/.breaking` older than the stale age by the hub's clock was left by
// a shell that died mid-command; the next break moves it aside and goes on.
// So does, at once, the next sync of this device on this machine with a
// `.breaking` whose mark names a run of it whose process no longer exists
// (a command killed outright), in any lock: marks are
// "<device>-<pid>-<ms>-<host tag>" (the tag a hash of the host name), and
// a process is judged only on the machine and device its mark names.
//
// The commands are functions of the hub's script (sync/hub.sh): take,
// renew, release and break. Each runs to its end once started, whatever
// signal reaches it, and an interrupt of the run cuts none of them: it
// sends neither `sh` nor `ssh` a signal, waits for the command's answer
// (`core::LockBounds::run_wait` at most, the shared SSH connection still
// up), and releases knowing it (core/interrupt.hpp, `core::WholeChild`).
// So a command in flight is one step, and everything it may leave is known
// to the release before it is sent: the owner line a take or renewal may
// write (also as `lock/.owner`, not yet renamed), and the `lock/.breaking`
// a renewal, release or break makes, marked inside with the run's name and
// freed by one rename. The release reads whose lock it is from the owner
// line (or `.owner`) before it makes anything in it: another's lock it
// leaves as it is, and only a break of a stale lock acts on another run's
// lock. The release waits for a `.breaking` of its run (a remote command
// still at work), then removes it, from any lock; removes what a command
// of the run cut short left aside (`lock.released-`, `lock.broken-`,
// `lock.cleared-`, `lock.dropped-<name>`; any sync's take removes those of
// any run once they are older than the stale age); and, after a take of
// the run, removes a `lock/` that stays empty (`rmdir`: only an empty one).
// A release, renewal or break that meets another command's `.breaking`
// waits for it to go, then decides: the lock changed or went, or the
// `.breaking` stays, which the renewal and release name as in the way and
// the break as holding the hub until it turns stale, at a time it says.
// A take acts only in the `lock/` it made: it enters it, finds it empty,
// and writes only while it is still `lock`; one that was replaced meanwhile
// is answered as another's lock. Nothing removes `lock` by name but
// `rmdir`, which leaves a lock that holds anything.
// Every command enters `lock/` without a link (sync/hub.hpp) and works by
// names inside it, so `.breaking` is made and removed in the one folder it
// guards, and a `lock` that is a link, or becomes one meanwhile, is refused
// with the hub's link error: nothing outside the hub is made, written or
// removed.
// The owner line is read only when it is a regular file, and only its first
// 4 KiB: a FIFO or an endless file in its place cannot hold a sync.
//
// The bound: every lock command carries a deadline (`core::LockBounds::
// deadline`, 15 s), counted by the hub's clock from the start of its shell
// there; the run waits longer for it (`run_wait`, 30 s from its interrupt,
// past ssh's 10-second connection limit). Before each change of the hub a
// command checks it: past it, it makes nothing more, takes back what it
// made (its `lock/`, `.owner`, `.breaking`) and answers that it was late.
// A take whose answer cannot be written (its run gone, its connection cut)
// takes back its line and its `lock/` too. The waits inside a command
// (3 s for its run's `.breaking`, 2 s for an empty `lock/`, 5 s for
// another's `.breaking`) fit within the deadline.
//
// Known limits: a step that stalls, after the command's last check of its
// deadline, for longer than the margin between the deadline and the run's
// wait (a share that holds a rename for 15 s) still acts after its run
// gave up; over SSH, a run killed outright (kill -9) leaves its ssh client
// to read a take's answer, and the hub's sshd takes an answer written
// before it learns that the connection was cut, so such a take keeps its
// lock, which this device's next sync breaks at once and others once it is
// stale. A `lock/.breaking`
// that a shell killed outright left between making and marking it, or that
// another machine's command left, blocks every change of the lock until it
// is stale by the hub's clock. Two breakers that meet one stale or dead
// `.breaking` within the same instant may both go on; a release that reads
// the owner line as its own just before a break hands the lock to another
// may make its `.breaking` there for an instant, which that holder's
// commands wait out; a take whose empty `lock/` a release (or take-back)
// of another run removes as its own is refused; an owner file swapped
// between its check and its use (a link, a FIFO, a folder in place of
// `owner`) is acted on as it was checked; a process id reused after a
// restart of this machine keeps a dead run's lock, and its `.breaking`,
// until they are stale; a step longer than 30 minutes can be overtaken,
// which the next renewal notices; a take whose answer was lost, and whose
// release then fails in the very words of the take, is taken for one that
// never reached the hub, and leaves its lock, if any, without a word; and
// a stamp in the future counts as fresh: a lock stamped
// 18446744073709551615 is never broken by any clock and must be removed by
// hand.

#include "core/clock.hpp"
#include "core/data_folder_lock.hpp"
#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "sync/error.hpp"
#include "sync/hub.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::sync {

/// The wall clock in milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;

/// How old a lock may grow before another sync breaks it: 30 minutes.
inline constexpr std::uint64_t stale_after_ms = 1'800'000;

/// How long a `lock/` without an owner line stays before another sync
/// breaks it, in whole minutes by the hub's clock: 1. Taking the lock makes
/// the folder and writes the line in one command, well within it.
inline constexpr int orphan_after_min = 1;

/// How long a sync waits for another writer of the same data folder (a
/// sync, an add of a player) to end before it gives up: 10 seconds, enough
/// for one that is finishing, short enough for a person or a timer that
/// runs it.
inline constexpr std::chrono::milliseconds data_folder_wait{10'000};

/// How long the data-folder lock pauses between two attempts: 100 ms.
inline constexpr std::chrono::milliseconds data_folder_retry = core::folder_lock_retry;

/// Takes the data folder `data` for this sync (`core::lock_data_folder`):
/// creates it when missing, opens it and locks it, trying again every
/// `data_folder_retry` (pausing with `sleep`) for at most `wait` as `clock`
/// measures it, and settles an add of a player that a kill stopped there
/// (its temporary files named for process `pid`) before anything of the
/// career is read. The same lock keeps every other command that rewrites a
/// career file out while the sync runs.
/// Errors: `DataFolderBusy` when another process holds it all that time;
/// `File` with the folder and the system's text; `System` with the
/// folder lock's message when the stopped add cannot be settled.
/// `taker` names this run for those who wait meanwhile and hears at once
/// when this sync must wait (`core::DataFolderTaker`).
[[nodiscard]] std::expected<core::DataFolderLock, SyncError>
lock_data_folder(const std::filesystem::path& data, std::chrono::milliseconds wait,
                 const core::MonotonicClock& clock, const core::Sleep& sleep, std::int64_t pid,
                 const core::DataFolderTaker& taker = {});

/// This machine's name as an owner line carries it: the host name, every
/// white-space or control character a "-"; empty when there is none.
[[nodiscard]] std::string this_host();

/// A held hub lock. `release`, or going away, releases the lock when the
/// owner line is one it wrote, or may have written: a renewal whose answer
/// was lost may have been done. It leaves another's lock. A release that
/// fails while the lock may still be its own writes to `err` "sync: the
/// hub lock was left in place ({why}); it becomes stale at {time}" (the
/// hub's error, and the latest stamp of those lines plus the stale age in
/// UTC), in its terminal form; when the release did not run to its end
/// (the hub's shell or the connection failed: `SyncError::Kind::Hub`, or
/// its deadline came first) and the lines name a host, "…; the next sync
/// of this device clears it at once, and any other device's once it
/// becomes stale at {time}": that sync finds this process gone and breaks
/// the lock. An interrupt of the run releases it the same way once the
/// run's children are stopped and its renewal or release in flight has
/// answered, its warning written to standard error.
class Lock {
public:
    /// `mark` names the run's lock commands on the hub (none: one is made
    /// from the device, `pid` and the clock).
    Lock(const Hub& hub, std::string device, std::int64_t pid, Clock clock, std::string owner,
         std::ostream& err, std::string host = {}, std::string mark = {});
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

    /// Writes a fresh owner line "{device} {now_ms} {host} {pid}" ("{device}
    /// {now_ms}" without a host) when the lock is still
    /// this sync's; before every step that changes the hub. Errors:
    /// `LockTakenOver` when the owner line is another's or the lock went;
    /// `Hub` with the hub's words when the lock is still this sync's but
    /// cannot be renewed: "lock/.breaking is in the way: a break of the lock
    /// is under way or was cut short" for another command's `.breaking`
    /// that stays past the wait, `mkdir`'s words for a hub that cannot be
    /// written (the owner line then stays as it was); or the hub's own
    /// error when the command failed (the fresh line is then kept as one
    /// the hub may hold). Renews a
    /// lock holding any line this sync may have written. The fresh line is
    /// known to an interrupt's release before the renewal is sent.
    [[nodiscard]] std::expected<void, SyncError> renew(std::int64_t now_ms);

    /// Releases the lock now, as going away would, and only once. Returns
    /// false when the lock may still be this sync's on the hub, the warning
    /// above then written to `err`. An interrupt then has nothing left to
    /// release.
    [[nodiscard]] bool release();

    /// The owner line as this sync last wrote it.
    [[nodiscard]] const std::string& owner() const { return owner_; }

private:
    const Hub* hub_;
    std::string device_;
    std::int64_t pid_;
    Clock clock_;
    std::string owner_;
    /// Lines a renewal tried to write whose answer was lost.
    std::vector<std::string> unsure_;
    std::string host_;
    std::string mark_;
    std::ostream* err_;
    bool held_ = true;
    /// The renewal or release in flight, whose answer an interrupt's
    /// release waits for.
    std::shared_ptr<core::WholeChild> in_flight_;
    /// Releases the lock, as going away does, when the run is interrupted.
    core::ReleaseOnInterrupt on_interrupt_;

    // Records the release an interrupt makes for the lines held now, and
    // the line of a renewal `in_flight`.
    void watch_for_interrupt(const std::string* in_flight = nullptr);
};

/// Takes the hub lock for `device` as process `pid` on the machine `host`
/// (`this_host()`; empty: the owner line names none), reading `clock` at
/// every attempt. A lock held for at most 30 minutes refuses, unless its
/// owner line names `host` and a process that no longer exists; that one,
/// an older one, one whose stamp does not read as a number, and a `lock/`
/// without an owner line (or with anything but a file in its place)
/// unchanged for more than `orphan_after_min` are broken, with "sync:
/// breaking a stale lock ({})" written to `err` at once (the owner line, or
/// "no owner line"), and the attempt starts again; a stale `lock/.breaking`
/// in the way is removed first, with "sync: removing a stale lock/.breaking
/// (a break that never finished)", and so is, at once, one marked by the
/// run of a holder this device and host name whose process no longer
/// exists, with "sync: removing the lock/.breaking that the stopped sync
/// left"; so is, in any lock, one marked by a run of `device` on `host`
/// whose process no longer exists, with "sync: removing the lock/.breaking
/// that a stopped sync of this machine left". The owner line is read back
/// byte for byte (within its first 4 KiB) and broken only while it still
/// holds those bytes, whatever they are; messages show it trimmed, in its
/// terminal form, cut after 200 bytes with "…". `pid` also makes the names
/// of this process's commands unique. A take whose command fails may have
/// taken the lock before its answer was lost: the lock is then released when
/// it holds this sync's line, with the warning of `Lock` when that fails,
/// unless it fails for the take's own reason. A take whose command never
/// reached the hub (`Hub::shell`'s `may_have_run`: ssh could not set up the
/// connection) took nothing: no release is tried, and nothing is said. While
/// a take runs, an interrupt of the run waits for its answer (or a break's)
/// and releases the lock when it holds the line this take writes: nothing
/// when the take answered that another holds it. Errors: `LockHeld` with the
/// holder's owner line as shown, and when its stamp plus the stale age is
/// still to come, that time in UTC (also when the lock changed under two
/// breaks in a row), or "no owner line" for a younger `lock/` without one;
/// `LockBreaking` when another command's `lock/.breaking` stays in the way
/// of a break after its wait, with when it turns stale by the hub's clock;
/// or the hub's own error, which names its cause: `mkdir`'s words when the
/// hub cannot be written, "lock is not a folder" for a `lock` of another
/// kind, the `File` error of `hub_link_reason` for a `lock` that is a link,
/// or that the command ran past its deadline and changed nothing.
[[nodiscard]] std::expected<Lock, SyncError> take_lock(const Hub& hub, std::string_view device,
                                                       std::int64_t pid, const Clock& clock,
                                                       std::ostream& err,
                                                       std::string_view host = {});

} // namespace tavelark::sync
