#pragma once

// The hub lock: the folder `lock/` on the hub, with `lock/owner` holding
// "<device> <ms>", the holder and the time it took or last renewed the lock
// by its own clock. Only one sync holds the hub; a lock whose stamp is more
// than 30 minutes old by this device's clock is stale and may be broken.
//
// Every change of the lock goes through `mkdir`, which fails when the folder
// exists: `mkdir lock` takes it, and `mkdir lock/.breaking` lets one command
// at a time look at the owner line and act on it. Breaking, renewing and
// releasing each compare the owner line with the one they expect and act
// only when it still holds, so of two syncs that find one stale lock only
// one holds the hub afterwards, and no sync removes a lock it does not own.
//
// Known limits: a `lock/.breaking` left by a shell that died mid-command
// blocks breaking, renewing and releasing until a person removes it (as a
// `lock/` without `owner` does); a renewal that meets a breaker holding an
// outdated reading answers "taken over" though the lock was still ours; and
// a step longer than 30 minutes can be overtaken, which the next renewal
// notices. A stamp in the future counts as fresh: a lock stamped
// 18446744073709551615 is never broken by any clock and must be removed by
// hand.

#include "sync/error.hpp"
#include "sync/hub.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tavelark::sync {

/// The wall clock in milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;

/// How old a lock may grow before another sync breaks it: 30 minutes.
inline constexpr std::uint64_t stale_after_ms = 1'800'000;

/// A held hub lock. Going away, it releases the lock when the owner line is
/// still its own, and leaves it otherwise; the outcome is not reported.
class Lock {
public:
    Lock(const Hub& hub, std::string device, std::int64_t pid, Clock clock, std::string owner);
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

    /// Writes a fresh owner line "{device} {now_ms}" when the lock is still
    /// this sync's; before every step that changes the hub. Errors:
    /// `LockTakenOver`, or the hub's own error (the owner line then stays as
    /// it was).
    [[nodiscard]] std::expected<void, SyncError> renew(std::int64_t now_ms);

    /// The owner line as this sync last wrote it.
    [[nodiscard]] const std::string& owner() const { return owner_; }

private:
    const Hub* hub_;
    std::string device_;
    std::int64_t pid_;
    Clock clock_;
    std::string owner_;
    bool held_ = true;
};

/// Takes the hub lock for `device`, reading `clock` at every attempt. A lock
/// held for at most 30 minutes refuses; an older one, or one whose stamp
/// does not read as a number, is broken, with "sync: breaking a stale lock
/// ({})" written to `err` at once, and the attempt starts again. `pid` makes
/// the names of this process's commands unique.
/// Errors: `LockHeld` with the holder's owner line (also when a breaker is
/// at work, and when an owner line read twice could not be compared), or
/// the hub's own error (`Hub` with no reason for a `lock/` without `owner`).
[[nodiscard]] std::expected<Lock, SyncError> take_lock(const Hub& hub, std::string_view device,
                                                       std::int64_t pid, const Clock& clock,
                                                       std::ostream& err);

} // namespace tavelark::sync
