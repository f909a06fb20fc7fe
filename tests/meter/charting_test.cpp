/*
 * Runs write_generated_chart end to end on a real analysis. A synthetic drum loop is written as a
 * WAV file, decoded and analyzed, and the resulting song is then charted into a temporary
 * directory. The tests compare the returned value with the files left on disk, once where
 * everything succeeds and once for three ways of failing. Chart and context succeed or fail
 * separately, so a result is checked on two levels.
 */
#include "meter/charting.hpp"

#include "audio/wav.hpp"
#include "chart/context.hpp"
#include "chart/io.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavelark::meter {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Twelve seconds of a drum loop at 120 per minute, decoded from its file as
// `demo` charts the songs it wrote.
AnalyzedSong drum_song(const fs::path& path) {
    // The rate given to the synthesizer and to the WAV bytes must agree; the first test also
    // expects it back in audio_trim.
    const auto bytes = audio::wav_bytes16(test::synth::drum_loop(120.0, 12.0, 22050), 1, 22050);
    test::write_file(path, std::string(bytes.begin(), bytes.end()));
    const auto decoded = decode_for_analysis(path);
    // ASSERT_ macros return void, so they cannot be used in a function that returns a song. A
    // failed decode is recorded here, and the empty song below lets the caller carry on.
    EXPECT_TRUE(decoded) << decoded.error().message();
    return decoded ? analyze_decoded(path, *decoded, ml::production_registry(), std::nullopt,
                                     [](const AnalysisEvent&) {})
                   : AnalyzedSong{};
}

TEST(WriteGeneratedChart, WritesTheChartAndItsContextBesideIt) {
    TempDir dir;
    const AnalyzedSong song = drum_song(dir / "song.wav");
    const auto written =
        write_generated_chart(song, {"My Song", "Artist", "song.wav"}, dir / "mine.json", 4242);
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_TRUE(written->context) << written->context.error().message();
    // Only the last extension is replaced: mine.json gives mine.context.json, and song.chart.json
    // gives song.chart.context.json.
    EXPECT_EQ(*written->context, dir / "mine.context.json");

    auto chart = chart::load_chart_file(dir / "mine.json");
    ASSERT_TRUE(chart) << chart.error().message();
    // Equal hashes show that the chart read back from disk matches the one returned in memory.
    EXPECT_EQ(chart::chart_hash(*chart), chart::chart_hash(written->chart));
    EXPECT_EQ(chart->song.title, "My Song");
    EXPECT_EQ(chart->song.artist, "Artist");
    EXPECT_EQ(chart->song.audio, "song.wav");
    ASSERT_TRUE(chart->audio_trim);
    EXPECT_EQ(chart->audio_trim->priming_samples, 0U);
    EXPECT_EQ(chart->audio_trim->sample_rate, 22050U);
    // Stops the test before charts[3] could index past the end.
    ASSERT_EQ(chart->charts.size(), 4U);
    EXPECT_FALSE(chart->charts[3].notes.empty());
    // The side file was made for this very chart.
    EXPECT_TRUE(chart::load_context(dir / "mine.json", *chart));
}

TEST(WriteGeneratedChart, ReportsEachFailure) {
    TempDir dir;
    const AnalyzedSong song = drum_song(dir / "song.wav");

    // A blank title fails the chart's own validation: nothing is written.
    const auto blank =
        write_generated_chart(song, {" ", "Artist", "song.wav"}, dir / "c.json", 4242);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, ChartingError::Kind::Invalid);
    EXPECT_TRUE(blank.error().message().starts_with(
        "generated chart failed its own validation \u2014 this is a bug:\n"
        "  error: song.title: title must not be empty"))
        << blank.error().message();
    EXPECT_FALSE(fs::exists(dir / "c.json"));
    EXPECT_FALSE(fs::exists(dir / "c.context.json"));

    // The directory "no" is never created, so the chart passes validation and fails only when it
    // is written.
    const auto unwritable =
        write_generated_chart(song, {"Song", "Artist", "song.wav"}, dir / "no" / "c.json", 4242);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind, ChartingError::Kind::Write);
    // Only the prefix is compared, which leaves the reason after the last colon open.
    EXPECT_TRUE(unwritable.error().message().starts_with(
        fmt::format("cannot write chart: io error on `{}`: ", (dir / "no" / "c.json").string())))
        << unwritable.error().message();

    // A side file that cannot replace what lies in its place leaves the chart written.
    fs::create_directories(dir / "song.chart.context.json" / "x");
    // The directory made above holds an entry, so a file cannot take its place at the context
    // path.
    const auto no_context =
        write_generated_chart(song, {"Song", "Artist", "song.wav"}, dir / "song.chart.json", 4242);
    ASSERT_TRUE(no_context) << no_context.error().message();
    EXPECT_FALSE(no_context->context);
    EXPECT_TRUE(fs::exists(dir / "song.chart.json"));
}

} // namespace
} // namespace tavelark::meter
