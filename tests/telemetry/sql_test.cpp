// The telemetry modules' way to the database: the one binding rule as the
// database stores it, the row walk's three ways to end, and the readers
// that keep the first value that does not fit.

#include "telemetry/sql.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelark::telemetry::sql {
namespace {

// Each call opens a database of its own that lives as long as the connection. Failures throw
// because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
Connection memory() {
    auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    if (!connection) {
        throw std::runtime_error(connection.error().message());
    }
    return std::move(*connection);
}

// A statement runs on the connection it was prepared on, so the tests declare the connection
// first, which destroys it last.
Statement prepared(Connection& connection, std::string_view text) {
    auto statement = prepare(connection, text);
    if (!statement) {
        throw std::runtime_error(statement.error().message());
    }
    return std::move(*statement);
}

TEST(SqlValues, EachFieldIsStoredAsItsColumnHoldsIt) {
    struct Case {
        const char* name;
        Value value;
        // Storage class, a space, then the value as an SQL literal, which is what the query below
        // returns.
        std::string want;
    };
    const std::string text = "a text";
    const std::vector<Case> cases = {
        {"a byte", value_of(std::uint8_t{255}), "integer 255"},
        {"a negative", value_of(std::int32_t{-7}), "integer -7"},
        {"an unsigned above the signed range wraps",
         value_of(std::numeric_limits<std::uint64_t>::max()), "integer -1"},
        {"a flag", value_of(true), "integer 1"},
        {"a 32-bit float is widened", value_of(0.5F), "real 0.5"},
        {"a text", value_of(text), "text 'a text'"},
        {"an optional with a value", value_of(std::optional<std::uint32_t>(7)), "integer 7"},
        {"an optional without one", value_of(std::optional<std::string>()), "null NULL"},
    };
    Connection db = memory();
    // SQLite itself reports what it received. Both uses of ?1 share a single parameter, so one
    // bound value fills them.
    Statement statement = prepared(db, "SELECT typeof(?1) || ' ' || quote(?1)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bind(statement, {c.value}));
        ASSERT_TRUE(single_row(statement));
        EXPECT_EQ(statement.text(0).value_or("?"), c.want);
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
        // case would fail without this.
        statement.reset();
    }
}

TEST(SqlRows, AWalkEndsAtTheLastRowAtAFalseOrAtTheFirstError) {
    Connection db = memory();
    // The statement is prepared anew for each walk, so no walk starts from where an earlier one
    // stopped.
    const auto walk = [&](std::string_view text, auto each) {
        Statement statement = prepared(db, text);
        return for_each_row(statement, each);
    };
    std::vector<std::int64_t> seen;
    const auto collect = [&](const Statement& row) -> std::expected<bool, Error> {
        auto v = integer<std::int64_t>(row, 0);
        if (!v) {
            return std::unexpected(std::move(v.error()));
        }
        // The value is recorded before the check for 2, so the row that ends the walk is still in
        // `seen`.
        seen.push_back(*v);
        return *v != 2;
    };

    EXPECT_TRUE(walk("VALUES (1), (3), (4)", collect));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 4}));

    seen.clear();
    // Stopping on false is a success, not an error: 2 is seen, 3 is not visited.
    EXPECT_TRUE(walk("VALUES (1), (2), (3)", collect));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

    seen.clear();
    // The callback's own error ends the walk and comes back unchanged. `column1` is the name
    // SQLite gives the first column of a VALUES list.
    const auto unread = walk("VALUES (1), ('x'), (3)", collect);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().message(), "telemetry store: column 0 (`column1`) holds a text");
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));

    // The second row's step fails: abs() of the lowest integer overflows.
    seen.clear();
    // The second value is -2^63, and 2^63 is one more than a signed 64-bit integer can hold. This
    // time the error comes from SQLite and the callback never sees the row.
    const auto stepped =
        walk("SELECT abs(column1) FROM (VALUES (1), (-9223372036854775807 - 1))", collect);
    ASSERT_FALSE(stepped);
    EXPECT_EQ(stepped.error().kind, Error::Kind::Sqlite);
    EXPECT_EQ(stepped.error().message(), "telemetry store: integer overflow");
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));
}

TEST(SqlRows, AQueryThatMustGiveARowAndGivesNoneFails) {
    Connection db = memory();
    // A valid query whose condition is always false, so the failure can only be the absent row.
    Statement none = prepared(db, "SELECT 1 WHERE 0");
    const auto read = single_row(none);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "telemetry store: query returned no rows");
}

TEST(SqlColumns, KeepTheFirstValueThatDoesNotFitAndReadItAsZero) {
    Connection db = memory();
    Statement row = prepared(db, "SELECT 'x' AS a, 300 AS b, NULL AS c, 1e300 AS d");
    ASSERT_TRUE(single_row(row));
    // The reads below need the statement to stand on a row, which the single_row call has seen to.
    Columns c(row);
    // Column 1 is read before column 0 on purpose: 300 is above 255 and is the first misfit. The
    // text in column 0 is the second and must not replace it.
    EXPECT_EQ(c.integer<std::uint8_t>(1), 0);
    EXPECT_EQ(c.integer<std::int64_t>(0), 0);
    EXPECT_EQ(c.text(0), "x");
    EXPECT_EQ(c.optional_integer<std::uint8_t>(2), std::nullopt);
    // 1e300 is far above the largest float, about 3.4e38, and reads as infinity.
    EXPECT_EQ(c.optional_float(3), std::numeric_limits<float>::infinity());
    // The readers return plain values and so cannot report a failure themselves. A caller has to
    // ask for the status after the last read, before relying on any of them.
    const auto fits = c.status();
    ASSERT_FALSE(fits);
    EXPECT_EQ(fits.error().message(), "telemetry store: column 1 (`b`) holds 300, out of range");
}

} // namespace
} // namespace tavelark::telemetry::sql
