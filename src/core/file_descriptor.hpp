#pragma once

// The one owner of an open file descriptor, and the reads and writes that
// go on after interruptions and short transfers.

#include "core/os_error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tavelark::core {

/// Owns one open descriptor and closes it when it goes away. Move-only.
/// Every call below repeats a call that a signal interrupted (EINTR).
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    /// Takes ownership of `fd` (a negative value owns nothing).
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    /// Opens `path` with the open(2) `flags` (close-on-exec is always
    /// added) and, for a file it creates, `mode` before the process's
    /// file-creation mask. Errors: the errno of the open, with `path`.
    [[nodiscard]] static std::expected<FileDescriptor, OsError>
    open(const std::filesystem::path& path, int flags, mode_t mode = 0666);

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
    /// Gives up ownership: the descriptor is returned and no longer closed.
    [[nodiscard]] int release() noexcept;
    /// Closes the descriptor now, ignoring any error.
    void reset() noexcept;
    /// Closes the descriptor now. Errors: the errno of close(2); the
    /// descriptor is gone either way.
    [[nodiscard]] std::expected<void, OsError> close() noexcept;

    /// One read of at most `buffer.size()` bytes; 0 at the end of the file.
    /// Errors: the errno of read(2).
    [[nodiscard]] std::expected<std::size_t, OsError> read_some(std::span<char> buffer) const;

    /// Reads until the end of the file or until `limit` bytes are read,
    /// whichever comes first (a file that grows meanwhile is read on up to
    /// `limit`). Errors: the errno of the first failed read.
    [[nodiscard]] std::expected<std::string, OsError> read_all(std::uint64_t limit) const;

    /// Fills `buffer` from byte `offset` of the file without moving the file
    /// position; returns the bytes read, fewer than asked only at the end of
    /// the file. Errors: the errno of pread(2).
    [[nodiscard]] std::expected<std::size_t, OsError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const;

    /// Writes all of `bytes`, going on after short writes. Errors: the errno
    /// of write(2), or `WriteZero` when a write makes no progress.
    [[nodiscard]] std::expected<void, OsError> write_all(std::string_view bytes) const;

    /// Writes all of `bytes` from byte `offset` of the file on, without
    /// moving the file position and going on after short writes. Errors:
    /// the errno of pwrite(2), or `WriteZero` when a write makes no
    /// progress.
    [[nodiscard]] std::expected<void, OsError> write_at(std::uint64_t offset,
                                                        std::span<const std::uint8_t> bytes) const;

    /// Forces the written data to the storage device: the full flush where
    /// the system has one (an ordinary fsync may leave the data in the
    /// drive's cache), else fsync. Errors: its errno.
    [[nodiscard]] std::expected<void, OsError> flush_to_storage() const;

private:
    int fd_ = -1;
};

/// Writes all of `bytes` to the descriptor `fd`, which stays the caller's:
/// going on after short writes and interruptions. Errors: the errno of
/// write(2), or `WriteZero` when a write makes no progress.
[[nodiscard]] std::expected<void, OsError> write_all(int fd, std::string_view bytes);

} // namespace tavelark::core
