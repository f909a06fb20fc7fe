#pragma once

// The game's telemetry database, `telemetry.db`: every read and write of it
// goes through a `Store`, one open connection used by one command on one
// thread. Writing records a session (its header row, its events in
// batches, the player's notes, its end); reading serves reports, exports,
// analytics, chart review and the library's song-id backfill.

#include "chart/context.hpp"
#include "core/sqlite/connection.hpp"
#include "telemetry/error.hpp"
#include "telemetry/model.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavelark::telemetry {

/// One stored session as read back.
struct StoredSession {
    /// The local key; differs between devices.
    std::int64_t session_id = 0;
    /// The header columns, `song_id` included.
    SessionRow row;
    /// Unix milliseconds at the end; none while the session is not finished
    /// (a negative stored value reads as 0).
    std::optional<std::uint64_t> ended_ms;
    Completion completion = Completion::Unknown;
    /// Events the recorder lost.
    std::uint32_t dropped_events = 0;
    /// True when no event was lost.
    bool telemetry_complete = true;

    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

/// What the player said about a session, stored as one `session_note` row
/// (`kind`, `value`, `text`).
struct PlayerNote {
    /// Kind 0: the fun value (0 to 255) in `value`, `text` NULL.
    struct Fun {
        std::uint8_t value = 0;
        friend bool operator==(const Fun&, const Fun&) = default;
    };
    /// Kind 1: the comment in `text`, `value` NULL.
    struct Comment {
        std::string text;
        friend bool operator==(const Comment&, const Comment&) = default;
    };
    /// Kind 2: `value` 1 when the play was better than the chart's parent
    /// version, else 0; the parent version in `text`.
    struct Versus {
        bool better = false;
        std::string parent;
        friend bool operator==(const Versus&, const Versus&) = default;
    };

    std::variant<Fun, Comment, Versus> value;

    friend bool operator==(const PlayerNote&, const PlayerNote&) = default;
};

/// A session without a song id.
struct Unattached {
    std::int64_t session_id = 0;
    std::string chart_hash;
    std::string title;
    std::string artist;

    friend bool operator==(const Unattached&, const Unattached&) = default;
};

/// How a session ended: the argument of `Store::finish`.
struct SessionEnd {
    /// Unix milliseconds.
    std::int64_t ended_ms = 0;
    std::uint32_t dropped_events = 0;
    Completion completion = Completion::Unknown;
    /// Switches the session's practice flag on; never off.
    bool practice = false;
};

/// An event with its position in the session (from 0).
using SequencedEvent = std::pair<std::uint32_t, Event>;

/// The 33 columns of `gameplay_session` that `read_session` reads, in its
/// order, as the start of a query ("SELECT … FROM gameplay_session").
extern const std::string_view session_query;

/// One row of `session_query` as a `StoredSession`: `started_ms` and
/// `ended_ms` negative read as 0, the offsets narrowed to 32-bit floats,
/// `detail`, `input_device` and `completion` decoded with their fallbacks,
/// every other column into its field as stored. Errors: `Sqlite` for a
/// value that does not fit its field's type (a text where an integer
/// belongs, 300 in an 8-bit field, NULL in a field that is not optional).
[[nodiscard]] std::expected<StoredSession, Error> read_session(const core::sqlite::Statement& row);

/// Who wrote a database file that is opened.
enum class Origin : std::uint8_t {
    Own,     ///< this device's store
    Foreign, ///< another device's copy: the connection distrusts its schema from the start
};

/// When `Store::open` brings the schema up to date.
enum class Migrate : std::uint8_t {
    AtOpen,   ///< before it returns, in a transaction of its own
    WithWork, ///< not yet: the caller calls `Store::migrate` inside its own transaction
};

/// An open connection to the telemetry database. Every failure is an
/// `Error`: `Sqlite` for the database's, `Io` for the file system's. A
/// failed transactional operation leaves the database as it was.
class Store {
public:
    /// Opens or creates the database at `path` and brings its schema up to
    /// date: for `Origin::Own`, first looks at the file without a byte
    /// changed (`core::sqlite::probe` with `schema::own`), so that anything
    /// but a regular file, and a database not of the store's shape, is
    /// refused before anything is created or written (a path under a
    /// regular file: `Io`, "Not a directory"); creates
    /// the missing parent folders (mode 0777 before the file-creation
    /// mask); opens read-write, create, the file of that name ("file:…"
    /// is never read as a URI) and without SQLite's own mutex; switches the journal to WAL; sets
    /// `synchronous` to NORMAL and turns foreign keys on; applies the
    /// missing migrations, all in one transaction. With `Migrate::WithWork`
    /// the journal is left as it is and the caller migrates, through
    /// `migrate`, inside its own transaction. Errors: `Sqlite` for a refused
    /// file, `Io` when a folder cannot be made (nothing is opened),
    /// `Sqlite` when the file cannot be opened, is not a database, is
    /// locked or cannot be migrated. With `Origin::Foreign` (a copy of the
    /// program's own making) the connection is distrusted
    /// (`core::sqlite::Connection::distrust`) before the file is first read.
    /// A store ours to read but holding what acts inside a write (a
    /// trigger, a foreign key with an action, …: `core::sqlite::recognise`
    /// with `core::sqlite::Use::Write`) is refused with every byte kept:
    /// `Unwritable`, saying what to do to `doing` ("import") here.
    [[nodiscard]] static std::expected<Store, Error> open(const std::filesystem::path& path,
                                                          Origin origin = Origin::Own,
                                                          Migrate migrate = Migrate::AtOpen,
                                                          std::string_view doing = "write");

