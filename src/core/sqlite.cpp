#include "core/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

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

// Settings of the whole library, made once before SQLite initialises
// itself. The system library may be built to read "file:" names as URIs on
// every open: turned off, so that only the opens that pass SQLITE_OPEN_URI
// read them. When something in the process initialised SQLite first the
// calls are refused and the library's own settings stay; nothing here does
// that.
void configure_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_URI, 0);
        (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, sub_journal_in_memory_bytes);
    });
}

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

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, int flags) {
    configure_once();
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(Error{SQLITE_MISUSE, "file name contained an unexpected NUL byte"});
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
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

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "%HH" escapes decoded, as SQLite decodes a URI's path and values.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A URI naming `file` to SQLite whatever bytes its name holds: every byte
// but the unreserved ones and '/' escaped, and an absolute path behind an
// empty authority, so that a name beginning "//" is never read as one.
std::string uri_of(const std::filesystem::path& file, std::string_view query) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    const std::string& name = file.native();
    std::string uri = name.starts_with('/') ? "file://" : "file:";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' || c == '_' ||
                           c == '~';
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0xf];
        }
    }
    uri += '?';
    uri += query;
    return uri;
}

// A table and its columns, in lower case, in the order they were made.
struct Table {
    std::string name;
    std::vector<std::string> columns;
};

std::expected<std::vector<std::string>, Error> texts_of(Statement& statement) {
    std::vector<std::string> out;
    for (;;) {
        auto row = statement.step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return out;
        }
        auto text = statement.text(0);
        if (!text) {
            return std::unexpected(text.error());
        }
        out.push_back(std::move(*text));
    }
}

std::expected<std::vector<std::string>, Error> columns_of(Connection& connection,
                                                          std::string_view table) {
    auto query =
        connection.prepare("SELECT lower(name) FROM main.pragma_table_info(?1) ORDER BY cid");
    if (!query) {
        return std::unexpected(query.error());
    }
    if (auto bound = query->bind(1, table); !bound) {
        return std::unexpected(bound.error());
    }
    return texts_of(*query);
}

