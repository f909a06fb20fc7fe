/*
 * Runs the `library` command as a separate process and compares its exit status and exact text,
 * then opens the SQLite files it left to read their rows directly. The fixture writes song
 * documents under `r` and session logs under `logs`; an index comes from the documents with
 * `--index`, a telemetry store from the logs with `telemetry import`. A backfill reads the index
 * and writes song ids into the store, so the tests that expect it to match sessions build both
 * first. Other tests feed it foreign or unreadable files, kill it in the middle of a rebuild or
 * hold the store's lock, and check that what was there before is intact.
 */
#include "core/sqlite/connection.hpp"
#include "support/accountless.hpp"
#include "support/process.hpp"
#include "support/sqlite_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;
using test::ProcessOptions;
using test::ProcessResult;
using test::read_file;
using test::TempDir;
using test::write_file;

// A song document as a person would write it by hand: the required keys,
// the artist, whatever `extra` adds at the top level (each member with a
// leading comma) and `file_extra` inside the file section.
std::string doc_json(std::string_view id, std::string_view title, std::string_view artist,
                     std::string_view extra = "", std::string_view file_extra = "") {
    // Doubled braces are literal ones for fmt. `extra` lands after the closed lifecycle object and
    // `file_extra` after the filename, so a fragment without its leading comma would break the
    // JSON, while an empty one leaves it valid. Values go in unescaped: a quote or backslash in a
    // title would break it too.
    return fmt::format(R"({{"schema_version": 1, "identity": {{"song_id": "{}", "title": )"
                       R"({{"value": "{}", "source": "embedded"}}, "artists": ["{}"]}}, )"
                       R"("source": {{"kind": "local_file"}}, "file": {{"filename": "a.ogg"{}}}, )"
                       R"("lifecycle": {{"imported_at": 1, "updated_at": 2}}{}}})",
                       id, title, artist, file_extra, extra);
}

// Makes a fragment for the `extra` argument of doc_json, hence the leading comma; alone it is not
// valid JSON.
std::string gameplay(std::string_view chart_hash) {
    return fmt::format(R"(, "gameplay": {{"chart_hash": "{}"}})", chart_hash);
}

// Opened without SQLITE_OPEN_CREATE, so a database the program failed to write shows as an error
// here instead of being made, empty, by the check itself. Read-write, because the backfill test
// also edits the store through it.
core::sqlite::Connection connect(const fs::path& path) {
    auto connection = core::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(connection.has_value()) << path << ": " << connection.error().message();
    return std::move(*connection);
}

// Every row of `sql` with its first `columns` columns as text ("NULL",
// integers in decimal), rows joined by "\n" and columns by "|".
std::string rows(const fs::path& path, std::string_view sql, int columns = 1) {
    auto connection = connect(path);
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement) {
        // The failed expectation above has already marked the test, so this empty text cannot pass
        // for a query that found no rows.
        return "";
    }
    std::string out;
    while (true) {
        // A step has three outcomes: an error, false at the end of the rows, true with a row to
        // read. The first two both end the loop with the rows gathered so far; the error is also
        // reported.
        auto row = statement->step();
        EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
        if (!row || !*row) {
            return out;
        }
        if (!out.empty()) {
            out += '\n';
        }
        for (int c = 0; c < columns; ++c) {
            if (c > 0) {
                out += '|';
            }
            // NULL is asked for first, so that an unattached session prints as `NULL` and cannot
            // be mistaken for a zero or an empty text. A column that is neither NULL nor an
            // integer falls through to text.
            if (statement->is_null(c)) {
                out += "NULL";
            } else if (auto n = statement->integer(c)) {
                out += std::to_string(*n);
            } else {
                out += statement->text(c).value_or("?");
            }
        }
    }
}

void expect_intact(const fs::path& database) {
    SCOPED_TRACE(database.string());
    EXPECT_EQ(rows(database, "PRAGMA integrity_check"), "ok");
}

