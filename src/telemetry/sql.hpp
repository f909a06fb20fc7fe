#pragma once

// The telemetry modules' one way to the database, over `core::sqlite`:
// values bound by one rule, statements prepared, run and walked row by row,
// columns read into typed fields, and every failure as the store's `Error`
// ("telemetry store: {the database's text}"). Private to src/telemetry.

#include "core/sqlite/connection.hpp"
#include "telemetry/error.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavelark::telemetry::sql {

using core::sqlite::Connection;
using core::sqlite::Loan;
using core::sqlite::Statement;
using core::sqlite::Value;

/// The database's error as the store's.
[[nodiscard]] std::unexpected<Error> failed(core::sqlite::Error error);

template <class T> inline constexpr bool is_optional = false;
template <class T> inline constexpr bool is_optional<std::optional<T>> = true;

/// A field as a bound value: an integer of any width (a flag as 0 or 1) as
/// a signed 64-bit INTEGER, where an unsigned 64-bit value above the signed
/// range wraps, as the column stores it; a float as a REAL; a text as a
/// TEXT; an optional as its value, or NULL without one.
template <class T> [[nodiscard]] Value value_of(const T& v) {
    if constexpr (is_optional<T>) {
        return v ? value_of(*v) : Value{};
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else {
        return std::string_view(v);
    }
}

/// Prepares a statement for this caller alone: one that must be finalized
/// when the caller is done (it names an attached file, or is run once).
/// Errors: the database's.
[[nodiscard]] std::expected<Statement, Error> prepare(Connection& connection,
                                                      std::string_view text);

/// The statement of `text` kept prepared with the connection
/// (`Connection::cached`). Errors: the database's.
[[nodiscard]] std::expected<Loan, Error> cached(Connection& connection, std::string_view text);

/// Binds `values` in order to the parameters from `first` (counted from 1)
/// on. Errors: the first failed bind's (an index out of range, ...).
[[nodiscard]] std::expected<void, Error> bind(Statement& statement,
                                              std::initializer_list<Value> values, int first = 1);

/// Runs a statement that yields no row with `values` bound from ?1 on, and
/// readies it for another run (bindings cleared) whether it failed or not.
/// Errors: the bind's or the database's.
[[nodiscard]] std::expected<void, Error> run(Statement& statement,
                                             std::initializer_list<Value> values);

/// Steps to the one row a query always gives (a count, a pragma's answer).
/// Errors: the database's, and "query returned no rows" when it gives none.
[[nodiscard]] std::expected<void, Error> single_row(Statement& statement);

/// Steps `statement` through its rows, handing each to `each`. `each`
/// returns `std::expected<void, Error>`, or `std::expected<bool, Error>`
/// whose false ends the walk there, without an error; its error ends the
/// walk with that error. Errors: also the database's, of a failed step.
template <class F>
[[nodiscard]] std::expected<void, Error> for_each_row(Statement& statement, F&& each) {
    using Taken = std::invoke_result_t<F&, const Statement&>;
    static_assert(std::is_same_v<Taken, std::expected<void, Error>> ||
                  std::is_same_v<Taken, std::expected<bool, Error>>);
    for (;;) {
        auto row = statement.step();
        if (!row) {
            return failed(std::move(row.error()));
        }
        if (!*row) {
            return {};
        }
        auto taken = each(std::as_const(statement));
        if (!taken) {
            return std::unexpected(std::move(taken.error()));
        }
        if constexpr (std::is_same_v<Taken, std::expected<bool, Error>>) {
            if (!*taken) {
                return {};
            }
        }
    }
}

/// The column of the current row as an integer of type `T`. Errors:
/// `SQLITE_MISMATCH` for anything but an INTEGER within `T`'s range.
template <class T> [[nodiscard]] std::expected<T, Error> integer(const Statement& row, int column) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(std::int64_t));
    constexpr std::int64_t low =
        std::is_signed_v<T> ? static_cast<std::int64_t>(std::numeric_limits<T>::min()) : 0;
    constexpr std::int64_t high = sizeof(T) == sizeof(std::int64_t)
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(std::numeric_limits<T>::max());
    auto v = row.integer_in(column, low, high);
    if (!v) {
        return failed(std::move(v.error()));
    }
    return static_cast<T>(*v);
}

/// `integer`, with NULL as none.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, Error> optional_integer(const Statement& row,
                                                                      int column) {
    if (row.is_null(column)) {
        return std::optional<T>{};
    }
    auto v = integer<T>(row, column);
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    return std::optional<T>(*v);
}

/// A stored REAL narrowed to 32 bits; beyond the float range an infinity of
/// its sign rather than undefined.
[[nodiscard]] inline float narrow(double v) {
    if (std::fabs(v) > static_cast<double>(FLT_MAX)) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        return v > 0 ? inf : -inf;
    }
    return static_cast<float>(v);
}

/// Reads the columns of one row into typed fields, keeping the first value
/// that does not fit its field (`status`); a field that does not fit reads
/// as its type's zero.
class Columns {
public:
    explicit Columns(const Statement& row) : row_(row) {}

    template <class T> T integer(int column) {
        auto v = sql::integer<T>(row_, column);
        return keep(v) ? *v : T{};
    }
    template <class T> std::optional<T> optional_integer(int column) {
        if (row_.is_null(column)) {
            return std::nullopt;
        }
        return integer<T>(column);
    }
    bool boolean(int column) { return integer<std::int64_t>(column) != 0; }
    std::string text(int column);
    std::optional<std::string> optional_text(int column);
    /// A REAL or an INTEGER, `narrow`ed.
    std::optional<float> optional_float(int column);

    /// The first column that did not fit, as the read's error.
    [[nodiscard]] std::expected<void, Error> status() const;

private:
    template <class V> bool keep(std::expected<V, Error>& v) {
        if (!v && !error_) {
            error_ = std::move(v.error());
        }
        return v.has_value();
    }

    const Statement& row_;
    std::optional<Error> error_;
};

} // namespace tavelark::telemetry::sql
