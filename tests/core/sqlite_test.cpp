/*
 * Exercises the SQLite layer on real files in temporary folders: opening and naming databases,
 * lending and binding statements, walking rows, and then judging whether a database belongs to a
 * store. The judging tests build a file through a connection that closes, or in a child process
 * that ends without closing, and only then look at it. Those that must show a look changes nothing
 * snapshot the database and its side files before and compare them after. Two tests race a writer
 * thread against repeated looks; there the stop flag must be set before the join, and the verdict
 * comes after it.
 */
#include "core/sqlite/connection.hpp"
#include "core/sqlite/probe.hpp"
#include "core/sqlite/recognise.hpp"
#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavelark::core::sqlite {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// SQLite creates the file under these flags when it is absent, so the test of a missing database
// opens with SQLITE_OPEN_READONLY instead.
constexpr int read_write = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Throws because gtest's fatal assertions return nothing and so cannot stand in a function that
// returns a value. The path goes into the text since SQLite's own message, such as "unable to open
// database file", does not name it.
Connection open_or_fail(const fs::path& path, int flags) {
    auto connection = Connection::open(path, flags);
    if (!connection) {
        throw std::runtime_error("cannot open " + path.string() + ": " +
                                 connection.error().message());
    }
    // The connection lives inside the expected, so it has to be moved out explicitly; returning
    // `*connection` alone would ask for a copy.
    return std::move(*connection);
}

// Gives the first column of the first row. A value that cannot be read as an integer comes back as
// -1, so callers should expect some other number, or a failed read would look like a match.
std::int64_t single_integer(Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << (statement ? "" : statement.error().message());
    // The step yields an expected bool, so this one comparison fails both on an error and on a
    // query without rows.
    EXPECT_EQ(statement->step(), true);
    return statement->integer(0).value_or(-1);
}

// A plain open takes a name beginning "file:" as a file of that name, even
// where the system library reads URIs everywhere; an open that asks for
// URIs reads it as one.
TEST(SqliteConnection, ReadsUriNamesOnlyWhenAskedTo) {
    TempDir dir;
    // The names under test must begin with `file:`, which a path below the temporary folder would
    // not, so the working folder is moved instead. Being declared after `dir`, this object is
    // destroyed before it.
    test::ScopedCwd cwd(dir.path());
    {
        auto plain = open_or_fail("file:plain.db", read_write);
        ASSERT_TRUE(plain.execute("CREATE TABLE t (x)"));
    }
    // The two checks go together: the first shows that the prefix stayed in the name, the second
    // that it was not also stripped off somewhere. The URI half below mirrors them.
    EXPECT_TRUE(fs::exists(dir / "file:plain.db"));
    EXPECT_FALSE(fs::exists(dir / "plain.db"));
    {
        auto uri = open_or_fail("file:uri.db", read_write | SQLITE_OPEN_URI);
        ASSERT_TRUE(uri.execute("CREATE TABLE t (x)"));
    }
    EXPECT_TRUE(fs::exists(dir / "uri.db"));
    EXPECT_FALSE(fs::exists(dir / "file:uri.db"));
}

TEST(SqliteConnection, EveryConnectionWaitsForLocksAndReportsExtendedCodes) {
    TempDir dir;
    const fs::path path = dir / "a.db";
    auto writer = open_or_fail(path, read_write);
    // The row stored here is what the second insert of 1 collides with.
    ASSERT_TRUE(writer.execute("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)"));
    auto reader = open_or_fail(path, SQLITE_OPEN_READONLY);
    // Read back from both connections, so the wait is shown to hold for a read-only open as well
    // as for one that writes.
    EXPECT_EQ(single_integer(writer, "PRAGMA busy_timeout"), busy_timeout_ms);
    EXPECT_EQ(single_integer(reader, "PRAGMA busy_timeout"), busy_timeout_ms);

    const auto duplicate = writer.execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(duplicate);
    // The extended code keeps the plain one in its low byte: SQLITE_CONSTRAINT is 19, and 19 + (8
    // << 8) gives 2067. Without extended codes the error would be a bare 19, which does not tell a
    // unique key from any other constraint.
    EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(duplicate.error().message(), "UNIQUE constraint failed: t.x");
}

TEST(SqliteConnection, RefusesWhatItCannotOpen) {
    TempDir dir;
    // Without SQLITE_OPEN_CREATE in the flags a missing file is an error, and the failed open must
    // leave no file behind.
    const auto missing = Connection::open(dir / "missing.db", SQLITE_OPEN_READONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "unable to open database file");
    EXPECT_FALSE(fs::exists(dir / "missing.db"));

    // The length is passed explicitly, since a string built from the literal alone would end at
    // the NUL and be just `a`. The six characters are `a`, the NUL, `b`, `.`, `d` and `b`.
    const auto nul = Connection::open(std::string("a\0b.db", 6), read_write);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
    EXPECT_FALSE(fs::exists(dir / "a"));
}

// A kept statement is lent out clean: a later use that binds fewer values
// does not see the earlier ones, and a read left part-way does not hold the
// database.
TEST(SqliteConnection, LendsKeptStatementsResetAndCleared) {
    TempDir dir;
    auto connection = open_or_fail(dir / "a.db", read_write);
    ASSERT_TRUE(connection.execute("CREATE TABLE t (a, b)"));
    // Both inserts ask with this same text, so that the second can be lent the statement the first
    // has already bound and run.
    const std::string_view insert = "INSERT INTO t VALUES (?1, ?2)";
    {
        auto loan = connection.cached(insert);
        ASSERT_TRUE(loan);
        ASSERT_TRUE((*loan)->bind(1, std::int64_t{1}));
        ASSERT_TRUE((*loan)->bind(2, std::int64_t{2}));
        ASSERT_TRUE((*loan)->run());
    }
    {
        // The block above has ended, and its loan with it, before this one is taken.
        auto loan = connection.cached(insert);
        ASSERT_TRUE(loan);
        // Only ?1 is bound. SQLite reads an unbound parameter as NULL, so the row must be (3,
        // NULL); had the 2 of the first use survived, it would be (3, 2) and the count below would
        // be 0.
        ASSERT_TRUE((*loan)->bind(1, std::int64_t{3}));
        ASSERT_TRUE((*loan)->run());
    }
    EXPECT_EQ(single_integer(connection, "SELECT COUNT(*) FROM t WHERE a = 3 AND b IS NULL"), 1);
    {
        auto loan = connection.cached("SELECT a FROM t");
        ASSERT_TRUE(loan);
        // One step of a two-row result: the table holds (1, 2) and (3, NULL), so the loan ends
        // with the read still open on its first row.
        ASSERT_EQ((*loan)->step(), true);
    }
    // An unfinished read would keep this connection's transaction from
    // ending.
    ASSERT_TRUE(connection.execute("BEGIN; INSERT INTO t VALUES (4, 4); COMMIT"));
    // Autocommit is off between BEGIN and COMMIT, so finding it on shows that the transaction
    // really ended.
    EXPECT_TRUE(connection.is_autocommit());
}

