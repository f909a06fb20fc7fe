#pragma once

// One writer at a time in a folder: an exclusive flock(2) on the folder
// itself, which adds no file to it and is released when the lock goes away
// or the process ends however it ends, so it never goes stale. Two holders
// are two open folders, so two locks of one process exclude each other too.
//
// The career files of the data folder (the roster, the history and every
// store the sync merges) are rewritten only under `DataFolderLock`: each
// function that rewrites one takes the held lock, and only
// `lock_data_folder` makes one, so a rewrite without it does not compile.
// It hands the lock over only once an add of a player that a kill stopped
// half-way is settled (`settle_stopped_add` in core/career.hpp), so no
// holder, the sync included, ever reads a career such an add left
// half-changed.
// A song folder's versions are rewritten as a set under a `FolderLock` of
// the song folder.
//
// The lock itself names nobody, so its holder writes who it is to
// `.tavelark-cli.holder` in the data folder ("{pid} {command}"), for the
// run that waits to say whom it waits for; the record goes with the lock.

#include "core/clock.hpp"
#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavelark::core {

/// How long a command that rewrites a career file waits for the data
/// folder before it gives up: 30 seconds, past any other command's
/// rewrite, short enough for a person or a timer that runs it.
inline constexpr std::chrono::milliseconds command_folder_wait{30'000};

/// How long a lock pauses between two attempts: 100 ms.
inline constexpr std::chrono::milliseconds folder_lock_retry{100};

/// Why a folder could not be locked.
struct FolderLockError {
    enum class Kind : std::uint8_t {
        Busy,           ///< path: another holder kept it all the wait
        DataFolderBusy, ///< `Busy` for the data folder
        File,           ///< path, os: the folder could not be made, opened or locked
        StoppedAdd,     ///< reason: the add a kill stopped could not be settled
    };
    Kind kind = Kind::Busy;
    std::filesystem::path path;
    OsError os;
    std::string reason; ///< StoppedAdd: the add's own message

    /// Busy: "`{path}` is busy (another tavelark-cli is writing it)";
    /// DataFolderBusy: "the data folder is busy (another tavelark-cli is
    /// writing it)"; File: "{path}: {os}"; StoppedAdd: "a player's add that
    /// was stopped half-way cannot be settled: {reason}".
    [[nodiscard]] std::string message() const;
};

/// A folder held by this process.
class FolderLock {
public:
    /// The folder held, as it was named.
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

private:
    FolderLock(FileDescriptor held, std::filesystem::path folder)
        : held_(std::move(held)), folder_(std::move(folder)) {}
    friend std::expected<FolderLock, FolderLockError>
    lock_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                const MonotonicClock& clock, const Sleep& sleep,
                const std::function<void()>& waiting);

    FileDescriptor held_;
    std::filesystem::path folder_;
};

/// Locks the existing folder `folder`, trying again every
/// `folder_lock_retry` (pausing with `sleep`) for at most `wait` as `clock`
/// measures it; `waiting`, when given, is called once, at the first attempt
/// that finds the folder held. A link to a folder is followed, as opening
/// it would. Errors: `Busy` when another holder keeps it all that time;
/// `File` with the folder and the system's error.
[[nodiscard]] std::expected<FolderLock, FolderLockError>
lock_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait,
            const MonotonicClock& clock, const Sleep& sleep,
            const std::function<void()>& waiting = {});

/// The name of the holder's record in the data folder: ".tavelark-cli.holder".
inline constexpr std::string_view holder_record_name = ".tavelark-cli.holder";

/// The most of a holder's record that is read: 4 KiB.
inline constexpr std::uint64_t holder_record_limit = 4096;

/// Who takes the data folder, for whoever waits for it meanwhile, and what
/// hears that this run waits.
struct DataFolderTaker {
    /// The command as a waiting run names it ("players --add", "sync");
    /// empty: no record is written.
    std::string command;
    /// Called once, at once, when another holds the folder, with
    /// "waiting for the data folder: tavelark-cli {command} (process {pid})
    /// is writing it" when the holder's record names a live process, else
    /// "waiting for the data folder (another tavelark-cli is writing it)".
    std::function<void(const std::string&)> waiting;
};

/// A player's add that a kill stopped after its roster was in place, as
/// taking the data folder completed it.
struct CompletedAdd {
    std::uint64_t id = 0;
    std::string name; ///< as typed when the record said it, else as stored
    std::uint64_t claimed = 0;
    /// The history's copy the record named; none when it did not say.
    std::optional<std::filesystem::path> history_copy;
};

/// The game's data folder held by this process: the one permission to
/// rewrite its career files.
class DataFolderLock {
public:
    /// The data folder held.
    [[nodiscard]] const std::filesystem::path& folder() const { return held_.folder(); }
    /// The stopped add that taking the folder completed; none when there
    /// was none, or when it never took effect and was undone.
    [[nodiscard]] const std::optional<CompletedAdd>& completed_add() const { return completed_; }

private:
    // The holder's record, removed while the folder is still held.
    class Record {
    public:
        explicit Record(std::filesystem::path path) : path_(std::move(path)) {}
        Record(Record&& other) noexcept : path_(std::exchange(other.path_, {})) {}
        Record& operator=(Record&&) = delete;
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;
        ~Record();

    private:
        std::filesystem::path path_; // empty: none written
    };

    explicit DataFolderLock(FolderLock held) : held_(std::move(held)) {}
    friend std::expected<DataFolderLock, FolderLockError>
    lock_data_folder(const std::filesystem::path& data, std::chrono::milliseconds wait,
                     const MonotonicClock& clock, const Sleep& sleep, std::int64_t pid,
                     const DataFolderTaker& taker);

    FolderLock held_;
    std::optional<CompletedAdd> completed_;
    std::optional<Record> record_; // after `held_`: goes first
};

/// Takes the data folder `data`: creates it when missing, then
/// `lock_folder` (telling `taker.waiting` when it must wait), then writes
/// the holder's record for `taker.command` and process `pid` (a failure to
/// write it only leaves those who wait without a name); then settles what a killed add of a player
/// left
/// (`settle_stopped_add`, its temporary files named for process `pid`) and
/// removes the temporary files of killed adds, before the lock is handed
/// over. Errors: `DataFolderBusy` for `Busy`; `File` as `lock_folder`'s and
/// when the folder cannot be made; `StoppedAdd` when the stopped add cannot
/// be settled (the folder is released then, its files as they were or as
/// far as the settling got).
[[nodiscard]] std::expected<DataFolderLock, FolderLockError>
lock_data_folder(const std::filesystem::path& data, std::chrono::milliseconds wait,
                 const MonotonicClock& clock, const Sleep& sleep, std::int64_t pid,
                 const DataFolderTaker& taker = {});

} // namespace tavelark::core
