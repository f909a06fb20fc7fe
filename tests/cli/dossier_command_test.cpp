// The dossier command through the built program on a four-second song made
// by the test: the file's members and forms, the active version and the
// next one, the summary lines, every failure status, and the outputs and
// audio paths it refuses.

#include "audio/wav.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "core/json.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

// At this rate the four-second song is 88200 samples.
constexpr std::uint32_t rate = 22050;

/// Clicks on every beat at 120 BPM over a held A4, for 4 s.
void write_song(const fs::path& path) {
    std::vector<float> song = synth::click_track(120.0, 4.0, rate);
    // The clicks give the analysis its beat and the tone its melody. 440 Hz is MIDI note 69, which
    // the first test looks for as `69.0`.
    synth::mix_at(song, synth::sine(440.0, 4.0, rate, 0.3F), rate, 0.0);
    const auto bytes = audio::wav_bytes16(song, 1, rate);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

/// A chart of "Song" by "Band" at 120 BPM naming `audio`, with a medium
/// and an expert difficulty; `song_extra` ends the song block.
std::string chart_text(const std::string& title = "Song",
                       const std::string& song_extra = R"(,"offset_s":0)",
                       const std::string& audio = "song.wav") {
    // Easy and hard are left out: one test asks for hard and expects it to be unplayable. No
    // duration is given by default either, so the number of bars comes from the audio.
    return chart_json({.title = title,
                       .artist = "Band",
                       .audio = audio,
                       .song_extra = song_extra,
                       .charts = {{.difficulty = "medium",
                                   .notes = {{0.5, 0}, {.time = 1, .lane = 1, .len = 0.5}}},
                                  {.difficulty = "expert", .notes = {{0.5, 2}}}}});
}

// A chart that does not load records a failure and gives an empty hash, so the caller goes on
// without dereferencing it.
std::string hash_of(const fs::path& chart) {
    const auto loaded = chart::load_chart_file(chart);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? chart::chart_hash(*loaded) : std::string();
}

// Text that does not parse records a failure and gives an empty value. The callers dereference
// `find` directly, so a member they name has to be present.
json::Value parse(const std::string& text) {
    auto value = json::parse<json::Value>(text);
    EXPECT_TRUE(value) << value.error().message();
    return value ? std::move(*value) : json::Value{};
}

/// A temporary folder with `song/` (the song and its chart.json) and a
/// HOME of its own with no telemetry in it.
class DossierFixture {
public:
    DossierFixture() {
        // Only `home` is created by hand. The song folder, and later the log folder, come into
        // being when files are written into them.
        fs::create_directories(dir_ / "home");
        write_song(song() / "song.wav");
        write_file(song() / "chart.json", chart_text());
    }
    [[nodiscard]] fs::path song() const { return dir_ / "song"; }
    [[nodiscard]] fs::path path(const std::string& name) const { return dir_ / name; }

    /// The program with `args`, bounded at 60 s.
    [[nodiscard]] ProcessResult run(const std::vector<std::string>& args) const {
        ProcessOptions options;
        // Without its own HOME the program could find sessions recorded on this machine, and the
        // expected number of directives would depend on them.
        options.env["HOME"] = (dir_ / "home").string();
        // A relative `--out` therefore lands in the temporary folder, beside `song` and not inside
        // it.
        options.cwd = dir_.path().string();
        options.deadline_s = 60.0;
        auto r = run_cli(args, options);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // The argument is `chart.json` even in tests where another version is active: the command
    // takes the folder from it and finds the active chart there.
    [[nodiscard]] ProcessResult dossier(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"dossier", (song() / "chart.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }

private:
    TempDir dir_;
};

TEST(DossierCommand, WritesEveryMemberInOrderWithItsForms) {
    const DossierFixture f;
    // The next version is one above the highest number and not the first gap, so 2 and 7 lead to
    // `chart.v8.json`. With no pointer file `chart.json` stays active, which the title "Song" in
    // the output shows.
    write_file(f.song() / "chart.v2.json", chart_text("Two"));
    write_file(f.song() / "chart.v7.json", chart_text("Seven"));
    write_file(f.song() / "chart.v03.json", chart_text("Zero three"));
    const std::string hash = hash_of(f.song() / "chart.json");
    const auto r = f.dossier();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // No `--difficulty` was passed, so this name also shows that medium is the default.
    const fs::path written = f.song() / "dossier-medium.json";
    const std::string text = read_file(written);
    EXPECT_FALSE(text.ends_with('\n'));
    const json::Value dossier = parse(text);
    std::vector<std::string> keys;
    // The keys are taken in the order the parsed object holds them, since the comparison below
    // covers order as well as presence.
    for (const auto& [key, value] : dossier.object) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"what", "difficulty", "chart", "chart_hash", "bars",
                                              "melody", "analysis_bpm", "analysis_bpm_confidence",
                                              "constraints", "directives", "write"}));
    const std::size_t bars = dossier.find("bars")->array.size();
    // How many notes are found is up to the analysis, so the count is read from the dossier here
    // and checked against a separate analysis further down.
    const std::size_t melody = dossier.find("melody")->array.size();
    // The chart has no duration: the bars follow the analysed 4 s, 2 s each.
    EXPECT_EQ(bars, 2U);
    EXPECT_EQ(r.out, fmt::format("dossier: \"Song\" <medium>  active chart.json  {} bars, {} "
                                 "melody notes, 0 directive(s)\n"
                                 "written to {}\n"
                                 "next version: chart.v8.json  parent: {}\n",
                                 bars, melody, written.string(), hash));

    EXPECT_EQ(dossier.find("difficulty")->string, "medium");
    EXPECT_EQ(dossier.find("chart_hash")->string, hash);
    // The chart member is the chart's own pretty form, as a value.
    const auto chart = chart::load_chart_file(f.song() / "chart.json");
    ASSERT_TRUE(chart);
    // Writing both sides in compact form removes the layout, so this compares members, values and
    // their order only.
    EXPECT_EQ(json::to_compact(*dossier.find("chart")),
              json::to_compact(parse(chart->to_json_pretty())));
    // The searches in the raw text hold what the parsed value cannot show: two spaces per level,
    // and forms such as `0.0`.
    EXPECT_NE(text.find("\n  \"chart\": {\n    \"format_version\": 1,\n    \"song\": {\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  \"bars\": [\n    {\n      \"bar\": 0,\n      \"time_s\": 0.0,\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  \"directives\": [],\n"), std::string::npos);
    // All four difficulties are listed with their limits, although the chart has only two of them.
    EXPECT_NE(text.find(R"("constraints": [
    {
      "difficulty": "easy",
      "lanes": 3,
      "max_chord_size": 1,
      "min_spacing_s": 0.45,
      "target_notes_per_beat": 0.35,
      "hopo_max_gap_s": 0.0,
      "sustain_min_gap_s": 0.9
    },
    {
      "difficulty": "medium",
      "lanes": 4,
      "max_chord_size": 2,
      "min_spacing_s": 0.28,
      "target_notes_per_beat": 0.7,
      "hopo_max_gap_s": 0.0,
      "sustain_min_gap_s": 0.6
    },
    {
      "difficulty": "hard",
      "lanes": 5,
      "max_chord_size": 2,
      "min_spacing_s": 0.16,
      "target_notes_per_beat": 1.3,
      "hopo_max_gap_s": 0.26,
      "sustain_min_gap_s": 0.5
    },
    {
      "difficulty": "expert",
      "lanes": 5,
      "max_chord_size": 3,
      "min_spacing_s": 0.1,
      "target_notes_per_beat": 2.2,
      "hopo_max_gap_s": 0.22,
      "sustain_min_gap_s": 0.45
    }
  ],)"),
              std::string::npos);
    // The text has to end right after the closing brace, and `parent_hash` must be the hash of the
    // active chart the dossier describes.
    EXPECT_TRUE(text.ends_with("  \"write\": {\n"
                               "    \"next_version_file\": \"chart.v8.json\",\n"
                               "    \"parent_hash\": \"" +
                               hash +
                               "\",\n"
                               "    \"pointer_file\": \"chart-active.json\",\n"
                               "    \"gate\": \"the new version becomes active only after a "
                               "by-ear A/B against the current one (ADR-0009)\"\n"
                               "  }\n"
                               "}"));
    EXPECT_NE(text.find("\"what\": \"Tavelark design dossier (ADR-0011): everything a design "
                        "session needs to write the next chart version\""),
              std::string::npos);

    // Bar 1 spans 2 s to 4 s: the envelope frames from floor(2 / hop) up
    // to, not including, ceil(4 / hop), cut at the envelope's end.
    const auto analyzed = f.run(
        {"analyze", (f.song() / "song.wav").string(), "--json", f.path("analysis.json").string()});
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    const json::Value analysis = parse(read_file(f.path("analysis.json")));
    // The expected energy is worked out from a separate `analyze` run on the same WAV, so the
    // dossier is held to the analysis and not to fixed numbers.
    const double hop = analysis.find("energy_hop_s")->as_f64();
    const auto& energy = analysis.find("energy")->array;
    const auto first = static_cast<std::size_t>(std::floor(2.0 / hop));
    const auto last = std::min(static_cast<std::size_t>(std::ceil(4.0 / hop)), energy.size());
    // An empty range would make the mean below a division by zero.
    ASSERT_LT(first, last);
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) {
        // Each frame is narrowed to 32 bits and the sum kept in 64. The mean is compared exactly,
        // so rounding in another order could differ in the last digit.
        sum += static_cast<double>(static_cast<float>(energy[i].as_f64()));
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(last - first));
    const json::Value& bar1 = dossier.find("bars")->array[1];
    EXPECT_EQ(bar1.find("bar")->unsigned_value, 1U);
    EXPECT_EQ(bar1.find("time_s")->as_f64(), 2.0);
    EXPECT_EQ(static_cast<float>(bar1.find("energy")->as_f64()), mean);
    EXPECT_EQ(dossier.find("analysis_bpm")->as_f64(), analysis.find("bpm")->as_f64());

    // One melody line per analysed note, in its order; the held A4 is a
    // whole MIDI number, written in the 32-bit form with ".0".
    const auto& notes = analysis.find("melody")->array;
    const auto& lines = dossier.find("melody")->array;
    // This must be fatal, as both arrays are read with the same index below.
    ASSERT_EQ(lines.size(), notes.size());
    // With no lines the loop would check nothing and still pass.
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> line_keys;
        for (const auto& [key, value] : lines[i].object) {
            line_keys.push_back(key);
        }
        EXPECT_EQ(line_keys, (std::vector<std::string>{"time_s", "held_s", "midi", "strength"}));
        const double start = notes[i].find("time_s")->as_f64();
        EXPECT_EQ(lines[i].find("time_s")->as_f64(), start);
        // The held time is end minus start but never below zero: a note from 1.0 to 1.5 is held
        // 0.5 s, and one ending before its start would give 0.
        EXPECT_EQ(lines[i].find("held_s")->as_f64(),
                  std::fmax(notes[i].find("end_s")->as_f64() - start, 0.0));
        EXPECT_EQ(lines[i].find("midi")->as_f64(), notes[i].find("midi")->as_f64());
    }
    EXPECT_NE(text.find("\"midi\": 69.0,\n"), std::string::npos);
}

