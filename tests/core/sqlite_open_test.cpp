#include "core/sqlite/connection.hpp"
#include "core/sqlite/probe.hpp"
#include "core/sqlite/recognise.hpp"
#include "core/sqlite/view.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavelark::core::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr Migration steps[] = {{"first", "CREATE TABLE mine (x, y)"}};
const Schema schema{.called = "a test store", .steps = steps};
constexpr int read_write = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

void made(const fs::path& path, std::string_view sql) {
    auto connection = Connection::open(path, read_write);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(sql)) << sql;
}

std::map<std::string, std::optional<std::string>> files_of(const fs::path& path) {
    std::map<std::string, std::optional<std::string>> all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path file = path.string() + suffix;
        all[suffix] = fs::exists(file) ? std::optional(test::read_file(file)) : std::nullopt;
    }
    return all;
}

std::int64_t count_of(Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    if (!statement) {
        ADD_FAILURE() << statement.error().message();
        return -1;
    }
    auto row = statement->step();
    if (!row || !*row) {
        ADD_FAILURE() << (row ? "no row" : row.error().message());
        return -1;
    }
    return statement->integer(0).value_or(-1);
}

// A hot journal is judged as the open to write would see it, its pages
// played back, before anything may play it back: the file as it stands
// holds no table, what the journal restores is another program's.
TEST(ProbeJournal, JudgesTheStateAHotJournalRestoresWithoutPlayingItBack) {
    const test::TempDir dir;
    const fs::path path = dir / "accounts.db";
    made(path, "CREATE TABLE accounts (id); INSERT INTO accounts VALUES (randomblob(9000))");
    {
        // The journal of a transaction that dropped the table, kept as it
        // stood before the commit removed it: the state a writer killed
        // between writing the file and removing its journal leaves.
        auto writer = Connection::open(path, read_write);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->execute("PRAGMA synchronous = OFF; BEGIN; DROP TABLE accounts"));
        fs::copy_file(path.string() + "-journal", dir / "kept");
        ASSERT_TRUE(writer->execute("COMMIT"));
    }
    fs::rename(dir / "kept", path.string() + "-journal");
    const auto before = files_of(path);
    ASSERT_TRUE(before.at("-journal"));
    // The file alone is nobody's: only the journal makes it another's.
    auto alone = Connection::open_image(*before.at(""));
    ASSERT_TRUE(alone);
    EXPECT_EQ(count_of(*alone, "SELECT count(*) FROM sqlite_master"), 0);

    const auto found = probe(path, read_write, schema);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "not a test store: it holds the table `accounts`");
    EXPECT_EQ(files_of(path), before);
    EXPECT_EQ(before.at("")->substr(18, 2), std::string("\x01\x01"));
}

// Nothing beside a database is opened when it is not a regular file: a FIFO
// would block the open for good. A hang here ends in the test's time-out.
TEST(ProbeBeside, RefusesAJournalLogOrSharedMemoryThatIsNoRegularFile) {
    const test::TempDir dir;
    struct Case {
        std::string suffix;
        bool wal;
    };
    const Case cases[] = {
        {"-journal", false}, {"-journal", true}, {"-wal", true}, {"-shm", true}, {"-shm", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix + (c.wal ? " in WAL mode" : ""));
        const fs::path path = dir / ("db" + std::to_string(n++));
        made(path, std::string(c.wal ? "PRAGMA journal_mode = WAL; " : "") +
                       "CREATE TABLE mine (x, y); PRAGMA user_version = 1");
        const std::string odd = path.string() + c.suffix;
        ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
        const auto found = probe(path, read_write, schema);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), odd + " is not a regular file");
        const fs::path linked = dir / ("link" + std::to_string(n++));
        made(linked, "CREATE TABLE mine (x, y); PRAGMA user_version = 1");
        fs::create_symlink(odd, linked.string() + c.suffix);
        const auto through_link = probe(linked, read_write, schema);
        ASSERT_FALSE(through_link);
        EXPECT_EQ(through_link.error().message(),
                  linked.string() + c.suffix + " is not a regular file");
    }
}

