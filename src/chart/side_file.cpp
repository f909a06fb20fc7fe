#include "chart/side_file.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tavelark::chart {
namespace {

std::expected<void, OsError> write_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int code = n < 0 ? errno : 0;
            ::close(fd);
            return std::unexpected(code != 0 ? OsError::from_errno(code)
                                             : OsError::with_text("failed to write whole buffer"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    return {};
}

} // namespace

std::filesystem::path part_path(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty()) {
        return path / ".part";
    }
    return path.parent_path() / (core::lossy_utf8(name.native()) + ".part");
}

std::expected<void, ChartIoError> save_side_file(const std::filesystem::path& target,
                                                 std::string_view bytes) {
    const std::filesystem::path temporary = part_path(target);
    if (auto written = write_file(temporary, bytes); !written) {
        return std::unexpected(ChartIoError::io(target, std::move(written.error())));
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(ChartIoError::io(target, OsError::from_errno(code)));
    }
    return {};
}

} // namespace tavelark::chart