// GoogleTest builds a new fixture object for each test, so databases and song folders do not carry
// over from one test to the next. Inside one test they do, which is why loops over cases remove or
// rebuild what an earlier case left.
class LibraryCommand : public ::testing::Test {
protected:
    // The program in the test's folder, with a home of its own there.
    ProcessResult run(const std::vector<std::string>& args) {
        // The subcommand goes in front, so callers list just what follows `library`, beginning
        // with the root folder.
        std::vector<std::string> all{"library"};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_cli(all, options());
    }
    // The store stays a plain string, resolved by the child against its working directory, so that
    // a name such as `file:t.db?mode=memory` reaches the program exactly as written.
    ProcessResult telemetry_import(const fs::path& logs, const std::string& store) {
        return test::run_cli({"telemetry", "import", "--store", store, "--dir", logs.string()},
                             options());
    }
    // The working directory is the test's folder, which is what lets arguments like `r` and `i.db`
    // be relative and keeps those names predictable in the expected messages. HOME lies inside it
    // too, so a default path under the home stays out of the real one.
    ProcessOptions options() const {
        ProcessOptions o;
        o.cwd = dir.path().string();
        o.env["HOME"] = (dir / "home").string();
        return o;
    }
    // Songs go under `r`, the root most tests pass. The folder's name matters to the checks: the
    // index stores it in its `folder` column.
    void song(const std::string& folder, const std::string& json) {
        write_file(dir / "r" / folder / "song.json", json);
    }
    // One older per-session log of `notes` judged notes, started at
    // `started_ms` (which names its session).
    void log(const std::string& name, std::uint64_t started_ms, std::string_view title,
             std::string_view artist, std::string_view chart_hash, int notes = 3) {
        // The first line is the session's header and each further line one judged note. `notes`
        // fills `notes_total` and also drives the loop, so the two agree; with the default of 3
        // the file has four lines.
        std::string text = fmt::format(
            R"({{"schema":1,"title":"{}","artist":"{}","difficulty":"expert","chart_hash":"{}",)"
            R"("generator":"g","started_ms":{},"player":1,"autopilot":false,"notes_total":{}}})"
            "\n",
            title, artist, chart_hash, started_ms, notes);
        for (int i = 0; i < notes; ++i) {
            text += fmt::format(R"({{"i":{},"j":"perfect","off_ms":1.5}})"
                                "\n",
                                i);
        }
        write_file(dir / "logs" / (name + ".jsonl"), text);
    }

    TempDir dir;
};

// Five entries lie in the root but two are songs: `c-broken` lacks the required keys, `d-empty`
// has no document, and `plain` is a file although its content is a valid document. The empty error
// output asserts that all three are passed over silently.
TEST_F(LibraryCommand, IndexesTheDocumentsOfTheSongFolders) {
    // Two fragments are joined into one `extra`, each with its own leading comma. A difficulty is
    // a pair of its name and an object; `hard` with 12 notes is expected back as the row
    // `tl_b|2|12`, the name stored as a number.
    song("b-beta", doc_json("tl_b", "Beta", "Band",
                            R"(, "descriptive": {"genres": [{"value": "Rock", "source": "user"}]})"
                            R"(, "gameplay": {"chart_hash": "00000000000000bb", "charts": )"
                            R"([{"instrument": "guitar", "difficulties": [["hard", )"
                            R"({"note_count": 12}]]}]})"));
    song("a-alpha", doc_json("tl_a", "Alpha", "Band"));
    song("c-broken", R"({"schema_version": 1})");
    fs::create_directories(dir / "r/d-empty");
    write_file(dir / "r/plain", doc_json("tl_file", "File", "Nobody"));
    // Both passes expect the same text and the same rows: `--dry-run` does not keep `--index` from
    // writing.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
        SCOPED_TRACE(extra.empty() ? "plain" : "dry run");
        // Without this the second pass could succeed on the file the first one wrote.
        fs::remove(dir / "i.db");
        std::vector<std::string> args{"r", "--index", "i.db"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "2 song(s) indexed into i.db (schema v1)\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(
            rows(dir / "i.db", "SELECT song_id, folder, title, artist FROM song ORDER BY 1", 4),
            "tl_a|a-alpha|Alpha|Band\ntl_b|b-beta|Beta|Band");
        EXPECT_EQ(rows(dir / "i.db", "SELECT song_id, genre, rank FROM song_genre", 3),
                  "tl_b|Rock|0");
        EXPECT_EQ(rows(dir / "i.db", "SELECT song_id, difficulty, note_count FROM song_chart", 3),
                  "tl_b|2|12");
        expect_intact(dir / "i.db");
    }

    // A rebuild holds only the songs that are there now.
    fs::remove(dir / "r/b-beta/song.json");
    // The folder `b-beta` still exists here, just without its document. The old index is left in
    // place, so the run has to drop the song and also its genre and chart rows, which the two zero
    // counts check.
    const auto again = run({"r", "--index", "i.db"});
    EXPECT_EQ(again.out, "1 song(s) indexed into i.db (schema v1)\n");
    EXPECT_EQ(rows(dir / "i.db",
                   "SELECT (SELECT group_concat(song_id) FROM song), (SELECT COUNT(*) FROM "
                   "song_genre), (SELECT COUNT(*) FROM song_chart)",
                   3),
              "tl_a|0|0");
    expect_intact(dir / "i.db");
}

