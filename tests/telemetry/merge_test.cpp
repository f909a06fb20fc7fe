/*
 * Runs the merge of another device's telemetry database into this device's on real SQLite files in
 * temporary folders. Tests fill stores through `Store`, bend them with raw SQL where a case needs
 * it, call the function under test and read the files back. `check_copy` judges a file as a whole,
 * `readable_summaries` and `refused` judge its sessions, `plan` picks the sessions to take, and
 * `apply` copies them in. `recode` writes a copy anew in another text encoding. Setup mostly sits
 * in inner blocks, so its connections close before the next step opens the file.
 */
#include "telemetry/merge.hpp"

#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tavelark::telemetry::merge {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::TempDir;
using test::add_session;
using test::exec;
using test::integrity;
using test::open_copy;
using test::open_store;
using test::query;
using test::raw;
using test::Seen;
using test::seen_by_uid;

// Three rows keyed by chart hash, difficulty and note index. The first value after the key is the
// onset, so onsets 1 and 9 show which rows came from this list.
constexpr std::string_view add_contexts =
    "INSERT INTO note_context VALUES ('h1', 1, 0, 1, 2, 3, 4, 5, 6), "
    "('h1', 1, 1, 1, 2, 3, 4, 5, 6), ('h2', 0, 0, 9, 9, 9, 9, 9, 9)";

// Pair n binds its old id at ?(2n-1) and its new id at ?(2n), so three pairs use ?1 to ?6 and the
// IN list names ?1, ?3 and ?5. One CASE looks at the stored id once, so with 5 to 9 and 9 to 12 in
// the same statement a 5 becomes 9, not 12.
TEST(RemapSql, NumbersEachPairAndListsTheOldIds) {
    EXPECT_EQ(remap_sql(2, ""),
              "UPDATE main.gameplay_session SET player_id = CASE player_id WHEN ?1 THEN ?2 WHEN ?3 "
              "THEN ?4 ELSE player_id END WHERE player_id IN (?1,?3)");
    // The second argument is appended as it stands after the IN list, so it must begin with its
    // own " AND".
    EXPECT_EQ(remap_sql(1, " AND session_id = 7"),
              "UPDATE main.gameplay_session SET player_id = CASE player_id WHEN ?1 THEN ?2 ELSE "
              "player_id END WHERE player_id IN (?1) AND session_id = 7");
    EXPECT_EQ(remap_sql(3, ""),
              "UPDATE main.gameplay_session SET player_id = CASE player_id WHEN ?1 THEN ?2 WHEN ?3 "
              "THEN ?4 WHEN ?5 THEN ?6 ELSE player_id END WHERE player_id IN (?1,?3,?5)");
}

// Gives each test its own folder and two store files. Every call of `local_store` or
// `remote_store` opens a further connection to the same file, so tests scope them in blocks.
class Merge : public ::testing::Test {
protected:
    // Two stores: this device's and the other device's copy.
    Store local_store() { return open_store(local); }
    Store remote_store() { return open_store(remote); }

    // Merges the remote file into the local one and expects success. The counts are, in order,
    // sessions inserted, sessions replaced, events copied, note contexts added and local sessions
    // given another player id. A failure is recorded and yields zero counts, so the calling test
    // goes on.
    ApplyCounts apply_ok(std::span<const Take> takes, const Remaps& remaps = {}) {
        auto store = local_store();
        auto counts = apply(store, remote, takes, remaps);
        EXPECT_TRUE(counts) << counts.error().message();
        EXPECT_EQ(query(local, "SELECT count(*) FROM pragma_database_list"), "1");
        return counts ? *counts : ApplyCounts{};
    }

    // Must stay declared before the two paths: members are initialised in declaration order, and
    // both paths are built from it.
    TempDir dir;
    // A name SQLite would misread if it were pasted into the statement.
    fs::path local = dir / "local.db";
    fs::path remote = dir / "it's the other's.db";
};

TEST_F(Merge, SummariesListEverySessionBySessionId) {
    auto store = local_store();
    add_session(store, {.uid = "b", .events = 3, .ended = true});
    add_session(store, {.uid = "a"});
    // "b" was added first and has the lower session id, so it comes before "a"; sorting by uid
    // would turn the two round.
    EXPECT_EQ(summaries(store), (std::vector<Summary>{{"b", true, 3}, {"a", false, 0}}));
    EXPECT_EQ(columns(store, "session_note"),
              (std::vector<std::string>{"session_id", "written_ms", "kind", "value", "text"}));
}

