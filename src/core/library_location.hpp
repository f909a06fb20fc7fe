#pragma once

// Which songs directory the career sync works on. The user may keep the
// library elsewhere, on an external drive for instance, and records that
// choice in `library-location.json` in the game's data folder:
//
//     { "root": "/Volumes/Music/songs" }
//
// "root" is required and counts only as an absolute path; other keys are
// skipped. Nothing here writes the file, and the `library` command takes its
// songs directory as an argument instead.

#include "core/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavelark::core::location {

/// The content of `library-location.json`.
struct Location {
    std::string root;
};

/// The field-by-field form: "root" required and at most once, other keys
/// skipped.
bool read_json(core::json::Reader& reader, Location& location);

/// The songs directory the sync uses, and whether it may be used now.
struct LibraryRoot {
    std::filesystem::path path;
    bool reachable = false;

    friend bool operator==(const LibraryRoot&, const LibraryRoot&) = default;
};

/// Largest `library-location.json` read, in bytes (1 MiB): it holds one
/// path, a few hundred bytes at most.
inline constexpr std::uint64_t location_size_limit = 1048576;

/// The songs directory chosen in `<data>/library-location.json`: its "root"
/// when the file reads as UTF-8, holds exactly one object (only white space
/// after it) with one "root" text, and that text is a non-empty path
/// beginning with "/". None in every other case, without a word.
[[nodiscard]] std::optional<std::filesystem::path> chosen_root(const std::filesystem::path& data);

/// The chosen songs directory, reachable when it is a directory once
/// symbolic links are followed (an error looking at it counts as not
/// reachable); without a choice `<data>/songs/imported`, reachable without
/// looking at the disk. Never fails.
[[nodiscard]] LibraryRoot library_root(const std::filesystem::path& data);

} // namespace tavelark::core::location
