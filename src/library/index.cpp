/*
 * Stores song documents as rows in SQLite and finds songs again by chart hash or by name. Opening
 * probes the file first and then supplies any schema step it lacks, so later statements can count
 * on the tables. The two write methods each run one transaction around a shared row writer, which
 * deletes a song's old rows before inserting new ones. That delete reaches the genre and chart
 * rows through foreign-key cascades, which is why opening turns enforcement on. A failed write
 * rolls back what is still open and returns the first error.
 */
#include "library/index.hpp"

#include "core/sqlite/probe.hpp"
#include "core/sqlite/view.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace tavelark::library {

namespace sqlite = core::sqlite;

namespace {

// The statements of the one schema step. SQLite stores each CREATE INDEX
// text as written here, spacing included, without its final semicolon.
constexpr std::string_view schema_v1 = R"(CREATE TABLE song (
    song_id       TEXT PRIMARY KEY,
    folder        TEXT NOT NULL,
    title         TEXT NOT NULL,
    artist        TEXT,
    album         TEXT,
    release_year  INTEGER,
    language      TEXT,
    duration_s    REAL,
    bpm           REAL,
    key_tonic     INTEGER,
    key_minor     INTEGER,
    energy        REAL,
    loudness_lufs REAL,
    has_lyrics    INTEGER NOT NULL DEFAULT 0,
    has_vocals    INTEGER,
    chart_hash    TEXT,
    chart_version INTEGER,
    imported_at   INTEGER NOT NULL,
    updated_at    INTEGER NOT NULL,
    schema_seen   INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE song_genre (
    song_id TEXT NOT NULL REFERENCES song(song_id) ON DELETE CASCADE,
    genre   TEXT NOT NULL,
    rank    INTEGER NOT NULL,
    PRIMARY KEY (song_id, genre)
) WITHOUT ROWID;
CREATE TABLE song_chart (
    song_id       TEXT NOT NULL REFERENCES song(song_id) ON DELETE CASCADE,
    instrument    INTEGER NOT NULL,
    difficulty    INTEGER NOT NULL,
    note_count    INTEGER NOT NULL,
    sustain_count INTEGER NOT NULL,
    chord_count   INTEGER NOT NULL,
    nps           REAL,
    peak_nps      REAL,
    PRIMARY KEY (song_id, instrument, difficulty)
) WITHOUT ROWID;
CREATE INDEX ix_song_bpm      ON song(bpm)         WHERE bpm IS NOT NULL;
CREATE INDEX ix_song_imported ON song(imported_at);
CREATE INDEX ix_song_duration ON song(duration_s)  WHERE duration_s IS NOT NULL;
CREATE INDEX ix_song_artist   ON song(artist, title);
CREATE INDEX ix_genre_name    ON song_genre(genre, song_id);
CREATE INDEX ix_chart_density ON song_chart(difficulty, note_count);
)";

// A step's position is its number: a database at `user_version` 0 is due element 0, which takes it
// to 1. New steps belong at the end, because a file already at 1 will not run element 0 again,
// even if its text changes.
constexpr std::array<Migration, 1> migrations{{
    {"songs, their genres and their charts", schema_v1},
}};

constexpr std::string_view called = "a song index";

// Probing uses the same step list that `open` later hands to `prepare`, so the check and the
// upgrade work from one definition of the schema.
constexpr sqlite::Schema index_schema{.called = called, .steps = migrations};

// The parameter numbers follow the column list. A new column needs its own number here and a bind
// of that number in `put_rows`.
constexpr std::string_view insert_song =
    "INSERT INTO song (song_id, folder, title, artist, album, release_year, language, "
    "duration_s, bpm, key_tonic, key_minor, energy, loudness_lufs, has_lyrics, has_vocals, "
    "chart_hash, chart_version, imported_at, updated_at, schema_seen) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20)";
// REPLACE lets a genre repeated within one document overwrite its earlier row under the key
// (song_id, genre) instead of failing the whole write.
constexpr std::string_view insert_genre =
    "INSERT OR REPLACE INTO song_genre (song_id, genre, rank) VALUES (?1, ?2, ?3)";
