// Charting a song file (`generate`) in-process, and `demo` through the built
// program: its files, lines and statuses.

#include "audio/wav.hpp"
#include "chart/context.hpp"
#include "chart/io.hpp"
#include "chart/validate.hpp"
#include "cli/commands.hpp"
#include "cli/generate.hpp"
#include "support/process.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Twelve seconds of a drum loop at 120 per minute.
void write_song(const fs::path &path) {
    const auto samples = synth::drum_loop(120.0, 12.0, 22050);
    const auto bytes = audio::wav_bytes16(samples, 1, 22050);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome generate_song(const fs::path &audio, const std::optional<std::string> &title,
                      const std::optional<fs::path> &chart = std::nullopt) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = cli::generate(audio, title, "Artist", chart, out, err);
    return {status, out.str(), err.str()};
}

// What `generate` prints for the chart it wrote at `chart`: the context
// line, "Generated" with the song's tempo and length, one line per difficulty.
std::string report_for(const fs::path &chart, const std::string &seconds) {
    auto file = chart::load_chart_file(chart);
    EXPECT_TRUE(file) << file.error().message();
    if (!file) {
        return {};
    }
    std::string text =
        fmt::format("Context   `{}`\nGenerated `{}` \u2014 {:.1f} BPM, {} s\n",
                    chart::context_path(chart).string(), chart.string(), file->song.bpm, seconds);
    for (const auto &def : file->charts) {
        text += fmt::format("  {:<8} {:>5} notes, {:>2} phrases\n", core::name(def.difficulty),
                            def.notes.size(), def.phrases.size());
    }
    return text;
}

TEST(Generate, WritesTheChartAndItsContextBesideTheSong) {
    TempDir dir;
    write_song(dir / "song.wav");
    const auto r = generate_song(dir / "song.wav", std::nullopt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "analyzing 12 s of audio at 22050 Hz\u2026\n");
    EXPECT_EQ(r.out, report_for(dir / "song.chart.json", "12"));

    auto chart = chart::load_chart_file(dir / "song.chart.json");
    ASSERT_TRUE(chart) << chart.error().message();
    EXPECT_EQ(chart->song.title, "song");
    EXPECT_EQ(chart->song.artist, "Artist");
    EXPECT_EQ(chart->song.audio, "song.wav");
    ASSERT_TRUE(chart->audio_trim);
    EXPECT_EQ(chart->audio_trim->priming_samples, 0U);
    EXPECT_EQ(chart->audio_trim->sample_rate, 22050U);
    ASSERT_EQ(chart->charts.size(), 4U);
    EXPECT_FALSE(chart->charts[3].notes.empty());
    // The side file was made for this very chart.
    EXPECT_TRUE(chart::load_context(dir / "song.chart.json", *chart));

    // A title given and a chart path of its own.
    const auto titled = generate_song(dir / "song.wav", "My Song", dir / "mine.json");
    ASSERT_EQ(titled.status, 0) << titled.err;
    EXPECT_EQ(titled.out, report_for(dir / "mine.json", "12"));
    EXPECT_EQ(chart::load_chart_file(dir / "mine.json")->song.title, "My Song");
}

TEST(Generate, ReportsEachFailureWithItsStatus) {
    TempDir dir;
    write_song(dir / "song.wav");

    const auto missing = generate_song(dir / "none.wav", std::nullopt);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("none.wav"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(dir / "none.chart.json"));

    // A blank title fails the chart's own validation: nothing is written.
    const auto blank = generate_song(dir / "song.wav", " ");
    EXPECT_EQ(blank.status, 1);
    EXPECT_EQ(blank.out, "");
    EXPECT_NE(blank.err.find("generated chart failed its own validation \u2014 this is a bug:\n"
                             "  error: song.title: title must not be empty\n"),
              std::string::npos)
        << blank.err;
    EXPECT_FALSE(fs::exists(dir / "song.chart.json"));

    const auto unwritable = generate_song(dir / "song.wav", std::nullopt, dir / "no" / "c.json");
    EXPECT_EQ(unwritable.status, 2);
    EXPECT_EQ(unwritable.out, "");
    EXPECT_NE(unwritable.err.find(fmt::format("cannot write chart: io error on `{}`: ",
                                              (dir / "no" / "c.json").string())),
              std::string::npos)
        << unwritable.err;

    // A side file that cannot replace what lies in its place is only reported.
    fs::create_directories(dir / "song.chart.context.json" / "x");
    const auto no_context = generate_song(dir / "song.wav", std::nullopt);
    EXPECT_EQ(no_context.status, 0);
    EXPECT_NE(no_context.err.find("context sidecar not written: "), std::string::npos)
        << no_context.err;
    EXPECT_EQ(no_context.out.rfind("Generated `", 0), 0U) << no_context.out;
    EXPECT_TRUE(fs::exists(dir / "song.chart.json"));
}

std::set<double> times_of(const chart::ChartDef &def) {
    std::set<double> out;
    for (const auto &n : def.notes) {
        out.insert(n.time);
    }
    return out;
}

