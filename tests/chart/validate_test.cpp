/*
 * Checks which findings ChartFile::validate reports, in what words and in what order, for charts
 * made by altering one valid chart. The table tests go through check, which builds a new chart for
 * each case, applies the change and compares the text of the whole list, so a missing, extra or
 * reordered finding fails. The cases also show where validation stops early, such as at a bad note
 * time or an oversized grid. The last test ties severities to is_playable.
 */
#include "chart/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

using core::Difficulty;

// NaN compares false with every number, so a range test written as x < low || x > high would let
// it through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The default note keeps a chart free of the no-notes warning; pass {} to get it. A note's first
// three values are time, lane and sustain length.
ChartDef five_lanes(Difficulty d, std::vector<ChartNote> notes = {{1.0, 0, 0.0, false}}) {
    return ChartDef{d, 5, std::move(notes), {}};
}

// Must produce no finding itself, or the surplus one turns up in the table tests too. Tests rely
// on Easy at index 0 and Expert at index 1. The optional blocks stay unset until a case adds them.
ChartFile clean_chart() {
    ChartFile chart;
    chart.format_version = 1;
    chart.song.title = std::string("Song");
    chart.song.audio = std::string("song.ogg");
    chart.song.bpm = 120.0;
    chart.charts = {five_lanes(Difficulty::Easy), five_lanes(Difficulty::Expert)};
    return chart;
}

// Keeps the order of the findings. The displayed text holds severity, path and message, so one
// comparison covers all three.
std::vector<std::string> shown(const std::vector<Issue>& issues) {
    std::vector<std::string> out;
    for (const Issue& issue : issues) {
        out.push_back(issue.display());
    }
    return out;
}

// want lists every expected finding in order; an empty list means the chart must pass.
struct Case {
    const char* name;
    std::function<void(ChartFile&)> change;
    std::vector<std::string> want;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChartFile chart = clean_chart();
        c.change(chart);
        EXPECT_EQ(shown(chart.validate()), c.want);
    }
}

TEST(Validate, CleanChartHasNoFindings) {
    EXPECT_TRUE(clean_chart().validate().empty());
}

TEST(Validate, SongBlockLimits) {
    // Bounds are inclusive: bpm 20 and 400 and an offset of 60 pass, while 19.999, 400.001 and
    // -60.5 fail. A title or genre made only of blanks counts as empty.
    check({
        {"bpm bounds pass", [](ChartFile& c) { c.song.bpm = 20; }, {}},
        {"bpm 400 passes", [](ChartFile& c) { c.song.bpm = 400; }, {}},
        {"bpm just below",
         [](ChartFile& c) { c.song.bpm = 19.999; },
         {"error: song.bpm: bpm 19.999 out of range (20–400)"}},
        {"bpm just above",
         [](ChartFile& c) { c.song.bpm = 400.001; },
         {"error: song.bpm: bpm 400.001 out of range (20–400)"}},
        {"bpm NaN",
         [](ChartFile& c) { c.song.bpm = nan; },
         {"error: song.bpm: bpm NaN out of range (20–400)"}},
        {"format version",
         [](ChartFile& c) { c.format_version = 2; },
         {"error: format_version: unsupported format version 2 (this build supports 1–1)"}},
        {"blank title",
         [](ChartFile& c) { c.song.title = std::string(" \t"); },
         {"error: song.title: title must not be empty"}},
        {"offset",
         [](ChartFile& c) { c.song.offset_s = -60.5; },
         {"error: song.offset_s: offset -60.5 out of range (±60s)"}},
        {"offset at the bound", [](ChartFile& c) { c.song.offset_s = 60; }, {}},
        {"preview and duration",
         [](ChartFile& c) {
             c.song.preview_start_s = -1;
             c.song.duration_s = inf;
         },
         {"error: song.preview_start_s: value -1 out of range",
          "error: song.duration_s: value inf out of range"}},
        {"genre of spaces",
         [](ChartFile& c) { c.song.genre = std::string("   "); },
         {"error: song.genre: must be 1..=48 characters when present"}},
        {"genre of 48 two-byte characters",
         [](ChartFile& c) {
             // 48 characters of two bytes make 96 bytes, so this passes only if the limit counts
             // characters.
             std::string genre;
             for (int i = 0; i < 48; ++i) {
                 genre += "\xC3\xA9";
             }
             c.song.genre = genre;
         },
         {}},
        {"genre of 49 characters",
         [](ChartFile& c) { c.song.genre = std::string(49, 'g'); },
         {"error: song.genre: must be 1..=48 characters when present"}},
    });
}

