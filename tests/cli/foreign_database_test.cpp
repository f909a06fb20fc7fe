// The databases the commands open to write (the song index, the telemetry
// store) are looked at before a byte is written: another program's file,
// whatever state its journal is in, keeps every byte; a FIFO or a device is
// never opened; a command that only reads a store neither makes nor
// migrates it; a failed backfill leaves both databases as they were.

#include "core/sqlite/connection.hpp"
#include "support/accountless.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"
#include "telemetry/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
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

core::sqlite::Connection connect(const fs::path& path) {
    auto connection =
        core::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(connection.has_value()) << path;
    return std::move(*connection);
}

// Runs `work` in a child process, which ends it with `_exit` before its
// connection closes, as a program killed mid-way does: its database keeps a
// log that was never checkpointed, or a journal that was never rolled back.
void abandoned(const std::function<void()>& work) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void run_sql(core::sqlite::Connection& connection, std::string_view sql) {
    if (!connection.execute(sql)) {
        ::_exit(1);
    }
}

// The size and a digest of the bytes of a database and of each of its
// journal files, absent ones as none.
std::map<std::string, std::optional<std::string>> bytes_of(const fs::path& database) {
    std::map<std::string, std::optional<std::string>> all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path file = database.string() + suffix;
        if (fs::exists(file)) {
            const std::string bytes = read_file(file);
            all[suffix] =
                fmt::format("{} bytes, {:x}", bytes.size(), std::hash<std::string>{}(bytes));
        } else {
            all[suffix] = std::nullopt;
        }
    }
    return all;
}

class Databases : public ::testing::Test {
protected:
    ProcessResult run(const std::vector<std::string>& args) {
        return test::run_cli(args, options());
    }
    ProcessOptions options() const {
        ProcessOptions o;
        o.cwd = dir.path().string();
        o.env["HOME"] = (dir / "home").string();
        // A command that opened a FIFO would wait for a writer for good.
        o.deadline_s = 60;
        return o;
    }
    void song(const std::string& folder, const std::string& id) {
        write_file(dir / "r" / folder / "song.json",
                   fmt::format(R"({{"schema_version": 1, "identity": {{"song_id": "{}", "title": )"
                               R"({{"value": "T {}", "source": "embedded"}}, "artists": ["B"]}}, )"
                               R"("source": {{"kind": "local_file"}}, "file": {{"filename": )"
                               R"("a.ogg"}}, "lifecycle": {{"imported_at": 1, "updated_at": 2}}}})",
                               id, id));
    }
    std::string version_of(const std::string& name) {
        auto connection = connect(dir / name);
        auto query = connection.prepare("PRAGMA user_version");
        EXPECT_TRUE(query && query->step().value_or(false));
        return std::to_string(query ? query->integer(0).value_or(-1) : -1);
    }

    TempDir dir;
};

struct Command {
    std::string name;
    std::vector<std::string> args; // "DB" stands for the database
    std::string refusal;           // "{}" stands for the reason
};

const std::vector<Command>& openers() {
    static const std::vector<Command> all = {
        {"library --index", {"library", "r", "--index", "DB"}, "cannot open DB: {}\n"},
        {"telemetry status", {"telemetry", "status", "--store", "DB"}, "telemetry store: {}\n"},
        {"telemetry import",
         {"telemetry", "import", "--store", "DB", "--dir", "logs"},
         "telemetry store: {}\n"},
        {"library --backfill",
         {"library", "r", "--backfill", "DB", "--store", "s.db"},
         "cannot open DB: {}\n"},
    };
    return all;
}

std::vector<std::string> with_database(std::vector<std::string> args, const std::string& db) {
    for (std::string& arg : args) {
        if (arg == "DB") {
            arg = db;
        }
    }
    return args;
}

std::string refusal(const Command& command, const std::string& db, const std::string& reason) {
    std::string text = command.refusal;
    text.replace(text.find("{}"), 2, reason);
    if (const auto at = text.find("DB"); at != std::string::npos) {
        text.replace(at, 2, db);
    }
    return text;
}

