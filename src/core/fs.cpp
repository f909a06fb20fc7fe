#include "core/fs.hpp"

#include "core/file_descriptor.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace tavelark::core {

std::expected<void, OsError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                        Existing existing) {
    const int create = existing == Existing::Refuse ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
    auto file = FileDescriptor::open(path, create | O_WRONLY);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto written = file->write_all(bytes);
    auto closed = file->close();
    if (written && closed) {
        return {};
    }
    // Only an exclusive create knows that the file is its own to remove.
    if (existing == Existing::Refuse) {
        ::unlink(path.c_str());
    }
    return std::unexpected((written ? closed.error() : written.error()).with_path(path));
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& path) {
    auto file = FileDescriptor::open(path, O_RDONLY);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto text = file->read_all();
    if (!text) {
        return std::unexpected(text.error().with_path(path));
    }
    return std::move(*text);
}

std::expected<std::string, OsError> read_text(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (text && !is_valid_utf8(*text)) {
        return std::unexpected(OsError::of_kind(OsError::Kind::NotUtf8, path));
    }
    return text;
}

std::expected<void, OsError> rename_over(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(OsError::from_errno(errno, to));
    }
    return {};
}

std::expected<void, OsError> make_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected(OsError::from_errno(ec.value(), path));
    }
    return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace tavelark::core