TEST(Validate, AudioTextGivesAtMostOneFinding) {
    // The first broken rule ends the audio checks: \x:/a.ogg also has a colon but is reported only
    // as absolute. A backslash counts as a separator, though the message shows the path as stored.
    // Strings with a NUL carry explicit lengths, 5 + 1 + 5 = 11 for the first, because a plain
    // literal would end at the NUL.
    check({
        {"blank",
         [](ChartFile& c) { c.song.audio = std::string(" "); },
         {"error: song.audio: audio path must not be empty"}},
        {"absolute",
         [](ChartFile& c) { c.song.audio = std::string("\\x:/a.ogg"); },
         {"error: song.audio: audio path `\\x:/a.ogg` must be relative"}},
        {"colon",
         [](ChartFile& c) { c.song.audio = std::string("C:\\a.ogg"); },
         {"error: song.audio: audio path `C:\\a.ogg` must not contain `:`"}},
        {"parent shown as stored",
         [](ChartFile& c) { c.song.audio = std::string("..\\a.ogg"); },
         {"error: song.audio: audio path `..\\a.ogg` must not contain `..`"}},
        {"current folder passes",
         [](ChartFile& c) { c.song.audio = std::string("./a/b.ogg"); },
         {}},
        // No system call can open it: the name ends at the NUL.
        {"NUL",
         [](ChartFile& c) { c.song.audio = std::string("a.ogg\0b.ogg", 11); },
         {"error: song.audio: audio path must not contain a NUL character"}},
        {"NUL after a parent",
         [](ChartFile& c) { c.song.audio = std::string("../a\0", 5); },
         {std::string("error: song.audio: audio path `../a\0` must not contain `..`", 59)}},
    });
}

TEST(Validate, OptionalBlocks) {
    check({
        {"rate zero",
         [](ChartFile& c) {
             // 5000000 samples would be too many at any allowed rate, but a bad rate ends the trim
             // checks, so only one finding results.
             c.audio_trim = AudioTrim{5000000, 0};
         },
         {"error: audio_trim.sample_rate: rate 0 out of range (1..=384000)"}},
        {"rate too high",
         [](ChartFile& c) {
             c.audio_trim = AudioTrim{0, 384001};
         },
         {"error: audio_trim.sample_rate: rate 384001 out of range (1..=384000)"}},
        {"priming of a second passes",
         [](ChartFile& c) {
             // Priming may equal the rate, which is exactly one second; the next case adds one
             // sample and fails.
             c.audio_trim = AudioTrim{44100, 44100};
         },
         {}},
        {"priming over a second",
         [](ChartFile& c) {
             c.audio_trim = AudioTrim{44101, 44100};
         },
         {"error: audio_trim.priming_samples: 44101 samples is more than a second of priming"}},
        {"provenance labels",
         [](ChartFile& c) {
             // The labels are checked independently and reported in field order. The directive
             // fails because it is present but empty; an absent one is skipped.
             c.provenance = Provenance{"", std::string(65, 'd'), 0, std::string("")};
         },
         {"error: provenance.parent_hash: must be 1..=64 characters",
          "error: provenance.designer: must be 1..=64 characters",
          "error: provenance.directive: must be 1..=64 characters when present"}},
        {"labels of spaces pass",
         [](ChartFile& c) {
             // Unlike in the genre, blanks count as characters here.
             c.provenance = Provenance{" ", std::string(64, 'd'), 0, std::nullopt};
         },
         {}},
        {"grace",
         [](ChartFile& c) { c.rules = Rules{101}; },
         {"error: rules.strum_grace_ms: 101 ms out of range (0..=100)"}},
        {"no charts",
         [](ChartFile& c) { c.charts.clear(); },
         {"error: charts: chart file contains no charts"}},
    });
}