const std::string ignore = "BEFORE INSERT ON gameplay_event BEGIN SELECT RAISE(IGNORE); END";

TEST_F(Databases, AnotherProgramsDatabaseKeepsEveryByteWhateverItsJournalHolds) {
    song("a", "tl_a");
    fs::create_directories(dir / "logs");
    struct Fixture {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> kept; // the journal files that must be there
        // Why the index and the store refuse it.
        std::string index_reason = "not a song index: it holds the table `accounts`";
        std::string store_reason = "not a telemetry store: it holds the table `accounts`";
    };
    const std::vector<Fixture> fixtures = {
        {"plain tables",
         [](const fs::path& db) {
             auto c = connect(db);
             ASSERT_TRUE(c.execute("CREATE TABLE accounts (id); INSERT INTO accounts VALUES (1)"));
         },
         {}},
        // The file itself holds no table yet: it lives in the log alone.
        {"a log never checkpointed",
         [](const fs::path& db) {
             abandoned([&] {
                 auto c = connect(db);
                 run_sql(c, "PRAGMA journal_mode = WAL");
                 run_sql(c, "CREATE TABLE accounts (id); INSERT INTO accounts VALUES (1)");
                 ::_exit(0);
             });
         },
         {"-wal", "-shm"}},
        {"a hot journal",
         [](const fs::path& db) {
             {
                 auto c = connect(db);
                 ASSERT_TRUE(c.execute("CREATE TABLE accounts (id); "
                                       "INSERT INTO accounts VALUES (randomblob(60000))"));
             }
             abandoned([&] {
                 auto c = connect(db);
                 run_sql(c, "PRAGMA cache_size = 1; BEGIN; "
                            "UPDATE accounts SET id = randomblob(60000); CREATE TABLE more (x)");
                 ::_exit(0);
             });
         },
         {"-journal"}},
        // A version past both schemas: a newer build's file passes only when
        // it still holds the tables and columns of ours.
        {"another program's song table at version 7",
         [](const fs::path& db) {
             auto c = connect(db);
             ASSERT_TRUE(c.execute("CREATE TABLE song (id, path, plays); INSERT INTO song VALUES "
                                   "(1, 'a', 0), (2, 'b', 0), (3, 'c', 0); "
                                   "PRAGMA user_version = 7"));
         },
         {},
         "not a song index: its table `song` has other columns",
         "not a telemetry store: it has no table `gameplay_session`"},
        {"another program's tables at version 4",
         [](const fs::path& db) {
             auto c = connect(db);
             ASSERT_TRUE(c.execute("CREATE TABLE customers (id); INSERT INTO customers VALUES "
                                   "(1); PRAGMA user_version = 4"));
         },
         {},
         "not a song index: it has no table `song`",
         "not a telemetry store: it has no table `gameplay_session`"},
    };
    int n = 0;
    for (const Fixture& fixture : fixtures) {
        for (const Command& command : openers()) {
            SCOPED_TRACE(fixture.name + ", " + command.name);
            const std::string db = fmt::format("other{}.db", n++);
            fixture.make(dir / db);
            const auto before = bytes_of(dir / db);
            for (const std::string& suffix : fixture.kept) {
                ASSERT_TRUE(before.at(suffix)) << suffix;
            }
            const ProcessResult result = run(with_database(command.args, db));
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            const std::string& reason =
                command.name.starts_with("library") ? fixture.index_reason : fixture.store_reason;
            EXPECT_EQ(result.err, refusal(command, db, reason));
            EXPECT_EQ(bytes_of(dir / db), before);
            EXPECT_FALSE(fs::exists(dir / "s.db"));
        }
    }
}

