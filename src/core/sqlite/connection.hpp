#pragma once

// The one door to SQLite: connections opened with the settings every
// database of the program shares, statements with bound values only, typed
// reading of columns that refuses a value outside its field's type, and
// errors as the database words them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace tavelark::core::sqlite {

/// Makes the settings every database of the program shares (no URI file
/// names unless an open asks for them), once, before SQLite initialises
/// itself. Every open calls it; so must anything else that calls into SQLite
/// first (a file system's registration).
void configure_once();

/// A failure reported by the database, or a column value that does not fit
/// the field it is read into.
struct Error {
    /// The extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY, ...);
    /// SQLITE_MISMATCH for a column value outside its field's type, and
    /// SQLITE_MISUSE for a file name holding a NUL byte.
    int code = 0;
    /// The database's own text ("database is locked", "file is not a
    /// database", ...), or ours for the two cases above.
    std::string text;

    /// `text`, unchanged.
    [[nodiscard]] const std::string& message() const { return text; }
};

/// The busy time-out of every connection: how long a statement waits for
/// another connection's lock before it fails with "database is locked".
inline constexpr int busy_timeout_ms = 5000;

/// One prepared statement. Values are bound by position (1-based, as `?1`
/// counts); columns are read by position from 0.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    /// Binds an INTEGER. Errors, of every bind: the database's (an index out
    /// of range).
    [[nodiscard]] std::expected<void, Error> bind(int index, std::int64_t value);
    /// Binds a REAL.
    [[nodiscard]] std::expected<void, Error> bind(int index, double value);
    /// Binds a TEXT (copied).
    [[nodiscard]] std::expected<void, Error> bind(int index, std::string_view text);
    /// Binds NULL.
    [[nodiscard]] std::expected<void, Error> bind_null(int index);
    /// Binds the value in `column` of the current row of `row` (a statement
    /// of this or another connection) as it is stored: its type and its
    /// bytes, a TEXT with a zero byte inside and a BLOB included; a TEXT is
    /// carried in the text encoding of this statement's database.
    [[nodiscard]] std::expected<void, Error> bind_column(int index, const Statement& row,
                                                         int column);
    /// Binds the value, or NULL when there is none.
    template <class T>
    [[nodiscard]] std::expected<void, Error> bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    /// Runs the statement one step: true when a row is ready to read, false
    /// when it has finished. Errors: the database's.
    [[nodiscard]] std::expected<bool, Error> step();
    /// Runs a statement that yields no row to its end. Errors: the
    /// database's.
    [[nodiscard]] std::expected<void, Error> run();
    /// Readies the statement for another run and clears every binding.
    void reset() noexcept;

    /// Whether the column of the current row is NULL.
    [[nodiscard]] bool is_null(int column) const;
    /// The column as a signed 64-bit integer. Errors: `SQLITE_MISMATCH` when
    /// it holds anything but an integer (NULL included).
    [[nodiscard]] std::expected<std::int64_t, Error> integer(int column) const;
    /// The column as an integer within [`min`, `max`]. Errors: as `integer`,
    /// and `SQLITE_MISMATCH` for a value outside that range.
    [[nodiscard]] std::expected<std::int64_t, Error> integer_in(int column, std::int64_t min,
                                                                std::int64_t max) const;
    /// The column as a 64-bit float, from a REAL or an INTEGER. Errors:
    /// `SQLITE_MISMATCH` for anything else.
    [[nodiscard]] std::expected<double, Error> real(int column) const;
    /// The column's text. Errors: `SQLITE_MISMATCH` for anything but TEXT.
    [[nodiscard]] std::expected<std::string, Error> text(int column) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    [[nodiscard]] Error error(int code) const;
    [[nodiscard]] Error mismatch(int column, std::string_view what) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

/// A statement kept prepared with its connection, lent out for one use:
/// when the loan ends the statement is reset and its bindings cleared, so
/// that it holds no lock between uses.
class Loan {
public:
    explicit Loan(Statement& statement) : statement_(&statement) {}
    Loan(Loan&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    Loan& operator=(Loan&&) = delete;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() {
        if (statement_ != nullptr) {
            statement_->reset();
        }
    }
    /// The lent statement.
    Statement* operator->() const { return statement_; }
    /// The lent statement.
    Statement& operator*() const { return *statement_; }

private:
    Statement* statement_;
};

/// One open database connection. Every connection has extended result
/// codes on and a busy time-out of `busy_timeout_ms`. Before the process's
/// first open, URI file names are turned off for every open that does not
/// ask for them with SQLITE_OPEN_URI (the system library may be built to
/// read them everywhere), so that a plain open takes a name beginning
/// "file:" as a file of that name; and statement and savepoint journals are
/// kept in memory up to 8 MiB before they go to a temporary file.
class Connection {
public:
    /// Opens `path` with the sqlite3_open_v2 `flags` (SQLITE_OPEN_READONLY,
    /// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SQLITE_OPEN_URI, ...).
    /// With `vfs`, through that file system of SQLite's. Without
    /// SQLITE_OPEN_MEMORY or SQLITE_OPEN_URI the path is a file: ":memory:"
    /// is the file of that name in the working folder. Errors: the
    /// database's ("unable to open database file"), `SQLITE_CANTOPEN` for
    /// an empty path that is no URI and asks for no database in memory, or
    /// `SQLITE_MISUSE` for a path holding a NUL byte.
    [[nodiscard]] static std::expected<Connection, Error>
    open(const std::filesystem::path& path, int flags, const char* vfs = nullptr);

