#pragma once

// How the file layer reports a failed call to the operating system, and how
// a message shows a path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavelark::core {

/// A failed call to the operating system on one file, or a breach of one of
/// the rules the file layer adds to it (UTF-8 text, no NUL in a name, a
/// write that makes progress).
struct OsError {
    enum class Kind : std::uint8_t {
        NotFound,  ///< ENOENT
        Exists,    ///< EEXIST
        System,    ///< any other errno
        NotUtf8,   ///< the bytes read are not UTF-8 text
        NulInPath, ///< the path holds a NUL byte, which would cut it short
        WriteZero, ///< a write call wrote nothing
    };
    Kind kind = Kind::System;
    /// The file concerned; empty where the call had only a descriptor.
    std::filesystem::path path;
    /// The errno for `NotFound`, `Exists` and `System`; 0 for the others.
    int code = 0;

    /// The error of errno `code`: `NotFound` for ENOENT, `Exists` for
    /// EEXIST, `System` otherwise.
    [[nodiscard]] static OsError from_errno(int code, std::filesystem::path path = {});
    /// An error of a kind that has no errno.
    [[nodiscard]] static OsError of_kind(Kind kind, std::filesystem::path path = {});
    /// This error, naming `file` as the file concerned.
    [[nodiscard]] OsError with_path(std::filesystem::path file) const;

    /// The system's description followed by " (os error N)", or for the
    /// kinds without an errno "stream did not contain valid UTF-8", "file
    /// name contained an unexpected NUL byte" or "failed to write whole
    /// buffer". The path is not part of it: each message that names the file
    /// places it itself.
    [[nodiscard]] std::string message() const;

    /// As a `std::error_code` of the generic category, for callers that
    /// report the system's description alone: the errno, else EILSEQ for
    /// `NotUtf8`, EINVAL for `NulInPath` and EIO for `WriteZero`.
    [[nodiscard]] std::error_code error_code() const;
};

/// A path as messages show it: its bytes, with each invalid UTF-8 sequence
/// replaced by U+FFFD.
[[nodiscard]] std::string display(const std::filesystem::path& path);

} // namespace tavelark::core
