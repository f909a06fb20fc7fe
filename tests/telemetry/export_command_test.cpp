// `telemetry status`, `list`, `show` and `export` as the built program runs
// them: the reports byte for byte over small stores made by the test, the
// store created before anything is refused, and `export --out` refusing to
// write over the store however the path names it.

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/plays.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::telemetry {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::ProcessResult;
using ::tavelark::test::read_file;
using ::tavelark::test::TempDir;
using test::bare;
using test::bare_row;
using test::full_row;
using test::hit;
using test::miss;
using test::open_store;
using test::record;

// The program with HOME in a folder of the test's own (`run_telemetry`).
class TelemetryCommands : public ::testing::Test {
protected:
    // Holds the stores and the program's HOME. Relative paths in the arguments, such as `t.db`,
    // resolve against it, which is why the tests can reach the same files through `dir /`.
    TempDir dir;

    ProcessResult run(std::vector<std::string> args) {
        return test::run_telemetry(dir.path(), std::move(args));
    }

    // The overview's size line, from the file's own page count and size.
    std::string size_line(const fs::path& db) {
        // SQLite's page count times its page size is the database's size in bytes. Asking the file
        // itself keeps the expected line right when the schema or the page size changes.
        const double bytes = std::stod(test::query(db, "PRAGMA page_count")) *
                             std::stod(test::query(db, "PRAGMA page_size"));
        return fmt::format("{:.1f} MB on disk\n", bytes / 1048576.0);
    }
};

// Session i starts at 1000 + i, so s24 is the newest. With 25 incomplete sessions and room for 20,
// s24 down to s05 are listed and s04 to s00 are left out, though the total still counts all 25.
TEST_F(TelemetryCommands, StatusNamesTheNewestTwentyIncompleteSessions) {
    {
        // The inner block closes the store before the program opens it, as in the other tests here
        // that fill one.
        auto store = open_store(dir / "t.db");
        for (int i = 0; i < 25; ++i) {
            // The last argument is the number of dropped events, i + 1, so no session has zero.
            // Each counts as incomplete for that reason even though it was recorded as
            // `Completed`.
            record(store, bare_row(fmt::format("s{:02}", i), 1000 + static_cast<std::uint64_t>(i)),
                   {hit(0, 0)}, Completion::Completed, static_cast<std::uint32_t>(i + 1));
        }
    }
    const auto result = run({"status", "--store", "t.db"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string want = "store: t.db\nschema: v3\n"
                       "25 sessions, 25 events (1 per session), 25 incomplete\n" +
                       size_line(dir / "t.db") + "sessions with a hole in them:\n";
    // Counts down because the report is newest first; s24 shows 25 dropped events and s05 shows 6.
    for (int i = 24; i >= 5; --i) {
        want += fmt::format("  s{:02}  {} event(s) dropped\n", i, i + 1);
    }
    EXPECT_EQ(result.out, want);
    EXPECT_EQ(result.err, "");
}

TEST_F(TelemetryCommands, StatusOfTheGamesOwnStoreWithoutHoles) {
    // The place the program looks under HOME when no `--store` is passed. The report then prints
    // the full path instead of a relative one.
    const fs::path db = dir / "home/Library/Application Support/tavelark/telemetry.db";
    {
        auto store = open_store(db);
        record(store, bare_row("a", 1000), {hit(0, 0), miss(1)});
        record(store, bare_row("b", 2000), {hit(0, 0)});
        // Seven note contexts bring in the line about chart notes with their music, which the
        // report of a store without any leaves out.
        ASSERT_TRUE(store.set_context("h", 1, std::vector<chart::NoteContext>(7)));
    }
    const auto result = run({"status"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Three events over two sessions make 1.5, printed as 1: the average is cut down, not rounded.
    EXPECT_EQ(result.out, "store: " + db.string() +
                              "\nschema: v3\n"
                              "2 sessions, 3 events (1 per session), 0 incomplete\n"
                              "7 chart notes with their music beside them\n" +
                              size_line(db) + "no session lost an event\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(TelemetryCommands, ListPrintsOneLinePerSessionNewestFirst) {
    {
        // The first session has no events and the second has one, yet the list prints 120 and 640
        // notes. The count comes from the session's `notes_total`, not from its events.
        auto store = open_store(dir / "t.db");
        SessionRow first = bare_row("first-uid", 1000);
        first.notes_total = 120;
        first.difficulty = 3;
        record(store, first, {});
        SessionRow second = full_row("second-uid", 2000);
        // A comma and letters outside ASCII must come out unchanged, since the list does no
        // quoting.
        second.title = "Ça, va";
        record(store, second, {miss(0)}, Completion::Aborted, 3);
    }
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A limit of 0 means no lines, not no limit. `empty.db` is not there before its run, and
    // listing it still succeeds with nothing printed.
    const std::vector<Case> cases = {
        {{"list", "--store", "t.db"},
         "    2  second-uid  Ça, va — Band <2>  aborted 640 note(s)  [INCOMPLETE: 3 dropped]\n"
         "    1  first-uid  Song — Band <3>  completed 120 note(s)\n"},
        {{"list", "--limit", "1", "--store", "t.db"},
         "    2  second-uid  Ça, va — Band <2>  aborted 640 note(s)  [INCOMPLETE: 3 dropped]\n"},
        {{"list", "--limit", "0", "--store", "t.db"}, ""},
        {{"list", "--store", "empty.db"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(TelemetryCommands, ShowPrintsEveryKindOfEventTheWayPeopleReadIt) {
    std::int64_t id = 0;
    {
        auto store = open_store(dir / "t.db");
        // Takes the event by value and returns the copy with its song time set, in microseconds.
        // Events not passed through it have no time, and `show` prints `?` for them.
        const auto at = [](Event e, std::optional<std::int64_t> us) {
            e.song_time_us = us;
            return e;
        };
        // The seek carries a value, but its line in the report shows only the event's name.
        Event seek = bare(EventType::Seek);
        seek.value = 12'000;
        Event vocal = bare(EventType::VocalNote);
        vocal.note_index = 2;
        vocal.delta_us = -20'000;
        vocal.rating = Rating::Good;
        // Starts from an action event and changes only the type, so the raw input still carries
        // its action. Fret 0 is printed as `fret1_down`, since the report numbers frets from one.
        Event raw = test::action(Action::Kind::FretDown, 0);
        raw.event_type = EventType::RawInput;
        // The position in this list becomes the number in the report's first column, 0 to 14.
        // Times are rounded to milliseconds: 123'456'789 us prints as 123.457s, and -250'000 us as
        // -0.250s.
        id = record(store, full_row("shown", 1000),
                    {at(test::strum(), 500'000), at(hit(0, 1500, Rating::Perfect), 1'000'000),
                     at(miss(1), 2'250'000), test::overstrum(),
                     at(test::sustain_ended(0, true), 3'000'000),
                     at(bare(EventType::HypeActivated), 4'000'000), bare(EventType::HypeEnded),
                     bare(EventType::Paused), bare(EventType::Resumed), seek,
                     bare(EventType::Failed), vocal, at(bare(EventType::VocalPhrase), -250'000),
                     at(bare(EventType::CalibrationChanged), 123'456'789), raw},
                    Completion::Completed);
        // Player notes are printed after the events, in the order they were added. The line break
        // in the comment is shown as an escape, so each note stays on one line.
        ASSERT_TRUE(store.add_note(id, 5, {PlayerNote::Fun{7}}));
        ASSERT_TRUE(store.add_note(id, 6, {PlayerNote::Comment{"ok\n"}}));
    }
    const auto result = run({"show", std::to_string(id), "--store", "t.db"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The summary judges only the hit and the miss: one of two is 50.0 %, and the mean is the
    // hit's own +1.5 ms. The vocal note, -20.0 ms and good, enters neither the count of good notes
    // nor the mean.
    EXPECT_EQ(result.out,
              "Song — Band  (0123456789abcdef, difficulty 2, player 3)\n"
              "  game 1.4.0  generator gen 7  scoring v5  detail diagnostic  device guitar\n"
              "  completed — dropped 0, recording whole\n"
              "  2 judged: 1 perfect, 0 great, 0 good, 1 miss — 50.0 % (streak 1, 1 "
              "overstrum(s), 1/1 sustains held, +1.5 ms mean)\n"
              "       0    0.500s action strum\n"
              "       1    1.000s note_hit note 0 +1.5 ms perfect\n"
              "       2    2.250s note_miss note 1 miss\n"
              "       3      ?    overstrum\n"
              "       4    3.000s sustain_ended note 0\n"
              "       5    4.000s hype_activated\n"
              "       6      ?    hype_ended\n"
              "       7      ?    paused\n"
              "       8      ?    resumed\n"
              "       9      ?    seek\n"
              "      10      ?    failed\n"
              "      11      ?    vocal_note note 2 -20.0 ms good\n"
              "      12   -0.250s vocal_phrase\n"
              "      13  123.457s calibration_changed\n"
              "      14      ?    raw_input fret1_down\n"
              "  said: Fun(7)\n"
              "  said: Comment(\"ok\\n\")\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(TelemetryCommands, AnUnknownSessionIsNullForExportAndAnErrorForShow) {
    {
        auto store = open_store(dir / "t.db");
        record(store, bare_row("a", 1000), {});
    }
    const auto shown = run({"show", "99", "--store", "t.db"});
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "no session 99 in the store\n");

    // The export treats an unknown session as an empty answer: status 0 and the bare word `null`,
    // without a line end. `show` reports the same number as an error with status 2.
    const auto exported =
        run({"export", "--what", "session", "--session", "99", "--store", "t.db"});
    EXPECT_EQ(exported.status, 0);
    EXPECT_EQ(exported.out, "null");
    EXPECT_EQ(exported.err, "");
}

// An imported log's session goes by its number and by the uid `list`
// prints beside it.
TEST_F(TelemetryCommands, ShowTakesTheLegacyIdThatListPrintsBesideTheNumber) {
    const std::string uid = "legacy-00000000000003e8-0001";
    {
        auto store = open_store(dir / "t.db");
        // Recorded first, so it takes number 1 and the legacy session number 2. The two hold
        // different events, which the last comparison of their reports relies on.
        record(store, bare_row("u-1", 500), {hit(0, 1500)});
        record(store, bare_row(uid, 1000), {hit(0, 2500), miss(1)});
    }
    const auto listed = run({"list", "--store", "t.db"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Ties number 2 to the uid on one line, so the lookups below use exactly what a reader of the
    // list would see.
    EXPECT_NE(listed.out.find("    2  " + uid + "  "), std::string::npos) << listed.out;

    const auto by_number = run({"show", "2", "--store", "t.db"});
    ASSERT_EQ(by_number.status, 0) << by_number.err;
    const auto by_uid = run({"show", uid, "--store", "t.db"});
    EXPECT_EQ(by_uid.status, 0);
    EXPECT_EQ(by_uid.out, by_number.out);
    EXPECT_EQ(by_uid.err, "");
    // Without this, the comparison above would also pass if `show` ignored its argument and
    // printed the same session each time.
    EXPECT_NE(by_uid.out, run({"show", "1", "--store", "t.db"}).out);

    // Differs from the stored uid only in its last digit, so a lookup by prefix or by a near match
    // would fail the test. The error repeats the uid as it was typed.
    const auto unknown = run({"show", "legacy-00000000000003e8-0002", "--store", "t.db"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "no session legacy-00000000000003e8-0002 in the store\n");
}

// An export only reads: a missing store makes no file, whatever the
// arguments.
TEST_F(TelemetryCommands, ExportChecksItsArgumentsWithoutMakingAStore) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // With no store to read, a dataset export is still a success and consists of this header line
    // alone.
    const std::string dataset_header = "uid,title,artist,genre,chart_hash,difficulty,generator,"
                                       "input_device,note_index,event,delta_ms,rating,flags\n";
    // Each case names its own store under `new`, a folder that does not exist. The last one leaves
    // out `--what`, so it also shows that the kind of export has a default.
    const std::vector<Case> cases = {
        {"a session export needs its session",
         {"export", "--what", "session", "--store", "new/a.db"},
         2,
         "",
         "`--what session` needs `--session <id>`\n"},
        {"a session beside another kind is not used",
         {"export", "--what", "dataset", "--session", "5", "--store", "new/b.db"},
         0,
         dataset_header,
         ""},
        {"a folder that does not exist",
         {"export", "--out", "missing/f.csv", "--store", "new/c.db"},
         2,
         "",
         "cannot write `missing/f.csv`: No such file or directory (os error 2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    // Checks the parent folders, which covers the three stores and also shows that a failed
    // `--out` does not create the folder it lacks.
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(TelemetryCommands, ExportOutWritesExactlyWhatStandardOutputWouldShow) {
    std::int64_t id = 0;
    {
        auto store = open_store(dir / "t.db");
        SessionRow r = full_row("a", 1000);
        r.practice = false;
        id = record(store, r, {hit(0, 1500), miss(1)});
    }
    // One entry for each kind of export. Only the last needs the session's number, which the store
    // assigned above.
    const std::vector<std::vector<std::string>> kinds = {
        {"--what", "sessions"},
        {"--what", "dataset"},
        {"--what", "session", "--session", std::to_string(id)},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind[1]);
        // The same arguments serve both runs, and `--out` is added only after the first. Any
        // difference between the two results therefore comes from where the output goes.
        std::vector<std::string> args = {"export", "--store", "t.db"};
        args.insert(args.end(), kind.begin(), kind.end());
        const auto shown = run(args);
        ASSERT_EQ(shown.status, 0) << shown.err;
        // Rules out a match between two empty or `null` exports.
        ASSERT_GT(shown.out.size(), 100U);
        // The file is replaced, not appended to.
        ::tavelark::test::write_file(dir / "f", std::string(10'000, 'x'));
        // The file now holds 10,000 bytes of filler, so leftovers from writing over its start
        // without cutting it would show up in the comparison.
        args.insert(args.end(), {"--out", "f"});
        const auto written = run(args);
        EXPECT_EQ(written.status, 0);
        EXPECT_EQ(written.out, "wrote f\n");
        EXPECT_EQ(written.err, "");
        EXPECT_EQ(read_file(dir / "f"), shown.out);
    }
}

// The export goes out as it is read; a row that cannot be read far into it
// fails the export, and the file at --out keeps what it held.
TEST_F(TelemetryCommands, ExportOutKeepsTheEarlierFileWhenTheStoreFailsHalfWay) {
    std::int64_t id = 0;
    {
        auto store = open_store(dir / "t.db");
        std::vector<Event> events;
        // Sequences count from 0, so the row spoiled below, 2900, is the 2901st of 3000 and many
        // good rows are read before it.
        for (std::uint32_t n = 0; n < 3000; ++n) {
            events.push_back(hit(n, 1500));
        }
        id = record(store, bare_row("a", 1000), events);
    }
    // Changes the row through a plain database connection, because the value has to be one that
    // the store's reader refuses.
    auto raw = test::raw(dir / "t.db");
    test::exec(raw, fmt::format("UPDATE gameplay_event SET flags = 70000 WHERE session_id = {} "
                                "AND sequence = 2900",
                                id));
    ::tavelark::test::write_file(dir / "f", "earlier");
    const auto failed = run({"export", "--store", "t.db", "--what", "dataset", "--out", "f"});
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, "");
    // The column is counted from zero: `flags` is the thirteenth name in the dataset's header,
    // hence 12.
    EXPECT_EQ(failed.err, "telemetry store: column 12 (`flags`) holds 70000, out of range\n");
    EXPECT_EQ(read_file(dir / "f"), "earlier");
    // Looks through the whole folder, since an unfinished export could lie beside the target under
    // a name other than `f`.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
            << "a partial export is left: " << entry.path();
    }
}

TEST_F(TelemetryCommands, ExportOutNeverWritesOverTheStore) {
    {
        auto store = open_store(dir / "t.db");
        record(store, bare_row("a", 1000), {hit(0, 0), miss(1)});
    }
    // A relative link target is resolved from the link's own folder, so this points at the store
    // next to it.
    fs::create_symlink("t.db", dir / "link.db");
    // Read once the store is closed, so the bytes are settled and each refused export can be
    // compared with them.
    const std::string before = read_file(dir / "t.db");
    struct Case {
        const char* name;
        std::string out;
        std::string store = "t.db";
    };
    // The names ending in `-wal` and `-shm` are the ones SQLite uses beside a database. They are
    // refused by name, and in the last case they must be worked out from the file the link points
    // to, not from `link.db`.
    const std::vector<Case> cases = {
        {"the store", "t.db"},
        {"the store by another spelling", "./sub/../t.db"},
        {"its write-ahead log", "t.db-wal"},
        {"its shared-memory file", "t.db-shm"},
        {"a symbolic link to it", "link.db"},
        {"the write-ahead log of a store named through a link", "t.db-wal", "link.db"},
    };
    // The system can follow `./sub/../t.db` only if `sub` exists.
    fs::create_directories(dir / "sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            run({"export", "--what", "dataset", "--out", c.out, "--store", c.store});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // The message repeats the path as typed, not the resolved one, so the user recognises
        // their own argument.
        EXPECT_EQ(result.err, fmt::format("cannot write `{}`: it is the telemetry store\n", c.out));
        EXPECT_EQ(read_file(dir / "t.db"), before);
        EXPECT_EQ(test::integrity(dir / "t.db"), "ok");
        // An export that replaced the link with a regular file would leave `t.db` unchanged, and
        // the checks above would miss it.
        EXPECT_TRUE(fs::is_symlink(dir / "link.db"));
    }
    // The companion files belong to the open store; once it is closed they
    // are gone, and neither name was written by the refused exports.
    EXPECT_FALSE(fs::exists(dir / "t.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "t.db-shm"));
}

} // namespace
} // namespace tavelark::telemetry