// A journal, log or shared memory that is a hard link is refused by its
// name, the database there or not: SQLite would write through it into the
// other file, which keeps every byte.
TEST(ProbeBeside, RefusesAJournalLogOrSharedMemoryWithAnotherName) {
    const test::TempDir dir;
    int n = 0;
    for (const bool there : {true, false}) {
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            SCOPED_TRACE(std::string(suffix) + (there ? "" : ", no database"));
            const fs::path path = dir / ("db" + std::to_string(n++));
            if (there) {
                made(path, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y); "
                           "PRAGMA user_version = 1");
            }
            const fs::path other = dir / ("other" + std::to_string(n));
            test::write_file(other, std::string(100000, 'o'));
            const std::string linked = path.string() + suffix;
            fs::create_hard_link(other, linked);
            const auto before = files_of(path);
            const auto found = probe(path, read_write, schema);
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message(),
                      linked + " has 2 names (hard links): it is not a file of its own");
            EXPECT_EQ(files_of(path), before);
        }
    }
}

// A name SQLite would read as a database in memory or a temporary one is a
// file when the caller does not ask for memory: ":memory:" is made as the
// file of that name, and the empty name opens nothing.
TEST(Open, ANameIsAFileUnlessMemoryIsAskedFor) {
    const auto empty = Connection::open("", read_write);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, SQLITE_CANTOPEN);
    auto in_memory = Connection::open(":memory:", read_write | SQLITE_OPEN_MEMORY);
    ASSERT_TRUE(in_memory);
    EXPECT_EQ(in_memory->file_name(), fs::path());
    // The working folder's own file: the process's folder is shared by
    // every test, so a child makes it in a folder of its own.
    const test::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chdir(dir.path().c_str()) != 0) {
            ::_exit(2);
        }
        auto connection = Connection::open(":memory:", read_write);
        ::_exit(connection && connection->execute("CREATE TABLE mine (x, y)") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    auto reopened = Connection::open(dir / ":memory:", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(count_of(*reopened, "SELECT count(*) FROM sqlite_master WHERE name = 'mine'"), 1);
}

// A store in WAL mode with an empty log and no "-shm" is read where it
// lies, never as a whole: a file far larger than memory (sparse past its
// pages) is looked at all the same, through the view.
TEST(View, ReadsAFileFarLargerThanMemoryWhereItLies) {
    const test::TempDir dir;
    const fs::path path = dir / "huge.db";
    made(path, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y); PRAGMA user_version = 1");
    test::write_file(path.string() + "-wal", "");
    fs::resize_file(path, std::uintmax_t{1} << 40);
    const auto found = probe(path, read_write, schema);
    EXPECT_EQ(found, Found::Own) << (found ? "" : found.error().message());
    EXPECT_FALSE(fs::exists(path.string() + "-shm"));
}

// The view lays the log's committed frames over the file, and looks again
// when the log vanishes or changes between its look and its read: a writer
// that opens, commits and closes (removing the log) again and again is read
// without a failure, every count one it committed.
TEST(View, ReadsTheLogsCommitsAndLooksAgainWhenTheLogChanges) {
    const test::TempDir dir;
    const fs::path path = dir / "busy.db";
    made(path, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y); PRAGMA user_version = 1");
    {
        // A log that lies beside the file, uncheckpointed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto connection = Connection::open(path, read_write);
            ::_exit(connection &&
                            connection->execute("PRAGMA wal_autocheckpoint = 0; INSERT INTO mine "
                                                "VALUES (1, randomblob(5000))")
                        ? 0
                        : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    ::unlink((path.string() + "-shm").c_str());
    ASSERT_GT(fs::file_size(path.string() + "-wal"), 0U);
    {
        auto view = open_view(path, false);
        ASSERT_TRUE(view) << view.error().message();
        EXPECT_EQ(count_of(*view, "SELECT count(*) FROM mine"), 1);
    }
    std::atomic<bool> done = false;
    std::atomic<int> written = 1;
    std::thread writer([&] {
        while (!done) {
            auto connection = Connection::open(path, read_write);
            if (!connection ||
                !connection->execute("INSERT INTO mine VALUES (2, randomblob(3000))")) {
                return;
            }
            ++written;
        }
    });
    int failures = 0;
    std::string first;
    std::int64_t last = 0;
    for (int k = 0; k < 300; ++k) {
        auto view = open_view(path, false);
        if (!view) {
            ++failures;
            first = view.error().message();
            continue;
        }
        auto statement = view->prepare("SELECT count(*) FROM mine");
        auto row = statement ? statement->step() : std::unexpected(statement.error());
        if (!row || !*row) {
            ++failures;
            first = row ? "no row" : row.error().message();
            continue;
        }
        const std::int64_t count = statement->integer(0).value_or(-1);
        // The writer counts a commit once it returns: one more may be seen.
        if (count < last || count > written + 1) {
            ++failures;
            first = "count " + std::to_string(count) + " after " + std::to_string(last);
        }
        last = count;
    }
    done = true;
    writer.join();
    EXPECT_EQ(failures, 0) << first;
    EXPECT_GT(written, 1);
}

std::uint32_t word_at(const std::string& bytes, std::size_t at) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        word = (word << 8) | static_cast<unsigned char>(bytes[at + k]);
    }
    return word;
}

void set_word(std::string& bytes, std::size_t at, std::uint32_t word) {
    for (std::size_t k = 0; k < 4; ++k) {
        bytes[at + k] = static_cast<char>(word >> (8 * (3 - k)));
    }
}

// The log's running checksum over `length` bytes at `at`, from the pair in
// `sum`, in the word order the log's magic number names.
void log_checksum(const std::string& log, std::size_t at, std::size_t length,
                  std::array<std::uint32_t, 2>& sum) {
    const bool big_endian = (word_at(log, 0) & 1U) != 0;
    const auto word = [&](std::size_t i) {
        const std::uint32_t w = word_at(log, i);
        return big_endian ? w : __builtin_bswap32(w);
    };
    for (std::size_t i = at; i < at + length; i += 8) {
        sum[0] += word(i) + sum[1];
        sum[1] += word(i + 4) + sum[0];
    }
}

// A log of one commit whose header says another format version, its
// checksum made good: sound in every other way.
void forge_version(std::string& log) {
    set_word(log, 4, 3007001);
    std::array<std::uint32_t, 2> sum{};
    log_checksum(log, 0, 24, sum);
    set_word(log, 24, sum[0]);
    set_word(log, 28, sum[1]);
}

// The database length of the log's last frame (its one commit) set to
// `pages`, and the frame's checksum made good.
void forge_length(std::string& log, std::uint32_t pages) {
    const std::size_t page_size = word_at(log, 8);
    const std::size_t frame = 24 + page_size;
    const std::size_t frames = (log.size() - 32) / frame;
    ASSERT_GT(frames, 1U);
    const std::size_t last = 32 + (frames - 1) * frame;
    ASSERT_NE(word_at(log, last + 4), 0U) << "the last frame commits";
    set_word(log, last + 4, pages);
    const std::size_t before = last - frame;
    std::array<std::uint32_t, 2> sum{word_at(log, before + 16), word_at(log, before + 20)};
    log_checksum(log, last, 8, sum);
    log_checksum(log, last + 24, page_size, sum);
    set_word(log, last + 16, sum[0]);
    set_word(log, last + 20, sum[1]);
}

// What a reader sees of a database: its pages and its rows, or the error
// that refused it.
std::string seen_through(std::expected<Connection, Error> connection) {
    if (!connection) {
        return "error: " + connection.error().message();
    }
    auto statement = connection->prepare(
        "SELECT (SELECT page_count FROM pragma_page_count()) || ' pages, ' || count(*) || "
        "' rows' FROM mine");
    if (!statement) {
        return "error: " + statement.error().message();
    }
    auto row = statement->step();
    if (!row) {
        return "error: " + row.error().message();
    }
    return *row ? statement->text(0).value_or("?") : "no row";
}

// The view reads a log exactly as SQLite does, whatever its header and
// frames say: a header of another format version refuses the database as
// SQLite refuses it, and a commit frame that claims a database far longer
// than its pages is counted as SQLite counts it, from the database's own
// header.
TEST(View, ReadsALogAsSqliteDoes) {
    const test::TempDir dir;
    const fs::path made_path = dir / "made.db";
    made(made_path, "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y)");
    {
        // One commit of about a hundred pages, left in the log.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto connection = Connection::open(made_path, read_write);
            ::_exit(connection && connection->execute("PRAGMA wal_autocheckpoint = 0; "
                                                      "INSERT INTO mine VALUES (1, "
                                                      "randomblob(400000))")
                        ? 0
                        : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
    }
    const std::string file = test::read_file(made_path);
    const std::string log = test::read_file(made_path.string() + "-wal");
    int n = 0;
    // The file and the log at a fresh name, as nothing has read them yet.
    const auto copied = [&](const std::optional<std::string>& with_log) {
        const fs::path copy = dir / ("copy" + std::to_string(n++));
        test::write_file(copy, file);
        if (with_log) {
            test::write_file(copy.string() + "-wal", *with_log);
        }
        return copy;
    };
    const std::string committed =
        seen_through(Connection::open(copied(log), SQLITE_OPEN_READWRITE));
    const std::string file_alone =
        seen_through(Connection::open(copied(std::nullopt), SQLITE_OPEN_READWRITE));
    ASSERT_TRUE(committed.ends_with(" pages, 1 rows")) << committed;
    ASSERT_TRUE(file_alone.ends_with(" pages, 0 rows")) << file_alone;
    struct Case {
        std::string name;
        std::function<void(std::string&)> forge;
        std::string seen;
    };
    const std::vector<Case> cases{
        {"as written", [](std::string&) {}, committed},
        {"another format version", forge_version, "error: unable to open database file"},
        {"a commit claiming 2^31 pages", [](std::string& l) { forge_length(l, 0x80000000U); },
         committed},
        // SQLite reads no further than a log's header when there is nothing
        // after it.
        {"a header alone of another format version",
         [](std::string& l) {
             l.resize(32);
             forge_version(l);
         },
         file_alone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string forged = log;
        c.forge(forged);
        EXPECT_EQ(seen_through(Connection::open(copied(forged), SQLITE_OPEN_READWRITE)), c.seen);
        EXPECT_EQ(seen_through(open_view(copied(forged), false)), c.seen);
    }
}

// A connection through the view that may change pages keeps every change in
// memory: the file and everything beside it stay as they were.
TEST(View, ChangesOnAConnectionThatMayChangeStayInMemory) {
    const test::TempDir dir;
    const fs::path path = dir / "old.db";
    made(path,
         "PRAGMA journal_mode = WAL; CREATE TABLE mine (x, y); INSERT INTO mine VALUES (1, 2)");
    const auto before = files_of(path);
    auto view = open_view(path, true);
    ASSERT_TRUE(view) << view.error().message();
    ASSERT_TRUE(view->execute("BEGIN; ALTER TABLE mine ADD COLUMN z; CREATE TABLE more (k); "
                              "INSERT INTO more VALUES (randomblob(100000))"));
    EXPECT_EQ(count_of(*view, "SELECT count(*) FROM more"), 1);
    EXPECT_EQ(count_of(*view, "SELECT count(z) + count(*) FROM mine"), 1);
    const auto commit = view->execute("COMMIT");
    EXPECT_FALSE(commit);
    EXPECT_EQ(files_of(path), before);
}

} // namespace
} // namespace tavelark::core::sqlite
