/*
 * Checks the six-byte record that describes the music around a note, and the side file that stores
 * such records beside a chart. context_at turns a song analysis and a time into one record;
 * context_for gathers them per chord event and stamps the set with the chart's hash. The file
 * tests cover its name, its JSON text, what the reader refuses, and saving through a temporary
 * file and a rename. Loading needs the known format and a matching hash, so a chart with moved
 * notes loses its old context. The last test covers which charts a folder offers.
 */
#include "chart/context.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

using core::Difficulty;
using core::SongAnalysis;
namespace fs = std::filesystem;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

/// Beats every half second from 0, `count` of them, at 120 bpm.
std::vector<double> half_second_beats(std::size_t count) {
    std::vector<double> beats;
    for (std::size_t i = 0; i < count; ++i) {
        // Multiples of 0.5 are exact in binary, so the cases can place a time right on a beat.
        beats.push_back(0.5 * static_cast<double>(i));
    }
    return beats;
}

// No beats are set, so the bar phase in these cases is 255.
SongAnalysis with_onsets(std::vector<core::Onset> onsets) {
    SongAnalysis a;
    a.onsets = std::move(onsets);
    return a;
}

// No onsets are set, so the table's beat cases all expect flag 4. At 120 bpm a beat lasts 0.5 s,
// which stands in for the missing next beat after the last one.
SongAnalysis with_beats(std::vector<double> beats, std::vector<double> downbeats = {}) {
    SongAnalysis a;
    a.bpm = 120.0;
    a.beats = std::move(beats);
    a.downbeats = std::move(downbeats);
    return a;
}

// Nine beats, from 0 to 4.0 s. A repeat names beats by index: two starts and a length, so {0, 4,
// 2} covers beats 0-1 and again 4-5.
SongAnalysis with_repeats(std::vector<core::Repeat> repeats) {
    SongAnalysis a = with_beats(half_second_beats(9));
    a.repeats = std::move(repeats);
    return a;
}

SongAnalysis with_energy(std::vector<float> energy, double hop_s) {
    SongAnalysis a;
    a.energy = std::move(energy);
    a.energy_hop_s = hop_s;
    return a;
}

struct Case {
    const char* name;
    SongAnalysis analysis;
    // An instant is on a beat within 0.03 s of it, and an onset is near within 0.06 s, both limits
    // included. A downbeat is matched to the beat and not to the instant: 1.025 s lies 0.045 s
    // from the downbeat at 0.98, but its beat at 1.0 lies only 0.02 s from it, so the downbeat
    // flag is set.
    double t;
    // Flag 1 means on a beat, 2 on a downbeat, 4 no onset near. The bar phase is the sixteenth
    // within the beat, 0 to 3, plus four times the beats since the bar began; 255 stands for too
    // few beats to tell.
    NoteContext want; // onset, energy, brightness, bar_phase, repeat_id, flags
};