void expect_playable_chart(const fs::path &path) {
    SCOPED_TRACE(path.filename().string());
    auto chart = chart::load_chart_file(path);
    ASSERT_TRUE(chart) << chart.error().message();
    for (const auto &issue : chart->validate()) {
        EXPECT_NE(issue.severity, chart::Severity::Error) << issue.display();
    }
    ASSERT_EQ(chart->charts.size(), 4U);
    std::vector<std::set<double>> times;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto &def = chart->charts[i];
        EXPECT_EQ(def.difficulty, core::all_difficulties[i]);
        EXPECT_EQ(def.lanes, 5);
        EXPECT_FALSE(def.notes.empty());
        times.push_back(times_of(def));
    }
    for (std::size_t i = 0; i + 1 < 4; ++i) {
        EXPECT_TRUE(std::ranges::includes(times[i + 1], times[i])) << i;
    }
    const auto &easy = chart->charts[0];
    EXPECT_EQ(times[0].size(), easy.notes.size()); // no chords
    for (const auto &n : easy.notes) {
        EXPECT_LE(n.lane, 2);
        EXPECT_FALSE(n.hopo);
    }
    EXPECT_TRUE(chart::load_context(path.parent_path() / path.filename(), *chart));
}

TEST(DemoCommand, RendersAndChartsBothSongsTheSameEveryTime) {
    TempDir dir;
    const fs::path a = dir / "a";
    const auto first = run_cli({"demo", "--out-dir", a.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "rendering \"Circuit Breaker\" by The Null Pointers\u2026\n"
                         "analyzing 66 s of audio at 44100 Hz\u2026\n"
                         "rendering \"Solder Groove\" by The Null Pointers\u2026\n"
                         "analyzing 70 s of audio at 44100 Hz\u2026\n");
    EXPECT_EQ(first.out,
              fmt::format("Wrote `{}` (66 s)\n", (a / "circuit-breaker.wav").string()) +
                  report_for(a / "circuit-breaker.chart.json", "66") +
                  fmt::format("Wrote `{}` (70 s)\n", (a / "solder-groove.wav").string()) +
                  report_for(a / "solder-groove.chart.json", "70"));

    // 16-bit mono after a 44-byte header.
    EXPECT_EQ(fs::file_size(a / "circuit-breaker.wav"), 44U + 2U * 2'899'575U);
    EXPECT_EQ(fs::file_size(a / "solder-groove.wav"), 44U + 2U * 3'079'330U);
    const std::vector<std::string> names{
        "circuit-breaker.wav", "circuit-breaker.chart.json", "circuit-breaker.chart.context.json",
        "solder-groove.wav",   "solder-groove.chart.json",   "solder-groove.chart.context.json"};
    std::vector<std::string> before;
    for (const auto &name : names) {
        before.push_back(read_file(a / name));
    }
    expect_playable_chart(a / "circuit-breaker.chart.json");
    expect_playable_chart(a / "solder-groove.chart.json");
    EXPECT_EQ(chart::load_chart_file(a / "solder-groove.chart.json")->song.title, "Solder Groove");

    // A second run reuses the folder and writes the same bytes again.
    for (const auto &name : names) {
        fs::remove(a / name);
        if (name.ends_with(".json")) {
            write_file(a / name, "stale");
        }
    }
    const auto second = run_cli({"demo", "--out-dir", a.string()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(read_file(a / names[i]), before[i]);
    }
}

TEST(DemoCommand, WritesIntoSongsBuiltinByDefault) {
    TempDir dir;
    ProcessOptions in_dir;
    in_dir.cwd = dir.path().string();
    const auto r = run_cli({"demo"}, in_dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Wrote `songs/builtin/circuit-breaker.wav` (66 s)\n", 0), 0U) << r.out;
    EXPECT_TRUE(fs::exists(dir / "songs" / "builtin" / "solder-groove.chart.json"));
}

TEST(DemoCommand, StopsAtTheFirstFailure) {
    TempDir dir;
    write_file(dir / "file", "x");
    const auto blocked = run_cli({"demo", "--out-dir", (dir / "file" / "sub").string()});
    EXPECT_EQ(blocked.status, 2);
    EXPECT_EQ(blocked.out, "");
    EXPECT_EQ(
        blocked.err.rfind(fmt::format("cannot create `{}`: ", (dir / "file" / "sub").string()), 0),
        0U)
        << blocked.err;

    // The second song's WAV cannot be written: the first song stays charted.
    fs::create_directories(dir / "out" / "solder-groove.wav");
    const auto second = run_cli({"demo", "--out-dir", (dir / "out").string()});
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(fs::exists(dir / "out" / "circuit-breaker.chart.json"));
    EXPECT_NE(second.err.find(
                  fmt::format("cannot write `{}`: ", (dir / "out" / "solder-groove.wav").string())),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("solder-groove.chart.json"), std::string::npos);

    // A chart that cannot be written ends the command with the generator's status.
    fs::create_directories(dir / "c" / "circuit-breaker.chart.json" / "x");
    const auto chart = run_cli({"demo", "--out-dir", (dir / "c").string()});
    EXPECT_EQ(chart.status, 2);
    EXPECT_TRUE(fs::exists(dir / "c" / "circuit-breaker.wav"));
    EXPECT_FALSE(fs::exists(dir / "c" / "solder-groove.wav"));
    EXPECT_NE(chart.err.find("cannot write chart: "), std::string::npos) << chart.err;
}

} // namespace
} // namespace tavelark::test
