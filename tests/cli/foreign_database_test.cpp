// The databases the commands open to write (the song index, the telemetry
// store) are looked at before a byte is written: another program's file,
// whatever state its journal is in, keeps every byte; a FIFO or a device is
// never opened; a command that only reads a store neither makes nor
// migrates it; a failed backfill leaves both databases as they were.

#include "core/sqlite.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(Databases, AnotherProgramsDatabaseKeepsEveryByteWhateverItsJournalHolds) {
    song("a", "tl_a");
    fs::create_directories(dir / "logs");
    struct Fixture {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> kept; // the journal files that must be there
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
            const std::string reason = command.name == "library --index"
                                           ? "not a song index: it holds the table `accounts`"
                                           : "not a telemetry store: it holds the table `accounts`";
            EXPECT_EQ(result.err, refusal(command, db, reason));
            EXPECT_EQ(bytes_of(dir / db), before);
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

// A store past the schema's first step whose session table already has the
// column the third step adds: the migration fails at that step.
void make_store_that_cannot_migrate(const fs::path& path) {
    auto c = connect(path);
    const auto& steps = telemetry::schema::migrations;
    ASSERT_TRUE(c.execute(steps[0].sql));
    ASSERT_TRUE(c.execute("ALTER TABLE gameplay_session ADD COLUMN song_id TEXT; "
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
         "cannot open old.db: telemetry store: duplicate column name: song_id"},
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
    const std::string empty_status = "schema: v3\n";
    {
        const ProcessResult result = run({"telemetry", "status", "--store", "new/t.db"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with("store: new/t.db\n" + empty_status)) << result.out;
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

// A name SQLite reads as a URI is guarded as the file it opens.
TEST_F(Databases, AStoreNamedByAUriIsGuardedAsTheFileItOpens) {
    fs::create_directories(dir / "s");
    const ProcessResult result =
        run({"telemetry", "status", "--store", "file:s/chart.v7.json?mode=rwc"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "cannot write `s/chart.v7.json`: it is a chart file of the song\n");
    EXPECT_TRUE(fs::is_empty(dir / "s"));
}

} // namespace
} // namespace tavelark::cli