// The tables of each version of `own`, from version 0 (none) to the last,
// read from the database its steps make in memory.
std::expected<std::vector<std::vector<Table>>, Error> shapes_of(const Schema& own) {
    auto memory = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    if (!memory) {
        return std::unexpected(memory.error());
    }
    std::vector<std::vector<Table>> shapes(1);
    for (const Migration& step : own.steps) {
        if (auto done = memory->execute(step.sql); !done) {
            return std::unexpected(done.error());
        }
        auto names = memory->prepare("SELECT lower(name) FROM sqlite_schema WHERE type = 'table' "
                                     "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
        if (!names) {
            return std::unexpected(names.error());
        }
        auto tables = texts_of(*names);
        if (!tables) {
            return std::unexpected(tables.error());
        }
        std::vector<Table> shape;
        for (std::string& name : *tables) {
            auto columns = columns_of(*memory, name);
            if (!columns) {
                return std::unexpected(columns.error());
            }
            shape.push_back(Table{std::move(name), std::move(*columns)});
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

// One thing a database's schema holds: its type, its name and its table.
struct Object {
    std::string type;
    std::string name;
    std::string table;
};

std::expected<std::vector<Object>, Error> objects_of(Connection& connection) {
    auto query = connection.prepare("SELECT type, name, lower(tbl_name) FROM main.sqlite_schema "
                                    "WHERE tbl_name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY "
                                    "type <> 'table', name");
    if (!query) {
        return std::unexpected(query.error());
    }
    std::vector<Object> out;
    for (;;) {
        auto row = query->step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return out;
        }
        auto type = query->text(0);
        auto name = query->text(1);
        auto table = query->text(2);
        if (!type || !name || !table) {
            return std::unexpected(!type ? type.error() : !name ? name.error() : table.error());
        }
        out.push_back(Object{std::move(*type), std::move(*name), std::move(*table)});
    }
}

std::expected<std::int64_t, Error> user_version_of(Connection& connection) {
    auto query = connection.prepare("PRAGMA main.user_version");
    if (!query) {
        return std::unexpected(query.error());
    }
    auto row = query->step();
    if (!row) {
        return std::unexpected(row.error());
    }
    return *row ? query->integer(0) : std::int64_t{0};
}

} // namespace

std::expected<Found, Error> recognise(Connection& connection, const Schema& own) {
    auto shapes = shapes_of(own);
    if (!shapes) {
        return std::unexpected(shapes.error());
    }
    auto version = user_version_of(connection);
    if (!version) {
        return std::unexpected(version.error());
    }
    auto objects = objects_of(connection);
    if (!objects) {
        return std::unexpected(objects.error());
    }
    const auto refused = [&](const std::string& why) {
        return std::unexpected(Error{SQLITE_NOTADB, fmt::format("not {}: {}", own.called, why)});
    };
    if (objects->empty() && *version == 0) {
        return Found::Nothing;
    }
    if (*version < 0) {
        return refused(fmt::format("its schema version is {}", *version));
    }
    const std::size_t last = own.steps.size();
    const bool newer = static_cast<std::uint64_t>(*version) > last;
    const std::vector<Table>& want = (*shapes)[newer ? last : static_cast<std::size_t>(*version)];
    const auto wanted = [&](std::string_view table) {
        return std::ranges::any_of(want, [&](const Table& t) { return t.name == table; });
    };
    // A newer build's file may hold tables of its own; an older or this
    // build's holds nothing but what its steps made.
    if (!newer) {
        for (const Object& object : *objects) {
            if (!wanted(object.table)) {
                return refused(fmt::format("it holds the {} `{}`", object.type, object.name));
            }
        }
    }
    for (const Table& table : want) {
        const bool present = std::ranges::any_of(
            *objects, [&](const Object& o) { return o.type == "table" && o.table == table.name; });
        if (!present) {
            return refused(fmt::format("it has no table `{}`", table.name));
        }
        auto columns = columns_of(connection, table.name);
        if (!columns) {
            return std::unexpected(columns.error());
        }
        // A column more is no other program's data: the game, or the user,
        // may have added one to a store of ours, which stays theirs to use.
        const bool fits = std::ranges::all_of(table.columns, [&](const std::string& c) {
            return std::ranges::find(*columns, c) != columns->end();
        });
        if (!fits) {
            return refused(fmt::format("its table `{}` has other columns", table.name));
        }
    }
    return Found::Own;
}

namespace {

// A regular file's status; none for anything else or nothing.
std::optional<struct stat> regular_file(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return info;
}

bool same_file_state(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return a->st_ino == b->st_ino && a->st_dev == b->st_dev && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

// The whole file, as long as it was when opened; none when it cannot be read.
std::optional<std::string> whole_file(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> out;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n =
                ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

// Whether the file's header says it is kept with a write-ahead log (its
// read and write versions, bytes 18 and 19, are 2).
bool in_wal_mode(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    unsigned char head[20] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof head) && (head[18] == 2 || head[19] == 2);
}

std::uint32_t word_at(std::string_view bytes, std::size_t at, bool big_endian) {
    const auto b = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k]));
    };
    return big_endian ? (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)
                      : (b(3) << 24) | (b(2) << 16) | (b(1) << 8) | b(0);
}

// The checksum of the write-ahead log: words of the order its magic number
// names, summed in pairs.
void log_checksum(std::string_view bytes, bool big_endian, std::uint32_t& s0, std::uint32_t& s1) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        s0 += word_at(bytes, i, big_endian) + s1;
        s1 += word_at(bytes, i + 4, big_endian) + s0;
    }
}

// The database as a reader sees it: `file` with the frames of every
// transaction `log` commits laid over it, as SQLite's own recovery reads a
// log (a frame counts while its salts are the log's and the running
// checksum holds; frames after the last commit are not yet data).
std::string with_log(std::string file, std::string_view log) {
    constexpr std::size_t header = 32;
    constexpr std::size_t frame_header = 24;
    if (log.size() < header) {
        return file;
    }
    const std::uint32_t magic = word_at(log, 0, true);
    if ((magic & ~1U) != 0x377f0682U) {
        return file;
    }
    const bool big_endian = (magic & 1U) != 0;
    const std::size_t page_size = word_at(log, 8, true);
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        return file;
    }
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    log_checksum(log.substr(0, 24), big_endian, s0, s1);
    if (s0 != word_at(log, 24, true) || s1 != word_at(log, 28, true)) {
        return file;
    }
    // A page number past everything either file holds is no frame of this
    // log: it would only make the image grow.
    const std::size_t most_pages = (file.size() + log.size()) / page_size + 1;
    std::vector<std::pair<std::size_t, std::size_t>> frames; // page number, offset of the page
    std::size_t committed = 0;
    std::size_t pages_at_commit = 0;
    for (std::size_t at = header; at + frame_header + page_size <= log.size();
         at += frame_header + page_size) {
        const std::size_t page = word_at(log, at, true);
        const std::size_t commit = word_at(log, at + 4, true);
        if (page == 0 || page > most_pages || commit > most_pages ||
            word_at(log, at + 8, true) != word_at(log, 16, true) ||
            word_at(log, at + 12, true) != word_at(log, 20, true)) {
            break;
        }
        log_checksum(log.substr(at, 8), big_endian, s0, s1);
        log_checksum(log.substr(at + frame_header, page_size), big_endian, s0, s1);
        if (s0 != word_at(log, at + 16, true) || s1 != word_at(log, at + 20, true)) {
            break;
        }
        frames.emplace_back(page, at + frame_header);
        if (commit != 0) {
            committed = frames.size();
            pages_at_commit = commit;
        }
    }
    if (committed == 0) {
        return file;
    }
    for (std::size_t k = 0; k < committed; ++k) {
        const auto [page, offset] = frames[k];
        if (file.size() < page * page_size) {
            file.resize(page * page_size, '\0');
        }
        file.replace((page - 1) * page_size, page_size, log.substr(offset, page_size));
    }
    file.resize(pages_at_commit * page_size, '\0');
    return file;
}

