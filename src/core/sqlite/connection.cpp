#include "core/sqlite/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <span>
#include <string>

namespace tavelark::core::sqlite {

namespace {

// A savepoint inside a transaction (a batch of events joining an import's
// transaction) keeps the original of every page the batch changes in the
// sub-journal, and SQLite moves that journal to a temporary file once it
// passes 64 KiB. From then on each INSERT OR REPLACE writes its own
// statement records there: several system calls per row, more CPU time than
// the inserts themselves. Kept in memory up to 8 MiB, far more pages than a
// batch of a session's events changes; beyond that it still goes to a file.
constexpr int sub_journal_in_memory_bytes = 8 << 20;

} // namespace

// Settings of the whole library, made once before SQLite initialises
// itself. The system library may be built to read "file:" names as URIs on
// every open: turned off, so that only the opens that pass SQLITE_OPEN_URI
// read them. When something in the process initialised SQLite first the
// calls are refused and the library's own settings stay: every first call
// into SQLite of ours goes through here.
void configure_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_URI, 0);
        (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, sub_journal_in_memory_bytes);
    });
}

namespace {

Error error_of(sqlite3* db, int code) {
    if (db == nullptr) {
        return Error{code, sqlite3_errstr(code)};
    }
    return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

std::string_view type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "an integer";
    case SQLITE_FLOAT:
        return "a real";
    case SQLITE_TEXT:
        return "a text";
    case SQLITE_BLOB:
        return "a blob";
    default:
        return "NULL";
    }
}

} // namespace

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Error Statement::error(int code) const {
    return error_of(db_, code);
}

Error Statement::mismatch(int column, std::string_view what) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return Error{SQLITE_MISMATCH, fmt::format("column {} (`{}`) holds {}", column,
                                              name != nullptr ? name : "?", what)};
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
    if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) {
        return std::unexpected(error(rc));
    }
    return {};
}

std::expected<void, Error> Statement::bind(int index, double value) {
    if (const int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) {
        return std::unexpected(error(rc));
    }
    return {};
}

std::expected<void, Error> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: the library copies the text, which may be a
    // temporary of the caller.
    if (const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
        rc != SQLITE_OK) {
        return std::unexpected(error(rc));
    }
    return {};
}

std::expected<void, Error> Statement::bind_null(int index) {
    if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) {
        return std::unexpected(error(rc));
    }
    return {};
}

std::expected<void, Error> Statement::bind_column(int index, const Statement& row, int column) {
    // The value is copied with its type, its length and its encoding; SQLite
    // turns a TEXT into this database's encoding by its length, never at a
    // zero byte.
    if (const int rc = sqlite3_bind_value(stmt_, index, sqlite3_column_value(row.stmt_, column));
        rc != SQLITE_OK) {
        return std::unexpected(error(rc));
    }
    return {};
}

std::expected<bool, Error> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return std::unexpected(error(rc));
}

std::expected<void, Error> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return {};
        }
    }
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::expected<std::int64_t, Error> Statement::integer(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) {
        return std::unexpected(mismatch(column, type_name(type)));
    }
    return sqlite3_column_int64(stmt_, column);
}

std::expected<std::int64_t, Error> Statement::integer_in(int column, std::int64_t min,
                                                         std::int64_t max) const {
    auto value = integer(column);
    if (value && (*value < min || *value > max)) {
        return std::unexpected(mismatch(column, fmt::format("{}, out of range", *value)));
    }
    return value;
}

std::expected<double, Error> Statement::real(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        return std::unexpected(mismatch(column, type_name(type)));
    }
    return sqlite3_column_double(stmt_, column);
}

std::expected<std::string, Error> Statement::text(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) {
        return std::unexpected(mismatch(column, type_name(type)));
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, int flags,
                                                  const char* vfs) {
    configure_once();
    std::string name = path.native();
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(Error{SQLITE_MISUSE, "file name contained an unexpected NUL byte"});
    }
    // SQLite reads two plain names as no file at all: ":memory:" as a
    // database in memory and the empty name as a temporary one, both gone
    // with the connection. A caller that means that asks for it with
    // SQLITE_OPEN_MEMORY; any other name is a file, or what it stores would
    // be lost while the run reports it stored.
    if ((flags & (SQLITE_OPEN_MEMORY | SQLITE_OPEN_URI)) == 0) {
        if (name.empty()) {
            return std::unexpected(Error{SQLITE_CANTOPEN, "an empty file name names no file"});
        }
        if (name == ":memory:") {
            name = "./:memory:";
        }
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
    if (rc != SQLITE_OK) {
        Error failure = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(failure));
    }
    Connection connection(db);
    sqlite3_extended_result_codes(db, 1);
    if (const int timeout = sqlite3_busy_timeout(db, busy_timeout_ms); timeout != SQLITE_OK) {
        return std::unexpected(error_of(db, timeout));
    }
    return connection;
}