constexpr std::string_view insert_chart =
    "INSERT OR REPLACE INTO song_chart (song_id, instrument, difficulty, note_count, "
    "sustain_count, chord_count, nps, peak_nps) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

using Done = std::expected<void, sqlite::Error>;

// A statement reports through `std::expected`; `Binder` keeps the first
// failure of a run of binds so that the list reads like the column table.
class Binder {
public:
    // The statement is held by reference, so it must outlive the binder.
    explicit Binder(sqlite::Statement& statement) : statement_(statement) {}

    Binder& integer(int index, std::int64_t value) { return keep(statement_.bind(index, value)); }
    // An empty optional becomes SQL NULL, which keeps a missing number apart from a real 0.
    Binder& integer(int index, const std::optional<std::int64_t>& value) {
        if (!value) {
            return keep(statement_.bind_null(index));
        }
        return integer(index, *value);
    }
    // Three states are kept: true is stored as 1, false as 0 and unknown as NULL.
    Binder& flag(int index, const std::optional<bool>& value) {
        if (!value) {
            return keep(statement_.bind_null(index));
        }
        return integer(index, std::int64_t{*value ? 1 : 0});
    }
    Binder& real(int index, const std::optional<double>& value) {
        if (!value) {
            return keep(statement_.bind_null(index));
        }
        return keep(statement_.bind(index, *value));
    }
    Binder& text(int index, std::string_view value) { return keep(statement_.bind(index, value)); }
    // Without this overload a `std::string` argument would be ambiguous, as it converts equally
    // well to a string view and to an optional string.
    Binder& text(int index, const std::string& value) {
        return text(index, std::string_view(value));
    }
    Binder& text(int index, const std::optional<std::string>& value) {
        return value ? text(index, *value) : keep(statement_.bind_null(index));
    }
    [[nodiscard]] Done done() const { return result_; }

private:
    // Later binds still run after a failure, but their results are dropped: if binds 3 and 7 fail,
    // `done` returns the error of bind 3. Nothing is reported until `done` is called, so callers
    // check it before running the statement.
    Binder& keep(Done result) {
        if (result_ && !result) {
            result_ = std::move(result);
        }
        return *this;
    }
    sqlite::Statement& statement_;
    Done result_;
};

// SQLite integers are signed 64-bit, so a stamp above 2^63 - 1 is held at that maximum; a plain
// cast would turn it negative and sort it before every real stamp.
std::int64_t capped(std::uint64_t stamp_ms) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(stamp_ms < max ? stamp_ms : max);
}

// Meant for integer types: a floating value passed here would lose its fraction. An empty optional
// stays empty and ends up as NULL.
template <class T> std::optional<std::int64_t> widened(const std::optional<T>& value) {
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

std::optional<double> widened(const std::optional<float>& value) {
    if (!value) {
        return std::nullopt;
    }
    return static_cast<double>(*value);
}

// No artists gives NULL rather than an empty text; "A" and "B" give "A, B". `resolve` compares
// against this joined text, so a caller has to name several artists in the same form and order.
std::optional<std::string> joined_artists(const std::vector<std::string>& artists) {
    if (artists.empty()) {
        return std::nullopt;
    }
    std::string text = artists.front();
    for (std::size_t i = 1; i < artists.size(); ++i) {
        text += ", ";
        text += artists[i];
    }
    return text;
}

// Keeps only the value and drops the rest of the `Sourced` wrapper, which has no column in the
// index.
template <class T> std::optional<T> value_of(const std::optional<Sourced<T>>& sourced) {
    if (!sourced) {
        return std::nullopt;
    }
    return sourced->value;
}

// Runs one statement of no rows, kept prepared with the connection.
Done run_cached(sqlite::Connection& connection, std::string_view sql) {
    auto statement = connection.cached(sql);
    if (!statement) {
        return std::unexpected(statement.error());
    }
    return (*statement)->run();
}

// SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK would
// then fail; autocommit being off shows that one is still open. The result of the ROLLBACK is
// ignored so that the caller sees the error that caused it.
Done rollback_if_open(sqlite::Connection& connection, sqlite::Error error) {
    if (!connection.is_autocommit()) {
        (void)connection.execute("ROLLBACK");
    }
    return std::unexpected(std::move(error));
}

// Returns the number unchecked, negative values included; each caller applies its own range test.
// A query without a row counts as version 0, the value a new database has.
std::expected<std::int64_t, sqlite::Error> read_user_version(sqlite::Connection& connection) {
    auto query = connection.prepare("PRAGMA user_version");
    if (!query) {
        return std::unexpected(query.error());
    }
    auto row = query->step();
    if (!row) {
        return std::unexpected(row.error());
    }
    if (!*row) {
        return 0;
    }
    return query->integer(0);
}

} // namespace