// integers_within answers for every triple at once, takes a NULL value and
// nothing but an INTEGER otherwise, and is not there for a file's own views.
TEST(SqliteConnection, IntegersWithinHoldsOnlyForIntegersInTheirRanges) {
    struct Case {
        std::string name;
        // SQL text placed between the function's parentheses, in triples of value, low and high.
        // It is text so that a case can hold a real, a blob or a NULL, and also no argument at
        // all.
        std::string arguments;
        std::int64_t want;
    };
    // Both bounds belong to the range: 0 and 255 pass for 0 to 255, and -5 passes for -5 to 9. One
    // bad triple spoils the answer: in `1, 0, 255, 256, 0, 255` the 1 fits but the 256 does not,
    // giving 0. Type counts before value, so 5.0 and '5' fail although each equals 5 as a number.
    // With no triples there is nothing to fail, hence 1.
    const std::vector<Case> cases = {
        {"integers at their bounds", "0, 0, 255, 255, 0, 255, -5, -5, 9", 1},
        {"a NULL", "NULL, 0, 1", 1},
        {"nothing at all", "", 1},
        {"one above its high", "1, 0, 255, 256, 0, 255", 0},
        {"one below its low", "-1, 0, 255", 0},
        {"a whole real", "5.0, 0, 255", 0},
        {"a text holding a number", "'5', 0, 255", 0},
        {"a blob", "x'05', 0, 255", 0},
        {"the widest range", "-9223372036854775808, -9223372036854775808, 9223372036854775807", 1},
    };
    TempDir dir;
    auto connection = open_or_fail(dir / "a.db", read_write);
    // SQLite registers functions per connection, so this must run on each connection that uses the
    // function, before a statement naming it is prepared.
    ASSERT_TRUE(connection.define_integers_within());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(single_integer(connection, "SELECT integers_within(" + c.arguments + ")"),
                  c.want);
    }
    // A wrong number of arguments gets through the prepare and is refused only when the function
    // runs, so the error is looked for on the step.
    auto pair = connection.prepare("SELECT integers_within(1, 2)");
    ASSERT_TRUE(pair);
    const auto refused = pair->step();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "integers_within takes triples of value, low and high");

    // SQLite stores the view without resolving the function, so creating it succeeds. Preparing a
    // read of the view is what fails, while the direct calls above work on this same connection.
    ASSERT_TRUE(connection.execute("CREATE VIEW v AS SELECT integers_within(1, 0, 1) AS x"));
    EXPECT_FALSE(connection.prepare("SELECT x FROM v"));
}

TEST(SqliteStatement, ReadsAColumnOnlyIntoAFieldItFits) {
    TempDir dir;
    auto connection = open_or_fail(dir / "a.db", read_write);
    // One row with a column per case: an integer past a byte, a text, a NULL, a real and a
    // negative integer. None has an alias, so SQLite names each column by its expression, which is
    // how `300` and `'text'` get into the messages below.
    auto row = connection.prepare("SELECT 300, 'text', NULL, 1.5, -1");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->step(), true);

    // The high bound is inclusive: 300 passes for 0 to 300. The same column fails for 0 to 255
    // with an error instead of being cut down to fit.
    EXPECT_EQ(row->integer_in(0, 0, 300), 300);
    const auto too_big = row->integer_in(0, 0, 255);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().code, SQLITE_MISMATCH);
    EXPECT_EQ(too_big.error().message(), "column 0 (`300`) holds 300, out of range");
    const auto negative = row->integer_in(4, 0, 255);
    EXPECT_FALSE(negative);

    // SQLite's own conversion would turn this text into 0 without a word; here a column of another
    // type is an error. The same strictness keeps the integer 300 from being read as a text.
    const auto text_as_integer = row->integer(1);
    ASSERT_FALSE(text_as_integer);
    EXPECT_EQ(text_as_integer.error().message(), "column 1 (`'text'`) holds a text");
    EXPECT_EQ(row->text(1), "text");
    EXPECT_FALSE(row->text(0));

    EXPECT_TRUE(row->is_null(2));
    // A NULL is an error to the typed reads, not a zero or an empty text, so a caller that allows
    // NULL has to ask is_null first.
    EXPECT_FALSE(row->integer(2));
    EXPECT_FALSE(row->text(2));

    EXPECT_EQ(row->real(3), 1.5);
    // The one conversion the reads allow here: an integer is taken as a real, 300 becoming 300.0.
    // A text still is not.
    EXPECT_EQ(row->real(0), 300.0);
    EXPECT_FALSE(row->real(1));
}

