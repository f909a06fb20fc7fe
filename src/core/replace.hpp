#pragma once

#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace tavelark::core {

/// What `replace_through` does with its temporary file when the rename fails.
enum class FailedRename : std::uint8_t {
    RemoveTemporary, ///< the side files' rule: nothing is left behind
    KeepTemporary,   ///< the career stores' rule: the complete new content stays beside the target
};

/// The replacement rule of the side files: with `create_parents`, creates the
/// target's folder with its missing parents; writes `bytes` to `temp`
/// (created or truncated; a symbolic link or anything but a regular file at
/// `temp` is refused, `Link` or `NotRegular`) and renames it over `target`,
/// so the target is only ever replaced by a complete file, and a link at the
/// target is replaced itself, never written through. A failed write leaves the temporary
/// file; a failed rename removes it, or keeps it with `FailedRename::KeepTemporary`.
/// Nothing is forced to the storage device. Errors: the step that failed.
[[nodiscard]] std::expected<void, OsError>
replace_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                std::string_view bytes, bool create_parents,
                FailedRename failed_rename = FailedRename::RemoveTemporary);

/// Opens the temporary file `temp` of a replacement for writing, created or
/// truncated; the name is the program's own, so a symbolic link or anything
/// but a regular file there is refused (`Link`, `NotRegular`), never written
/// through. Errors: those, or the open's, with `temp`.
[[nodiscard]] std::expected<FileDescriptor, OsError>
create_temporary(const std::filesystem::path& temp);

/// The replacement rule that keeps its temporary file (the model store's
/// ".part" download, the word-timing file): `replace_through` without
/// creating folders and with `FailedRename::KeepTemporary`, so it writes
/// `bytes` to `temp` (`create_temporary`) and renames it over `target`.
/// After a failed write the temporary file stays as far as it was written,
/// after a failed rename it stays whole; the target keeps its earlier
/// content either way.
/// Errors: the step that failed, the rename's naming `target`.
[[nodiscard]] std::expected<void, OsError>
replace_keeping_temporary(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes);

} // namespace tavelark::core
