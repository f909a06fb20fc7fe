/*
 * Exercises the telemetry store on real SQLite files in temporary folders: opening and migrating,
 * writing, and reading back sound and damaged rows. The tests work through the store's own
 * operations and often look at the same file through a second, raw connection, which is also how
 * they plant triggers, older schemas and values the store would not write. Tests of opening build
 * their files by hand, while those on the StoreWrites fixture get a fresh store and end with an
 * integrity check. Many error messages are compared in full, so SQLite's own wording is part of
 * what they expect.
 */
#include "telemetry/store.hpp"

#include "support/scoped_cwd.hpp"
#include "support/sqlite_lock.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/schema.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavelark::telemetry {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::TempDir;
using test::exec;
using test::integrity;
using test::open_store;
using test::query;
using test::raw;

// Gives the schema as one string, ordered by type and then name. The names left out are indexes
// SQLite makes by itself for UNIQUE and PRIMARY KEY constraints, which no migration names.
constexpr std::string_view tables_and_indexes =
    "SELECT group_concat(type || ' ' || name, ', ') FROM (SELECT type, name FROM sqlite_master "
    "WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY type, name)";
// What the query above yields at version 3. A migration that adds, drops or renames a table or
// index has to change this list too.
constexpr std::string_view schema_v3 =
    "index ix_event_note, index ix_event_type, index ix_note_session, index ix_sess_chart, "
    "index ix_sess_gen, index ix_sess_song, index ix_sess_song_id, table gameplay_event, "
    "table gameplay_session, table note_context, table session_note";

// A store at schema version `version`, made by the first migrations alone,
// holding one session with an event and a note.
fs::path store_at_version(const fs::path& path, std::size_t version) {
    auto connection = raw(path);
    // Runs only the first `version` migrations, with version 1 meaning the first alone, and must
    // report that same number as the version reached.
    const auto applied = schema::apply(connection, std::span(schema::migrations).first(version));
    EXPECT_EQ(applied, version);
    // The columns named here must exist from version 1 on, because the callers start from there.
    // The song id is left out since only migration 3 adds it. The tests read these rows back as
    // session 4, a Great rating (stored as 1) and Fun{8} (kind 0, value 8).
    exec(connection,
         "INSERT INTO gameplay_session (session_id, uid, started_ms, title, artist, chart_hash, "
         "difficulty, player_slot, game_version, chart_format, scoring_version, "
         "telemetry_schema, detail, input_device, tap_mode, no_fail, practice, autopilot, "
         "notes_total) VALUES (4, 'old', 10, 'T', 'A', 'h', 1, 0, 'g', 1, 0, 3, 0, 0, 0, 0, 0, "
         "0, 9);"
         "INSERT INTO gameplay_event (session_id, sequence, event_type, note_index, rating) "
         "VALUES (4, 0, 20, 5, 1);"
         "INSERT INTO session_note (session_id, written_ms, kind, value) VALUES (4, 10, 0, 8);");
    return path;
}

