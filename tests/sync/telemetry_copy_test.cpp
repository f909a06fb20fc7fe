/*
 * Checks which files `check_telemetry_copy_header` accepts and the exact message for each one it
 * refuses. Each case builds its file at the same path, either a real database, often lengthened,
 * cut or patched afterwards, or something that is no database. The loop clears the path, builds,
 * judges and compares, filling page counts measured while building into the expected message.
 */
#include "sync/telemetry_copy.hpp"

#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tavelark::sync {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A database as SQLite writes it: a table of a few rows in pages of
// `page_size` bytes; returns its number of pages.
std::uint64_t make_database(const fs::path& path, int page_size) {
    auto connection = telemetry::test::raw(path);
    // Has to come before the first table: SQLite settles the page size when it creates the
    // database.
    telemetry::test::exec(connection, fmt::format("PRAGMA page_size = {}", page_size));
    telemetry::test::exec(connection, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a'), ('b')");
    // A database file is a whole number of pages, so the division leaves no rest: 8192 bytes at
    // 4096 are 2 pages.
    return fs::file_size(path) / static_cast<std::uint64_t>(page_size);
}

// `bytes` written over the file at `offset`.
void patch(const fs::path& path, std::streamoff offset, const std::string& bytes) {
    // Opening with `in` as well as `out` keeps the content; `out` alone would empty the file
    // first.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A pulled copy passes only when its header accounts for its length: junk
// after the last page, a file grown by `truncate` or made of zeros, and a
// header that is not SQLite's are refused before anything reads the file.
TEST(TelemetryCopyHeader, PassesOnlyAFileWhoseHeaderAccountsForItsLength) {
    const TempDir dir;
    const fs::path copy = dir / "telemetry.db";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string why; ///< empty: it passes; "{pages}" filled in
    };
    // Set by the `make` functions through their reference capture, so it is read only after `make`
    // has run. Cases that do not set it have no placeholder in their message.
    std::uint64_t pages = 0;
    const Case cases[] = {
        {"a database as SQLite writes it", [&] { pages = make_database(copy, 4096); }, ""},
        {"pages of 65536 bytes, written as 1", [&] { pages = make_database(copy, 65536); }, ""},
        {"an empty file", [&] { write_file(copy, ""); }, ""},
        {"a page of junk after the last",
         [&] {
             pages = make_database(copy, 4096);
             std::ofstream(copy, std::ios::app | std::ios::binary) << std::string(4096, 'j');
         },
         "its header counts {pages} pages of 4096 bytes, {bytes} bytes, but the file is "
         "{bytes_and_page} bytes"},
        {"a database grown to 4 GiB by truncate",
         [&] {
             pages = make_database(copy, 4096);
             // The suffix keeps the shift in 64 bits: the result, 4294967296, does not fit a
             // 32-bit `int`.
             fs::resize_file(copy, 4ULL << 30);
         },
         "its header counts {pages} pages of 4096 bytes, {bytes} bytes, but the file is "
         "4294967296 bytes"},
        {"4 GiB of zeros",
         [&] {
             write_file(copy, "");
             fs::resize_file(copy, 4ULL << 30);
         },
         "no SQLite header: it is not a database"},
        {"50 bytes of a header",
         [&] {
             make_database(copy, 4096);
             fs::resize_file(copy, 50);
         },
         "it ends inside the database header (50 bytes)"},
        {"a page size of 1000",
         [&] {
             make_database(copy, 4096);
             // The header stores the page size at offset 16, high byte first: 0x03e8 is 1000,
             // which is not a power of two. The two bytes cannot hold 65536, hence the 1 in the
             // case above.
             patch(copy, 16, std::string("\x03\xe8", 2));
         },
         "its header's page size 1000 is not one SQLite writes"},
        {"a page count another version wrote",
         [&] {
             make_database(copy, 4096);
             // The field at 92 repeats the file's change counter as of the last time the page
             // count was written. Once the two differ, the count cannot be relied on.
             patch(copy, 92, std::string("\x7f\x7f\x7f\x7f", 4));
         },
         "its header's page count is not current"},
        {"a folder", [&] { fs::create_directories(copy); }, "Is a directory (os error 21)"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a file, a folder or a FIFO; `remove_all` clears any of
        // them and accepts a path that does not exist.
        fs::remove_all(copy);
        c.make();
        const auto judged = check_telemetry_copy_header(copy);
        if (c.why.empty()) {
            EXPECT_TRUE(judged) << judged.error().message();
            continue;
        }
        // Stops the test here, as the checks below read the error.
        ASSERT_FALSE(judged);
        std::string why = c.why;
        // The closing brace keeps `{bytes}` from matching inside `{bytes_and_page}`, so the order
        // of the keys does not matter. With 2 pages they become 8192 and 12288. The fixed 4096
        // holds because only cases with that page size use placeholders.
        for (const auto& [key, value] : {std::pair<std::string, std::uint64_t>{"{pages}", pages},
                                         {"{bytes_and_page}", pages * 4096 + 4096},
                                         {"{bytes}", pages * 4096}}) {
            if (const auto at = why.find(key); at != std::string::npos) {
                why.replace(at, key.size(), std::to_string(value));
            }
        }
        EXPECT_EQ(judged.error().kind, SyncError::Kind::TelemetryCopy);
        EXPECT_EQ(judged.error().message(),
                  copy.string() + ": not a usable telemetry copy: " + why);
    }
}

} // namespace
} // namespace tavelark::sync
