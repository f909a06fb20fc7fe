#include "telemetry/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace tavelark::telemetry::schema {

// Position carries meaning: entry n - 1 takes a store from version n - 1 to n. A store at version
// 2 runs only the third entry, so an edit to an earlier one never reaches it; changes go in as new
// entries at the end. `song_id` may be NULL, which keeps older session rows valid.
const std::array<Migration, 3> migrations{{
    {"sessions, events and player notes", R"sql(
CREATE TABLE gameplay_session (
    session_id         INTEGER PRIMARY KEY,
    uid                TEXT    NOT NULL UNIQUE,
    started_ms         INTEGER NOT NULL,
    ended_ms           INTEGER,
    title              TEXT    NOT NULL,
    artist             TEXT    NOT NULL,
    genre              TEXT,
    chart_hash         TEXT    NOT NULL,
    chart_file         TEXT,
    difficulty         INTEGER NOT NULL,
    player_slot        INTEGER NOT NULL,
    player_id          INTEGER,
    game_version       TEXT    NOT NULL,
    chart_format       INTEGER NOT NULL,
    generator_version  TEXT,
    scoring_version    INTEGER NOT NULL,
    analysis_version   INTEGER,
    vocal_version      INTEGER,
    telemetry_schema   INTEGER NOT NULL,
    detail             INTEGER NOT NULL,
    input_device       INTEGER NOT NULL,
    input_offset_ms    REAL,
    video_offset_ms    REAL,
    mic_offset_ms      REAL,
    tap_mode           INTEGER NOT NULL,
    no_fail            INTEGER NOT NULL,
    practice           INTEGER NOT NULL,
    autopilot          INTEGER NOT NULL,
    completion         INTEGER NOT NULL DEFAULT 0,
    notes_total        INTEGER NOT NULL,
    dropped_events     INTEGER NOT NULL DEFAULT 0,
    telemetry_complete INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE gameplay_event (
    session_id   INTEGER NOT NULL REFERENCES gameplay_session(session_id) ON DELETE CASCADE,
    sequence     INTEGER NOT NULL,
    song_time_us INTEGER,
    event_type   INTEGER NOT NULL,
    note_index   INTEGER,
    action       INTEGER,
    delta_us     INTEGER,
    rating       INTEGER,
    value        INTEGER,
    flags        INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (session_id, sequence)
) WITHOUT ROWID;
CREATE TABLE session_note (
    session_id INTEGER NOT NULL REFERENCES gameplay_session(session_id) ON DELETE CASCADE,
    written_ms INTEGER NOT NULL,
    kind       INTEGER NOT NULL,
    value      INTEGER,
    text       TEXT
);
CREATE INDEX ix_event_note ON gameplay_event(session_id, note_index) WHERE note_index IS NOT NULL;
CREATE INDEX ix_event_type ON gameplay_event(event_type, session_id);
CREATE INDEX ix_sess_chart ON gameplay_session(chart_hash, difficulty, started_ms);
CREATE INDEX ix_sess_song ON gameplay_session(title, artist, started_ms);
CREATE INDEX ix_sess_gen ON gameplay_session(generator_version, chart_hash);
CREATE INDEX ix_note_session ON session_note(session_id);
)sql"},
    {"what the analysis said at each chart note", R"sql(
CREATE TABLE note_context (
    chart_hash TEXT    NOT NULL,
    difficulty INTEGER NOT NULL,
    note_index INTEGER NOT NULL,
    onset      INTEGER NOT NULL,
    energy     INTEGER NOT NULL,
    brightness INTEGER NOT NULL,
    bar_phase  INTEGER NOT NULL,
    repeat_id  INTEGER NOT NULL,
    flags      INTEGER NOT NULL,
    PRIMARY KEY (chart_hash, difficulty, note_index)
) WITHOUT ROWID;
)sql"},
    {"the song a session belongs to", R"sql(
ALTER TABLE gameplay_session ADD COLUMN song_id TEXT;
CREATE INDEX ix_sess_song_id ON gameplay_session(song_id, started_ms) WHERE song_id IS NOT NULL;
)sql"},
}};

// Names come in table order, so `song_id` is last for `gameplay_session`. A table the steps do not
// create gives an empty list, not an error.
std::expected<std::vector<std::string>, core::sqlite::Error> columns(std::string_view table) {
    auto memory =
        core::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    if (!memory) {
        return std::unexpected(std::move(memory.error()));
    }
    for (const Migration& step : migrations) {
        if (auto done = memory->execute(step.sql); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    auto query = memory->prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!query) {
        return std::unexpected(std::move(query.error()));
    }
    if (auto bound = query->bind(1, table); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<std::string> out;
    // An empty `row` is a failure, while false inside it means that no rows are left.
    for (;;) {
        auto row = query->step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return out;
        }
        auto name = query->text(0);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        out.push_back(std::move(*name));
    }
}

std::expected<std::uint32_t, core::sqlite::Error>
user_version(core::sqlite::Connection& connection) {
    auto statement = connection.prepare("PRAGMA user_version");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    auto row = statement->step();
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
        return std::unexpected(core::sqlite::Error{0, "query returned no rows"});
    }
    auto version = statement->integer_in(0, 0, std::numeric_limits<std::uint32_t>::max());
    if (!version) {
        return std::unexpected(std::move(version.error()));
    }
    return static_cast<std::uint32_t>(*version);
}

const core::sqlite::Schema own{.called = "a telemetry store", .steps = migrations};

// Inside a caller's transaction this joins it and leaves commit and rollback to the caller, who
// must roll back after an error or may keep only some of the steps.
std::expected<std::uint32_t, core::sqlite::Error> apply(core::sqlite::Connection& connection,
                                                        std::span<const Migration> steps,
                                                        core::sqlite::Use use) {
    // A store at this version or past it needs no step, and no lock.
    if (auto first = user_version(connection); !first || *first >= steps.size()) {
        return first;
    }
    // Every missing step in one transaction: a store is at one version of
    // the schema or another, never between two. The write lock is taken
    // before the version is read again, so that a second writer reads what
    // the first made.
    const bool outermost = connection.is_autocommit();
    // Starts as success, so the stages below also run when no BEGIN is needed; SQLite does not
    // nest transactions.
    std::expected<void, core::sqlite::Error> done;
    if (outermost) {
        done = connection.execute("BEGIN IMMEDIATE");
    }
    std::expected<std::uint32_t, core::sqlite::Error> version = 0U;
    if (done) {
        // Checked under the lock and before the first step, so a rejected database is left
        // unchanged.
        const core::sqlite::Schema shape{.called = own.called, .steps = steps};
        if (auto found = core::sqlite::recognise(connection, shape, use); !found) {
            done = std::unexpected(std::move(found.error()));
        }
    }
    if (done) {
        // Two writers may both have read version 2 above. The first moves the store to 3; the
        // second then reads 3 here and runs nothing, where the old value would make it add
        // `song_id` twice.
        version = user_version(connection);
        if (!version) {
            done = std::unexpected(version.error());
        }
    }
    if (done && *version < steps.size()) {
        // From version 1 with three steps, n takes 2 and 3 and runs `steps[1]` and `steps[2]`; the
        // first failure ends the loop.
        for (std::size_t n = static_cast<std::size_t>(*version) + 1; done && n <= steps.size();
             ++n) {
            done = connection.execute(steps[n - 1].sql);
        }
        // The version is the last step's own number, never a value from
        // outside.
        if (done) {
            // The number is stored in the database itself, so a rollback undoes it together with
            // the steps.
            done = connection.execute(fmt::format("PRAGMA user_version = {}", steps.size()));
        }
    }
    if (done && outermost) {
        done = connection.execute("COMMIT");
    }
    if (!done) {
        // SQLite ends the transaction itself after some errors, and a failed BEGIN opened none, so
        // there may be nothing to roll back. A failed COMMIT can leave it open.
        if (outermost && !connection.is_autocommit()) {
            // The step's own error is the one to report.
            (void)connection.execute("ROLLBACK");
        }
        return std::unexpected(std::move(done.error()));
    }
    // Read back because another writer may have taken the store past `steps.size()`.
    return user_version(connection);
}

} // namespace tavelark::telemetry::schema