TEST(StoreOpen, CreatesItsFoldersAndTheWholeSchemaInWal) {
    TempDir dir;
    // None of the three folders exists yet, so opening has to make them.
    const fs::path path = dir / "a/b/c/telemetry.db";
    auto store = open_store(path);
    EXPECT_EQ(store.version(), 3U);
    EXPECT_EQ(query(path, tables_and_indexes), schema_v3);
    // WAL mode is recorded in the database file, so a separate connection sees it as well.
    EXPECT_EQ(query(path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(integrity(path), "ok");
}

TEST(StoreOpen, MigratesOlderStoresAndKeepsTheirRows) {
    for (const std::size_t version : {1U, 2U}) {
        SCOPED_TRACE(version);
        // A folder for each version, so the second round does not find the store that the first
        // has already migrated.
        TempDir dir;
        const fs::path path = store_at_version(dir / "t.db", version);
        auto store = open_store(path);
        EXPECT_EQ(store.version(), 3U);
        EXPECT_EQ(query(path, tables_and_indexes), schema_v3);
        const auto session = store.session(4);
        // Two checks in one: the read succeeded, and it found a session. A missing session is an
        // empty optional, not an error.
        ASSERT_TRUE(session && *session);
        EXPECT_EQ((*session)->row.uid, "old");
        // The column came with migration 3, so a row written before it has no song.
        EXPECT_EQ((*session)->row.song_id, std::nullopt);
        const auto events = store.events(4);
        ASSERT_TRUE(events);
        ASSERT_EQ(events->size(), 1U);
        EXPECT_EQ(events->front().second.rating, Rating::Great);
        EXPECT_EQ(store.notes(4), (std::vector<PlayerNote>{{PlayerNote::Fun{8}}}));
        EXPECT_EQ(integrity(path), "ok");
    }
}

// A read of an older store never takes the write lock: its migration is
// made in memory, so a writer holding the lock for as long as it likes
// does not stop it, and the file is left as it was.
TEST(StoreOpenToRead, ReadsAnOlderStoreWhileAWriterHoldsTheLock) {
    for (const bool wal : {true, false}) {
        SCOPED_TRACE(wal ? "WAL" : "rollback journal");
        TempDir dir;
        const fs::path path = dir / "t.db";
        // The mode is set while the file is still empty. It stays with the file, so the connection
        // that then builds the tables uses it too.
        if (wal) {
            auto connection = raw(path);
            exec(connection, "PRAGMA journal_mode = WAL");
        }
        store_at_version(path, 1);
        ::tavelark::test::SqliteWriteLock lock(path);
        // Without the lock the open below would succeed for the wrong reason, so the test stops
        // here.
        ASSERT_TRUE(lock.held()) << lock.tool_errors();
        {
            auto store = Store::open_to_read(path);
            ASSERT_TRUE(store) << store.error().message();
            // The store reads as version 3 while the file stays at version 1, as the check of
            // user_version after the release shows.
            EXPECT_EQ(store->version(), 3U);
            EXPECT_EQ(store->session_count(), 1U);
            const auto session = store->session(4);
            ASSERT_TRUE(session && *session);
            EXPECT_EQ((*session)->row.song_id, std::nullopt);
            EXPECT_EQ(store->notes(4), (std::vector<PlayerNote>{{PlayerNote::Fun{8}}}));
        }
        (void)lock.release();
        EXPECT_EQ(query(path, "PRAGMA user_version"), "1");
    }
}

// A newer schema is one that still holds this one's tables and columns; it
// is opened as it is. Without them it is no store.
TEST(StoreOpen, LeavesANewerSchemaAsItIs) {
    TempDir dir;
    const fs::path path = dir / "t.db";
    const fs::path other = dir / "other.db";
    {
        auto connection = raw(path);
        // The steps are run by hand instead of through schema::apply, and the version is then set
        // to 7, so the file has all of this schema plus a table it does not know.
        for (const auto& step : schema::migrations) {
            exec(connection, step.sql);
        }
        exec(connection, "CREATE TABLE other (x); PRAGMA user_version = 7");
        auto foreign = raw(other);
        // The same version number without the store's tables: the number alone must not be enough
        // to pass.
        exec(foreign, "CREATE TABLE other (x); PRAGMA user_version = 7");
    }
    const std::string before = query(path, tables_and_indexes);
    auto store = open_store(path);
    EXPECT_EQ(store.version(), 7U);
    // The extra table is in this list, so the comparison shows both that nothing was added and
    // that nothing was removed.
    EXPECT_EQ(query(path, tables_and_indexes), before);
    const auto refused = Store::open(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "telemetry store: not a telemetry store: it has no table `gameplay_session`");
}

// A step that fails leaves nothing of itself; the steps before it stay, and
// the version says how far the file got.
TEST(StoreOpen, AFailingMigrationLeavesNoTrace) {
    TempDir dir;
    const fs::path path = store_at_version(dir / "t.db", 2);
    {
        auto connection = raw(path);
        // The index migration 3 would make, already there by another hand.
        exec(connection, "CREATE INDEX ix_sess_song_id ON gameplay_session(uid)");
    }
    const auto store = Store::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, Error::Kind::Sqlite);
    EXPECT_EQ(store.error().message(), "telemetry store: index ix_sess_song_id already exists");
    EXPECT_EQ(query(path, "PRAGMA user_version"), "2");
    // The song_id column belongs to the same migration as the index. Were it left behind at
    // version 2, the next open would try to add it again and fail on that.
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM pragma_table_info('gameplay_session') WHERE "
                          "name = 'song_id'"),
              "0");
    EXPECT_EQ(integrity(path), "ok");
}

