#include "core/replace.hpp"

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tavelark::core {
namespace {

constexpr mode_t permission_bits = 07777;
constexpr mode_t any_write_bit = S_IWUSR | S_IWGRP | S_IWOTH;

// The permission bits of the regular file `info` describes at `path`, when
// the user may write it. access(2) grants the superuser everything, so a
// file without any write bit is refused on its own: its owner made it
// read-only, and a direct write by an ordinary user would fail.
std::expected<unsigned, OsError> writable_mode(const std::filesystem::path& path,
                                               const struct stat& info) {
    if ((info.st_mode & any_write_bit) == 0) {
        return std::unexpected(OsError::from_errno(EACCES, path));
    }
    // A file that went away meanwhile is no file to keep anything of.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
        return std::unexpected(OsError::from_errno(errno, path));
    }
    return static_cast<unsigned>(info.st_mode & permission_bits);
}

} // namespace

std::expected<std::optional<unsigned>, OsError> replaceable(const std::filesystem::path& target) {
    struct stat info {};
    // What cannot be looked at is left to the steps that follow, which
    // report it as they always have.
    if (target.native().find('\0') != std::string::npos || ::lstat(target.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    auto mode = writable_mode(target, info);
    if (!mode) {
        return std::unexpected(std::move(mode.error()));
    }
    return *mode;
}

std::expected<FileDescriptor, OsError> create_temporary(const std::filesystem::path& temp,
                                                        const std::filesystem::path& target) {
    auto mode = replaceable(target);
    if (!mode) {
        return std::unexpected(std::move(mode.error()));
    }
    // The temporary name is the program's own: a link or a FIFO planted
    // there is refused, never written through. Recorded as it is made: an
    // interrupt takes it away.
    auto file = make_leftover(temp, Leftover::File, [&] {
        return open_for_writing(temp, O_WRONLY | O_CREAT | O_TRUNC, Links::Refuse);
    });
    if (!file) {
        return file;
    }
    // Set on the open file, so the process's file-creation mask plays no part.
    if (*mode && ::fchmod(file->get(), static_cast<mode_t>(**mode)) != 0) {
        const int failed = errno;
        file->reset();
        remove_leftover(temp, Leftover::File);
        return std::unexpected(OsError::from_errno(failed, temp));
    }
    return file;
}

std::expected<void, OsError> write_temporary(const std::filesystem::path& temp,
                                             const std::filesystem::path& target,
                                             std::string_view bytes, Storage storage) {
    auto file = create_temporary(temp, target);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write_all(bytes); !written) {
        return std::unexpected(written.error().with_path(temp));
    }
    if (storage == Storage::Forced) {
        if (auto flushed = file->flush_to_storage(); !flushed) {
            return std::unexpected(flushed.error().with_path(temp));
        }
    }
    if (auto closed = file->close(); !closed) {
        return std::unexpected(closed.error().with_path(temp));
    }
    return {};
}

std::expected<void, OsError> flush_folder(const std::filesystem::path& folder) {
    const std::filesystem::path opened_at = folder.empty() ? std::filesystem::path(".") : folder;
    auto opened = FileDescriptor::open(opened_at, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    if (auto flushed = opened->flush_to_storage(); !flushed) {
        return std::unexpected(flushed.error().with_path(opened_at));
    }
    return {};
}

std::expected<void, OsError> replace_durably(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::string_view bytes) {
    if (auto written = write_durably(temp, bytes); !written) {
        return written;
    }
    if (auto renamed = rename_over(temp, target); !renamed) {
        remove_leftover(temp, Leftover::File);
        return renamed;
    }
    return flush_folder(target.parent_path());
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
    auto written = write_temporary(temp, target, bytes);
    if (!written) {
        // What was written stays, by the side files' rule.
        return written;
    }
    auto renamed = rename_over(temp, target);
    if (!renamed && failed_rename == FailedRename::RemoveTemporary) {
        remove_leftover(temp, Leftover::File);
    } else {
        forget_leftover(temp);
    }
    return renamed;
}

std::expected<void, OsError> FileReplacement::write_whole(const std::filesystem::path& path,
                                                          std::string_view bytes, std::int64_t pid,
                                                          Links links) {
    auto file = begin(path, pid, links);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write(bytes); !written) {
        return written;
    }
    return file->commit();
}

std::expected<FileReplacement, OsError> FileReplacement::begin(const std::filesystem::path& path,
                                                               std::int64_t pid, Links links) {
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(OsError::of_kind(OsError::Kind::NulInPath, path));
    }
    std::filesystem::path target = path;
    if (links == Links::Refuse) {
        struct stat own {};
        if (::lstat(path.c_str(), &own) == 0) {
            if (S_ISLNK(own.st_mode)) {
                return std::unexpected(OsError::of_kind(OsError::Kind::Link, path));
            }
            if (S_ISDIR(own.st_mode)) {
                return std::unexpected(OsError::from_errno(EISDIR, path));
            }
            if (!S_ISREG(own.st_mode)) {
                return std::unexpected(OsError::of_kind(OsError::Kind::NotRegular, path));
            }
        } else if (errno != ENOENT) {
            return std::unexpected(OsError::from_errno(errno, path));
        }
        return begin_beside(path, path, pid);
    }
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
    if (exists && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        // Replace the file the link names, never the link itself. A
        // dangling link names no file: it is replaced itself by a regular
        // file, and whatever it points at is never created or written.
        std::error_code error;
        target = std::filesystem::weakly_canonical(path, error);
        if (error) {
            return std::unexpected(OsError::from_errno(error.value(), path));
        }
    }
    // The file a link leads to is the one replaced, so its bits and its
    // write permission are the ones that count.
    return begin_beside(path, std::move(target), pid);
}

std::expected<FileReplacement, OsError>
FileReplacement::begin_beside(const std::filesystem::path& shown, std::filesystem::path target,
                              std::int64_t pid) {
    // Before this run writes the file, what dead runs left of it goes.
    (void)remove_dead_temporaries_of(target, pid);
    const std::filesystem::path temporary = temporary_path(target, pid);
    auto file = create_temporary(temporary, target);
    if (!file) {
        const OsError& error = file.error();
        // A folder the user may not add to refuses the temporary while the
        // file itself may be writable: the folder is what to name.
        if (error.path == temporary && error.kind == OsError::Kind::System &&
            (error.code == EACCES || error.code == EPERM || error.code == EROFS)) {
            return std::unexpected(error.with_path(
                target.has_parent_path() ? target.parent_path() : std::filesystem::path(".")));
        }
        return std::unexpected(error.with_path(shown));
    }
    return FileReplacement(std::move(*file), shown, std::move(target), temporary);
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
        remove_leftover(temporary_, Leftover::File);
    }
}

std::string replacement_failure(const OsError& error, const std::filesystem::path& path) {
    if (error.path.empty() || error.path == path) {
        return error.message();
    }
    return fmt::format("cannot create a file in the folder `{}`: {}", display(error.path),
                       error.message());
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
    forget_leftover(temporary_);
    temporary_.clear();
    return {};
}

} // namespace tavelark::core
