// The import stamp and the active chart of a song folder, as the library
// run reads them.

#include "library/run.hpp"

#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::library {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Sets the modification time of `path` itself (a link is not followed).
void set_mtime_ms(const fs::path& path, std::int64_t ms) {
    // Rounds the seconds towards minus infinity, because the nanosecond part of a timespec must
    // lie between 0 and 999,999,999. For -1 ms this gives second -1, and the line below gives (-1
    // + 1000) * 1000000 = 999,000,000 ns. Plain division would give second 0 and a negative
    // nanosecond part, which utimensat rejects.
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const timespec at{static_cast<time_t>(seconds),
                      static_cast<long>((ms - seconds * 1000) * 1000000)};
    const timespec times[2] = {at, at};
    // A failed ASSERT returns from this helper only, so the calling test still runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path << ": " << std::strerror(errno);
}

TEST(LibraryOldestFile, IsTheOldestEntryOfTheFolder) {
    // Handed in as the current time and expected back where no entry supplies a time, so the
    // result does not depend on the machine's clock.
    constexpr std::uint64_t now_ms = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::uint64_t want;
    };
    const std::vector<Case> cases = {
        {"missing folder", [](const fs::path&) {}, now_ms},
        {"empty folder", [](const fs::path& f) { fs::create_directories(f); }, now_ms},
        {"files and a folder alike",
         [](const fs::path& f) {
             write_file(f / "a", "a");
             fs::create_directories(f / "sub");
             set_mtime_ms(f / "a", 2'000'000);
             set_mtime_ms(f / "sub", 1'000'007);
         },
         1'000'007},
        {"a link's own time",
         [](const fs::path& f) {
             write_file(f / "a", "a");
             set_mtime_ms(f / "a", 5'000'000);
             fs::create_symlink("a", f / "link");
             // The link is older than its target, so reading the time through the link would give
             // 5,000,000 and fail.
             set_mtime_ms(f / "link", 3'000'000);
         },
         3'000'000},
        {"before 1970 does not count",
         [](const fs::path& f) {
             write_file(f / "old", "a");
             set_mtime_ms(f / "old", -5000);
         },
         now_ms},
        {"before 1970 beside a later file",
         [](const fs::path& f) {
             write_file(f / "old", "a");
             write_file(f / "new", "b");
             // -1 is the smaller value, so a plain minimum would pick it; times before 1970 have
             // to be left out before comparing.
             set_mtime_ms(f / "old", -1);
             set_mtime_ms(f / "new", 42);
         },
         42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // `f` does not exist until the case makes it, which is what the missing folder case relies
        // on.
        c.make(dir / "f");
        EXPECT_EQ(oldest_file_ms(dir / "f", now_ms), c.want);
    }
}

TEST(LibraryIndexedChart, ThePointerElseTheOnlyCandidate) {
    struct Case {
        const char* name;
        // The text of chart-active.json; with nullopt no such file is written.
        std::optional<std::string> pointer;
        std::vector<std::string> candidates;
        // nullopt here means a successful call that settles on no chart, which is not the same as
        // an error.
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"the pointer's version",
         R"({"active":"chart.v2.json"})",
         {"chart.json", "chart.v2.json"},
         "chart.v2.json"},
        {"no pointer, chart.json among others",
         std::nullopt,
         {"x.json", "chart.json"},
         "chart.json"},
        {"a pointer to a missing version",
         R"({"active":"chart.v3.json"})",
         {"chart.json", "chart.v2.json"},
         "chart.json"},
        {"only one candidate", std::nullopt, {"other.json"}, "other.json"},
        {"two candidates and no chart.json", std::nullopt, {"a.json", "b.json"}, std::nullopt},
        {"a pointer to a candidate that is no version",
         R"({"active":"a.json"})",
         {"a.json", "b.json"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.pointer) {
            write_file(dir / "chart-active.json", *c.pointer);
        }
        // The candidates are names only and are not created on disk, so the choice rests on this
        // list and the pointer. The outer result carries an error, the inner optional the absence
        // of a name, hence the two checks below.
        const auto got = indexed_chart_name(dir.path(), c.candidates);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
    // A FIFO as the pointer is no pointer, and is not waited on.
    TempDir dir;
    // Nobody opens the other end, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo((dir / "chart-active.json").c_str(), 0600), 0);
    const std::vector<std::string> both{"chart.json", "chart.v2.json"};
    const auto fifo = indexed_chart_name(dir.path(), both);
    ASSERT_TRUE(fifo) << fifo.error().message();
    EXPECT_EQ(*fifo, "chart.json");
    // A pointer past its limit is no song file: said, not taken for none.
    TempDir large;
    // One byte over the limit, the smallest size that must be refused. The blanks also hold no
    // JSON, so the error kind below shows that size was the reason.
    write_file(large / "chart-active.json", std::string(chart::pointer_size_limit + 1, ' '));
    const auto refused = indexed_chart_name(large.path(), both);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, chart::ChartIoError::Kind::TooLarge);
}

} // namespace
} // namespace tavelark::library