std::span<const Migration> index_migrations() noexcept {
    return migrations;
}

std::expected<Index, sqlite::Error> Index::open(const std::filesystem::path& path) {
    // NOMUTEX leaves out SQLite's own lock on the connection, so the caller must keep an `Index`
    // to one thread at a time.
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // Another program's database is no index: taking it for an empty one
    // would add the index's tables to it, switch its journal, checkpoint its
    // log or replay its journal. It is looked at first without a byte
    // changed, and only then opened to write.
    if (auto found = sqlite::probe(path, flags, index_schema); !found) {
        // This kind of error ends in advice on what to drop, so the added words complete the
        // sentence for the user. The code is kept, and other errors pass through unchanged.
        if (sqlite::is_not_ours_to_write(found.error())) {
            return std::unexpected(
                sqlite::Error{found.error().code, found.error().text + " to index here"});
        }
        return std::unexpected(found.error());
    }
    auto connection = sqlite::Connection::open(path, flags);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    // WAL with NORMAL syncing: a commit survives the program's end at any
    // point, and costs no sync of the file.
    // An index this connection may only read (a protected file)
    // keeps its journal: switching it would be a write, and the backfill
    // only reads the index.
    if (auto journal = connection->use_wal();
        !journal && (journal.error().code & 0xff) != SQLITE_READONLY) {
        return std::unexpected(journal.error());
    }
    if (auto synchronous = connection->execute("PRAGMA synchronous = NORMAL"); !synchronous) {
        return std::unexpected(synchronous.error());
    }
    // Runs last, once the journal mode is settled, because the steps are the first writes of the
    // index's own tables. The connection moves into the `Index` only after this succeeds; on an
    // earlier return it is closed by its destructor.
    if (auto version = prepare(*connection, migrations); !version) {
        return std::unexpected(version.error());
    }
    return Index(std::move(*connection));
}

std::expected<Index, sqlite::Error> Index::open_to_read(const std::filesystem::path& path) {
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const auto file = sqlite::file_of(path, flags);
    struct stat info {};
    // A path that cannot be resolved or a file that cannot be examined, for instance one not yet
    // made, takes the same route as the user's own file, so `open` can create it or report the
    // error.
    if (!file || ::stat(file->c_str(), &info) != 0 || info.st_uid == ::geteuid()) {
        auto writable = sqlite::probe(path, flags, index_schema);
        // Only the refusal to write leads on to the view. Any other probe error goes to `open`,
        // which probes again and returns it.
        if (writable || !sqlite::is_not_ours_to_write(writable.error())) {
            return open(path);
        }
    }
    // Another user's index: what a reader made beside it ("-wal", "-shm")
    // would be the reader's, and the owner's next write would fail on them.
    // So is one holding what acts inside a write (a trigger of the user's):
    // the open to write refuses it. Either is read through the view, where
    // it lies, and a missing step of its schema is made in memory alone,
    // never committed.
    if (auto found = sqlite::probe(path, flags, index_schema, sqlite::Use::Read); !found) {
        return std::unexpected(found.error());
    }
    auto connection = sqlite::open_view(*file, true);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    if (auto on = connection->execute("PRAGMA foreign_keys = ON"); !on) {
        return std::unexpected(on.error());
    }
    auto version = read_user_version(*connection);
    if (!version) {
        return std::unexpected(version.error());
    }
    if (*version >= 0 && static_cast<std::uint64_t>(*version) < migrations.size()) {
        // This transaction stays open in the returned `Index`, since ending it would drop the
        // tables just made. `user_version` is not raised here, so `version` still reports the
        // number stored in the file.
        Done applied = connection->execute("BEGIN DEFERRED");
        for (auto k = static_cast<std::size_t>(*version); applied && k < migrations.size(); ++k) {
            applied = connection->execute(migrations[k].sql);
        }
        if (!applied) {
            return std::unexpected(applied.error());
        }
    }
    return Index(std::move(*connection));
}

