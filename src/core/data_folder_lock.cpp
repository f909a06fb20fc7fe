/*
 * Serialises writers of a folder with an exclusive `flock`, retried without blocking until a
 * deadline on the given clock. For the data folder, the lock comes first, then a record of process
 * id and command that waiting runs read to say whom they wait for. With the lock held, any stopped
 * add is settled and abandoned temporary files are swept, so a caller receives the lock only once
 * the folder is consistent. A failure on the way gives the lock up again as the local objects are
 * destroyed.
 */
#include "core/data_folder_lock.hpp"

#include "core/career.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

namespace tavelark::core {

namespace {

// What a run waiting for the data folder says: whom it waits for when the
// holder's record names a process that still runs, other than this one.
std::string waiting_message(const std::filesystem::path& data, std::int64_t own_pid) {
    const std::string unnamed = "waiting for the data folder (another tavelark-cli is writing it)";
    // Read without holding the lock, so the record may be absent, half-written or left by a killed
    // holder; each doubtful case falls back to the unnamed message.
    const auto text = read_regular_text(holder_record_path(data), holder_record_limit);
    if (!text) {
        return unnamed;
    }
    const std::string_view line = trim(*text);
    // Splits at the first space only: "4127 players add" gives process 4127 and the command
    // "players add".
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return unnamed;
    }
    std::int64_t pid = 0;
    const auto [end, parsed] = std::from_chars(line.data(), line.data() + space, pid);
    const std::string_view command = trim(line.substr(space + 1));
    // The number must fill everything before the space, so "41x7 add" is rejected although parsing
    // yields 41. A record with this run's own id is stale, since this run is still waiting.
    if (parsed != std::errc{} || end != line.data() + space || pid <= 0 || pid == own_pid ||
        command.empty() || process_is_gone(pid)) {
        return unnamed;
    }
    return fmt::format("waiting for the data folder: tavelark-cli {} (process {}) is writing it",
                       command, pid);
}

} // namespace

DataFolderLock::Record::~Record() {
    if (!path_.empty()) {
        remove_leftover(path_, Leftover::File);
    }
}

// `os` is used for `File` and the fallback at the end, `reason` only for `StoppedAdd`.
std::string FolderLockError::message() const {
    switch (kind) {
    case Kind::Busy:
        return fmt::format("`{}` is busy (another tavelark-cli is writing it)", display(path));
    case Kind::DataFolderBusy:
        return "the data folder is busy (another tavelark-cli is writing it)";
    case Kind::File:
        return fmt::format("{}: {}", display(path), os.message());
    case Kind::StoppedAdd:
        return fmt::format("a player's add that was stopped half-way cannot be settled: {}",
                           reason);
    }
    return os.message();
}

std::expected<FolderLock, FolderLockError>
lock_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait,
            const MonotonicClock& clock, const Sleep& sleep, const std::function<void()>& waiting) {
    // An empty path cannot be opened, so it stands for the current folder. Errors then name ".",
    // while the returned lock keeps the path as given.
    const std::filesystem::path opened_at = folder.empty() ? std::filesystem::path(".") : folder;
    auto opened = FileDescriptor::open(opened_at, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        return std::unexpected(FolderLockError{.kind = FolderLockError::Kind::File,
                                               .path = opened_at,
                                               .os = opened.error(),
                                               .reason = {}});
    }
    // Fixed once, so retries do not extend the wait.
    const std::chrono::nanoseconds until = clock() + wait;
    bool told = false;
    while (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because later calls may overwrite `errno`.
        const int failed = errno;
        if (failed == EINTR) {
            continue;
        }
        if (failed != EWOULDBLOCK) {
            return std::unexpected(FolderLockError{.kind = FolderLockError::Kind::File,
                                                   .path = opened_at,
                                                   .os = OsError::from_errno(failed),
                                                   .reason = {}});
        }
        if (!told && waiting) {
            waiting();
        }
        told = true;
        // Checked after a failed attempt, so a `wait` of zero still tries once and calls `waiting`
        // before giving `Busy`. A sleep that overruns the deadline is followed by one last
        // attempt.
        if (clock() >= until) {
            return std::unexpected(FolderLockError{
                .kind = FolderLockError::Kind::Busy, .path = opened_at, .os = {}, .reason = {}});
        }
        sleep(folder_lock_retry);
    }
    return FolderLock(std::move(*opened), folder);
}

std::expected<DataFolderLock, FolderLockError>
lock_data_folder(const std::filesystem::path& data, std::chrono::milliseconds wait,
                 const MonotonicClock& clock, const Sleep& sleep, std::int64_t pid,
                 const DataFolderTaker& taker) {
    if (auto made = make_directories(data); !made) {
        return std::unexpected(FolderLockError{
            .kind = FolderLockError::Kind::File, .path = data, .os = made.error(), .reason = {}});
    }
    // The message is built when the callback runs, so the holder's record is read only if the
    // first attempt finds the folder locked.
    const std::function<void()> waiting = [&] {
        if (taker.waiting) {
            taker.waiting(waiting_message(data, pid));
        }
    };
    auto held = lock_folder(data, wait, clock, sleep, waiting);
    if (!held) {
        FolderLockError error = std::move(held.error());
        if (error.kind == FolderLockError::Kind::Busy) {
            error.kind = FolderLockError::Kind::DataFolderBusy;
        }
        return std::unexpected(std::move(error));
    }
    DataFolderLock data_lock(std::move(*held));
    if (!taker.command.empty()) {
        // Written in place, under the folder's lock: a half-written record only
        // leaves a waiting run without a name. Recorded for an interrupt,
        // which ends the run that it names.
        const std::filesystem::path record = holder_record_path(data);
        {
            // Registered before the file exists, leaving no moment when an interrupt would miss
            // it; the block releases `held_record` before the write.
            const auto held_record = hold_leftovers();
            record_leftover(held_record, record, Leftover::File);
        }
        // Set before writing, so that the destructor also removes a partly written file. A failed
        // write is ignored because the lock does not depend on the record.
        data_lock.record_.emplace(record);
        (void)write_file(record, fmt::format("{} {}\n", pid, taker.command), Existing::Truncate,
                         Links::Refuse);
    }
    // Must precede the sweep below: a killed add's staged history is evidence that settling still
    // needs.
    auto settled = settle_stopped_add(data_lock, pid);
    if (!settled) {
        return std::unexpected(FolderLockError{.kind = FolderLockError::Kind::StoppedAdd,
                                               .path = data,
                                               .os = {},
                                               .reason = settled.error().message()});
    }
    data_lock.completed_ = std::move(*settled);
    // A killed add leaves its temporary files behind, as large as the
    // history; nothing else will ever take them away.
    remove_abandoned_add_temporaries(data);
    return data_lock;
}

} // namespace tavelark::core