// The printed number counts documents put into the index, not rows in it: two documents with one
// id print 2 and leave one row. That row names `two`, so folder `one` is put before it.
TEST_F(LibraryCommand, CountsACopiedFolderTwiceThoughItsSongIsIndexedOnce) {
    // Both folders carry one song id: the second put replaces the first.
    song("one", doc_json("tl_same", "Copied", "Band"));
    song("two", doc_json("tl_same", "Copied", "Band"));
    const auto result = run({"r", "--index", "i.db"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "2 song(s) indexed into i.db (schema v1)\n");
    EXPECT_EQ(rows(dir / "i.db", "SELECT song_id, folder FROM song", 2), "tl_same|two");
    expect_intact(dir / "i.db");
}

TEST_F(LibraryCommand, RefusesAnIndexThatIsNotADatabaseAndLeavesItAlone) {
    song("a", doc_json("tl_a", "A", "B"));
    // A fixed seed gives the same bytes on each run, and the unsigned arithmetic wraps at 32 bits
    // by definition. The top eight bits of the state become the byte: the first step gives
    // 3554416254, so byte 211, whereas a SQLite file begins with the letter `S`. The file is thus
    // refused by its header.
    std::string noise(8192, '\0');
    std::uint32_t x = 12345;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    write_file(dir / "i.db", noise);
    const auto result = run({"r", "--index", "i.db"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "cannot open i.db: file is not a database\n");
    // The message alone would not show that the file was spared. The missing `-wal` file checks
    // further that no write-ahead log was left beside it.
    EXPECT_EQ(read_file(dir / "i.db"), noise);
    EXPECT_FALSE(fs::exists(dir / "i.db-wal"));
}

// Another program's database is no index: it is refused before anything
// is written to it (no tables added, its journal not switched), by the
// rebuild and the backfill alike. An empty file, and an index that SQLite's
// own statistics were added to, are indexes as ever.
TEST_F(LibraryCommand, RefusesAnotherProgramsDatabaseAndLeavesItAlone) {
    song("a", doc_json("tl_a", "A", "Band"));
    // The connection closes as the lambda returns, so the bytes read afterwards are those of a
    // finished file. The ASSERTs inside leave the lambda and not the test, which would go on to
    // run its case after a failure.
    const auto make = [&](const fs::path& path, std::string_view sql) {
        auto connection =
            core::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(connection) << connection.error().message();
        const auto done = connection->execute(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().message();
    };
    struct Case {
        const char* name;
        const char* sql;
        std::vector<std::string> args;
        const char* refusal;
    };
    // The third case looks most like an index: it has a `song` table and a `user_version` of 1, so
    // only the extra `notes` table gives it away. The last one passes a store that does not exist,
    // since the index is expected to be refused whatever the store is.
    const Case cases[] = {
        {"a table and its index",
         "CREATE TABLE accounts (id); CREATE INDEX a ON accounts (id)",
         {"r", "--index", "other.db"},
         "the table `accounts`"},
        {"a view alone", "CREATE VIEW v AS SELECT 1", {"r", "--index", "other.db"}, "the view `v`"},
        {"the index's tables and one more",
         "CREATE TABLE song (x); CREATE TABLE notes (x); PRAGMA user_version = 1",
         {"r", "--index", "other.db"},
         "the table `notes`"},
        {"a table, to the backfill",
         "CREATE TABLE accounts (id)",
         {"r", "--backfill", "other.db", "--store", "t.db"},
         "the table `accounts`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "other.db");
        make(dir / "other.db", c.sql);
        // Taken after the setup connection has closed and before the program runs, as the
        // reference for the comparison below.
        const std::string bytes = read_file(dir / "other.db");
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "cannot open other.db: not a song index: it holds " +
                                  std::string(c.refusal) + "\n");
        // Compared before `rows` opens the file itself, so the check sees what the program left
        // and nothing of the test's own access.
        EXPECT_EQ(read_file(dir / "other.db"), bytes);
        EXPECT_FALSE(fs::exists(dir / "other.db-wal"));
        // The journal mode is persistent once it is WAL, so `delete`, the default of a new
        // database, shows that the program did not switch it.
        EXPECT_EQ(rows(dir / "other.db", "PRAGMA journal_mode"), "delete");
    }

    // SQLite takes a file of zero bytes for a database with no tables, so this one opens without
    // an error and holds nothing foreign.
    write_file(dir / "empty.db", "");
    ASSERT_EQ(run({"r", "--index", "i.db"}).status, 0);
    // ANALYZE stores its figures in a real table, `sqlite_stat1`. The assertion after it makes
    // sure the table is there; otherwise the case would repeat a plain rebuild and prove nothing
    // about extra tables of SQLite's own.
    make(dir / "i.db", "ANALYZE");
    ASSERT_EQ(rows(dir / "i.db", "SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'"),
              "1");
    // Added after `i.db` was first built, so that index has to change from one song to two, while
    // `empty.db` gets both at once.
    song("b", doc_json("tl_b", "B", "Band"));
    for (const char* index : {"empty.db", "i.db"}) {
        SCOPED_TRACE(index);
        const auto result = run({"r", "--index", index});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "2 song(s) indexed into " + std::string(index) + " (schema v1)\n");
        EXPECT_EQ(rows(dir / index, "SELECT group_concat(song_id) FROM song"), "tl_a,tl_b");
        expect_intact(dir / index);
    }
}

TEST_F(LibraryCommand, ReportsAnUnreadableRootBeforeTouchingAnything) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    // The status depends on the mode: 2 for an index, 1 for duplicates. With both options the
    // status is 1, so the duplicates report takes precedence over `--index`.
    const Case cases[] = {
        {"index", {"/nonexist", "--index", "i.db"}, 2},
        {"duplicates", {"/nonexist", "--duplicates"}, 1},
        {"duplicates before the index", {"/nonexist", "--index", "i.db", "--duplicates"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "cannot read /nonexist\n");
        EXPECT_FALSE(fs::exists(dir / "i.db"));
    }
    // `i.db` is consumed as the value of `--backfill`, which leaves the root missing. The message
    // is searched for the argument's name instead of being compared whole, since it is a usage
    // text.
    const auto usage = test::run_cli({"library", "--backfill", "i.db"}, options());
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("<ROOT>"), std::string::npos) << usage.err;
    EXPECT_FALSE(fs::exists(dir / "i.db"));
}

// A path is a file name: one beginning "file:" is never read as a URI that
// would name another file, or a database in memory.
TEST_F(LibraryCommand, TakesFileNamesLiterally) {
    // One song and one session are enough: each database then has a single row that proves the
    // data reached the file with the literal name.
    song("a", doc_json("tl_a", "A", "Band", gameplay("00000000000000aa")));
    log("one", 1000, "A", "Band", "00000000000000aa");
    ASSERT_EQ(telemetry_import(dir / "logs", "file:t.db?mode=memory").status, 0);
    const auto indexed = run({"r", "--index", "file:i.db?mode=memory"});
    EXPECT_EQ(indexed.status, 0) << indexed.err;
    EXPECT_EQ(indexed.out, "1 song(s) indexed into file:i.db?mode=memory (schema v1)\n");
    // Two wrong readings are covered. A URI whose mode was ignored would create `i.db` or `t.db`;
    // one that was honoured would create no file at all, and the row checks below would fail to
    // open theirs. Those checks pass a path that begins with the test's folder, so it cannot
    // itself be read as a URI.
    EXPECT_FALSE(fs::exists(dir / "i.db"));
    EXPECT_FALSE(fs::exists(dir / "t.db"));
    EXPECT_EQ(rows(dir / "file:i.db?mode=memory", "SELECT song_id FROM song"), "tl_a");
    EXPECT_EQ(rows(dir / "file:t.db?mode=memory", "SELECT count(*) FROM gameplay_session"), "1");
    expect_intact(dir / "file:i.db?mode=memory");
    expect_intact(dir / "file:t.db?mode=memory");
}

TEST_F(LibraryCommand, BackfillsSessionsByChartThenByName) {
    // Alpha, Beta and Kept carry chart hashes; the twins have none and share title and artist
    // apart from letter case, so a lookup by name finds two songs.
    song("alpha", doc_json("tl_alpha", "Alpha", "Band", gameplay("00000000000000a1")));
    song("beta", doc_json("tl_beta", "Beta", "Band", gameplay("00000000000000b2")));
    song("twin1", doc_json("tl_twin1", "Twin Name", "Duo"));
    song("twin2", doc_json("tl_twin2", "TWIN NAME", "duo"));
    song("kept", doc_json("tl_kept", "Kept", "Old", gameplay("00000000000000c3")));
    ASSERT_EQ(run({"r", "--index", "i.db"}).status, 0);

    // Each log stands for one outcome. 1001 has Alpha's hash under another title and goes by
    // chart; 1002 has an unknown hash but Beta's name in other case and goes by name; 1003 fits
    // both twins and stays NULL; 1004 fits nothing; 1005 has Kept's hash and is attached by hand
    // below.
    log("chart", 1001, "Renamed Since", "Someone", "00000000000000a1");
    log("name", 1002, "beta", "BAND", "ffffffffffffff01");
    log("ambiguous", 1003, "twin name", "DUO", "ffffffffffffff02");
    log("unknown", 1004, "Nobody", "Nothing", "ffffffffffffff03");
    log("attached", 1005, "Kept", "Old", "00000000000000c3");
    const auto imported = telemetry_import(dir / "logs", "t.db");
    ASSERT_EQ(imported.status, 0) << imported.err;
    {
        auto store = connect(dir / "t.db");
        // The hash of this session would lead to `tl_kept`. Finding `tl_by_hand` afterwards shows
        // that a backfill fills in missing songs and does not overwrite a present one. The block
        // closes this connection before the program opens the store.
        ASSERT_TRUE(store.execute("UPDATE gameplay_session SET song_id = 'tl_by_hand' WHERE "
                                  "started_ms = 1005"));
    }

    const auto first = run({"r", "--backfill", "i.db", "--store", "t.db"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    // Five sessions minus the one set by hand leave 4 without a song. One goes by chart and one by
    // name, so 2 remain, and the number naming a song rises from 1 to 1 + 2 = 3.
    EXPECT_EQ(first.out, "4 session(s) had no song: 1 matched by chart, 1 by name, 2 left "
                         "unattached\nsessions naming a song: 1 → 3 of 5\n");
    const std::string by_session = "1001|tl_alpha\n1002|tl_beta\n1003|NULL\n1004|NULL\n"
                                   "1005|tl_by_hand";
    EXPECT_EQ(rows(dir / "t.db",
                   "SELECT started_ms, song_id FROM gameplay_session ORDER BY started_ms", 2),
              by_session);

    // A second run finds only the two it could not place, and places none.
    const auto second = run({"r", "--backfill", "i.db", "--store", "t.db", "--index", "other.db"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "2 session(s) had no song: 0 matched by chart, 0 by name, 2 left "
                          "unattached\nsessions naming a song: 3 → 3 of 5\n");
    EXPECT_FALSE(fs::exists(dir / "other.db"));
    EXPECT_EQ(rows(dir / "t.db",
                   "SELECT started_ms, song_id FROM gameplay_session ORDER BY started_ms", 2),
              by_session);
    expect_intact(dir / "i.db");
    expect_intact(dir / "t.db");
}

TEST_F(LibraryCommand, BackfillReportsWhatStopsIt) {
    song("a", doc_json("tl_a", "A", "Band"));
    ASSERT_EQ(run({"r", "--index", "i.db"}).status, 0);
    write_file(dir / "junk.db", std::string(4096, 'j'));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    // Both cases name the same junk file, once in each role. The prefix `telemetry store:` in the
    // second message is what tells the user which of the two databases was at fault.
    const Case cases[] = {
        {"an index that is not a database",
         {"r", "--backfill", "junk.db", "--store", "t.db"},
         "cannot open junk.db: file is not a database\n"},
        {"a store that is not a database",
         {"r", "--backfill", "i.db", "--store", "junk.db"},
         "cannot open junk.db: telemetry store: file is not a database\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(read_file(dir / "junk.db"), std::string(4096, 'j'));
    // The first case names `t.db` as its store. Its absence shows that the index is opened before
    // the store, so a bad index does not leave a new, empty store behind.
    EXPECT_FALSE(fs::exists(dir / "t.db"));
}

TEST_F(LibraryCommand, BackfillWithoutAHomeAsksForTheStore) {
    if (const std::string why = test::accountless_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The child runs as another user, so it needs a folder it may write in, and the folder above
    // must let others pass through. The program is copied there because its usual place may be
    // closed to that user.
    const fs::path work = dir / "work";
    fs::create_directories(work);
    test::give_to_accountless(work);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const fs::path program = work / "tavelark-cli";
    fs::copy_file(TAVELARK_CLI_PATH, program);
    if (const std::string why = test::accountless_cannot_start(program); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // HOME is deliberately not set, unlike in `options()`: with one, the program could derive a
    // default store and would not have to ask for it.
    ProcessOptions o;
    o.cwd = work.string();
    const auto result =
        test::run_as_accountless(program.string(), {"library", "r", "--backfill", "i.db"}, o);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "no telemetry store — pass --store\n");
    // The index exists although the run failed: it is opened, and created if absent, before the
    // store is looked for. There is no folder `r` in `work` either, yet the message is about the
    // store.
    ASSERT_TRUE(fs::is_regular_file(work / "i.db"));
    expect_intact(work / "i.db");
}

TEST_F(LibraryCommand, ReportsSongsThatShareARecording) {
    const std::string h1 = "fnv1a64:00000000000000a1:100";
    const std::string h2 = "fnv1a64:00000000000000b2:200";
    struct Song {
        std::string folder;
        std::string title;
        // Without a value the document gets no `content_hash` key at all, which makes the song one
        // that has not been fingerprinted.
        std::optional<std::string> content_hash;
    };
    struct Case {
        const char* name;
        std::vector<Song> songs;
        std::string head;                 ///< the lines before the groups
        std::vector<std::string> members; ///< the one group's titles, any order
        std::string tail;
    };
    // In the first case three songs share `h1`, and all three are listed, but one is a study twin.
    // That leaves two copies of the recording, of which one is to be kept, so the tail says 1
    // duplicate. In the second case the twin is set aside and a single copy remains, hence no
    // group.
    const Case cases[] = {
        {"three with one twin, one without a fingerprint",
         {{"a-song", "First", h1},
          {"guitar-study-a-song", "[GS] First", h1},
          {"b-copy", "Second", h1},
          {"c-other", "Other", h2},
          {"d-bare", "Bare", std::nullopt}},
         "5 song(s), 4 fingerprinted, 1 study twin(s)\n1 song(s) have not been fingerprinted "
         "yet and cannot be compared\n" +
             h1 + "\n",
         {"    First", "    [GS] First", "    Second"},
         "1 duplicate(s) — nothing was deleted\n"},
        {"a twin pair is not a duplicate",
         {{"song", "Song", h1}, {"song--bg07", "[BG-07] Song", h1}},
         "2 song(s), 2 fingerprinted, 1 study twin(s)\nno duplicates\n",
         {},
         ""},
        {"nothing there",
         {},
         "0 song(s), 0 fingerprinted, 0 study twin(s)\nno duplicates\n",
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty root; it is created explicitly because the last case adds
        // no song, and a missing root would be an error. The plain file must not be counted as a
        // song.
        fs::remove_all(dir / "r");
        fs::create_directories(dir / "r");
        write_file(dir / "r/plain-file", "not a folder");
        for (const Song& s : c.songs) {
            const std::string hash =
                s.content_hash ? fmt::format(R"(, "content_hash": "{}")", *s.content_hash) : "";
            song(s.folder, doc_json("tl_" + s.folder, s.title, "Band", "", hash));
        }
        // `--index` is given too, and the check at the end of the loop shows that a duplicates
        // report writes none.
        const auto result = run({"r", "--duplicates", "--index", "i.db", "--dry-run"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // Fatal assertions, because the lengths of head and tail are used to cut out the middle;
        // with another text the cut would be meaningless or out of range.
        ASSERT_TRUE(result.out.starts_with(c.head)) << result.out;
        ASSERT_TRUE(result.out.ends_with(c.tail)) << result.out;
        std::vector<std::string> members;
        std::istringstream middle(
            result.out.substr(c.head.size(), result.out.size() - c.head.size() - c.tail.size()));
        for (std::string line; std::getline(middle, line);) {
            members.push_back(line);
        }
        std::vector<std::string> want = c.members;
        // The order within a group is not part of the expectation, so both lists are sorted before
        // they are compared.
        std::sort(members.begin(), members.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(members, want);
        EXPECT_FALSE(fs::exists(dir / "i.db"));
    }
}

// Killed at a chosen write, a rebuild leaves the index it replaces or the
// new one, each of whole songs; a rerun then indexes every song.
TEST_F(LibraryCommand, AnIndexKilledAtAnyWriteIsTheOldOrTheNewOne) {
    if (const std::string why = test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int songs = 2000;
    for (int i = 0; i < songs; ++i) {
        std::string genres;
        // The number of rows follows from the song's number, so a torn song can be recognised
        // later from its id alone. Song 5 gets 5 % 3 + 1 = 3 genres, G0 to G2, and 5 % 4 + 1 = 2
        // charts, easy with 10 notes and medium with 11.
        for (int g = 0; g <= i % 3; ++g) {
            genres += fmt::format(R"({}{{"value": "G{}", "source": "user"}})", g ? ", " : "", g);
        }
        std::string charts;
        for (int d = 0; d <= i % 4; ++d) {
            charts += fmt::format(R"({}["{}", {{"note_count": {}}}])", d ? ", " : "",
                                  std::array{"easy", "medium", "hard", "expert"}[d], 10 + d);
        }
        song(fmt::format("s{:05}", i),
             doc_json(fmt::format("tl_{:05}", i), fmt::format("Song {}", i), "Band",
                      fmt::format(R"(, "descriptive": {{"genres": [{}]}}, "gameplay": )"
                                  R"({{"charts": [{{"instrument": "guitar", "difficulties": )"
                                  R"([{}]}}]}})",
                                  genres, charts)));
    }
    // The index each killed rebuild replaces: three other songs.
    for (int i = 0; i < 3; ++i) {
        write_file(dir / "old" / fmt::format("o{}", i) / "song.json",
                   doc_json(fmt::format("tl_o{}", i), "Old", "Band"));
    }
    // Built before the clean run as well, so that run replaces the same old index as the killed
    // ones do and its count of writes fits them.
    ASSERT_EQ(run({"old", "--index", "i.db"}).status, 0);
    const std::vector<std::string> args{"library", "r", "--index", "i.db"};
    const auto clean = test::run_under_write_kill(TAVELARK_CLI_PATH, args, {}, options());
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    const std::string full = fmt::format("{} song(s) indexed into i.db (schema v1)\n", songs);
    EXPECT_EQ(clean.process.out, full);
    // Rows of each listed song that break the pattern it was written with.
    const std::string torn = "SELECT song_id FROM song s WHERE "
                             "(SELECT COUNT(*) FROM song_genre g WHERE g.song_id = s.song_id) != "
                             "CAST(substr(s.song_id, 4) AS INTEGER) % 3 + 1 OR "
                             "(SELECT COUNT(*) FROM song_chart c WHERE c.song_id = s.song_id) != "
                             "CAST(substr(s.song_id, 4) AS INTEGER) % 4 + 1";
    const std::vector<std::uint64_t> points = test::kill_points(clean.counts->writes, 24);
    std::size_t visited = 0;
    for (const std::uint64_t at : points) {
        SCOPED_TRACE(fmt::format("killed before write {} of {}", at, clean.counts->writes));
        // Puts the three old songs back, since the rerun at the end of the previous round left the
        // full index. Without it, old and new would hold the same songs and could not be told
        // apart.
        ASSERT_EQ(run({"old", "--index", "i.db"}).status, 0);
        const auto killed =
            test::run_under_write_kill(TAVELARK_CLI_PATH, args, {.write = at}, options());
        // A run that finished before the chosen write would leave a complete index and pass the
        // checks below without testing anything.
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        ++visited;
        // This is the first opening after the kill, and SQLite recovers from a left-over journal
        // or log as it opens the file. The counts below therefore read the state a user would
        // find.
        expect_intact(dir / "i.db");
        const std::string held = rows(dir / "i.db", "SELECT COUNT(*) FROM song");
        // Three songs mean the old index, and then all three must bear the old title. Anything
        // else has to be the full 2000, so a count in between fails.
        if (held == "3") {
            EXPECT_EQ(rows(dir / "i.db", "SELECT COUNT(*) FROM song WHERE title = 'Old'"), "3");
        } else {
            EXPECT_EQ(held, std::to_string(songs));
            EXPECT_EQ(rows(dir / "i.db", torn), "");
        }
        // Holds for either index: a genre row whose song is gone would be a trace of a
        // half-replaced index that the count of songs does not show.
        EXPECT_EQ(rows(dir / "i.db", "SELECT COUNT(*) FROM song_genre WHERE song_id NOT IN "
                                     "(SELECT song_id FROM song)"),
                  "0");
        // Runs straight over what the killed run left, with no cleaning in between, and must give
        // the same text as the clean run.
        const auto rerun = run({"r", "--index", "i.db"});
        EXPECT_EQ(rerun.out, full) << rerun.err;
        expect_intact(dir / "i.db");
        EXPECT_EQ(rows(dir / "i.db", torn), "");
    }
    // With an empty list of points the loop would check nothing and the test would still pass.
    EXPECT_GT(visited, 0U);
    EXPECT_EQ(visited, points.size());
}

// The store's write lock is held by another process for the whole run.
TEST_F(LibraryCommand, ABusyWalStoreIsNotWalkedAndChangesNothing) {
    // Both sessions below could be placed if the store were free, the first by its chart hash and
    // the second by its name. Unchanged rows are therefore the effect of the lock and not of a
    // lack of matches.
    song("a", doc_json("tl_a", "A", "Band", gameplay("00000000000000a1")));
    song("b", doc_json("tl_b", "B", "Band"));
    ASSERT_EQ(run({"r", "--index", "i.db"}).status, 0);
    log("one", 2001, "X", "Y", "00000000000000a1");
    log("two", 2002, "b", "band", "ffffffffffffffff");
    ASSERT_EQ(telemetry_import(dir / "logs", "t.db").status, 0);
    const std::string before =
        rows(dir / "t.db", "SELECT session_id, uid, song_id FROM gameplay_session", 3);
    {
        // The lock is confirmed before the program runs; without it the backfill would simply
        // succeed and the failure would be hard to read.
        test::SqliteWriteLock lock(dir / "t.db");
        ASSERT_TRUE(lock.held()) << lock.tool_errors();
        const auto result = run({"r", "--backfill", "i.db", "--store", "t.db"});
        // The walk is one write transaction, which waits for the lock as it
        // begins and then gives up before reading a session.
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "cannot open t.db: telemetry store: database is locked\n");
        EXPECT_EQ(result.out, "");
        lock.release();
    }
    EXPECT_EQ(rows(dir / "t.db", "SELECT session_id, uid, song_id FROM gameplay_session", 3),
              before);
    expect_intact(dir / "i.db");
    expect_intact(dir / "t.db");
}

TEST_F(LibraryCommand, ARollbackJournalStoreHeldByAnotherIsNotOpened) {
    song("a", doc_json("tl_a", "A", "Band"));
    ASSERT_EQ(run({"r", "--index", "i.db"}).status, 0);
    // Importing an empty folder creates a store that has its tables but no sessions, which is all
    // this test needs.
    fs::create_directories(dir / "no-logs");
    ASSERT_EQ(telemetry_import(dir / "no-logs", "t.db").status, 0);
    // The journal mode is stored in the file, so the program meets a rollback journal when it
    // opens it. Leaving WAL mode also moves the log's content into `t.db`, which makes a
    // comparison of that one file's bytes complete.
    ASSERT_EQ(
        test::run_process("sqlite3", {(dir / "t.db").string(), "PRAGMA journal_mode = DELETE;"})
            .status,
        0);
    const std::string bytes = read_file(dir / "t.db");
    {
        test::SqliteWriteLock lock(dir / "t.db");
        ASSERT_TRUE(lock.held()) << lock.tool_errors();
        const auto result = run({"r", "--backfill", "i.db", "--store", "t.db"});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // The store's schema goes in with the walk, which waits for the lock
        // and then changes nothing.
        EXPECT_EQ(result.err, "cannot open t.db: telemetry store: database is locked\n");
        lock.release();
    }
    // Compared before the integrity check opens the database. Equal bytes also rule out a switch
    // of the journal mode, which is recorded in the file's header.
    EXPECT_EQ(read_file(dir / "t.db"), bytes);
    expect_intact(dir / "t.db");
    expect_intact(dir / "i.db");
}

} // namespace
} // namespace tavelark::cli