    /// Opens a copy of `bytes`, the whole of a database file, in memory:
    /// nothing on disk is read or written through it, and what it writes
    /// reaches only the copy. Errors: the database's.
    [[nodiscard]] static std::expected<Connection, Error> open_image(std::string_view bytes);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    /// Runs a batch of statements that take no parameters, such as a schema.
    /// Errors: the first failing statement's.
    [[nodiscard]] std::expected<void, Error> execute(std::string_view sql);
    /// Prepares one statement for this caller alone. Errors: the database's.
    [[nodiscard]] std::expected<Statement, Error> prepare(std::string_view sql);
    /// Switches the database to the write-ahead log. A switch that meets
    /// another connection's lock is tried again for up to `busy_timeout_ms`:
    /// SQLite answers it with SQLITE_BUSY at once, not through the busy
    /// time-out. Errors: the database's (SQLITE_READONLY for a connection
    /// that may only read).
    [[nodiscard]] std::expected<void, Error> use_wal();
    /// The statement of `sql`, prepared on first use and kept with the
    /// connection for every later one. Errors: the database's.
    [[nodiscard]] std::expected<Loan, Error> cached(std::string_view sql);

    /// The row id of the last successful INSERT on this connection.
    [[nodiscard]] std::int64_t last_insert_rowid() const;
    /// The rows inserted, changed or deleted by the last finished INSERT,
    /// UPDATE or DELETE on this connection.
    [[nodiscard]] std::uint64_t changes() const;
    /// Readies the connection to read a database file that someone else
    /// wrote (another device's, attached or opened): SQLite's defensive mode
    /// on (no writable schema, no writes to shadow tables) and the schema
    /// untrusted (functions with side effects and virtual tables are refused
    /// inside its views, triggers and defaults), and a double-quoted name in
    /// a statement is a column name only, never taken for a text when that
    /// file lacks the column. Errors: the database's.
    [[nodiscard]] std::expected<void, Error> distrust();
    /// Makes the SQL function integers_within(value, low, high, …) known to
    /// this connection's own statements, never to a view, trigger or index of
    /// a file: 1 when every value of its triples is NULL or an INTEGER from
    /// its low to its high (bounds read as integers), else 0; a list that is
    /// not of triples is an error of the statement. One call where a test of
    /// each value's type would cost a call per value. Errors: the
    /// database's.
    [[nodiscard]] std::expected<void, Error> define_integers_within();
    /// Whether no transaction is open.
    [[nodiscard]] bool is_autocommit() const;
    /// The file of the main database as SQLite resolved it (a URI file name
    /// becomes the file it names), as an absolute path; empty for an
    /// in-memory or temporary database.
    [[nodiscard]] std::filesystem::path file_name() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::map<std::string, Statement, std::less<>> cache_;
};

/// A value for a statement's parameter: NULL, an INTEGER, a REAL or a TEXT.
using Value = std::variant<std::monostate, std::int64_t, double, std::string_view>;

/// Binds `values` in order to the parameters from `first` (counted from 1)
/// on. Errors: the first failed bind's (an index out of range, ...); the
/// parameters before it stay bound.
[[nodiscard]] std::expected<void, Error> bind_values(Statement& statement,
                                                     std::span<const Value> values, int first = 1);

/// `bind_values` over a list written at the call.
[[nodiscard]] std::expected<void, Error>
bind_values(Statement& statement, std::initializer_list<Value> values, int first = 1);

/// Steps `statement` through its rows, handing each to `each`, which
/// returns a `std::expected<void, E>` and ends the walk with its error. A
/// failed step ends the walk with `to_error(the database's error)`.
template <class F, class ToError>
[[nodiscard]] std::invoke_result_t<F&, Statement&> for_each_row(Statement& statement, F&& each,
                                                                ToError&& to_error) {
    for (;;) {
        auto row = statement.step();
        if (!row) {
            return std::unexpected(to_error(std::move(row.error())));
        }
        if (!*row) {
            return {};
        }
        if (auto taken = each(statement); !taken) {
            return taken;
        }
    }
}

/// The files of the database at `path`: the path itself and the path with
/// "-wal" and with "-shm" appended.
[[nodiscard]] std::array<std::filesystem::path, 3>
database_files(const std::filesystem::path& path);

} // namespace tavelark::core::sqlite
