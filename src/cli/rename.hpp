#pragma once

// rename-folders: gives every song folder of a library the name the naming
// rules make from the artist and title in its chart.json, as a dry run
// unless told to apply, optionally appending each rename to a map file so
// that a mirror of the library can be renamed the same way.

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::cli::rename {

/// The song block of a chart.json as far as naming needs it: "title"
/// (required) and "artist" (empty when absent); every other key, at either
/// level, is ignored whatever its value.
struct HeadSong {
    std::string title;
    std::string artist;
};

/// Reads the "song" block of a chart.json text (also in the array forms of
/// the two records). Nothing else of the chart is checked.
[[nodiscard]] std::expected<HeadSong, core::json::ReadError> parse_head(std::string_view text);

/// One song folder that can be named.
struct Folder {
    /// The entry's name exactly as the file system holds it; renames use
    /// these bytes, so a name that is not UTF-8 still finds its folder.
    std::string raw;
    /// The name as text (invalid UTF-8 replaced by U+FFFD), for the plan,
    /// the report and the map file.
    std::string name;
    std::string title;
    std::string artist;
};

/// What the plan decides for one folder.
struct Step {
    enum class Kind : std::uint8_t { Rename, Keep, Skip };
    Kind kind = Kind::Keep;
    std::string name;     ///< the current name as text
    std::string raw;      ///< Rename: the current name's own bytes
    std::string new_name; ///< Rename
    std::string reason;   ///< Skip: a ready message text
};

/// The steps for `folders`, in the byte order of their names. Every
/// folder's current name stays reserved for the whole plan, so a folder
/// that bears its wanted name keeps it; folders that want the same name
/// take it in name order, the later ones its numbered variants "-2" to
/// "-99". Study and Classic twins keep their names.
[[nodiscard]] std::vector<Step> plan(std::vector<Folder> folders);

/// Identity of a directory entry.
struct EntryId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const EntryId&, const EntryId&) = default;
};

/// The identity of the entry at a path, symbolic links followed, or nothing
/// when there is none (or its metadata cannot be read).
using Lookup = std::function<std::optional<EntryId>(const std::filesystem::path&)>;

/// `Lookup` through the file system (stat).
[[nodiscard]] std::optional<EntryId> stat_entry(const std::filesystem::path& path);

struct Options {
    /// How `--apply` checks that a new name is free. On a case-insensitive
    /// volume the check finds the source folder itself for a rename that
    /// changes only letter case; tests stand in for such a volume here.
    Lookup lookup = stat_entry;
};

/// The command: plans the folders under `root`, reports the plan on `out`,
/// and with `apply` renames them, appending "old\tnew\n" to `map` after
/// each rename when given. Returns 0 for a dry run or when every rename was
/// made, 1 when a rename failed or the map could not be written, 2 when the
/// root cannot be listed or the map cannot be opened.
[[nodiscard]] std::uint8_t run(const std::filesystem::path& root, bool apply,
                               const std::optional<std::filesystem::path>& map, std::ostream& out,
                               std::ostream& err, const Options& options = {});

} // namespace tavelark::cli::rename
