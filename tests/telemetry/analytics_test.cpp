// The analytics over stores filled through the store's own operations with
// designed play: each case knows which rows the queries must pool and what
// the arithmetic makes of them.

#include "telemetry/analytics.hpp"

#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/plays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavelark::telemetry::analytics {

// Readable failures.
void PrintTo(const NoteQuality& n, std::ostream* os) {
    *os << "{note " << n.note_index << ", plays " << n.plays << ", over " << n.overstrums
        << ", hit " << n.hit_rate << ", median " << n.median_ms << ", spread " << n.spread_ms
        << "}";
}
// gtest finds these printers by argument-dependent lookup, which does not look through the
// using-directive implied by an unnamed namespace. They therefore stand before that namespace
// opens; moved inside it, they would no longer be found that way.
void PrintTo(const CalibrationRow& r, std::ostream* os) {
    *os << "{" << label(r.device) << ", offset "
        << (r.input_offset_ms ? std::to_string(*r.input_offset_ms) : "none") << ", hits " << r.hits
        << ", median " << r.median_ms << "}";
}
void PrintTo(const ContextBucket& b, std::ostream* os) {
    *os << "{" << b.label << ", " << b.judged << ", miss " << b.miss_rate << ", off "
        << b.mean_abs_ms << "}";
}
void PrintTo(const GeneratorRow& r, std::ostream* os) {
    *os << "{" << r.version.value_or("(none)") << ", " << r.sessions << " sessions, " << r.judged
        << " judged, miss " << r.miss_rate << ", off " << r.mean_abs_ms << ", completed "
        << r.completed_share << "}";
}
void PrintTo(const OrphanRow& r, std::ostream* os) {
    *os << "{" << label(r.device) << ", " << r.strums << " strums, " << r.orphans << " orphans}";
}