TEST(DossierCommand, FollowsThePointerDifficultyAndDuration) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files; ///< in the song folder
        std::vector<std::string> args;
        // A leading `../` marks an output in the fixture's temporary folder instead.
        std::string output; ///< in the song folder
        std::string active;
        std::string title;
        std::string difficulty;
        std::size_t bars;
        std::string next;
    };
    // The bar counts follow from 2 s per bar at 120 BPM. A duration of 2.0 with an offset of 2.0
    // leaves nothing to divide, so 0 bars; 1e9 s would be 500 million bars and is cut at 100,000.
    // A lone `chart.json` counts as the first version, so the next is `chart.v2.json`.
    const std::vector<Case> cases = {
        {"a pointer to version 3",
         {{"chart.v3.json", chart_text("Three")},
          {"chart-active.json", R"({"active": "chart.v3.json"})"}},
         {},
         "dossier-medium.json",
         "chart.v3.json",
         "Three",
         "medium",
         2,
         "chart.v4.json"},
        {"only chart.json, the difficulty in capitals",
         {},
         {"--difficulty", "EXPERT"},
         "dossier-expert.json",
         "chart.json",
         "Song",
         "expert",
         2,
         "chart.v2.json"},
        {"a duration not beyond the offset",
         {{"chart.json", chart_text("Short", R"(,"offset_s":2.0,"duration_s":2.0)")}},
         {},
         "dossier-medium.json",
         "chart.json",
         "Short",
         "medium",
         0,
         "chart.v2.json"},
        {"a bogus duration stops at 100,000 bars",
         {{"chart.json", chart_text("Long", R"(,"duration_s":1e9)")}},
         {"--out", "long.json"},
         "../long.json",
         "chart.json",
         "Long",
         "medium",
         100'000,
         "chart.v2.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DossierFixture f;
        for (const auto& [name, text] : c.files) {
            write_file(f.song() / name, text);
        }
        const auto r = f.dossier(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The default output goes beside the chart, while `--out long.json` is taken from the
        // working folder. Dropping the three characters of `../` gives the name within that
        // folder.
        const fs::path output =
            c.output.starts_with("../") ? f.path(c.output.substr(3)) : f.song() / c.output;
        const json::Value dossier = parse(read_file(output));
        EXPECT_EQ(dossier.find("difficulty")->string, c.difficulty);
        EXPECT_EQ(dossier.find("chart")->find("song")->find("title")->string, c.title);
        EXPECT_EQ(dossier.find("bars")->array.size(), c.bars);
        EXPECT_EQ(dossier.find("write")->find("next_version_file")->string, c.next);
        EXPECT_TRUE(r.out.starts_with(fmt::format("dossier: \"{}\" <{}>  active {}  {} bars, ",
                                                  c.title, c.difficulty, c.active, c.bars)))
            << r.out;
        // The parent must be the hash of the active file, which in the pointer case is not the
        // file named on the command line.
        EXPECT_NE(r.out.find(fmt::format("\nnext version: {}  parent: {}\n", c.next,
                                         hash_of(f.song() / c.active))),
                  std::string::npos);
    }
}

TEST(DossierCommand, EndsEachFailureWithItsStatusAndNothingWritten) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files; ///< in the song folder
        std::vector<std::string> args;                          ///< "@" stands for the song folder
        int status;
        // The whole message when it ends in a newline, otherwise only its start; "@" works here
        // too.
        std::string err;
    };
    // Status 2 goes with arguments and with charts or outputs that cannot be read or written;
    // status 1 with a chart or audio that was named properly but cannot be used. In the second
    // case the pointer names a `chart.v5.json` that does not exist, so the command falls back to
    // `chart.json`, and that is the file the message names.
    const std::vector<Case> cases = {
        {"a chart path without a parent", {}, {"dossier", "/"}, 2, "`/` has no parent folder\n"},
        {"the active chart unreadable",
         {{"chart-active.json", R"({"active": "chart.v5.json"})"}, {"chart.json", ""}},
         {"dossier", "@/chart.v5.json"}, // the argument only names the folder
         2,
         "cannot read `@/chart.json`: "},
        {"the active chart not a chart",
         {{"chart.json", "[1, 2"}},
         {"dossier", "@/chart.json"},
         1,
         "`@/chart.json` is not a chart: "},
        {"an unknown difficulty",
         {},
         {"dossier", "@/chart.json", "--difficulty", "3"},
         2,
         "unknown difficulty `3` (easy/medium/hard/expert)\n"},
        {"no playable track",
         {},
         {"dossier", "@/chart.json", "--difficulty", "Hard"},
         1,
         "chart has no playable Hard track\n"},
        {"undecodable audio",
         {{"song.wav", "RIFF, but no audio"}},
         {"dossier", "@/chart.json"},
         1,
         "cannot decode `@/song.wav`: "},
        {"missing audio",
         {{"chart.json", chart_text("Song", R"(,"offset_s":0)", "gone.wav")}},
         {"dossier", "@/chart.json"},
         1,
         "cannot decode `@/gone.wav`: cannot open `@/gone.wav`: "},
        {"an output in a missing folder",
         {},
         {"dossier", "@/chart.json", "--out", "@/no/such/d.json"},
         2,
         "cannot write `@/no/such/d.json`: No such file or directory (os error 2)\n"},
    };
    const auto with_folder = [](std::string text, const fs::path& song) {
        // Replaces each "@", since one message holds two. The search goes on from where the folder
        // was put in, so the folder's own path must not contain an "@" or the loop would not end.
        for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
            text.replace(at, 1, song.string());
        }
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DossierFixture f;
        for (const auto& [name, text] : c.files) {
            // An empty text means the file is to be removed, which is how the unreadable chart is
            // set up.
            if (text.empty()) {
                fs::remove(f.song() / name);
            } else {
                write_file(f.song() / name, text);
            }
        }
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            args.push_back(with_folder(arg, f.song()));
        }
        const auto r = f.run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        const std::string err = with_folder(c.err, f.song());
        EXPECT_TRUE(r.err.starts_with(err)) << r.err;
        // Messages that go on with a reason from elsewhere are held by their start only.
        if (err.ends_with('\n')) {
            EXPECT_EQ(r.err, err);
        }
        // No case may leave a file under the default output name.
        EXPECT_FALSE(fs::exists(f.song() / "dossier-medium.json"));
    }
}

