/*
 * Runs small Python, bash and SQLite programs under the preloaded library by way of
 * run_under_write_kill, and checks its counts, the state a kill leaves on disk and the shift of
 * the wall clock. Each run yields the program's process result and, if it ended normally, the
 * counts its library wrote on the way out; a killed run has none. The SQLite test first makes a
 * clean run to learn how many writes there are, lets kill_points choose among them, and then
 * repeats the same work once for each point. The last test checks that choice by itself and starts
 * no program.
 */
#include "support/write_kill.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Googletest builds a new fixture object for each test, so each one starts with a folder of its
// own.
class WriteKill : public ::testing::Test {
protected:
    void SetUp() override {
        // A non-empty reason means the library cannot be used here. Skipping in SetUp also keeps
        // the test body from running.
        if (const std::string why = write_kill_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // Runs Python code under the library, in the test's folder.
    WriteKillRun python(const std::string& code, const KillAt& at = {}) {
        // Relative names in the code land in the test's folder through cwd. -B stops Python from
        // saving compiled modules, whose writes and renames would otherwise enter the counts. The
        // import is put in front as a line of its own, so the code given must start without
        // indentation.
        ProcessOptions options;
        options.cwd = dir.path().string();
        return run_under_write_kill("/usr/bin/python3", {"-B", "-c", "import os\n" + code}, at,
                                    options);
    }

    TempDir dir;
};

// The two writes are os.write and os.pwrite on f; the one to descriptor 1 is left out because only
// descriptors above 2 count for write. The second os.rename, given folder descriptors, goes
// through renameat, so both entry points feed one rename counter. The file ends as "ab" because
// pwrite puts b at offset 1, which shows that the calls still reach libc.
TEST_F(WriteKill, CountsWritesToFilesAndRenames) {
    const WriteKillRun run = python("fd = os.open('f', os.O_WRONLY | os.O_CREAT)\n"
                                    "os.write(fd, b'a')\n"
                                    "os.pwrite(fd, b'b', 1)\n"
                                    "os.write(1, b'to the terminal, not counted')\n"
                                    "os.close(fd)\n"
                                    "os.rename('f', 'g')\n"
                                    "here = os.open('.', os.O_RDONLY)\n"
                                    "os.rename('g', 'h', src_dir_fd=here, dst_dir_fd=here)\n");
    ASSERT_EQ(run.process.status, 0) << run.process.err;
    ASSERT_TRUE(run.counts);
    EXPECT_EQ(run.counts->writes, 2U);
    EXPECT_EQ(run.counts->renames, 2U);
    EXPECT_EQ(read_file(dir / "h"), "ab");
}

// The wall clock runs ahead by the seconds asked; the other clocks do not.
TEST_F(WriteKill, SetsTheWallClockAheadByTheSecondsAsked) {
    // Both numbers come from one process: the wall clock less the boot clock, then the boot clock.
    // If the library moved the boot clock as well, the hour would cancel out of the difference and
    // the two runs would agree instead of lying 3600 apart.
    const std::string code = "import time\n"
                             "print(time.time() - time.clock_gettime(time.CLOCK_BOOTTIME), "
                             "time.clock_gettime(time.CLOCK_BOOTTIME))\n";
    ProcessOptions options;
    const WriteKillRun now = run_under_write_kill("/usr/bin/python3", {"-B", "-c", code}, {});
    const WriteKillRun later = run_under_write_kill("/usr/bin/python3", {"-B", "-c", code}, {},
                                                    options, std::chrono::seconds(3600));
    ASSERT_EQ(now.process.status, 0) << now.process.err;
    ASSERT_EQ(later.process.status, 0) << later.process.err;
    double now_boot_offset = 0;
    double later_boot_offset = 0;
    double boot = 0;
    ASSERT_EQ(std::sscanf(now.process.out.c_str(), "%lf %lf", &now_boot_offset, &boot), 2);
    ASSERT_EQ(std::sscanf(later.process.out.c_str(), "%lf %lf", &later_boot_offset, &boot), 2);
    // The wall clock less the boot clock: the same in both runs but for the
    // hour, within the time a run takes.
    EXPECT_NEAR(later_boot_offset - now_boot_offset, 3600.0, 5.0);
}

TEST_F(WriteKill, KillsJustBeforeTheChosenCall) {
    // Each letter costs one write and one rename, in that order, so write n and rename n both
    // belong to the nth letter. A kill at write 3 therefore finds a and b renamed and c.tmp
    // created but empty.
    const std::string code = "for name in 'abc':\n"
                             "    fd = os.open(name + '.tmp', os.O_WRONLY | os.O_CREAT)\n"
                             "    os.write(fd, name.encode())\n"
                             "    os.close(fd)\n"
                             "    os.rename(name + '.tmp', name)\n";
    struct Case {
        std::string name;
        KillAt at;
        std::set<std::string> files;
        // What the one temporary file left holds.
        std::string left;
    };
    for (const Case& c : {
             // With both limits set, the call reached first decides: rename 2 comes before write
             // 3, so b.tmp is already written but not yet renamed.
             Case{"first write", {.write = 1}, {"a.tmp"}, ""},
             Case{"third write", {.write = 3}, {"a", "b", "c.tmp"}, ""},
             Case{"second rename", {.rename = 2}, {"a", "b.tmp"}, "b"},
             Case{"rename before the write", {.write = 3, .rename = 2}, {"a", "b.tmp"}, "b"},
         }) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, and files left by the case before would show up in the set
        // compared below.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            fs::remove(entry.path());
        }
        const WriteKillRun run = python(code, c.at);
        EXPECT_TRUE(run.killed()) << run.process.status << run.process.err;
        // The counts are written by the library's destructor, which SIGKILL never lets run.
        EXPECT_FALSE(run.counts);
        std::set<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            files.insert(entry.path().filename().string());
            // The call killed at never happened.
            if (entry.path().extension() == ".tmp") {
                EXPECT_EQ(read_file(entry.path()), c.left) << entry.path();
            }
        }
        EXPECT_EQ(files, c.files);
    }
    // Limits one past the last call, 4 where there are 3, must let the program finish. The a and
    // b.tmp left by the last case do no harm: the script opens or replaces them with the same
    // calls.
    const WriteKillRun clean = python(code, {.write = 4, .rename = 4});
    EXPECT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    EXPECT_EQ(clean.counts->writes, 3U);
    EXPECT_EQ(clean.counts->renames, 3U);
}

