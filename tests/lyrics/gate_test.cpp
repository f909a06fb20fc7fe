/*
 * Builds small songs whose heard times and stamps are known exactly, runs gate over them and
 * checks both the verdict and what happened to the alignment. The gate compares heard line starts
 * with the stamps, demotes implausible words to estimated, moves lines it can't trust to a
 * fallback place and removes unsung ones. It edits the alignment in place, so each case builds its
 * own song and keeps a copy of the lines from before the call. The judging and the median beneath
 * it are also tested on their own.
 */
#include "lyrics/gate.hpp"

#include "lyrics/align.hpp"
#include "lyrics/words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::lyrics {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// A hand-made song: each line four heard words "sun" of 0.4 s, 0.1 s
// apart, from the line's start; the transcript has the same lines with the
// given stamps.
struct Song {
    Alignment alignment;
    Transcript transcript;
};

// The letters split the word evenly and touch each other: 3 letters from 10.0 to 10.6 s would get
// 0.2 s each. Conf and chars are filled so that a later check can see them cleared when a line
// falls back.
AlignedWord heard(double start, double end, std::size_t letters) {
    AlignedWord word{
        .text = std::string(letters, 's'), .start_s = start, .end_s = end, .conf = 0.9F};
    for (std::size_t k = 0; k < letters; ++k) {
        const double step = (end - start) / static_cast<double>(letters);
        word.chars.emplace_back(start + step * static_cast<double>(k),
                                start + step * static_cast<double>(k + 1));
    }
    return word;
}

// Line i of the alignment and line i of the transcript are the same line. `stamps` may be shorter
// than `starts`; the lines beyond it stay unstamped, and an empty list gives a song without any
// reference.
Song song(const std::vector<double>& starts, const std::vector<std::optional<double>>& stamps) {
    Song s;
    std::string text;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        text += "sun sun sun sun\n";
        // The fourth word starts 1.5 s into the line and lasts 0.4 s, hence the end at 1.9.
        AlignedLine line{.start_s = starts[i], .end_s = starts[i] + 1.9, .text = "sun sun sun sun"};
        for (int k = 0; k < 4; ++k) {
            const double start = starts[i] + 0.5 * k;
            line.words.push_back(heard(start, start + 0.4, 3));
        }
        s.alignment.lines.push_back(std::move(line));
    }
    s.transcript = Transcript::parse(text);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        s.transcript.set_stamp(i, stamps[i]);
    }
    return s;
}

std::vector<double> tens(std::size_t count, double first = 10.0) {
    std::vector<double> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(first + 10.0 * static_cast<double>(i));
    }
    return out;
}

// Stamps at each start less its difference.
std::vector<std::optional<double>> stamps_off(const std::vector<double>& starts,
                                              const std::vector<double>& deltas) {
    // A positive difference means the line is heard later than its stamp: heard at 10.0 with a
    // difference of 3.1 gives a stamp of 6.9. `deltas` needs an entry for every start.
    std::vector<std::optional<double>> out;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        out.emplace_back(starts[i] - deltas[i]);
    }
    return out;
}

struct Fallen {
    std::size_t line; // index after the unsung lines are gone
    double start;
    double end;
};

// Compares the kind of verdict first, then the numbers of the two kinds whose values are checked.
// The ASSERT leaves this helper on a mismatch, which keeps std::get below from being asked for an
// alternative `got` doesn't hold.
void expect_verdict(const Verdict& got, const Verdict& want) {
    ASSERT_EQ(got.index(), want.index());
    if (const auto* w = std::get_if<verdict::ShiftedMaster>(&want)) {
        // The expected offsets pass through sums and differences of decimals such as 3.05, so they
        // are not compared bit for bit.
        EXPECT_NEAR(std::get<verdict::ShiftedMaster>(got).offset_s, w->offset_s, 1e-9);
    }
    if (const auto* w = std::get_if<verdict::Stretched>(&want)) {
        EXPECT_NEAR(std::get<verdict::Stretched>(got).scale, w->scale, 1e-9);
        EXPECT_NEAR(std::get<verdict::Stretched>(got).offset_s, w->offset_s, 1e-9);
    }
}