namespace {

namespace fs = std::filesystem;
using ::tavelark::test::TempDir;
using test::action;
using test::bare;
using test::concat;
using test::exec;
using test::hit;
using test::miss;
using test::open_store;
using test::overstrum;
using test::person;
using test::raw;
using test::record;
using test::strum;
using test::sustain_ended;
using test::times;

// A fresh store in a folder of the test's own.
struct Fixture {
    // The order of the members matters: path is built from dir and store from path, and
    // destruction runs in reverse, so the store is gone before its folder is.
    TempDir dir;
    fs::path path = dir / "t.db";
    Store store = open_store(path);
};

// Plays are hits plus misses, and the minimum is inclusive: 4 hits and 1 miss make 5 plays and a
// rate of 4/5 = 0.8. The median and spread are in milliseconds though offsets are stored in
// microseconds. The expected spreads fit the sorted positions n/10 and 9n/10, rounded down: for
// ten offsets that is 2000 to 512000, or 510 ms, and for two it is simply first to last.
TEST(NoteQuality, CountsPlaysAndTakesTheMiddleAndSpreadOfTheHitOffsets) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::uint32_t min_plays;
        std::vector<NoteQuality> want;
    };
    const std::vector<Case> cases = {
        {"four hits and a miss are five plays",
         concat({times(4, hit(2, 1000)), {miss(2)}}),
         5,
         {{2, 5, 0, 0.8, 1.0, 0.0}}},
        {"four hits alone are too few", times(4, hit(2, 1000)), 5, {}},
        {"an even count takes the mean of the middle two",
         {hit(0, 10), hit(0, 40), hit(0, 20), hit(0, 30)},
         1,
         {{0, 4, 0, 1.0, 0.025, 0.030}}},
        {"one offset is the median, with no spread",
         {hit(0, 12000)},
         1,
         {{0, 1, 0, 1.0, 12.0, 0.0}}},
        {"ten offsets spread from the second to the last",
         {hit(0, 512000), hit(0, 1000), hit(0, 256000), hit(0, 2000), hit(0, 128000), hit(0, 4000),
          hit(0, 64000), hit(0, 8000), hit(0, 32000), hit(0, 16000)},
         1,
         {{0, 10, 0, 1.0, 24.0, 510.0}}},
        {"two offsets spread from one to the other",
         {hit(0, 5000), hit(0, -3000)},
         1,
         {{0, 2, 0, 1.0, 1.0, 8.0}}},
        {"hits without an offset are plays without a median",
         {hit(0, std::nullopt), miss(0), hit(0, std::nullopt)},
         1,
         {{0, 3, 0, 2.0 / 3.0, 0.0, 0.0}}},
        {"overstrums count against the note and are no plays",
         {overstrum(4), hit(4, -2000), overstrum(4), overstrum()},
         1,
         {{4, 1, 2, 1.0, -2.0, 0.0}}},
        {"an overstrum alone is no play", {overstrum(4)}, 1, {}},
        {"each note is its own group, in index order",
         {hit(5, 3000), miss(1), hit(5, 1000), hit(1, 7000)},
         2,
         {{1, 2, 0, 0.5, 7.0, 0.0}, {5, 2, 0, 1.0, 2.0, 2.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a store of its own, since the query pools every matching session and
        // would otherwise add up the plays of earlier cases.
        Fixture f;
        record(f.store, person("a"), c.events);
        // The result itself is compared with the vector, which also demands success: an expected
        // holding an error equals no value.
        EXPECT_EQ(note_quality(f.store, "h", 1, c.min_plays, {}), c.want);
    }
}

// The two players have 1 and 2 misses on the same note, so the number of plays alone tells which
// sessions were pooled: 1, 2, or 3 for both. The sessions at another difficulty and on another
// chart would push it past 3.
TEST(NoteQuality, PoolsOnlyTheChartDifficultyAndTheFilteredSessions) {
    Fixture f;
    auto five = person("five");
    five.player_id = 5;
    five.started_ms = 1000;
    record(f.store, five, {miss(0)});
    auto six = person("six");
    six.player_id = 6;
    six.started_ms = 5000;
    record(f.store, six, {miss(0), miss(0)});
    record(f.store, person("harder", "h", 2), {miss(0)});
    record(f.store, person("other chart", "g", 1), {miss(0)});

    struct Case {
        const char* name;
        // The filter is applied on top of the chart and difficulty passed as arguments. Asking for
        // difficulty 2 here while the call says 1 matches nothing; it does not replace the
        // argument.
        SessionFilter filter;
        std::uint32_t want_plays; ///< 0: no note
    };
    const std::vector<Case> cases = {
        {"no filter", {}, 3},
        {"one player", {.player_id = 5}, 1},
        {"the other player", {.player_id = 6}, 2},
        {"a player with no session", {.player_id = 7}, 0},
        {"the chart's difficulty", {.difficulty = 1}, 3},
        {"another difficulty", {.difficulty = 2}, 0},
        {"since a session's start, inclusive", {.since_ms = 5000}, 2},
        {"after every start", {.since_ms = 5001}, 0},
        {"all three", {.player_id = 6, .difficulty = 1, .since_ms = 1000}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto notes = note_quality(f.store, "h", 1, 1, c.filter);
        ASSERT_TRUE(notes) << notes.error().message();
        // A note without plays has no row at all, so zero plays is expected as an empty list and
        // not as a row holding 0.
        if (c.want_plays == 0) {
            EXPECT_TRUE(notes->empty());
        } else {
            ASSERT_EQ(notes->size(), 1U);
            EXPECT_EQ((*notes)[0].plays, c.want_plays);
        }
    }
}

// The order is hit rate ascending, then plays descending. Notes 0 and 4 tie on both, at 50 % of 2
// plays, and the lower index is expected first.
TEST(ProblemNotes, ListsTheWorstFirstAndTheMorePlayedOfEqualRatesBefore) {
    Fixture f;
    record(f.store, person("a"),
           {hit(0, 0), miss(0),                     // 50 %, 2 plays
            hit(1, 0), hit(1, 0), miss(1), miss(1), // 50 %, 4 plays
            miss(2), miss(2), miss(2),              // 0 %
            hit(3, 0), hit(3, 0), hit(3, 0),        // 100 %
            miss(4), hit(4, 0)});                   // 50 %, 2 plays
    struct Case {
        const char* name;
        // The limit cuts the list after it is sorted: a limit of 2 keeps notes 2 and 1, the worst
        // two, and not the first two by index. A limit of 0 gives an empty list, not an unlimited
        // one.
        std::uint64_t limit;
        double max_hit_rate;
        std::vector<std::uint32_t> want;
    };
    const std::vector<Case> cases = {
        {"the default rate", 25, 0.7, {2, 1, 0, 4}},
        {"a limit", 2, 0.7, {2, 1}},
        {"a limit of 0", 0, 0.7, {}},
        {"at most the rate, inclusive", 25, 0.5, {2, 1, 0, 4}},
        {"only the never hit", 25, 0.0, {2}},
        {"every note", 25, 1.0, {2, 1, 0, 4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A minimum of 1 play lets every recorded note through, so only the rate and the limit
        // decide what is listed.
        const auto notes = problem_notes(f.store, "h", 1, 1, c.limit, {}, c.max_hit_rate);
        ASSERT_TRUE(notes) << notes.error().message();
        std::vector<std::uint32_t> got;
        for (const auto& n : *notes) {
            got.push_back(n.note_index);
        }
        EXPECT_EQ(got, c.want);
    }
}

// A strum is answered when a hit or an overstrum is among the three events after it. The
// keyboard's first strum is answered by the third event, just inside the window, which gives 2
// strums and 0 orphans. The guitar's first has its hit one event too late, its second meets only a
// miss and another strum, and its third has nothing after it, which gives 3 of 3.
TEST(OrphanStrums, CountsTheStrumsNoneOfWhoseNextThreeEventsJudgedAnything) {
    Fixture f;
    auto keyboard = person("keyboard");
    keyboard.input_device = InputDevice::Keyboard;
    // An overstrum three events on, then a hit straight after.
    record(f.store, keyboard,
           {strum(), action(Action::Kind::FretDown, 2), action(Action::Kind::FretUp, 2),
            overstrum(), strum(), hit(0, 0)});
    auto guitar = person("guitar");
    guitar.input_device = InputDevice::Guitar;
    // A hit four events on, a miss (which is no answer to a strum), and a
    // strum at the very end.
    record(f.store, guitar,
           {strum(), action(Action::Kind::FretDown, 0), action(Action::Kind::FretDown, 1),
            action(Action::Kind::FretDown, 2), hit(0, 0), strum(), miss(1), strum()});
    auto gamepad = person("gamepad");
    gamepad.input_device = InputDevice::Gamepad;
    // Actions that are not strums give the device no row, so the gamepad is absent from the result
    // and does not appear with zeros.
    record(f.store, gamepad, {action(Action::Kind::FretDown, 0), action(Action::Kind::Hype)});

    auto rows = orphan_strums(f.store);
    ASSERT_TRUE(rows) << rows.error().message();
    // The order of the devices is not under test, so the rows are sorted by enumerator before they
    // are compared.
    std::ranges::sort(*rows, {}, &OrphanRow::device);
    EXPECT_EQ(*rows,
              (std::vector<OrphanRow>{{InputDevice::Keyboard, 2, 0}, {InputDevice::Guitar, 3, 3}}));
}

TEST(OrphanStrums, ReadsADeviceOutsideItsCodesAsUnknown) {
    Fixture f;
    record(f.store, person("a"), {strum()});
    // The code 9 is written through a second connection to the same file, since the store's own
    // operations take an InputDevice.
    auto connection = raw(f.path);
    exec(connection, "UPDATE gameplay_session SET input_device = 9");
    // The row is kept and relabelled; an odd device code is not an error, unlike the values in
    // FailOnAStoredValueOutsideItsField. The only strum is also the last event, hence 1 orphan of
    // 1.
    EXPECT_EQ(orphan_strums(f.store), (std::vector<OrphanRow>{{InputDevice::Unknown, 1, 1}}));
}

// The hits of one session at `offsets`, on `device` at `input_offset_ms`.
void record_hits(Store& store, const std::string& uid, InputDevice device,
                 std::optional<float> input_offset_ms, const std::vector<std::int32_t>& offsets,
                 std::optional<std::int64_t> player = std::nullopt) {
    auto row = person(uid);
    row.input_device = device;
    // No offset is a different thing from an offset of 0: sessions without one form a calibration
    // group of their own.
    row.input_offset_ms = input_offset_ms;
    row.player_id = player;
    std::vector<Event> events;
    for (const std::int32_t offset : offsets) {
        events.push_back(hit(0, offset));
    }
    record(store, row, events);
}

// Takes the rows by value, so that it can sort a copy and also accept a braced list.
std::vector<CalibrationRow> sorted(std::vector<CalibrationRow> rows) {
    std::ranges::sort(rows, [](const CalibrationRow& a, const CalibrationRow& b) {
        // An empty optional orders before any number, which puts a device's group without an
        // offset ahead of its groups with one.
        return std::pair(a.device, a.input_offset_ms) < std::pair(b.device, b.input_offset_ms);
    });
    return rows;
}

TEST(CalibrationBias, ReportsTheGroupsWithEnoughHitsAndTheirUpperMiddleOffset) {
    Fixture f;
    // 200 hits from -500 to +1490 µs, stored from the latest down: the
    // middle is found by the database's order, not the stored one.
    std::vector<std::int32_t> two_hundred;
    // Counting i down stores +1490 first and -500 last. In ascending order the upper middle of 200
    // is position 100, counted from 0: 100 * 10 - 500 = 500 µs, the 0.5 ms expected below. The
    // lower middle would give 0.49.
    for (int i = 199; i >= 0; --i) {
        two_hundred.push_back(i * 10 - 500);
    }
    record_hits(f.store, "guitar", InputDevice::Guitar, -12.5F, two_hundred);
    record_hits(f.store, "keyboard", InputDevice::Keyboard, std::nullopt,
                {4000, 1000, 3000, 2000, 5000});
    // Hits without an offset and misses are no evidence of timing.
    auto row = person("no offsets");
    row.input_device = InputDevice::Keyboard;
    // If these hits counted, a keyboard group of at least 300 would show up in the cases that
    // require 200 and 201 hits, where none is expected.
    record(f.store, row, concat({times(300, hit(0, std::nullopt)), times(300, miss(0))}));

    // -12.5 is exact in binary, so it comes back from the database equal to the literal.
    const CalibrationRow guitar{InputDevice::Guitar, -12.5F, 200, 0.5};
    const CalibrationRow keyboard{InputDevice::Keyboard, std::nullopt, 5, 3.0};
    struct Case {
        const char* name;
        std::uint32_t min_hits;
        std::vector<CalibrationRow> want;
    };
    const std::vector<Case> cases = {
        {"a group of exactly the minimum", 200, {guitar}},
        {"one short of every group", 201, {}},
        {"both groups", 5, {keyboard, guitar}},
        {"a minimum of 0", 0, {keyboard, guitar}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = calibration_bias(f.store, std::nullopt, c.min_hits);
        ASSERT_TRUE(rows) << rows.error().message();
        // Both sides are sorted because the order of the groups is not part of what is checked.
        EXPECT_EQ(sorted(*rows), sorted(c.want));
    }
}

// A device with sessions both with and without an input offset: each
// group's middle comes from its own hits.
TEST(CalibrationBias, TakesEachGroupsMedianFromItsOwnHits) {
    // The groups differ in size, 3 and 5 hits, so their middles lie at different positions, 1 and
    // 2 counted from 0. A position or a set of hits taken from the wrong group gives another
    // median. The group without an offset also needs care in SQL, where comparing NULL with = is
    // never true.
    Fixture f;
    record_hits(f.store, "none", InputDevice::Keyboard, std::nullopt, {300, 100, 200});
    record_hits(f.store, "five", InputDevice::Keyboard, 5.0F, {-9000, -5000, -8000, -6000, -7000});
    // An offset the game wrote as a REAL that no 32-bit float equals.
    record_hits(f.store, "tenth", InputDevice::Gamepad, 0.0F, {2, 1});
    auto connection = raw(f.path);
    // The row is reported with 0.1F, but that float widened to a double is about 0.1000000015 and
    // not the stored 0.1. Looking the group's hits up again by the narrowed value would find none.
    // Its two hits of 1 and 2 µs give the upper middle, 0.002 ms.
    exec(connection, "UPDATE gameplay_session SET input_offset_ms = 0.1 WHERE uid = 'tenth'");

    const auto rows = calibration_bias(f.store, std::nullopt, 1);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(sorted(*rows), sorted({{InputDevice::Keyboard, std::nullopt, 3, 0.2},
                                     {InputDevice::Keyboard, 5.0F, 5, -7.0},
                                     {InputDevice::Gamepad, 0.1F, 2, 0.002}}));
}

// The six pooled offsets sort to -50, -40, -30, 1, 2 and 3 ms, whose upper middle is 1.0. Player 5
// alone gives 2.0 and player 6 alone -40.0. If only the count were narrowed to the player and not
// the median, or the reverse, either the hits or the median would come out wrong.
TEST(CalibrationBias, NarrowsBothQueriesToOnePlayer) {
    Fixture f;
    record_hits(f.store, "five", InputDevice::Keyboard, std::nullopt, {1000, 2000, 3000}, 5);
    record_hits(f.store, "six", InputDevice::Keyboard, std::nullopt, {-50000, -40000, -30000}, 6);
    struct Case {
        const char* name;
        std::optional<std::int64_t> player;
        std::vector<CalibrationRow> want;
    };
    const std::vector<Case> cases = {
        {"everyone", std::nullopt, {{InputDevice::Keyboard, std::nullopt, 6, 1.0}}},
        {"player 5", 5, {{InputDevice::Keyboard, std::nullopt, 3, 2.0}}},
        {"player 6", 6, {{InputDevice::Keyboard, std::nullopt, 3, -40.0}}},
        {"nobody's", 7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(calibration_bias(f.store, c.player, 1), c.want);
    }
}

// A bucket is named by the offset divided by the width, truncated toward zero and multiplied back.
// At 5 ms, -10001 µs gives -2 and so the bucket -10, while -4999 and 4999 both give 0. Bucket 0
// therefore covers nearly 10 ms, from just above -5 to just below +5, twice the reach of the
// others.
TEST(TimingHistogram, BucketsHitOffsetsTowardZeroByTheWidth) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> offsets;
        std::uint32_t width_ms;
        std::vector<HistogramBin> want;
    };
    const std::vector<Case> cases = {
        {"a microsecond either side of zero", {-1, 1}, 5, {{0, 2}}},
        {"bucket 0 reaches a width both ways",
         {-4999, 4999, -5000, 5000, -10001},
         5,
         {{-10, 1}, {-5, 1}, {0, 2}, {5, 1}}},
        {"a width of 0 is 1 ms",
         {-1500, 999, 1000, 2500, 2999},
         0,
         {{-1, 1}, {0, 1}, {1, 1}, {2, 2}}},
        {"a width of 1", {-1500, 999, 1000, 2500, 2999}, 1, {{-1, 1}, {0, 1}, {1, 1}, {2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Every case also holds a miss and a hit without an offset. Neither may be counted; read
        // as an offset of 0, either would raise bucket 0.
        std::vector<Event> events = {miss(0), hit(0, std::nullopt)};
        for (const std::int32_t offset : c.offsets) {
            events.push_back(hit(0, offset));
        }
        record(f.store, person("a"), events);
        EXPECT_EQ(timing_histogram(f.store, std::nullopt, c.width_ms, {}), c.want);
    }
}

TEST(TimingHistogram, NarrowsToOneChartAndTheFilter) {
    Fixture f;
    auto late = person("h late");
    late.started_ms = 9000;
    record(f.store, late, {hit(0, 7000)});
    record(f.store, person("h early"), {hit(0, -3000)});
    record(f.store, person("g", "g", 1), {hit(0, 3000)});
    // Without a chart, the -3 ms of h and the +3 ms of g share bucket 0, and the 7 ms falls into
    // bucket 5. Naming h leaves one hit in each.
    EXPECT_EQ(timing_histogram(f.store, std::nullopt, 5, {}),
              (std::vector<HistogramBin>{{0, 2}, {5, 1}}));
    EXPECT_EQ(timing_histogram(f.store, "h", 5, {}), (std::vector<HistogramBin>{{0, 1}, {5, 1}}));
    EXPECT_EQ(timing_histogram(f.store, "h", 5, {.since_ms = 5000}),
              (std::vector<HistogramBin>{{5, 1}}));
    // A chart nobody played gives an empty histogram, not an error.
    EXPECT_EQ(timing_histogram(f.store, "x", 5, {}), (std::vector<HistogramBin>{}));
}

// The assertions return from this helper only; the calling test goes on. The check on size has to
// come before the loop, which indexes both lists by position and so also fixes the order of the
// groups.
void expect_buckets(const std::expected<std::vector<ContextBucket>, Error>& got,
                    const std::vector<ContextBucket>& want) {
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want.size()) << ::testing::PrintToString(*got);
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].label);
        EXPECT_EQ((*got)[i].label, want[i].label);
        EXPECT_EQ((*got)[i].judged, want[i].judged);
        // EXPECT_DOUBLE_EQ allows a few units in the last place, since rates such as 1/3 depend on
        // how the division was carried out.
        EXPECT_DOUBLE_EQ((*got)[i].miss_rate, want[i].miss_rate);
        EXPECT_DOUBLE_EQ((*got)[i].mean_abs_ms, want[i].mean_abs_ms);
    }
}

// The order is that of the result when nothing is required. The groups overlap: one judged note
// counts in an onset band, on one side of the beat, and as repeated or heard once.
const std::vector<std::string> group_labels = {
    "onset: none", "onset: faint", "onset: soft",   "onset: firm",        "onset: hard",
    "on a beat",   "off the beat", "on a downbeat", "in a repeated span", "heard once"};

TEST(MissesByContext, HasNoGroupWithoutContextsUnlessNothingIsRequired) {
    Fixture f;
    record(f.store, person("a"), {miss(0), hit(1, 2000)});
    // Judged notes without a stored context join to nothing, so each group has 0 judged and a
    // minimum of 1 drops them all.
    expect_buckets(misses_by_context(f.store, 1, {}), {});
    std::vector<ContextBucket> empty;
    for (const auto& label : group_labels) {
        empty.push_back({label, 0, 0.0, 0.0});
    }
    // With a minimum of 0 the empty groups stay, and their rates are plain zeros although there is
    // nothing to divide by.
    expect_buckets(misses_by_context(f.store, 0, {}), empty);
}

TEST(MissesByContext, JoinsJudgedNotesToTheirContextByChartDifficultyAndIndex) {
    Fixture f;
    // Note 0: no onset, off the beat, heard once; note 1: a soft onset on
    // a beat in a repeated span; note 2: a hard onset on a downbeat.
    const std::vector<chart::NoteContext> contexts = {
        {.onset = 0, .flags = chart::context_no_onset},
        {.onset = 100, .repeat_id = 2, .flags = chart::context_on_beat},
        {.onset = 200, .flags = chart::context_on_beat | chart::context_on_downbeat},
    };
    // A context belongs to the note whose index is its position in the vector.
    ASSERT_TRUE(f.store.set_context("c", 1, contexts));
    auto five = person("five", "c", 1);
    five.player_id = 5;
    // The mean offset divides by every judged note, with misses and hits without an offset adding
    // 0. Note 2 thus gives (4 + 0) / 2 = 2 ms for the hard band, and notes 0 and 2 together give
    // (0 + 4 + 0) / 3 = 4/3 ms for those heard once.
    record(f.store, five, {miss(0), hit(1, -2000), hit(2, 4000), hit(2, std::nullopt)});
    auto six = person("six", "c", 1);
    six.player_id = 6;
    record(f.store, six, {miss(0), miss(0)});
    // The contexts are of difficulty 1 only.
    record(f.store, person("harder", "c", 2), times(5, miss(1)));

    expect_buckets(misses_by_context(f.store, 1, {.player_id = 5}),
                   {{"onset: none", 1, 1.0, 0.0},
                    {"onset: soft", 1, 0.0, 2.0},
                    {"onset: hard", 2, 0.0, 2.0},
                    {"on a beat", 3, 0.0, 2.0},
                    {"off the beat", 1, 1.0, 0.0},
                    {"on a downbeat", 2, 0.0, 2.0},
                    {"in a repeated span", 1, 0.0, 2.0},
                    {"heard once", 3, 1.0 / 3.0, 4.0 / 3.0}});
    // Both players together judge note 0 three times, note 1 once and note 2 twice. The minimum of
    // 3 drops the soft and hard bands, the downbeat and the repeated span. Heard once has 3 misses
    // in 5, or 0.6, and 4 ms / 5 = 0.8.
    expect_buckets(misses_by_context(f.store, 3, {}), {{"onset: none", 3, 1.0, 0.0},
                                                       {"on a beat", 3, 0.0, 2.0},
                                                       {"off the beat", 3, 1.0, 0.0},
                                                       {"heard once", 5, 0.6, 0.8}});
}

TEST(GeneratorComparison, ComparesVersionsOnOneDifficultyAndGenre) {
    Fixture f;
    const auto session = [](std::string uid, std::optional<std::string> version,
                            std::optional<std::string> genre, std::uint8_t difficulty = 1) {
        auto row = person(std::move(uid), "h", difficulty);
        row.provenance.generator_version = std::move(version);
        row.genre = std::move(genre);
        return row;
    };
    // The overstrum is not judged, so the two g1 sessions have 4 judged notes and 2 misses. Their
    // hits lie at -1 and +1 ms: the mean of the absolute offsets over all judged notes is 2 / 4 =
    // 0.5, where a signed mean would cancel to 0.
    record(f.store, session("g1 done", "g1", "rock"), {hit(0, -1000), miss(1), overstrum()});
    record(f.store, session("g1 left", "g1", "rock"), {hit(0, 1000), miss(1)}, Completion::Aborted);
    record(f.store, session("imported", std::nullopt, "rock"), {hit(0, 3000)});
    record(f.store, session("g2 harder", "g2", "rock", 2), {hit(0, 0)});
    record(f.store, session("g3 jazz", "g3", "jazz"), {hit(0, 0), hit(1, 0), miss(2)});

    const GeneratorRow g1{"g1", 2, 4, 0.5, 0.5, 0.5};
    const GeneratorRow imported{std::nullopt, 1, 1, 0.0, 3.0, 1.0};
    // Most sessions come first, so g1 with 2 precedes the single import. Sessions without a
    // version form their own group and are not left out.
    EXPECT_EQ(generator_comparison(f.store, "rock", 1), (std::vector<GeneratorRow>{g1, imported}));
    EXPECT_EQ(generator_comparison(f.store, "jazz", 1),
              (std::vector<GeneratorRow>{{"g3", 1, 3, 1.0 / 3.0, 0.0, 1.0}}));
    EXPECT_EQ(generator_comparison(f.store, "rock", 2),
              (std::vector<GeneratorRow>{{"g2", 1, 1, 0.0, 0.0, 1.0}}));
    EXPECT_EQ(generator_comparison(f.store, "rock", 3), (std::vector<GeneratorRow>{}));
    // Without a genre every version of the difficulty; ties in sessions
    // come in the database's order.
    auto all = generator_comparison(f.store, std::nullopt, 1);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 3U);
    EXPECT_EQ((*all)[0], g1);
    // Only the rows after the first are sorted, as g1's place at the front is itself under test.
    // An empty version orders before "g3", which puts the import second.
    std::ranges::sort(all->begin() + 1, all->end(), {}, &GeneratorRow::version);
    EXPECT_EQ((*all)[1], imported);
    EXPECT_EQ((*all)[2].version, "g3");
}

TEST(PooledAnalytics, NeverPoolAutopilotOrPracticeSessions) {
    Fixture f;
    // Without contexts for both notes, misses_by_context would return nothing for anybody, and its
    // zero below would prove nothing.
    ASSERT_TRUE(f.store.set_context("h", 1, std::vector<chart::NoteContext>(2)));
    // This play gives each analytic something to report: a timed hit, a miss, and a closing strum
    // that no event answers.
    const std::vector<Event> play = {strum(), hit(0, 2000), miss(1), strum()};
    auto autopilot = person("autopilot");
    autopilot.autopilot = true;
    auto practice = person("practice");
    practice.practice = true;
    for (const auto& row : {autopilot, practice}) {
        record(f.store, row, play);
    }
    // A session that became practice when it ended.
    {
        // The session is driven by hand because it has to begin as ordinary play and be marked as
        // practice only by finish. The events are already stored by then, so the queries must go
        // by the flag as it stands at the end.
        auto id = f.store.begin(person("practised"));
        ASSERT_TRUE(id);
        std::vector<SequencedEvent> events;
        for (std::uint32_t i = 0; i < play.size(); ++i) {
            events.emplace_back(i, play[i]);
        }
        ASSERT_TRUE(f.store.append(*id, events));
        ASSERT_TRUE(f.store.finish(*id, {.ended_ms = 2, .practice = true}));
    }

    // value() throws on an error, so a failing query cannot pass for an empty one. The store is
    // captured by reference, and the second call sees the session added in between.
    const auto counts = [&f] {
        return std::vector<std::size_t>{
            note_quality(f.store, "h", 1, 1, {}).value().size(),
            orphan_strums(f.store).value().size(),
            calibration_bias(f.store, std::nullopt, 1).value().size(),
            timing_histogram(f.store, std::nullopt, 5, {}).value().size(),
            misses_by_context(f.store, 1, {}).value().size(),
            generator_comparison(f.store, std::nullopt, 1).value().size(),
        };
    };
    EXPECT_EQ(counts(), (std::vector<std::size_t>{0, 0, 0, 0, 0, 0}));
    // The same play by a person is seen by each of them.
    record(f.store, person("person"), play);
    // One session yields two notes, one device with strums, one calibration group, one histogram
    // bin, three context groups and one generator row. The three groups are an onset band, one
    // side of the beat, and heard once.
    EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 1, 1, 1, 3, 1}));
}