TEST_F(WriteKill, LeavesTheProgramsChildrenAlone) {
    // Killed at its first write, a counted child would leave `f` empty. Bash
    // rather than dash: dash ends through _exit, which leaves no counts.
    ProcessOptions options;
    options.cwd = dir.path().string();
    // The closing "exit $?" keeps bash from replacing itself with python as its last command. It
    // has to fork and then exit itself, so that its own library instance can write the counts.
    // Those show 0 writes because the child's write is not added to them.
    const WriteKillRun run =
        run_under_write_kill("/bin/bash",
                             {"-c", "/usr/bin/python3 -B -c \"import os\n"
                                    "fd = os.open('f', os.O_WRONLY | os.O_CREAT)\n"
                                    "os.write(fd, b'x')\"; exit $?"},
                             {.write = 1}, options);
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(read_file(dir / "f"), "x");
    ASSERT_TRUE(run.counts);
    EXPECT_EQ(run.counts->writes, 0U);
}

// SQLite in WAL mode, killed at each chosen write of a run of transactions:
// the database stays sound and holds each transaction whole or not at all.
TEST_F(WriteKill, LeavesSqliteInWalModeWholeAtEveryKillPoint) {
    constexpr int sessions = 12;
    constexpr int events = 40;
    const fs::path base = dir / "base.db";
    const auto sqlite = [](const fs::path& database, const std::string& sql) {
        return run_process("sqlite3", {"-bail", database.string(), sql});
    };
    // The tables are made once, outside the library, so that their writes are not among the kill
    // points. WAL mode is stored in the database file, and each copy of base.db therefore opens in
    // it.
    ASSERT_EQ(sqlite(base, "PRAGMA journal_mode = WAL;"
                           "CREATE TABLE session (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                           "CREATE TABLE event (session INTEGER NOT NULL REFERENCES session(id),"
                           " seq INTEGER NOT NULL, payload BLOB, PRIMARY KEY (session, seq))"
                           " WITHOUT ROWID;"
                           "CREATE INDEX ix_event_seq ON event(seq, session);")
                  .status,
              0);
    // Unlike the journal mode, synchronous belongs to the connection, so each run has to set it
    // again.
    std::string work = "PRAGMA synchronous = NORMAL;";
    for (int s = 1; s <= sessions; ++s) {
        // The recursion starts at 0 and adds a row while i is below events - 1, which gives rows 0
        // to 39, 40 for each session.
        work += fmt::format("BEGIN; INSERT INTO session VALUES ({0}, 'session {0}');", s);
        // Enough bytes per transaction to spread over several pages; the
        // same bytes every run, so that every run writes alike.
        work += fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < {1}) INSERT INTO event SELECT {0}, i, zeroblob(300) "
                            "FROM n; COMMIT;",
                            s, events - 1);
    }
    // copy_file refuses to overwrite, so each run needs a database name of its own.
    const auto run_at = [&](const fs::path& database, const KillAt& at) {
        fs::copy_file(base, database);
        return run_under_write_kill("sqlite3", {"-bail", database.string(), work}, at);
    };

    const WriteKillRun clean = run_at(dir / "clean.db", {});
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    // More than 24 writes for 12 transactions, so that there are points inside transactions and
    // not just between them.
    ASSERT_GT(clean.counts->writes, 2U * sessions);

    const std::vector<std::uint64_t> points = kill_points(clean.counts->writes);
    std::size_t visited = 0;
    for (const std::uint64_t point : points) {
        SCOPED_TRACE(fmt::format("killed before write {} of {}", point, clean.counts->writes));
        const fs::path database = dir / fmt::format("killed-{}.db", point);
        const WriteKillRun killed = run_at(database, {.write = point});
        // Each point lies within the clean run's count and the work is the same, so a run that
        // ends unharmed means the writes did not repeat and the point was missed.
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        ++visited;
        // Opening the database recovers it from the log. Sessions must then be 1 to k without a
        // gap, each with 40 events: if 1, 2 and 4 were left, the count would be 3 and id 4 would
        // be reported. The last query finds events whose session is gone.
        const ProcessResult check = sqlite(
            database, fmt::format("PRAGMA integrity_check;"
                                  "SELECT count(*) FROM session WHERE id > (SELECT count(*) FROM "
                                  "session) OR (SELECT count(*) FROM event WHERE session = id) "
                                  "!= {};"
                                  "SELECT count(*) FROM event WHERE session NOT IN "
                                  "(SELECT id FROM session);",
                                  events));
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(check.out, "ok\n0\n0\n");
    }
    EXPECT_GT(visited, 0U);
    EXPECT_EQ(visited, points.size());
}

