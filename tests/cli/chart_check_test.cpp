// chart-check run in-process on a generated click song: its
// refusals, the window rules, the measured report and the click track.

#include "audio/decode.hpp"
#include "audio/wav.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t rate = 22050;

/// Six seconds with a click every half second from 0.5 s.
std::vector<float> click_song() {
    return synth::click_track(120.0, 6.0, rate, 0.5);
}

void write_song(const fs::path& path) {
    const auto bytes = audio::wav_bytes16(click_song(), 1, rate);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

/// A chart with a medium difficulty of `notes`, the song members
/// `extra_song` (each led by its comma) and a grid of beats every half second
/// when asked.
std::string chart_text(const std::vector<ChartNote>& notes, const std::string& extra_song = "",
                       bool grid = true) {
    std::string beats;
    for (int i = 0; i <= 12; ++i) {
        beats += fmt::format("{}{}", i == 0 ? "" : ",", 0.5 * i);
    }
    return chart_json({.title = "Clicks",
                       .song_extra = extra_song,
                       .charts = {{.difficulty = "medium", .notes = notes}},
                       .extra = grid ? fmt::format(R"(,"grid":{{"beats":[{}]}})", beats) : ""});
}

// Offsets from the clicks: 0, -40, +30, +30, +30, +100 and +125 ms. Two sit
// on the grid (1.0 on a beat, 4.125 on an eighth); the -40 and +30 ms ones
// snap to a beat they miss, 3.6 to a quarter it misses by 25 ms.
const std::vector<ChartNote> measured_notes = {
    {"1.0", 0}, {1.46, 1}, {2.03, 2}, {2.53, 0}, {.time = 3.03, .lane = 1, .len = 0.4},
    {3.6, 2},   {4.125, 3}};

struct Wav {
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::vector<std::int16_t> samples;
};

Wav read_wav(const fs::path& path) {
    const std::string bytes = read_file(path);
    Wav wav;
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        ADD_FAILURE() << "not a WAV file";
        return wav;
    }
    std::memcpy(&wav.format, bytes.data() + 20, 2);
    std::memcpy(&wav.channels, bytes.data() + 22, 2);
    std::memcpy(&wav.rate, bytes.data() + 24, 4);
    std::memcpy(&wav.bits, bytes.data() + 34, 2);
    std::uint32_t data_size = 0;
    std::memcpy(&data_size, bytes.data() + 40, 4);
    EXPECT_EQ(data_size, bytes.size() - 44);
    wav.samples.resize((bytes.size() - 44) / 2);
    std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

/// The number after `label` in the report, e.g. the median offset.
double figure_after(const std::string& report, const std::string& label) {
    const std::size_t at = report.find(label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no `" << label << "` in:\n" << report;
        return 0.0;
    }
    return std::strtod(report.c_str() + at + label.size(), nullptr);
}

TEST(ChartCheckCommand, MeasuresNotesPlacedOnKnownClicks) {
    TempDir dir;
    write_song(dir / "song.wav");
    write_file(dir / "chart.json", chart_text(measured_notes));
    const auto r =
        run_in_process({"chart-check", (dir / "song.wav").string(), (dir / "chart.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "analyzing 6 s of audio at 22050 Hz\u2026\n");

    const fs::path wav = dir / "chart.chart-check.wav";
    // The onset detector places each click within a few milliseconds of
    // where it was written, so the median (+30 ms) is checked to 6 ms.
    const double median = figure_after(r.out, "  median offset ");
    EXPECT_NEAR(median, 30.0, 6.0);
    EXPECT_EQ(r.out, fmt::format("Chart check `Clicks` \u2014 medium\n"
                                 "  window             0.0 \u2013 6.0 s\n"
                                 "  notes                7   (1.17/s, 14 % sustains)\n"
                                 "  on the grid        29 %\n"
                                 "  with an attack     71 %   (a detected onset within 55 ms)\n"
                                 "  median offset {:>+8.1f} ms  (positive = charted later than "
                                 "the attack)\n"
                                 "wrote {} \u2014 a click beside the music is a note beside the "
                                 "music\n",
                                 median, wav.string()));

    const Wav written = read_wav(wav);
    EXPECT_EQ(written.format, 1);
    EXPECT_EQ(written.channels, 1);
    EXPECT_EQ(written.rate, rate);
    EXPECT_EQ(written.bits, 16);
    EXPECT_EQ(written.samples.size(), click_song().size());
}

TEST(ChartCheckCommand, WithoutGridOrNearOnsetsSaysSo) {
    TempDir dir;
    write_song(dir / "song.wav");
    // Both notes lie more than 0.25 s before the first click at 0.5 s: no
    // offset enters the median.
    write_file(dir / "chart.json", chart_text({{0.2, 0}, {0.24, 1}}, "", false));
    const auto r = run_in_process({"chart-check", (dir / "song.wav").string(),
                                   (dir / "chart.json").string(), "--secs", "0.245"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("Chart check `Clicks` \u2014 medium\n"
                          "  window             0.0 \u2013 0.2 s\n"
                          "  notes                2   (8.16/s, 0 % sustains)\n"
                          "  on the grid          \u2014   (this chart carries no grid)\n"
                          "  with an attack      0 %   (a detected onset within 55 ms)\n"
                          "  median offset        \u2014   (no note had an onset near it)\n"))
        << r.out;
}

TEST(ChartCheckCommand, TheWindowFollowsFromSecsAndThePreview) {
    TempDir dir;
    write_song(dir / "song.wav");
    const std::string song = (dir / "song.wav").string();
    const std::string chart = (dir / "chart.json").string();
    // A note at the window start is measured and clicked at the first
    // sample; one exactly at the window end is neither.
    write_file(dir / "chart.json",
               chart_text({{"2.0", 0}, {"3.0", 1}, {"4.0", 2}}, R"(,"preview_start_s":2.0)"));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* from;
        const char* to;
        const char* notes;
    };
    const std::vector<Case> cases = {
        {"secs alone starts at the preview", {"--secs", "2"}, "2.0", "4.0", "2"},
        {"from alone runs to the end", {"--from", "3"}, "3.0", "6.0", "2"},
        {"no options: the whole song, preview ignored", {}, "0.0", "6.0", "3"},
        {"a negative start is 0", {"--from", "-5", "--secs", "2.5"}, "0.0", "2.5", "1"},
        {"minus zero is shown as 0", {"--from", "-0", "--secs", "2.5"}, "0.0", "2.5", "1"},
        {"secs past the end stops at the end", {"--from", "4", "--secs", "60"}, "4.0", "6.0", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"chart-check", song, chart};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = run_in_process(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(fmt::format("  window        {:>8} \u2013 {} s\n", c.from, c.to)),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(fmt::format("  notes         {:>8}   (", c.notes)), std::string::npos)
            << r.out;
    }

    // The click track of the window 2.0-4.0: two seconds, the note at 2.0
    // clicked into the first samples, the music untouched between clicks.
    const auto r = run_in_process(
        {"chart-check", song, chart, "--secs", "2", "--out", (dir / "slice.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Wav slice = read_wav(dir / "slice.wav");
    ASSERT_EQ(slice.samples.size(), 2U * rate);
    const std::vector<float> music = click_song();
    // How far the track strays from the song over 12 ms from `at` in the
    // slice: a click changes it by thousands of steps, the song's own trip
    // through 16 bits by one at most.
    const auto stray = [&](std::size_t at) {
        long total = 0;
        for (std::size_t i = at; i < at + rate * 12 / 1000; ++i) {
            const auto song_sample = static_cast<long>(music[2 * rate + i] * 32767.0F);
            total = std::max(total, std::labs(slice.samples[i] - song_sample));
        }
        return total;
    };
    EXPECT_GT(stray(0), 1000);     // the note at 2.0 s
    EXPECT_GT(stray(rate), 1000);  // the note at 3.0 s
    EXPECT_LE(stray(rate / 2), 1); // the song's click at 2.5 s, no note
    EXPECT_LE(stray(rate / 4), 1); // silence
}

TEST(ChartCheckCommand, RefusalsEndWithTheirMessageAndStatus) {
    TempDir dir;
    write_song(dir / "song.wav");
    write_file(dir / "chart.json", chart_text(measured_notes));
    write_file(dir / "broken.json", "{\"format_version\":");
    write_file(dir / "noise.wav", "not audio at all");
    // Sparse: it claims 2 GiB and takes a few KB.
    const std::uintmax_t giant_bytes = 2ULL * 1024 * 1024 * 1024;
    write_file(dir / "giant.json", chart_text(measured_notes));
    fs::resize_file(dir / "giant.json", giant_bytes);
    const std::string song = (dir / "song.wav").string();
    const std::string chart = (dir / "chart.json").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err; // the start of standard error
    };
    const std::vector<Case> cases = {
        {"unknown difficulty, nothing read",
         {"chart-check", "missing.wav", "missing.json", "--difficulty", "insane"},
         2,
         "unknown difficulty `insane`\n"},
        {"difficulty missing in the chart",
         {"chart-check", song, chart, "--difficulty", "EXPERT"},
         2,
         fmt::format("`{}` carries no Expert chart\n", chart)},
        {"chart missing",
         {"chart-check", song, (dir / "none.json").string()},
         2,
         fmt::format("cannot read `{}`: No such file or directory (os error 2)\n",
                     (dir / "none.json").string())},
        {"chart unparsable",
         {"chart-check", song, (dir / "broken.json").string()},
         2,
         fmt::format("cannot parse `{}`: ", (dir / "broken.json").string())},
        {"chart past the reader's limit",
         {"chart-check", song, (dir / "giant.json").string()},
         2,
         fmt::format("`{}` is {} bytes, larger than the 33554432 byte limit\n",
                     (dir / "giant.json").string(), giant_bytes)},
        {"song undecodable", {"chart-check", (dir / "noise.wav").string(), chart}, 2, "cannot "},
        {"window past the end",
         {"chart-check", song, chart, "--from", "10"},
         2,
         "the window 10.0\u20136.0 s is empty\n"},
        {"a start that is not a number",
         {"chart-check", song, chart, "--from", "nan"},
         2,
         "error: invalid value 'nan' for '--from <FROM>': "},
        {"a length that is not a number",
         {"chart-check", song, chart, "--secs", "NaN"},
         2,
         "error: invalid value 'NaN' for '--secs <SECS>': "},
        {"window of no length",
         {"chart-check", song, chart, "--secs", "0"},
         2,
         "the window 0.0\u20130.0 s is empty\n"},
        {"click track unwritable",
         {"chart-check", song, chart, "--out", (dir / "no" / "where.wav").string()},
         1,
         fmt::format("analyzing 6 s of audio at 22050 Hz\u2026\ncannot write `{}`: No such file "
                     "or directory (os error 2)\n",
                     (dir / "no" / "where.wav").string())},
        {"click track over the song",
         {"chart-check", song, chart, "--out", dir.path().string() + "/./song.wav"},
         1,
         fmt::format("analyzing 6 s of audio at 22050 Hz\u2026\ncannot write `{}/./song.wav`: it "
                     "is the song being checked\n",
                     dir.path().string())},
        {"click track over the chart",
         {"chart-check", song, chart, "--out", chart},
         1,
         fmt::format("analyzing 6 s of audio at 22050 Hz\u2026\ncannot write `{}`: it is the "
                     "chart being checked\n",
                     chart)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_in_process(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "chart.chart-check.wav"));
    EXPECT_EQ(read_file(dir / "chart.json"), chart_text(measured_notes));
    const auto song_bytes = audio::wav_bytes16(click_song(), 1, rate);
    EXPECT_EQ(read_file(dir / "song.wav"), std::string(song_bytes.begin(), song_bytes.end()));
}

} // namespace
} // namespace tavelark::test
