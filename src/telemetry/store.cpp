/*
 * Opens the telemetry database to write or to read, and stores and loads play sessions with their
 * events, notes and note contexts through cached statements. `begin` makes a session's row and
 * returns the id that `append`, `add_note` and `finish` then carry. Writes of several rows go
 * through `atomically`, which nests inside a caller's transaction; `write_whole` puts a migration
 * in the same unit as the work. Rows are read by column position, so the query texts and the code
 * that reads them must change together.
 */
#include "telemetry/store.hpp"

#include "core/fs.hpp"
#include "core/sqlite/probe.hpp"
#include "core/sqlite/view.hpp"
#include "telemetry/schema.hpp"
#include "telemetry/sql.hpp"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <type_traits>

namespace tavelark::telemetry {

// `read_session` reads these columns by position, 0 for `session_id` to 32 for `song_id`, so a new
// column belongs at the end and in both places. The text stops after the table's name so that
// callers can append their own WHERE or ORDER BY.
const std::string_view session_query =
    "SELECT session_id, uid, started_ms, ended_ms, title, artist, genre, chart_hash, chart_file, "
    "difficulty, player_slot, player_id, game_version, chart_format, generator_version, "
    "scoring_version, analysis_version, vocal_version, telemetry_schema, detail, input_device, "
    "input_offset_ms, video_offset_ms, mic_offset_ms, tap_mode, no_fail, practice, autopilot, "
    "completion, notes_total, dropped_events, telemetry_complete, song_id FROM gameplay_session";

namespace {

// The parameters follow the order of the values in `begin`: `song_id` is ?7 here though it comes
// last in `session_query`. `ended_ms`, `completion`, `dropped_events` and `telemetry_complete` are
// left out and hold the table's defaults until `finish` sets them.
constexpr std::string_view insert_session =
    "INSERT INTO gameplay_session (uid, started_ms, title, artist, genre, chart_hash, song_id, "
    "chart_file, difficulty, player_slot, player_id, game_version, chart_format, "
    "generator_version, scoring_version, analysis_version, vocal_version, telemetry_schema, "
    "detail, input_device, input_offset_ms, video_offset_ms, mic_offset_ms, tap_mode, no_fail, "
    "practice, autopilot, notes_total) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)";
// OR REPLACE makes a row that hits a uniqueness conflict take the place of the older one, where a
// plain INSERT would fail and undo the whole batch in `append`.
constexpr std::string_view insert_event =
    "INSERT OR REPLACE INTO gameplay_event (session_id, sequence, song_time_us, event_type, "
    "note_index, action, delta_us, rating, value, flags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10)";
// `practice OR ?6` can turn the flag on but not off: a session begun with 1 and ended with 0 stays
// 1, and one begun with 0 and ended with 1 becomes 1.
constexpr std::string_view update_end =
    "UPDATE gameplay_session SET ended_ms = ?2, completion = ?3, dropped_events = ?4, "
    "telemetry_complete = ?5, practice = practice OR ?6 WHERE session_id = ?1";
constexpr std::string_view insert_note =
    "INSERT INTO session_note (session_id, written_ms, kind, value, text) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view delete_context =
    "DELETE FROM note_context WHERE chart_hash = ?1 AND difficulty = ?2";
constexpr std::string_view insert_context =
    "INSERT INTO note_context (chart_hash, difficulty, note_index, onset, energy, brightness, "
    "bar_phase, repeat_id, flags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view update_song =
    "UPDATE gameplay_session SET song_id = ?2 WHERE session_id = ?1";
constexpr std::string_view select_events =
    "SELECT sequence, song_time_us, event_type, note_index, action, delta_us, rating, value, "
    "flags FROM gameplay_event WHERE session_id = ?1 ORDER BY sequence";
constexpr std::string_view select_notes =
    "SELECT kind, value, text FROM session_note WHERE session_id = ?1 ORDER BY written_ms, rowid";

using sql::Value;
using sql::value_of;

// Runs a prepared write with `values` bound.
std::expected<void, Error> write(sql::Connection& connection, std::string_view text,
                                 std::initializer_list<Value> values) {
    auto statement = sql::cached(connection, text);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    return sql::run(**statement, values);
}

// Clamps a signed column to the unsigned field it fills: −5 reads as 0, where a bare cast would
// give a number near 2^64.
std::uint64_t not_negative(std::int64_t v) {
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

} // namespace

// `row` must stand on a row of `session_query`, or of a text that starts with it. Fields are read
// without a test after each one: `c` keeps the first misfit while the rest are still read, and the
// test at the end throws the half-filled session away.
std::expected<StoredSession, Error> read_session(const sql::Statement& row) {
    sql::Columns c(row);
    StoredSession s;
    s.session_id = c.integer<std::int64_t>(0);
    s.row.uid = c.text(1);
    s.row.started_ms = not_negative(c.integer<std::int64_t>(2));
    if (const auto ended = c.optional_integer<std::int64_t>(3)) {
        s.ended_ms = not_negative(*ended);
    }
    s.row.title = c.text(4);
    s.row.artist = c.text(5);
    s.row.genre = c.optional_text(6);
    s.row.chart_hash = c.text(7);
    s.row.chart_file = c.optional_text(8);
    // The target type sets the accepted range: a stored difficulty of 300 does not fit 8 bits and
    // fails the row instead of wrapping to 44.
    s.row.difficulty = c.integer<std::uint8_t>(9);
    s.row.player_slot = c.integer<std::uint8_t>(10);
    s.row.player_id = c.optional_integer<std::int64_t>(11);
    s.row.provenance.game_version = c.text(12);
    s.row.provenance.chart_format = c.integer<std::uint32_t>(13);
    s.row.provenance.generator_version = c.optional_text(14);
    s.row.provenance.scoring_version = c.integer<std::uint32_t>(15);
    s.row.provenance.analysis_version = c.optional_integer<std::uint32_t>(16);
    s.row.provenance.vocal_version = c.optional_integer<std::uint32_t>(17);
    s.row.telemetry_schema = c.integer<std::uint32_t>(18);
    s.row.detail = detail_from_code(c.integer<std::int64_t>(19));
    s.row.input_device = input_device_from_code(c.integer<std::int64_t>(20));
    s.row.input_offset_ms = c.optional_float(21);
    s.row.video_offset_ms = c.optional_float(22);
    s.row.mic_offset_ms = c.optional_float(23);
    s.row.tap_mode = c.boolean(24);
    s.row.no_fail = c.boolean(25);
    s.row.practice = c.boolean(26);
    s.row.autopilot = c.boolean(27);
    s.completion = completion_from_code(c.integer<std::int64_t>(28));
    s.row.notes_total = c.integer<std::uint32_t>(29);
    s.dropped_events = c.integer<std::uint32_t>(30);
    s.telemetry_complete = c.boolean(31);
    s.row.song_id = c.optional_text(32);
    if (auto fits = c.status(); !fits) {
        return std::unexpected(std::move(fits.error()));
    }
    return s;
}

namespace {

// A store under a path one of whose folders is a file can never be there:
// the file system's error, for a command that reads as for one that writes.
std::expected<void, Error> reachable(const std::filesystem::path& path, int flags) {
    const auto file = core::sqlite::file_of(path, flags);
    struct stat info {};
    // Only ENOTDIR is an error here. A missing file (ENOENT) passes, because `open` creates it and
    // `open_to_read` reads it as empty. `errno` is read only once `stat` has failed, as it is not
    // meaningful otherwise.
    if (file && ::stat(file->c_str(), &info) != 0 && errno == ENOTDIR) {
        return std::unexpected(Error::of(core::OsError::from_errno(ENOTDIR, *file)));
    }
    return {};
}

// Whether this process may write beside the store: the file itself and its
// folder, where SQLite makes the "-wal" and "-shm" of a reader.
bool may_write_beside(const std::filesystem::path& file) {
    // A bare name such as `store.db` has an empty parent, which `access` would reject, so the
    // current folder stands in for it.
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    return ::access(file.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) == 0;
}

// Whether this process owns the store's file: one that does not makes
// nothing beside it.
bool owns(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

} // namespace

// Opens a store to write. The path is checked first, folders are made next, then the connection is
// opened and set up, and the schema comes last, once the settings hold. With a `migrate` other
// than `AtOpen` the schema is left as found, for `migrate` or `write_whole` to bring up to date.
std::expected<Store, Error> Store::open(const std::filesystem::path& path, Origin origin,
                                        Migrate migrate, std::string_view doing) {
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (auto reached = reachable(path, flags); !reached) {
        return std::unexpected(std::move(reached.error()));
    }
    // Another program's database (or a FIFO, a device) is refused before a
    // folder is made or a byte written: opening it to write would add the
    // store's tables, switch its journal and checkpoint its log. A copy of
    // another device's store is a file of our own making, in a work folder.
    if (origin == Origin::Own) {
        if (auto found = core::sqlite::probe(path, flags, schema::own); !found) {
            if (core::sqlite::is_not_ours_to_write(found.error())) {
                return std::unexpected(Error::unwritable(path, found.error().text, doing));
            }
            return sql::failed(std::move(found.error()));
        }
    }
    if (const auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = core::make_directories(parent); !made) {
            return std::unexpected(Error::of(std::move(made.error())));
        }
    }
    auto connection = sql::Connection::open(path, flags);
    if (!connection) {
        return sql::failed(std::move(connection.error()));
    }
    if (origin == Origin::Foreign) {
        if (auto distrusted = connection->distrust(); !distrusted) {
            return sql::failed(std::move(distrusted.error()));
        }
    }
    // Switching the journal is a write of its own, outside any transaction:
    // a caller that migrates with its work leaves the journal as it is, so
    // that its failure changes nothing.
    if (migrate == Migrate::AtOpen) {
        // The journal mode now in force is not inspected: a database that
        // stays in another mode is still usable.
        if (auto journal = connection->use_wal(); !journal) {
            return sql::failed(std::move(journal.error()));
        }
    }
    if (auto set = connection->execute("PRAGMA synchronous = NORMAL"); !set) {
        return sql::failed(std::move(set.error()));
    }
    // SQLite by default leaves foreign keys unenforced unless each connection asks, and ignores
    // this setting inside a transaction, so it is set before one can start.
    if (auto set = connection->execute("PRAGMA foreign_keys = ON"); !set) {
        return sql::failed(std::move(set.error()));
    }
    if (migrate == Migrate::AtOpen) {
        // Runs after the journal switch, since SQLite cannot change into WAL inside the
        // transaction that `apply` opens.
        if (auto applied = schema::apply(*connection, schema::migrations); !applied) {
            return sql::failed(std::move(applied.error()));
        }
    }
    return Store(std::move(*connection));
}

// Picks one of three connections: an empty database in memory, the file itself, or a view of it.
// All three then go through the same steps: a snapshot is begun, the version read, an older schema
// migrated inside the open transaction, and writing switched off. The migration is lost with the
// connection.
std::expected<Store, Error> Store::open_to_read(const std::filesystem::path& path) {
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (auto reached = reachable(path, flags); !reached) {
        return std::unexpected(std::move(reached.error()));
    }
    auto found = core::sqlite::probe(path, flags, schema::own, core::sqlite::Use::Read);
    if (!found) {
        return sql::failed(std::move(found.error()));
    }
    // A store that is not there holds nothing: it reads as an empty one,
    // and no file is made for it. A store that is there is opened in place
    // without SQLite's read-only flag: a read-only connection to a WAL
    // database leaves its "-wal" and "-shm" behind, where the last
    // connection to close removes them. Where this process may not write
    // beside it (a read-only folder, a protected file), or does not own it
    // (what it made beside the file would be its own, and the owner's next
    // write fails on them), it is read through the view instead, where it
    // lies: nothing is made beside it, and only the pages read are held.
    const bool empty = *found == core::sqlite::Found::Nothing;
    const auto file = core::sqlite::file_of(path, flags);
    const bool in_place = !empty && file && may_write_beside(*file) && owns(*file);
    auto connection = empty      ? sql::Connection::open(":memory:", flags | SQLITE_OPEN_MEMORY)
                      : in_place ? sql::Connection::open(path, flags)
                                 : core::sqlite::open_view(file.value_or(path), true);
    if (!connection) {
        return sql::failed(std::move(connection.error()));
    }
    // Everything the command reads, from its version on, is one snapshot of
    // the store: a transaction that stays open while the store is read and
    // ends when the connection closes, so that counts read one after another
    // go together while the game writes.
    const auto begin_snapshot = [](sql::Connection& opened) -> std::expected<void, Error> {
        if (auto set = opened.execute("PRAGMA foreign_keys = ON"); !set) {
            return sql::failed(std::move(set.error()));
        }
        // DEFERRED takes no lock yet; the snapshot is fixed by the first read that follows, which
        // is that of the version.
        if (auto begun = opened.execute("BEGIN DEFERRED"); !begun) {
            return sql::failed(std::move(begun.error()));
        }
        return {};
    };
    if (auto begun = begin_snapshot(*connection); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    auto version = schema::user_version(*connection);
    if (!version) {
        return sql::failed(std::move(version.error()));
    }
    // An older schema (or none) is read as the current one: its migration
    // is made inside that transaction, which is never committed. In place it
    // would need the write lock, which a writer may hold far longer than the
    // busy time-out; through the view it changes pages in memory alone.
    if (*version < schema::migrations.size() && in_place) {
        connection = core::sqlite::open_view(*file, true);
        if (!connection) {
            return sql::failed(std::move(connection.error()));
        }
        if (auto begun = begin_snapshot(*connection); !begun) {
            return std::unexpected(std::move(begun.error()));
        }
        // Read again because another process may have migrated the file between the two snapshots:
        // found at 2 the first time and at 3 now, it skips the migration below.
        version = schema::user_version(*connection);
        if (!version) {
            return sql::failed(std::move(version.error()));
        }
    }
    // `apply` finds the transaction open and commits nothing, so the store's file keeps its old
    // version. It writes tables, and therefore has to come before `query_only` is set.
    if (*version < schema::migrations.size()) {
        if (auto applied = schema::apply(*connection, schema::migrations, core::sqlite::Use::Read);
            !applied) {
            return sql::failed(std::move(applied.error()));
        }
    }
    // From here on the connection can only read.
    if (auto set = connection->execute("PRAGMA query_only = ON"); !set) {
        return sql::failed(std::move(set.error()));
    }
    Store store(std::move(*connection));
    store.exists_ = !empty;
    return store;
}

// Opens the file as it stands: no probe, no migration and no snapshot, so each query sees the
// state current when it runs, and an older schema stays at its version. The read-only flag also
// means that a missing file is an error.
std::expected<Store, Error> Store::open_readonly(const std::filesystem::path& path) {
    auto connection = sql::Connection::open(path, SQLITE_OPEN_READONLY);
    if (!connection) {
        return sql::failed(std::move(connection.error()));
    }
    if (auto set = connection->execute("PRAGMA foreign_keys = ON"); !set) {
        return sql::failed(std::move(set.error()));
    }
    return Store(std::move(*connection));
}

// The values must follow the order of the parameters in `insert_session`. An optional field
// without a value goes in as NULL, and the enums as their 8-bit numbers, which `read_session` maps
// back.
std::expected<std::int64_t, Error> Store::begin(const SessionRow& r) {
    const Provenance& p = r.provenance;
    auto written = write(connection_, insert_session,
                         {value_of(r.uid),
                          value_of(r.started_ms),
                          value_of(r.title),
                          value_of(r.artist),
                          value_of(r.genre),
                          value_of(r.chart_hash),
                          value_of(r.song_id),
                          value_of(r.chart_file),
                          value_of(r.difficulty),
                          value_of(r.player_slot),
                          value_of(r.player_id),
                          value_of(p.game_version),
                          value_of(p.chart_format),
                          value_of(p.generator_version),
                          value_of(p.scoring_version),
                          value_of(p.analysis_version),
                          value_of(p.vocal_version),
                          value_of(r.telemetry_schema),
                          value_of(static_cast<std::uint8_t>(r.detail)),
                          value_of(static_cast<std::uint8_t>(r.input_device)),
                          value_of(r.input_offset_ms),
                          value_of(r.video_offset_ms),
                          value_of(r.mic_offset_ms),
                          value_of(r.tap_mode),
                          value_of(r.no_fail),
                          value_of(r.practice),
                          value_of(r.autopilot),
                          value_of(r.notes_total)});
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return connection_.last_insert_rowid();
}

// Stores a batch whole or not at all: the first failed row ends the loop and undoes those before
// it. A batch in one transaction also costs one commit instead of one per event.
std::expected<void, Error> Store::append(std::int64_t session_id,
                                         std::span<const SequencedEvent> events) {
    if (events.empty()) {
        return {};
    }
    return atomically([&]() -> std::expected<void, Error> {
        for (const auto& [sequence, e] : events) {
            const std::optional<std::uint8_t> action =
                e.action ? std::optional(e.action->code()) : std::nullopt;
            const std::optional<std::uint8_t> rating =
                e.rating ? std::optional(static_cast<std::uint8_t>(*e.rating)) : std::nullopt;
            if (auto written =
                    write(connection_, insert_event,
                          {value_of(session_id), value_of(sequence), value_of(e.song_time_us),
                           value_of(static_cast<std::uint8_t>(e.event_type)),
                           value_of(e.note_index), value_of(action), value_of(e.delta_us),
                           value_of(rating), value_of(e.value), value_of(e.flags)});
                !written) {
                return written;
            }
        }
        return {};
    });
}

// `telemetry_complete` is derived, not passed: 0 dropped events store 1, and 3 store 0. An id that
// matches no session updates no row and still reports success.
std::expected<void, Error> Store::finish(std::int64_t session_id, const SessionEnd& end) {
    return write(connection_, update_end,
                 {value_of(session_id), value_of(end.ended_ms),
                  value_of(static_cast<std::uint8_t>(end.completion)), value_of(end.dropped_events),
                  value_of(end.dropped_events == 0), value_of(end.practice)});
}

// Each kind of note fills the shared columns in its own way, under a number that `notes` reads
// back: 0 with a value, 1 with a text, 2 with both. Changing a number here would turn notes
// already stored into another kind.
std::expected<void, Error> Store::add_note(std::int64_t session_id, std::int64_t written_ms,
                                           const PlayerNote& note) {
    return std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, PlayerNote::Fun>) {
                return write(connection_, insert_note,
                             {value_of(session_id), value_of(written_ms), value_of(0),
                              value_of(n.value), Value{}});
            } else if constexpr (std::is_same_v<N, PlayerNote::Comment>) {
                return write(connection_, insert_note,
                             {value_of(session_id), value_of(written_ms), value_of(1), Value{},
                              value_of(n.text)});
            } else {
                return write(connection_, insert_note,
                             {value_of(session_id), value_of(written_ms), value_of(2),
                              value_of(n.better ? 1 : 0), value_of(n.parent)});
            }
        },
        note.value);
}

