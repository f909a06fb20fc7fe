#include "core/sqlite.hpp"

#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelark::core::sqlite {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int read_write = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

Connection open_or_fail(const fs::path& path, int flags) {
    auto connection = Connection::open(path, flags);
    if (!connection) {
        throw std::runtime_error("cannot open " + path.string() + ": " +
                                 connection.error().message());
    }
    return std::move(*connection);
}

std::int64_t single_integer(Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << (statement ? "" : statement.error().message());
    EXPECT_EQ(statement->step(), true);
    return statement->integer(0).value_or(-1);
}

// A plain open takes a name beginning "file:" as a file of that name, even
// where the system library reads URIs everywhere; an open that asks for
// URIs reads it as one.
TEST(SqliteConnection, ReadsUriNamesOnlyWhenAskedTo) {
    TempDir dir;
    test::ScopedCwd cwd(dir.path());
    {
        auto plain = open_or_fail("file:plain.db", read_write);
        ASSERT_TRUE(plain.execute("CREATE TABLE t (x)"));
    }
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
    ASSERT_TRUE(writer.execute("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)"));
    auto reader = open_or_fail(path, SQLITE_OPEN_READONLY);
    EXPECT_EQ(single_integer(writer, "PRAGMA busy_timeout"), busy_timeout_ms);
    EXPECT_EQ(single_integer(reader, "PRAGMA busy_timeout"), busy_timeout_ms);

    const auto duplicate = writer.execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(duplicate.error().message(), "UNIQUE constraint failed: t.x");
}

TEST(SqliteConnection, RefusesWhatItCannotOpen) {
    TempDir dir;
    const auto missing = Connection::open(dir / "missing.db", SQLITE_OPEN_READONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "unable to open database file");
    EXPECT_FALSE(fs::exists(dir / "missing.db"));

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
    const std::string_view insert = "INSERT INTO t VALUES (?1, ?2)";
    {
        auto loan = connection.cached(insert);
        ASSERT_TRUE(loan);
        ASSERT_TRUE((*loan)->bind(1, std::int64_t{1}));
        ASSERT_TRUE((*loan)->bind(2, std::int64_t{2}));
        ASSERT_TRUE((*loan)->run());
    }
    {
        auto loan = connection.cached(insert);
        ASSERT_TRUE(loan);
        ASSERT_TRUE((*loan)->bind(1, std::int64_t{3}));
        ASSERT_TRUE((*loan)->run());
    }
    EXPECT_EQ(single_integer(connection, "SELECT COUNT(*) FROM t WHERE a = 3 AND b IS NULL"), 1);
    {
        auto loan = connection.cached("SELECT a FROM t");
        ASSERT_TRUE(loan);
        ASSERT_EQ((*loan)->step(), true);
    }
    // An unfinished read would keep this connection's transaction from
    // ending.
    ASSERT_TRUE(connection.execute("BEGIN; INSERT INTO t VALUES (4, 4); COMMIT"));
    EXPECT_TRUE(connection.is_autocommit());
}

// integers_within answers for every triple at once, takes a NULL value and
// nothing but an INTEGER otherwise, and is not there for a file's own views.
TEST(SqliteConnection, IntegersWithinHoldsOnlyForIntegersInTheirRanges) {
    struct Case {
        std::string name;
        std::string arguments;
        std::int64_t want;
    };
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
    ASSERT_TRUE(connection.define_integers_within());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(single_integer(connection, "SELECT integers_within(" + c.arguments + ")"),
                  c.want);
    }
    auto pair = connection.prepare("SELECT integers_within(1, 2)");
    ASSERT_TRUE(pair);
    const auto refused = pair->step();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "integers_within takes triples of value, low and high");

    ASSERT_TRUE(connection.execute("CREATE VIEW v AS SELECT integers_within(1, 0, 1) AS x"));
    EXPECT_FALSE(connection.prepare("SELECT x FROM v"));
}

