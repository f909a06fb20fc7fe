#pragma once

// The song index: a SQLite database that projects the song documents of a
// songs directory into three tables (songs, their genres, their charts), so
// that songs can be searched and a chart hash or a title and artist turned
// back into a song id. It is a projection: deleting it loses nothing.

#include "core/sqlite/recognise.hpp"
#include "library/doc.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavelark::library {

/// One numbered schema step: the database's `user_version` is the number
/// of steps applied.
using Migration = core::sqlite::Migration;

/// The index's schema steps, in order: one, "songs, their genres and their
/// charts", creating the tables `song`, `song_genre` and `song_chart`
/// (WITHOUT ROWID, the latter two cascading from `song`) and six indexes.
[[nodiscard]] std::span<const Migration> index_migrations() noexcept;

/// How `Index::resolve` found a song.
enum class MatchedBy : std::uint8_t {
    Chart, ///< by the chart hash
    Name,  ///< by title and artist, ignoring ASCII letter case
};

/// A song found by `Index::resolve`.
struct Resolved {
    std::string song_id;
    MatchedBy matched_by = MatchedBy::Chart;

    bool operator==(const Resolved&) const = default;
};

/// One open connection to a song index, used by one thread at a time.
class Index {
public:
    /// Opens or creates the index at `path` (read-write; the file of that
    /// name, "file:..." included: a name is never read as a URI). Before it is opened
    /// to write, the file is looked at without a byte changed
    /// (`core::sqlite::probe`): anything but a regular file is refused ("not
    /// a regular file"), and so is a database, in the file or in its log,
    /// that is not of the index's shape (another program's, by
    /// `core::sqlite::recognise`'s rule: "not a song index: …",
    /// SQLITE_NOTADB); and one of its shape holding what acts inside a
    /// write ("it holds the trigger `t`, which would run inside this write;
    /// drop it to index here": `core::sqlite::is_not_ours_to_write`); one
    /// that holds no table at all is taken. It
    /// then switches it to the WAL journal (unless the connection may only
    /// read it: a protected file) with `synchronous`
    /// NORMAL, and brings its schema up to date (`prepare` with
    /// `index_migrations`). Errors: the database's (a file that is not a
    /// database, a lock held past the busy time-out, a failed step); a path
    /// holding a NUL byte is refused before anything is opened. The
    /// connection is closed on every failure.
    [[nodiscard]] static std::expected<Index, core::sqlite::Error>
    open(const std::filesystem::path& path);

    /// Opens the index at `path` for a reader (the backfill): as `open`
    /// does, unless its file belongs to another user or is ours to read but
    /// not to write (`core::sqlite::Use`: a trigger of the user's); that one
    /// is looked at as `open` does first, for a read, then read through the
    /// view (`core::sqlite::open_view`) so that nothing is made beside it,
    /// with any missing schema step made in memory alone and never
    /// committed. Errors: as `open`'s.
    [[nodiscard]] static std::expected<Index, core::sqlite::Error>
    open_to_read(const std::filesystem::path& path);

    /// Turns foreign-key enforcement on, then applies the steps of
    /// `migrations` past the database's `user_version`, each in a write
    /// transaction of its own ("BEGIN IMMEDIATE") that first decides the
    /// database is an index or nobody's (`core::sqlite::recognise`), then
    /// reads the version, and applies the step and sets `user_version` to
    /// its number only when the version is still below it: two runs that
    /// make one new index at once make it once. A database already at or
    /// past the last step is left as it is. Returns the `user_version`
    /// then. Errors: `recognise`'s, with nothing written; the database's,
    /// including a negative `user_version`; the failing step is rolled
    /// back, earlier ones stay.
    [[nodiscard]] static std::expected<std::uint32_t, core::sqlite::Error>
    prepare(core::sqlite::Connection& connection, std::span<const Migration> migrations);

    /// Replaces everything the index holds for `doc`'s song id by `doc`'s
    /// rows, in one transaction: its `song` row (`folder` as given; the
    /// artists joined with ", "; stamps capped at 2^63 - 1), one `song_genre`
    /// row per genre (the last position of a repeated genre as its rank) and
    /// one `song_chart` row per instrument and difficulty. Errors: the first
    /// failing statement's; the song's rows are then as they were before.
    [[nodiscard]] std::expected<void, core::sqlite::Error> put(const SongDoc& doc,
                                                               std::string_view folder);

    /// Makes the index hold exactly `documents` (each with its folder text,
    /// as `put` takes them): empties it and puts every document, all in one
    /// transaction, so that a failure or the program's end at any point
    /// leaves the index as it was before or whole. Errors: the first
    /// failing statement's; the index is then as it was.
    [[nodiscard]] std::expected<void, core::sqlite::Error>
    replace_all(std::span<const std::pair<SongDoc, std::string>> documents);

    /// The song of a recorded play: the first song whose chart hash is
    /// `chart_hash` (`Chart`); else the one song whose title and artist equal
    /// `title` and `artist` ignoring ASCII letter case (`Name`; an empty
    /// `artist` matches songs without one); none when no song or two songs
    /// match by name. A failure of the chart-hash query is passed over;
    /// errors: the name query's.
    [[nodiscard]] std::expected<std::optional<Resolved>, core::sqlite::Error>
    resolve(std::string_view chart_hash, std::string_view title, std::string_view artist);

    /// The schema version (`user_version`). Errors: the database's, or one
    /// for a value outside 0..2^32 - 1.
    [[nodiscard]] std::expected<std::uint32_t, core::sqlite::Error> version();

    /// The connection, for statements of the caller's own (the library
    /// command empties the index with "DELETE FROM song").
    [[nodiscard]] core::sqlite::Connection& connection() noexcept { return connection_; }

private:
    explicit Index(core::sqlite::Connection connection) : connection_(std::move(connection)) {}
    [[nodiscard]] std::expected<void, core::sqlite::Error> put_rows(const SongDoc& doc,
                                                                    std::string_view folder);

    core::sqlite::Connection connection_;
};

} // namespace tavelark::library