// `recognise` through a connection that reads the file in place.
std::expected<Found, Error> look_in_place(const std::string& uri, const Schema& own) {
    auto connection = Connection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    if (auto distrusted = connection->distrust(); !distrusted) {
        return std::unexpected(distrusted.error());
    }
    return recognise(*connection, own);
}

// The database as a reader sees it, read into memory: the file and its log
// read once, again when either changed meanwhile; empty for an empty file
// with no transaction in its log.
std::expected<std::string, Error> image_of(const std::string& file) {
    constexpr int attempts = 3;
    const std::string log_name = file + "-wal";
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto file_before = regular_file(file);
        const auto log_before = regular_file(log_name);
        auto bytes = whole_file(file);
        const std::optional<std::string> log =
            log_before ? whole_file(log_name) : std::optional<std::string>(std::string{});
        if (!file_before || !bytes || !log) {
            return std::unexpected(Error{SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
        }
        if (!same_file_state(file_before, regular_file(file)) ||
            !same_file_state(log_before, regular_file(log_name))) {
            continue;
        }
        std::string image = with_log(std::move(*bytes), *log);
        // The image is read as a file of the rollback journal: a database in
        // memory has no log of its own.
        if (image.size() >= 20) {
            image[18] = 1;
            image[19] = 1;
        }
        return image;
    }
    return std::unexpected(Error{SQLITE_BUSY, "the database kept changing while it was read"});
}

// `recognise` on a private image of the database.
std::expected<Found, Error> look_at_image(const std::string& file, const Schema& own) {
    auto image = image_of(file);
    if (!image) {
        return std::unexpected(image.error());
    }
    if (image->empty()) {
        return Found::Nothing;
    }
    auto connection = Connection::open_image(*image);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    if (auto distrusted = connection->distrust(); !distrusted) {
        return std::unexpected(distrusted.error());
    }
    return recognise(*connection, own);
}

// A database file in WAL mode whose log is not there (the state a store is
// left in when its last connection closes) read where it lies, page by
// page, as a file of the rollback journal: bytes 18 and 19 of its header
// read as 1, so that the reader neither needs nor makes a "-wal" or "-shm"
// beside it. Nothing but the main file is opened, and every write is
// refused: the view reads, and costs the memory of the pages it reads.
struct ViewFile {
    sqlite3_file base;
    /// The default file system's file, in the memory after this one.
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<ViewFile*>(file)->real;
}

int view_close(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}

int view_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = real_of(file);
    const int rc = real->pMethods->xRead(real, buffer, amount, offset);
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) {
        for (const sqlite3_int64 at : {sqlite3_int64{18}, sqlite3_int64{19}}) {
            if (at >= offset && at < offset + amount) {
                static_cast<unsigned char*>(buffer)[at - offset] = 1;
            }
        }
    }
    return rc;
}

int view_write(sqlite3_file* /*file*/, const void* /*buffer*/, int /*amount*/,
               sqlite3_int64 /*offset*/) {
    return SQLITE_READONLY;
}

int view_truncate(sqlite3_file* /*file*/, sqlite3_int64 /*size*/) {
    return SQLITE_READONLY;
}

int view_sync(sqlite3_file* /*file*/, int /*flags*/) {
    return SQLITE_OK;
}

int view_file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileSize(real, size);
}

int view_lock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xLock(real, level);
}

int view_unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnlock(real, level);
}

int view_check_reserved(sqlite3_file* file, int* reserved) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xCheckReservedLock(real, reserved);
}

int view_file_control(sqlite3_file* /*file*/, int /*op*/, void* /*arg*/) {
    return SQLITE_NOTFOUND;
}

int view_sector_size(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSectorSize(real);
}