TEST(Validate, ChartDefinitions) {
    check({
        {"one empty chart is only a warning",
         [](ChartFile& c) {
             c.charts = {five_lanes(Difficulty::Easy), five_lanes(Difficulty::Medium),
                         five_lanes(Difficulty::Hard), five_lanes(Difficulty::Expert, {})};
         },
         {"warning: charts[expert]: chart has no notes"}},
        {"hard twice: both examined",
         [](ChartFile& c) {
             // A repeated difficulty does not stop the second chart from being examined. Its own
             // count of 4 lanes sets the range, so lane 4 fails even though the format's five
             // lanes would include it.
             c.charts = {five_lanes(Difficulty::Hard),
                         ChartDef{Difficulty::Hard, 4, {{1.0, 4, 0.0, false}}, {}}};
         },
         {"error: charts: duplicate difficulty `hard`",
          "error: charts[hard]: format v1 requires 5 lanes, found 4",
          "error: charts[hard].notes[0]: lane 4 out of range (0–3)"}},
        {"zero lanes wrap the highest lane",
         [](ChartFile& c) {
             // The highest lane is the count less one, which wraps to 255 in the message. Lane 0
             // is still refused, so the check does not use the wrapped value.
             c.charts = {ChartDef{Difficulty::Easy, 0, {{1.0, 0, 0.0, false}}, {}}};
         },
         {"error: charts[easy]: format v1 requires 5 lanes, found 0",
          "error: charts[easy].notes[0]: lane 0 out of range (0–255)"}},
        {"note times",
         [](ChartFile& c) {
             // Negative zero and exactly 7200 pass. The third note also has a bad lane and sustain
             // length, but a bad time ends the checks of that note.
             c.charts[0].notes = {{-0.0, 0, 0, false},
                                  {7200.0, 1, 0, false},
                                  {7200.5, 9, -1, false},
                                  {nan, 0, 0, false}};
         },
         {"error: charts[easy].notes[2]: time 7200.5 out of range",
          "error: charts[easy].notes[3]: time NaN out of range"}},
        {"lane and sustain on one note",
         [](ChartFile& c) {
             c.charts[0].notes = {{1.0, 5, 300.5, false}, {2.0, 0, 300.0, false}};
         },
         {"error: charts[easy].notes[0]: lane 5 out of range (0–4)",
          "error: charts[easy].notes[0]: sustain length 300.5 out of range"}},
        {"duplicates by lane and millisecond",
         [](ChartFile& c) {
             // Times are compared as whole milliseconds: 10.0004 and 10.0001 both become 10000 ms,
             // so notes 1 and 3 repeat note 0. Note 2 is on another lane, and 10.0015 falls on a
             // later millisecond.
             c.charts[0].notes = {{10.0004, 2, 0, false},
                                  {10.0001, 2, 0, false},
                                  {10.0001, 3, 0, false},
                                  {10.0004, 2, 0, false},
                                  {10.0015, 2, 0, false}};
         },
         {"error: charts[easy].notes[1]: duplicate note on lane 2 at 10.000s",
          "error: charts[easy].notes[3]: duplicate note on lane 2 at 10.000s"}},
        {"a note failing its time is no duplicate key",
         [](ChartFile& c) {
             c.charts[0].notes = {{7300, 1, 0, false}, {7300, 1, 0, false}};
         },
         {"error: charts[easy].notes[0]: time 7300 out of range",
          "error: charts[easy].notes[1]: time 7300 out of range"}},
        {"phrase bounds and overlaps",
         [](ChartFile& c) {
             // Phrases are compared in order of start, not as stored. 0–4 and 4–8 only touch, yet
             // count as overlapping. 9–8.5 has invalid bounds but still takes part: it starts
             // before 8.6–9.5 ends, which gives the finding at 9.000.
             c.charts[0].phrases = {{4, 8}, {0, 4}, {9, 8.5}, {20, inf}, {8.6, 9.5}, {11.001, 12}};
         },
         {"error: charts[easy].phrases[2]: invalid phrase bounds 9–8.5",
          "error: charts[easy].phrases[3]: invalid phrase bounds 20–inf",
          "error: charts[easy].phrases: phrases overlap at 4.000s",
          "error: charts[easy].phrases: phrases overlap at 9.000s"}},
    });
}

