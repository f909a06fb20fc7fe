/*
 * Checks the file of transcribed notes kept beside a song: how it is named, which rules it must
 * pass, the exact JSON line it becomes and how it is saved through a ".part" file. Next come the
 * questions asked of its notes: struck_at picks those that start near a moment, and evidence_at
 * judges whether they form a chord. The last test groups chart notes into events. Most rule cases
 * start from sane_file and bend one thing, and wanted texts are compared whole, so a change in key
 * order or number format shows up here.
 */
#include "chart/poly.hpp"

#include "chart/classic/chords.hpp"
#include "chart/classic/ladder.hpp"
#include "chart/side_file.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

// Ordered comparisons with NaN are false, so a rule written as "refuse if below the limit" would
// let it pass. One case below makes sure that it is refused.
constexpr double nan64 = std::numeric_limits<double>::quiet_NaN();

// Does no checking, so the cases can also build notes that break the rules.
PolyNote note(double start_s, double end_s, std::uint8_t midi, float amplitude) {
    return PolyNote{start_s, end_s, midi, amplitude};
}

// Passes every rule as it stands and keeps the default format. It holds one note, so a note a case
// appends is reported as note 1.
PolyFile sane_file() {
    PolyFile file;
    file.model = "basic-pitch";
    file.model_sha256 = std::string(64, 'a');
    file.source = "other stem";
    file.notes = {note(0.5, 0.75, 60, 0.5)};
    return file;
}