int view_device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xDeviceCharacteristics(real);
}

// Version 1: no shared memory and no mapping of the file.
const sqlite3_io_methods view_methods = [] {
    sqlite3_io_methods methods{};
    methods.iVersion = 1;
    methods.xClose = view_close;
    methods.xRead = view_read;
    methods.xWrite = view_write;
    methods.xTruncate = view_truncate;
    methods.xSync = view_sync;
    methods.xFileSize = view_file_size;
    methods.xLock = view_lock;
    methods.xUnlock = view_unlock;
    methods.xCheckReservedLock = view_check_reserved;
    methods.xFileControl = view_file_control;
    methods.xSectorSize = view_sector_size;
    methods.xDeviceCharacteristics = view_device_characteristics;
    return methods;
}();

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int view_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
    auto* view = reinterpret_cast<ViewFile*>(file);
    view->base.pMethods = nullptr;
    view->real = reinterpret_cast<sqlite3_file*>(view + 1);
    view->real->pMethods = nullptr;
    // The main file alone: a journal, a log or a temporary file would be
    // a write.
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
        return SQLITE_CANTOPEN;
    }
    const int read_only =
        (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    sqlite3_vfs* real = real_vfs(vfs);
    const int rc = real->xOpen(real, name, view->real, read_only, out_flags);
    if (rc == SQLITE_OK) {
        view->base.pMethods = &view_methods;
    } else if (view->real->pMethods != nullptr) {
        view->real->pMethods->xClose(view->real);
        view->real->pMethods = nullptr;
    }
    return rc;
}

// The file system's name for the view.
constexpr const char* view_vfs_name = "tavelark-view";

/// Registers the view with SQLite once; false when that failed.
bool view_registered() {
    static sqlite3_vfs vfs{};
    static const bool registered = [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (real == nullptr) {
            return false;
        }
        vfs.iVersion = 1;
        vfs.szOsFile = static_cast<int>(sizeof(ViewFile)) + real->szOsFile;
        vfs.mxPathname = real->mxPathname;
        vfs.zName = view_vfs_name;
        vfs.pAppData = real;
        vfs.xOpen = view_open;
        vfs.xDelete = [](sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; };
        // The main file alone is read: a log or journal that another
        // connection makes meanwhile is not there for the view (SQLite
        // would open it), and a checkpoint into the file is caught by the
        // look that follows.
        vfs.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* out) {
            const std::string_view file = name;
            if (file.ends_with("-wal") || file.ends_with("-journal")) {
                *out = 0;
                return SQLITE_OK;
            }
            return real_vfs(self)->xAccess(real_vfs(self), name, flags, out);
        };
        vfs.xFullPathname = [](sqlite3_vfs* self, const char* name, int size, char* out) {
            return real_vfs(self)->xFullPathname(real_vfs(self), name, size, out);
        };
        vfs.xDlOpen = nullptr;
        vfs.xDlError = nullptr;
        vfs.xDlSym = nullptr;
        vfs.xDlClose = nullptr;
        vfs.xRandomness = [](sqlite3_vfs* self, int size, char* out) {
            return real_vfs(self)->xRandomness(real_vfs(self), size, out);
        };
        vfs.xSleep = [](sqlite3_vfs* self, int microseconds) {
            return real_vfs(self)->xSleep(real_vfs(self), microseconds);
        };
        vfs.xCurrentTime = [](sqlite3_vfs* self, double* now) {
            return real_vfs(self)->xCurrentTime(real_vfs(self), now);
        };
        vfs.xGetLastError = [](sqlite3_vfs* self, int size, char* out) {
            return real_vfs(self)->xGetLastError(real_vfs(self), size, out);
        };
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered;
}

// `recognise` through the view of a file in WAL mode with no log: read
// again when the file changed meanwhile (a checkpoint of a writer that
// began after the look), and through a private image when a log appeared.
std::expected<Found, Error> look_through_view(const std::filesystem::path& file,
                                              const Schema& own) {
    const std::string& name = file.native();
    constexpr int attempts = 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto before = regular_file(name);
        if (!view_registered() || regular_file(name + "-wal")) {
            return look_at_image(name, own);
        }
        auto seen = look_in_place(uri_of(file, std::string("mode=ro&vfs=") + view_vfs_name), own);
        if (same_file_state(before, regular_file(name))) {
            return seen;
        }
    }
    return std::unexpected(Error{SQLITE_BUSY, "the database kept changing while it was read"});
}