TEST(Validate, TooManyNotesStopsThatChartOnly) {
    ChartFile chart = clean_chart();
    // Each of these notes has a bad time and lane, so a single finding for this chart shows that
    // the count is tested first and the notes are then skipped.
    chart.charts[0].notes.assign(100001, ChartNote{-1.0, 9, 0, false});
    chart.charts[1].notes = {{-1.0, 0, 0, false}};
    EXPECT_EQ(
        shown(chart.validate()),
        (std::vector<std::string>{"error: charts[easy]: 100001 notes exceed the maximum of 100000",
                                  "error: charts[expert].notes[0]: time -1 out of range"}));
}

TEST(Validate, GridFindingsComeFirst) {
    // A downbeat may miss its beat slightly: 0.05 ms is accepted, 0.2 ms is not.
    check({
        {"empty grid", [](ChartFile& c) { c.grid = BeatGrid{}; }, {}},
        {"downbeat 0.05 ms from a beat",
         [](ChartFile& c) {
             c.grid = BeatGrid{{0, 0.5, 1}, {0.50005}};
         },
         {}},
        {"downbeat 0.2 ms away",
         [](ChartFile& c) {
             c.grid = BeatGrid{{0, 0.5, 1}, {0.5002}};
             // A bad value outside the grid shows that grid findings precede those of the song
             // block.
             c.song.bpm = 0;
         },
         {"error: grid.downbeats: a grid downbeat does not sit on a beat",
          "error: song.bpm: bpm 0 out of range (20–400)"}},
        {"one beat",
         [](ChartFile& c) {
             c.grid = BeatGrid{{1}, {}};
         },
         {"error: grid.beats: a grid of one beat has no interval"}},
        {"downbeats without beats",
         [](ChartFile& c) {
             c.grid = BeatGrid{{}, {1}};
         },
         {"error: grid.downbeats: a grid downbeat does not sit on a beat"}},
        {"each kind once",
         [](ChartFile& c) {
             // -61, 7261 and NaN share one range finding. The beats fall from 2 to 1, equal
             // downbeats do not count as rising, and the two downbeats at 3 are reported once for
             // having no beat.
             c.grid = BeatGrid{{-61, 2, 1, 7261, nan}, {3, 3}};
         },
         {"error: grid.beats: a grid beat lies outside −60…7260 s or is not a number",
          "error: grid.beats: the grid's beats do not rise",
          "error: grid.downbeats: the grid's downbeats do not rise",
          "error: grid.downbeats: a grid downbeat does not sit on a beat"}},
        {"too many entries stop the grid checks",
         [](ChartFile& c) {
             // The NaN beats would fail the range check if the count did not end the grid checks
             // first. The parentheses matter: in braces, 100001 and nan would be two beats.
             c.grid = BeatGrid{std::vector<double>(100001, nan), {1}};
         },
         {"error: grid: the beat grid holds 100001 beats and 1 downbeats; the maximum is 100000"}},
    });
}

TEST(Validate, PlayableUnlessAnError) {
    ChartFile chart = clean_chart();
    chart.charts[1].notes.clear();
    EXPECT_TRUE(is_playable(chart.validate()));
    // The warning for the empty chart is still present, so the added error alone changes the
    // answer.
    chart.song.bpm = 10;
    EXPECT_FALSE(is_playable(chart.validate()));
}

} // namespace
} // namespace tavelark::chart
