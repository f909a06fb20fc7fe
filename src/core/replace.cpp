#include "core/replace.hpp"

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tavelark::core {

std::expected<FileDescriptor, OsError> create_temporary(const std::filesystem::path& temp) {
    // The temporary name is the program's own: a link or a FIFO planted
    // there is refused, never written through.
    return open_for_writing(temp, O_WRONLY | O_CREAT | O_TRUNC, Links::Refuse);
}

std::expected<void, OsError> replace_keeping_temporary(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::string_view bytes) {
    return replace_through(target, temp, bytes, false, FailedRename::KeepTemporary);
}

std::expected<void, OsError> replace_through(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::string_view bytes, bool create_parents,
                                             FailedRename failed_rename) {
    if (create_parents && target.has_parent_path()) {
        if (auto made = make_directories(target.parent_path()); !made) {
            return made;
        }
    }
    auto file = create_temporary(temp);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write_all(bytes); !written) {
        return std::unexpected(written.error().with_path(temp));
    }
    if (auto closed = file->close(); !closed) {
        return std::unexpected(closed.error().with_path(temp));
    }
    auto renamed = rename_over(temp, target);
    if (!renamed && failed_rename == FailedRename::RemoveTemporary) {
        ::unlink(temp.c_str());
    }
    return renamed;
}

std::expected<FileReplacement, OsError> FileReplacement::begin(const std::filesystem::path& path,
                                                               std::int64_t pid) {
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(OsError::of_kind(OsError::Kind::NulInPath, path));
    }
    std::filesystem::path target = path;
    struct stat info {};
    bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        return std::unexpected(OsError::from_errno(errno, path));
    }
    if (exists && !S_ISREG(info.st_mode)) {
        // Nothing to rename over: written directly, as a whole-file write
        // would (a folder fails here with the open's own error).
        auto file = open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, Links::Follow);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        return FileReplacement(std::move(*file), path, path, {});
    }
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        // Replace the file the link names (or would name: a dangling link
        // is written through, as an open would), never the link itself.
        std::error_code error;
        target = std::filesystem::weakly_canonical(path, error);
        if (error) {
            return std::unexpected(OsError::from_errno(error.value(), path));
        }
    }
    const std::filesystem::path temporary =
        target.parent_path() /
        ("." + target.filename().native() + "." + std::to_string(pid) + ".part");
    auto file = create_temporary(temporary);
    if (!file) {
        return std::unexpected(std::move(file.error()).with_path(path));
    }
    if (exists && ::fchmod(file->get(), info.st_mode & 07777) != 0) {
        const int failed = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(OsError::from_errno(failed, path));
    }
    return FileReplacement(std::move(*file), path, std::move(target), temporary);
}

FileReplacement::FileReplacement(FileDescriptor file, std::filesystem::path shown,
                                 std::filesystem::path target, std::filesystem::path temporary)
    : file_(std::move(file)), shown_(std::move(shown)), target_(std::move(target)),
      temporary_(std::move(temporary)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : file_(std::move(other.file_)), shown_(std::move(other.shown_)),
      target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

FileReplacement::~FileReplacement() {
    if (!temporary_.empty()) {
        file_.reset();
        ::unlink(temporary_.c_str());
    }
}

std::expected<void, OsError> FileReplacement::write(std::string_view bytes) {
    if (auto written = file_.write_all(bytes); !written) {
        return std::unexpected(std::move(written.error()).with_path(shown_));
    }
    return {};
}

std::expected<void, OsError> FileReplacement::commit() {
    if (auto closed = file_.close(); !closed) {
        return std::unexpected(std::move(closed.error()).with_path(shown_));
    }
    if (temporary_.empty()) {
        return {};
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return std::unexpected(OsError::from_errno(errno, shown_));
    }
    temporary_.clear();
    return {};
}

} // namespace tavelark::core