std::expected<Connection, Error> Connection::open_image(std::string_view bytes) {
    auto connection = open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    if (!connection) {
        return connection;
    }
    const auto size = static_cast<sqlite3_int64>(bytes.size());
    // SQLite frees the buffer with the connection, so it comes from SQLite.
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(bytes.empty() ? 1 : bytes.size()));
    if (buffer == nullptr) {
        return std::unexpected(Error{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)});
    }
    std::ranges::copy(bytes, buffer);
    const int rc =
        sqlite3_deserialize(connection->db_, "main", buffer, size, size,
                            SQLITE_DESERIALIZE_RESIZEABLE | SQLITE_DESERIALIZE_FREEONCLOSE);
    if (rc != SQLITE_OK) {
        return std::unexpected(error_of(connection->db_, rc));
    }
    return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() noexcept {
    // Statements first: a connection with live statements stays open.
    cache_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::expected<void, Error> Connection::use_wal() {
    // Two runs that make one new database together meet exactly here: the
    // switch takes the exclusive lock, and the second one is refused at once.
    constexpr int pause_ms = 10;
    for (int waited_ms = 0;; waited_ms += pause_ms) {
        auto journal = prepare("PRAGMA journal_mode = WAL");
        if (!journal) {
            return std::unexpected(std::move(journal.error()));
        }
        auto row = journal->step();
        if (row) {
            return {};
        }
        if ((row.error().code & 0xff) != SQLITE_BUSY || waited_ms >= busy_timeout_ms) {
            return std::unexpected(std::move(row.error()));
        }
        sqlite3_sleep(pause_ms);
    }
}

std::expected<void, Error> Connection::execute(std::string_view sql) {
    const std::string text(sql);
    if (const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
        rc != SQLITE_OK) {
        return std::unexpected(error_of(db_, rc));
    }
    return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_, rc));
    }
    return Statement(stmt, db_);
}

std::expected<Loan, Error> Connection::cached(std::string_view sql) {
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        auto statement = prepare(sql);
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        found = cache_.emplace(std::string(sql), std::move(*statement)).first;
    }
    return Loan(found->second);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::uint64_t Connection::changes() const {
    const sqlite3_int64 n = sqlite3_changes64(db_);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<void, Error> Connection::distrust() {
    for (const int option :
         {SQLITE_DBCONFIG_DEFENSIVE, SQLITE_DBCONFIG_TRUSTED_SCHEMA, SQLITE_DBCONFIG_DQS_DML}) {
        const int on = option == SQLITE_DBCONFIG_DEFENSIVE ? 1 : 0;
        if (const int rc = sqlite3_db_config(db_, option, on, nullptr); rc != SQLITE_OK) {
            return std::unexpected(error_of(db_, rc));
        }
    }
    return {};
}

namespace {

void integers_within(sqlite3_context* context, int count, sqlite3_value** values) {
    if (count % 3 != 0) {
        sqlite3_result_error(context, "integers_within takes triples of value, low and high", -1);
        return;
    }
    for (int k = 0; k < count; k += 3) {
        const int type = sqlite3_value_type(values[k]);
        if (type == SQLITE_NULL) {
            continue;
        }
        const sqlite3_int64 value = sqlite3_value_int64(values[k]);
        if (type != SQLITE_INTEGER || value < sqlite3_value_int64(values[k + 1]) ||
            value > sqlite3_value_int64(values[k + 2])) {
            sqlite3_result_int(context, 0);
            return;
        }
    }
    sqlite3_result_int(context, 1);
}

} // namespace

std::expected<void, Error> Connection::define_integers_within() {
    const int rc = sqlite3_create_function_v2(
        db_, "integers_within", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
        integers_within, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return std::unexpected(error_of(db_, rc));
    }
    return {};
}

bool Connection::is_autocommit() const {
    return sqlite3_get_autocommit(db_) != 0;
}

std::filesystem::path Connection::file_name() const {
    const char* name = sqlite3_db_filename(db_, "main");
    return name == nullptr ? std::filesystem::path{} : std::filesystem::path(name);
}

std::array<std::filesystem::path, 3> database_files(const std::filesystem::path& path) {
    return {path, path.native() + "-wal", path.native() + "-shm"};
}

std::expected<void, Error> bind_values(Statement& statement, std::initializer_list<Value> values,
                                       int first) {
    return bind_values(statement, std::span<const Value>(values.begin(), values.size()), first);
}

std::expected<void, Error> bind_values(Statement& statement, std::span<const Value> values,
                                       int first) {
    int index = first;
    for (const Value& value : values) {
        auto bound = std::visit(
            [&](const auto& v) -> std::expected<void, Error> {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                    return statement.bind_null(index);
                } else {
                    return statement.bind(index, v);
                }
            },
            value);
        if (!bound) {
            return bound;
        }
        ++index;
    }
    return {};
}

} // namespace tavelark::core::sqlite