// Contexts are merged even when no session is taken, while the unplanned remote session "z" stays
// out.
TEST_F(Merge, AnEmptyPlanAddsOnlyTheMissingContexts) {
    {
        auto mine = local_store();
        add_session(mine, {.uid = "a", .events = 2, .player_id = 5});
        // Shares its key with the first row of `add_contexts` but holds 7s. The row already here
        // wins, so 2 of the 3 remote rows are added and the onsets read 7, 1, 9.
        exec(mine.connection(), "INSERT INTO note_context VALUES ('h1', 1, 0, 7, 7, 7, 7, 7, 7)");
        auto theirs = remote_store();
        add_session(theirs, {.uid = "z", .events = 4});
        exec(theirs.connection(), add_contexts);
    }
    EXPECT_EQ(apply_ok({}), (ApplyCounts{0, 0, 0, 2, 0}));
    EXPECT_EQ(query(local, "SELECT group_concat(onset) FROM note_context"), "7,1,9");
    EXPECT_EQ(seen_by_uid(local).size(), 1U);
}

// A replacement is a delete and a fresh insert: the session gets a new id, and the events and
// notes filed under the old id must go with it.
TEST_F(Merge, ReplacingASessionTakesTheOthersRowsAndDropsItsOwn) {
    std::int64_t old_id = 0;
    {
        auto mine = local_store();
        old_id = add_session(mine, {.uid = "a", .events = 3, .comments = {"here"}});
        add_session(mine, {.uid = "keep", .events = 1});
        auto theirs = remote_store();
        add_session(theirs, {.uid = "a", .events = 5, .ended = true, .comments = {"there"}});
        add_session(theirs, {.uid = "new", .events = 2, .ended = true});
    }
    // The flag decides how a take is counted, not what the local store holds: "new" is not here
    // yet counts as replaced. "absent" is in neither store and is passed over without an error.
    // Hence 0 inserted, 2 replaced and 5 + 2 = 7 events.
    const std::vector<Take> takes = {{"a", true}, {"new", true}, {"absent", false}};
    EXPECT_EQ(apply_ok(takes), (ApplyCounts{0, 2, 7, 0, 0}));
    const auto seen = seen_by_uid(local);
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen.at("a"),
              (Seen{true, 5, std::nullopt, {PlayerNote{PlayerNote::Comment{"there"}}}}));
    EXPECT_EQ(seen.at("new"), (Seen{true, 2, std::nullopt, {}}));
    EXPECT_EQ(query(local, "SELECT session_id <> " + std::to_string(old_id) +
                               " FROM gameplay_session WHERE uid = 'a'"),
              "1");
    // Events point at their session by id, so rows left under the old id would belong to no
    // session.
    EXPECT_EQ(query(local, "SELECT count(*) FROM gameplay_event WHERE session_id = " +
                               std::to_string(old_id)),
              "0");
    // The one note left is "there"; the local note "here" went with the session it belonged to.
    EXPECT_EQ(query(local, "SELECT count(*) FROM session_note"), "1");
}

// The same number may mean different players on the two devices, so each side has its own list of
// pairs, and neither list may touch sessions that come from the other side.
TEST_F(Merge, EachRemapRewritesOnlyItsOwnSide) {
    {
        auto mine = local_store();
        add_session(mine, {.uid = "l1", .player_id = 5});
        add_session(mine, {.uid = "l2", .player_id = 5});
        add_session(mine, {.uid = "l3", .player_id = 7});
        auto theirs = remote_store();
        add_session(theirs, {.uid = "r1", .player_id = 5});
        add_session(theirs, {.uid = "r2", .player_id = 9});
        add_session(theirs, {.uid = "r3"});
    }
    const std::vector<Take> takes = {{"r1", false}, {"r2", false}, {"r3", false}};
    // The first list is for local sessions, the second for those copied in. l1 and l2 go from 5 to
    // 9 and must not go on to 12 by the remote pair; r1 keeps its 5 although 5 is remapped
    // locally; r2 goes from 9 to 12. The id 1 << 63 lies beyond a signed 64-bit column and must
    // neither fail the merge nor change a session here.
    const Remaps remaps{{{5, 9}}, {{9, 12}, {1ULL << 63, 4}}};
    // The last count is 2, for l1 and l2; the change to r2 on its way in is not part of it.
    EXPECT_EQ(apply_ok(takes, remaps), (ApplyCounts{3, 0, 0, 0, 2}));
    const auto seen = seen_by_uid(local);
    // r3 has no player: a NULL matches no entry of an IN list, so it stays without one.
    const std::map<std::string, std::optional<std::int64_t>> want = {
        {"l1", 9}, {"l2", 9}, {"l3", 7}, {"r1", 5}, {"r2", 12}, {"r3", std::nullopt}};
    for (const auto& [uid, player] : want) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(seen.contains(uid));
        EXPECT_EQ(seen.at(uid).player_id, player);
    }
}

