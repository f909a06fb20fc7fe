/*
 * Carries calls through to `core::sqlite` and turns each failure into the store's `Error` on the
 * way, so that callers handle one error type. Statements are prepared or borrowed, bound, then
 * stepped; `Columns` reads a row field by field and holds back the first misfit until `status` is
 * asked.
 */
#include "telemetry/sql.hpp"

#include <sqlite3.h>

namespace tavelark::telemetry::sql {

namespace {

template <class T>
std::expected<T, Error> as_store_error(std::expected<T, core::sqlite::Error> read) {
    if (!read) {
        return failed(std::move(read.error()));
    }
    return std::move(*read);
}

} // namespace

std::unexpected<Error> failed(core::sqlite::Error error) {
    return std::unexpected(Error::of(std::move(error)));
}

std::expected<Statement, Error> prepare(Connection& connection, std::string_view text) {
    return as_store_error(connection.prepare(text));
}

std::expected<Loan, Error> cached(Connection& connection, std::string_view text) {
    return as_store_error(connection.cached(text));
}

std::expected<void, Error> bind(Statement& statement, std::initializer_list<Value> values,
                                int first) {
    if (auto bound = core::sqlite::bind_values(statement, values, first); !bound) {
        return failed(std::move(bound.error()));
    }
    return {};
}

std::expected<void, Error> run(Statement& statement, std::initializer_list<Value> values) {
    auto done = bind(statement, values);
    if (done) {
        if (auto ran = statement.run(); !ran) {
            done = failed(std::move(ran.error()));
        }
    }
    // Runs after a failed bind or step too: a cached statement left half-run or with old values
    // would carry them into the next caller's run.
    statement.reset();
    return done;
}

std::expected<void, Error> single_row(Statement& statement) {
    auto row = statement.step();
    if (!row) {
        return failed(std::move(row.error()));
    }
    if (!*row) {
        return failed(core::sqlite::Error{SQLITE_ERROR, "query returned no rows"});
    }
    return {};
}

std::string Columns::text(int column) {
    auto v = as_store_error(row_.text(column));
    // `keep` records the error before the fallback is chosen, so an empty string here may stand
    // for a failed read; only `status` tells the two apart.
    return keep(v) ? std::move(*v) : std::string{};
}

std::optional<std::string> Columns::optional_text(int column) {
    if (row_.is_null(column)) {
        return std::nullopt;
    }
    return text(column);
}

std::optional<float> Columns::optional_float(int column) {
    if (row_.is_null(column)) {
        return std::nullopt;
    }
    auto v = as_store_error(row_.real(column));
    // A misfit gives 0 rather than none, since none means NULL.
    return keep(v) ? narrow(*v) : 0.0F;
}

std::expected<void, Error> Columns::status() const {
    if (error_) {
        return std::unexpected(*error_);
    }
    return {};
}

} // namespace tavelark::telemetry::sql
