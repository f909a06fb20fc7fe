/*
 * Checks how a token sequence is laid over frame-by-frame class scores, with no model involved.
 * Hand-written runs of frames become emissions through `oracle`, and `force_align_in_windows`
 * takes them with the tokens, blank class 0 and a list of windows that may be empty, which leaves
 * the tokens free to lie anywhere. It returns either one span per token or an error whose kind and
 * text are both compared. Frame positions are compared exactly through `frames_of`, confidences
 * mostly within a tolerance. The later tests append rows to the emissions by hand to reach ties
 * and NaN scores.
 */
#include "lyrics/ctc.hpp"

#include "oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavelark::lyrics {
namespace {

using test::FrameRun;
using test::oracle;
using test::push_nan_rows;

// The letters and the separator are class indices below the vocabulary of 32. None of them may be
// 0, which every call here passes as the blank.
constexpr std::uint8_t A = 7;
constexpr std::uint8_t B = 24;
constexpr std::uint8_t C = 19;
constexpr std::uint8_t G = 21;
constexpr std::uint8_t L = 15;
constexpr std::uint8_t O = 8;
constexpr std::uint8_t sep = 4;

// A half-open range of frames: {2, 5} covers frames 2, 3 and 4, so touching spans share a number
// but no frame.
struct Frames {
    std::size_t start;
    std::size_t end;
    friend bool operator==(const Frames&, const Frames&) = default;
};

// Drops token and confidence, so that positions can be compared exactly while the confidences keep
// their tolerance.
std::vector<Frames> frames_of(const std::vector<TokenSpan>& spans) {
    std::vector<Frames> out;
    for (const TokenSpan& span : spans) {
        out.push_back({span.start, span.end});
    }
    return out;
}

// In the first case the blanks fill frames 0 and 1, A fills 2 to 4, a blank sits at 5 and B fills
// 6 and 7, which gives {2, 5} and {6, 8}.
TEST(ForceAlign, FindsTheRunsTheFramesSpell) {
    struct Case {
        const char* name;
        std::vector<FrameRun> runs;
        std::vector<std::uint8_t> tokens;
        std::vector<Frames> want;
    };
    // Equal neighbours need a blank between them, or their frames would read as one run, so L L
    // takes at least three frames. Different letters may touch.
    const Case cases[] = {
        {"blanks around and between",
         {{0, 2}, {A, 3}, {0, 1}, {B, 2}, {0, 2}},
         {A, B},
         {{2, 5}, {6, 8}}},
        {"no blank between different letters", {{A, 2}, {B, 2}}, {A, B}, {{0, 2}, {2, 4}}},
        {"a double letter in exactly its three frames",
         {{L, 1}, {0, 1}, {L, 1}},
         {L, L},
         {{0, 1}, {2, 3}}},
        {"a double letter with long blanks",
         {{0, 3}, {L, 2}, {0, 2}, {L, 2}, {0, 3}},
         {L, L},
         {{3, 5}, {7, 9}}},
        {"two words with their separator",
         {{0, 1}, {G, 2}, {O, 2}, {sep, 1}, {G, 1}, {O, 3}, {0, 1}},
         {G, O, sep, G, O},
         {{1, 3}, {3, 5}, {5, 6}, {6, 7}, {7, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spans = force_align_in_windows(oracle(c.runs), c.tokens, 0, {});
        // A failed result holds no spans, so the test has to stop before the dereferences below.
        ASSERT_TRUE(spans) << spans.error().message();
        EXPECT_EQ(frames_of(*spans), c.want);
        for (std::size_t k = 0; k < spans->size(); ++k) {
            EXPECT_EQ((*spans)[k].token, c.tokens[k]);
            // The runs above give no probability of their own. Each span comes out at 0.9 whatever
            // its length, so confidence does not shrink as a letter is held.
            EXPECT_NEAR((*spans)[k].conf, 0.9, 1e-5);
        }
    }
}

// Several cases break more than one rule at once and so pin the order of the checks: empty tokens,
// window count, vocabulary, frame count, then the path through the windows. With {A, 0, 40} the
// first bad token is the one reported.
TEST(ForceAlign, RefusesWhatCannotBeAlignedInItsOrder) {
    struct Case {
        const char* name;
        std::vector<FrameRun> runs;
        std::vector<std::uint8_t> tokens;
        std::vector<TokenWindow> windows;
        AlignError::Kind kind;
        std::string want;
    };
    const std::vector<FrameRun> ten_blanks = {{0, 10}};
    // The last case fits ten frames but not its windows: the first L can only take frame 0, the
    // blank needs frame 1, and the second L would land on frame 2, where its window {0, 2} has
    // already ended. Its message counts that blank, hence 3 tokens for 2 windows.
    const Case cases[] = {
        {"no tokens",
         ten_blanks,
         {},
         {},
         AlignError::Kind::EmptyTokens,
         "the token sequence is empty"},
        {"a window count that differs",
         ten_blanks,
         {A, B, C, A},
         {{0, 10}, {0, 10}, {0, 10}},
         AlignError::Kind::NoPathUnderWindows,
         "the anchored alignment has no path: 3 windows for 4 tokens"},
        {"the window count before the vocabulary",
         ten_blanks,
         {0},
         {{0, 10}, {0, 10}},
         AlignError::Kind::NoPathUnderWindows,
         "the anchored alignment has no path: 2 windows for 1 tokens"},
        {"the blank as a token",
         ten_blanks,
         {A, 0, 40},
         {},
         AlignError::Kind::OutsideVocabulary,
         "token 0 is outside a vocabulary of 32"},
        {"a token beyond the classes",
         ten_blanks,
         {A, 40},
         {},
         AlignError::Kind::OutsideVocabulary,
         "token 40 is outside a vocabulary of 32"},
        {"the vocabulary before the frames",
         {},
         {40},
         {},
         AlignError::Kind::OutsideVocabulary,
         "token 40 is outside a vocabulary of 32"},
        {"one frame short of a double letter",
         {{L, 2}},
         {L, L},
         {},
         AlignError::Kind::TooFewFrames,
         "2 frames cannot carry 3 tokens"},
        {"windows that cross",
         ten_blanks,
         {A, B},
         {{5, 8}, {0, 3}},
         AlignError::Kind::NoPathUnderWindows,
         "the anchored alignment has no path: 2 tokens do not fit their 2 windows"},
        {"windows left without a path count the double letter",
         ten_blanks,
         {L, L},
         {{0, 1}, {0, 2}},
         AlignError::Kind::NoPathUnderWindows,
         "the anchored alignment has no path: 3 tokens do not fit their 2 windows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spans = force_align_in_windows(oracle(c.runs), c.tokens, 0, c.windows);
        ASSERT_FALSE(spans);
        EXPECT_EQ(spans.error().kind, c.kind);
        // A wrong window count and windows without a path share one kind, so only the text tells
        // them apart.
        EXPECT_EQ(spans.error().message(), c.want);
    }
}

TEST(ForceAlign, KeepsEachTokenInsideItsWindow) {
    // A is likelier early, but its window only opens at frame 5.
    const Emissions e = oracle({{0, 1}, {A, 2, 0.9}, {0, 4}, {A, 2, 0.6}, {0, 3}});
    const std::vector<std::uint8_t> tokens = {A};
    const auto free = force_align_in_windows(e, tokens, 0, {});
    ASSERT_TRUE(free) << free.error().message();
    EXPECT_EQ(frames_of(*free), (std::vector<Frames>{{1, 3}}));
    // Windows count frames and are half-open too: the runs above add up to 12 frames, so this one
    // reaches the end of the emissions.
    const std::vector<TokenWindow> windows = {{5, 12}};
    const auto anchored = force_align_in_windows(e, tokens, 0, windows);
    ASSERT_TRUE(anchored) << anchored.error().message();
    EXPECT_EQ(frames_of(*anchored), (std::vector<Frames>{{7, 9}}));
    EXPECT_NEAR((*anchored)[0].conf, 0.6, 1e-5);
}

// Two certain frames of A are followed by one contested frame. At 0.5 each the blank takes it and
// the span stays {0, 2}; at 0.51 the letter wins and the span grows to {0, 3}.
TEST(ForceAlign, EndsInTheTrailingBlankOnATie) {
    const auto last_row = [](double blank, double a) {
        Emissions e = oracle({{A, 2}});
        for (std::size_t c = 0; c < e.classes; ++c) {
            const double p = c == 0 ? blank : (c == A ? a : 0.0);
            // A probability of zero is written as minus infinity directly, which keeps the
            // impossible classes out of the logarithm.
            e.log_probs.push_back(p > 0.0 ? static_cast<float>(std::log(p))
                                          : -std::numeric_limits<float>::infinity());
        }
        // The frame count must follow each appended row, since the scores are one flat array of
        // frames times classes.
        ++e.frames;
        return e;
    };
    const std::vector<std::uint8_t> tokens = {A};
    const auto tie = force_align_in_windows(last_row(0.5, 0.5), tokens, 0, {});
    ASSERT_TRUE(tie) << tie.error().message();
    EXPECT_EQ(frames_of(*tie), (std::vector<Frames>{{0, 2}}));
    const auto letter = force_align_in_windows(last_row(0.49, 0.51), tokens, 0, {});
    ASSERT_TRUE(letter) << letter.error().message();
    EXPECT_EQ(frames_of(*letter), (std::vector<Frames>{{0, 3}}));
}

// Confidence is the geometric mean over a span's frames. B holds 1.0 and 0.9, which gives
// sqrt(0.9), about 0.949, while A with three frames at 1.0 must reach exactly 1.
TEST(ForceAlign, GivesFullConfidenceOnlyToCertainFrames) {
    const std::vector<std::uint8_t> tokens = {A, B};
    const auto spans = force_align_in_windows(
        oracle({{0, 1, 1.0}, {A, 3, 1.0}, {B, 1, 1.0}, {B, 1, 0.9}}), tokens, 0, {});
    ASSERT_TRUE(spans) << spans.error().message();
    EXPECT_EQ(frames_of(*spans), (std::vector<Frames>{{1, 4}, {4, 6}}));
    EXPECT_EQ((*spans)[0].conf, 1.0F);
    EXPECT_LT((*spans)[1].conf, 1.0F);
    EXPECT_NEAR((*spans)[1].conf, std::sqrt(0.9), 1e-6);
}

// Rows whose logits held NaN or +inf are NaN in every class. Such a frame
// never enters a span: a NaN score never wins a comparison.
TEST(ForceAlign, NeverPlacesATokenOnANanFrame) {
    const std::vector<std::uint8_t> tokens = {A, B, C};
    {
        SCOPED_TRACE("NaN everywhere");
        Emissions e;
        push_nan_rows(e, 26);
        const auto spans = force_align_in_windows(e, tokens, 0, {});
        ASSERT_FALSE(spans);
        // 26 frames would be plenty for 3 tokens by number; the same error also reports that no
        // usable path exists.
        EXPECT_EQ(spans.error().message(), "26 frames cannot carry 3 tokens");
    }
    {
        SCOPED_TRACE("a NaN tail after frames that carry the tokens");
        Emissions e = oracle({{0, 1}, {A, 2}, {B, 2}, {C, 2}, {0, 1}});
        push_nan_rows(e, 5);
        const auto first = force_align_in_windows(e, tokens, 0, {});
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(frames_of(*first), (std::vector<Frames>{{1, 3}, {3, 5}, {5, 7}}));
        for (const TokenSpan& span : *first) {
            // Equality with the second run below also depends on this, because a NaN confidence
            // would compare unequal even to itself.
            EXPECT_TRUE(std::isfinite(span.conf));
            EXPECT_NEAR(span.conf, 0.9, 1e-5);
        }
        const auto again = force_align_in_windows(e, tokens, 0, {});
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *first);
    }
    {
        SCOPED_TRACE("a NaN block before the frames the tokens need");
        Emissions e = oracle({{0, 1}, {A, 1}});
        push_nan_rows(e, 5);
        const Emissions after = oracle({{A, 1}, {B, 2}, {C, 2}, {0, 1}});
        e.log_probs.insert(e.log_probs.end(), after.log_probs.begin(), after.log_probs.end());
        // One blank, one A, five NaN rows and six more frames make 13. The second stretch spells
        // A, B and C by itself, yet the NaN block in front of it leaves no path.
        e.frames += after.frames;
        const auto spans = force_align_in_windows(e, tokens, 0, {});
        ASSERT_FALSE(spans);
        EXPECT_EQ(spans.error().message(), "13 frames cannot carry 3 tokens");
    }
}

} // namespace
} // namespace tavelark::lyrics