// Replaces the whole list of one chart and difficulty. Delete and inserts are one unit, so a
// failure half-way leaves the old list in place, and a reader on another connection sees no mix of
// the two. Empty `contexts` just removes what is stored.
std::expected<void, Error> Store::set_context(std::string_view chart_hash, std::uint8_t difficulty,
                                              std::span<const chart::NoteContext> contexts) {
    return atomically([&]() -> std::expected<void, Error> {
        if (auto deleted =
                write(connection_, delete_context, {value_of(chart_hash), value_of(difficulty)});
            !deleted) {
            return deleted;
        }
        // The position in `contexts` is the note's index, counted from 0. Nothing else ties a
        // context to its note, so an entry left out by the caller would shift all those after it.
        std::uint64_t note_index = 0;
        for (const chart::NoteContext& c : contexts) {
            if (auto written =
                    write(connection_, insert_context,
                          {value_of(chart_hash), value_of(difficulty), value_of(note_index),
                           value_of(c.onset), value_of(c.energy), value_of(c.brightness),
                           value_of(c.bar_phase), value_of(c.repeat_id), value_of(c.flags)});
                !written) {
                return written;
            }
            ++note_index;
        }
        return {};
    });
}

std::expected<void, Error> Store::attach_song(std::int64_t session_id, std::string_view song_id) {
    return write(connection_, update_song, {value_of(session_id), value_of(song_id)});
}