std::expected<std::uint32_t, sqlite::Error> Index::prepare(sqlite::Connection& connection,
                                                           std::span<const Migration> steps) {
    if (auto on = connection.execute("PRAGMA foreign_keys = ON"); !on) {
        return std::unexpected(on.error());
    }
    auto version = read_user_version(connection);
    if (!version) {
        return std::unexpected(version.error());
    }
    if (*version < 0) {
        return std::unexpected(sqlite::Error{SQLITE_MISMATCH, "user_version is negative: " +
                                                                  std::to_string(*version)});
    }
    // The version read before is only a first answer: each step reads it
    // again under the write lock, where another run may have moved it.
    for (bool due = static_cast<std::uint64_t>(*version) < steps.size(); due;) {
        Done applied = connection.execute("BEGIN IMMEDIATE");
        if (applied) {
            // The shape is built from the steps passed in, not from `index_schema`, so the check
            // fits whatever list the caller gave. It runs under the write lock, so no other
            // connection can change the tables between the check and the step.
            const sqlite::Schema shape{.called = called, .steps = steps};
            if (auto found = sqlite::recognise(connection, shape); !found) {
                applied = std::unexpected(found.error());
            }
        }
        std::expected<std::int64_t, sqlite::Error> now = 0;
        if (applied) {
            now = read_user_version(connection);
            if (!now) {
                applied = std::unexpected(now.error());
            }
        }
        // A version that another run has already moved to the end makes this false, and the step
        // is skipped. A failure makes it false too, but then the error return below ends the
        // method.
        due = applied && *now >= 0 && static_cast<std::uint64_t>(*now) < steps.size();
        if (due) {
            applied = connection.execute(steps[static_cast<std::size_t>(*now)].sql);
            if (applied) {
                applied = connection.execute("PRAGMA user_version = " + std::to_string(*now + 1));
            }
        }
        if (applied) {
            applied = connection.execute("COMMIT");
        }
        if (!applied) {
            // Only the current step is undone; earlier passes have committed and stay, so a later
            // call resumes at the failed step.
            return std::unexpected(rollback_if_open(connection, applied.error()).error());
        }
    }
    // Read again because this run or another may have raised it since the first reading. It may
    // also exceed the number of steps, and such a database is accepted as it is.
    version = read_user_version(connection);
    if (!version) {
        return std::unexpected(version.error());
    }
    if (*version < 0 || *version > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(sqlite::Error{SQLITE_MISMATCH, "user_version is out of range: " +
                                                                  std::to_string(*version)});
    }
    return static_cast<std::uint32_t>(*version);
}

std::expected<void, sqlite::Error> Index::put(const SongDoc& doc, std::string_view folder) {
    // DEFERRED takes no lock yet. The delete in `put_rows` is the first statement to ask for the
    // write lock, so a busy index fails there with nothing changed.
    if (Done begun = run_cached(connection_, "BEGIN DEFERRED"); !begun) {
        return rollback_if_open(connection_, begun.error());
    }
    if (Done rows = put_rows(doc, folder); !rows) {
        return rollback_if_open(connection_, rows.error());
    }
    if (Done committed = run_cached(connection_, "COMMIT"); !committed) {
        // A COMMIT that fails because the database is busy leaves the transaction open, so it is
        // rolled back here; otherwise the next BEGIN on this connection would fail.
        return rollback_if_open(connection_, committed.error());
    }
    return {};
}