// Fractions become bytes as value * 255, rounded: a strength of 0.5 gives 127.5 and so 128. Energy
// at 0.1875 s with a hop of 0.125 s is frame 1.5, rounded to 2. At -0.01 s the frame would round
// to 0 and pick up real energy, so a negative time must be caught before rounding.
TEST(ContextAt, GivesTheSixBytesOfHandMadeAnalyses) {
    std::vector<core::Repeat> many(300, core::Repeat{0, 100, 1, 1.0F});
    // The last repeat alone covers beat 7. Its number, 300, does not fit in a byte and is capped
    // at 255.
    many.back() = core::Repeat{1, 7, 1, 1.0F};

    // The phase counts from the beat before the instant. At 1.45 s, between beats at 1.0 and 1.5,
    // the position is 3.6 sixteenths, which rounds to 4 and is held at 3. With beats capped at 15
    // the byte stays at 63 or below, clear of 255. Without downbeats a bar is four beats, so beat
    // 6 gives 4 * 2. The repeat byte takes the nearest beat instead: at 3.9 s the phase counts
    // from beat 7, but the repeat is looked up for beat 8, which none covers.
    const std::vector<Case> cases = {
        // Onset bytes. 0.31 - 0.25 is exactly 0.06 in binary floating point.
        {"onset exactly 0.06 s away counts, halves round up",
         with_onsets({{0.25, 0.5F, 0.2F}}),
         0.31,
         {128, 0, 51, 255, 0, 0}},
        {"onset just past 0.06 s does not count",
         with_onsets({{0.25, 0.5F, 0.2F}}),
         0.3101,
         {0, 0, 0, 255, 0, 4}},
        {"no onsets at all", SongAnalysis{}, 1.0, {0, 0, 0, 255, 0, 4}},
        {"two onsets equally near: the earlier one",
         with_onsets({{1.0, 0.2F, 0.4F}, {1.0625, 1.0F, 0.0F}}),
         1.03125,
         {51, 0, 102, 255, 0, 0}},
        {"strength above 1 and negative brightness are clamped",
         with_onsets({{2.0, 1.7F, -0.3F}}),
         2.0,
         {255, 0, 0, 255, 0, 0}},
        {"a strength that is no number gives 0 but the onset stays near",
         with_onsets({{2.0, nan_f, 1.0F}}),
         2.0,
         {0, 0, 255, 255, 0, 0}},

        // Energy byte: frame round(t / hop), halves away from zero.
        {"energy of the nearest frame",
         with_energy({0.0F, 0.5F, 1.0F}, 0.125),
         0.1875,
         {0, 255, 0, 255, 0, 4}},
        {"energy past the envelope is 0",
         with_energy({0.0F, 0.5F, 1.0F}, 0.125),
         0.3125,
         {0, 0, 0, 255, 0, 4}},
        {"energy before the song is 0", with_energy({1.0F}, 0.1), -0.01, {0, 0, 0, 255, 0, 4}},
        {"energy without a hop is 0", with_energy({1.0F}, 0.0), 0.0, {0, 0, 0, 255, 0, 4}},

        // Bar phase.
        {"most of the way to the next beat is the last sixteenth",
         with_beats({1.0, 1.5}),
         1.45,
         {0, 0, 0, 3, 0, 4}},
        {"a sixteenth and a half rounds away from zero",
         with_beats(half_second_beats(9)),
         0.5625,
         {0, 0, 0, 1 + 4 * 1, 0, 4}},
        {"before the first beat counts from the first beat",
         with_beats({1.0, 1.5}),
         0.2,
         {0, 0, 0, 0, 0, 4}},
        {"after the last beat the tempo gives the next beat",
         with_beats({0.0, 0.5}),
         0.75,
         {0, 0, 0, 2 + 4 * 1, 0, 4}},
        {"fewer than two beats give 255", with_beats({1.0}), 1.0, {0, 0, 0, 255, 0, 4 | 1 | 2}},

        // Beat flags and beats since the bar, without and with downbeats.
        {"without downbeats beat 4 opens a bar",
         with_beats(half_second_beats(9)),
         2.0,
         {0, 0, 0, 0, 0, 4 | 1 | 2}},
        {"without downbeats beat 6 is the third of its bar",
         with_beats(half_second_beats(9)),
         3.0,
         {0, 0, 0, 4 * 2, 0, 4 | 1}},
        {"on a beat exactly 0.03 s away",
         with_beats({0.25, 0.75}),
         0.22,
         {0, 0, 0, 0, 0, 4 | 1 | 2}},
        {"just past 0.03 s from a beat", with_beats({0.25, 0.75}), 0.2199, {0, 0, 0, 0, 0, 4}},
        {"with downbeats the bar starts at the nearest one at or before",
         with_beats(half_second_beats(9), {1.0}),
         2.5,
         {0, 0, 0, 4 * 3, 0, 4 | 1}},
        {"with downbeats the downbeat itself",
         with_beats(half_second_beats(9), {1.0}),
         1.0,
         {0, 0, 0, 0, 0, 4 | 1 | 2}},
        {"the downbeat is judged against the beat, not the instant",
         with_beats({0.5, 1.0, 1.5}, {0.98}),
         1.025,
         {0, 0, 0, 4 * 0, 0, 4 | 1 | 2}},
        {"with downbeats none at or before: beats since the start plus one",
         with_beats(half_second_beats(9), {3.5}),
         1.0,
         {0, 0, 0, 4 * 3, 0, 4 | 1}},
        {"beats since the bar are capped at 15",
         with_beats(half_second_beats(20), {100.0}),
         9.0,
         {0, 0, 0, 4 * 15, 0, 4 | 1}},

        // Repeat byte: the nearest beat, on it or not.
        {"the first repeat covering the beat",
         with_repeats({{0, 4, 2, 1.0F}, {1, 6, 2, 1.0F}}),
         0.5,
         {0, 0, 0, 4 * 1, 1, 4 | 1}},
        {"the second occurrence counts too",
         with_repeats({{0, 4, 2, 1.0F}, {1, 6, 2, 1.0F}}),
         3.0,
         {0, 0, 0, 4 * 2, 2, 4 | 1}},
        {"the nearest beat counts even off the beat",
         with_repeats({{0, 4, 2, 1.0F}, {1, 6, 2, 1.0F}}),
         3.1,
         {0, 0, 0, 1 + 4 * 2, 2, 4}},
        {"a beat no repeat covers",
         with_repeats({{0, 4, 2, 1.0F}, {1, 6, 2, 1.0F}}),
         3.9,
         {0, 0, 0, 3 + 4 * 3, 0, 4}},
        {"the repeat number is capped at 255",
         with_repeats(many),
         3.5,
         {0, 0, 0, 4 * 3, 255, 4 | 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NoteContext got = context_at(c.analysis, c.t);
        EXPECT_EQ(got.bytes(), c.want.bytes());
    }
}

// The song fields are fixed, so charts from this helper differ only in the difficulties and notes
// passed in.
ChartFile chart_with(std::vector<ChartDef> charts) {
    ChartFile chart;
    chart.format_version = 1;
    chart.song.title = "T";
    chart.song.audio = "song.wav";
    chart.song.bpm = 120.0;
    chart.charts = std::move(charts);
    return chart;
}

TEST(ContextFor, GivesOneRecordPerChordEventOfEveryConvertibleDifficulty) {
    // In medium the notes at 1.0 and 1.002 s form one chord event, so three notes give two
    // records. A single unusable lane drops the whole hard difficulty, its good note included,
    // while expert, with no notes, keeps an empty track.
    const ChartFile chart = chart_with({
        {Difficulty::Medium, 5, {{1.0, 0, 0.0, false}, {1.002, 2, 0.0, false}, {2.0, 1}}, {}},
        {Difficulty::Easy, 5, {{2.0, 0}}, {}},
        {Difficulty::Hard, 5, {{1.0, 0}, {1.5, 7}}, {}}, // lane 7: left out
        {Difficulty::Expert, 5, {}, {}},
    });
    SongAnalysis a = with_beats(half_second_beats(9));
    a.onsets = {{1.0, 1.0F, 0.0F}};

    const ChartContext context = context_for(chart, a);
    EXPECT_EQ(context.format, "tavelark.context/1");
    EXPECT_EQ(context.chart_hash, chart_hash(chart));
    ASSERT_EQ(context.tracks.size(), 3U);
    EXPECT_EQ(context.tracks.at("medium"),
              (std::vector<ContextRecord>{context_at(a, 1.0).bytes(), context_at(a, 2.0).bytes()}));
    EXPECT_EQ(context.tracks.at("easy"), std::vector<ContextRecord>{context_at(a, 2.0).bytes()});
    EXPECT_TRUE(context.tracks.at("expert").empty());
    EXPECT_FALSE(context.tracks.contains("hard"));
    // Pins one record in plain numbers, since the checks above take their expected values from
    // context_at itself. The onset of strength 1 at 1.0 s gives 255, beat 2 gives 4 * 2, and with
    // an onset near only the beat flag is left.
    EXPECT_EQ(context.tracks.at("medium")[0], (ContextRecord{255, 0, 0, 4 * 2, 0, 1}));
}

TEST(ContextPath, NamesTheSideFileAfterTheChart) {
    struct PathCase {
        const char* chart;
        const char* want;
    };
    // Only a final `.json` gives way to the new ending: `chart.v3.json` keeps its `.v3`, and any
    // other name gets the suffix added whole. The match is on plain text. std::filesystem sees no
    // extension in a name that is just `.json`, so its extension functions would give a different
    // result there.
    const std::vector<PathCase> cases = {
        {"song/chart.json", "song/chart.context.json"},
        {"song/chart.v3.json", "song/chart.v3.context.json"},
        {"song/song.chart.json", "song/song.chart.context.json"},
        {"song/chart", "song/chart.context.json"},
        {"song/notes.txt", "song/notes.txt.context.json"},
        {"song/.json", "song/.context.json"},
        {"song/json", "song/json.context.json"},
        {"chart.json", "chart.context.json"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.chart);
        EXPECT_EQ(context_path(c.chart), fs::path(c.want));
    }
}

// The tracks are added out of alphabetical order and `hard` is left empty, so the text below shows
// both the sorting and how an empty track is written.
ChartContext sample_context() {
    ChartContext c;
    c.format = "tavelark.context/1";
    c.chart_hash = "0123456789abcdef";
    c.tracks["medium"] = {{1, 2, 3, 4, 5, 6}};
    c.tracks["easy"] = {{255, 0, 0, 255, 0, 4}, {0, 0, 0, 0, 0, 0}};
    c.tracks["hard"] = {};
    c.tracks["expert"] = {{9, 9, 9, 9, 9, 9}};
    return c;
}

TEST(ContextFile, WritesCompactTextWithDifficultiesInKeyOrder) {
    // Difficulties come out as easy, expert, hard, medium: sorted by their text, not by how hard
    // they are.
    EXPECT_EQ(context_json(sample_context()),
              R"({"format":"tavelark.context/1","chart_hash":"0123456789abcdef","tracks":)"
              R"({"easy":[[255,0,0,255,0,4],[0,0,0,0,0,0]],"expert":[[9,9,9,9,9,9]],)"
              R"("hard":[],"medium":[[1,2,3,4,5,6]]}})");
    ChartContext empty;
    empty.format = "tavelark.context/1";
    empty.chart_hash = "x";
    EXPECT_EQ(context_json(empty),
              R"({"format":"tavelark.context/1","chart_hash":"x","tracks":{}})");
}

TEST(ContextFile, ReadsBackAnyLayoutTheRulesAllow) {
    const ChartContext want = sample_context();
    EXPECT_EQ(parse_context(context_json(want)), want);
    // Key order, blank space and unknown keys, even with nested values, make no difference to the
    // reader.
    const auto spaced = parse_context(
        "\n{ \"tracks\" : {\"medium\": [[1, 2, 3, 4, 5, 6]]}, \"extra\": [1, {\"a\": null}],\n"
        "  \"chart_hash\": \"h\", \"format\": \"tavelark.context/1\" }\n ");
    ASSERT_TRUE(spaced) << spaced.error().message();
    EXPECT_EQ(spaced->chart_hash, "h");
    EXPECT_EQ(spaced->tracks.at("medium"), (std::vector<ContextRecord>{{1, 2, 3, 4, 5, 6}}));
    // The three fields may also come as an array, told apart by position: format, chart hash,
    // tracks.
    const auto array_form = parse_context(R"(["tavelark.context/1", "h", {"easy": []}])");
    ASSERT_TRUE(array_form) << array_form.error().message();
    EXPECT_EQ(array_form->format, "tavelark.context/1");
    EXPECT_TRUE(array_form->tracks.at("easy").empty());
}

TEST(ContextFile, RefusesWhatIsNotAContext) {
    // A record is exactly six whole numbers from 0 to 255. A value outside that is refused and not
    // clamped, unlike the analysis values that context_at receives. Blank space may follow the
    // closing brace, as the test above shows, but other text may not.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"missing key", R"({"format":"tavelark.context/1","tracks":{}})"},
        {"repeated key", R"({"format":"a","chart_hash":"h","format":"b","tracks":{}})"},
        {"five values", R"({"format":"f","chart_hash":"h","tracks":{"easy":[[1,2,3,4,5]]}})"},
        {"seven values", R"({"format":"f","chart_hash":"h","tracks":{"easy":[[1,2,3,4,5,6,7]]}})"},
        {"a value past 255",
         R"({"format":"f","chart_hash":"h","tracks":{"easy":[[1,2,3,4,5,256]]}})"},
        {"a negative value",
         R"({"format":"f","chart_hash":"h","tracks":{"easy":[[1,2,3,4,5,-1]]}})"},
        {"a fraction", R"({"format":"f","chart_hash":"h","tracks":{"easy":[[1,2,3,4,5,1.5]]}})"},
        {"text after the value", R"({"format":"f","chart_hash":"h","tracks":{}} x)"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse_context(text));
    }
}

TEST(ContextFile, SavesBesideTheChartAndLoadsOnlyForThatChart) {
    test::TempDir dir;
    const fs::path chart_path = dir / "chart.v2.json";
    ChartFile chart = chart_with({{Difficulty::Easy, 5, {{1.0, 0}}, {}}});
    SongAnalysis a = with_beats(half_second_beats(4));
    const ChartContext context = context_for(chart, a);

    const auto saved = save_context(chart_path, context);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, dir / "chart.v2.context.json");
    EXPECT_EQ(test::read_file(*saved), context_json(context));
    // The text is written under the `.part` name and then renamed, so nothing is left there after
    // a successful save.
    EXPECT_FALSE(fs::exists(dir / "chart.v2.context.part"));
    EXPECT_EQ(load_context(chart_path, chart), context);

    // A genre is display metadata, left out of the hash: still the same chart.
    ChartFile renamed = chart;
    renamed.song.genre = "Rock";
    EXPECT_TRUE(load_context(chart_path, renamed));

    ChartFile changed = chart;
    // Moving a note changes the hash. The stored records describe the old times, so they are
    // refused for the changed chart.
    changed.charts[0].notes[0].time = 1.5;
    EXPECT_FALSE(load_context(chart_path, changed));

    ChartContext foreign = context;
    foreign.format = "tavelark.context/2";
    // Saving accepts any format string; the check is made on loading. The hash still matches here,
    // so the format alone causes the refusal.
    ASSERT_TRUE(save_context(chart_path, foreign));
    EXPECT_FALSE(load_context(chart_path, chart));

    // Not UTF-8 text, though the bytes sit inside a string the reader would skip.
    std::string foreign_bytes = context_json(context);
    // Goes in right after the opening brace, which puts the 0xFF byte at index 6 of the text. The
    // reader passes over keys it does not know, so the encoding has to be checked for the text as
    // a whole.
    foreign_bytes.insert(1, "\"x\":\"\xff\",");
    test::write_file(*saved, foreign_bytes);
    EXPECT_FALSE(load_context(chart_path, chart));
    // With a plain letter in its place the same file loads, which shows that the byte was the
    // cause and not the extra key.
    foreign_bytes[6] = 'y';
    test::write_file(*saved, foreign_bytes);
    EXPECT_TRUE(load_context(chart_path, chart));

    test::write_file(*saved, context_json(context) + ",");
    EXPECT_FALSE(load_context(chart_path, chart));
    // Looks for `other.context.json`, which was never written: a folder's other side files do not
    // count.
    EXPECT_FALSE(load_context(dir / "other.json", chart));
}