TEST(SqliteBindValues, BindsInOrderFromTheFirstParameter) {
    TempDir dir;
    Connection connection = open_or_fail(dir / "bind.db", read_write);
    struct Case {
        const char* name;
        // A vector, not a list: a list's values end with the expression
        // that made them.
        std::vector<Value> values;
        // The parameter that takes the first value. SQLite numbers parameters from 1, not 0.
        int first;
        std::vector<std::string> want;
    };
    // With `first` at 2, the values 7 and 8 go to ?2 and ?3 and leave ?1 unbound, which reads as
    // NULL. A default Value binds NULL too, so the first column of "each kind" looks the same as
    // an unbound one.
    const std::vector<Case> cases = {
        {"nothing", {}, 1, {"NULL", "NULL", "NULL"}},
        {"one value", {std::int64_t{7}}, 1, {"7", "NULL", "NULL"}},
        {"each kind", {Value{}, 2.5, std::string_view("x")}, 1, {"NULL", "2.5", "'x'"}},
        {"from the second", {std::int64_t{7}, std::int64_t{8}}, 2, {"NULL", "7", "8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // quote() writes a value as an SQL literal, so the type shows along with the value: the
        // text x comes back as `'x'` with its quotes, the number 7 as a bare `7`.
        auto statement = connection.prepare("SELECT quote(?1), quote(?2), quote(?3)");
        ASSERT_TRUE(statement) << statement.error().message();
        ASSERT_TRUE(bind_values(*statement, c.values, c.first));
        ASSERT_EQ(statement->step(), true);
        for (int column = 0; column < 3; ++column) {
            EXPECT_EQ(statement->text(column), c.want[static_cast<std::size_t>(column)]);
        }
    }

    // One value too many: the database's error, the values before it bound.
    auto statement = connection.prepare("SELECT ?1 + ?2");
    ASSERT_TRUE(statement);
    // Two parameters, three values: 1 and 2 find their places, and 3.0 would need a ?3 that the
    // statement does not have.
    const auto bound = bind_values(*statement, {std::int64_t{1}, std::int64_t{2}, 3.0});
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code, SQLITE_RANGE);
    ASSERT_EQ(statement->step(), true);
    // The sum is 1 + 2. Had either value been lost when the third failed, its NULL would make the
    // whole sum NULL and the read would fail.
    EXPECT_EQ(statement->integer(0), 3);
}

TEST(SqliteForEachRow, HandsEveryRowOnAndStopsAtTheFirstError) {
    TempDir dir;
    Connection connection = open_or_fail(dir / "rows.db", read_write);
    // Turns a database error into the callback's error type, so that both kinds of failure leave
    // the walk as one type. The prefix shows in the results which of the two it was.
    const auto to_error = [](Error error) { return "step: " + error.message(); };
    struct Case {
        const char* name;
        std::string_view sql;
        /// The row whose value the callback refuses; 0: none.
        std::int64_t refused;
        // The values the callback was given, in order. It records a value before it refuses it, so
        // a refused one is listed too.
        std::vector<std::int64_t> seen;
        std::optional<std::string> error;
    };
    // When the callback refuses 2 out of 1, 2 and 3, the walk ends with {1, 2} seen: the refused
    // row was handed over, the one after it never was. The last query prepares but fails on its
    // step, because abs() of the smallest 64-bit integer has no 64-bit result; the callback then
    // sees no row at all.
    const std::vector<Case> cases = {
        {"no rows", "SELECT 1 WHERE 0", 0, {}, std::nullopt},
        {"one row", "SELECT 1", 0, {1}, std::nullopt},
        {"several rows", "VALUES (1), (2), (3)", 0, {1, 2, 3}, std::nullopt},
        {"the callback's error", "VALUES (1), (2), (3)", 2, {1, 2}, "refused 2"},
        {"a failed step", "SELECT abs(-9223372036854775807 - 1)", 0, {}, "step: integer overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto statement = connection.prepare(c.sql);
        ASSERT_TRUE(statement) << statement.error().message();
        std::vector<std::int64_t> seen;
        const auto walked = for_each_row(
            *statement,
            [&](const Statement& row) -> std::expected<void, std::string> {
                const std::int64_t value = row.integer(0).value_or(-1);
                seen.push_back(value);
                // The rows of the cases count from 1, so a `refused` of 0 matches none of them.
                if (value == c.refused) {
                    return std::unexpected("refused " + std::to_string(value));
                }
                return {};
            },
            to_error);
        EXPECT_EQ(seen, c.seen);
        if (c.error) {
            ASSERT_FALSE(walked);
            EXPECT_EQ(walked.error(), *c.error);
        } else {
            EXPECT_TRUE(walked) << walked.error();
        }
    }
}

// The file a name opens: the name itself, never read as a URI nor as a
// database in memory, or none when the caller asks for memory or names
// nothing.
TEST(FileOf, NamesTheFileSqliteOpens) {
    struct Case {
        const char* name;
        int flags;
        // None means that the open touches no named file at all.
        std::optional<std::string> want;
    };
    // None of the cases passes SQLITE_OPEN_URI, so a query, a fragment or a percent escape stays
    // part of the file's name. The memory flag decides over the name: `t.db` with it names no
    // file, while `:memory:` without it names a file called just that.
    const Case cases[] = {
        {"t.db", 0, "t.db"},
        {"file:t.db", 0, "file:t.db"},
        {"file:s/chart.json?mode=rwc", 0, "file:s/chart.json?mode=rwc"},
        {"file:a%20b.db#frag", 0, "file:a%20b.db#frag"},
        {"file:t.db?mode=memory", 0, "file:t.db?mode=memory"},
        {"file::memory:", 0, "file::memory:"},
        {":memory:", 0, ":memory:"},
        {":memory:", SQLITE_OPEN_MEMORY, std::nullopt},
        {"", 0, std::nullopt},
        {"t.db", SQLITE_OPEN_MEMORY, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = file_of(c.name, c.flags);
        EXPECT_EQ(file ? std::optional(file->string()) : std::nullopt, c.want);
    }
}

// A schema of two steps, as the stores have: the second adds a column to
// the first step's table and a table of its own.
constexpr Migration test_steps[] = {
    {"first", "CREATE TABLE mine (x, y)"},
    {"second", "ALTER TABLE mine ADD COLUMN z; CREATE TABLE more (k)"},
};
// The schema version counts the steps taken: 1 is `mine (x, y)` alone, 2 adds the column `z` and
// the table `more`. The cases below set user_version by hand to match, and anything from 3 on
// stands for a newer build.
const Schema test_schema{.called = "a test store", .steps = test_steps};

// SQLITE_OPEN_CREATE is among the flags, as in a store's open to write, yet a probe given them
// must not make the file; the "no file" case checks that.
constexpr int probe_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// For use in the forked child only. A gtest failure recorded there would stay in the child's copy
// of the process, so the outcome travels as the exit status. `_exit` also runs no destructors,
// which leaves the connection unclosed.
void run_or_exit(Connection& connection, std::string_view sql) {
    if (!connection.execute(sql)) {
        ::_exit(1);
    }
}

// Runs `sql` on `path` in a child process that ends with `_exit` before its
// connection closes, as a program killed mid-way does: its log is never
// checkpointed, its journal never rolled back.
void abandoned(const fs::path& path, std::string_view sql) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Opened after the fork on purpose: an SQLite connection must not be carried from a parent
        // into its child.
        auto connection = Connection::open(path, probe_flags);
        if (!connection) {
            ::_exit(1);
        }
        run_or_exit(*connection, sql);
        ::_exit(0);
    }
    int status = 0;
    // Once the child is reaped its locks are gone and its files are final, so the caller can
    // delete or snapshot them as soon as this returns.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The connection closes on return. In WAL mode the last close moves the log into the database and
// removes the `-wal` and `-shm` files, so the caller finds the database file alone; cases that
// need a log use `abandoned` instead.
void made(const fs::path& path, std::string_view sql) {
    auto connection = open_or_fail(path, probe_flags);
    ASSERT_TRUE(connection.execute(sql)) << sql;
}

// Every file of a database, absent ones as none.
std::map<std::string, std::optional<std::string>> files_of(const fs::path& path) {
    std::map<std::string, std::optional<std::string>> all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path file = path.string() + suffix;
        // An absent file and an empty one stay different, none against an empty string, so a probe
        // that merely created an empty side file would still fail the comparison.
        all[suffix] = fs::exists(file) ? std::optional(test::read_file(file)) : std::nullopt;
    }
    return all;
}

// The probe's rule, case by case: what it finds, or why it refuses, and that
// it changes no byte of the files (nor makes one) either way.
TEST(Probe, FindsADatabaseOursByItsShapeWithoutChangingAByte) {
    const test::TempDir dir;
    struct Case {
        std::string name;
        // Builds the files of the case at the path it is given, and must leave no connection open
        // on them, since the snapshot is taken right after it returns.
        std::function<void(const fs::path&)> make;
        // None means that the probe must refuse, with exactly the message in `refusal`.
        std::optional<Found> found;
        std::string refusal;
        std::vector<std::string> kept; // journal files that must be there
    };
    const std::string not_ours = "not a test store: ";
    // At version 0 no step has been taken, so a table is refused there even when it has our name
    // and columns. From version 1 on, the tables of ours due at that version must be there with
    // their columns. Past version 2 tables unknown to us are let through, which is why `accounts`
    // alone at version 4 is refused for lacking `mine` and not for holding `accounts`.
    const std::vector<Case> cases = {
        {"no file", [](const fs::path&) {}, Found::Nothing, "", {}},
        {"an empty file",
         [](const fs::path& p) { test::write_file(p, ""); },
         Found::Nothing,
         "",
         {}},
        {"an empty file with a journal",
         [](const fs::path& p) {
             test::write_file(p, "");
             // The next case has the same two files at the same sizes, and only the journal's
             // content differs. That alone turns this refusal into Found::Nothing.
             test::write_file(p.string() + "-journal", std::string(512, 'j'));
         },
         std::nullopt,
         "an empty file with a rollback journal beside it",
         {"-journal"}},
        // The journal of a first creation under way, or killed: it began on
        // an empty file and holds nothing to restore.
        {"an empty file with a journal that began on it",
         [](const fs::path& p) {
             test::write_file(p, "");
             std::string journal(512, '\0');
             // Overwrites the first eight bytes in place: the journal keeps its 512 bytes and the
             // rest of them stay zero.
             journal.replace(0, 8, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7");
             test::write_file(p.string() + "-journal", journal);
         },
         Found::Nothing,
         "",
         {"-journal"}},
        {"another program's tables",
         [](const fs::path& p) { made(p, "CREATE TABLE accounts (id)"); },
         std::nullopt,
         not_ours + "it holds the table `accounts`",
         {}},
        {"another program's tables at a version past ours",
         [](const fs::path& p) { made(p, "CREATE TABLE accounts (id); PRAGMA user_version = 4"); },
         std::nullopt,
         not_ours + "it has no table `mine`",
         {}},
        {"another program's tables beside ours",
         [](const fs::path& p) {
             // At a version we know, a table that is not ours refuses the file even though `mine`
             // is right. The newer shape further down holds an unknown table too and passes,
             // because its version is past our last.
             made(p, "CREATE TABLE mine (x, y); CREATE TABLE accounts (id); "
                     "PRAGMA user_version = 1");
         },
         std::nullopt,
         not_ours + "it holds the table `accounts`",
         {}},
        {"our table's name with other columns",
         [](const fs::path& p) {
             made(p, "CREATE TABLE mine (id, path); PRAGMA user_version = 1");
         },
         std::nullopt,
         not_ours + "its table `mine` has other columns",
         {}},
        {"our names with other columns at a version past ours",
         [](const fs::path& p) {
             // A version past ours excuses additions, not losses: `x`, `y` and `z` must still be
             // among the columns.
             made(p, "CREATE TABLE mine (id, path, plays); CREATE TABLE more (k); "
                     "PRAGMA user_version = 7");
         },
         std::nullopt,
         not_ours + "its table `mine` has other columns",
         {}},
        {"our tables at version 0",
         [](const fs::path& p) { made(p, "CREATE TABLE mine (x, y, z); CREATE TABLE more (k)"); },
         std::nullopt,
         not_ours + "it holds the table `mine`",
         {}},
        {"our tables with a column added to them",
         [](const fs::path& p) {
             // Columns are checked for the ones we need, not for an exact match, so `note` does no
             // harm.
             made(p, "CREATE TABLE mine (x, y, note); PRAGMA user_version = 1");
         },
         Found::Own,
         "",
         {}},
        {"a negative version",
         [](const fs::path& p) { made(p, "CREATE TABLE mine (x, y); PRAGMA user_version = -1"); },
         std::nullopt,
         not_ours + "its schema version is -1",
         {}},
        {"a view among our tables",
         [](const fs::path& p) {
             // A view runs only when something reads it, so it cannot act inside a write of ours
             // and does not refuse the file.
             made(p, "CREATE TABLE mine (x, y); CREATE VIEW v AS SELECT 1; "
                     "PRAGMA user_version = 1");
         },
         Found::Own,
         "",
         {}},
        {"our older shape with an index of another's",
         [](const fs::path& p) {
             // SQLite compares names without regard to case, so `Mine (X, y)` is our table. The
             // index is not unique and so cannot make a write drop a row.
             made(p, "CREATE TABLE Mine (X, y); CREATE INDEX i ON mine (x); "
                     "PRAGMA user_version = 1");
         },
         Found::Own,
         "",
         {}},
        {"our older shape with a trigger",
         [](const fs::path& p) {
             // The probe is asked about an open that writes, so it refuses as `recognise` does for
             // Use::Write. For a read, `recognise` takes a database with a trigger.
             made(p, "CREATE TABLE mine (x, y); CREATE TRIGGER t AFTER INSERT ON mine BEGIN "
                     "SELECT 1; END; PRAGMA user_version = 1");
         },
         std::nullopt,
         "it holds the trigger `t`, which would run inside this write; drop it",
         {}},
        {"our shape",
         [](const fs::path& p) {
             made(p, "CREATE TABLE mine (x, y, z); CREATE TABLE more (k); "
                     "PRAGMA user_version = 2");
         },
         Found::Own,
         "",
         {}},
        {"a newer shape that still holds ours",
         [](const fs::path& p) {
             made(p, "CREATE TABLE mine (x, y, z, w); CREATE TABLE more (k); "
                     "CREATE TABLE newer (n); PRAGMA user_version = 3");
         },
         Found::Own,
         "",
         {}},
        {"our shape in WAL mode, closed",
         [](const fs::path& p) {
             // WAL mode is recorded in the database file and outlasts the close, while the log and
             // the shared memory are gone. SQLite would make both again on an ordinary open, so
             // the comparison after the probe matters here.
             made(p, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y, z); "
                     "CREATE TABLE more (k); PRAGMA user_version = 2");
         },
         Found::Own,
         "",
         {}},
        // The pages of a first creation that was killed: a header and a log,
        // no table.
        {"a killed first creation",
         [](const fs::path& p) {
             // Creating and dropping `t` commits pages to the log without leaving a table. The
             // transaction that creates `mine` never commits, so no reader may count that table
             // and the database still holds nothing.
             abandoned(p, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); DROP TABLE t; "
                          "BEGIN IMMEDIATE; CREATE TABLE mine (x, y)");
         },
         Found::Nothing,
         "",
         {"-wal", "-shm"}},
        {"a killed first creation without its -shm",
         [](const fs::path& p) {
             abandoned(p, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); DROP TABLE t");
             // SQLite can rebuild the shared memory from the log, but doing so would put a new
             // file beside the database. The probe has to read the log without that.
             fs::remove(p.string() + "-shm");
         },
         Found::Nothing,
         "",
         {"-wal"}},
        {"another program's tables only in its log",
         [](const fs::path& p) {
             // The commit lies only in the log, as the child ends before a checkpoint. A look at
             // the database file alone would find no table and take it for a new store.
             abandoned(p, "PRAGMA journal_mode = WAL; CREATE TABLE accounts (id)");
         },
         std::nullopt,
         not_ours + "it holds the table `accounts`",
         {"-wal", "-shm"}},
        {"another program's tables only in its log, without its -shm",
         [](const fs::path& p) {
             abandoned(p, "PRAGMA journal_mode = WAL; CREATE TABLE accounts (id)");
             fs::remove(p.string() + "-shm");
         },
         std::nullopt,
         not_ours + "it holds the table `accounts`",
         {"-wal"}},
        {"our shape only in a log without its -shm",
         [](const fs::path& p) {
             // The counterpart of the case above: the version and both tables are in the log
             // alone, and must be found there for the database to be ours.
             abandoned(p, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y, z); "
                          "CREATE TABLE more (k); PRAGMA user_version = 2");
             fs::remove(p.string() + "-shm");
         },
         Found::Own,
         "",
         {"-wal"}},
        {"another program's database with a hot journal",
         [](const fs::path& p) {
             made(p, "CREATE TABLE accounts (id); INSERT INTO accounts VALUES (randomblob(9000))");
             // A page cache this small makes SQLite write changed pages into the database before
             // the commit. The child then ends in mid-transaction, leaving a changed file and a
             // journal that still has to be played back; the probe must judge without doing that.
             abandoned(p, "PRAGMA cache_size = 1; BEGIN; UPDATE accounts SET id = "
                          "randomblob(9000); CREATE TABLE mine (x, y); PRAGMA user_version = 1");
         },
         std::nullopt,
         not_ours + "it holds the table `accounts`",
         {"-journal"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / ("db" + std::to_string(n++));
        c.make(path);
        const auto before = files_of(path);
        // Makes sure the case is what its name says. Without it, a journal or log that was cleaned
        // up too early would leave the probe an easier question, and the case could pass for the
        // wrong reason.
        for (const std::string& suffix : c.kept) {
            ASSERT_TRUE(before.at(suffix)) << suffix;
        }
        const auto found = probe(path, probe_flags, test_schema);
        if (c.found) {
            // The comparison fails on an error as well as on the other answer; the streamed text
            // then gives the reason.
            EXPECT_EQ(found, *c.found) << (found ? "" : found.error().message());
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message(), c.refusal);
        }
        // Reached after a refusal as well as after an answer, so neither way may touch a file.
        EXPECT_EQ(files_of(path), before);
    }

    // A file of plain text carries no SQLite header. The refusal keeps SQLite's own code, so a
    // caller can tell this from a database that is someone else's.
    test::write_file(dir / "text.db", std::string(600, '.'));
    const auto text = probe(dir / "text.db", probe_flags, test_schema);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, SQLITE_NOTADB);
    const auto folder = probe(dir.path(), probe_flags, test_schema);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "not a regular file");
}

