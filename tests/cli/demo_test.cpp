// `demo` run in-process: its files, lines and statuses. The charting of one
// song, with its failures, is tested in the meter tests.

#include "audio/wav.hpp"
#include "chart/context.hpp"
#include "chart/io.hpp"
#include "chart/validate.hpp"
#include "cli/commands.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// What `demo` prints for a chart it wrote at `chart`: the context
// line, "Generated" with the song's tempo and length, one line per difficulty.
std::string report_for(const fs::path& chart, const std::string& seconds) {
    auto file = chart::load_chart_file(chart);
    EXPECT_TRUE(file) << file.error().message();
    // EXPECT_TRUE does not stop the function, so this return keeps a failed load from being
    // dereferenced. The caller's comparison then fails on the empty text.
    if (!file) {
        return {};
    }
    // Tempo and counts are read back from the chart on disk, so the report is held to what was
    // really written. Only the length in seconds comes from the caller.
    std::string text =
        fmt::format("Context   `{}`\nGenerated `{}` \u2014 {:.1f} BPM, {} s\n",
                    chart::context_path(chart).string(), chart.string(), file->song.bpm, seconds);
    // The columns are fixed: names are padded on the right to 8, note counts on the left to 5 and
    // phrase counts to 2, so 42 notes print as three spaces and `42`.
    for (const auto& def : file->charts) {
        text += fmt::format("  {:<8} {:>5} notes, {:>2} phrases\n", core::name(def.difficulty),
                            def.notes.size(), def.phrases.size());
    }
    return text;
}

// Gives the distinct note times in rising order. Notes of one chord share a time and collapse into
// one entry, which the chord check relies on, and the order is what `std::ranges::includes`
// requires.
std::set<double> times_of(const chart::ChartDef& def) {
    std::set<double> out;
    for (const auto& n : def.notes) {
        out.insert(n.time);
    }
    return out;
}

// An ASSERT in here returns from this helper only; the calling test runs on with its failure
// recorded.
void expect_playable_chart(const fs::path& path) {
    SCOPED_TRACE(path.filename().string());
    auto chart = chart::load_chart_file(path);
    ASSERT_TRUE(chart) << chart.error().message();
    // Issues of lesser severity are let through; only an Error makes the chart unplayable.
    for (const auto& issue : chart->validate()) {
        EXPECT_NE(issue.severity, chart::Severity::Error) << issue.display();
    }
    // This must be fatal, as the loops below index four difficulties.
    ASSERT_EQ(chart->charts.size(), 4U);
    std::vector<std::set<double>> times;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& def = chart->charts[i];
        EXPECT_EQ(def.difficulty, core::all_difficulties[i]);
        EXPECT_EQ(def.lanes, 5);
        EXPECT_FALSE(def.notes.empty());
        times.push_back(times_of(def));
    }
    // Each difficulty must hold all the times of the one before it. The doubles are compared
    // exactly, so a harder chart has to carry the very same values, not close ones.
    for (std::size_t i = 0; i + 1 < 4; ++i) {
        EXPECT_TRUE(std::ranges::includes(times[i + 1], times[i])) << i;
    }
    const auto& easy = chart->charts[0];
    // Ten notes with one two-note chord among them would give only nine distinct times.
    EXPECT_EQ(times[0].size(), easy.notes.size()); // no chords
    for (const auto& n : easy.notes) {
        // Lanes count from 0, so easy keeps to the first three of the five lanes.
        EXPECT_LE(n.lane, 2);
        EXPECT_FALSE(n.hopo);
    }
    EXPECT_TRUE(chart::load_context(path.parent_path() / path.filename(), *chart));
}

