#include "core/data_folder_lock.hpp"

#include "core/career.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

namespace tavelark::core {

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

std::expected<FolderLock, FolderLockError> lock_folder(const std::filesystem::path& folder,
                                                       std::chrono::milliseconds wait,
                                                       const MonotonicClock& clock,
                                                       const Sleep& sleep) {
    const std::filesystem::path opened_at = folder.empty() ? std::filesystem::path(".") : folder;
    auto opened = FileDescriptor::open(opened_at, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        return std::unexpected(FolderLockError{.kind = FolderLockError::Kind::File,
                                               .path = opened_at,
                                               .os = opened.error(),
                                               .reason = {}});
    }
    const std::chrono::nanoseconds until = clock() + wait;
    while (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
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
                 const MonotonicClock& clock, const Sleep& sleep, std::int64_t pid) {
    if (auto made = make_directories(data); !made) {
        return std::unexpected(FolderLockError{
            .kind = FolderLockError::Kind::File, .path = data, .os = made.error(), .reason = {}});
    }
    auto held = lock_folder(data, wait, clock, sleep);
    if (!held) {
        FolderLockError error = std::move(held.error());
        if (error.kind == FolderLockError::Kind::Busy) {
            error.kind = FolderLockError::Kind::DataFolderBusy;
        }
        return std::unexpected(std::move(error));
    }
    DataFolderLock data_lock(std::move(*held));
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