// The merge is all or nothing. The takes of "a" and "b" can succeed and "c" then fails, so the
// test shows that work already done is rolled back.
TEST_F(Merge, AFailedTakeUndoesTheWholeMerge) {
    {
        auto mine = local_store();
        add_session(mine, {.uid = "c", .events = 1, .player_id = 5});
        auto theirs = remote_store();
        for (const char* uid : {"a", "b", "c"}) {
            add_session(theirs, {.uid = uid, .events = 3});
        }
        exec(theirs.connection(), add_contexts);
    }
    const auto before = seen_by_uid(local);
    // "c" is no new session here: inserting it breaks the unique uid.
    const std::vector<Take> takes = {{"a", false}, {"b", true}, {"c", false}};
    auto store = local_store();
    // The remap of player 5 to 6 would alter the local "c", and `seen_by_uid` compares player ids,
    // so the check against `before` also covers the undoing of the remap.
    const auto failed = apply(store, remote, takes, Remaps{{{5, 6}}, {}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "telemetry store: UNIQUE constraint failed: gameplay_session.uid");
    EXPECT_EQ(seen_by_uid(local), before);
    EXPECT_EQ(query(local, "SELECT count(*) FROM note_context"), "0");
    EXPECT_EQ(query(local, "SELECT count(*) FROM pragma_database_list"), "1");
    EXPECT_EQ(integrity(local), "ok");
}

// Merging must settle: once the better sessions are copied, both sides' summaries give `plan`
// nothing more to take.
TEST_F(Merge, ASecondMergeOfTheSameCopyCopiesNothing) {
    {
        auto mine = local_store();
        add_session(mine, {.uid = "a", .events = 1});
        add_session(mine, {.uid = "b", .events = 9, .ended = true});
        auto theirs = remote_store();
        add_session(theirs, {.uid = "a", .events = 4});
        add_session(theirs, {.uid = "b", .events = 2});
        add_session(theirs, {.uid = "c", .events = 3, .ended = true});
        exec(theirs.connection(), add_contexts);
    }
    // Lists both stores afresh at each call, so the second call sees what the first merge wrote.
    const auto planned = [&] {
        auto mine = local_store();
        auto theirs = remote_store();
        const auto mine_listed = summaries(mine);
        const auto theirs_listed = summaries(theirs);
        EXPECT_TRUE(mine_listed && theirs_listed);
        // The ASSERT macros return without a value and cannot be used in a lambda that returns
        // one, so a failed listing is recorded above and replaced by an empty list here.
        return plan(mine_listed.value_or(std::vector<Summary>{}),
                    theirs_listed.value_or(std::vector<Summary>{}));
    };
    // "a" is incomplete on both sides and has 4 events there against 1, so it is replaced; "b" is
    // complete here and stays; "c" is inserted. That makes 4 + 3 = 7 events, and the 3 contexts
    // are all new.
    EXPECT_EQ(apply_ok(planned()), (ApplyCounts{1, 1, 7, 3, 0}));
    const auto after = seen_by_uid(local);
    EXPECT_EQ(planned(), std::vector<Take>{});
    // All zero, contexts included: their keys are already here, so none is added twice.
    EXPECT_EQ(apply_ok(planned()), ApplyCounts{});
    EXPECT_EQ(seen_by_uid(local), after);
}

TEST_F(Merge, ASnapshotIsTheWholeStoreAndNeverOverwritesADatabase) {
    {
        auto mine = local_store();
        add_session(mine, {.uid = "a", .events = 3, .ended = true, .comments = {"x"}});
        exec(mine.connection(), add_contexts);
        // Left open: the last writes may still be in the write-ahead log.
        const fs::path copy = dir / "file:copy.db";
        // The source is still open in write-ahead mode, so copying the main file's bytes alone
        // could miss committed rows that are still in the log.
        ASSERT_TRUE(snapshot(local, copy)) << "snapshot";
        EXPECT_EQ(seen_by_uid(copy), seen_by_uid(local));
        EXPECT_EQ(query(copy, "SELECT count(*) FROM note_context"), "3");
        EXPECT_EQ(integrity(copy), "ok");
        // `file:` must be kept as part of the name; read as a URI scheme, it could have put the
        // database into the working directory as `copy.db`.
        EXPECT_FALSE(fs::exists("copy.db"));
        // The target now exists and holds a database, so the second snapshot must fail with an
        // error from SQLite.
        const auto again = snapshot(local, copy);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, Error::Kind::Sqlite);
    }
    // The journal mode is stored in the database file, so this shows that taking a snapshot left
    // the source in write-ahead mode.
    EXPECT_EQ(query(local, "PRAGMA journal_mode"), "wal");
}

