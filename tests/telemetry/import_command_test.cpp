// `telemetry import` as the built program runs it: the store is opened (and
// so created) before anything else, and every failure is a message and
// status 2.

#include "core/text.hpp"
#include "support/accountless.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/sqlite_lock.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::telemetry {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::ProcessOptions;
using ::tavelark::test::ProcessResult;
using ::tavelark::test::run_cli;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;
using test::header_line;
using test::integrity;

constexpr std::string_view empty_report =
    "0 file(s): 0 imported (0 observations), 0 already there, 0 unreadable\n";
constexpr std::string_view skipped_note =
    "(a file without a session header is skipped, not fatal)\n";

// The program with HOME in a folder of the test's own, run in `cwd`.
class TelemetryImport : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = dir / "home";

    ProcessResult run(const std::vector<std::string>& args, const fs::path& cwd) {
        fs::create_directories(home);
        ProcessOptions options;
        options.env["HOME"] = home.string();
        options.cwd = cwd.string();
        std::vector<std::string> all{"telemetry", "import"};
        all.insert(all.end(), args.begin(), args.end());
        return run_cli(all, options);
    }
};

TEST_F(TelemetryImport, ReportsAnEmptyFolder) {
    fs::create_directories(dir / "empty");
    const auto result = run({"--store", "t.db", "--dir", "empty"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "importing empty into t.db\n" + std::string(empty_report));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(integrity(dir / "t.db"), "ok");
}

// A folder that cannot be listed is named, not reported as empty; the
// store is still opened first, so it exists afterwards.
TEST_F(TelemetryImport, RefusesAFolderItCannotList) {
    write_file(dir / "file.jsonl", header_line(5));
    fs::create_directories(dir / "closed");
    fs::permissions(dir / "closed", fs::perms::none);
    struct Case {
        const char* folder;
        const char* why;
    };
    std::vector<Case> cases = {
        {"missing", "No such file or directory (os error 2)"},
        {"file.jsonl", "Not a directory (os error 20)"},
    };
    // The superuser lists any folder.
    if (::geteuid() != 0) {
        cases.push_back({"closed", "Permission denied (os error 13)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto result = run({"--store", "t.db", "--dir", c.folder}, dir.path());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "importing " + std::string(c.folder) + " into t.db\n");
        EXPECT_EQ(result.err,
                  "telemetry import: cannot list `" + std::string(c.folder) + "`: " + c.why + "\n");
        EXPECT_EQ(integrity(dir / "t.db"), "ok");
        EXPECT_EQ(test::query(dir / "t.db", "SELECT COUNT(*) FROM gameplay_session"), "0");
    }
    fs::permissions(dir / "closed", fs::perms::owner_all);
}

TEST_F(TelemetryImport, ImportsTheGamesOwnFilesByDefault) {
    const fs::path data = ::tavelark::test::data_dir_under(home);
    write_file(data / "telemetry/a.jsonl", header_line(5) + R"({"i":0,"j":"miss"})"
                                                            "\n");
    write_file(data / "telemetry/b.jsonl", "no header\n");
    const std::string heading = "importing " + core::display(data / "telemetry") + " into " +
                                core::display(data / "telemetry.db") + "\n";

    const auto first = run({}, dir.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, heading +
                             "2 file(s): 1 imported (1 observations), 0 already there, "
                             "1 unreadable\n" +
                             std::string(skipped_note));
    EXPECT_EQ(first.err, "");
    const auto again = run({}, dir.path());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, heading +
                             "2 file(s): 0 imported (0 observations), 1 already there, "
                             "1 unreadable\n" +
                             std::string(skipped_note));
    EXPECT_EQ(test::query(data / "telemetry.db", "SELECT COUNT(*) FROM gameplay_event"), "1");
    EXPECT_EQ(integrity(data / "telemetry.db"), "ok");
}

TEST_F(TelemetryImport, FailsWithTheStoresMessage) {
    write_file(dir / "file", "x");
    std::string noise(8192, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2246822519U + 3266489917U) >> 11U);
    }
    write_file(dir / "noise.db", noise);
    fs::create_directories(dir / "logs");
    struct Case {
        const char* store;
        const char* err;
    };
    const Case cases[] = {
        {"file/x.db", "telemetry store: Not a directory (os error 20)\n"},
        {"noise.db", "telemetry store: file is not a database\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        const auto result = run({"--store", c.store, "--dir", "logs"}, dir.path());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(::tavelark::test::read_file(dir / "noise.db"), noise);
    EXPECT_EQ(::tavelark::test::read_file(dir / "file"), "x");
}

// A FIFO would block a plain read for ever; it counts as unreadable, and
// the run ends (a hang shows as timeout's status 124).
TEST_F(TelemetryImport, PassesOverAFifoNamedLikeALog) {
    write_file(dir / "logs/a.jsonl", header_line(5) + R"({"o":1})"
                                                      "\n");
    ASSERT_EQ(::mkfifo((dir / "logs/x.jsonl").c_str(), 0600), 0);
    fs::create_directories(home);
    ProcessOptions options;
    options.env["HOME"] = home.string();
    options.cwd = dir.path().string();
    const auto result = ::tavelark::test::run_process(
        "/usr/bin/timeout",
        {"60", TAVELARK_CLI_PATH, "telemetry", "import", "--store", "t.db", "--dir", "logs"},
        options);
    ASSERT_NE(result.status, 124) << "the import did not end";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "importing logs into t.db\n"
                          "2 file(s): 1 imported (1 observations), 0 already there, "
                          "1 unreadable\n" +
                              std::string(skipped_note));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(integrity(dir / "t.db"), "ok");
}

// A store that fails to take a file's session (another writer holding it
// in WAL past the busy time-out, a store opened to be read only) stops the
// import with its own message and status 2: the logs are intact and are not
// counted unreadable, and the store keeps what it had.
TEST_F(TelemetryImport, StopsWithTheStoresMessageWhenTheStoreCannotTakeASession) {
    write_file(dir / "first/a.jsonl", header_line(5) + R"({"i":0,"j":"good","off_ms":2})"
                                                       "\n"
                                                       R"({"fun":4})"
                                                       "\n");
    ASSERT_EQ(run({"--store", "t.db", "--dir", "first"}, dir.path()).status, 0);
    const auto stored = [&] {
        return test::query(dir / "t.db",
                           "SELECT group_concat(x, ' ') FROM (SELECT (SELECT group_concat(uid) "
                           "FROM gameplay_session) AS x UNION ALL SELECT count(*) FROM "
                           "gameplay_event UNION ALL SELECT count(*) FROM session_note)");
    };
    ASSERT_EQ(stored(), "legacy-0000000000000005-0001 1 1");
    write_file(dir / "logs/b.jsonl", header_line(6) + R"({"i":0,"j":"miss"})"
                                                      "\n");
    write_file(dir / "logs/c.jsonl", header_line(7) + R"({"o":1})"
                                                      "\n");
    struct Case {
        const char* name;
        const char* store;
        bool held;
        const char* err;
    };
    const Case cases[] = {
        {"held by another writer", "t.db", true, "telemetry store: database is locked\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<core::sqlite::Connection> other;
        if (c.held) {
            other.emplace(test::raw(dir / "t.db"));
            test::exec(*other, "BEGIN EXCLUSIVE");
        }
        const auto result = run({"--store", c.store, "--dir", "logs"}, dir.path());
        other.reset();
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "importing logs into " + std::string(c.store) + "\n");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(stored(), "legacy-0000000000000005-0001 1 1");
        EXPECT_EQ(integrity(dir / "t.db"), "ok");
    }
    // Once the store can take them, the same logs are imported whole.
    const auto result = run({"--store", "t.db", "--dir", "logs"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "importing logs into t.db\n"
                          "2 file(s): 2 imported (2 observations), 0 already there, 0 "
                          "unreadable\n");
    EXPECT_EQ(result.err, "");
}

// A store in the rollback journal that another writer holds: the import's
// write waits out the busy time-out and fails, and the file is left as it
// was, in its journal mode.
TEST_F(TelemetryImport, RefusesAStoreInTheRollbackJournalThatAnotherWriterHolds) {
    const fs::path store = dir / "r.db";
    {
        auto connection = test::raw(store);
        for (const auto& step : schema::migrations) {
            test::exec(connection, step.sql);
        }
        test::exec(connection, "PRAGMA user_version = 3");
    }
    ASSERT_EQ(
        ::tavelark::test::run_process("sqlite3", {"-bail", store.string(), "PRAGMA journal_mode;"})
            .out,
        "delete\n");
    const std::string bytes = ::tavelark::test::read_file(store);
    fs::create_directories(dir / "logs");

    ::tavelark::test::SqliteWriteLock lock(store);
    ASSERT_TRUE(lock.held()) << lock.tool_errors();
    const auto result = run({"--store", "r.db", "--dir", "logs"}, dir.path());
    const auto released = lock.release();
    EXPECT_EQ(released.status, 0) << released.err;

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "importing logs into r.db\n");
    EXPECT_EQ(result.err, "telemetry store: database is locked\n");
    EXPECT_EQ(::tavelark::test::read_file(store), bytes);
    EXPECT_FALSE(fs::exists(dir / "r.db-wal"));
}

// An import that fails inside, on a store in the rollback journal whose
// index no look at its schema foresees failing (its condition overflows on
// the third log's start only): the store is left as it was, every byte,
// its journal mode and the two logs imported before the failure included.
TEST_F(TelemetryImport, AnImportFailingInsideLeavesTheStoreAsItWas) {
    const fs::path store = dir / "r.db";
    {
        auto connection = test::raw(store);
        for (const auto& step : schema::migrations) {
            test::exec(connection, step.sql);
        }
        test::exec(connection, "PRAGMA user_version = 3; CREATE INDEX my_i ON "
                               "gameplay_session(uid) WHERE abs(started_ms - 7 - "
                               "9223372036854775807 - 1) > 0");
    }
    ASSERT_EQ(test::query(store, "PRAGMA journal_mode"), "delete");
    const std::string bytes = ::tavelark::test::read_file(store);
    for (const int started : {5, 6, 7}) {
        write_file(dir / "logs" / fmt::format("{}.jsonl", started),
                   header_line(static_cast<std::uint64_t>(started)) + R"({"i":0,"j":"miss"})"
                                                                      "\n");
    }
    const auto result = run({"--store", "r.db", "--dir", "logs"}, dir.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "telemetry store: integer overflow\n");
    EXPECT_EQ(test::query(store, "SELECT count(*) FROM gameplay_session"), "0");
    EXPECT_EQ(test::query(store, "PRAGMA journal_mode"), "delete");
    EXPECT_TRUE(::tavelark::test::read_file(store) == bytes) << "the store's bytes changed";
    EXPECT_FALSE(fs::exists(dir / "r.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "r.db-journal"));
}

// A store path is a file name, whatever it begins with: "file:x.db?mode=memory"
// is the file of that name, holding what was imported, never a database in
// memory or another file that a URI would name.
TEST_F(TelemetryImport, TakesAStorePathBeginningFileAsTheFileOfThatName) {
    write_file(dir / "logs/a.jsonl", header_line(5) + R"({"i":0,"j":"miss"})"
                                                      "\n");
    struct Case {
        const char* store;
        const char* not_made; // the file a URI would have named
    };
    const Case cases[] = {
        {"file:x.db?mode=memory", "x.db"}, {"file:u.db", "u.db"},   {"file:sub/u.db", "sub/u.db"},
        {"file:w.db?mode=rwc", "w.db"},    {"file:%41.db", "A.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        const auto result = run({"--store", c.store, "--dir", "logs"}, dir.path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "importing logs into " + std::string(c.store) +
                                  "\n1 file(s): 1 imported (1 observations), 0 already there, "
                                  "0 unreadable\n");
        EXPECT_EQ(test::query(dir / c.store, "SELECT uid FROM gameplay_session"),
                  "legacy-0000000000000005-0001");
        EXPECT_FALSE(fs::exists(dir / c.not_made));
    }
}

// Without a home folder: not HOME unset alone (the program then asks the
// password database) but a user id that has no account.
TEST(TelemetryImportWithoutAHome, OpensTheStoreThenNamesWhatToPass) {
    if (const std::string why = ::tavelark::test::accountless_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    // The program runs from a copy that user may read, in a folder it owns.
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path program = dir / "tavelark-cli";
    fs::copy_file(TAVELARK_CLI_PATH, program);
    ::tavelark::test::give_to_accountless(dir.path());
    if (const std::string why = ::tavelark::test::accountless_cannot_start(program); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto run = [&](const std::vector<std::string>& args) {
        ::tavelark::test::ProcessOptions options;
        options.cwd = dir.path().string();
        return ::tavelark::test::run_as_accountless(program.string(), args, options);
    };

    const auto with_store = run({"telemetry", "import", "--store", "t.db"});
    EXPECT_EQ(with_store.status, 2);
    EXPECT_EQ(with_store.out, "");
    EXPECT_EQ(with_store.err, "no telemetry directory on this platform; pass --dir\n");
    ASSERT_TRUE(fs::is_regular_file(dir / "t.db"));
    EXPECT_EQ(integrity(dir / "t.db"), "ok");

    const auto without = run({"telemetry", "import"});
    EXPECT_EQ(without.status, 2);
    EXPECT_EQ(without.out, "");
    EXPECT_EQ(without.err, "no data directory on this platform; pass --store\n");

    fs::create_directories(dir / "logs");
    fs::permissions(dir / "logs", fs::perms::all);
    const auto with_both = run({"telemetry", "import", "--store", "t.db", "--dir", "logs"});
    EXPECT_EQ(with_both.status, 0);
    EXPECT_EQ(with_both.out, "importing logs into t.db\n" + std::string(empty_report));
}

} // namespace
} // namespace tavelark::telemetry