TEST(Gate, JudgesAndCleansHandMadeAlignments) {
    struct Case {
        const char* name;
        std::function<Song()> make;
        // Its letters per second can overrule stamps that agree perfectly: at 0.8 the song fails
        // although every difference is zero, while 12 leaves a same master alone.
        std::optional<Evidence> evidence;
        // Builds the warp result from the song, when there is one.
        std::function<std::optional<WarpResult>(const Song&)> warp;
        GateSettings settings;
        // Where the sound ends, which the last stamp is held against. The same eight stamps ending
        // at 80 s are a same master with 100 s of sound and another edit with 200 s.
        double sound_end_s;
        Verdict want;
        // Whether the median, the MAD and the consensus are expected; the three are present or
        // absent together. They are absent without stamps and where the length alone decides.
        bool statistics;
        std::uint64_t compared;
        // Words the gate itself demotes. Words that were estimated beforehand, or become so only
        // because their line falls back, are not counted, so a song can have eight fallen lines
        // and 0 here.
        std::uint64_t estimated;
        std::uint64_t fallen_back;
        std::vector<std::size_t> unsung; // original indices removed
        std::vector<Fallen> fallen;
        // (line, word) of the words the gate left estimated beyond the
        // fallen lines; empty: none.
        std::vector<std::pair<std::size_t, std::size_t>> demoted{};
    };
    const auto no_warp = [](const Song&) { return std::optional<WarpResult>(); };
    const std::vector<double> eight = tens(8);
    // Sorted, the differences are -12, -6, -0.1, 0, 0.05, 0.1, 5, 9, so the upper median is 0.05.
    // Four of the eight lie close to it and the rest at least 4.95 s away, which makes the
    // consensus exactly 0.5. When the song fails, each line runs from its stamp to the next, and
    // the last one gets 3 s: 92.0 to 95.0.
    const std::vector<double> scattered = {0, 5, 0.1, -6, -0.1, 9, 0.05, -12};
    const Case cases[] = {
        {"no stamps: a line of mostly estimated words falls back in place",
         [&] {
             // Two estimated words out of four are already enough to make the line fall back. With
             // no stamp to go to, it keeps its own span, 40.0 to 41.9.
             Song s = song(eight, {});
             for (std::size_t k : {1, 2}) {
                 AlignedWord& w = s.alignment.lines[3].words[k];
                 w = AlignedWord{
                     .text = "1999", .start_s = w.start_s, .end_s = w.end_s, .estimated = true};
             }
             return s;
         },
         std::nullopt,
         no_warp,
         GateSettings{},
         100.0,
         verdict::NoReference{},
         false,
         0,
         0,
         1,
         {},
         {{3, 40.0, 41.9}}},
        {"agreement within 0.4 s is the same master",
         [&] {
             // The upper median is 0.1, so the line at -0.4 is 0.5 s away from it and still must
             // not fall back.
             return song(eight, stamps_off(eight, {0.1, -0.2, 0.3, -0.4, 0.0, 0.2, -0.1, 0.4}));
         },
         Evidence{0.6F, 12.0F},
         no_warp,
         GateSettings{},
         100.0,
         verdict::SameMaster{},
         true,
         8,
         0,
         0,
         {},
         {}},
        {"a shift near +3 s; the line 8 s off falls back onto stamp + shift",
         [&] {
             return song(eight, stamps_off(eight, {3.1, 3.0, 2.9, 3.05, 2.95, 8.0, 3.0, 3.1}));
         },
         std::nullopt,
         no_warp,
         GateSettings{},
         100.0,
         verdict::ShiftedMaster{3.05},
         true,
         8,
         0,
         1,
         {},
         {{5, 55.05, 70.05}}},
        {"the last stamp 2.5 s past the end is another edit",
         [&] {
             // The other seven stamps agree exactly, so the one past the end of the sound decides
             // alone. The lines still count as compared, but nothing is moved.
             auto stamps = stamps_off(eight, std::vector<double>(8, 0.0));
             stamps[7] = 102.5;
             return song(eight, stamps);
         },
         std::nullopt,
         no_warp,
         GateSettings{},
         100.0,
         verdict::DifferentEdit{},
         false,
         8,
         0,
         0,
         {},
         {}},
        {"stamps ending at 80 s of 200 s are another edit",
         [&] { return song(eight, stamps_off(eight, std::vector<double>(8, 0.0))); },
         std::nullopt,
         no_warp,
         GateSettings{},
         200.0,
         verdict::DifferentEdit{},
         false,
         8,
         0,
         0,
         {},
         {}},
        {"stamps ending at 110 s of 200 s are not",
         [&] {
             // The stamps run from 40 to 110 s, which leaves 90 s of sound after the last. That is
             // accepted here with every difference zero, whereas the scattered stamps below are
             // another edit with only 88 s left.
             const auto later = tens(8, 40.0);
             return song(later, stamps_off(later, std::vector<double>(8, 0.0)));
         },
         std::nullopt,
         no_warp,
         GateSettings{},
         200.0,
         verdict::SameMaster{},
         true,
         8,
         0,
         0,
         {},
         {}},
        {"a steady drift from 0 to 6 s is another edit",
         [&] {
             // Each line lies 6/7 s further off than the one before. The upper median is 24/7,
             // about 3.43 s, and the first and last lines are more than 2.5 s from it, so no
             // single shift explains the song. The lines stay where they were heard.
             std::vector<double> drift;
             for (int k = 0; k < 8; ++k) {
                 drift.push_back(6.0 * k / 7.0);
             }
             return song(eight, stamps_off(eight, drift));
         },
         std::nullopt,
         no_warp,
         GateSettings{},
         100.0,
         verdict::DifferentEdit{},
         true,
         8,
         0,
         0,
         {},
         {}},
        {"a consensus of exactly 0.5 fails, every line on its stamp",
         [&] { return song(eight, stamps_off(eight, scattered)); },
         std::nullopt,
         no_warp,
         GateSettings{},
         100.0,
         verdict::Failed{},
         true,
         8,
         0,
         8,
         {},
         {{0, 10.0, 15.0},
          {1, 15.0, 29.9},
          {2, 29.9, 46.0},
          {3, 46.0, 50.1},
          {4, 50.1, 51.0},
          {5, 51.0, 69.95},
          {6, 69.95, 92.0},
          {7, 92.0, 95.0}}},
        {"a consensus of 0.5 with stamps ending 88 s before the end is another edit",
         [&] { return song(eight, stamps_off(eight, scattered)); },
         std::nullopt,
         no_warp,
         GateSettings{},
         180.0,
         verdict::DifferentEdit{},
         true,
         8,
         0,
         0,
         {},
         {}},
        {"0.8 letters per second fails a same master and demotes every word",
         [&] { return song(eight, stamps_off(eight, std::vector<double>(8, 0.0))); },
         Evidence{0.4F, 0.8F},
         no_warp,
         GateSettings{},
         100.0,
         verdict::Failed{},
         true,
         8,
         32,
         8,
         {},
         {{0, 10.0, 20.0},
          {1, 20.0, 30.0},
          {2, 30.0, 40.0},
          {3, 40.0, 50.0},
          {4, 50.0, 60.0},
          {5, 60.0, 70.0},
          {6, 70.0, 80.0},
          {7, 80.0, 83.0}}},
        {"a 6 s word and a five-letter word of 0.1 s are demoted, one of 0.12 s stays",
         [&] {
             Song s = song(tens(3), {});
             // The two words after the long one are moved along with it, so the gaps stay at 0.1 s
             // and only the length of 6 s can demote anything.
             s.alignment.lines[0].words[1] = heard(10.5, 16.5, 3);
             s.alignment.lines[0].words[2] = heard(16.6, 17.0, 3);
             s.alignment.lines[0].words[3] = heard(17.1, 17.5, 3);
             // 0.1 s over five letters is 0.02 s a letter; the word in the next line has 0.024 and
             // stays. One demoted word out of four leaves a line in place.
             s.alignment.lines[1].words[2] = heard(21.0, 21.1, 5);
             s.alignment.lines[2].words[2] = heard(31.0, 31.12, 5);
             return s;
         },
         std::nullopt,
         no_warp,
         GateSettings{},
         100.0,
         verdict::NoReference{},
         false,
         0,
         2,
         0,
         {},
         {},
         {{0, 1}, {1, 2}}},
        {"a 2.5 s gap inside a line demotes the rest of it",
         [&] {
             Song s = song(tens(2), {});
             // The second word ends at 10.9, so the gap is 2.5 s. Demoting words 2 and 3 leaves
             // half the line estimated, so it falls back as well, onto the span of the two words
             // still heard, 10.0 to 10.9.
             s.alignment.lines[0].words[2] = heard(13.4, 13.8, 3);
             s.alignment.lines[0].words[3] = heard(13.9, 14.3, 3);
             return s;
         },
         std::nullopt,
         no_warp,
         GateSettings{},
         100.0,
         verdict::NoReference{},
         false,
         0,
         2,
         1,
         {},
         {{0, 10.0, 10.9}}},
        {"unsung [7, 2] are removed and leave the fallback count",
         [&] { return song(tens(9), {}); },
         std::nullopt,
         [](const Song& s) {
             return std::optional<WarpResult>(WarpResult{std::nullopt, s.transcript, {7, 2}});
         },
         GateSettings{},
         100.0,
         verdict::NoReference{},
         false,
         0,
         0,
         0,
         {2, 7},
         {}},
        {"a shifted master of 1.0 s under a warp becomes stretched with its offset added",
         [&] { return song(eight, {}); },
         std::nullopt,
         [&](const Song& s) {
             // The song itself has no stamps, so the eight lines compared must come from the
             // warp's reference. Its stamps lie 1.0 s before the heard starts. That exceeds the
             // shift setting of 0.5, so the offset is the warp's 0.5 plus 1.0.
             Transcript reference = s.transcript;
             for (std::size_t i = 0; i < eight.size(); ++i) {
                 reference.set_stamp(i, eight[i] - 1.0);
             }
             return std::optional<WarpResult>(WarpResult{Warp{1.02, 0.5}, reference, {}});
         },
         GateSettings{.shift_s = 0.5},
         100.0,
         verdict::Stretched{1.02, 1.5},
         true,
         8,
         0,
         0,
         {},
         {}},
        {"the same 1.0 s is a same master by the defaults: stretched with the warp's offset alone",
         [&] { return song(eight, {}); },
         std::nullopt,
         [&](const Song& s) {
             // Same stamps as in the case above, but the default settings don't count 1.0 s as a
             // shift, so nothing is added to the warp's offset.
             Transcript reference = s.transcript;
             for (std::size_t i = 0; i < eight.size(); ++i) {
                 reference.set_stamp(i, eight[i] - 1.0);
             }
             return std::optional<WarpResult>(WarpResult{Warp{1.02, 0.5}, reference, {}});
         },
         GateSettings{},
         100.0,
         verdict::Stretched{1.02, 0.5},
         true,
         8,
         0,
         0,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Song s = c.make();
        // Copied before the call, since gate moves, demotes and removes lines in place.
        const std::vector<AlignedLine> before = s.alignment.lines;
        const std::optional<WarpResult> warp = c.warp(s);
        const GateReport report =
            gate(s.alignment, s.transcript, c.evidence, warp, c.settings, c.sound_end_s);

        ASSERT_TRUE(s.alignment.gate.has_value());
        // The report is returned and also stored in the alignment; both must be equal.
        EXPECT_EQ(*s.alignment.gate, report);
        expect_verdict(report.verdict, c.want);
        EXPECT_EQ(report.median_delta_s.has_value(), c.statistics);
        EXPECT_EQ(report.mad_s.has_value(), c.statistics);
        EXPECT_EQ(report.consensus.has_value(), c.statistics);
        EXPECT_EQ(report.lines_compared, c.compared);
        EXPECT_EQ(report.words_estimated, c.estimated);
        EXPECT_EQ(report.lines_fallen_back, c.fallen_back);
        EXPECT_EQ(report.lines_unsung, c.unsung.size());
        EXPECT_EQ(report.letters_per_s.has_value(), c.evidence.has_value());

        // Lines that stay in place keep their start; fallen lines move to
        // their place with every word estimated.
        std::vector<std::size_t> kept;
        // Maps each line's new index to its original one. `unsung` and `demoted` use original
        // indices, `fallen` the new ones.
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (std::ranges::find(c.unsung, i) == c.unsung.end()) {
                kept.push_back(i);
            }
        }
        ASSERT_EQ(s.alignment.lines.size(), kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            SCOPED_TRACE(i);
            const AlignedLine& line = s.alignment.lines[i];
            const auto fallen = std::ranges::find(c.fallen, i, &Fallen::line);
            if (fallen != c.fallen.end()) {
                EXPECT_NEAR(line.start_s, fallen->start, 1e-9);
                EXPECT_NEAR(line.end_s, fallen->end, 1e-9);
                for (const AlignedWord& word : line.words) {
                    EXPECT_TRUE(word.estimated);
                    EXPECT_EQ(word.conf, 0.0F);
                    EXPECT_TRUE(word.chars.empty());
                    EXPECT_GE(word.start_s, line.start_s - 1e-9);
                    EXPECT_LE(word.end_s, line.end_s + 1e-9);
                }
                continue;
            }
            EXPECT_NEAR(line.start_s, before[kept[i]].start_s, 1e-9);
            for (std::size_t k = 0; k < line.words.size(); ++k) {
                // A word is estimated only if the gate demoted it or it came in that way, so a
                // demotion the case doesn't list fails here.
                const bool demoted =
                    std::ranges::find(c.demoted, std::pair{kept[i], k}) != c.demoted.end();
                EXPECT_EQ(line.words[k].estimated, demoted || before[kept[i]].words[k].estimated)
                    << "word " << k;
            }
        }
    }
}

