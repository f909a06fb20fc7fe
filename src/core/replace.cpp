#include "core/replace.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tavelark::core {

std::expected<void, std::error_code> replace_through(const std::filesystem::path &target,
                                                     const std::filesystem::path &temp,
                                                     std::string_view bytes,
                                                     bool create_parents) {
    std::error_code ec;
    if (create_parents && target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(std::error_code(err, std::generic_category()));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    return {};
}

} // namespace tavelark::core