TEST(PolyPath, NamesTheSideFileAfterTheAudioStem) {
    struct Case {
        std::filesystem::path audio;
        std::filesystem::path want;
    };
    // Only the last extension is replaced, so "a.b.c.mp3" keeps "a.b.c". A name that merely starts
    // with a dot has no extension and stays whole, and a path without a file name gets just the
    // suffix.
    const Case cases[] = {
        {"song.mp3", "song.poly.json"},
        {"/music/a.b.c.mp3", "/music/a.b.c.poly.json"},
        {"dir/track", "dir/track.poly.json"},
        {"dir/.hidden", "dir/.hidden.poly.json"},
        {"/", "/.poly.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio.string());
        EXPECT_EQ(poly_path(c.audio), c.want);
    }
}

TEST(PolyProblem, ReportsTheFirstRuleBroken) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*edit)(PolyFile&);
        std::optional<std::string> want;
    };
    // The limits are inclusive: 200000 notes and 128 bytes of source pass, one more does not. The
    // notes in the 200001 case have no length and would be refused too, so the count must be
    // checked before the notes. A start may lie a little before 0: -0.5 passes and -1.5 does not.
    // Amplitudes are printed as 32-bit floats; widened to double first, 1.1 would show extra
    // digits.
    const std::vector<Case> cases = {
        {"sane", [](PolyFile&) {}, std::nullopt},
        {"no notes", [](PolyFile& f) { f.notes.clear(); }, std::nullopt},
        {"other format",
         [](PolyFile& f) {
             f.format = "tavelark.poly/2";
             f.model = std::string(100, 'x'); // the format is checked first
         },
         "format `tavelark.poly/2` is not `tavelark.poly/1`"},
        {"200000 notes pass", [](PolyFile& f) { f.notes.assign(200000, note(0.0, 1.0, 60, 0.5)); },
         std::nullopt},
        {"200001 notes", [](PolyFile& f) { f.notes.assign(200001, note(0.0, 0.0, 60, 0.5)); },
         "200001 notes, more than 200000"},
        {"model of 65 bytes", [](PolyFile& f) { f.model = std::string(65, 'm'); },
         "a label is too long"},
        {"model of 33 two-byte characters",
         [](PolyFile& f) {
             f.model.clear();
             // 33 characters of two bytes are 66 bytes, over the limit of 64, though the character
             // count is well below it.
             for (int i = 0; i < 33; ++i) {
                 f.model += "\u00e9";
             }
         },
         "a label is too long"},
        {"digest of 65 bytes", [](PolyFile& f) { f.model_sha256 = std::string(65, '0'); },
         "a label is too long"},
        {"source of 128 bytes", [](PolyFile& f) { f.source = std::string(128, 's'); },
         std::nullopt},
        {"source of 129 bytes", [](PolyFile& f) { f.source = std::string(129, 's'); },
         "a label is too long"},
        {"equal start and end", [](PolyFile& f) { f.notes = {note(1.0, 1.0, 60, 0.5)}; },
         "note 0 is not a note: PolyNote { start_s: 1.0, end_s: 1.0, midi: 60, amplitude: 0.5 }"},
        {"start of -0.5 and amplitude 1 pass",
         [](PolyFile& f) { f.notes = {note(-0.5, 1.0, 127, 1.0F)}; }, std::nullopt},
        {"start of -1.5", [](PolyFile& f) { f.notes.push_back(note(-1.5, 1.25, 60, 0.5)); },
         "note 1 is not a note: PolyNote { start_s: -1.5, end_s: 1.25, midi: 60, amplitude: "
         "0.5 }"},
        {"end past two hours", [](PolyFile& f) { f.notes.push_back(note(1.0, 7200.5, 60, 0.5)); },
         "note 1 is not a note: PolyNote { start_s: 1.0, end_s: 7200.5, midi: 60, amplitude: "
         "0.5 }"},
        {"pitch 128", [](PolyFile& f) { f.notes.push_back(note(1.0, 2.0, 128, 0.5)); },
         "note 1 is not a note: PolyNote { start_s: 1.0, end_s: 2.0, midi: 128, amplitude: "
         "0.5 }"},
        {"amplitude above 1 in its shortest f32 form",
         [](PolyFile& f) { f.notes.push_back(note(1.0, 2.0, 60, 1.1F)); },
         "note 1 is not a note: PolyNote { start_s: 1.0, end_s: 2.0, midi: 60, amplitude: "
         "1.1 }"},
        {"non-finite and extreme values",
         [](PolyFile& f) {
             // Also fixes how odd values are spelled in the message: NaN, -inf, and 1e16 without a
             // long row of zeros.
             f.notes.push_back(note(nan64, 1e16, 60, -std::numeric_limits<float>::infinity()));
         },
         "note 1 is not a note: PolyNote { start_s: NaN, end_s: 1e16, midi: 60, amplitude: "
         "-inf }"},
        {"tiny values in exponent form",
         [](PolyFile& f) { f.notes.push_back(note(0.00001, 0.0001, 60, -1.5e-7F)); },
         "note 1 is not a note: PolyNote { start_s: 1e-5, end_s: 0.0001, midi: 60, amplitude: "
         "-1.5e-7 }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh copy, so nothing carries over from the case before.
        PolyFile file = sane_file();
        c.edit(file);
        EXPECT_EQ(problem(file), c.want);
    }
}

TEST(PolyJson, WritesOneCompactLineWithShortestNumbers) {
    struct Case {
        const char* name;
        std::vector<PolyNote> notes;
        const char* want_notes;
    };
    // Whole values keep ".0" and negative zero keeps its sign. Writing does not apply the rules of
    // problem(): an infinite end is written as null, because JSON has no number for it.
    const std::vector<Case> cases = {
        {"one note", {note(0.5, 0.75, 60, 0.5F)}, R"([{"s":0.5,"e":0.75,"m":60,"a":0.5}])"},
        {"no notes", {}, "[]"},
        {"whole values keep .0",
         {note(1.0, 2.0, 0, 1.0F), note(-0.0, 7200.0, 127, 0.0F)},
         R"([{"s":1.0,"e":2.0,"m":0,"a":1.0},{"s":-0.0,"e":7200.0,"m":127,"a":0.0}])"},
        {"amplitude in its own shortest f32 form",
         {note(0.1, 0.3, 64, 0.85F)},
         R"([{"s":0.1,"e":0.3,"m":64,"a":0.85}])"},
        {"tiny values in exponent form, non-finite as null",
         {note(1e-7, std::numeric_limits<double>::infinity(), 61, 1.5e-7F)},
         R"([{"s":1e-7,"e":null,"m":61,"a":1.5e-7}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolyFile file;
        // The quotes here and the newline in the source check that labels are escaped, which also
        // keeps the output on one line.
        file.model = "basic \"pitch\"";
        file.model_sha256 = "00ff";
        file.source = "other stem\n";
        file.notes = c.notes;
        EXPECT_EQ(core::json::to_compact(file),
                  std::string(R"({"format":"tavelark.poly/1","model":"basic \"pitch\"",)"
                              R"("model_sha256":"00ff","source":"other stem\n","notes":)") +
                      c.want_notes + "}");
    }
}

