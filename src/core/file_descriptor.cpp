#include "core/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tavelark::core {

namespace {

// One read or write call takes at most INT_MAX bytes on some systems.
constexpr std::size_t max_piece = 2147483647;

OsError last_error() {
    return OsError::from_errno(errno);
}

// Writes `size` bytes by `write(done, piece)`, which writes at most `piece`
// bytes from byte `done` on as write(2) does, until all are written: a
// write cut short by a signal or a short write goes on where it stopped.
template <typename Write>
std::expected<void, OsError> write_whole(std::size_t size, const Write& write) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(done, std::min(size - done, max_piece));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return std::unexpected(OsError::of_kind(OsError::Kind::WriteZero));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

std::expected<FileDescriptor, OsError> FileDescriptor::open(const std::filesystem::path& path,
                                                            int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            return FileDescriptor(fd);
        }
        if (errno != EINTR) {
            return std::unexpected(OsError::from_errno(errno, path));
        }
    }
}

int FileDescriptor::release() noexcept {
    return std::exchange(fd_, -1);
}

void FileDescriptor::reset() noexcept {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

std::expected<void, OsError> FileDescriptor::close() noexcept {
    // close(2) is never repeated: after EINTR the descriptor may already be
    // gone, and another thread may have been given its number.
    if (::close(std::exchange(fd_, -1)) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<std::size_t, OsError> FileDescriptor::read_some(std::span<char> buffer) const {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), std::min(buffer.size(), max_piece));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
}

std::expected<std::string, OsError> FileDescriptor::read_all(std::uint64_t limit) const {
    // Read straight into the text, sized by the file's length (one byte more,
    // so that the end is seen without growing the text).
    std::uint64_t capacity = 65536;
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_size > 0) {
        capacity = static_cast<std::uint64_t>(info.st_size) + 1;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(std::min(capacity, limit)));
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used >= limit) {
                break;
            }
            text.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max<std::size_t>(text.size() * 2, 4096), limit)));
        }
        auto n = read_some(std::span<char>(text.data() + used, text.size() - used));
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        used += *n;
    }
    text.resize(used);
    return text;
}

std::expected<std::size_t, OsError> FileDescriptor::read_at(std::uint64_t offset,
                                                            std::span<std::uint8_t> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::size_t piece = std::min(buffer.size() - done, max_piece);
        const ssize_t n =
            ::pread(fd_, buffer.data() + done, piece, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<void, OsError> FileDescriptor::write_at(std::uint64_t offset,
                                                      std::span<const std::uint8_t> bytes) const {
    return write_whole(bytes.size(), [&](std::size_t done, std::size_t piece) {
        return ::pwrite(fd_, bytes.data() + done, piece, static_cast<off_t>(offset + done));
    });
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
    return write_whole(bytes.size(), [&](std::size_t done, std::size_t piece) {
        return ::write(fd, bytes.data() + done, piece);
    });
}

std::expected<void, OsError> FileDescriptor::write_all(std::string_view bytes) const {
    return core::write_all(fd_, bytes);
}

std::expected<void, OsError> FileDescriptor::flush_to_storage() const {
    for (;;) {
#ifdef F_FULLFSYNC
        const int rc = ::fcntl(fd_, F_FULLFSYNC);
#else
        const int rc = ::fsync(fd_);
#endif
        if (rc == 0) {
            return {};
        }
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
}

} // namespace tavelark::core