TEST_F(Databases, AFifoOrADeviceIsRefusedWithoutAJournalBesideIt) {
    song("a", "tl_a");
    fs::create_directories(dir / "logs");
    ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "null.db");
    const bool null_journal_before = fs::exists("/dev/null-journal");
    for (const char* db : {"fifo.db", "null.db"}) {
        for (const Command& command : openers()) {
            SCOPED_TRACE(std::string(db) + ", " + command.name);
            const ProcessResult result = run(with_database(command.args, db));
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, refusal(command, db, "not a regular file"));
            for (const char* suffix : {"-journal", "-wal", "-shm"}) {
                EXPECT_FALSE(fs::exists(dir / (std::string(db) + suffix))) << suffix;
            }
        }
    }
    EXPECT_EQ(fs::exists("/dev/null-journal"), null_journal_before);
}

// A store past the schema's first step that already has an index of the
// name the third step gives its own: the migration fails at that step.
void make_store_that_cannot_migrate(const fs::path& path) {
    auto c = connect(path);
    const auto& steps = telemetry::schema::migrations;
    ASSERT_TRUE(c.execute(steps[0].sql));
    ASSERT_TRUE(c.execute("CREATE INDEX ix_sess_song_id ON gameplay_session(uid); "
                          "PRAGMA user_version = 1"));
}

TEST_F(Databases, AFailedBackfillLeavesTheIndexAndTheStoreAsTheyWere) {
    song("a", "tl_a");
    ASSERT_EQ(run({"library", "r", "--index", "i.db"}).status, 0);
    make_store_that_cannot_migrate(dir / "old.db");
    struct Case {
        std::string name;
        std::string store;
        std::string err; // its start
    };
    const std::vector<Case> cases = {
        {"a song index as the store", "i.db",
         "cannot open i.db: telemetry store: not a telemetry store: it holds the table `song`"},
        {"a store whose migration fails half way", "old.db",
         "cannot open old.db: telemetry store: index ix_sess_song_id already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = bytes_of(dir / "i.db");
        const auto store = bytes_of(dir / c.store);
        const ProcessResult result =
            run({"library", "r", "--backfill", "i.db", "--store", c.store});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
        EXPECT_EQ(bytes_of(dir / "i.db"), index);
        EXPECT_EQ(bytes_of(dir / c.store), store);
    }
    EXPECT_EQ(version_of("old.db"), "1");
}

// Reading a store makes nothing and migrates nothing, and says what it said
// when it did.
TEST_F(Databases, ACommandThatReadsAStoreNeitherMakesNorMigratesIt) {
    {
        const ProcessResult result = run({"telemetry", "status", "--store", "new/t.db"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "store: new/t.db\nno store there yet\n");
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fs::exists(dir / "new"));
    }
    {
        auto c = connect(dir / "v1.db");
        ASSERT_TRUE(c.execute(telemetry::schema::migrations[0].sql));
        ASSERT_TRUE(c.execute("PRAGMA user_version = 1"));
    }
    const auto before = bytes_of(dir / "v1.db");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"telemetry", "status", "--store", "v1.db"},
          std::vector<std::string>{"telemetry", "list", "--store", "v1.db"},
          std::vector<std::string>{"telemetry", "export", "--store", "v1.db"}}) {
        SCOPED_TRACE(args[1]);
        const ProcessResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(bytes_of(dir / "v1.db"), before);
    }
    EXPECT_EQ(version_of("v1.db"), "1");
    // Writing is what brings it up to date.
    fs::create_directories(dir / "logs");
    EXPECT_EQ(run({"telemetry", "import", "--store", "v1.db", "--dir", "logs"}).status, 0);
    EXPECT_EQ(version_of("v1.db"), "3");
}