// Each case builds one file and names the exact message expected. A view under the name of a
// required table is refused, compared without regard to case, while a missing `note_context` table
// is accepted.
TEST(CheckCopy, RefusesViewsAndDamageAndAcceptsASoundCopy) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string want; // empty: usable
    };
    // Returns a builder that makes a store with one session and then runs `sql` on it. The inner
    // lambda holds its own copy of `sql`, because it runs after this call has returned.
    const auto store_then = [](std::string sql) {
        return [sql](const fs::path& path) {
            {
                auto store = open_store(path);
                add_session(store, {.uid = "a", .events = 2});
            }
            auto connection = raw(path);
            exec(connection, sql);
        };
    };
    const std::vector<Case> cases = {
        {"sound", store_then("SELECT 1"), ""},
        {"sessions a view",
         store_then("DROP TABLE gameplay_session; CREATE VIEW gameplay_session "
                    "AS SELECT 1 AS uid"),
         "`gameplay_session` is not a table"},
        {"events a view in capitals",
         store_then("DROP TABLE gameplay_event; CREATE VIEW GAMEPLAY_EVENT AS SELECT 1"),
         "`gameplay_event` is not a table"},
        {"no note contexts at all", store_then("DROP TABLE note_context"), ""},
        {"a free-page count the file does not have",
         [&](const fs::path& path) {
             // The builder closes its connections before returning, so the pages are in the main
             // file and no longer in a write-ahead log when the bytes are changed below.
             store_then("SELECT 1")(path);
             // Opening for both reading and writing keeps the existing contents; writing alone
             // would empty the file.
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(36);
             // The length is given because the bytes begin with zeros, at which a C string would
             // end. They form the big-endian number 7 in the header's field for the free-page
             // count, which disagrees with the file's actual free list.
             file.write("\0\0\0\7", 4);
         },
         "*** in database main ***"},
        {"not a database",
         [](const fs::path& path) { std::ofstream(path) << std::string(4096, 'x'); },
         "file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "copy.db";
        c.make(path);
        // Read before the check and compared after it: checking must leave another device's file
        // byte for byte as it was.
        const auto bytes = ::tavelark::test::read_file(path);
        const auto checked = check_copy(path);
        if (c.want.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), c.want);
        }
        EXPECT_EQ(::tavelark::test::read_file(path), bytes);
    }
}