std::vector<double> starts(const std::vector<PolyNote>& notes) {
    std::vector<double> out;
    for (const PolyNote& n : notes) {
        out.push_back(n.start_s);
    }
    return out;
}

TEST(StruckAt, TakesNotesStartingInsideTheWindowBothEndsIncluded) {
    PolyFile file;
    // The starts are in ascending order, with one just outside the window on each side: 0.9375
    // below 0.94 and 1.0625 above 1.06.
    for (const double s : {0.5, 0.9375, 0.94, 1.0, 1.0, 1.06, 1.0625, 2.0}) {
        file.notes.push_back(note(s, s + 1.0, 60, 0.5));
    }
    // 0.94 and 1.06 are the window's ends as computed (1.0 - 0.06, 1.0 + 0.06).
    file.notes[2].start_s = 1.0 - 0.06;
    file.notes[5].start_s = 1.0 + 0.06;
    // The wanted ends use the same subtraction and addition as the window, so exact comparison
    // holds. Writing 0.94 and 1.06 here could differ in the last bit.
    EXPECT_EQ(starts(struck_at(file, 1.0, 0.06)),
              (std::vector<double>{1.0 - 0.06, 1.0, 1.0, 1.0 + 0.06}));
    // The three empty results cover a moment after the last note, one before the first, and a file
    // without notes.
    EXPECT_TRUE(struck_at(file, 3.5, 0.06).empty());
    EXPECT_TRUE(struck_at(file, 0.2, 0.06).empty());
    EXPECT_TRUE(struck_at(PolyFile{}, 1.0, 0.06).empty());
}

