#pragma once

// A copy of a file that costs what the file holds, not its length: a
// database another device sent may be mostly holes, and a copy that wrote
// them out as zeros would take the length of the file in disk.

#include "core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>

namespace tavelark::core {

/// Copies the regular file at `from` (`open_regular_file`'s rules: a link
/// followed, a FIFO never opened, at most `max_bytes`) to a new file `to`,
/// which must not exist (mode 0666 before the process's file-creation
/// mask; a link there is not followed). Only the data the system reports
/// (SEEK_DATA, SEEK_HOLE) is read, and of it each 64 KiB block of zeros is
/// left as a hole too, so the copy takes the disk the source's data needs
/// and has the source's length. Copies the bytes the file holds when it is
/// opened. On failure the new file is removed. Errors: those of the open
/// of `from` (with `from`); `Exists`, `Link` or the open's errno with `to`;
/// a failed read (with `from`) or write (with `to`).
[[nodiscard]] std::expected<void, OsError> copy_sparse(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       std::uint64_t max_bytes);

} // namespace tavelark::core
