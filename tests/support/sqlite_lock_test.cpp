/*
 * Lets separate sqlite3 processes compete for one database file to show that a held write lock
 * refuses writers, admits readers and is given up both by an explicit release and by the
 * destructor. Each call of the helper is a new process with its own connection, so it meets the
 * lock as a stranger would.
 */
#include "support/sqlite_lock.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::test {
namespace {

ProcessResult sqlite(const std::filesystem::path& database, const std::string& sql) {
    return run_process("sqlite3", {"-bail", database.string(), sql});
}

TEST(SqliteWriteLock, KeepsOtherWritersOutUntilReleased) {
    struct Case {
        std::string journal_mode;
    };
    // Both modes admit reads beside BEGIN IMMEDIATE, by different means: in wal mode a reader uses
    // its own snapshot, and in delete mode the lock is RESERVED, which shuts out other writers
    // only.
    for (const Case& c : {Case{"wal"}, Case{"delete"}}) {
        SCOPED_TRACE(c.journal_mode);
        TempDir dir;
        const auto database = dir / "store.db";
        ASSERT_EQ(sqlite(database, "PRAGMA journal_mode = " + c.journal_mode +
                                       "; CREATE TABLE t(a); INSERT INTO t VALUES (1);")
                      .status,
                  0);
        SqliteWriteLock lock(database);
        ASSERT_TRUE(lock.held()) << lock.tool_errors();

        const ProcessResult write = sqlite(database, "INSERT INTO t VALUES (2);");
        EXPECT_NE(write.status, 0);
        EXPECT_NE(write.err.find("database is locked"), std::string::npos) << write.err;
        // Readers are not held up by a writer that has not committed.
        const ProcessResult read = sqlite(database, "SELECT count(*) FROM t;");
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, "1\n");

        SqliteWriteLock second(database);
        EXPECT_FALSE(second.held());
        EXPECT_NE(second.tool_errors().find("database is locked"), std::string::npos)
            << second.tool_errors();

        const ProcessResult released = lock.release();
        EXPECT_EQ(released.status, 0) << released.err;
        EXPECT_EQ(sqlite(database, "INSERT INTO t VALUES (2);").status, 0);
        // One row from the setup and one from the insert after the release: the refused insert
        // left nothing behind.
        EXPECT_EQ(sqlite(database, "SELECT count(*) FROM t;").out, "2\n");
    }
}

TEST(SqliteWriteLock, LetsGoWhenItGoesAway) {
    TempDir dir;
    const auto database = dir / "store.db";
    ASSERT_EQ(sqlite(database, "CREATE TABLE t(a);").status, 0);
    {
        SqliteWriteLock lock(database);
        ASSERT_TRUE(lock.held()) << lock.tool_errors();
    }
    // The destructor waits for the tool to end, so this insert cannot meet a lock that is still
    // being dropped.
    EXPECT_EQ(sqlite(database, "INSERT INTO t VALUES (1); SELECT count(*) FROM t;").out, "1\n");
}

} // namespace
} // namespace tavelark::test