    /// Opens the store at `path` for a command that only reads it: nothing
    /// is created, written or migrated. The file is looked at as `open`
    /// does first, with the same refusals but for what acts only inside a
    /// write (`core::sqlite::Use::Read`): a store of ours with a user's
    /// trigger or unique index is read. A missing or empty file reads as
    /// an empty store of the current schema, held in memory (`exists` is
    /// then false). A store this process may not write beside (a read-only
    /// folder or file) or does not own is read where it lies through the
    /// view (`core::sqlite::open_view`), so that no "-wal" or "-shm" is
    /// made or left beside it and only the pages read are held in memory. A
    /// store of an older schema is read through the view too, through its
    /// migration made in memory inside a transaction that is never
    /// committed: the read never takes the write lock. Everything read
    /// through the store is read in one read transaction, begun before its
    /// version is read and ended when it closes: one snapshot of the store.
    /// The connection is then made query-only: no statement on it can
    /// write. Errors: `Sqlite`.
    [[nodiscard]] static std::expected<Store, Error>
    open_to_read(const std::filesystem::path& path);

    /// Opens an existing database for reading only, with foreign keys on and
    /// nothing else changed: no file is created, the journal mode stays, no
    /// migration runs, and a name beginning "file:" is a file of that name.
    /// Errors: `Sqlite` (a missing file included).
    [[nodiscard]] static std::expected<Store, Error>
    open_readonly(const std::filesystem::path& path);

    // Writing.

    /// Inserts a session's header row (`ended_ms` NULL, `completion` 0,
    /// `dropped_events` 0, `telemetry_complete` 1) and returns its new
    /// `session_id`. Errors: `Sqlite`, also for a `uid` already stored (check
    /// `has_uid` first).
    [[nodiscard]] std::expected<std::int64_t, Error> begin(const SessionRow& row);

    /// Stores a batch of events of one session, all or none, in one
    /// transaction (or a savepoint of the caller's, inside `atomically`). A
    /// pair whose (`session_id`, sequence) is stored already replaces that
    /// event. An empty batch returns at once and writes nothing. Errors:
    /// `Sqlite`, among them a `session_id` that does not exist.
    [[nodiscard]] std::expected<void, Error> append(std::int64_t session_id,
                                                    std::span<const SequencedEvent> events);

    /// Sets a session's end: `ended_ms`, `completion`, `dropped_events`,
    /// `telemetry_complete` (1 exactly when no event was dropped), and
    /// `practice` switched on when `end.practice` is set (never off).
    /// Errors: `Sqlite`.
    [[nodiscard]] std::expected<void, Error> finish(std::int64_t session_id, const SessionEnd& end);

    /// Stores one note of the player about a session, written at
    /// `written_ms` (Unix milliseconds). Errors: `Sqlite`, among them a
    /// `session_id` that does not exist.
    [[nodiscard]] std::expected<void, Error>
    add_note(std::int64_t session_id, std::int64_t written_ms, const PlayerNote& note);

    /// Replaces the note contexts of one chart version and difficulty by
    /// `contexts` (note index = position in the list), all or none, in one
    /// transaction (or a savepoint of the caller's, inside `atomically`); an
    /// empty list deletes them. Errors: `Sqlite`.
    [[nodiscard]] std::expected<void, Error>
    set_context(std::string_view chart_hash, std::uint8_t difficulty,
                std::span<const chart::NoteContext> contexts);

    /// Sets the library's song id of a session. Errors: `Sqlite`.
    [[nodiscard]] std::expected<void, Error> attach_song(std::int64_t session_id,
                                                         std::string_view song_id);

    /// Brings the schema up to date (`schema::apply`), inside the open
    /// transaction when there is one, so that it is undone with the
    /// caller's work. Errors: `Sqlite`.
    [[nodiscard]] std::expected<void, Error> migrate();