TEST(ContextFile, ReportsAFailedWriteAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto missing = save_context(dir / "gone" / "chart.json", sample_context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    // The side file's name is taken by a folder: the rename fails after the write.
    fs::create_directories(dir / "chart.context.json" / "inside");
    const auto blocked = save_context(dir / "chart.json", sample_context());
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(fs::exists(dir / "chart.context.part"));
}

// Whatever sits at the temporary name is not the writer's to remove: it is
// refused as it is, and the message names it rather than the chart.
TEST(ContextFile, RefusesWhatStandsAtItsTemporaryNameAndLeavesIt) {
    struct Planted {
        std::string name;
        // Puts the obstacle at the path it is given. A failed ASSERT inside one of these leaves
        // only the lambda, not the test.
        std::function<void(const fs::path&)> plant;
        std::string why;
    };
    // The link's target is relative, so it resolves to the `elsewhere.txt` beside it, where a
    // write through the link would show. Opening a FIFO for writing normally waits for a reader,
    // so a writer that opened it blindly could hang the test.
    const std::vector<Planted> cases = {
        {"a link", [](const fs::path& at) { fs::create_symlink("elsewhere.txt", at); },
         "it is a symbolic link, which is never written through"},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "not a regular file"},
        {"an empty folder", [](const fs::path& at) { fs::create_directory(at); },
         "Is a directory (os error 21)"},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path chart = dir / "chart.v2.json";
        const fs::path temp = dir / "chart.v2.context.part";
        test::write_file(dir / "elsewhere.txt", "not ours");
        test::write_file(dir / "chart.v2.context.json", "earlier");
        c.plant(temp);
        // symlink_status describes the entry itself; status would follow the link and report its
        // target, and a replaced link could go unnoticed.
        const auto type = fs::symlink_status(temp).type();

        const auto saved = save_context(chart, sample_context());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().path, temp);
        EXPECT_EQ(fs::symlink_status(temp).type(), type);
        EXPECT_EQ(test::read_file(dir / "elsewhere.txt"), "not ours");
        // The earlier side file survives as well, since the rename over it comes only after the
        // temporary file is written.
        EXPECT_EQ(test::read_file(dir / "chart.v2.context.json"), "earlier");
        // The wrapper gets the chart's path and the error carries the temporary one, so the
        // message names both.
        const ContextWriteError error{chart, saved.error()};
        EXPECT_EQ(error.message(), "cannot write beside `" + chart.string() +
                                       "`: the temporary file `" + temp.string() + "`: " + c.why);
    }
}

