#include "core/sqlite/connection.hpp"
#include "core/sqlite/probe.hpp"
#include "core/sqlite/recognise.hpp"
#include "core/sqlite/view.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tavelark::core::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr Migration steps[] = {{"first", "CREATE TABLE mine (x, y)"}};
const Schema schema{.called = "a test store", .steps = steps};
constexpr int read_write = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

void made(const fs::path& path, std::string_view sql) {
    auto connection = Connection::open(path, read_write);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(sql)) << sql;
}

std::map<std::string, std::optional<std::string>> files_of(const fs::path& path) {
    std::map<std::string, std::optional<std::string>> all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path file = path.string() + suffix;
        all[suffix] = fs::exists(file) ? std::optional(test::read_file(file)) : std::nullopt;
    }
    return all;
}

std::int64_t count_of(Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    if (!statement) {
        ADD_FAILURE() << statement.error().message();
        return -1;
    }
    auto row = statement->step();
    if (!row || !*row) {
        ADD_FAILURE() << (row ? "no row" : row.error().message());
        return -1;
    }
    return statement->integer(0).value_or(-1);
}

// A hot journal is judged as the open to write would see it, its pages
// played back, before anything may play it back: the file as it stands
// holds no table, what the journal restores is another program's.
TEST(ProbeJournal, JudgesTheStateAHotJournalRestoresWithoutPlayingItBack) {
    const test::TempDir dir;
    const fs::path path = dir / "accounts.db";
    made(path, "CREATE TABLE accounts (id); INSERT INTO accounts VALUES (randomblob(9000))");
    {
        // The journal of a transaction that dropped the table, kept as it
        // stood before the commit removed it: the state a writer killed
        // between writing the file and removing its journal leaves.
        auto writer = Connection::open(path, read_write);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->execute("PRAGMA synchronous = OFF; BEGIN; DROP TABLE accounts"));
        fs::copy_file(path.string() + "-journal", dir / "kept");
        ASSERT_TRUE(writer->execute("COMMIT"));
    }
    fs::rename(dir / "kept", path.string() + "-journal");
    const auto before = files_of(path);
    ASSERT_TRUE(before.at("-journal"));
    // The file alone is nobody's: only the journal makes it another's.
    auto alone = Connection::open_image(*before.at(""));
    ASSERT_TRUE(alone);
    EXPECT_EQ(count_of(*alone, "SELECT count(*) FROM sqlite_master"), 0);

    const auto found = probe(path, read_write, schema);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "not a test store: it holds the table `accounts`");
    EXPECT_EQ(files_of(path), before);
    EXPECT_EQ(before.at("")->substr(18, 2), std::string("\x01\x01"));
}

// Nothing beside a database is opened when it is not a regular file: a FIFO
// would block the open for good. A hang here ends in the test's time-out.
TEST(ProbeBeside, RefusesAJournalLogOrSharedMemoryThatIsNoRegularFile) {
    const test::TempDir dir;
    struct Case {
        std::string suffix;
        bool wal;
    };
    const Case cases[] = {
        {"-journal", false}, {"-journal", true}, {"-wal", true}, {"-shm", true}, {"-shm", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix + (c.wal ? " in WAL mode" : ""));
        const fs::path path = dir / ("db" + std::to_string(n++));
        made(path, std::string(c.wal ? "PRAGMA journal_mode = WAL; " : "") +
                       "CREATE TABLE mine (x, y); PRAGMA user_version = 1");
        const std::string odd = path.string() + c.suffix;
        ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
        const auto found = probe(path, read_write, schema);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), odd + " is not a regular file");
        const fs::path linked = dir / ("link" + std::to_string(n++));
        made(linked, "CREATE TABLE mine (x, y); PRAGMA user_version = 1");
        fs::create_symlink(odd, linked.string() + c.suffix);
        const auto through_link = probe(linked, read_write, schema);
        ASSERT_FALSE(through_link);
        EXPECT_EQ(through_link.error().message(),
                  linked.string() + c.suffix + " is not a regular file");
    }
}

