// The context command run in-process on generated song folders: which side
// files each form writes, their chart hashes, its lines and statuses.

#include "audio/wav.hpp"
#include "chart/context.hpp"
#include "chart/io.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// The click generator and the WAV header both take this rate; if they differed, the clicks would
// fall at other times than the samples say.
constexpr std::uint32_t rate = 22050;

void write_song(const fs::path& path) {
    // The string is built from an iterator range, so the zero bytes that 16-bit audio is full of
    // are kept instead of ending the text early.
    const auto bytes = audio::wav_bytes16(synth::click_track(120.0, 3.0, rate), 1, rate);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

/// A chart naming `audio` whose easy difficulty has `events` notes half a
/// second apart and whose hard one has a chord and a note (two events).
std::string chart_text(int events, const std::string& audio = "song.wav") {
    std::vector<ChartNote> notes;
    for (int i = 0; i < events; ++i) {
        // Four events give notes at 0, 0.5, 1 and 1.5 seconds. No two share a time, so the number
        // of easy notes is also the number of easy events.
        notes.push_back({0.5 * i, 0});
    }
    // The hard notes at 1 and 1.002 lie 2 ms apart and count as one event, so every chart made
    // here yields `events` + 2 note contexts. The totals in the tests rest on that.
    return chart_json({.audio = audio,
                       .charts = {{.difficulty = "easy", .notes = notes},
                                  {.difficulty = "hard", .notes = {{1, 0}, {1.002, 3}, {2, 1}}}}});
}

/// The side file beside `chart`, checked against the chart it was made for.
void expect_side_file(const fs::path& chart, std::size_t easy_events) {
    SCOPED_TRACE(chart.string());
    const auto loaded = chart::load_chart_file(chart);
    // An ASSERT leaves only this helper, not the calling test, so a test goes on to its other side
    // files after one is found missing.
    ASSERT_TRUE(loaded);
    const fs::path side = chart::context_path(chart);
    ASSERT_TRUE(fs::exists(side));
    const auto context = chart::parse_context(read_file(side));
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->format, "tavelark.context/1");
    // The hash is taken from the chart as it is on disk now, so a test must not rewrite a chart
    // between running the command and calling this.
    EXPECT_EQ(context->chart_hash, chart::chart_hash(*loaded));
    ASSERT_EQ(context->tracks.size(), 2U);
    EXPECT_EQ(context->tracks.at("easy").size(), easy_events);
    EXPECT_EQ(context->tracks.at("hard").size(), 2U);
    // Beyond the fields checked one by one, the library's own loader must accept the side file for
    // this chart.
    EXPECT_TRUE(chart::load_context(chart, *loaded));
}

/// A song folder with chart.json (3 easy notes), chart.v1.json (4) and chart.v2.json (5).
fs::path versioned_song(const fs::path& folder) {
    // The three charts differ in their easy notes, so a total tells which were written: with the
    // two hard events each they give 5, 6 and 7 note contexts.
    write_song(folder / "song.wav");
    write_file(folder / "chart.json", chart_text(3));
    write_file(folder / "chart.v1.json", chart_text(4));
    write_file(folder / "chart.v2.json", chart_text(5));
    return folder;
}