TEST(DossierCommand, DrawsDirectivesFromTheSessionsOfItsVersion) {
    const DossierFixture f;
    const std::string hash = hash_of(f.song() / "chart.json");
    // Three sessions hitting the two medium notes three times each: six
    // perfect hits, trivially mastered.
    for (int s = 0; s < 3; ++s) {
        // Each log is a header line and then one line per note, with `i` naming the note from 0.
        // The header carries the chart's hash, which ties the session to the active version.
        // Doubled braces are how fmt writes literal ones, so only the hash is filled in.
        write_file(f.path(fmt::format("logs/s{}.jsonl", s)),
                   fmt::format(R"({{"player":1,"title":"Song","artist":"Band",)"
                               R"("difficulty":"medium","started_ms":1,"autopilot":false,)"
                               R"("chart_hash":"{}","schema":1,"generator":"g","notes_total":2}})"
                               "\n"
                               R"({{"i":0,"j":"perfect","off_ms":0}})"
                               "\n"
                               R"({{"i":1,"j":"perfect","off_ms":0}})"
                               "\n",
                               hash));
    }
    // Made by hand, as no file is written into it.
    fs::create_directories(f.path("empty"));
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::size_t directives;
    };
    // Three sessions are enough by default but fall short once four are required. A folder that is
    // empty or does not exist means no sessions and is not a failure.
    const std::vector<Case> cases = {
        {"the log folder's sessions", {"--telemetry-dir", f.path("logs").string()}, 1},
        {"more sessions required",
         {"--telemetry-dir", f.path("logs").string(), "--min-sessions", "4"},
         0},
        {"an empty log folder", {"--telemetry-dir", f.path("empty").string()}, 0},
        {"a log folder that does not exist", {"--telemetry-dir", f.path("none").string()}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by the cases, so each later run also replaces the dossier of the
        // one before.
        const auto r = f.dossier(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(fmt::format("{} directive(s)\n", c.directives)), std::string::npos);
        const json::Value dossier = parse(read_file(f.song() / "dossier-medium.json"));
        const auto& directives = dossier.find("directives")->array;
        // This must be fatal, because the first directive is read below.
        ASSERT_EQ(directives.size(), c.directives);
        if (c.directives == 1) {
            EXPECT_EQ(directives[0].find("problem")->string, "trivially_mastered");
            // `find` gives a null pointer for an absent member: this directive carries no `bars`.
            EXPECT_EQ(directives[0].find("bars"), nullptr);
            EXPECT_EQ(directives[0].find("chart_hash")->string, hash);
        }
    }
}

