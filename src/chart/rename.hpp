#pragma once

// Renaming a library's song folders: the plan that gives every song folder
// the name the naming rules make from the artist and title in its
// chart.json, and its application, optionally appending each rename to a
// map file so that a mirror of the library can be renamed the same way.

#include "chart/output_guard.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::chart::rename {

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

/// Identity of a directory entry.
struct EntryId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const EntryId&, const EntryId&) = default;
};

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
    /// The entry itself (a link not followed) when it was read, so that a
    /// rename never moves another entry that took its place.
    EntryId entry;
};

/// What the plan decides for one folder.
struct Step {
    enum class Kind : std::uint8_t { Rename, Keep, Skip };
    Kind kind = Kind::Keep;
    std::string name;     ///< the current name as text
    std::string raw;      ///< Rename: the current name's own bytes
    std::string new_name; ///< Rename
    std::string reason;   ///< Skip: a ready message text
    EntryId entry;        ///< Rename: the folder's `Folder::entry`
};

/// The steps for `folders`, in the byte order of their names. Every
/// folder's current name stays reserved for the whole plan, so a folder
/// that bears its wanted name keeps it; folders that want the same name
/// take it in name order, the later ones its numbered variants "-2" to
/// "-99". Study and Classic twins keep their names. No new name is longer
/// than `max_name_bytes`: where the name with its suffixes would be, the
/// base before them is cut at the last grapheme cluster boundary that lets
/// it fit (at least a whole code point), and dashes it then ends with go.
/// A name that fits is never cut, and the cut is the same on every run.
[[nodiscard]] std::vector<Step> plan(std::vector<Folder> folders);

/// The longest file name, in bytes, that the file systems a library lives
/// on hold.
inline constexpr std::size_t max_name_bytes = 255;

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

/// A failure that ends a listing or an application.
struct RenameError {
    enum class Kind : std::uint8_t {
        List,     ///< root: "cannot list `{root}`"
        OpenMap,  ///< code: "cannot open the map file: {os}"
        WriteMap, ///< name: "cannot write the map file \u2014 stopping after {name}"
    };
    Kind kind = Kind::List;
    std::filesystem::path root; ///< List
    int code = 0;               ///< OpenMap: errno
    std::string name;           ///< WriteMap: the folder whose line could not be written

    [[nodiscard]] std::string message() const;
};

/// The steps for the song folders under `root` (entries not starting with
/// "." that are folders, links followed): first a Skip for each folder
/// without a readable chart.json ("no readable chart.json: {os}", one past
/// `chart_size_limit` unread) or with
/// an unreadable song block ("unreadable chart: {reason}"), in listing
/// order, then the `plan` of the others. `List` when `root` cannot be
/// listed.
[[nodiscard]] std::expected<std::vector<Step>, RenameError>
plan_library(const std::filesystem::path& root);

/// One rename that was not made.
struct RenameFailure {
    enum class Kind : std::uint8_t {
        Appeared, ///< "`{new_name}` appeared meanwhile": the name was taken after the plan
        Failed,   ///< code: the operating system refused the rename
    };
    Kind kind = Kind::Failed;
    std::string name;     ///< the folder's current name as text
    std::string new_name; ///< the name it was to take
    int code = 0;         ///< Failed: errno

    [[nodiscard]] std::string message() const;
};

/// Makes the renames of `steps` under `root`, in order, never replacing an
/// entry that took a new name after the plan, calling `on_failure` for each
/// rename not made. With a `map` (created when missing), "old\tnew\n" is
/// appended to it just before each rename is made, and "new\told\n" after
/// it when the rename then did not happen: replayed in order, each line
/// renaming a folder only when it is there under its first name and the
/// second is free, the map renames a mirror as the library was renamed, also
/// after a run that was killed and run again. A rename under a
/// decomposed name that finds nothing is tried once more under the name's
/// composed (NFC) form, which a file system that stores names decomposed
/// may need, but only when the entry found there is the one the plan saw
/// (`Step::entry`); otherwise the rename fails as not found (ENOENT), so
/// another folder that bears the composed name is never moved. Returns how
/// many renames failed; `OpenMap` before any rename when the map cannot be
/// opened, `WriteMap` (that rename and the later ones not tried) when it
/// cannot be written.
[[nodiscard]] std::expected<std::size_t, RenameError>
apply(const std::filesystem::path& root, const std::vector<Step>& steps,
      const std::optional<CheckedOutput>& map,
      const std::function<void(const RenameFailure&)>& on_failure, const Options& options = {});

} // namespace tavelark::chart::rename