// A name a URI would read as a chart's is the file of its own name: the
// chart is never opened, and no store is there yet.
TEST_F(Databases, AStoreNamedLikeAUriIsTheFileOfThatName) {
    fs::create_directories(dir / "s");
    write_file(dir / "s/chart.v7.json", "{}");
    const ProcessResult result =
        run({"telemetry", "status", "--store", "file:s/chart.v7.json?mode=rwc"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "store: file:s/chart.v7.json?mode=rwc\nno store there yet\n");
    EXPECT_EQ(read_file(dir / "s/chart.v7.json"), "{}");
}

// Logs of `sessions` sessions, each with one judged note.
void write_logs(const fs::path& folder, int sessions) {
    for (int k = 1; k <= sessions; ++k) {
        write_file(folder / fmt::format("s{}.jsonl", k),
                   fmt::format(R"({{"player":1,"title":"Song","artist":"Band",)"
                               R"("difficulty":"medium","started_ms":{},"autopilot":false,)"
                               R"("chart_hash":"h","schema":1,"generator":"g","notes_total":3}})"
                               "\n"
                               R"({{"i":0,"j":"perfect","off_ms":1}})"
                               "\n",
                               k * 1000));
    }
}

std::string count_of(const fs::path& db, const std::string& table) {
    auto c = connect(db);
    auto query = c.prepare("SELECT COUNT(*) FROM " + table);
    if (!query || !query->step().value_or(false)) {
        return "unreadable";
    }
    return std::to_string(query->integer(0).value_or(-1));
}

// What makes a new database, and what it holds when done.
struct Maker {
    std::string name;
    std::vector<std::string> args; // "DB" stands for the database
    std::string table;
    std::string rows;
};

const std::vector<Maker>& makers() {
    static const std::vector<Maker> all = {
        {"telemetry import",
         {"telemetry", "import", "--store", "DB", "--dir", "logs"},
         "gameplay_session",
         "20"},
        {"library --index", {"library", "r", "--index", "DB"}, "song", "3"},
    };
    return all;
}

// A database named ":memory:" is the file of that name in the working
// folder, which a later run reads: SQLite alone would keep it in memory and
// lose it with the run that reported it stored.
TEST_F(Databases, ADatabaseNamedMemoryIsTheFileOfThatName) {
    write_logs(dir / "logs", 20);
    for (const char* id : {"tl_a", "tl_b", "tl_c"}) {
        song(id, id);
    }
    for (const Maker& maker : makers()) {
        SCOPED_TRACE(maker.name);
        const fs::path folder = dir / maker.table;
        fs::create_directories(folder);
        std::vector<std::string> args = with_database(maker.args, ":memory:");
        for (std::string& arg : args) {
            if (arg == "logs" || arg == "r") {
                arg = (dir / arg).string();
            }
        }
        ProcessOptions in_folder = options();
        in_folder.cwd = folder.string();
        const ProcessResult result = test::run_cli(args, in_folder);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(count_of(folder / ":memory:", maker.table), maker.rows);
    }
    ProcessOptions in_folder = options();
    in_folder.cwd = (dir / "gameplay_session").string();
    const ProcessResult status =
        test::run_cli({"telemetry", "status", "--store", ":memory:"}, in_folder);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\n20 sessions, 20 events"), std::string::npos) << status.out;
}

// A journal, log or shared memory beside a database that is a hard link
// to another file is refused as a FIFO is, by its name, whether the
// database is there or not yet: SQLite would write through it into the
// other file. The other file keeps every byte.
TEST_F(Databases, AHardLinkBesideADatabaseIsRefusedByName) {
    song("a", "tl_a");
    write_logs(dir / "logs", 2);
    int n = 0;
    for (const bool there : {true, false}) {
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            for (const Command& command : openers()) {
                SCOPED_TRACE(
                    fmt::format("{}{}, {}", there ? "" : "no database, ", suffix, command.name));
                const std::string db = fmt::format("linked{}.db", n++);
                const bool index = command.name.starts_with("library");
                if (there) {
                    const ProcessResult made =
                        index ? run({"library", "r", "--index", db})
                              : run({"telemetry", "import", "--store", db, "--dir", "logs"});
                    ASSERT_EQ(made.status, 0) << made.err;
                }
                const fs::path other = dir / fmt::format("other{}", n);
                write_file(other, std::string(100000, 'o'));
                fs::create_hard_link(other, dir / (db + suffix));
                const auto before = bytes_of(dir / db);
                const ProcessResult result = run(with_database(command.args, db));
                EXPECT_EQ(result.status, 2);
                EXPECT_EQ(result.out, "");
                EXPECT_EQ(result.err,
                          refusal(command, db,
                                  fmt::format("{}{} has 2 names (hard links): it is not a file "
                                              "of its own",
                                              db, suffix)));
                EXPECT_EQ(bytes_of(dir / db), before);
                EXPECT_EQ(read_file(other), std::string(100000, 'o'));
            }
        }
    }
}