// A schema with every kind of object SQLite makes for a store: a counter of
// AUTOINCREMENT, a unique key of the table's own, an index by name.
constexpr Migration keyed_steps[] = {
    {"first", "CREATE TABLE mine (id INTEGER PRIMARY KEY AUTOINCREMENT, x, y UNIQUE); "
              "CREATE INDEX mine_x ON mine (x)"},
};
// There is one step, so version 1 is the whole schema and version 2 already counts as a newer
// build's.
const Schema keyed_schema{.called = "a test store", .steps = keyed_steps};

// Repeats the statements of `keyed_steps` and has to change along with them. It ends in a
// semicolon so that a case can append its own statements, and a later user_version among those
// replaces the 1 set here.
constexpr std::string_view keyed_shape =
    "CREATE TABLE mine (id INTEGER PRIMARY KEY AUTOINCREMENT, x, y UNIQUE); "
    "CREATE INDEX mine_x ON mine (x); PRAGMA user_version = 1; ";

// Every object a schema may hold, and whether it leaves the file ours to
// read (ours by name and columns, SQLite's own, whatever else acts only in
// a write) and to write (nothing in it acts inside a write where our own
// objects do not, however it is written in).
TEST(Recognise, JudgesEveryObjectOfTheSchemaForAReadAndForAWrite) {
    const test::TempDir dir;
    struct Case {
        std::string name;
        std::string sql;
        std::optional<Found> found; // to read; none: refused with `refusal`
        std::string refusal;
        std::string unwritable = {}; // why a write is refused; empty: taken as `found`
    };
    const std::string not_ours = "not a test store: ";
    // A std::string copy, because the cases join it to literals with `+`.
    const std::string shape(keyed_shape);
    // Our table as another statement writes it, with `columns` instead.
    const auto rebuilt = [](std::string_view columns) {
        // Keeps the index and the version as ours, so that whatever a case finds can only come
        // from the columns it passes in.
        return fmt::format("CREATE TABLE mine ({}); CREATE INDEX mine_x ON mine (x); PRAGMA "
                           "user_version = 1;",
                           columns);
    };
    // Rows a writable_schema editor puts in, as no statement would.
    const auto planted = [](std::string_view type, std::string_view name, std::string_view sql) {
        // With writable_schema on, SQLite accepts a plain INSERT into its schema table and does
        // not check the row. The statement is placed between single quotes, so `sql` must contain
        // none itself.
        return fmt::format("PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES "
                           "('{}', '{}', 'mine', 0, '{}'); PRAGMA writable_schema = OFF;",
                           type, name, sql);
    };
    // RAISE(IGNORE) drops the row without an error: the insert reports success and stores nothing.
    // That is why a trigger on our table counts against a write.
    const std::string ignoring = "BEFORE INSERT ON mine BEGIN SELECT RAISE(IGNORE); END";
    const std::string rows_dropped = "which would make this write drop or replace rows; drop it";
    // A case with an `unwritable` reason is Found::Own to read and refused only to write. Take the
    // unique index `theirs` on `x`: it cannot change what a read returns, but two rows with the
    // same `x` would collide in a write. A case with a `refusal` fails both uses. The messages
    // give what SQLite resolves, not what was typed: `REFERENCES mine` without a column is
    // reported as `mine` (id), its primary key, and 'NOTE' in quotes as the column `note`.
    const std::vector<Case> cases = {
        {"nothing at version 0", "", Found::Nothing, ""},
        {"SQLite's statistics alone at version 0",
         "CREATE TABLE t (a); INSERT INTO t VALUES (1); ANALYZE; DROP TABLE t", Found::Nothing, ""},
        {"a view at version 0 with no table", "CREATE VIEW v AS SELECT 1", std::nullopt,
         not_ours + "it holds the view `v`"},
        {"a trigger at version 0 on another's table",
         "CREATE TABLE t (a); CREATE TRIGGER g AFTER INSERT ON t BEGIN SELECT 1; END", std::nullopt,
         not_ours + "it holds the table `t`"},
        {"an index at version 0 with no table of ours",
         "CREATE TABLE t (a); CREATE INDEX i ON t (a)", std::nullopt,
         not_ours + "it holds the table `t`"},
        {"our table with our columns, our index and its autoindex", shape, Found::Own, ""},
        {"our table written otherwise",
         "CREATE TABLE \"MINE\" ( /* key */ ID integer PRIMARY key AUTOINCREMENT, [x],\n"
         "  y  Unique COLLATE binary); CREATE INDEX mine_x ON mine (x); PRAGMA user_version = 1",
         Found::Own, ""},
        {"our table with a column more", shape + "ALTER TABLE mine ADD COLUMN note", Found::Own,
         ""},
        {"a column more, NOT NULL with a default",
         shape + "ALTER TABLE mine ADD COLUMN note INTEGER NOT NULL DEFAULT 3", Found::Own, ""},
        {"a column more, in its own collation",
         shape + "ALTER TABLE mine ADD COLUMN note TEXT COLLATE NOCASE", Found::Own, ""},
        {"our table without a column of ours",
         "CREATE TABLE mine (id INTEGER PRIMARY KEY AUTOINCREMENT, y UNIQUE); "
         "PRAGMA user_version = 1",
         std::nullopt, not_ours + "its table `mine` has other columns"},
        {"SQLite's counter and statistics",
         shape + "INSERT INTO mine (x, y) VALUES (1, 2); ANALYZE", Found::Own, ""},
        {"another's table", shape + "CREATE TABLE secrets (k, v)", std::nullopt,
         not_ours + "it holds the table `secrets`"},
        {"an index on another's table",
         shape + "CREATE TABLE secrets (k, v); CREATE INDEX secrets_k ON secrets (k)", std::nullopt,
         not_ours + "it holds the table `secrets`"},
        {"a table of another's under SQLite's prefix",
         shape + "CREATE TABLE t (a); PRAGMA writable_schema = ON; UPDATE sqlite_schema SET "
                 "name = 'sqlite_theirs', tbl_name = 'sqlite_theirs', sql = 'CREATE TABLE "
                 "sqlite_theirs (a)' WHERE name = 't'; PRAGMA writable_schema = OFF",
         std::nullopt, not_ours + "it holds the table `sqlite_theirs`"},
        {"another's index on our table", shape + "CREATE INDEX theirs ON mine (y, x)", Found::Own,
         ""},
        {"a view", shape + "CREATE VIEW v AS SELECT x FROM mine", Found::Own, ""},
        {"a virtual table", shape + "CREATE VIRTUAL TABLE r USING rtree(id, a, b)", std::nullopt,
         not_ours + "it holds the virtual table `r`"},
        {"a newer build's table beside ours",
         shape + "CREATE TABLE newer (n); "
                 "CREATE INDEX newer_n ON newer (n); "
                 "PRAGMA user_version = 2",
         Found::Own, ""},
        // Read as any store of ours; not written.
        {"another's unique index on our table", shape + "CREATE UNIQUE INDEX theirs ON mine (x)",
         Found::Own, "", "it holds the unique index `theirs`, " + rows_dropped},
        {"another's unique index with another collation",
         shape + "DROP INDEX mine_x; CREATE UNIQUE INDEX mine_x ON mine (y COLLATE NOCASE)",
         Found::Own, "", "it holds the unique index `mine_x`, " + rows_dropped},
        {"a unique key of the table's own that is not ours",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x, y UNIQUE, UNIQUE (x, y)"), Found::Own,
         "",
         "its table `mine` has a unique key on (x, y) that is not ours, which would make this "
         "write drop or replace rows; remove it"},
        {"a trigger", shape + "CREATE TRIGGER t " + ignoring, Found::Own, "",
         "it holds the trigger `t`, which would run inside this write; drop it"},
        {"a trigger at a version past ours",
         shape + "CREATE TRIGGER t " + ignoring + "; PRAGMA user_version = 9", Found::Own, "",
         "it holds the trigger `t`, which would run inside this write; drop it"},
        {"a TEMP trigger stored in the main schema",
         shape + planted("trigger", "tt", "CREATE TEMP TRIGGER tt " + ignoring), Found::Own, "",
         "it holds the temp trigger `tt`, which would run inside this write; drop it"},
        {"a trigger named with an escape sequence",
         shape + "CREATE TRIGGER \"t\x1b[2j\" " + ignoring, Found::Own, "",
         "it holds the trigger `t\\u{1b}[2j`, which would run inside this write; drop it"},
        {"a foreign key that deletes",
         shape + "ALTER TABLE mine ADD COLUMN parent REFERENCES mine(id) ON DELETE CASCADE",
         Found::Own, "",
         "its table `mine` has the foreign key (parent) to `mine` (id) ON DELETE CASCADE, which "
         "would change or delete rows inside this write; remove it"},
        {"a foreign key that sets",
         shape + "ALTER TABLE mine ADD COLUMN parent REFERENCES mine ON UPDATE SET NULL",
         Found::Own, "",
         "its table `mine` has the foreign key (parent) to `mine` (id) ON UPDATE SET NULL, which "
         "would change or delete rows inside this write; remove it"},
        {"a foreign key that refuses", shape + "ALTER TABLE mine ADD COLUMN parent REFERENCES mine",
         Found::Own, "",
         "its table `mine` has the foreign key (parent) to `mine` (id), which would refuse rows "
         "inside this write; remove it"},
        {"a conflict clause on our unique key",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x, y UNIQUE ON CONFLICT REPLACE"),
         Found::Own, "",
         "its column `mine`.`y` has the conflict clause ON CONFLICT REPLACE, which would change "
         "what this write keeps; remove it"},
        {"a CHECK on our column",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x CHECK (x > 0), y UNIQUE"), Found::Own, "",
         "its column `mine`.`x` has a CHECK constraint, which would refuse rows inside this "
         "write; remove it"},
        {"a CHECK of the table",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x, y UNIQUE, CHECK (x <> y)"), Found::Own,
         "",
         "its table `mine` has a CHECK constraint, which would refuse rows inside this write; "
         "remove it"},
        {"a CHECK on a column more",
         shape + "ALTER TABLE mine ADD COLUMN note CHECK (note IS NOT x)", Found::Own, "",
         "its column `mine`.`note` has a CHECK constraint, which would refuse rows inside this "
         "write; remove it"},
        // A column's name in any of SQLite's quotes, a string literal's
        // included: SQLite takes 'note' for the name note there.
        {"a CHECK on a column more named in single quotes",
         shape + "ALTER TABLE mine ADD COLUMN 'NOTE' INTEGER CHECK (note > 0)", Found::Own, "",
         "its column `mine`.`note` has a CHECK constraint, which would refuse rows inside this "
         "write; remove it"},
        {"a CHECK on a column more named in brackets",
         shape + "ALTER TABLE mine ADD COLUMN [note] INTEGER CHECK (note > 0)", Found::Own, "",
         "its column `mine`.`note` has a CHECK constraint, which would refuse rows inside this "
         "write; remove it"},
        {"a CHECK on a column more named in backquotes",
         shape + "ALTER TABLE mine ADD COLUMN `note` INTEGER CHECK (note > 0)", Found::Own, "",
         "its column `mine`.`note` has a CHECK constraint, which would refuse rows inside this "
         "write; remove it"},
        {"a CHECK on a column more whose quoted name holds its quote",
         shape + "ALTER TABLE mine ADD COLUMN 'it''s' INTEGER CHECK (\"it's\" > 0)", Found::Own, "",
         "its column `mine`.`it's` has a CHECK constraint, which would refuse rows inside this "
         "write; remove it"},
        {"a named CHECK on our column written in single quotes",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, 'x' CONSTRAINT 'positive' CHECK (x > 0), "
                 "y UNIQUE"),
         Found::Own, "",
         "its column `mine`.`x` has a CHECK constraint, which would refuse rows inside this "
         "write; remove it"},
        {"our collation named in single quotes",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x COLLATE 'Binary', y UNIQUE"), Found::Own,
         ""},
        {"another collation named in single quotes",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, 'x' COLLATE 'nocase', y UNIQUE"),
         Found::Own, "",
         "its column `mine`.`x` has the collation NOCASE, which would change the rows this write "
         "finds; remove it"},
        {"NOT NULL on our column",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x NOT NULL, y UNIQUE"), Found::Own, "",
         "its column `mine`.`x` is NOT NULL, which would refuse rows this write stores; remove "
         "it"},
        {"a column more, NOT NULL without a default",
         "CREATE TABLE mine (id INTEGER PRIMARY KEY AUTOINCREMENT, x, y UNIQUE, note NOT NULL); "
         "CREATE INDEX mine_x ON mine (x); PRAGMA user_version = 1",
         Found::Own, "",
         "its column `mine`.`note` is NOT NULL without a default, which would refuse every row "
         "this write adds; remove it"},
        {"a default on our column",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x DEFAULT (5), y UNIQUE"), Found::Own, "",
         "its column `mine`.`x` has the default 5, which this write would store where it names "
         "no value; remove it"},
        {"another type affinity", rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT, y UNIQUE"),
         Found::Own, "",
         "its column `mine`.`x` has the type affinity TEXT where ours is BLOB, which would change "
         "the values this write stores; remove it"},
        {"another collation",
         rebuilt("id INTEGER PRIMARY KEY AUTOINCREMENT, x COLLATE NOCASE, y UNIQUE"), Found::Own,
         "",
         "its column `mine`.`x` has the collation NOCASE, which would change the rows this write "
         "finds; remove it"},
        {"a generated column more", shape + "ALTER TABLE mine ADD COLUMN g AS (x + 1)", Found::Own,
         "",
         "its column `mine`.`g` is computed by an expression, which would run inside this write; "
         "remove it"},
        // Rows whose type is not what their sql makes: SQLite itself
        // refuses to load the schema.
        {"a trigger in a row that says it is an index",
         shape + planted("index", "ti", "CREATE TEMP TRIGGER ti " + ignoring), std::nullopt,
         "malformed database schema (ti)"},
        {"a trigger in a row that says it is a table, behind a comment",
         shape + planted("table", "tz", "/* a */ CREATE -- b\nTRIGGER tz " + ignoring),
         std::nullopt, "malformed database schema (tz)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / fmt::format("r{}.db", n++);
        // The connection that planted the rows closes here, and a new one opens the file. Only
        // that fresh load parses the planted rows, which is where the malformed ones fail.
        made(path, c.sql);
        auto connection = open_or_fail(path, SQLITE_OPEN_READONLY);
        // Both uses are judged on the one read-only connection: the use is an argument, and
        // judging a write takes no right to write.
        for (const Use use : {Use::Read, Use::Write}) {
            SCOPED_TRACE(use == Use::Read ? "to read" : "to write");
            const auto found = recognise(connection, keyed_schema, use);
            if (!c.found) {
                ASSERT_FALSE(found);
                EXPECT_EQ(found.error().message(), c.refusal);
                // is_not_ours_to_write marks only a store of ours that something in it makes unfit
                // for a write. A database that is not ours, or whose schema does not load, must
                // not be reported that way, whichever use was asked for.
                EXPECT_FALSE(is_not_ours_to_write(found.error()));
            } else if (use == Use::Write && !c.unwritable.empty()) {
                ASSERT_FALSE(found);
                EXPECT_EQ(found.error().message(), c.unwritable);
                EXPECT_TRUE(is_not_ours_to_write(found.error()));
            } else {
                EXPECT_EQ(found, *c.found) << (found ? "" : found.error().message());
            }
            // The look must leave no transaction open behind it, after a refusal just as after an
            // answer.
            EXPECT_TRUE(connection.is_autocommit());
        }
    }
}