TEST(StoreOpen, RefusesWhatIsNotAStoreWithoutTouchingIt) {
    TempDir dir;
    ::tavelark::test::write_file(dir / "file", "x");
    // The parent of this path is a regular file, so the folder cannot be made. The error is the
    // system's ENOTDIR, which is 20 on Linux, and is therefore of kind Io and not Sqlite.
    const auto under_a_file = Store::open(dir / "file/t.db");
    ASSERT_FALSE(under_a_file);
    EXPECT_EQ(under_a_file.error().kind, Error::Kind::Io);
    EXPECT_EQ(under_a_file.error().message(), "telemetry store: Not a directory (os error 20)");

    std::string bytes(4096, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The bytes are scattered but the same on each run. The first is 0, so the file cannot
        // begin with the "SQLite format 3" header of a database.
        bytes[i] = static_cast<char>((i * 2654435761U) >> 13U);
    }
    ::tavelark::test::write_file(dir / "noise.db", bytes);
    const auto noise = Store::open(dir / "noise.db");
    ASSERT_FALSE(noise);
    EXPECT_EQ(noise.error().message(), "telemetry store: file is not a database");
    // The refused file must still hold the same bytes: opening may not turn it into a new store.
    EXPECT_EQ(::tavelark::test::read_file(dir / "noise.db"), bytes);
}

TEST(StoreOpenReadonly, ChangesNothing) {
    TempDir dir;
    const auto missing = Store::open_readonly(dir / "missing.db");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Error::Kind::Sqlite);
    EXPECT_EQ(missing.error().message(), "telemetry store: unable to open database file");
    // A read-only open must not create the file it fails to find, nor anything beside it.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A store in the rollback journal, as another program may leave it.
    const fs::path path = store_at_version(dir / "t.db", 3);
    EXPECT_EQ(query(path, "PRAGMA journal_mode"), "delete");
    // Compared with the bytes after the store has closed, so a change made on closing would be
    // caught as well.
    const std::string before = ::tavelark::test::read_file(path);
    {
        auto store = Store::open_readonly(path);
        ASSERT_TRUE(store) << store.error().message();
        EXPECT_EQ(store->session_count(), 1U);
        // The write is refused with an error while the reads on the same store keep working.
        EXPECT_FALSE(store->begin(test::bare_row("new", 1)));
    }
    EXPECT_EQ(::tavelark::test::read_file(path), before);
    EXPECT_EQ(query(path, "PRAGMA journal_mode"), "delete");
}

// Every open takes a name beginning "file:" as the file of that name: no
// URI is read from a path.
TEST(StoreOpen, TakesANameBeginningFileAsTheFileOfThatName) {
    // The names below are relative, so the working directory is moved into the temporary folder to
    // keep the files there.
    TempDir dir;
    ::tavelark::test::ScopedCwd cwd(dir.path());
    {
        // Read as a URI, this name would mean a database in memory that is gone once the store
        // closes. The two sessions found again below show that a file was written.
        auto store = open_store("file:uri.db?mode=memory");
        ASSERT_TRUE(store.begin(test::bare_row("u1", 1)));
        ASSERT_TRUE(store.begin(test::bare_row("u2", 2)));
    }
    // Nor may the name be cut down to its path part, as a URI would be.
    EXPECT_FALSE(fs::exists(dir / "uri.db"));
    auto read = Store::open_to_read("file:uri.db?mode=memory");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->exists());
    EXPECT_EQ(read->session_count(), 2U);
    auto literal = Store::open_readonly("file:uri.db?mode=memory");
    ASSERT_TRUE(literal) << literal.error().message();
    EXPECT_EQ(literal->session_count(), 2U);
    // Without the "?mode=memory" ending it is a different file name, and no such file exists.
    EXPECT_FALSE(Store::open_readonly("file:uri.db"));
}

