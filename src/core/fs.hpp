#pragma once

// File-system helpers shared by every writer: one helper per replacement
// rule.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavelark::core {

/// What a direct whole-file write does with a file already at its path.
enum class Existing : std::uint8_t {
    Truncate, ///< the file is truncated and written over in place
    Refuse,   ///< the file is left alone and the write fails with EEXIST
};

/// The direct whole-file write: opens `path` for writing (creating it with
/// mode 0666 before the process's file-creation mask), writes all of
/// `bytes`, going on after short writes and interruptions, and closes it.
/// No temporary name: a failed write may leave a partial file, except that
/// with `Existing::Refuse` a file this call created is removed again.
/// Errors are the errno (generic category) of the first failure: the open,
/// else the write, else the close.
[[nodiscard]] std::expected<void, std::error_code>
write_file(const std::filesystem::path& path, std::string_view bytes,
           Existing existing = Existing::Truncate);

/// The whole content of the file at `path`, read to its end (a file that
/// grows meanwhile is read to its end all the same). Errors: the errno
/// (generic category) of the open or of a read.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

} // namespace tavelark::core