std::expected<void, Error> Store::migrate() {
    if (auto applied = schema::apply(connection_, schema::migrations); !applied) {
        return sql::failed(std::move(applied.error()));
    }
    return {};
}

// Runs `work` so that its writes all stay or all go, at any depth. Started alone, it opens and
// commits a transaction; called within another unit, as by an `append` in the work of
// `write_whole`, it uses a savepoint, which only the outer commit makes lasting. `work` must not
// commit or roll back the transaction itself, or the closing statement would find it gone.
std::expected<void, Error>
Store::atomically(const std::function<std::expected<void, Error>()>& work) {
    // Outside a transaction: one of our own that takes the write lock at
    // once, so that what `work` reads first is still so when it writes. Inside one (the
    // caller's): a savepoint, so that a failure undoes only this unit's
    // writes and the caller decides about the rest.
    const bool outermost = connection_.is_autocommit();
    const auto run = [this](std::string_view text) -> std::expected<void, Error> {
        if (auto done = connection_.execute(text); !done) {
            return sql::failed(std::move(done.error()));
        }
        return {};
    };
    // Every savepoint bears the same name; SQLite matches a name to the innermost one, so nested
    // units undo and release their own. If this fails nothing has begun, and `work` is not run.
    if (auto opened = run(outermost ? "BEGIN IMMEDIATE" : "SAVEPOINT unit"); !opened) {
        return opened;
    }
    auto done = work();
    // A failed COMMIT or RELEASE lands in `done` too and so takes the same way out as an error of
    // `work`. COMMIT can fail with the transaction still open, for instance when another
    // connection holds a lock.
    if (done) {
        done = run(outermost ? "COMMIT" : "RELEASE unit");
    }
    if (!done) {
        // The unit's own error is the one to report; a failure to undo is
        // not (the database may have rolled back already, as it does on a
        // full disk).
        if (outermost) {
            // When SQLite has rolled back on its own, ROLLBACK would meet no transaction. The
            // savepoint branch needs two statements: ROLLBACK TO undoes the writes but leaves the
            // savepoint open, and RELEASE then removes it.
            if (!connection_.is_autocommit()) {
                (void)connection_.execute("ROLLBACK");
            }
        } else {
            (void)connection_.execute("ROLLBACK TO unit");
            (void)connection_.execute("RELEASE unit");
        }
    }
    return done;
}

