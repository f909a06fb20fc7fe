// Which read file an output names, with the output and the read files
// spelled through every kind of link, and chart names that do not exist
// yet: the guard alone, on files and links made by the test.

#include "cli/output_guard.hpp"

#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;

TEST(OutputGuard, NamesAReadFileThroughLinksAndChartNamesThatDoNotExistYet) {
    const test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    test::write_file(base / "song" / "chart.json", "{}");
    test::write_file(base / "song" / "chart.v2.json", "{}");
    test::write_file(base / "song" / "song.wav", "RIFF");
    test::write_file(base / "store" / "telemetry.db", "SQLite");
    test::write_file(base / "logs" / "s1.jsonl", "{}");
    fs::create_directory(base / "outside");
    fs::create_symlink(base / "store" / "telemetry.db-wal", base / "to wal");
    fs::create_symlink("store/telemetry.db-shm", base / "to shm");
    fs::create_symlink("chain b", base / "chain a");
    fs::create_symlink("store/telemetry.db-journal", base / "chain b");
    fs::create_symlink("store", base / "store link");
    fs::create_symlink("store/telemetry.db", base / "db link");
    fs::create_symlink("song/chart.v9.json", base / "to version");
    fs::create_symlink("song", base / "song link");
    fs::create_symlink("song link/chart-active.json", base / "to pointer");
    fs::create_symlink("../outside/x.json", base / "song" / "chart.v5.json");
    fs::create_symlink("song/song.wav", base / "to audio");
    fs::create_symlink("logs/s1.jsonl", base / "to log");
    fs::create_symlink("loop", base / "loop");
    fs::create_symlink("ping", base / "pong");
    fs::create_symlink("pong", base / "ping");

    struct Case {
        std::string name;
        fs::path output;
        std::optional<ReadFile> want;
        bool store_through_link = false;
    };
    const std::vector<Case> cases = {
        {"a new file elsewhere", "out.json", std::nullopt},
        {"a new file in the song folder", "song/dossier-medium.json", std::nullopt},
        {"the chart", "song/chart.json", ReadFile::Chart},
        {"another version", "song/chart.v2.json", ReadFile::Chart},
        {"a version that does not exist yet", "song/chart.v7.json", ReadFile::Chart},
        {"the pointer, before there is one", "song/chart-active.json", ReadFile::Chart},
        {"the chart's side file", "song/chart.context.json", ReadFile::Chart},
        {"a version's side file", "song/chart.v2.context.json", ReadFile::Chart},
        {"no version name", "song/chart.v0.json", std::nullopt},
        {"the side file of no chart", "song/notes.context.json", std::nullopt},
        {"a version spelled with .", "song/./chart.v4.json", ReadFile::Chart},
        {"a dangling link to a version", "to version", ReadFile::Chart},
        {"a version through a linked song folder", "song link/chart.v3.json", ReadFile::Chart},
        {"a link to a linked folder's pointer", "to pointer", ReadFile::Chart},
        {"a chart name's link", "song/chart.v5.json", ReadFile::Chart},
        {"where a chart name's link leads", "outside/x.json", ReadFile::Chart},
        {"the store", "store/telemetry.db", ReadFile::Store},
        {"a link to the absent -wal", "to wal", ReadFile::Store},
        {"a relative link to the absent -shm", "to shm", ReadFile::Store},
        {"a chain to the absent -journal", "chain a", ReadFile::Store},
        {"-wal through a linked folder", "store link/telemetry.db-wal", ReadFile::Store},
        {"another database's -wal", "store/other.db-wal", std::nullopt},
        {"-wal beside the store a link names", "store/telemetry.db-wal", ReadFile::Store, true},
        {"the store a link names", "store/telemetry.db", ReadFile::Store, true},
        {"a link to the audio", "to audio", ReadFile::Audio},
        {"a link to a log read", "to log", ReadFile::Log},
        {"a log not read", "logs/s2.jsonl", std::nullopt},
        {"a link to itself", "loop", std::nullopt},
        {"links to each other", "ping", std::nullopt},
    };
    const test::ScopedCwd cwd(base);
    const std::vector<fs::path> logs = {base / "logs" / "s1.jsonl"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunInputs inputs{
            .chart = "song/chart.json",
            .audio = base / "song" / "song.wav",
            .store = c.store_through_link ? base / "db link" : base / "store" / "telemetry.db",
            .logs = logs,
        };
        EXPECT_EQ(read_file_named(c.output, inputs), c.want);
        EXPECT_EQ(names_chart_file(c.output, inputs.chart), c.want == ReadFile::Chart);
    }
    // Looking changed nothing.
    EXPECT_FALSE(fs::exists(base / "store" / "telemetry.db-wal"));
    EXPECT_FALSE(fs::exists(base / "song" / "chart.v9.json"));
    EXPECT_FALSE(fs::exists(base / "outside" / "x.json"));
}

TEST(OutputGuard, ABareChartNameGuardsTheWorkingFolder) {
    const test::TempDir dir;
    test::write_file(dir / "song" / "chart.json", "{}");
    const test::ScopedCwd cwd(dir / "song");
    EXPECT_TRUE(names_chart_file("chart.v8.json", "chart.json"));
    EXPECT_TRUE(names_chart_file("../song/chart-active.json", "chart.json"));
    EXPECT_FALSE(names_chart_file("../chart.v8.json", "chart.json"));
    EXPECT_FALSE(names_chart_file("dossier-medium.json", "chart.json"));
}

} // namespace
} // namespace tavelark::cli