TEST(SqliteStatement, ReadsAColumnOnlyIntoAFieldItFits) {
    TempDir dir;
    auto connection = open_or_fail(dir / "a.db", read_write);
    auto row = connection.prepare("SELECT 300, 'text', NULL, 1.5, -1");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->step(), true);

    EXPECT_EQ(row->integer_in(0, 0, 300), 300);
    const auto too_big = row->integer_in(0, 0, 255);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().code, SQLITE_MISMATCH);
    EXPECT_EQ(too_big.error().message(), "column 0 (`300`) holds 300, out of range");
    const auto negative = row->integer_in(4, 0, 255);
    EXPECT_FALSE(negative);

    const auto text_as_integer = row->integer(1);
    ASSERT_FALSE(text_as_integer);
    EXPECT_EQ(text_as_integer.error().message(), "column 1 (`'text'`) holds a text");
    EXPECT_EQ(row->text(1), "text");
    EXPECT_FALSE(row->text(0));

    EXPECT_TRUE(row->is_null(2));
    EXPECT_FALSE(row->integer(2));
    EXPECT_FALSE(row->text(2));

    EXPECT_EQ(row->real(3), 1.5);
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
        int first;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 1, {"NULL", "NULL", "NULL"}},
        {"one value", {std::int64_t{7}}, 1, {"7", "NULL", "NULL"}},
        {"each kind", {Value{}, 2.5, std::string_view("x")}, 1, {"NULL", "2.5", "'x'"}},
        {"from the second", {std::int64_t{7}, std::int64_t{8}}, 2, {"NULL", "7", "8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
    const auto bound = bind_values(*statement, {std::int64_t{1}, std::int64_t{2}, 3.0});
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code, SQLITE_RANGE);
    ASSERT_EQ(statement->step(), true);
    EXPECT_EQ(statement->integer(0), 3);
}

TEST(SqliteForEachRow, HandsEveryRowOnAndStopsAtTheFirstError) {
    TempDir dir;
    Connection connection = open_or_fail(dir / "rows.db", read_write);
    const auto to_error = [](Error error) { return "step: " + error.message(); };
    struct Case {
        const char* name;
        std::string_view sql;
        /// The row whose value the callback refuses; 0: none.
        std::int64_t refused;
        std::vector<std::int64_t> seen;
        std::optional<std::string> error;
    };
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

// The file a name opens, as SQLite reads it: the probe and the output guard
// look at that file, not at the spelling.
TEST(FileOf, NamesTheFileSqliteOpens) {
    constexpr int uri = SQLITE_OPEN_URI;
    struct Case {
        const char* name;
        int flags;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"t.db", 0, "t.db"},
        {"file:t.db", 0, "file:t.db"},
        {"file:t.db", uri, "t.db"},
        {"file:s/chart.json?mode=rwc", uri, "s/chart.json"},
        {"file:a%20b.db#frag", uri, "a b.db"},
        {"file:///abs/t.db?cache=private", uri, "/abs/t.db"},
        {"file://localhost/abs/t.db", uri, "/abs/t.db"},
        {"file://elsewhere/abs/t.db", uri, std::nullopt},
        {"file:t.db?mode=memory", uri, std::nullopt},
        {"file::memory:", uri, std::nullopt},
        {":memory:", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"t.db", SQLITE_OPEN_MEMORY, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = file_of(c.name, c.flags);
        EXPECT_EQ(file ? std::optional(file->string()) : std::nullopt, c.want);
    }
}

// A probe changes nothing, and each refusal says why.
TEST(Probe, LooksWithoutChangingAByte) {
    const test::TempDir dir;
    constexpr std::string_view tables[] = {"mine"};
    const Schema own{.called = "a test store", .tables = tables, .version = 1};
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    EXPECT_EQ(probe(dir / "absent.db", flags, own), Found::Nothing);
    test::write_file(dir / "empty.db", "");
    EXPECT_EQ(probe(dir / "empty.db", flags, own), Found::Nothing);
    test::write_file(dir / "text.db",
                     "not a database at all, but long enough to be read as one "
                     "............................................................"
                     "............................................................");
    const auto text = probe(dir / "text.db", flags, own);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, SQLITE_NOTADB);
    const auto folder = probe(dir.path(), flags, own);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "not a regular file");
    struct Case {
        const char* name;
        const char* sql;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"its own table and index", "CREATE TABLE Mine (x); CREATE INDEX i ON mine (x)",
         std::nullopt},
        {"another table", "CREATE TABLE mine (x); CREATE TABLE theirs (x)",
         "not a test store: it holds the table `theirs`"},
        {"a trigger on its own table and a view",
         "CREATE TABLE mine (x); CREATE VIEW v AS SELECT 1; "
         "CREATE TRIGGER t AFTER INSERT ON mine BEGIN SELECT 1; END",
         "not a test store: it holds the view `v`"},
        {"a newer version", "CREATE TABLE theirs (x); PRAGMA user_version = 2", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / ("db" + std::to_string(n++));
        {
            auto connection = Connection::open(path, flags);
            ASSERT_TRUE(connection);
            ASSERT_TRUE(connection->execute(c.sql));
        }
        const std::string before = test::read_file(path);
        const auto found = probe(path, flags, own);
        if (c.refusal) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().code, SQLITE_NOTADB);
            EXPECT_EQ(found.error().message(), *c.refusal);
        } else {
            EXPECT_EQ(found, Found::Own);
        }
        EXPECT_EQ(test::read_file(path), before);
    }
}

} // namespace
} // namespace tavelark::core::sqlite