// Notes below 0.35 are dropped first. Then, going up from the lowest, a note that is weaker than a
// kept one and lies at an overtone distance from it goes too. What remains must span at least two
// pitch classes, or there is no evidence.
TEST(EvidenceAt, FindsChordsWithoutQuietNotesOrOvertones) {
    struct Struck {
        std::uint8_t midi;
        float amplitude;
    };
    // The count stops at 3, and the interval is in semitones above the lowest note's class,
    // reduced to within an octave.
    struct Want {
        std::size_t pitch_classes;
        float mean_amplitude;
        std::uint8_t interval;
    };
    struct Case {
        const char* name;
        std::vector<Struck> notes;
        std::optional<Want> want;
    };
    // For the triad the mean is (0.6 + 0.6 + 0.9) / 3 = 0.7 and the interval is 64 - 60 = 4,
    // although the notes arrive unsorted. With 62, 71 and 74 the last shares the class of 62, so
    // the interval comes from 71 and is 9. In the last row 90 stays, since 62 was already dropped:
    // the mean is (1.0 + 0.36) / 2 = 0.68, and 90 - 50 = 40 reduces to 4.
    const std::vector<Case> cases = {
        {"nothing struck", {}, std::nullopt},
        {"a weak octave is an overtone", {{60, 0.8F}, {72, 0.5F}}, std::nullopt},
        {"a strong octave is one class", {{60, 0.8F}, {72, 0.8F}}, std::nullopt},
        {"a third", {{60, 0.5F}, {64, 0.5F}}, Want{2, 0.5F, 4}},
        {"a triad", {{67, 0.6F}, {60, 0.6F}, {64, 0.9F}}, Want{3, 0.7F, 4}},
        {"four classes count as three",
         {{60, 1.0F}, {62, 1.0F}, {64, 1.0F}, {65, 1.0F}},
         Want{3, 1.0F, 2}},
        {"quiet notes are left out", {{60, 0.5F}, {64, 0.34F}}, std::nullopt},
        {"0.35 is loud enough", {{60, 0.5F}, {64, 0.35F}}, Want{2, 0.425F, 4}},
        {"weak fifth above the octave is an overtone",
         {{48, 1.0F}, {67, 0.7F}, {52, 0.5F}},
         Want{2, 0.75F, 4}},
        {"13 semitones is no overtone", {{60, 1.0F}, {73, 0.1F + 0.3F}}, Want{2, 0.7F, 1}},
        {"the interval counts from the lowest note's class",
         {{62, 0.5F}, {71, 0.5F}, {74, 0.5F}},
         Want{2, 0.5F, 9}},
        {"overtones are judged against lower notes kept, not dropped ones",
         {{50, 1.0F}, {62, 0.5F}, {90, 0.36F}}, // 90 lies 28 above the dropped 62
         Want{2, 0.68F, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolyFile file;
        for (const Struck& s : c.notes) {
            file.notes.push_back(note(1.0, 2.0, s.midi, s.amplitude));
        }
        // The question is asked 0.03 s after the notes start, so a small timing difference must
        // not lose them.
        const std::optional<Evidence> got = evidence_at(file, 1.03);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(got->pitch_classes, c.want->pitch_classes);
            EXPECT_FLOAT_EQ(got->mean_amplitude, c.want->mean_amplitude);
            EXPECT_EQ(got->interval, c.want->interval);
        }
    }
}

TEST(EvidenceAt, OnlyNotesWithinSixHundredthsCount) {
    PolyFile file;
    // The first note starts far too early and ends at 1.0: a note still sounding does not count,
    // only where it starts. At 1.01 the window reaches both 0.95 and 1.07, which gives 67 - 64 =
    // 3.
    file.notes = {note(0.5, 1.0, 60, 0.9F), note(0.95, 1.5, 64, 0.9F), note(1.07, 1.5, 67, 0.9F)};
    const std::optional<Evidence> got = evidence_at(file, 1.0);
    EXPECT_FALSE(got); // only 64 lies within the window
    const std::optional<Evidence> later = evidence_at(file, 1.01);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->interval, 3);
}

TEST(PartPath, AppendsPartToTheFileName) {
    struct Case {
        std::filesystem::path path;
        std::filesystem::path want;
    };
    // The suffix is added to the whole name and does not replace ".json", so the temporary file
    // stays in the target's folder, where a rename can put it in place.
    const Case cases[] = {
        {"song.vocals.json", "song.vocals.json.part"},
        {"/music/a.b.poly.json", "/music/a.b.poly.json.part"},
        {"dir/", "dir/.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(part_path(c.path), c.want);
    }
}

TEST(SavePoly, WritesTheCompactLineThroughAPartFile) {
    const test::TempDir dir;
    const std::filesystem::path target = dir / "song.poly.json";
    // The old content is longer than the new, so a write over it without truncation would leave a
    // tail that the comparison catches.
    test::write_file(target, "an older transcription that is longer than the new one");
    ASSERT_TRUE(save_poly(target, sane_file()));
    EXPECT_EQ(test::read_file(target),
              std::string(R"({"format":"tavelark.poly/1","model":"basic-pitch","model_sha256":")") +
                  std::string(64, 'a') +
                  R"(","source":"other stem","notes":[{"s":0.5,"e":0.75,"m":60,"a":0.5}]})");
    // The temporary file has to be gone after a successful save, because it was renamed to the
    // target.
    EXPECT_FALSE(std::filesystem::exists(part_path(target)));
}

