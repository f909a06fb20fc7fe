#pragma once

// What a song folder holds, as the library sees it across folders: songs
// grouped by the fingerprint of their audio file.

#include <string>
#include <vector>

namespace tavelark::library::folder {

/// One song as the duplicate report sees it.
struct SongPrint {
    /// The audio file's fingerprint text "fnv1a64:{hash:016x}:{length}".
    std::string content_hash;
    /// The value of the document's title.
    std::string title;
    /// The folder is a twin folder, which shares its song's audio on purpose.
    bool is_twin = false;

    bool operator==(const SongPrint&) const = default;
};

/// Songs that share one fingerprint.
struct Duplicate {
    std::string content_hash;
    /// The titles of every member, twins included, in input order.
    std::vector<std::string> titles;

    bool operator==(const Duplicate&) const = default;
};

/// The groups of `prints` that are the same recording: prints grouped by
/// fingerprint, groups in ascending byte order of the fingerprint, members
/// in input order. A group counts only when at least two of its members
/// are not twins; it then lists all its members' titles. Empty when there
/// are none.
[[nodiscard]] std::vector<Duplicate> duplicates(const std::vector<SongPrint>& prints);

} // namespace tavelark::library::folder