std::expected<void, sqlite::Error>
Index::replace_all(std::span<const std::pair<SongDoc, std::string>> documents) {
    // IMMEDIATE: the write lock is taken before the first row goes, so a
    // busy index fails here rather than half way.
    if (Done begun = run_cached(connection_, "BEGIN IMMEDIATE"); !begun) {
        return rollback_if_open(connection_, begun.error());
    }
    // Cascades empty the genre and chart tables along with this one, so they need no delete of
    // their own.
    if (Done cleared = run_cached(connection_, "DELETE FROM song"); !cleared) {
        return rollback_if_open(connection_, cleared.error());
    }
    for (const auto& [doc, folder] : documents) {
        // If two documents share a song id, the later one wins, because `put_rows` first deletes
        // the rows the earlier one left.
        if (Done rows = put_rows(doc, folder); !rows) {
            return rollback_if_open(connection_, rows.error());
        }
    }
    if (Done committed = run_cached(connection_, "COMMIT"); !committed) {
        return rollback_if_open(connection_, committed.error());
    }
    return {};
}

// Opens no transaction itself: `put` and `replace_all` must have begun one, since a failure half
// way would otherwise leave a song with only part of its rows. The song row goes in before its
// genres and charts, which refer to it by foreign key.
std::expected<void, sqlite::Error> Index::put_rows(const SongDoc& doc, std::string_view folder) {
    const std::string& song_id = doc.identity.song_id;
    {
        // Deleting first also clears genres and charts the new document no longer has, which an
        // update of the song row would leave behind. For an id not yet stored it removes nothing
        // and is no error.
        auto remove = connection_.cached("DELETE FROM song WHERE song_id = ?1");
        if (!remove) {
            return std::unexpected(remove.error());
        }
        if (Done bound = Binder(**remove).text(1, song_id).done(); !bound) {
            return bound;
        }
        if (Done removed = (*remove)->run(); !removed) {
            return removed;
        }
    }
    {
        auto insert = connection_.cached(insert_song);
        if (!insert) {
            return std::unexpected(insert.error());
        }
        // The two key columns are set together or are both NULL: tonic 9 in minor gives
        // `key_tonic` 9 and `key_minor` 1.
        const std::optional<Key> key = value_of(doc.musical.key);
        // Points into `doc` without copying and is null when there are no features; energy and
        // loudness are then both NULL.
        const Features* features = doc.features ? &*doc.features : nullptr;
        Binder bind(**insert);
        // Each number must match its column in `insert_song`. A document without lyrics stores 0
        // in `has_lyrics`, as that column is NOT NULL, while `has_vocals` may be NULL when nothing
        // is known.
        bind.text(1, song_id)
            .text(2, folder)
            .text(3, doc.identity.title.value)
            .text(4, joined_artists(doc.identity.artists))
            .text(5, value_of(doc.identity.album))
            .integer(6, widened(value_of(doc.descriptive.release_year)))
            .text(7, value_of(doc.descriptive.language))
            .real(8, doc.musical.duration_s)
            .real(9, value_of(doc.musical.bpm))
            .integer(10, key ? std::optional<std::int64_t>(key->tonic) : std::nullopt)
            .flag(11, key ? std::optional<bool>(key->mode == Mode::Minor) : std::nullopt)
            .real(12, features ? widened(features->energy) : std::nullopt)
            .real(13, features ? widened(features->loudness_lufs) : std::nullopt)
            .integer(14, std::int64_t{doc.lyrics && doc.lyrics->has_lyrics ? 1 : 0})
            .flag(15, doc.vocals ? doc.vocals->has_vocals : std::nullopt)
            .text(16, doc.gameplay.chart_hash)
            .integer(17, widened(doc.gameplay.chart_version))
            .integer(18, capped(doc.lifecycle.imported_at))
            .integer(19, capped(doc.lifecycle.updated_at))
            .integer(20, std::int64_t{doc.schema_version});
        if (Done bound = bind.done(); !bound) {
            return bound;
        }
        if (Done inserted = (*insert)->run(); !inserted) {
            return inserted;
        }
    }
    // Ranks count positions from 0, repeats included: rock, pop, rock leaves pop at 1 and rock at
    // 2, with no row at 0.
    std::int64_t rank = 0;
    for (const Sourced<std::string>& genre : doc.descriptive.genres) {
        auto insert = connection_.cached(insert_genre);
        if (!insert) {
            return std::unexpected(insert.error());
        }
        if (Done bound =
                Binder(**insert).text(1, song_id).text(2, genre.value).integer(3, rank).done();
            !bound) {
            return bound;
        }
        if (Done inserted = (*insert)->run(); !inserted) {
            return inserted;
        }
        ++rank;
    }
    for (const InstrumentCharts& part : doc.gameplay.charts) {
        for (const auto& [difficulty, stats] : part.difficulties) {
            auto insert = connection_.cached(insert_chart);
            if (!insert) {
                return std::unexpected(insert.error());
            }
            Binder bind(**insert);
            // Vocals is stored as instrument 1 and any other value as 0. Instrument and difficulty
            // are part of the primary key, so changing either number would make old and new rows
            // disagree until the index is rebuilt.
            bind.text(1, song_id)
                .integer(2, std::int64_t{part.instrument == Instrument::Vocals ? 1 : 0})
                .integer(3, std::int64_t{core::index(difficulty)})
                .integer(4, std::int64_t{stats.note_count})
                .integer(5, std::int64_t{stats.sustain_count})
                .integer(6, std::int64_t{stats.chord_count})
                .real(7, widened(stats.notes_per_second))
                .real(8, widened(stats.peak_notes_per_second));
            if (Done bound = bind.done(); !bound) {
                return bound;
            }
            if (Done inserted = (*insert)->run(); !inserted) {
                return inserted;
            }
        }
    }
    return {};
}

