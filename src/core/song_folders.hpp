#pragma once

// The song folders of a library folder, in one fixed order, so that every run
// over a library meets its songs in the same order on every machine.

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tavelark::core {

/// The song folders directly under `dir`: every entry that is a directory
/// once symbolic links are followed, names beginning with a dot included.
/// Entries that cannot be read or examined (a dangling link, one that
/// vanished meanwhile) and everything that is not a directory are left out
/// without a word. Each path is `dir` joined with the entry's name, nothing
/// made absolute. Sorted ascending by path: component by component, names
/// byte by byte ("Z" before "a", "song10" before "song2").
/// Fails only when `dir` itself cannot be listed; the caller reports that
/// in its own words.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code>
song_folders(const std::filesystem::path& dir);

} // namespace tavelark::core
