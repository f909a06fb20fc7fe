#pragma once

// The file layer shared by every writer and reader: whole-file reads and
// writes, renames and folders, one helper per replacement rule. Every
// failure is an `OsError` naming the path.

#include "core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavelark::core {

/// What a direct whole-file write does with a file already at its path.
enum class Existing : std::uint8_t {
    Truncate, ///< the file is truncated and written over in place
    Refuse,   ///< the file is left alone and the write fails with `Exists`
};

/// The direct whole-file write: opens `path` for writing (creating it with
/// mode 0666 before the process's file-creation mask), writes all of
/// `bytes`, going on after short writes and interruptions, and closes it.
/// No temporary name: a failed write may leave a partial file, except that
/// with `Existing::Refuse` a file this call created is removed again.
/// Errors: the first failure (the open, else the write, else the close).
[[nodiscard]] std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                                      std::string_view bytes,
                                                      Existing existing = Existing::Truncate);

/// The whole content of the file at `path`, read to its end (a file that
/// grows meanwhile is read to its end all the same). Errors: the open or a
/// read.
[[nodiscard]] std::expected<std::string, OsError> read_file(const std::filesystem::path& path);

/// As `read_file`, for a file that must be UTF-8 text: `NotUtf8` otherwise.
[[nodiscard]] std::expected<std::string, OsError> read_text(const std::filesystem::path& path);

/// Renames `from` over `to` (atomic within one file system). Errors: the
/// rename's, with `to`.
[[nodiscard]] std::expected<void, OsError> rename_over(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

/// Creates a directory with every missing ancestor (mode 0777 before the
/// process's file-creation mask); an existing directory is fine. Errors: the
/// first failed step, with `path`.
[[nodiscard]] std::expected<void, OsError> make_directories(const std::filesystem::path& path);

/// Whether both paths name one existing file (same device and inode),
/// however they are spelled: through symbolic links, "..", or a hard link.
/// False when either cannot be examined.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace tavelark::core