    /// Runs `work` as one transaction: every write it makes is stored, or,
    /// when it returns an error (or the commit fails), none is. `append` and
    /// `set_context` called inside join it through a savepoint. Inside
    /// another transaction `work` runs in a savepoint of its own. The
    /// transaction takes the write lock as it begins ("BEGIN IMMEDIATE"),
    /// waiting for another connection's up to the busy time-out, so that
    /// what `work` reads before it writes (a uid already stored) stays true
    /// until it commits. Errors:
    /// `work`'s own, else `Sqlite`.
    [[nodiscard]] std::expected<void, Error>
    atomically(const std::function<std::expected<void, Error>()>& work);

    /// The whole write of a command that writes more than one unit, on a
    /// store opened with `Migrate::WithWork`: `work` and the migration
    /// before it (`migrate`) run as one transaction (`atomically`), and the
    /// journal is switched to WAL, as `open` does otherwise, only once that
    /// has committed. A failure anywhere, a constraint of the user's, a full
    /// disk or a busy store, thus leaves the file as it was, its journal
    /// mode and every unit `work` stored before it included. A switch that
    /// fails after the commit changes nothing stored and is not reported: a
    /// store in another journal mode is still usable. Errors: `work`'s own,
    /// else `Sqlite`.
    [[nodiscard]] std::expected<void, Error>
    write_whole(const std::function<std::expected<void, Error>()>& work);

    // Reading.

    /// The session with `session_id`; none when there is no such row.
    /// Errors: `Sqlite`, as `read_session`.
    [[nodiscard]] std::expected<std::optional<StoredSession>, Error>
    session(std::int64_t session_id);

    /// At most `limit` sessions, newest start first, ties by the larger
    /// `session_id` first (a negative limit lists all). Errors: `Sqlite`, as
    /// `read_session`; no partial list.
    [[nodiscard]] std::expected<std::vector<StoredSession>, Error> sessions(std::int64_t limit);

    /// A session's events by sequence. Rows with an event code outside the
    /// 15 are left out; an action code outside 0 to 11 and a rating outside
    /// 0 to 3 read as none. Errors: `Sqlite` for a value outside its field's
    /// type; no partial list.
    [[nodiscard]] std::expected<std::vector<SequencedEvent>, Error> events(std::int64_t session_id);

    /// A session's notes in the order written (ties in the order stored):
    /// a fun value clamped to 0..255 (NULL as 0); comment and versus rows
    /// whose text is NULL, and rows of an unknown kind, are left out.
    /// Errors: `Sqlite`; no partial list.
    [[nodiscard]] std::expected<std::vector<PlayerNote>, Error> notes(std::int64_t session_id);

    /// Whether a session with this uid is stored. Errors: `Sqlite`.
    [[nodiscard]] std::expected<bool, Error> has_uid(std::string_view uid);

    /// Whether the store is a file: false for the empty store `open_to_read`
    /// holds in memory where no store is there yet.
    [[nodiscard]] bool exists() const { return exists_; }

    /// The schema version, `PRAGMA user_version`. Errors: `Sqlite`.
    [[nodiscard]] std::expected<std::uint32_t, Error> version();

    // Row counts of the whole store, each one aggregate query; a negative
    // count reads as 0. Errors: `Sqlite`.

    /// Rows of `gameplay_event`.
    [[nodiscard]] std::expected<std::uint64_t, Error> event_count();
    /// Rows of `note_context`.
    [[nodiscard]] std::expected<std::uint64_t, Error> context_count();
    /// Rows of `gameplay_session`.
    [[nodiscard]] std::expected<std::uint64_t, Error> session_count();
    /// Rows of `session_note` (the import's report counts them).
    [[nodiscard]] std::expected<std::uint64_t, Error> note_count();

    /// The database's size in bytes: its page count times its page size
    /// (each negative factor read as 0), without asking the file system.
    /// Errors: `Sqlite`.
    [[nodiscard]] std::expected<std::uint64_t, Error> size_bytes();

    /// The distinct (chart hash, difficulty) pairs of the stored sessions,
    /// in the database's order. Errors: `Sqlite`.
    [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::uint8_t>>, Error>
    played_charts();

    /// The sessions without a song id, by `session_id`. Errors: `Sqlite`.
    [[nodiscard]] std::expected<std::vector<Unattached>, Error> unattached();

    /// (sessions with a song id, all sessions). Errors: `Sqlite`.
    [[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> attached_count();

    /// The store's connection, for the store's other modules (the merge of
    /// another device's sessions), which run statements of their own on it.
    [[nodiscard]] core::sqlite::Connection& connection() { return connection_; }

private:
    explicit Store(core::sqlite::Connection connection) : connection_(std::move(connection)) {}
    [[nodiscard]] std::expected<std::uint64_t, Error> count(std::string_view sql);

    core::sqlite::Connection connection_;
    bool exists_ = true;
};

} // namespace tavelark::telemetry