TEST(ContextCommand, ANumberedVersionWritesEveryNumberedVersion) {
    TempDir dir;
    const fs::path song = versioned_song(dir / "song");
    const auto r = run_in_process({"context", (song / "chart.v2.json").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // 13 is (4 + 2) for chart.v1.json plus (5 + 2) for chart.v2.json; the plain chart would have
    // added 5.
    EXPECT_EQ(r.out, (song / "chart.v2.json").string() + ": 2 version(s), 13 note context(s)\n");
    EXPECT_EQ(r.err, "");
    expect_side_file(song / "chart.v1.json", 4);
    expect_side_file(song / "chart.v2.json", 5);
    EXPECT_FALSE(fs::exists(song / "chart.context.json"));
}

TEST(ContextCommand, ABareChartNameMeansTheWorkingFolder) {
    TempDir dir;
    const fs::path song = versioned_song(dir / "song");
    // Spawned: a bare name is found in the process's working folder.
    ProcessOptions in_song;
    in_song.cwd = song.string();
    // An empty home: models installed for real must not change the grid.
    fs::create_directories(dir / "home");
    in_song.env["HOME"] = (dir / "home").string();
    const auto r = run_cli({"context", "chart.v2.json"}, in_song);
    EXPECT_EQ(r.status, 0) << r.err;
    // The line repeats the chart name as it was typed, without the folder it was found in.
    EXPECT_EQ(r.out, "chart.v2.json: 2 version(s), 13 note context(s)\n");
    expect_side_file(song / "chart.v1.json", 4);
    expect_side_file(song / "chart.v2.json", 5);
}

TEST(ContextCommand, ThePlainChartComesAfterTheNumberedVersions) {
    TempDir dir;
    const fs::path song = versioned_song(dir / "song");
    fs::create_directories(song / "chart.v3.json"); // not a readable chart: skipped
    const auto r = run_in_process({"context", (song / "chart.json").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // 18 is the 13 of the numbered versions plus 3 + 2 for the plain chart. The folder named
    // chart.v3.json is neither counted nor turned into a failure.
    EXPECT_EQ(r.out, (song / "chart.json").string() + ": 3 version(s), 18 note context(s)\n");
    expect_side_file(song / "chart.json", 3);
    expect_side_file(song / "chart.v1.json", 4);
    expect_side_file(song / "chart.v2.json", 5);
}

TEST(ContextCommand, AllWalksTheSongFoldersInPathOrder) {
    TempDir dir;
    const fs::path songs = dir / "songs";
    versioned_song(songs / "a");
    write_song(songs / "b" / "song.wav");
    write_file(songs / "b" / "song.chart.json", chart_text(2));
    write_file(songs / "c" / "song.json", "{}");
    write_file(songs / "c" / "x.vocals.json", "{}");
    write_song(songs / "d" / "song.wav");
    // The audio file named here exists, so the failure comes from the path leaving the chart's
    // folder and not from a missing song.
    write_file(songs / "d" / "chart.json", chart_text(2, "../b/song.wav"));
    write_file(songs / "loose.json", "{}");

    const auto r = run_in_process({"context", "--all", songs.string()});
    // One failed folder is enough for status 1, though the other folders are still written.
    EXPECT_EQ(r.status, 1);
    // Folder a counts only its numbered versions, and b has 2 + 2 contexts. Folder c holds JSON
    // but no chart, d fails, and loose.json lies outside any song folder and enters no count.
    EXPECT_EQ(r.out, (songs / "a").string() + ": 2 version(s), 13 note context(s)\n" +
                         (songs / "b").string() + ": 1 version(s), 4 note context(s)\n" +
                         "\n2 song(s) written, 1 without a chart, 1 failed\n");
    EXPECT_EQ(r.err, (songs / "d").string() +
                         ": audio path `../b/song.wav` is not allowed: path must stay inside the "
                         "chart directory\n");
    expect_side_file(songs / "a" / "chart.v1.json", 4);
    expect_side_file(songs / "a" / "chart.v2.json", 5);
    EXPECT_FALSE(fs::exists(songs / "a" / "chart.context.json"));
    expect_side_file(songs / "b" / "song.chart.json", 2);
    EXPECT_FALSE(fs::exists(songs / "d" / "chart.context.json"));
}

TEST(ContextCommand, AllOnAMissingOrEmptySongsDirectory) {
    TempDir dir;
    const auto missing = run_in_process({"context", "--all", (dir / "nowhere").string()});
    // Status 2 marks a songs directory that cannot be listed at all, as against 1 when a song
    // inside it fails; no summary is printed then.
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "cannot list `" + (dir / "nowhere").string() +
                               "`: No such file or directory (os error 2)\n");

    write_file(dir / "chart.json", "{}");
    const auto file = run_in_process({"context", "--all", (dir / "chart.json").string()});
    EXPECT_EQ(file.status, 2);
    EXPECT_EQ(file.err, "cannot list `" + (dir / "chart.json").string() +
                            "`: Not a directory (os error 20)\n");

    fs::create_directories(dir / "empty");
    const auto empty = run_in_process({"context", "--all", (dir / "empty").string()});
    // Having nothing to do is a success, and the summary still appears with its leading blank
    // line.
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "\n0 song(s) written, 0 without a chart, 0 failed\n");
    EXPECT_EQ(empty.err, "");
}

TEST(ContextCommand, OneChartFailsWithItsReason) {
    TempDir dir;
    write_song(dir / "sub" / "song.wav");
    write_file(dir / "text.wav", "not audio");
    // The song lies at sub/song.wav and this case expects status 0, so a backslash in the audio
    // path has to work as a folder separator.
    write_file(dir / "backslash.json", chart_text(2, R"(sub\\song.wav)"));
    write_file(dir / "absolute.json", chart_text(2, (dir / "sub" / "song.wav").string()));
    // This path resolves to a song inside the chart's folder and is refused all the same: the `..`
    // part is what counts, not where the path ends up.
    write_file(dir / "inside-out.json", chart_text(2, "sub/../sub/song.wav"));
    write_file(dir / "noise.json", chart_text(2, "text.wav"));
    write_file(dir / "broken.json", "{");
    write_file(dir / "lanes.json",
               chart_json({.audio = "sub/song.wav",
                           .charts = {{.difficulty = "easy", .notes = {{1, 7}}}}}));
    fs::create_directories(dir / "folder");

    struct Case {
        const char* chart;
        int status;
        std::string message; // after "{path}: "
    };
    // The successful cases report one version although the folder holds several other charts, so
    // unrelated names are not taken for versions of each other.
    const std::vector<Case> cases = {
        {"backslash.json", 0, "1 version(s), 4 note context(s)"},
        {"absolute.json", 1,
         fmt::format("audio path `{}` is not allowed: absolute paths are not allowed",
                     (dir / "sub" / "song.wav").string())},
        {"inside-out.json", 1,
         "audio path `sub/../sub/song.wav` is not allowed: path must stay inside the chart "
         "directory"},
        // The decoder's own message, once.
        {"noise.json", 1,
         fmt::format("cannot decode `{}`: Invalid data found when processing input\n",
                     (dir / "text.wav").string())},
        {"broken.json", 1,
         fmt::format("`{}` is not a valid chart file: ", (dir / "broken.json").string())},
        {"missing.json", 1, fmt::format("io error on `{}`: ", (dir / "missing.json").string())},
        {"folder", 1,
         fmt::format("io error on `{}`: Is a directory (os error 21)", (dir / "folder").string())},
        // No difficulty converts: a side file all the same, without tracks.
        {"lanes.json", 0, "1 version(s), 0 note context(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chart);
        const std::string path = (dir / c.chart).string();
        const auto r = run_in_process({"context", path});
        EXPECT_EQ(r.status, c.status);
        // Success reports on standard output and failure on standard error, so the expected status
        // picks the stream to read.
        const std::string& stream = c.status == 0 ? r.out : r.err;
        // Only the start is compared, because the broken and missing cases leave the parser's or
        // system's own wording after the colon open.
        EXPECT_TRUE(stream.starts_with(path + ": " + c.message)) << stream;
        // A side file must exist exactly when the command succeeded; a failed chart leaves none.
        EXPECT_EQ(fs::exists(chart::context_path(dir / c.chart)), c.status == 0);
    }
    // The second closing brace ends the whole document, so this also pins `tracks` as its last
    // member.
    EXPECT_NE(read_file(dir / "lanes.context.json").find(R"("tracks":{}})"), std::string::npos);

    const auto root = run_in_process({"context", "/"});
    EXPECT_EQ(root.status, 1);
    EXPECT_EQ(root.err, "/: a chart needs a folder\n");
}

TEST(ContextCommand, AFailedWriteStopsTheBuildAndKeepsWhatWasWritten) {
    TempDir dir;
    const fs::path song = versioned_song(dir / "song");
    // A folder with something in it occupies the side file's path, so a file cannot be moved onto
    // it, nor can it be removed as an empty folder.
    fs::create_directories(song / "chart.v2.context.json" / "taken");
    const auto r = run_in_process({"context", (song / "chart.json").string()});
    EXPECT_EQ(r.status, 1);
    // The first version was written by then, yet no success line is printed for a build that stops
    // midway.
    EXPECT_EQ(r.out, "");
    // The message names the chart asked for first, then the version whose side file could not be
    // written.
    EXPECT_TRUE(r.err.starts_with((song / "chart.json").string() + ": cannot write beside `" +
                                  (song / "chart.v2.json").string() + "`: "))
        << r.err;
    // Versions are written in the order v1, v2, plain: v1 is finished before the failure, and
    // chart.json is never reached.
    expect_side_file(song / "chart.v1.json", 4);
    EXPECT_FALSE(fs::exists(song / "chart.context.json"));
    EXPECT_FALSE(fs::exists(song / "chart.v2.context.part"));
}

TEST(ContextLibrary, KeepsTheChartsWhoseSideFileMatches) {
    TempDir dir;
    const fs::path song = versioned_song(dir / "song");
    // Naming the plain chart gives all three charts a side file; naming a numbered one would leave
    // chart.json without.
    const auto built = run_in_process({"context", (song / "chart.json").string()});
    ASSERT_EQ(built.status, 0) << built.err;
    write_file(song / "chart.v1.json", chart_text(6)); // its side file is stale now
    write_file(song / "song.json", "{}");

    const auto charts = chart::load_library(song);
    // This must be an ASSERT, since the lines below index both entries. The changed chart.v1.json
    // drops out, and song.json is not listed either.
    ASSERT_EQ(charts.size(), 2U);
    // The library lists the plain chart ahead of the numbered one, the reverse of the order in
    // which the command writes them.
    EXPECT_EQ(charts[0].path, song / "chart.json");
    EXPECT_EQ(charts[0].context.tracks.at("easy").size(), 3U);
    EXPECT_EQ(charts[1].path, song / "chart.v2.json");
}

} // namespace
} // namespace tavelark::test