// Two runs that make one new database at the same moment: both succeed, and
// it holds each session and song once.
TEST_F(Databases, TwoRunsThatMakeOneNewDatabaseTogetherBothSucceed) {
    write_logs(dir / "logs", 20);
    for (const char* id : {"tl_a", "tl_b", "tl_c"}) {
        song(id, id);
    }
    constexpr int rounds = 6;
    for (const Maker& maker : makers()) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", maker.name, round));
            const std::string db = fmt::format("new-{}-{}.db", maker.table, round);
            const auto args = with_database(maker.args, db);
            test::PipedProcess first(TAVELARK_CLI_PATH, args, options());
            test::PipedProcess second(TAVELARK_CLI_PATH, args, options());
            const ProcessResult a = first.wait();
            const ProcessResult b = second.wait();
            EXPECT_EQ(a.status, 0) << a.err;
            EXPECT_EQ(b.status, 0) << b.err;
            EXPECT_EQ(count_of(dir / db, maker.table), maker.rows);
        }
    }
}

// A first creation killed at any write leaves files the next run takes as
// the new database they are, never a lock-out.
TEST_F(Databases, AFirstCreationKilledAtAnyWriteIsTakenByTheNextRun) {
    if (const std::string why = test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    write_logs(dir / "logs", 20);
    for (const char* id : {"tl_a", "tl_b", "tl_c"}) {
        song(id, id);
    }
    for (const Maker& maker : makers()) {
        SCOPED_TRACE(maker.name);
        const auto clean = test::run_under_write_kill(
            TAVELARK_CLI_PATH, with_database(maker.args, "clean-" + maker.table + ".db"), {},
            options());
        ASSERT_EQ(clean.process.status, 0) << clean.process.err;
        ASSERT_TRUE(clean.counts);
        for (const std::uint64_t at : test::kill_points(clean.counts->writes, 30)) {
            SCOPED_TRACE(fmt::format("killed before write {} of {}", at, clean.counts->writes));
            const std::string db = fmt::format("k-{}-{}.db", maker.table, at);
            const auto killed = test::run_under_write_kill(
                TAVELARK_CLI_PATH, with_database(maker.args, db), {.write = at}, options());
            ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
            const ProcessResult again = run(with_database(maker.args, db));
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(count_of(dir / db, maker.table), maker.rows);
        }
    }
}

// What cannot be a store is said in words, by a command that reads as by
// one that writes, and every file there is kept.
TEST_F(Databases, AStoreThatCannotBeThereIsRefusedInWords) {
    fs::create_directories(dir / "logs");
    write_file(dir / "plain", "a file");
    write_file(dir / "empty.db", "");
    write_file(dir / "empty.db-journal", std::string(512, 'j'));
    struct Case {
        std::string store;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"plain/t.db", "telemetry store: Not a directory (os error 20)\n"},
        {"empty.db", "telemetry store: an empty file with a rollback journal beside it\n"},
    };
    for (const Case& c : cases) {
        for (const std::string subcommand : {"status", "list", "import"}) {
            SCOPED_TRACE(c.store + ", " + subcommand);
            std::vector<std::string> args{"telemetry", subcommand, "--store", c.store};
            if (subcommand == "import") {
                args.insert(args.end(), {"--dir", "logs"});
            }
            const ProcessResult result = run(args);
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, c.err);
        }
    }
    EXPECT_EQ(read_file(dir / "plain"), "a file");
    EXPECT_EQ(read_file(dir / "empty.db-journal"), std::string(512, 'j'));
}