// A TEMP trigger written into the main schema is no fixture of the test's
// making: SQLite loads it with the file and runs it on our table.
TEST(Recognise, ATemporaryTriggerInTheMainSchemaRunsOnOurTable) {
    const test::TempDir dir;
    const fs::path path = dir / "t.db";
    made(path, std::string(keyed_shape) +
                   "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES ('trigger', "
                   "'tt', 'mine', 0, 'CREATE TEMP TRIGGER tt BEFORE INSERT ON mine BEGIN SELECT "
                   "RAISE(IGNORE); END')");
    // A fresh connection is needed, as it loads the schema from the file and the planted trigger
    // with it.
    auto connection = open_or_fail(path, probe_flags);
    ASSERT_TRUE(connection.execute("INSERT INTO mine (x, y) VALUES (1, 2)"));
    auto count = connection.prepare("SELECT count(*) FROM mine");
    // value_or(false) folds a failed step into "no row", so that a single assertion covers the
    // prepare and the step.
    ASSERT_TRUE(count && count->step().value_or(false));
    // The insert above reported success, yet no row was stored: the trigger ran and ignored it.
    EXPECT_EQ(count->integer(0), 0);
}

// The version and the schema are read in one snapshot: a store made, or
// taken away, while the look reads is seen whole or not at all.
TEST(Recognise, ReadsTheVersionAndTheSchemaInOneSnapshot) {
    const test::TempDir dir;
    const fs::path path = dir / "racing.db";
    // In WAL mode a reader and a writer do not block each other, so the looks really do overlap
    // with the commits. The database starts without a table, at version 0.
    made(path, "PRAGMA journal_mode = WAL");
    std::atomic<bool> done = false;
    std::thread writer([&] {
        // The writer has a connection of its own. Each round commits twice: once to both tables at
        // version 2, once back to no table at version 0. Each of these states is valid as a whole,
        // but version 2 read together with the emptied schema would be refused for lacking `mine`.
        auto connection = open_or_fail(path, probe_flags);
        while (!done) {
            (void)connection.execute("BEGIN IMMEDIATE; CREATE TABLE mine (x, y, z); CREATE TABLE "
                                     "more (k); PRAGMA user_version = 2; COMMIT");
            (void)connection.execute("BEGIN IMMEDIATE; DROP TABLE mine; DROP TABLE more; "
                                     "PRAGMA user_version = 0; COMMIT");
        }
    });
    auto reader = open_or_fail(path, SQLITE_OPEN_READONLY);
    // Failures are counted here and judged after the join. A fatal assertion inside the loop would
    // return while the thread is still joinable, and destroying a joinable std::thread ends the
    // process.
    int failures = 0;
    std::string first;
    for (int k = 0; k < 2000; ++k) {
        const auto found = recognise(reader, test_schema);
        // Found::Own and Found::Nothing are both right, depending on which commit the look fell
        // after. Only an error shows a mixed view.
        if (!found) {
            ++failures;
            if (first.empty()) {
                first = found.error().message();
            }
        }
    }
    // Must come before the join: the writer loops until it sees the flag, so the join would
    // otherwise never return.
    done = true;
    writer.join();
    EXPECT_EQ(failures, 0) << first;
}