TEST(DemoCommand, RendersAndChartsBothSongsTheSameEveryTime) {
    TempDir dir;
    const fs::path a = dir / "a";
    const auto first = run_in_process({"demo", "--out-dir", a.string()});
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
    // 3'079'330 frames at 44100 Hz are about 69.83 s, reported as 70 s; the first song's 2'899'575
    // are 65.75 s, reported as 66 s.
    EXPECT_EQ(fs::file_size(a / "solder-groove.wav"), 44U + 2U * 3'079'330U);
    const std::vector<std::string> names{
        "circuit-breaker.wav", "circuit-breaker.chart.json", "circuit-breaker.chart.context.json",
        "solder-groove.wav",   "solder-groove.chart.json",   "solder-groove.chart.context.json"};
    // Kept in the order of `names`, because the second run is compared by the same index.
    std::vector<std::string> before;
    for (const auto& name : names) {
        before.push_back(read_file(a / name));
    }
    expect_playable_chart(a / "circuit-breaker.chart.json");
    expect_playable_chart(a / "solder-groove.chart.json");
    EXPECT_EQ(chart::load_chart_file(a / "solder-groove.chart.json")->song.title, "Solder Groove");

    // A second run reuses the folder and writes the same bytes again.
    for (const auto& name : names) {
        // The WAVs are gone and the JSON files hold junk, so the second run must create the former
        // and replace the latter. Files left over from the first run could not pass for new ones.
        fs::remove(a / name);
        if (name.ends_with(".json")) {
            write_file(a / name, "stale");
        }
    }
    const auto second = run_in_process({"demo", "--out-dir", a.string()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(read_file(a / names[i]), before[i]);
    }
}

TEST(DemoCommand, WritesIntoSongsBuiltinByDefault) {
    TempDir dir;
    // Spawned: the default folder is relative to the working folder.
    ProcessOptions in_dir;
    in_dir.cwd = dir.path().string();
    // An empty home: models installed for real must not change the charts.
    fs::create_directories(dir / "home");
    in_dir.env["HOME"] = (dir / "home").string();
    const auto r = run_cli({"demo"}, in_dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // `rfind` with position 0 can match only at the start, so this is a prefix check. The path is
    // printed relative, as the default folder is.
    EXPECT_EQ(r.out.rfind("Wrote `songs/builtin/circuit-breaker.wav` (66 s)\n", 0), 0U) << r.out;
    EXPECT_TRUE(fs::exists(dir / "songs" / "builtin" / "solder-groove.chart.json"));
}

TEST(DemoCommand, StopsAtTheFirstFailure) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so `sub` cannot be created below it.
    write_file(dir / "file", "x");
    const auto blocked = run_in_process({"demo", "--out-dir", (dir / "file" / "sub").string()});
    EXPECT_EQ(blocked.status, 2);
    EXPECT_EQ(blocked.out, "");
    // Only the text up to the colon is fixed; the system's own reason follows.
    EXPECT_EQ(
        blocked.err.rfind(fmt::format("cannot create `{}`: ", (dir / "file" / "sub").string()), 0),
        0U)
        << blocked.err;

    // The second song's WAV cannot be written: the first song stays charted.
    fs::create_directories(dir / "out" / "solder-groove.wav");
    const auto second = run_in_process({"demo", "--out-dir", (dir / "out").string()});
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(fs::exists(dir / "out" / "circuit-breaker.chart.json"));
    EXPECT_NE(second.err.find(
                  fmt::format("cannot write `{}`: ", (dir / "out" / "solder-groove.wav").string())),
              std::string::npos)
        << second.err;
    // The second chart must not be mentioned at all: the run ends at its WAV, before charting.
    EXPECT_EQ(second.out.find("solder-groove.chart.json"), std::string::npos);

    // A chart that cannot be written ends the command with the generator's status.
    fs::create_directories(dir / "c" / "circuit-breaker.chart.json" / "x");
    // The WAV is written before the chart, so the first song's WAV remains while the second song
    // is never begun.
    const auto chart = run_in_process({"demo", "--out-dir", (dir / "c").string()});
    EXPECT_EQ(chart.status, 2);
    EXPECT_TRUE(fs::exists(dir / "c" / "circuit-breaker.wav"));
    EXPECT_FALSE(fs::exists(dir / "c" / "solder-groove.wav"));
    EXPECT_NE(chart.err.find("cannot write chart: "), std::string::npos) << chart.err;
}

// A side file the demo could not write is a failed run: reported, with the
// generator's write status, and the second song is not made.
TEST(DemoCommand, ASideFileItCannotWriteFailsTheRun) {
    struct Case {
        std::string name;
        // Puts the obstacle at the side file's path before the command runs.
        std::function<void(const fs::path&)> plant;
        // The reason after the last ": ", or empty when the case leaves it open.
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a folder at its name", [](const fs::path& side) { fs::create_directories(side / "x"); },
         ""},
        {"a read-only side file",
         [](const fs::path& side) {
             // Mode bits do not hold back the root user, so this case needs an ordinary one.
             write_file(side, "earlier");
             fs::permissions(side, fs::perms::owner_read | fs::perms::group_read |
                                       fs::perms::others_read);
         },
         "Permission denied (os error 13)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path side = dir / "circuit-breaker.chart.context.json";
        c.plant(side);
        const auto r = run_in_process({"demo", "--out-dir", dir.path().string()});
        EXPECT_EQ(r.status, 2) << r.err;
        // With no `why`, the tail is copied from the actual message, so only the text up to its
        // last ": " is really compared.
        EXPECT_EQ(r.err, "rendering \"Circuit Breaker\" by The Null Pointers\u2026\n"
                         "analyzing 66 s of audio at 44100 Hz\u2026\n"
                         "context sidecar not written: " +
                             (c.why.empty() ? r.err.substr(r.err.rfind(": ") + 2) : c.why));
        // The first song's report lacks only its context line.
        std::string first = report_for(dir / "circuit-breaker.chart.json", "66");
        // Cuts everything through the first newline, which is the context line.
        first.erase(0, first.find('\n') + 1);
        EXPECT_EQ(r.out,
                  fmt::format("Wrote `{}` (66 s)\n", (dir / "circuit-breaker.wav").string()) +
                      first);
        EXPECT_FALSE(fs::exists(dir / "solder-groove.wav"));
        // In the other case the side path is a folder, which has no bytes to compare. Here the
        // earlier contents must have survived.
        if (fs::is_regular_file(side)) {
            EXPECT_EQ(read_file(side), "earlier");
        }
    }
}

} // namespace
} // namespace tavelark::test