// A store this user may not write beside (a folder or a file of another
// user's, read-only to it) is read all the same, and nothing is left beside
// it: SQLite would make a "-wal" and a "-shm" of that user's there, or fail.
TEST_F(Databases, AStoreThisUserMayNotWriteBesideIsReadLeavingNothing) {
    if (const std::string why = test::accountless_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path program = dir / "tavelark-cli";
    fs::copy_file(TAVELARK_CLI_PATH, program);
    if (const std::string why = test::accountless_cannot_start(program); !why.empty()) {
        GTEST_SKIP() << why;
    }
    write_logs(dir / "logs", 2);
    for (const char* store : {"ro/t.db", "open/t.db"}) {
        ASSERT_EQ(run({"telemetry", "import", "--store", store, "--dir", "logs"}).status, 0);
    }
    fs::permissions(dir / "ro", fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::permissions(dir / "open", fs::perms::all);
    fs::permissions(dir / "open" / "t.db",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const char* store : {"ro/t.db", "open/t.db"}) {
        SCOPED_TRACE(store);
        const auto before = bytes_of(dir / store);
        test::ProcessOptions o;
        o.cwd = dir.path().string();
        const ProcessResult result = test::run_as_accountless(
            program.string(), {"telemetry", "status", "--store", store}, o);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out.starts_with(fmt::format("store: {}\nschema: v3\n2 sessions", store)))
            << result.out;
        EXPECT_EQ(bytes_of(dir / store), before);
    }
}

// A store of ours holding what acts inside a write is read by every command
// that reads, as before; every command that writes refuses it, says what is
// in the way, and keeps every byte: an import that kept no event, a context
// that deleted the sessions of its charts.
TEST_F(Databases, AStoreOfOursWithWhatActsInAWriteIsReadAndNotWritten) {
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "lib");
    write_logs(dir / "logs", 3);
    song("a", "tl_a");
    ASSERT_EQ(run({"library", "r", "--index", "i.db"}).status, 0);
    struct Fixture {
        std::string name;
        std::string sql;
        std::string why;
    };
    const std::vector<Fixture> fixtures = {
        {"a trigger",
         "CREATE TRIGGER my_t AFTER INSERT ON gameplay_session BEGIN SELECT 1; END; "
         "CREATE TRIGGER keep_none " +
             ignore,
         "it holds the trigger `my_t`, which would run inside this write; drop it"},
        {"a TEMP trigger in the main schema",
         "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES ('trigger', "
         "'keep_none', 'gameplay_event', 0, 'CREATE TEMP TRIGGER keep_none " +
             ignore + "')",
         "it holds the temp trigger `keep_none`, which would run inside this write; drop it"},
        {"a unique index", "CREATE UNIQUE INDEX my_u ON gameplay_session(started_ms, player_slot)",
         "it holds the unique index `my_u`, which would make this write drop or replace rows; "
         "drop it"},
        {"a foreign key that deletes sessions with their chart's contexts",
         "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, "
         "'song_id TEXT)', 'song_id TEXT, FOREIGN KEY (chart_hash, difficulty, notes_total) "
         "REFERENCES note_context ON DELETE CASCADE)') WHERE name = 'gameplay_session'",
         "its table `gameplay_session` has the foreign key (chart_hash, difficulty, notes_total) "
         "to `note_context` (chart_hash, difficulty, note_index) ON DELETE CASCADE, which would "
         "change or delete rows inside this write; remove it"},
        {"a CHECK on a column of the user's",
         "ALTER TABLE session_note ADD COLUMN mood INTEGER CHECK (mood > 0)",
         "its column `session_note`.`mood` has a CHECK constraint, which would refuse rows "
         "inside this write; remove it"},
        // SQLite takes a string literal for the name it quotes there.
        {"a CHECK on a column of the user's named in single quotes",
         "ALTER TABLE gameplay_session ADD COLUMN 'c3' INTEGER CHECK (c3 > 0)",
         "its column `gameplay_session`.`c3` has a CHECK constraint, which would refuse rows "
         "inside this write; remove it"},
    };
    const std::vector<std::vector<std::string>> reads = {
        {"telemetry", "status", "--store", "DB"},
        {"telemetry", "list", "--store", "DB"},
        {"telemetry", "export", "--store", "DB"},
    };
    struct Write {
        std::vector<std::string> args;
        std::string refusal; // "{}" stands for the reason
    };
    const std::vector<Write> writes = {
        {{"telemetry", "import", "--store", "DB", "--dir", "logs"},
         "cannot write the telemetry store `DB`: {} to import here\n"},
        {{"telemetry", "context", "lib", "--all", "--store", "DB"},
         "cannot write the telemetry store `DB`: {} to store note contexts here\n"},
        {{"library", "r", "--backfill", "i.db", "--store", "DB"},
         "cannot open DB: cannot write the telemetry store `DB`: {} to backfill here\n"},
    };
    int n = 0;
    for (const Fixture& fixture : fixtures) {
        const std::string db = fmt::format("ours{}.db", n++);
        ASSERT_EQ(run({"telemetry", "import", "--store", db, "--dir", "logs"}).status, 0);
        {
            auto c = connect(dir / db);
            ASSERT_TRUE(c.execute(fixture.sql)) << fixture.sql;
        }
        const auto before = bytes_of(dir / db);
        for (const auto& args : reads) {
            SCOPED_TRACE(fixture.name + ", " + args[1]);
            const ProcessResult result = run(with_database(args, db));
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(bytes_of(dir / db), before);
        }
        const ProcessResult status = run({"telemetry", "status", "--store", db});
        EXPECT_TRUE(status.out.starts_with(fmt::format("store: {}\nschema: v3\n3 sessions", db)))
            << status.out;
        for (const Write& write : writes) {
            SCOPED_TRACE(fixture.name + ", " + write.args[1]);
            const ProcessResult result = run(with_database(write.args, db));
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            std::string want = write.refusal;
            want.replace(want.find("{}"), 2, fixture.why);
            for (auto at = want.find("DB"); at != std::string::npos; at = want.find("DB", at)) {
                want.replace(at, 2, db);
            }
            EXPECT_EQ(result.err, want);
            EXPECT_EQ(bytes_of(dir / db), before);
        }
    }
}