TEST(DossierCommand, NeverWritesOverTheActiveChart) {
    const DossierFixture f;
    // The pointer makes version 3 active while the command is still given `chart.json`, so the
    // file to protect is not the one on the command line.
    write_file(f.song() / "chart.v3.json", chart_text("Three"));
    write_file(f.song() / "chart-active.json", R"({"active": "chart.v3.json"})");
    const std::string before = read_file(f.song() / "chart.v3.json");
    const std::string target = (f.song() / "chart.v3.json").string();
    const auto r = f.dossier({"--out", target});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot write `" + target + "`: it is a chart file of the song\n");
    EXPECT_EQ(read_file(f.song() / "chart.v3.json"), before);
}

TEST(DossierCommand, ABareChartNameIsReadAndProtectedInTheWorkingFolder) {
    const DossierFixture f;
    write_file(f.song() / "chart.v3.json", chart_text("Three"));
    write_file(f.song() / "chart.v4.json", chart_text("Four"));
    write_file(f.song() / "chart-active.json", R"({"active": "chart.v3.json"})");
    const std::string before = read_file(f.song() / "chart.v4.json");
    // The fixture's `run` works in the temporary folder. A bare `chart.json` needs the song folder
    // itself as the working folder, so the options are built here.
    ProcessOptions options;
    options.env["HOME"] = f.path("home").string();
    options.cwd = f.song().string();
    options.deadline_s = 60.0;
    // Version 4 is neither the active chart nor the one named, and is refused all the same.
    const auto refused = run_cli({"dossier", "chart.json", "--out", "chart.v4.json"}, options);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "cannot write `chart.v4.json`: it is a chart file of the song\n");
    EXPECT_EQ(read_file(f.song() / "chart.v4.json"), before);

    // The version number follows the highest file, 4, and not the active 3, so the next is
    // `chart.v5.json`. The output path is printed bare, as the chart was given.
    const auto written = run_cli({"dossier", "chart.json"}, options);
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_TRUE(written.out.starts_with("dossier: \"Three\" <medium>  active chart.v3.json  "))
        << written.out;
    EXPECT_NE(written.out.find("\nwritten to dossier-medium.json\nnext version: chart.v5.json  "),
              std::string::npos)
        << written.out;
}

