/*
 * Wraps whole-file reads and writes, renames and directory creation so that a failure comes back
 * as a `FileError` inside `std::expected` instead of an exception or a bare errno. System error
 * numbers pass through `from_errno`, which picks the kind callers branch on and keeps the number
 * for `message`. `same_file` stands apart: it answers a plain bool.
 */
#include "cli/career_files.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tavelark::cli {

namespace {

FileError from_errno(int code) {
    FileError error;
    error.code = code;
    // EACCES, for example, becomes `System`, with its number still in `code`.
    error.kind = code == ENOENT   ? FileError::Kind::NotFound
                 : code == EEXIST ? FileError::Kind::Exists
                                  : FileError::Kind::System;
    return error;
}

// A failed direct write as the career files report it.
std::expected<void, FileError> as_file_result(std::expected<void, std::error_code> written) {
    if (!written) {
        return std::unexpected(from_errno(written.error().value()));
    }
    return {};
}

} // namespace

std::string FileError::message() const {
    // Tested first because `code` is 0 here, and `strerror` would describe that as no error.
    if (kind == Kind::NotUtf8) {
        return "stream did not contain valid UTF-8";
    }
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string display(const std::filesystem::path& path) { return core::lossy_utf8(path.native()); }

std::expected<std::string, FileError> read_text(const std::filesystem::path& path) {
    auto text = core::read_file(path);
    if (!text) {
        return std::unexpected(from_errno(text.error().value()));
    }
    // One malformed byte refuses the whole text; nothing is replaced, unlike in `display`.
    if (!core::is_valid_utf8(*text)) {
        return std::unexpected(FileError{FileError::Kind::NotUtf8, 0});
    }
    return std::move(*text);
}

std::expected<void, FileError> write_whole(const std::filesystem::path& path,
                                           std::string_view bytes) {
    return as_file_result(core::write_file(path, bytes));
}

std::expected<void, FileError> create_exclusive(const std::filesystem::path& path,
                                                std::string_view bytes) {
    return as_file_result(core::write_file(path, bytes, core::Existing::Refuse));
}

std::expected<void, FileError> rename_over(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        // errno is read at once, before another call can overwrite it.
        return std::unexpected(from_errno(errno));
    }
    return {};
}

std::expected<void, FileError> make_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // `ec` decides, not the returned bool, which is also false when the directory already exists.
    if (ec) {
        return std::unexpected(from_errno(ec.value()));
    }
    return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first{};
    struct stat second{};
    // `stat` follows symbolic links, so a link matches its target. A missing path matches nothing,
    // not even itself.
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) {
        return false;
    }
    // Inode numbers are unique only within one device, so both fields must agree.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace tavelark::cli
