#pragma once

// How the file layer reports a failed call to the operating system.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavelark::core {

/// A failed call to the operating system on one file, or a breach of one of
/// the rules the file layer adds to it (UTF-8 text, no NUL in a name, a
/// write that makes progress, regular files only, a size limit, no writing
/// through a symbolic link).
struct OsError {
    enum class Kind : std::uint8_t {
        NotFound,   ///< ENOENT
        Exists,     ///< EEXIST
        System,     ///< any other errno
        NotUtf8,    ///< the bytes read are not UTF-8 text
        NulInPath,  ///< the path holds a NUL byte, which would cut it short
        WriteZero,  ///< a write call wrote nothing
        NotRegular, ///< not a regular file (a FIFO, a device, a socket), links followed
        TooLarge,   ///< longer than the reader's limit: `size` and `limit`
        Link,       ///< a symbolic link where the program never writes through one
    };
    Kind kind = Kind::System;
    /// The file concerned; empty where the call had only a descriptor.
    std::filesystem::path path;
    /// The errno for `NotFound`, `Exists` and `System`; 0 for the others.
    int code = 0;
    /// `TooLarge` only: the file's length and the reader's limit, in bytes.
    std::uint64_t size = 0;
    std::uint64_t limit = 0;

    /// The error of errno `code`: `NotFound` for ENOENT, `Exists` for
    /// EEXIST, `System` otherwise.
    [[nodiscard]] static OsError from_errno(int code, std::filesystem::path path = {});
    /// An error of a kind that has no errno.
    [[nodiscard]] static OsError of_kind(Kind kind, std::filesystem::path path = {});
    /// `TooLarge`: the file at `path` is `size` bytes, past `limit`.
    [[nodiscard]] static OsError too_large(std::filesystem::path path, std::uint64_t size,
                                           std::uint64_t limit);
    /// This error, naming `file` as the file concerned.
    [[nodiscard]] OsError with_path(std::filesystem::path file) const;

    /// The system's description followed by " (os error N)", or for the
    /// kinds without an errno "stream did not contain valid UTF-8", "file
    /// name contained an unexpected NUL byte", "failed to write whole
    /// buffer", "not a regular file", "the file is {size} bytes, larger than
    /// the {limit} byte limit" or "it is a symbolic link, which is never
    /// written through". The path is not part of it: each message that names
    /// the file places it itself.
    [[nodiscard]] std::string message() const;

    /// As a `std::error_code` of the generic category, for callers that
    /// report the system's description alone: the errno, else EILSEQ for
    /// `NotUtf8`, EINVAL for `NulInPath` and `NotRegular`, EIO for
    /// `WriteZero`, EFBIG for `TooLarge` and ELOOP for `Link`.
    [[nodiscard]] std::error_code error_code() const;
};

/// "`{path}` is {size} bytes, larger than the {limit} byte limit" (the path
/// shown as text): a file refused for its size, in a message that names the
/// file itself.
[[nodiscard]] std::string too_large_message(const std::filesystem::path& path, std::uint64_t size,
                                            std::uint64_t limit);

} // namespace tavelark::core
