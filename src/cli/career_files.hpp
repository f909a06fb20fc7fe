#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavelark::cli {

/// A failed read or write of one of the game's career files.
struct FileError {
    enum class Kind : std::uint8_t {
        NotFound, ///< the file does not exist
        Exists,   ///< an exclusive create found the name taken
        NotUtf8,  ///< the bytes are not UTF-8 text
        System,   ///< any other failure of the operating system
    };
    Kind kind = Kind::System;
    int code = 0; ///< errno, 0 for NotUtf8

    /// The operating system's description and " (os error N)", or the text
    /// of a file that is not UTF-8.
    [[nodiscard]] std::string message() const;
};

/// A path as messages show it (invalid UTF-8 replaced by U+FFFD).
[[nodiscard]] std::string display(const std::filesystem::path& path);

/// Reads a whole file that must be UTF-8 text.
[[nodiscard]] std::expected<std::string, FileError> read_text(const std::filesystem::path& path);

/// One whole-file write: creates or truncates the file, then writes `bytes`.
[[nodiscard]] std::expected<void, FileError> write_whole(const std::filesystem::path& path,
                                                         std::string_view bytes);

/// Creates a new file and writes `bytes`; never replaces an existing one
/// (`Exists`). A file this call created is removed again when the write fails.
[[nodiscard]] std::expected<void, FileError>
create_exclusive(const std::filesystem::path& path, std::string_view bytes);

/// Renames `from` over `to` (atomic within one file system).
[[nodiscard]] std::expected<void, FileError> rename_over(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

/// Creates a directory with every missing ancestor (mode 0777 before the
/// process's file-creation mask).
[[nodiscard]] std::expected<void, FileError>
make_directories(const std::filesystem::path& path);

/// Whether both paths name one existing file (same device and inode),
/// however they are spelled.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace tavelark::cli