// The schema cascades; that the store's own connection enforces foreign
// keys shows in the writes below that name a missing session.
TEST(StoreSchema, DeletingASessionDeletesItsEventsAndNotes) {
    TempDir dir;
    const fs::path path = dir / "t.db";
    auto store = open_store(path);
    const auto kept = store.begin(test::bare_row("kept", 1));
    const auto gone = store.begin(test::bare_row("gone", 2));
    ASSERT_TRUE(kept && gone);
    // Both sessions get two events and a note, 4 and 2 in total, so the 2 and 1 left afterwards
    // are those of the kept session.
    for (const std::int64_t id : {*kept, *gone}) {
        const std::vector<SequencedEvent> events{{0, Event{}}, {1, Event{}}};
        ASSERT_TRUE(store.append(id, events));
        ASSERT_TRUE(store.add_note(id, 5, {PlayerNote::Comment{"c"}}));
    }
    auto connection = raw(path);
    // SQLite leaves foreign keys unenforced unless a connection turns them on. Without this line
    // the delete would remove the session alone and leave its events and notes orphaned.
    exec(connection, "PRAGMA foreign_keys = ON");
    exec(connection, "DELETE FROM gameplay_session WHERE uid = 'gone'");
    EXPECT_EQ(store.event_count(), 2U);
    EXPECT_EQ(store.note_count(), 1U);
    EXPECT_EQ(store.events(*kept)->size(), 2U);
    EXPECT_EQ(integrity(path), "ok");
}

// A store with sessions, and raw access to put in what the store never
// writes.
class StoreWrites : public ::testing::Test {
protected:
    // The order of these three members matters: each initializer uses the one before it, and
    // destruction runs backwards, so the store closes before its folder is removed.
    TempDir dir;
    fs::path path = dir / "t.db";
    Store store = open_store(path);

    // Begins a bare session and returns its id. A failure is recorded and gives -1 instead of
    // stopping the test, because ASSERT macros need a function that returns nothing.
    std::int64_t begin(const std::string& uid, std::uint64_t started_ms = 1) {
        const auto id = store.begin(test::bare_row(uid, started_ms));
        EXPECT_TRUE(id) << id.error().message();
        return id.value_or(-1);
    }
    // Runs after each test on this fixture while the store is still open, so a test must leave no
    // lock or unfinished write behind.
    void TearDown() override { EXPECT_EQ(integrity(path), "ok"); }
};

TEST_F(StoreWrites, BeginStoresEveryFieldAndReadsItBack) {
    // One row with its fields filled and one bare, so optional fields are read back both with and
    // without a value.
    for (const SessionRow& row : {test::full_row("full", 12), test::bare_row("bare", 13)}) {
        SCOPED_TRACE(row.uid);
        const auto id = store.begin(row);
        ASSERT_TRUE(id);
        const auto stored = store.session(*id);
        ASSERT_TRUE(stored && *stored);
        // What a session looks like before it is finished: no end time, completion unknown,
        // nothing dropped, and telemetry complete until an end says otherwise.
        const StoredSession want{*id, row, std::nullopt, Completion::Unknown, 0, true};
        EXPECT_EQ(**stored, want);
    }
    // The start time differs, so it is the uid alone that must be unique.
    const auto again = store.begin(test::bare_row("bare", 14));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "telemetry store: UNIQUE constraint failed: gameplay_session.uid");
    const auto none = store.session(999);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST_F(StoreWrites, AppendStoresAWholeBatchOrNothing) {
    const std::int64_t id = begin("s");
    // An empty batch succeeds even for a session that does not exist: with no row to insert, the
    // foreign key has nothing to check.
    EXPECT_TRUE(store.append(12345, {}));
    EXPECT_EQ(store.event_count(), 0U);

    // Most fields sit at an end of their range, so a column or conversion that is too narrow would
    // show when the event is read back.
    Event hit;
    hit.event_type = EventType::NoteHit;
    hit.song_time_us = -5;
    hit.note_index = 4294967295U;
    hit.action = Action{Action::Kind::FretUp, 4};
    // The literal 2147483648 does not fit a 32-bit int, so the lowest value is written as a
    // difference.
    hit.delta_us = -2147483647 - 1;
    hit.rating = Rating::Good;
    hit.value = std::numeric_limits<std::int64_t>::min();
    hit.flags = 65535;
    const std::vector<SequencedEvent> batch{{0, hit}, {1, Event{}}, {4294967295U, hit}};

    const auto missing = store.append(12345, batch);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "telemetry store: FOREIGN KEY constraint failed");
    {
        auto connection = raw(path);
        // Lets the first two events in and fails on the third. RAISE(ABORT) undoes only the
        // statement it stops, so the count of 0 below shows that append takes back the earlier
        // rows itself.
        exec(connection, "CREATE TRIGGER third BEFORE INSERT ON gameplay_event "
                         "WHEN NEW.sequence = 4294967295 BEGIN SELECT RAISE(ABORT, 'third'); END");
    }
    const auto third = store.append(id, batch);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "telemetry store: third");
    EXPECT_EQ(store.event_count(), 0U);
    {
        auto connection = raw(path);
        exec(connection, "DROP TRIGGER third");
    }
    ASSERT_TRUE(store.append(id, batch));
    EXPECT_EQ(store.events(id), batch);

    // The same sequence again replaces the event.
    const std::vector<SequencedEvent> replacement{{1, hit}};
    ASSERT_TRUE(store.append(id, replacement));
    const auto events = store.events(id);
    ASSERT_TRUE(events);
    // Still three: the event at sequence 1 was replaced in place, not added.
    EXPECT_EQ(events->size(), 3U);
    EXPECT_EQ((*events)[1], replacement[0]);
}