TEST(VerdictOf, UsesTheUpperMedianAndSwitchesLengthTestsOffAtInfinity) {
    // Differences 0, 1, 2, 3: the median is the element at 4 / 2 = 2.
    const std::vector<StampPair> pairs = {{10, 0}, {20, 3}, {30, 1}, {40, 2}};
    // The distances from the median 2 are 2, 1, 1, 0, whose upper median is 1. Three of the four
    // differences are within 1.5 s of it, hence 0.75, and 2.0 exceeds the shift setting of 1.5.
    const Judgement j = verdict_of(pairs, GateSettings{.shift_s = 1.5, .agree_s = 1.5}, inf);
    ASSERT_TRUE(j.median_delta_s);
    EXPECT_EQ(*j.median_delta_s, 2.0);
    EXPECT_EQ(*j.mad_s, 1.0);
    EXPECT_EQ(*j.consensus, 0.75F);
    expect_verdict(j.verdict, verdict::ShiftedMaster{2.0});

    // Stamps ending early in a finite song are another edit; without a
    // length they are judged by their differences alone.
    const std::vector<StampPair> early = {{10, 0}, {20, 0}};
    expect_verdict(verdict_of(early, GateSettings{}, 300.0).verdict, verdict::DifferentEdit{});
    expect_verdict(verdict_of(early, GateSettings{}, inf).verdict, verdict::SameMaster{});
}

// The element at index count / 2 after sorting: two values give the larger, three the middle one,
// and an empty list gives 0.
TEST(UpperMedian, TakesTheElementAtHalfTheCountInTheTotalOrder) {
    EXPECT_EQ(upper_median({}), 0.0);
    EXPECT_EQ(upper_median({3.0, 1.0}), 3.0);
    EXPECT_EQ(upper_median({5.0, 1.0, 3.0}), 3.0);
    // NaN sorts above +inf, so it is the median only of a list it dominates.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Index 1 of 1, 2, NaN is 2; with two NaNs the order is 2, NaN, NaN and the same index holds a
    // NaN. That one needs isnan, since NaN never equals itself.
    EXPECT_EQ(upper_median({nan, 1.0, 2.0}), 2.0);
    EXPECT_TRUE(std::isnan(upper_median({nan, nan, 2.0})));
}

} // namespace
} // namespace tavelark::lyrics