// A song index of ours with a trigger of the user's: the backfill reads it,
// leaving every byte; indexing into it is refused and says what to do.
TEST_F(Databases, AnIndexWithATriggerIsReadByTheBackfillAndNotWritten) {
    song("a", "tl_a");
    ASSERT_EQ(run({"library", "r", "--index", "i.db"}).status, 0);
    {
        auto c = connect(dir / "i.db");
        ASSERT_TRUE(c.execute("CREATE TRIGGER my_t AFTER INSERT ON song BEGIN SELECT 1; END"));
    }
    const auto before = bytes_of(dir / "i.db");
    const ProcessResult indexed = run({"library", "r", "--index", "i.db"});
    EXPECT_EQ(indexed.status, 2);
    EXPECT_EQ(indexed.err, "cannot open i.db: it holds the trigger `my_t`, which would run inside "
                           "this write; drop it to index here\n");
    EXPECT_EQ(bytes_of(dir / "i.db"), before);
    const ProcessResult backfilled = run({"library", "r", "--backfill", "i.db", "--store", "s.db"});
    EXPECT_EQ(backfilled.status, 0) << backfilled.err;
    EXPECT_EQ(backfilled.err, "");
    EXPECT_EQ(bytes_of(dir / "i.db"), before);
}

} // namespace
} // namespace tavelark::cli