TEST_F(StoreWrites, FinishSetsTheEndAndNeverClearsPractice) {
    struct Case {
        const char* name;
        bool practice_before;
        SessionEnd end;
        bool want_complete;
        bool want_practice;
    };
    // An end lists its time, the events dropped, the completion and the practice flag. Telemetry
    // is complete exactly when nothing was dropped, so the aborted session counts as complete and
    // the one with three dropped does not. Practice is on if it was on before or the end sets it.
    const Case cases[] = {
        {"nothing dropped", false, {100, 0, Completion::Completed, false}, true, false},
        {"three dropped", false, {100, 3, Completion::Failed, false}, false, false},
        {"practice stays on", true, {100, 0, Completion::Aborted, false}, true, true},
        {"practice switched on", false, {100, 0, Completion::Completed, true}, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so each needs a uid of its own; the counter gives "0" to "3".
        SessionRow row = test::bare_row(std::to_string(n++), 1);
        row.practice = c.practice_before;
        const auto id = store.begin(row);
        ASSERT_TRUE(id);
        ASSERT_TRUE(store.finish(*id, c.end));
        const auto stored = store.session(*id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->ended_ms, 100U);
        EXPECT_EQ((*stored)->completion, c.end.completion);
        EXPECT_EQ((*stored)->dropped_events, c.end.dropped_events);
        EXPECT_EQ((*stored)->telemetry_complete, c.want_complete);
        EXPECT_EQ((*stored)->row.practice, c.want_practice);
    }
}

TEST_F(StoreWrites, NotesKeepTheirOrderAndNeedTheirSession) {
    const std::int64_t id = begin("s");
    const std::vector<PlayerNote> notes{{PlayerNote::Versus{true, "parent"}},
                                        {PlayerNote::Fun{255}},
                                        {PlayerNote::Comment{"a \"quoted\"\nline"}},
                                        {PlayerNote::Versus{false, ""}}};
    for (const PlayerNote& note : notes) {
        // All four carry the same time, 50, so their order on reading can only be that of
        // insertion.
        ASSERT_TRUE(store.add_note(id, 50, note));
    }
    // Written last but with the earlier time 40, so it must come first: notes go by time, and by
    // insertion only among equal times.
    ASSERT_TRUE(store.add_note(id, 40, {PlayerNote::Fun{1}}));
    std::vector<PlayerNote> want{{PlayerNote::Fun{1}}};
    want.insert(want.end(), notes.begin(), notes.end());
    EXPECT_EQ(store.notes(id), want);
    EXPECT_FALSE(store.add_note(999, 1, {PlayerNote::Fun{1}}));
}

TEST_F(StoreWrites, SetContextReplacesOneChartVersionWholeOrNotAtAll) {
    // A context's place in the span becomes its note index. The values reach both ends of a byte,
    // 0 and 255.
    const std::array<chart::NoteContext, 3> three{
        {{1, 2, 3, 4, 5, 6}, {255, 0, 0, 15, 0, 3}, {0, 0, 0, 255, 1, 4}}};
    // Three rows, then one for another difficulty, then three for another chart: 7 in all.
    // Replacing one chart version must leave the other two alone.
    ASSERT_TRUE(store.set_context("h", 1, three));
    ASSERT_TRUE(store.set_context("h", 2, std::span(three).first(1)));
    ASSERT_TRUE(store.set_context("other", 1, three));
    EXPECT_EQ(store.context_count(), 7U);
    // Each note is printed as its index, a colon and its six fields without separators. Note 1,
    // {255, 0, 0, 15, 0, 3}, becomes 1:255001503.
    EXPECT_EQ(query(path, "SELECT group_concat(note_index || ':' || onset || energy || brightness "
                          "|| bar_phase || repeat_id || flags, ' ') FROM note_context "
                          "WHERE chart_hash = 'h' AND difficulty = 1"),
              "0:123456 1:255001503 2:00025514");
    {
        auto connection = raw(path);
        // Stops the insert at the third row, after two new ones have gone in. The count of 7
        // afterwards shows that the old rows are back and the new ones gone.
        exec(connection, "CREATE TRIGGER no_more BEFORE INSERT ON note_context "
                         "WHEN NEW.note_index = 2 BEGIN SELECT RAISE(ABORT, 'full'); END");
    }
    EXPECT_FALSE(store.set_context("h", 1, three));
    EXPECT_EQ(store.context_count(), 7U);

    // An empty context is a valid replacement that clears the chart version: 7 - 3 leaves 4, and
    // the one row of "h" still there is that of difficulty 2.
    ASSERT_TRUE(store.set_context("h", 1, {}));
    EXPECT_EQ(store.context_count(), 4U);
    EXPECT_EQ(query(path, "SELECT COUNT(*) FROM note_context WHERE chart_hash = 'h'"), "1");
}

TEST_F(StoreWrites, SongsAttachToSessions) {
    const std::int64_t a = begin("a");
    const std::int64_t b = begin("b");
    ASSERT_TRUE(store.attach_song(b, "tl_x"));
    // Attached sessions first, then all sessions: 1 of 2.
    EXPECT_EQ(store.attached_count(), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    EXPECT_EQ(store.unattached(),
              (std::vector<Unattached>{{a, "0123456789abcdef", "Song", "Band"}}));
    EXPECT_EQ((*store.session(b))->row.song_id, "tl_x");
}

// Writes inside one unit are kept or dropped together; a batch that fails
// inside it drops only its own rows, and the unit decides about the rest.
TEST_F(StoreWrites, AtomicallyIsOneTransactionThatBatchesJoin) {
    const std::vector<SequencedEvent> two{{0, Event{}}, {1, Event{}}};
    // The unit's result decides: an error rolls back everything written in it, a success commits.
    // The lambda uses EXPECT because ASSERT cannot return from a function with a result.
    const auto failed = store.atomically([&]() -> std::expected<void, Error> {
        const auto id = store.begin(test::bare_row("dropped", 1));
        EXPECT_TRUE(id);
        EXPECT_TRUE(store.append(*id, two));
        EXPECT_TRUE(store.set_context("h", 0, std::vector<chart::NoteContext>(2)));
        return std::unexpected(Error::import("stop"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "telemetry import: stop");
    // The batches inside had each succeeded, yet their rows go too, so a batch must not commit for
    // itself while a unit is open.
    EXPECT_EQ(store.session_count(), 0U);
    EXPECT_EQ(store.event_count(), 0U);
    EXPECT_EQ(store.context_count(), 0U);

    const auto kept = store.atomically([&]() -> std::expected<void, Error> {
        const auto id = store.begin(test::bare_row("kept", 1));
        EXPECT_TRUE(id);
        EXPECT_TRUE(store.append(*id, two));
        // No session has this id, so the batch breaks the foreign key and fails. The unit goes on
        // and returns success, which leaves the session and the first batch's two events.
        EXPECT_FALSE(store.append(*id + 100, two));
        return {};
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(store.session_count(), 1U);
    EXPECT_EQ(store.event_count(), 2U);
}

TEST_F(StoreWrites, ReadsBackStoredCodesOutsideTheirRangesAsFallbacks) {
    const std::int64_t id = begin("s");
    auto connection = raw(path);
    // The statements name session 1 outright, which the assertion after them confirms is the id
    // this test was given.
    exec(connection,
         "UPDATE gameplay_session SET detail = 7, input_device = 9, completion = -1, "
         "started_ms = -5, ended_ms = -6;"
         "INSERT INTO gameplay_event (session_id, sequence, event_type, action, rating) VALUES "
         "(1, 0, 42, 1, 1), (1, 1, 10, 12, 4), (1, 2, 10, 11, NULL), (1, 3, 99, 0, 0);"
         "INSERT INTO session_note (session_id, written_ms, kind, value, text) VALUES "
         "(1, 1, 0, 300, NULL), (1, 2, 0, -4, 'x'), (1, 3, 0, NULL, NULL), (1, 4, 1, 5, NULL), "
         "(1, 5, 2, 1, NULL), (1, 6, 2, NULL, 'p'), (1, 7, 3, 1, 't'), (1, 8, 1, NULL, '');");
    ASSERT_EQ(id, 1);

    const auto stored = store.session(id);
    ASSERT_TRUE(stored && *stored);
    // A code without a meaning falls back by field: detail 7 to Actions, input device 9 and
    // completion -1 to Unknown. Negative times read as 0, and the end time stays present.
    EXPECT_EQ((*stored)->row.detail, Detail::Actions);
    EXPECT_EQ((*stored)->row.input_device, InputDevice::Unknown);
    EXPECT_EQ((*stored)->completion, Completion::Unknown);
    EXPECT_EQ((*stored)->row.started_ms, 0U);
    EXPECT_EQ((*stored)->ended_ms, 0U);

    Event strum_less;
    strum_less.event_type = EventType::Action;
    Event hype;
    hype.event_type = EventType::Action;
    hype.action = Action{Action::Kind::Hype, 0};
    Event raw_input;
    raw_input.event_type = EventType::RawInput;
    raw_input.action = Action{Action::Kind::FretDown, 0};
    raw_input.rating = Rating::Perfect;
    // Four events are stored and three come back. Type 42 is skipped, action 12 and rating 4 are
    // dropped from an event that is otherwise kept, and 99 is read as raw input.
    EXPECT_EQ(store.events(id),
              (std::vector<SequencedEvent>{{1, strum_less}, {2, hype}, {3, raw_input}}));

    // Five of eight notes come back. Fun values are clamped to a byte, so 300 gives 255 and -4
    // gives 0, and a null gives 0 as well. A comment or verdict without text is skipped, as is the
    // unknown kind 3, while an empty text is kept.
    EXPECT_EQ(store.notes(id), (std::vector<PlayerNote>{{PlayerNote::Fun{255}},
                                                        {PlayerNote::Fun{0}},
                                                        {PlayerNote::Fun{0}},
                                                        {PlayerNote::Versus{false, "p"}},
                                                        {PlayerNote::Comment{""}}}));
}

TEST(StoreReads, AValueOutsideItsFieldFailsTheWholeRead) {
    struct Case {
        const char* name;
        const char* damage;
        std::function<bool(Store&)> read_fails;
    };
    // Here a value does not fit the type of its field, which fails the read instead of falling
    // back. Event code 300 is beyond a byte, whereas the 42 above fits and is merely unknown. The
    // damage reaches only reads that touch it: with the start of "b" broken, the list fails but
    // session 1 can still be read.
    const Case cases[] = {
        {"slot 300", "UPDATE gameplay_session SET player_slot = 300 WHERE uid = 'a'",
         [](Store& s) { return !s.sessions(10) && !s.session(1); }},
        {"text start", "UPDATE gameplay_session SET started_ms = 'soon' WHERE uid = 'b'",
         [](Store& s) { return !s.sessions(10) && s.session(1); }},
        {"blob title", "UPDATE gameplay_session SET title = x'00' WHERE uid = 'a'",
         [](Store& s) { return !s.unattached(); }},
        {"event code 300",
         "INSERT INTO gameplay_event (session_id, sequence, event_type) "
         "VALUES (1, 0, 20), (1, 1, 300)",
         [](Store& s) { return !s.events(1); }},
        {"negative sequence",
         "INSERT INTO gameplay_event (session_id, sequence, event_type) VALUES (1, -1, 20)",
         [](Store& s) { return !s.events(1); }},
        {"text kind", "INSERT INTO session_note (session_id, written_ms, kind) VALUES (1, 1, 'x')",
         [](Store& s) { return !s.notes(1); }},
        {"difficulty -1", "UPDATE gameplay_session SET difficulty = -1 WHERE uid = 'b'",
         [](Store& s) { return !s.played_charts(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = open_store(dir / "t.db");
        // The ids are pinned because the SQL and the reads of the cases refer to session 1 by
        // number.
        ASSERT_EQ(store.begin(test::bare_row("a", 1)), 1);
        ASSERT_EQ(store.begin(test::bare_row("b", 2)), 2);
        auto connection = raw(dir / "t.db");
        exec(connection, c.damage);
        EXPECT_TRUE(c.read_fails(store));
    }
    // One of the cases again, for the wording: the error gives the column's position in the query,
    // its name and the value found.
    TempDir dir;
    auto store = open_store(dir / "t.db");
    ASSERT_TRUE(store.begin(test::bare_row("a", 1)));
    auto connection = raw(dir / "t.db");
    exec(connection, "UPDATE gameplay_session SET player_slot = 300");
    const auto error = store.sessions(10).error();
    EXPECT_EQ(error.kind, Error::Kind::Sqlite);
    EXPECT_EQ(error.message(),
              "telemetry store: column 10 (`player_slot`) holds 300, out of range");
}

TEST_F(StoreWrites, ListsSessionsNewestFirstWithTiesByTheLaterId) {
    const std::int64_t five = begin("five", 5);
    const std::int64_t seven = begin("seven", 7);
    // Same start time as the one before but a higher id, so it must be listed ahead of it.
    const std::int64_t later_seven = begin("later seven", 7);
    const auto listed = store.sessions(2);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].session_id, later_seven);
    EXPECT_EQ((*listed)[1].session_id, seven);
    // A negative limit means no limit, so the oldest session is now the last in the list. A limit
    // of 0 gives an empty list, not an error.
    EXPECT_EQ(store.sessions(-1)->back().session_id, five);
    EXPECT_TRUE(store.sessions(0)->empty());
    EXPECT_EQ(store.has_uid("later seven"), true);
    EXPECT_EQ(store.has_uid("eight"), false);
    // All three sessions were played on the same chart and difficulty, so the pair is listed once.
    EXPECT_EQ(store.played_charts(),
              (std::vector<std::pair<std::string, std::uint8_t>>{{"0123456789abcdef", 0}}));
}

TEST_F(StoreWrites, AnEmptyStoreCountsNothingAndMeasuresItsPages) {
    EXPECT_EQ(store.session_count(), 0U);
    EXPECT_EQ(store.event_count(), 0U);
    EXPECT_EQ(store.context_count(), 0U);
    EXPECT_EQ(store.note_count(), 0U);
    EXPECT_EQ(store.attached_count(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    const std::uint64_t pages = std::stoull(query(path, "PRAGMA page_count"));
    const std::uint64_t page_size = std::stoull(query(path, "PRAGMA page_size"));
    EXPECT_GT(pages, 0U);
    // The size follows from SQLite's own page count and page size. It is above 0 even without
    // sessions, because the schema already takes up pages.
    EXPECT_EQ(store.size_bytes(), pages * page_size);
}

} // namespace
} // namespace tavelark::telemetry