// This needs neither the fixture nor the library, so it also runs where the tests above are
// skipped.
TEST(KillPoints, TakesEveryCallOfAShortRunAndBothEndsAndEveryTenthOfALongOne) {
    struct Case {
        std::uint64_t total;
        std::uint64_t most;
    };
    for (const Case& c :
         {Case{0, 60}, Case{1, 60}, Case{60, 60}, Case{61, 60}, Case{1000, 60}, Case{1000003, 40},
          Case{25, 5}, Case{21, 20}, Case{29, 20}, Case{113, 20}, Case{113, 24}, Case{119, 20},
          Case{1000, 20}, Case{1000, 21}, Case{1000, 25}, Case{100009, 24}, Case{7, 0}}) {
        SCOPED_TRACE(fmt::format("{} calls, at most {} points", c.total, c.most));
        const std::vector<std::uint64_t> points = kill_points(c.total, c.most);
        // A limit below 20 is raised to 20, room for the first ten and last ten calls. So {7, 0}
        // still gives all 7 points.
        const std::uint64_t most = std::max<std::uint64_t>(c.most, 20);
        // The spread of a long run wins over a `most` with no room for it.
        ASSERT_LE(points.size(), std::max<std::uint64_t>(most, 29));
        // With as many points as calls, the checks below for range and rising order leave just one
        // possibility: every call from 1 to the total.
        if (c.total <= most) {
            ASSERT_EQ(points.size(), c.total);
        } else {
            // At least half the room beyond the two ends must be used: a limit of 60 asks for 20 +
            // 40 / 2 = 40 points or more.
            EXPECT_GE(points.size(), 20 + (most - 20) / 2);
            for (std::uint64_t n = 1; n <= 10; ++n) {
                EXPECT_EQ(points[n - 1], n);
                EXPECT_EQ(points[points.size() - n], c.total + 1 - n);
            }
            // Evenly spaced in between; the step to the last ten is no longer.
            const std::size_t last_inner = points.size() - 11;
            for (std::size_t i = 11; i <= last_inner; ++i) {
                EXPECT_EQ(points[i] - points[i - 1], points[10] - points[9]);
            }
            EXPECT_LE(points[last_inner + 1] - points[last_inner], points[10] - points[9]);
        }
        std::set<std::uint64_t> tenths;
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_GE(points[i], 1U);
            EXPECT_LE(points[i], c.total);
            if (i > 0) {
                EXPECT_LT(points[i - 1], points[i]);
            }
            // Maps call 1 to tenth 0 and the last call to tenth 9: of 1000 calls, 100 falls in
            // tenth 0 and 101 in tenth 1. A total of 0 has no points, so the division is never
            // reached.
            tenths.insert((points[i] - 1) * 10 / c.total);
        }
        // A run of fewer than ten calls has as many tenths that hold one.
        EXPECT_EQ(tenths.size(), std::min<std::uint64_t>(c.total, 10));
    }
}

} // namespace
} // namespace tavelark::test