// One session among three is damaged in one way per case. Exactly that session must drop out, with
// the other two still listed in order of session id.
TEST(ReadableSummaries, LeaveOutWhatThisDevicesReaderRefuses) {
    struct Case {
        std::string name;
        std::string sql; // applied to the session "bad" (id 2)
    };
    // The limits are those of the types the reader fills: 256 is one more than a byte holds, 65536
    // one more than 16 bits hold, and 2147483648 one more than the largest signed 32-bit value. In
    // the last case both sessions bear the uid "good", and the one with the lower id is kept.
    const std::vector<Case> cases = {
        {"text in an integer column",
         "UPDATE gameplay_session SET difficulty = 'hard' WHERE uid = 'bad'"},
        {"300 in an 8-bit column",
         "UPDATE gameplay_session SET player_slot = 300 WHERE uid = 'bad'"},
        {"a negative count", "UPDATE gameplay_session SET notes_total = -1 WHERE uid = 'bad'"},
        {"a real end", "UPDATE gameplay_session SET ended_ms = 1.5 WHERE uid = 'bad'"},
        {"a text offset", "UPDATE gameplay_session SET input_offset_ms = 'x' WHERE uid = 'bad'"},
        {"a blob title", "UPDATE gameplay_session SET title = x'00' WHERE uid = 'bad'"},
        {"an event code above a byte",
         "UPDATE gameplay_event SET event_type = 256 WHERE session_id = 2 AND sequence = 1"},
        {"a timing beyond 32 bits",
         "UPDATE gameplay_event SET delta_us = 2147483648 WHERE session_id = 2"},
        {"flags beyond 16 bits", "UPDATE gameplay_event SET flags = 65536 WHERE session_id = 2"},
        {"a negative sequence",
         "UPDATE gameplay_event SET sequence = -1 WHERE session_id = 2 AND sequence = 0"},
        {"two events with one sequence",
         "INSERT INTO gameplay_event (session_id, sequence, event_type) VALUES (2, 1, 20)"},
        {"a note of a blob",
         "INSERT INTO session_note (session_id, written_ms, kind, text) VALUES (2, 1, 1, x'41')"},
        {"a note written at a real time",
         "INSERT INTO session_note (session_id, written_ms, kind) VALUES (2, 1.5, 0)"},
        {"a uid given twice", "UPDATE gameplay_session SET uid = 'good' WHERE uid = 'bad'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "copy.db";
        // The loose tables lack the unique uid and the key of session and sequence. With them in
        // place, SQLite would reject the cases that repeat a uid or a sequence before the screen
        // could see them.
        test::make_loose_store(path);
        {
            auto store = open_store(path);
            add_session(store, {.uid = "good", .events = 2, .ended = true});
            add_session(store, {.uid = "bad", .events = 3});
            // The negative player id is deliberate: player ids are signed, so the screen must not
            // take it for a negative count.
            add_session(store, {.uid = "fine", .events = 1, .player_id = -3});
        }
        auto connection = raw(path);
        exec(connection, c.sql);
        auto store = open_store(path);
        const auto screened = readable_summaries(store);
        ASSERT_TRUE(screened) << screened.error().message();
        EXPECT_EQ(screened->summaries,
                  (std::vector<Summary>{{"good", true, 2}, {"fine", false, 1}}));
        // Counts sessions, not rows: changing `delta_us` spoils all three events of "bad", yet one
        // session is left out.
        EXPECT_EQ(screened->left_out, 1U);
    }
}

// Another program's file may declare its tables otherwise: a copy by session
// id or by uid then finds rows the listing did not screen under that
// session. Whatever is listed must copy in as rows this store reads.
TEST(ReadableSummaries, ListNoSessionWhoseCopyBringsAnUnscreenedRow) {
    // `declarations` are replacements made in the schema's text before the tables exist, `sql`
    // runs once the sessions are in, and `listed` holds the uids that may still be offered.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> declarations; // from, to
        std::string sql;
        std::vector<std::string> listed;
    };
    // SQLite compares 2.0 as equal to 2, and a text '2' in a TEXT column as equal to the integer
    // 2, so a copy of session 2 would pick up those events too. Two sessions under one id would
    // share their events, so both drop out. Under NOCASE a lookup of "fine" also finds the refused
    // "FINE", so "fine" goes as well.
    const std::vector<Case> cases = {
        {"an event filed under a real session id",
         {{"session_id   INTEGER NOT NULL REFERENCES", "session_id   NOT NULL REFERENCES"}},
         "INSERT INTO gameplay_event (session_id, sequence, event_type) VALUES (2.0, 99, 'x')",
         {"good", "fine"}},
        {"events filed under a text session id",
         {{"session_id   INTEGER NOT NULL REFERENCES", "session_id   TEXT NOT NULL REFERENCES"}},
         "UPDATE gameplay_event SET event_type = 'x' WHERE session_id = '2' AND sequence = 0",
         {"good", "fine"}},
        {"two sessions under one id",
         {{"session_id         INTEGER PRIMARY KEY", "session_id         INTEGER"},
          {" REFERENCES gameplay_session(session_id) ON DELETE CASCADE", ""}},
         "UPDATE gameplay_session SET session_id = rowid;"
         "CREATE TEMP TABLE twin AS SELECT * FROM gameplay_session WHERE uid = 'bad';"
         "UPDATE twin SET uid = 'evil', difficulty = 'hard';"
         "INSERT INTO gameplay_session SELECT * FROM twin",
         {"good", "fine"}},
        {"a uid that an earlier refused session matches without regard to case",
         {{"uid                TEXT    NOT NULL UNIQUE",
           "uid                TEXT    NOT NULL COLLATE NOCASE"}},
         "UPDATE gameplay_session SET uid = 'FINE', difficulty = 'hard' WHERE uid = 'bad'",
         {"good"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "copy.db";
        {
            auto connection = raw(path);
            std::string tables(schema::migrations[0].sql);
            for (const auto& [from, to] : c.declarations) {
                // Stops the test if the schema's text has changed, since the case would otherwise
                // run on ordinary tables and prove nothing.
                ASSERT_NE(tables.find(from), std::string::npos) << from;
                // Replaces every occurrence, as the events and the notes both refer to the session
                // table. The search goes on behind the inserted text, so a replacement is not
                // searched again.
                for (auto at = tables.find(from); at != std::string::npos;
                     at = tables.find(from, at + to.size())) {
                    tables.replace(at, from.size(), to);
                }
            }
            exec(connection, tables);
            exec(connection, schema::migrations[1].sql);
            exec(connection, schema::migrations[2].sql);
            exec(connection, "PRAGMA user_version = 3");
        }
        {
            auto store = open_copy(path);
            add_session(store, {.uid = "good", .events = 2, .ended = true});
            add_session(store, {.uid = "bad", .events = 3});
            add_session(store, {.uid = "fine", .events = 1});
        }
        {
            auto connection = raw(path);
            // With `session_id` no longer the primary key, it is no alias of the rowid. The "two
            // sessions" case therefore first sets it to the rowid, the id under which the events
            // were filed, and only then adds the twin.
            exec(connection, c.sql);
        }
        std::vector<Take> takes;
        {
            auto store = open_copy(path);
            const auto screened = readable_summaries(store);
            ASSERT_TRUE(screened) << screened.error().message();
            std::vector<std::string> listed;
            for (const Summary& s : screened->summaries) {
                listed.push_back(s.uid);
                // The local store is new and empty, so every take is an insert.
                takes.push_back({s.uid, false});
            }
            EXPECT_EQ(listed, c.listed);
        }
        const fs::path local = dir / "local.db";
        {
            auto store = open_store(local);
            const auto applied = apply(store, path, takes, {});
            ASSERT_TRUE(applied) << applied.error().message();
            EXPECT_EQ(applied->inserted, c.listed.size());
        }
        // This reads the events and notes of each session as well, so a row of the wrong type that
        // had slipped in with a copy fails here even when the number of sessions is right.
        EXPECT_EQ(seen_by_uid(local).size(), c.listed.size());
        EXPECT_EQ(integrity(local), "ok");
    }
}

// The screen reads the sessions asked for and no other, and refuses a value
// whose type differs from what this device reads however the file declares
// its columns: a whole number stored as a real, a text holding a number; a
// number in a column declared as text is read as the number it is.
TEST(Refused, NamesTheAskedSessionsThatHoldARowThisDeviceCannotRead) {
    struct Case {
        std::string name;
        std::string declared; // the events' column `flags`, as the file declares it
        std::string sql;      // run on the file afterwards
        std::vector<std::int64_t> ids;
        std::set<std::int64_t> want;
    };
    // Must match the schema's text to the space, because it is searched for there and replaced by
    // the case's declaration.
    constexpr std::string_view flags = "flags        INTEGER NOT NULL DEFAULT 0";
    // A column without a type keeps values as they are given. Under INTEGER, SQLite would turn 1.0
    // and '1' into the integer 1 on writing, and the cases on stored types would test nothing.
    const std::string untyped = "flags        NOT NULL DEFAULT 0";
    // A template: the braces take the literal under test, which goes to the second event of
    // session 2. Since the string is not a compile-time constant, it is formatted through
    // `fmt::runtime`.
    const std::string bad_flags = "UPDATE gameplay_event SET flags = {} WHERE session_id = 2 AND "
                                  "sequence = 1";
    // In the column declared as text, the integers are stored first and the declaration is edited
    // afterwards, so they stay integers. 70000 exceeds the 16-bit limit of 65535 and session 2 is
    // refused; 9 fits and session 3 is not. Id 7 has no session and is refused. With no ids asked
    // for the answer is empty, even though a table of the file named `asked` holds a 2.
    const std::vector<Case> cases = {
        {"a sound file", std::string(flags), "SELECT 1", {1, 2, 3}, {}},
        {"a bad row of a session not asked for",
         std::string(flags),
         "UPDATE gameplay_event SET event_type = 256 WHERE session_id = 2",
         {1, 3},
         {}},
        {"a bad row of a session asked for",
         std::string(flags),
         "UPDATE gameplay_event SET event_type = 256 WHERE session_id = 2",
         {1, 2, 3},
         {2}},
        {"a whole number stored as a real",
         untyped,
         fmt::format(fmt::runtime(bad_flags), "1.0"),
         {1, 2, 3},
         {2}},
        {"a negative whole real where a count belongs",
         untyped,
         fmt::format(fmt::runtime(bad_flags), "-2.0"),
         {2},
         {2}},
        {"a text holding a number", untyped, fmt::format(fmt::runtime(bad_flags), "'1'"), {2}, {2}},
        {"integers in a column declared as text",
         std::string(flags),
         "UPDATE gameplay_event SET flags = 70000 WHERE session_id = 2 AND sequence = 1;"
         "UPDATE gameplay_event SET flags = 9 WHERE session_id = 3;"
         "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, "
         "'flags        INTEGER', 'flags        TEXT') WHERE name = 'gameplay_event'",
         {1, 2, 3},
         {2}},
        {"a session that is gone", std::string(flags), "SELECT 1", {1, 7}, {7}},
        // A table of the file never stands in for what the screen asks about
        // the sessions it was given.
        {"tables named as the screen's own names",
         std::string(flags),
         "CREATE TABLE json_each(value); CREATE TABLE k(value); INSERT INTO k VALUES (2);"
         "UPDATE gameplay_event SET event_type = 256 WHERE session_id = 2",
         {1, 2, 3},
         {2}},
        {"no session asked for, tables named as the screen's own names",
         std::string(flags),
         "CREATE TABLE JSON_EACH(value); CREATE TABLE asked(value); INSERT INTO asked VALUES (2)",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "copy.db";
        {
            auto connection = raw(path);
            std::string tables(schema::migrations[0].sql);
            const auto at = tables.find(flags);
            ASSERT_NE(at, std::string::npos);
            tables.replace(at, flags.size(), c.declared);
            exec(connection, tables);
            exec(connection, schema::migrations[1].sql);
            exec(connection, schema::migrations[2].sql);
            exec(connection, "PRAGMA user_version = 3");
        }
        {
            auto store = open_copy(path);
            add_session(store, {.uid = "a", .events = 2, .ended = true});
            add_session(store, {.uid = "b", .events = 3, .comments = {"hard"}});
            add_session(store, {.uid = "c", .events = 1});
        }
        {
            auto connection = raw(path);
            // Runs on a connection of its own that closes afterwards, so the one opened next
            // parses the table declarations as the case left them.
            exec(connection, c.sql);
        }
        // Opened as the merge opens another device's copy: tables of its
        // own do not make it refused before it is screened.
        auto opened = Store::open(path, Origin::Foreign);
        ASSERT_TRUE(opened) << opened.error().message();
        // Refers to the store inside `opened`, which must therefore outlive it.
        auto& store = *opened;
        const auto got = refused(store, c.ids);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

// Guards against a screen that is too strict: a session with neither events nor notes nor an end,
// such as "b", is still readable and must be listed.
TEST(ReadableSummaries, KeepsEverySessionOfASoundStore) {
    TempDir dir;
    auto store = open_store(dir / "t.db");
    add_session(store, {.uid = "a", .events = 4, .ended = true, .comments = {"c"}});
    add_session(store, {.uid = "b"});
    const auto screened = readable_summaries(store);
    ASSERT_TRUE(screened);
    EXPECT_EQ(screened->summaries, *summaries(store));
    EXPECT_EQ(screened->left_out, 0U);
}

} // namespace

// A value as stored, whatever the file's text encoding: its type, then a
// text's bytes in UTF-8 (every byte, a zero byte included) in hexadecimal,
// any other value as quote() writes it (a blob in full, a real exactly).
std::string stored_value(const core::sqlite::Statement& row, int first) {
    // Expects three neighbouring columns starting at `first`: the value's typeof(), its quote()
    // and the value itself.
    const std::string type = row.text(first).value_or("?");
    // Texts take the other path because quote() cuts a text off at its first zero byte, which
    // would hide the loss of anything behind it.
    if (type != "text") {
        return type + ":" + row.text(first + 1).value_or("?");
    }
    std::string hex;
    for (const char c : row.text(first + 2).value_or("?")) {
        // A plain char may be signed, which would make a byte such as 0xc3 negative; the cast
        // gives the two digits "c3".
        hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return "text:" + hex;
}

// Every row of the schema's tables as its values' types and bytes, in a
// fixed order: what a copy written anew must keep.
std::string dump(const fs::path& path) {
    auto connection = raw(path);
    std::string out;
    // Three tables are sorted by their keys. Notes are sorted by rowid, so a copy that changed
    // their order gives a different dump.
    for (const auto& [table, order] :
         {std::pair{"gameplay_session", "session_id"},
          std::pair{"gameplay_event", "session_id, sequence"}, std::pair{"session_note", "rowid"},
          std::pair{"note_context", "chart_hash, difficulty, note_index"}}) {
        // The names come from the schema and not from the file, so two dumps list the same columns
        // in the same order and can be compared as strings.
        const auto names = schema::columns(table);
        EXPECT_TRUE(names);
        const std::vector<std::string> columns = names.value_or(std::vector<std::string>{});
        std::string values;
        for (const std::string& name : columns) {
            // Adds three expressions per column, in the order `stored_value` expects.
            values +=
                fmt::format("{0}typeof({1}), quote({1}), {1}", values.empty() ? "" : ", ", name);
        }
        auto rows =
            connection.prepare(fmt::format("SELECT {} FROM {} ORDER BY {}", values, table, order));
        EXPECT_TRUE(rows);
        out += table;
        out += ":";
        while (rows && rows->step().value_or(false)) {
            out += "\n ";
            for (std::size_t k = 0; k < columns.size(); ++k) {
                out += ' ';
                // Column k starts at index 3 * k, so the third column (k = 2) is read from indexes
                // 6, 7 and 8.
                out += stored_value(*rows, static_cast<int>(3 * k));
            }
        }
        out += '\n';
    }
    return out;
}

// Another device's copy in one text encoding, written anew in another, each
// way: every value keeps its type and its bytes (a text with a zero byte
// inside or at its end, texts beyond ASCII, blobs, reals, the integers at
// the ends of their range, NULLs, values its columns do not declare), the
// notes their order, and the file its version.
TEST(Recode, KeepsEveryValueInAnotherTextEncoding) {
    // One value to carry through the change of encoding. The column matters because its declared
    // type can convert on writing: an integer put into a TEXT column would become a text, while a
    // blob stays a blob.
    struct Kind {
        std::string name;
        std::string column; // one whose type keeps the value as it is
        std::string literal;
        std::string want; // as `stored_value` shows it
    };
    // For the first entry the bytes are 74, c3 ab for the accented letter, 78 74, the zero byte 00
    // and 7461696c for "tail". The expected hexadecimal is always UTF-8, whichever encoding the
    // file uses.
    const Kind kinds[] = {
        {"a text with a zero byte inside", "title", "'t\xc3\xabxt' || char(0) || 'tail'",
         "text:74c3ab7874007461696c"},
        {"a text ending in a zero byte", "title", "'end' || char(0)", "text:656e6400"},
        {"a zero byte alone", "genre", "char(0)", "text:00"},
        {"a text beyond ASCII", "title", "'Sn\xc3\xb8 \xe2\x98\x83'", "text:536ec3b820e29883"},
        {"an empty text", "genre", "''", "text:"},
        {"a text where an integer belongs", "difficulty", "'hard'", "text:68617264"},
        {"a blob with zero bytes", "genre", "x'00ff00'", "blob:X'00FF00'"},
        {"an empty blob", "chart_file", "x''", "blob:X''"},
        {"a real", "input_offset_ms", "1.5e-7", "real:1.5e-07"},
        {"the largest integer", "player_id", "9223372036854775807", "integer:9223372036854775807"},
        {"the smallest integer", "player_id", "-9223372036854775807 - 1",
         "integer:-9223372036854775808"},
        {"NULL", "genre", "NULL", "null:NULL"},
    };
    TempDir dir;
    // Three source and three target encodings make nine copies, those into the same encoding
    // included.
    for (const std::string from : {"UTF-8", "UTF-16le", "UTF-16be"}) {
        SCOPED_TRACE("from " + from);
        const fs::path copy = dir / fmt::format("copy-{}.db", from);
        {
            auto connection = raw(copy);
            // SQLite fixes the encoding when it first writes the database. Creating and dropping a
            // table forces that write, so the connection that makes the real tables later finds
            // the encoding already settled.
            exec(connection,
                 fmt::format("PRAGMA encoding = '{}'; CREATE TABLE x (k); DROP TABLE x", from));
        }
        test::make_loose_store(copy);
        {
            auto store = open_copy(copy);
            // The first session added, so it has the id 1 that the raw inserts below refer to. Its
            // comments are out of alphabetical order on purpose, so sorting them by text would
            // show.
            add_session(store, {.uid = "one",
                                .events = 3,
                                .ended = true,
                                .player_id = 4,
                                .comments = {"zwei", "eins"}});
            for (std::size_t k = 0; k < std::size(kinds); ++k) {
                // The index in the uid ties each session to its entry in `kinds`, both when the
                // value is written and when it is read back.
                add_session(store, {.uid = fmt::format("kind-{}", k)});
            }
        }
        {
            auto connection = raw(copy);
            ASSERT_EQ(query(connection, "PRAGMA encoding"), from);
            for (std::size_t k = 0; k < std::size(kinds); ++k) {
                // The literal goes in as SQL text and is not bound, since some entries are
                // expressions such as 'end' || char(0).
                exec(connection, fmt::format("UPDATE gameplay_session SET {} = {} WHERE uid = "
                                             "'kind-{}'",
                                             kinds[k].column, kinds[k].literal, k));
            }
            // Adds values in other tables: a real in an event, a blob in a note and a key that
            // ends in a zero byte. The two notes at time 0 have higher rowids than the comments at
            // time 5, so a copy made in order of time would reorder them.
            exec(connection,
                 "UPDATE gameplay_event SET value = 2.5 WHERE sequence = 1;"
                 "INSERT INTO session_note (session_id, written_ms, kind, text) VALUES (1, 0, 1, "
                 "'first by rowid, earliest by time');"
                 "INSERT INTO session_note (session_id, written_ms, kind, value, text) VALUES (1, "
                 "0, 1, x'00', 'a' || char(0) || 'b');"
                 "INSERT INTO note_context VALUES ('h\xc3\xa9' || char(0), 1, 0, 1, 2, 3, 4, 5, "
                 "6)");
        }
        for (const std::string encoding : {"UTF-16le", "UTF-16be", "UTF-8"}) {
            SCOPED_TRACE("to " + encoding);
            const fs::path written = dir / fmt::format("{}-{}.db", from, encoding);
            const auto recoded = recode(copy, written, encoding);
            ASSERT_TRUE(recoded) << recoded.error().message();
            EXPECT_EQ(query(written, "PRAGMA encoding"), encoding);
            // The version lives in the file's header and not in a table, so copying rows would not
            // bring it along.
            EXPECT_EQ(query(written, "PRAGMA user_version"), "3");
            auto connection = raw(written);
            // Checks each value against its expected form and names the kind on failure; comparing
            // the dumps alone would miss an error that shows equally in both files.
            for (std::size_t k = 0; k < std::size(kinds); ++k) {
                SCOPED_TRACE(kinds[k].name);
                auto row = connection.prepare(fmt::format("SELECT typeof({0}), quote({0}), {0} "
                                                          "FROM gameplay_session WHERE uid = "
                                                          "'kind-{1}'",
                                                          kinds[k].column, k));
                ASSERT_TRUE(row && row->step().value_or(false));
                EXPECT_EQ(stored_value(*row, 0), kinds[k].want);
            }
            // Covers all four tables. The files' own bytes differ between encodings, so they are
            // compared as dumps, where texts appear in UTF-8.
            EXPECT_EQ(dump(written), dump(copy));
            EXPECT_EQ(integrity(written), "ok");
        }
    }
}

} // namespace tavelark::telemetry::merge
