#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavelark::core {

namespace {

std::error_code errno_code(int code) { return {code, std::generic_category()}; }

// Writes all of `bytes` to an open descriptor, going on after short writes
// and interruptions.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes, Existing existing) {
    const int create = existing == Existing::Refuse ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
    const int fd = ::open(path.c_str(), create | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(errno_code(errno));
    }
    const bool written = write_all(fd, bytes);
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    const int close_errno = errno;
    if (written && closed) {
        return {};
    }
    // Only an exclusive create knows that the file is its own to remove.
    if (existing == Existing::Refuse) {
        ::unlink(path.c_str());
    }
    return std::unexpected(errno_code(written ? close_errno : write_errno));
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno_code(errno));
    }
    // Read straight into the text, sized by the file's length.
    std::string text;
    struct stat info{};
    std::size_t capacity = 65536;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        capacity = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::size_t size = 0;
    text.resize(capacity);
    for (;;) {
        if (size == text.size()) {
            text.resize(text.size() * 2);
        }
        const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            ::close(fd);
            return std::unexpected(errno_code(code));
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    text.resize(size);
    ::close(fd);
    return text;
}

} // namespace tavelark::core
