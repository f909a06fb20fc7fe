/*
 * Checks how place turns token spans, counted in frames of 0.02 s, into timed lines and words. A
 * test parses a transcript, pairs it with hand-written spans or with those of spans_for, and
 * compares the result. Spans belong to tokens by position, so their number and order matter: words
 * with letters have a separator span between them, while a word such as 1999 has no span and gets
 * an estimated time from its neighbours.
 */
#include "lyrics/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavelark::lyrics {
namespace {

// Spans of one frame each, laid end to end from `first`, `gap` frames
// apart, one per token of the transcript.
std::vector<TokenSpan> spans_for(const Transcript& t, std::size_t first, std::size_t gap,
                                 float conf = 1.0F) {
    std::vector<TokenSpan> spans;
    std::size_t frame = first;
    for (const std::uint8_t token : t.tokens()) {
        spans.push_back({.start = frame, .end = frame + 1, .conf = conf, .token = token});
        // With first 5 and gap 1 the spans start at 5, 7, 9 and so on; gap 0 leaves no free frame
        // between them.
        frame += 1 + gap;
    }
    return spans;
}

struct Timing {
    std::string text;
    double start;
    double end;
    bool estimated;
};

// Drops the line structure, so a lyric broken over several lines compares with the same flat rows
// as an unbroken one.
std::vector<Timing> timings(const std::vector<AlignedLine>& lines) {
    std::vector<Timing> out;
    for (const AlignedLine& line : lines) {
        for (const AlignedWord& word : line.words) {
            out.push_back({word.text, word.start_s, word.end_s, word.estimated});
        }
    }
    return out;
}

TEST(Place, SharesGapsAmongWordsWithoutLetters) {
    struct Case {
        const char* name;
        const char* lyrics;
        std::vector<TokenSpan> spans;
        std::vector<Timing> want;
    };
    // "go" takes frames 10 and 11, "now" 30 to 32 (the separator at 20).
    const std::vector<TokenSpan> go_now = {{10, 11, 1.0F, 21}, {11, 12, 1.0F, 8},
                                           {20, 21, 1.0F, 4},  {30, 31, 1.0F, 9},
                                           {31, 32, 1.0F, 8},  {32, 33, 1.0F, 18}};
    // The same word early and late: from frame 10 it leaves 0.2 s in front of it, from frame 30 it
    // leaves 0.6 s.
    const std::vector<TokenSpan> go = {{10, 11, 1.0F, 21}, {11, 12, 1.0F, 8}};
    const std::vector<TokenSpan> go_late = {{30, 31, 1.0F, 21}, {31, 32, 1.0F, 8}};
    // "go" ends at frame 12, 0.24 s, and "now" starts at frame 30, 0.6 s, so one word between them
    // gets 0.36 s and two get 0.18 s each; the separator span does not split the gap. Two leading
    // words of 0.3 s before a "go" at 0.2 s would start at -0.4 s, so they share the 0.2 s
    // instead.
    const Case cases[] = {
        {"one word in a gap takes all of it",
         "go 1999 now",
         go_now,
         {{"go", 0.2, 0.24, false}, {"1999", 0.24, 0.6, true}, {"now", 0.6, 0.66, false}}},
        {"two words share a gap evenly",
         "go 1999 2000 now",
         go_now,
         {{"go", 0.2, 0.24, false},
          {"1999", 0.24, 0.42, true},
          {"2000", 0.42, 0.6, true},
          {"now", 0.6, 0.66, false}}},
        {"the gap runs across line ends",
         "go\n1999\n2000 now",
         go_now,
         {{"go", 0.2, 0.24, false},
          {"1999", 0.24, 0.42, true},
          {"2000", 0.42, 0.6, true},
          {"now", 0.6, 0.66, false}}},
        {"at the song's end 0.3 s each",
         "go 1999 2000",
         go,
         {{"go", 0.2, 0.24, false}, {"1999", 0.24, 0.54, true}, {"2000", 0.54, 0.84, true}}},
        {"at the song's start 0.3 s each before the first heard word",
         "1999 go",
         go_late,
         {{"1999", 0.3, 0.6, true}, {"go", 0.6, 0.64, false}}},
        {"at the song's start never before 0",
         "1999 2000 go",
         go,
         {{"1999", 0.0, 0.1, true}, {"2000", 0.1, 0.2, true}, {"go", 0.2, 0.24, false}}},
        {"nothing heard: everything at 0",
         "1999 2000",
         {},
         {{"1999", 0.0, 0.0, true}, {"2000", 0.0, 0.0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Timing> got = timings(place(Transcript::parse(c.lyrics), c.spans));
        // Fatal on a mismatch, because the loop indexes want by the size of got.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(got[i].text);
            EXPECT_EQ(got[i].text, c.want[i].text);
            EXPECT_NEAR(got[i].start, c.want[i].start, 1e-12);
            EXPECT_NEAR(got[i].end, c.want[i].end, 1e-12);
            EXPECT_EQ(got[i].estimated, c.want[i].estimated);
        }
    }
}

TEST(Place, GivesEachWordItsLettersAfterOneSeparator) {
    const Transcript t = Transcript::parse("go go\n2024 now");
    // G O, separator, G O, separator, N O W: one frame each, every other
    // frame from frame 5.
    const std::vector<TokenSpan> spans = spans_for(t, 5, 1);
    // 2 + 1 + 2 + 1 + 3: "2024" has no tokens and adds no separator of its own.
    ASSERT_EQ(spans.size(), 9U);
    const std::vector<AlignedLine> lines = place(t, spans);
    ASSERT_EQ(lines.size(), 2U);
    ASSERT_EQ(lines[0].words.size(), 2U);
    ASSERT_EQ(lines[1].words.size(), 2U);
    const AlignedWord& second = lines[0].words[1];
    // The second "go" starts at the fourth span (frame 11), skipping one.
    using Pairs = std::vector<std::pair<double, double>>;
    // Compared exactly, so seconds must come out as frame number times 0.02; a running sum could
    // differ in the last bit.
    EXPECT_EQ(lines[0].words[0].chars, (Pairs{{5 * 0.02, 6 * 0.02}, {7 * 0.02, 8 * 0.02}}));
    EXPECT_EQ(second.chars, (Pairs{{11 * 0.02, 12 * 0.02}, {13 * 0.02, 14 * 0.02}}));
    const AlignedWord& now = lines[1].words[1];
    EXPECT_EQ(now.chars,
              (Pairs{{17 * 0.02, 18 * 0.02}, {19 * 0.02, 20 * 0.02}, {21 * 0.02, 22 * 0.02}}));
    EXPECT_EQ(now.start_s, 17 * 0.02);
    EXPECT_EQ(now.end_s, 22 * 0.02);
    EXPECT_FALSE(now.estimated);
    EXPECT_EQ(now.conf, 1.0F);

    const AlignedWord& number = lines[1].words[0];
    EXPECT_TRUE(number.estimated);
    EXPECT_TRUE(number.chars.empty());
    // With no spans to average, the confidence is plain 0, not the floor that heard letters get.
    EXPECT_EQ(number.conf, 0.0F);

    EXPECT_EQ(lines[0].text, "go go");
    EXPECT_EQ(lines[0].start_s, 5 * 0.02);
    EXPECT_EQ(lines[0].end_s, 14 * 0.02);
    EXPECT_EQ(lines[1].text, "2024 now");
    // A line that opens with an estimated word starts with that word, not with its first heard
    // one.
    EXPECT_EQ(lines[1].start_s, number.start_s);
    EXPECT_EQ(lines[1].end_s, now.end_s);
}

TEST(Place, TakesTheGeometricMeanOfSpanConfidencesWithAFloor) {
    struct Case {
        const char* name;
        std::vector<float> confs;
        float want;
    };
    // The root of 0.25 * 1 is 0.5. Without a floor a single zero would pull the word to 0; with it
    // the root of 0.000001 * 1 gives 0.001.
    const Case cases[] = {
        {"certain letters", {1.0F, 1.0F}, 1.0F},
        {"a quarter and one", {0.25F, 1.0F}, 0.5F},
        {"a zero counts as 0.000001", {0.0F, 1.0F}, 0.001F},
        {"zeros only", {0.0F, 0.0F}, 0.000001F},
    };
    const Transcript t = Transcript::parse("go");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TokenSpan> spans = spans_for(t, 0, 0);
        for (std::size_t k = 0; k < spans.size(); ++k) {
            spans[k].conf = c.confs[k];
        }
        const float conf = place(t, spans)[0].words[0].conf;
        // The tolerance scales with the wanted value: a fixed 1e-5 would accept 0 where 0.000001
        // is wanted.
        EXPECT_NEAR(conf, c.want, c.want * 1e-5F);
    }
}

} // namespace
} // namespace tavelark::lyrics