TEST(IncompleteSessions, ListsEverySessionThatLostEventsNewestFirst) {
    Fixture f;
    auto old = person("old");
    old.started_ms = 100;
    record(f.store, old, {}, Completion::Completed, 2);
    auto newer = person("newer autopilot");
    newer.started_ms = 300;
    newer.autopilot = true;
    // The last argument is the number of lost events. Autopilot and aborted sessions are listed
    // here too, unlike in the pooled analytics, while the whole session with no losses is left
    // out.
    record(f.store, newer, {}, Completion::Aborted, 5);
    auto whole = person("whole");
    whole.started_ms = 200;
    record(f.store, whole, {});
    EXPECT_EQ(incomplete_sessions(f.store),
              (std::vector<IncompleteSession>{{"newer autopilot", 5}, {"old", 2}}));
}

// Hits and misses are judged and overstrums are not, yet an overstrum ends a streak just as a miss
// does. The mean offset covers only the hits that carry one, and it is truncated: 1 and 2 µs give
// 1, and -1 and -2 give -1, where rounding down would give -2.
TEST(Summary, CountsASessionsEventsAndItsLongestStreak) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        // Fields not named in a case keep their defaults and are compared too, so an event counted
        // in the wrong total fails the case.
        SessionSummary want;
    };
    const auto great = [](std::int32_t offset) { return hit(0, offset, Rating::Great); };
    const std::vector<Case> cases = {
        {"a miss breaks a streak",
         {great(0), great(0), miss(0), great(0)},
         {.judged = 4, .great = 3, .misses = 1, .longest_streak = 2}},
        {"an action between hits keeps it",
         {great(0), strum(), great(0), great(0)},
         {.judged = 3, .great = 3, .longest_streak = 3}},
        {"an overstrum breaks it",
         {great(0), great(0), overstrum(), great(0)},
         {.judged = 3, .great = 3, .overstrums = 1, .longest_streak = 2}},
        {"grades: a miss grade and no grade count as good",
         {hit(0, 0, Rating::Perfect), hit(0, 0, Rating::Great), hit(0, 0, Rating::Good),
          hit(0, 0, Rating::Miss), hit(0, 0, std::nullopt)},
         {.judged = 5, .perfect = 1, .great = 1, .good = 3, .longest_streak = 5}},
        {"sustains, hype and failure",
         {sustain_ended(0, true), sustain_ended(1, false), sustain_ended(2, false),
          bare(EventType::HypeActivated), bare(EventType::HypeEnded),
          bare(EventType::HypeActivated), bare(EventType::Failed)},
         {.sustains_held = 1, .sustains_dropped = 2, .hype_activations = 2, .failed = true}},
        {"the mean offset is truncated",
         {great(1), great(2)},
         {.judged = 2, .great = 2, .longest_streak = 2, .mean_offset_us = 1}},
        {"toward zero",
         {great(-1), great(-2)},
         {.judged = 2, .great = 2, .longest_streak = 2, .mean_offset_us = -1}},
        {"over the hits that carry one",
         {great(10), hit(0, std::nullopt, Rating::Great)},
         {.judged = 2, .great = 2, .longest_streak = 2, .mean_offset_us = 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto row = person("a");
        row.autopilot = true; // a session's own totals count whoever played
        const auto id = record(f.store, row, c.events);
        EXPECT_EQ(summary(f.store, id), c.want);
    }
}

TEST(Summary, OfAnUnknownSessionIsAllZeros) {
    Fixture f;
    // An unknown id succeeds with an empty summary, so a caller cannot tell it from a session
    // without events by this result.
    EXPECT_EQ(summary(f.store, 99), SessionSummary{});
}

// A value that does not fit its field fails the whole analytic; nothing
// partial comes back.
TEST(Analytics, FailOnAStoredValueOutsideItsField) {
    struct Case {
        const char* name;
        const char* corruption;
        std::function<std::optional<Error>(Store&)> run;
        std::string want;
    };
    // The analytics return expected types with different values; this reduces each of them to its
    // error alone, so that one table can hold them all. The cases capture it by reference, and it
    // must outlive them.
    const auto error_of = [](const auto& result) -> std::optional<Error> {
        if (result) {
            return std::nullopt;
        }
        return result.error();
    };
    // SQLite keeps 'x' as text and 2.5 as a real even under integer affinity, so the updates
    // succeed and the fault appears only on reading. The column numbers are positions in each
    // query's own result, which is why delta_us is 2 in one and 4 in another; reordering a query's
    // columns changes these messages. In the histogram, 9000000000000 µs is 9000000000 ms, past
    // the largest 32-bit value, 2147483647.
    const std::vector<Case> cases = {
        {"a note index that is text",
         "UPDATE gameplay_event SET note_index = 'x' WHERE sequence = 1",
         [&](Store& s) { return error_of(note_quality(s, "h", 1, 1, {})); },
         "telemetry store: column 0 (`note_index`) holds a text"},
        {"a lower edge past 32 bits",
         "UPDATE gameplay_event SET delta_us = 9000000000000 WHERE sequence = 1",
         [&](Store& s) { return error_of(timing_histogram(s, std::nullopt, 1, {})); },
         "telemetry store: histogram bucket 9000000000 of 1 ms is outside the 32-bit range"},
        {"an offset past 32 bits where notes are judged",
         "UPDATE gameplay_event SET delta_us = 9000000000000 WHERE sequence = 1",
         [&](Store& s) { return error_of(note_quality(s, "h", 1, 1, {})); },
         "telemetry store: column 2 (`delta_us`) holds 9000000000000, out of range"},
        {"an offset past 32 bits where generators are compared",
         "UPDATE gameplay_event SET delta_us = 9000000000000 WHERE sequence = 1",
         [&](Store& s) { return error_of(generator_comparison(s, std::nullopt, 1)); },
         "telemetry store: column 4 (`delta_us`) holds 9000000000000, out of range"},
        {"an offset that is a real where generators are compared",
         "UPDATE gameplay_event SET delta_us = 2.5 WHERE sequence = 1",
         [&](Store& s) { return error_of(generator_comparison(s, std::nullopt, 1)); },
         "telemetry store: column 4 (`delta_us`) holds a real"},
        {"a generator version that is a blob",
         "UPDATE gameplay_session SET generator_version = x'00'",
         [&](Store& s) { return error_of(generator_comparison(s, std::nullopt, 1)); },
         "telemetry store: column 0 (`generator_version`) holds a blob"},
        {"an input offset that is text", "UPDATE gameplay_session SET input_offset_ms = 'x'",
         [&](Store& s) { return error_of(calibration_bias(s, std::nullopt, 1)); },
         "telemetry store: column 1 (`input_offset_ms`) holds a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The event updates touch one of three events, so sound rows stand beside the bad one and
        // a partial answer would be possible.
        record(f.store, person("a"), {hit(0, 1000), hit(1, 2000), miss(2)});
        auto connection = raw(f.path);
        exec(connection, c.corruption);
        const auto error = c.run(f.store);
        // An assertion, because the lines below dereference the optional.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, Error::Kind::Sqlite);
        EXPECT_EQ(error->message(), c.want);
    }
}

} // namespace
} // namespace tavelark::telemetry::analytics