// A store in WAL mode with an empty log and no "-shm" is read where it
// lies, never as a whole: a file far larger than memory (sparse past its
// pages) is looked at all the same, through the view.
TEST(View, ReadsAFileFarLargerThanMemoryWhereItLies) {
    const test::TempDir dir;
    const fs::path path = dir / "huge.db";
    made(path, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y); PRAGMA user_version = 1");
    test::write_file(path.string() + "-wal", "");
    fs::resize_file(path, std::uintmax_t{1} << 40);
    const auto found = probe(path, read_write, schema);
    EXPECT_EQ(found, Found::Own) << (found ? "" : found.error().message());
    EXPECT_FALSE(fs::exists(path.string() + "-shm"));
}

// The view lays the log's committed frames over the file, and looks again
// when the log vanishes or changes between its look and its read: a writer
// that opens, commits and closes (removing the log) again and again is read
// without a failure, every count one it committed.
TEST(View, ReadsTheLogsCommitsAndLooksAgainWhenTheLogChanges) {
    const test::TempDir dir;
    const fs::path path = dir / "busy.db";
    made(path, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y); PRAGMA user_version = 1");
    {
        // A log that lies beside the file, uncheckpointed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto connection = Connection::open(path, read_write);
            ::_exit(connection &&
                            connection->execute("PRAGMA wal_autocheckpoint = 0; INSERT INTO mine "
                                                "VALUES (1, randomblob(5000))")
                        ? 0
                        : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    ::unlink((path.string() + "-shm").c_str());
    ASSERT_GT(fs::file_size(path.string() + "-wal"), 0U);
    {
        auto view = open_view(path, false);
        ASSERT_TRUE(view) << view.error().message();
        EXPECT_EQ(count_of(*view, "SELECT count(*) FROM mine"), 1);
    }
    std::atomic<bool> done = false;
    std::atomic<int> written = 1;
    std::thread writer([&] {
        while (!done) {
            auto connection = Connection::open(path, read_write);
            if (!connection ||
                !connection->execute("INSERT INTO mine VALUES (2, randomblob(3000))")) {
                return;
            }
            ++written;
        }
    });
    int failures = 0;
    std::string first;
    std::int64_t last = 0;
    for (int k = 0; k < 300; ++k) {
        auto view = open_view(path, false);
        if (!view) {
            ++failures;
            first = view.error().message();
            continue;
        }
        auto statement = view->prepare("SELECT count(*) FROM mine");
        auto row = statement ? statement->step() : std::unexpected(statement.error());
        if (!row || !*row) {
            ++failures;
            first = row ? "no row" : row.error().message();
            continue;
        }
        const std::int64_t count = statement->integer(0).value_or(-1);
        // The writer counts a commit once it returns: one more may be seen.
        if (count < last || count > written + 1) {
            ++failures;
            first = "count " + std::to_string(count) + " after " + std::to_string(last);
        }
        last = count;
    }
    done = true;
    writer.join();
    EXPECT_EQ(failures, 0) << first;
    EXPECT_GT(written, 1);
}

// A connection through the view that may change pages keeps every change in
// memory: the file and everything beside it stay as they were.
TEST(View, ChangesOnAConnectionThatMayChangeStayInMemory) {
    const test::TempDir dir;
    const fs::path path = dir / "old.db";
    made(path,
         "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y); INSERT INTO mine VALUES (1, 2)");
    const auto before = files_of(path);
    auto view = open_view(path, true);
    ASSERT_TRUE(view) << view.error().message();
    ASSERT_TRUE(view->execute("BEGIN; ALTER TABLE mine ADD COLUMN z; CREATE TABLE more (k); "
                              "INSERT INTO more VALUES (randomblob(100000))"));
    EXPECT_EQ(count_of(*view, "SELECT count(*) FROM more"), 1);
    EXPECT_EQ(count_of(*view, "SELECT count(z) + count(*) FROM mine"), 1);
    const auto commit = view->execute("COMMIT");
    EXPECT_FALSE(commit);
    EXPECT_EQ(files_of(path), before);
}

} // namespace
} // namespace tavelark::core::sqlite