// The file a writer is busy with is read under the locks every reader
// takes: never a page half written or checkpointed away.
TEST(Probe, ReadsADatabaseThatAnotherConnectionWritesAndCheckpoints) {
    const test::TempDir dir;
    const fs::path path = dir / "busy.db";
    // Both tables and version 2 are in place before the writer starts, and the writer only adds
    // and deletes rows. The right answer is therefore the same throughout.
    made(path, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y, z); CREATE TABLE more (k); "
               "PRAGMA user_version = 2");
    std::atomic<bool> done = false;
    std::thread writer([&] {
        auto connection = open_or_fail(path, probe_flags);
        (void)connection.execute("PRAGMA wal_autocheckpoint = 2");
        // The two statements commit one after the other. With the checkpoint threshold of 2 pages
        // set above, a commit that finds at least that much in the log tries to copy it into the
        // database, so the file itself changes under the probes and not just the log.
        while (!done) {
            (void)connection.execute(
                "INSERT INTO more VALUES (randomblob(3000)); DELETE FROM more WHERE rowid % 3 = 0");
        }
    });
    int failures = 0;
    std::string first;
    for (int k = 0; k < 600; ++k) {
        // Each round probes by path, starting from the files as they are at that moment, where the
        // race before this one kept a single reader open.
        const auto found = probe(path, probe_flags, test_schema);
        // Stricter than that race: the store is never taken away here, so Found::Nothing is as
        // wrong as an error and is reported as "nothing".
        if (found != Found::Own) {
            ++failures;
            if (first.empty()) {
                first = found ? "nothing" : found.error().message();
            }
        }
    }
    done = true;
    writer.join();
    EXPECT_EQ(failures, 0) << first;
}

} // namespace
} // namespace tavelark::core::sqlite