std::expected<std::optional<Resolved>, sqlite::Error>
Index::resolve(std::string_view chart_hash, std::string_view title, std::string_view artist) {
    // Any failure of the chart-hash query falls through to the name: a
    // session can still be matched by what it names.
    if (auto by_chart = connection_.cached("SELECT song_id FROM song WHERE chart_hash = ?1")) {
        // An error, no row or an unreadable id all lead on to the name query, so a chart that has
        // changed since the play does not prevent a match.
        if ((*by_chart)->bind(1, chart_hash)) {
            if (auto row = (*by_chart)->step(); row && *row) {
                if (auto song_id = (*by_chart)->text(0)) {
                    return Resolved{std::move(*song_id), MatchedBy::Chart};
                }
            }
        }
    }
    // Two rows are enough to tell a single match from several, so the query stops there. IFNULL
    // turns a missing artist into an empty text, because NULL compares equal to nothing in SQL.
    auto by_name = connection_.cached("SELECT song_id FROM song WHERE title = ?1 COLLATE NOCASE "
                                      "AND IFNULL(artist,'') = ?2 COLLATE NOCASE LIMIT 2");
    if (!by_name) {
        return std::unexpected(by_name.error());
    }
    if (Done bound = Binder(**by_name).text(1, title).text(2, artist).done(); !bound) {
        return std::unexpected(bound.error());
    }
    std::optional<std::string> first;
    std::size_t rows = 0;
    while (true) {
        auto row = (*by_name)->step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            break;
        }
        auto song_id = (*by_name)->text(0);
        if (!song_id) {
            return std::unexpected(song_id.error());
        }
        // Only the first id is kept; the count decides afterwards whether it may be used.
        if (rows++ == 0) {
            first = std::move(*song_id);
        }
    }
    // With 0 rows there is no match, and with 2 the name is ambiguous; both give an empty result
    // rather than an error, so a play is not credited to a guessed song.
    if (rows != 1) {
        return std::optional<Resolved>{};
    }
    return Resolved{std::move(*first), MatchedBy::Name};
}

std::expected<std::uint32_t, sqlite::Error> Index::version() {
    auto version = read_user_version(connection_);
    if (!version) {
        return std::unexpected(version.error());
    }
    // The range is tested before the cast, which would otherwise wrap: -1 would come back as
    // 4294967295.
    if (*version < 0 || *version > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(sqlite::Error{SQLITE_MISMATCH, "user_version is out of range: " +
                                                                  std::to_string(*version)});
    }
    return static_cast<std::uint32_t>(*version);
}

} // namespace tavelark::library
