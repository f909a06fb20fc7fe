/*
 * Pins down how predicted word times are judged against annotated ones. The tests follow the data:
 * words are paired by text, the paired start times give one score per song, scores are averaged
 * over all songs or per language, and both results are written as JSON. A song without pairs has
 * an infinite error, and that value runs through the whole chain, from the score through the mean
 * to a null in the output. Small builders at the top fill only the fields a test needs.
 */
#include "core/json.hpp"
#include "lyrics/eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::lyrics {
namespace {

// The mean error of a song in which nothing was paired; zero would make it look perfect.
constexpr double inf = std::numeric_limits<double>::infinity();

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Leaves the `estimated` flag at its default; a test that needs it sets it afterwards.
std::vector<PredWord> predicted(const std::vector<std::pair<std::string, double>>& words) {
    std::vector<PredWord> out;
    for (const auto& [text, start] : words) {
        out.push_back(PredWord{.text = text, .start_s = start});
    }
    return out;
}

std::vector<TruthWord> annotated(const std::vector<std::pair<std::string, double>>& words) {
    std::vector<TruthWord> out;
    for (const auto& [text, start] : words) {
        // The end is a filler 0.2 s after the start; no expected score here depends on it.
        out.push_back(TruthWord{.text = text, .start_s = start, .end_s = start + 0.2});
    }
    return out;
}

SongScore with_aae(std::string language, double aae_s) {
    return SongScore{.song = "s", .language = std::move(language), .aae_s = aae_s};
}

// Pairs are (predicted index, annotated index), and both indices only ever rise, so words cannot
// pair crosswise.
TEST(PairWords, MatchesByModelTokensInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> predicted;
        std::vector<std::string> annotated;
        Pairs want;
    };
    // For `a b` against `b a` only one pair can be kept. Skipping the predicted `a` first leaves
    // `b` with `b`, hence {1, 0} and not {0, 1}. `2` has no letters, so it stays unpaired even
    // against itself, and neighbouring words are not joined to match `anyway`.
    const Case cases[] = {
        {"a repeated word pairs in order",
         {"hello", "hello", "world"},
         {"hello", "world"},
         {{0, 0}, {2, 1}}},
        {"on a tie the predicted side moves first", {"a", "b"}, {"b", "a"}, {{1, 0}}},
        {"words without letters never pair", {"2", "x"}, {"2", "x"}, {{1, 1}}},
        {"case, accents and marks fold away",
         {"Hello,", "Straße"},
         {"hello", "STRASSE"},
         {{0, 0}, {1, 1}}},
        {"a split word stays unmatched", {"any", "way", "home"}, {"anyway", "home"}, {{2, 1}}},
        {"nothing predicted", {}, {"a"}, {}},
        {"nothing annotated", {"a"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PredWord> pred;
        for (const std::string& t : c.predicted) {
            pred.push_back(PredWord{.text = t});
        }
        std::vector<TruthWord> truth;
        for (const std::string& t : c.annotated) {
            truth.push_back(TruthWord{.text = t});
        }
        EXPECT_EQ(pair_words(pred, truth), c.want);
    }
}

TEST(Score, MeasuresThePairedStarts) {
    struct Case {
        const char* name;
        std::vector<PredWord> predicted;
        std::vector<TruthWord> truth;
        SongScore want;
    };
    // Two of four words are estimated, so the rate is 0.5. `zz` pairs with nothing but still
    // counts, as the rate covers all predicted words and not just the paired ones.
    std::vector<PredWord> estimated = predicted({{"a", 1.0}, {"b", 2.0}, {"zz", 9.0}, {"c", 3.5}});
    estimated[1].estimated = true;
    estimated[2].estimated = true;
    // In the first case the errors are 0.05, 0.2 and 0.5 s: one of three is within 0.1 s and two
    // are within 0.3 s. Those shares are taken over the pairs, while coverage is 3 of the 4
    // annotated words. The limits have a little slack for rounding: 0.5 ns above still counts as
    // within, 10 ns above does not.
    const Case cases[] = {
        {"pairs, misses and estimated words",
         estimated,
         annotated({{"a", 1.05}, {"b", 2.2}, {"c", 3.0}, {"d", 4.0}}),
         {.words_truth = 4,
          .words_matched = 3,
          .coverage = 0.75,
          .aae_s = (0.05 + 0.2 + 0.5) / 3,
          .pco_01 = 1.0 / 3,
          .pco_03 = 2.0 / 3,
          .estimated_rate = 0.5}},
        {"no predicted words", {}, annotated({{"a", 1.0}}), {.words_truth = 1, .aae_s = inf}},
        {"no words at all", {}, {}, {.aae_s = inf}},
        {"an error a rounding step above 0.1 s counts as within",
         predicted({{"a", 0.1000000005}}),
         annotated({{"a", 0.0}}),
         {.words_truth = 1,
          .words_matched = 1,
          .coverage = 1.0,
          .aae_s = 0.1000000005,
          .pco_01 = 1.0,
          .pco_03 = 1.0}},
        {"an error of 0.10000001 s does not",
         predicted({{"a", 0.10000001}}),
         annotated({{"a", 0.0}}),
         {.words_truth = 1,
          .words_matched = 1,
          .coverage = 1.0,
          .aae_s = 0.10000001,
          .pco_03 = 1.0}},
        {"the same at 0.3 s, in either direction",
         predicted({{"a", 10.0}, {"b", 20.0}}),
         annotated({{"a", 10.3000000005}, {"b", 20.30000001}}),
         {.words_truth = 2,
          .words_matched = 2,
          .coverage = 1.0,
          .aae_s = (0.3000000005 + 0.30000001) / 2,
          .pco_03 = 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SongScore want = c.want;
        want.song = "song";
        want.language = "en";
        const SongScore got = score("song", "en", c.predicted, c.truth);
        EXPECT_EQ(got.words_truth, want.words_truth);
        EXPECT_EQ(got.words_matched, want.words_matched);
        EXPECT_DOUBLE_EQ(got.coverage, want.coverage);
        // Start differences carry the rounding of the starts themselves.
        if (std::isinf(want.aae_s)) {
            // Infinity minus infinity is not a number, so a check on the distance would not suit
            // this case.
            EXPECT_EQ(got.aae_s, want.aae_s);
        } else {
            EXPECT_NEAR(got.aae_s, want.aae_s, 1e-12);
        }
        EXPECT_DOUBLE_EQ(got.pco_01, want.pco_01);
        EXPECT_DOUBLE_EQ(got.pco_03, want.pco_03);
        EXPECT_DOUBLE_EQ(got.estimated_rate, want.estimated_rate);
        EXPECT_EQ(got.song, "song");
        EXPECT_EQ(got.language, "en");
        // `score` leaves this at zero; the JSON test below fills it in afterwards.
        EXPECT_EQ(got.letters_per_s, 0.0F);
    }
}

TEST(Aggregate, TakesMeansTheUpperMedianAndTheLostSongs) {
    struct Case {
        const char* name;
        std::vector<double> aae_s;
        double mean_s;
        double median_s;
        std::uint64_t derailed;
    };
    // The median is the element at index n/2 of the sorted errors, never an average of two: 0.5,
    // 1.0, 5.0, 5.5 gives 5.0. An infinite error makes the mean infinite and counts as lost, but
    // the median stays finite as long as that index falls on a finite song.
    const Case cases[] = {
        {"two songs", {0.6, 0.2}, 0.4, 0.6, 0},
        {"a song without pairs", {0.2, inf, 0.6}, inf, 0.6, 1},
        {"above 5 s is lost, 5 s is not", {5.0, 5.5, 0.5, 1.0}, 3.0, 5.0, 1},
        {"one song", {7.0}, 7.0, 7.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SongScore> scores;
        for (const double a : c.aae_s) {
            scores.push_back(with_aae("en", a));
        }
        const Aggregate got = aggregate(scores);
        EXPECT_EQ(got.songs, c.aae_s.size());
        EXPECT_DOUBLE_EQ(got.aae_s, c.mean_s);
        EXPECT_DOUBLE_EQ(got.aae_median_s, c.median_s);
        EXPECT_EQ(got.derailed, c.derailed);
    }
}

// Songs weigh the same whatever their length: coverage is (1.0 + 0.5) / 2 = 0.75, whereas
// weighting by the 100 and 2 words would give about 0.99. An empty list must not end in a division
// by zero.
TEST(Aggregate, AveragesEverySongOnceAndIsZeroWhenEmpty) {
    EXPECT_EQ(aggregate({}), Aggregate{});
    const std::vector<SongScore> scores = {
        {.words_truth = 100,
         .coverage = 1.0,
         .aae_s = 0.1,
         .pco_01 = 1.0,
         .pco_03 = 1.0,
         .estimated_rate = 0.0},
        {.words_truth = 2,
         .coverage = 0.5,
         .aae_s = 0.3,
         .pco_01 = 0.0,
         .pco_03 = 0.5,
         .estimated_rate = 0.25},
    };
    const Aggregate got = aggregate(scores);
    EXPECT_DOUBLE_EQ(got.coverage, 0.75);
    EXPECT_DOUBLE_EQ(got.pco_01, 0.5);
    EXPECT_DOUBLE_EQ(got.pco_03, 0.75);
    EXPECT_DOUBLE_EQ(got.estimated_rate, 0.125);
}

// Groups keep the order in which their language first appears, even when its songs are not
// adjacent. `en` and `EN` stay apart because nothing is folded or trimmed.
TEST(ByLanguage, GroupsByFirstAppearanceByteForByte) {
    const std::vector<SongScore> scores = {with_aae("fr", 0.2), with_aae("en", 0.4),
                                           with_aae("fr", 0.6), with_aae("EN", 1.0)};
    const auto got = by_language(scores);
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0].first, "fr");
    // Exact equality is possible because the same songs are summed in the same order.
    EXPECT_EQ(got[0].second, aggregate({scores[0], scores[2]}));
    EXPECT_EQ(got[0].second.songs, 2U);
    EXPECT_EQ(got[1].first, "en");
    EXPECT_EQ(got[1].second.songs, 1U);
    EXPECT_EQ(got[2].first, "EN");
    EXPECT_TRUE(by_language({}).empty());
}

// JSON has no number for infinity, so the error of a song without pairs becomes null.
TEST(ScoreJson, WritesKeysInOrderAndInfinityAsNull) {
    SongScore s = score("song", "en", {}, annotated({{"a", 1.0}}));
    // 12.1 has no exact float value; widened to double it would print extra digits, so the
    // expected text needs it written at float precision.
    s.letters_per_s = 12.1F;
    EXPECT_EQ(core::json::to_pretty(s), R"({
  "song": "song",
  "language": "en",
  "words_truth": 1,
  "words_matched": 0,
  "coverage": 0.0,
  "aae_s": null,
  "pco_01": 0.0,
  "pco_03": 0.0,
  "estimated_rate": 0.0,
  "letters_per_s": 12.1
})");
    // With errors 0.5 and infinity, index 1 of the sorted pair is the infinite one, so the median
    // is null along with the mean.
    const Aggregate totals = aggregate({with_aae("en", 0.5), s});
    EXPECT_EQ(core::json::to_pretty(totals), R"({
  "songs": 2,
  "aae_s": null,
  "aae_median_s": null,
  "derailed": 1,
  "pco_01": 0.0,
  "pco_03": 0.0,
  "coverage": 0.0,
  "estimated_rate": 0.0
})");
}

} // namespace
} // namespace tavelark::lyrics