TEST(SavePoly, ReportsFailuresWithTheTargetAndNeverLeavesAHalfFile) {
    const test::TempDir dir;

    // The write fails: no folder to write the ".part" file into.
    const std::filesystem::path nowhere = dir / "missing/song.poly.json";
    const auto unwritten = save_poly(nowhere, sane_file());
    ASSERT_FALSE(unwritten);
    // The error has to name the target the caller asked for, not the ".part" file on which the
    // write failed.
    EXPECT_EQ(unwritten.error().kind, ChartIoError::Kind::Io);
    EXPECT_EQ(unwritten.error().message(),
              "io error on `" + nowhere.string() + "`: No such file or directory (os error 2)");

    // The rename fails: a folder with something in it holds the name. The
    // ".part" file is removed and the folder is left as it was.
    const std::filesystem::path taken = dir / "taken.poly.json";
    // A file cannot be renamed over a folder, so the save fails only after the ".part" file has
    // been written.
    test::write_file(taken / "keep", "x");
    const auto unrenamed = save_poly(taken, sane_file());
    ASSERT_FALSE(unrenamed);
    EXPECT_EQ(unrenamed.error().kind, ChartIoError::Kind::Io);
    // Only the start of the message is compared; the reason the system gives for the failed rename
    // is left open.
    EXPECT_EQ(unrenamed.error().message().rfind("io error on `" + taken.string() + "`: ", 0), 0U)
        << unrenamed.error().message();
    EXPECT_FALSE(std::filesystem::exists(part_path(taken)));
    EXPECT_EQ(test::read_file(taken / "keep"), "x");
}

// Sets just the time and the lane; the other fields keep their defaults.
ChartNote chart_note(double time, std::uint8_t lane) {
    ChartNote n;
    n.time = time;
    n.lane = lane;
    return n;
}

// An event takes the time of its first note, and a lane appears in it once at most.
TEST(EventsOf, GroupsNotesWithinFiveMillisecondsOfAnEventsFirstNote) {
    struct Case {
        const char* name;
        std::vector<ChartNote> notes;
        std::vector<std::pair<double, std::vector<int>>> want; // time, lanes
    };
    // Distance is measured from the event's first note: 1.008 lies 4 ms after 1.004 but 8 ms after
    // 1.0, so it opens a new event. This keeps a fast run of notes from merging into one long
    // event. The input need not be sorted: 2.003 comes before 1.0 in one row and still joins the
    // note at 2.0.
    const std::vector<Case> cases = {
        {"no notes", {}, {}},
        {"a second note on a taken lane is dropped",
         {chart_note(1.0, 0), chart_note(1.004, 2), chart_note(1.004, 0)},
         {{1.0, {0, 2}}}},
        {"measured from the first note, not the nearest",
         {chart_note(1.0, 0), chart_note(1.004, 1), chart_note(1.008, 2)},
         {{1.0, {0, 1}}, {1.008, {2}}}},
        {"taken in time order, lanes sorted",
         {chart_note(2.0, 4), chart_note(1.0, 3), chart_note(2.003, 1), chart_note(1.0, 0)},
         {{1.0, {0, 3}}, {2.0, {1, 4}}}},
        {"5 ms later joins", {chart_note(1.0, 0), chart_note(1.0 + 0.005, 1)}, {{1.0, {0, 1}}}},
        {"just over 5 ms starts a new event",
         {chart_note(1.0, 0), chart_note(1.0 + 0.00501, 1)},
         {{1.0, {0}}, {1.0 + 0.00501, {1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Event> events = events_of(c.notes);
        ASSERT_EQ(events.size(), c.want.size());
        std::vector<double> times;
        for (std::size_t i = 0; i < events.size(); ++i) {
            // Exact equality, because the time has to be that of the first note and not an average
            // over the group.
            EXPECT_EQ(events[i].time, c.want[i].first);
            std::vector<int> lanes;
            for (const ChartNote& n : events[i].notes) {
                lanes.push_back(n.lane);
            }
            EXPECT_EQ(lanes, c.want[i].second);
            times.push_back(events[i].time);
        }
        // event_times must group in the same way as events_of, so it is compared with the times
        // collected from the events.
        EXPECT_EQ(event_times(c.notes), times);
    }
}

} // namespace
} // namespace tavelark::chart