TEST(DossierCommand, DecodesOnlyARegularFileInsideTheSongFolder) {
    struct Case {
        std::string name;
        std::string audio; ///< the chart's audio text
        std::string err;   ///< "@" stands for the song folder
    };
    // The first two are refused by the text of the path alone. The other three are plain names
    // inside the folder, so only the kind of file behind them can stop them.
    const std::vector<Case> cases = {
        {"a path out of the folder", "../x.wav",
         "cannot decode `@/../x.wav`: audio path `../x.wav` is not allowed: "},
        {"an absolute device", "/dev/zero",
         "cannot decode `/dev/zero`: audio path `/dev/zero` is not allowed: absolute paths are "
         "not allowed\n"},
        {"a link to a device", "zero.wav", "cannot decode `@/zero.wav`: not a regular file\n"},
        {"a FIFO", "fifo.wav", "cannot decode `@/fifo.wav`: not a regular file\n"},
        {"a folder", "folder.wav", "cannot decode `@/folder.wav`: not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DossierFixture f;
        // A song that would decode stands outside the folder, so the first case cannot fail merely
        // because nothing is there.
        write_song(f.path("x.wav"));
        // `/dev/zero` never ends, so a command that read it would run on until the deadline.
        fs::create_symlink("/dev/zero", f.song() / "zero.wav");
        // Opening a FIFO for reading normally waits for a writer, and there is none here, so the
        // kind of file has to be checked before it is opened that way.
        ASSERT_EQ(::mkfifo((f.song() / "fifo.wav").c_str(), 0600), 0);
        fs::create_directory(f.song() / "folder.wav");
        write_file(f.song() / "chart.json", chart_text("Song", R"(,"offset_s":0)", c.audio));
        const auto r = f.dossier();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::string err = c.err;
        // The absolute path's message has no "@" and stays as it is; the others have just one.
        if (const auto at = err.find('@'); at != std::string::npos) {
            err.replace(at, 1, f.song().string());
        }
        EXPECT_TRUE(r.err.starts_with(err)) << r.err;
        EXPECT_FALSE(fs::exists(f.song() / "dossier-medium.json"));
    }
}

TEST(DossierCommand, WithoutADataFolderGoesOnWithoutDirectives) {
    const DossierFixture f;
    const World homeless; // no data folder
    // Run in-process because the missing data folder is set through the World passed in, which the
    // spawned program does not take.
    const auto r = run_in_process({"dossier", (f.song() / "chart.json").string()}, homeless);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" 0 directive(s)\n"), std::string::npos) << r.out;
    // The member is still written, as an empty list, so a reader of the dossier finds the same
    // keys with or without sessions.
    EXPECT_NE(read_file(f.song() / "dossier-medium.json").find("\n  \"directives\": [],\n"),
              std::string::npos);

    // This other command stops with status 2 in the same situation and asks for the folder, where
    // `dossier` goes on in silence.
    const auto review = run_in_process({"review", (f.song() / "chart.json").string()}, homeless);
    EXPECT_EQ(review.status, 2);
    EXPECT_EQ(review.out, "");
    EXPECT_EQ(review.err, "no data directory on this platform; pass --telemetry-dir\n"
                          "(no sessions recorded yet? play the song first)\n");
}

} // namespace
} // namespace tavelark::test