// Reduces paths to sorted file names, because the order in which a folder lists its entries is
// unspecified.
std::vector<std::string> names_of(std::vector<fs::path> paths) {
    std::vector<std::string> names;
    for (const fs::path& p : paths) {
        names.push_back(p.filename().string());
    }
    std::ranges::sort(names);
    return names;
}

TEST(SongFolderCharts, SelectsVersionsCandidatesAndTheChartToStartFrom) {
    test::TempDir dir;
    for (const char* name : {"chart.json", "chart.v1.json", "chart.v10.json", "chart.v01.json",
                             "chart.v2.context.json", "song.chart.json", "song.vocals.json",
                             "chart-active.json", "notes.txt"}) {
        test::write_file(dir / name, "{}");
    }
    // A folder with a version's name is still listed among the versions: the selection goes by
    // name.
    fs::create_directories(dir / "chart.v3.json");
    // A version is `chart.v`, a number without a leading zero, and `.json`. `chart.v01.json` fails
    // that but remains among the candidates, the wider set, which leaves out `notes.txt` and the
    // `.context.json` side file.
    EXPECT_EQ(names_of(charts_in(dir.path())),
              (std::vector<std::string>{"chart.v1.json", "chart.v10.json", "chart.v3.json"}));
    EXPECT_EQ(names_of(chart_candidates(dir.path())),
              (std::vector<std::string>{"chart-active.json", "chart.json", "chart.v01.json",
                                        "chart.v1.json", "chart.v10.json", "chart.v3.json",
                                        "song.chart.json", "song.vocals.json"}));
    // A version goes before both `song.chart.json` and `chart.json`, and v1 before v3 and v10.
    EXPECT_EQ(any_chart(dir.path()), dir / "chart.v1.json");
    EXPECT_TRUE(charts_in(dir / "missing").empty());
    // A folder that does not exist gives an empty result rather than an exception.
    EXPECT_FALSE(any_chart(dir / "missing"));

    struct PickCase {
        const char* name;
        std::vector<const char*> files;
        const char* want; // nullptr: no chart
    };
    // With no versions present, a `.chart.json` name beats plain `chart.json`, and of several the
    // first in name order wins, whatever order they were created in. The dot belongs to the
    // ending, so `xchart.json` does not match. A `.vocals.json` file counts as a candidate above
    // but is not picked as the chart to start from.
    const std::vector<PickCase> cases = {
        {"a named chart before chart.json",
         {"chart.json", "b.chart.json", "a.chart.json"},
         "a.chart.json"},
        {"chart.json alone", {"chart.json", "chart.context.json"}, "chart.json"},
        {"only side files and a song document", {"song.json", "x.vocals.json"}, nullptr},
        {"a name that only ends in chart.json", {"xchart.json"}, nullptr},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so files from an earlier case cannot affect the pick.
        test::TempDir folder;
        for (const char* name : c.files) {
            test::write_file(folder / name, "{}");
        }
        const auto got = any_chart(folder.path());
        if (c.want == nullptr) {
            EXPECT_FALSE(got);
        } else {
            EXPECT_EQ(got, folder / c.want);
        }
    }
}

} // namespace
} // namespace tavelark::chart