// Whether a rollback journal holds nothing to restore to a file that is now
// empty: its header (magic number, record count, nonce, then the database's
// page count when it began) says it began on 0 pages, or its magic number
// is not there (yet: a writer sets it last; or no longer: zeroed as a
// finished transaction's is), which SQLite reads as no journal at all.
bool began_empty(const std::string& journal) {
    constexpr unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    unsigned char head[20] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof head)) {
        return false;
    }
    if (std::ranges::all_of(std::span(head, 8), [](unsigned char b) { return b == 0; })) {
        return true;
    }
    return std::ranges::equal(std::span(head, 8), magic) && head[16] == 0 && head[17] == 0 &&
           head[18] == 0 && head[19] == 0;
}

bool is_nonempty_file(const std::string& name) {
    const auto info = regular_file(name);
    return info && info->st_size > 0;
}

} // namespace

std::optional<std::filesystem::path> file_of(const std::filesystem::path& name, int flags) {
    const std::string& text = name.native();
    if ((flags & SQLITE_OPEN_MEMORY) != 0 || text.empty() || text == ":memory:") {
        return std::nullopt;
    }
    if ((flags & SQLITE_OPEN_URI) == 0 || !text.starts_with("file:")) {
        return name;
    }
    std::string_view rest = std::string_view(text).substr(5);
    if (rest.starts_with("//")) {
        const std::size_t slash = rest.find('/', 2);
        const std::string_view authority =
            rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
        if (!authority.empty() && authority != "localhost") {
            return std::nullopt;
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    const std::size_t end = rest.find_first_of("?#");
    const std::string path = percent_decoded(rest.substr(0, end));
    std::string_view query = end == std::string_view::npos || rest[end] == '#'
                                 ? std::string_view{}
                                 : rest.substr(end + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (percent_decoded(pair) == "mode=memory") {
            return std::nullopt;
        }
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
    if (path.empty() || path == ":memory:") {
        return std::nullopt;
    }
    return std::filesystem::path(path);
}

std::expected<Found, Error> probe(const std::filesystem::path& name, int flags, const Schema& own) {
    if (name.native().find('\0') != std::string::npos) {
        return std::unexpected(Error{SQLITE_MISUSE, "file name contained an unexpected NUL byte"});
    }
    const auto file = file_of(name, flags);
    if (!file) {
        return Found::Nothing;
    }
    // stat, not open: opening a FIFO would wait for a writer, and SQLite
    // would then make a journal beside whatever it is.
    struct stat info {};
    if (::stat(file->c_str(), &info) != 0) {
        // No file can be there: the open that follows makes it, or says
        // why it cannot (a parent that is a file).
        if (errno == ENOENT || errno == ENOTDIR) {
            return Found::Nothing;
        }
        // Out of reach: SQLite's own words for a file it cannot open.
        return std::unexpected(Error{SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Error{SQLITE_CANTOPEN, "not a regular file"});
    }
    const std::string& base = file->native();
    const auto log = regular_file(base + "-wal");
    if (info.st_size == 0 && !(log && log->st_size > 0)) {
        // SQLite deletes the journal of an empty file as it opens it. One
        // that began on an empty file (a first creation under way, or
        // killed) holds nothing to restore; any other is left to whoever
        // knows what it is.
        if (is_nonempty_file(base + "-journal") && !began_empty(base + "-journal")) {
            return std::unexpected(
                Error{SQLITE_CANTOPEN, "an empty file with a rollback journal beside it"});
        }
        return Found::Nothing;
    }
    if (!log && !in_wal_mode(base)) {
        // A reader of the rollback journal writes nothing; a hot journal is
        // one it may not roll back, and then the file as it stands decides.
        auto seen = look_in_place(uri_of(*file, "mode=ro"), own);
        if (seen || (seen.error().code & 0xff) != SQLITE_READONLY) {
            return seen;
        }
        return look_at_image(base, own);
    }
    // A file in WAL mode whose log is not there is read where it lies,
    // through a view that needs no "-shm".
    if (!log) {
        return look_through_view(*file, own);
    }
    // A log read in place needs its "-shm", which a reader may not make,
    // and a log a killed writer left may need a recovery that writes it:
    // those are read into memory instead of opened.
    if (regular_file(base + "-shm")) {
        auto seen = look_in_place(uri_of(*file, "mode=ro&readonly_shm=1"), own);
        if (seen || seen.error().code == SQLITE_NOTADB) {
            return seen;
        }
    }
    return look_at_image(base, own);
}

std::expected<Connection, Error> open_copy(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(Error{SQLITE_MISUSE, "file name contained an unexpected NUL byte"});
    }
    auto image = image_of(path.native());
    if (!image) {
        return std::unexpected(image.error());
    }
    return Connection::open_image(*image);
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