// Migrates and does the work in one unit, for a store opened without migrating: if either fails,
// the schema and the journal mode stay as they were.
std::expected<void, Error>
Store::write_whole(const std::function<std::expected<void, Error>()>& work) {
    const bool outermost = connection_.is_autocommit();
    auto done = atomically([&]() -> std::expected<void, Error> {
        if (auto migrated = migrate(); !migrated) {
            return migrated;
        }
        return work();
    });
    // WAL can only be entered outside a transaction, hence after the commit and not under a
    // caller's. The result is dropped because the work is already committed and the store is
    // usable in another journal mode.
    if (done && outermost) {
        (void)connection_.use_wal();
    }
    return done;
}

std::expected<std::optional<StoredSession>, Error> Store::session(std::int64_t session_id) {
    static const std::string text = std::string(session_query) + " WHERE session_id = ?1";
    auto statement = sql::cached(connection_, text);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = sql::bind(**statement, {value_of(session_id)}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto row = (*statement)->step();
    if (!row) {
        return sql::failed(std::move(row.error()));
    }
    if (!*row) {
        return std::optional<StoredSession>{};
    }
    auto session = read_session(**statement);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    return std::optional(std::move(*session));
}

// Newest first; sessions begun in the same millisecond follow by falling id. `limit` goes to
// SQLite as it is: 0 gives none, and a negative number gives all.
std::expected<std::vector<StoredSession>, Error> Store::sessions(std::int64_t limit) {
    static const std::string text =
        std::string(session_query) + " ORDER BY started_ms DESC, session_id DESC LIMIT ?1";
    auto statement = sql::cached(connection_, text);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = sql::bind(**statement, {value_of(limit)}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<StoredSession> out;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        auto session = read_session(row);
        if (!session) {
            return std::expected<void, Error>(std::unexpected(std::move(session.error())));
        }
        out.push_back(std::move(*session));
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

// Each event comes with its stored sequence number, so a gap in the numbers stays visible to the
// caller. An unknown session gives an empty list, not an error.
std::expected<std::vector<SequencedEvent>, Error> Store::events(std::int64_t session_id) {
    auto statement = sql::cached(connection_, select_events);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = sql::bind(**statement, {value_of(session_id)}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<SequencedEvent> out;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        sql::Columns c(row);
        const auto sequence = c.integer<std::uint32_t>(0);
        Event e;
        e.song_time_us = c.optional_integer<std::int64_t>(1);
        const auto type = c.integer<std::uint8_t>(2);
        e.note_index = c.optional_integer<std::uint32_t>(3);
        const auto action = c.optional_integer<std::uint8_t>(4);
        e.delta_us = c.optional_integer<std::int32_t>(5);
        const auto rating = c.optional_integer<std::uint8_t>(6);
        e.value = c.optional_integer<std::int64_t>(7);
        e.flags = c.integer<std::uint16_t>(8);
        if (auto fits = c.status(); !fits) {
            return fits;
        }
        const auto known = event_type_from_code(type);
        // An event whose type has no known meaning is skipped, while one with a column out of
        // range has already ended the read above.
        if (!known) {
            return std::expected<void, Error>{};
        }
        e.event_type = *known;
        e.action = action ? Action::from_code(*action) : std::nullopt;
        e.rating = rating ? rating_from_code(*rating) : std::nullopt;
        out.emplace_back(sequence, e);
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

// Reads back what `add_note` wrote, by the same numbers for `kind`. A kind other than 0, 1 or 2,
// or a 1 or 2 without its text, is left out of the list without an error.
std::expected<std::vector<PlayerNote>, Error> Store::notes(std::int64_t session_id) {
    auto statement = sql::cached(connection_, select_notes);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = sql::bind(**statement, {value_of(session_id)}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<PlayerNote> out;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        sql::Columns c(row);
        const auto kind = c.integer<std::int64_t>(0);
        const auto value = c.optional_integer<std::int64_t>(1);
        const auto text = c.optional_text(2);
        if (auto fits = c.status(); !fits) {
            return fits;
        }
        // A value outside 8 bits is clamped rather than wrapped: 300 becomes 255, −4 becomes 0,
        // and NULL counts as 0.
        if (kind == 0) {
            out.push_back({PlayerNote::Fun{
                static_cast<std::uint8_t>(std::clamp<std::int64_t>(value.value_or(0), 0, 255))}});
        } else if (kind == 1 && text) {
            out.push_back({PlayerNote::Comment{*text}});
        } else if (kind == 2 && text) {
            out.push_back({PlayerNote::Versus{value.value_or(0) != 0, *text}});
        }
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

std::expected<std::uint64_t, Error> Store::count(std::string_view text) {
    auto statement = sql::cached(connection_, text);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto row = sql::single_row(**statement); !row) {
        return std::unexpected(std::move(row.error()));
    }
    auto n = (*statement)->integer(0);
    if (!n) {
        return sql::failed(std::move(n.error()));
    }
    return not_negative(*n);
}

// Binds its text itself, as `count` takes no parameters. COUNT(*) gives a row even when nothing
// matches, so an absent `uid` is a 0 and false, not the error of `single_row`.
std::expected<bool, Error> Store::has_uid(std::string_view uid) {
    auto statement =
        sql::cached(connection_, "SELECT COUNT(*) FROM gameplay_session WHERE uid = ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = sql::bind(**statement, {value_of(uid)}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    if (auto row = sql::single_row(**statement); !row) {
        return std::unexpected(std::move(row.error()));
    }
    auto n = (*statement)->integer(0);
    if (!n) {
        return sql::failed(std::move(n.error()));
    }
    return *n > 0;
}

std::expected<std::uint32_t, Error> Store::version() {
    auto version = schema::user_version(connection_);
    if (!version) {
        return sql::failed(std::move(version.error()));
    }
    return *version;
}

std::expected<std::uint64_t, Error> Store::event_count() {
    return count("SELECT COUNT(*) FROM gameplay_event");
}

std::expected<std::uint64_t, Error> Store::context_count() {
    return count("SELECT COUNT(*) FROM note_context");
}

std::expected<std::uint64_t, Error> Store::session_count() {
    return count("SELECT COUNT(*) FROM gameplay_session");
}

std::expected<std::uint64_t, Error> Store::note_count() {
    return count("SELECT COUNT(*) FROM session_note");
}

// Multiplies two answers of the database: 25 pages of 4096 bytes are 102400. It measures the
// database as the connection sees it, so a missing store read through `open_to_read` gives the
// size of the empty tables in memory, not 0.
std::expected<std::uint64_t, Error> Store::size_bytes() {
    auto pages = count("PRAGMA page_count");
    if (!pages) {
        return pages;
    }
    auto page_size = count("PRAGMA page_size");
    if (!page_size) {
        return page_size;
    }
    return *pages * *page_size;
}

// DISTINCT applies to the pair, so a chart played at two difficulties gives two entries and one
// played ten times at the same difficulty gives one. The order is not fixed.
std::expected<std::vector<std::pair<std::string, std::uint8_t>>, Error> Store::played_charts() {
    auto statement =
        sql::cached(connection_, "SELECT DISTINCT chart_hash, difficulty FROM gameplay_session");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<std::pair<std::string, std::uint8_t>> out;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        sql::Columns c(row);
        auto hash = c.text(0);
        const auto difficulty = c.integer<std::uint8_t>(1);
        auto fits = c.status();
        if (fits) {
            out.emplace_back(std::move(hash), difficulty);
        }
        return fits;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

// The sessions `attach_song` has still to fill: one that gets its id no longer appears at the next
// call. The list is complete before it is returned, so the caller may attach songs while going
// through it.
std::expected<std::vector<Unattached>, Error> Store::unattached() {
    auto statement = sql::cached(
        connection_, "SELECT session_id, chart_hash, title, artist FROM gameplay_session "
                     "WHERE song_id IS NULL ORDER BY session_id");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<Unattached> out;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        sql::Columns c(row);
        // Braces guarantee left-to-right evaluation, so the columns are read in order and the
        // error kept is that of the leftmost misfit.
        Unattached u{c.integer<std::int64_t>(0), c.text(1), c.text(2), c.text(3)};
        auto fits = c.status();
        if (fits) {
            out.push_back(std::move(u));
        }
        return fits;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

// Gives the attached sessions first and the total second: 7 of 10 is {7, 10}. The two queries are
// sure to agree only within one snapshot, as under `open_to_read`; otherwise a session may be
// written between them and count in the total alone.
std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> Store::attached_count() {
    auto attached = count("SELECT COUNT(*) FROM gameplay_session WHERE song_id IS NOT NULL");
    if (!attached) {
        return std::unexpected(std::move(attached.error()));
    }
    auto total = count("SELECT COUNT(*) FROM gameplay_session");
    if (!total) {
        return std::unexpected(std::move(total.error()));
    }
    return std::pair{*attached, *total};
}

} // namespace tavelark::telemetry
