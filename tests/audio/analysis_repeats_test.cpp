/*
 * Checks how repeated song sections are found, from single helper steps up to whole signals. Most
 * repeat tests bypass audio: they fill a song with random unit vectors, copy stretches of beats to
 * a later place and compare the reported pairs with spans worked out by hand. Separate tests feed
 * synthesised tones and silence through the beat features, and small literal tables through the
 * smoothing, run, bar and envelope helpers. Every test builds its own input, so none depends on
 * the order in which they run.
 */
#include "audio/analysis/energy.hpp"
#include "audio/analysis/repeats.hpp"
#include "support/synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tavelark::audio::analysis {
namespace {

constexpr std::uint32_t rate = 22050;

/// `count` random unit vectors (fixed seed): their dot products stay far
/// below the similarity threshold.
std::vector<BeatFeature> random_features(std::size_t count, std::uint32_t seed = 3) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<BeatFeature> features(count);
    for (BeatFeature& f : features) {
        float norm = 0.0F;
        for (float& v : f) {
            v = normal(gen);
            norm += v * v;
        }
        // `norm` holds the sum of squares and is complete before this second pass, so rescaling
        // the components in place cannot change the divisor.
        for (float& v : f) {
            v /= std::sqrt(norm);
        }
    }
    return features;
}

/// Copies beats [from, from + length) to start at `to`.
void copy_span(std::vector<BeatFeature>& features, std::size_t from, std::size_t to,
               std::size_t length) {
    // Source and target must not overlap, and `to + length` must stay within the vector. Copies
    // read what earlier copies wrote, so the order of calls matters when a test plants several.
    for (std::size_t k = 0; k < length; ++k) {
        features[to + k] = features[from + k];
    }
}

// Leaves `similarity` out, so the fourth value in the expected repeats has no effect; tests that
// care about it compare it separately with a float tolerance.
bool same(const core::Repeat& a, const core::Repeat& b) {
    return a.first_beat == b.first_beat && a.second_beat == b.second_beat && a.beats == b.beats;
}

TEST(RepeatsFromFeatures, NeedTwiceTheShortestSpan) {
    const StructureSettings settings;
    std::vector<BeatFeature> exact = random_features(64);
    copy_span(exact, 0, 32, 32);
    const auto repeats = repeats_from_features(exact, {}, settings);
    ASSERT_EQ(repeats.size(), 1U);
    EXPECT_TRUE(same(repeats[0], {0, 32, 32, 0.0F}));
    EXPECT_FLOAT_EQ(repeats[0].similarity, 1.0F);

    // Only 31 beat pairs remain at lag 32, one short of a 32-beat span, so the otherwise perfect
    // copy must vanish.
    const std::vector<BeatFeature> short_song(exact.begin(), exact.begin() + 63);
    EXPECT_TRUE(repeats_from_features(short_song, {}, settings).empty());
}

TEST(RepeatsFromFeatures, AlignsSpansToBarsOrToFourBeats) {
    struct Case {
        const char* name;
        std::size_t start; // the similar stretch: beats start .. start + 39 at lag 40
        std::vector<std::size_t> bars;
        std::vector<core::Repeat> want;
    };
    // Indices stop below 100, the length of the songs built in the loop: `every(2, 8)` gives 2,
    // 10, 18 and so on up to 98.
    const auto every = [](std::size_t first, std::size_t step) {
        std::vector<std::size_t> bars;
        for (std::size_t b = first; b < 100; b += step) {
            bars.push_back(b);
        }
        return bars;
    };
    // Spans shrink inward to bar lines and the second start follows at the same lag. Start 3
    // covers beats 3 to 42, and bars 6 and 42 bound 36 beats. Start 7 covers 7 to 46, and bars 10
    // and 42 bound 32. Start 11 covers 11 to 50, where 18 to 50 would also bound 32, yet nothing
    // is expected: bar 18 lies seven beats past the start, against three in the case before.
    const std::vector<Case> cases = {
        // Without bars: 5 .. 45 becomes 8 .. 44, 36 beats.
        {"fours from the first beat", 5, {}, {{8, 48, 36, 1.0F}}},
        {"bars of four from beat 2", 3, every(2, 4), {{6, 46, 36, 1.0F}}},
        {"bars of eight, three beats on", 7, every(2, 8), {{10, 50, 32, 1.0F}}},
        {"bars of eight, too far", 11, every(2, 8), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BeatFeature> features = random_features(100);
        copy_span(features, c.start, c.start + 40, 40);
        const auto repeats = repeats_from_features(features, c.bars, StructureSettings{});
        // Must stop the test on a mismatch, since the loop below indexes `c.want` by the result's
        // positions.
        ASSERT_EQ(repeats.size(), c.want.size());
        for (std::size_t k = 0; k < repeats.size(); ++k) {
            EXPECT_TRUE(same(repeats[k], c.want[k]))
                << repeats[k].first_beat << " " << repeats[k].second_beat << " "
                << repeats[k].beats;
            EXPECT_FLOAT_EQ(repeats[k].similarity, 1.0F);
        }
    }
}

TEST(RepeatsFromFeatures, OverlappingCandidatesGoToTheGreaterWeight) {
    // Beats 0..47 return at lag 48, and beats 60..95 (inside that second
    // span) return at lag 36. Exact copies weigh their length: the 48-beat
    // pair wins and every pair that shares a beat with it is dropped.
    std::vector<BeatFeature> features = random_features(200);
    copy_span(features, 0, 48, 48);
    // Beats 60 to 95 already hold copies of 12 to 47, so this also makes 96 to 131 repeat 12 to 47
    // at lag 84. That pair shares beats with the winner too and must go with the other.
    copy_span(features, 60, 96, 36);   // beats 96..131 repeat 60..95: overlaps 48..95
    copy_span(features, 140, 172, 28); // too short
    const auto repeats = repeats_from_features(features, {}, StructureSettings{});
    ASSERT_EQ(repeats.size(), 1U);
    EXPECT_TRUE(same(repeats[0], {0, 48, 48, 1.0F}));
}

TEST(RepeatsFromFeatures, ResultsAreOrderedAndNeverShareABeat) {
    std::vector<BeatFeature> features = random_features(260);
    // The later pair is planted first and is also the longer one, so neither planting order nor
    // weight gives the expected order; only sorting by first beat does.
    copy_span(features, 120, 200, 40);
    copy_span(features, 0, 40, 36);
    const auto repeats = repeats_from_features(features, {}, StructureSettings{});
    ASSERT_EQ(repeats.size(), 2U);
    EXPECT_TRUE(same(repeats[0], {0, 40, 36, 1.0F}));
    EXPECT_TRUE(same(repeats[1], {120, 200, 40, 1.0F}));
}

TEST(StructureSettings, DefaultsPassAndRepairedOrUnusableValuesAreRefused) {
    EXPECT_TRUE(StructureSettings{}.validate());
    using Kind = SettingsError::Kind;
    struct Case {
        const char* name;
        void (*change)(StructureSettings&);
        Kind kind;
        const char* message;
    };
    // Each change is applied to fresh defaults, so a case breaks one field only and the messages
    // also pin the default frame of 4096. NaN needs its own check because every ordered comparison
    // with it is false, which would let it slip past a plain lower bound.
    const std::vector<Case> cases = {
        {"frame used as 16", [](StructureSettings& s) { s.fft_size = 15; }, Kind::TooSmall,
         "`structure.fft_size` must be at least 16, got 15"},
        {"frame past the planner's int",
         [](StructureSettings& s) { s.fft_size = std::uint64_t{1} << 40; }, Kind::TooLarge,
         "`structure.fft_size` must be at most 2147483647, got 1099511627776"},
        {"hop used as 1", [](StructureSettings& s) { s.hop = 0; }, Kind::TooSmall,
         "`structure.hop` must be at least 1, got 0"},
        {"hop past the frame", [](StructureSettings& s) { s.hop = 4097; }, Kind::Exceeds,
         "`structure.hop` (4097) must not exceed `structure.fft_size` (4096)"},
        {"span used as 2", [](StructureSettings& s) { s.min_beats = 1; }, Kind::TooSmall,
         "`structure.min_beats` must be at least 2, got 1"},
        {"smoothing used as 1", [](StructureSettings& s) { s.smooth_beats = 0; }, Kind::TooSmall,
         "`structure.smooth_beats` must be at least 1, got 0"},
        {"NaN threshold",
         [](StructureSettings& s) { s.min_similarity = std::numeric_limits<float>::quiet_NaN(); },
         Kind::NotFinite, "`structure.min_similarity` must be a finite number, got nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StructureSettings settings;
        c.change(settings);
        const auto checked = settings.validate();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, c.kind);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

TEST(BarIndices, MapsDownbeatsToTheNearestBeat) {
    struct Case {
        const char* name;
        std::vector<double> beats;
        std::vector<double> downbeats;
        std::vector<std::size_t> want;
    };
    // Downbeats outside the beats go to the first or last beat instead of being dropped. In the
    // last case 1.4 and 1.6 both land on beat 3, which is listed once, while 0.1 gives 0 and 0.6
    // gives 1.
    const std::vector<Case> cases = {
        {"no beats", {}, {1.0}, {}},
        {"no downbeats", {0.0, 0.5}, {}, {}},
        {"one beat", {3.0}, {0.0, 9.0}, {0}},
        {"tie to the earlier", {0.0, 0.5, 1.0}, {0.25}, {0}},
        {"past the end", {0.0, 0.5, 1.0}, {2.0}, {2}},
        {"before the start", {1.0, 1.5, 2.0}, {0.2}, {0}},
        {"sorted, no duplicates", {0.0, 0.5, 1.0, 1.5}, {1.4, 0.1, 1.6, 0.6}, {0, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bar_indices(c.beats, c.downbeats), c.want);
    }
}

TEST(Smooth, AveragesAWindowAroundEachValue) {
    const std::vector<float> values = {1, 2, 3, 4, 5};
    // An even width reaches one further back than forward: index 2 averages 1, 2, 3 and 4. At the
    // ends the sum is divided by the values really present, so index 0 gives (1 + 2) / 2 = 1.5.
    EXPECT_EQ(smooth(values, 4), (std::vector<float>{1.5F, 2.0F, 2.5F, 3.5F, 4.0F}));
    EXPECT_EQ(smooth(values, 0), values);
    EXPECT_EQ(smooth(values, 1), values);
    EXPECT_TRUE(smooth({}, 4).empty());
}

TEST(RunsAtOrAbove, FindsMaximalStretches) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {0.7F, 0.6F, 0.2F, 0.9F, nan, 0.8F, 0.8F, 0.1F, 0.6F};
    using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
    // Pairs are start and length. The value equal to the threshold counts, NaN splits a run as a
    // low value does, and the run still open at the last value is reported.
    EXPECT_EQ(runs_at_or_above(values, 0.6F), (Runs{{0, 2}, {3, 1}, {5, 2}, {8, 1}}));
    EXPECT_TRUE(runs_at_or_above({}, 0.6F).empty());
}

TEST(BeatFeatures, SilentBeatsAreZeroAndOthersUnitLength) {
    // Beats every 0.5 s: a tone on beats 0–3, silence on 4–5, another on 6–9.
    std::vector<float> samples = test::synth::sine(440.0, 2.0, rate, 0.3F);
    test::synth::mix_at(samples, test::synth::silence(1.0, rate), rate, 2.0);
    test::synth::mix_at(samples, test::synth::sine(311.0, 2.0, rate, 0.3F), rate, 3.0);
    std::vector<double> beats;
    for (int k = 0; k < 10; ++k) {
        beats.push_back(0.5 * k);
    }
    const auto features = beat_features(samples, rate, beats, StructureSettings{});
    ASSERT_EQ(features.size(), beats.size());
    // For unit vectors this is the cosine similarity; of a vector with itself it is the squared
    // length.
    const auto dot = [](const BeatFeature& a, const BeatFeature& b) {
        float sum = 0.0F;
        for (std::size_t d = 0; d < a.size(); ++d) {
            sum += a[d] * b[d];
        }
        return sum;
    };
    for (std::size_t k = 0; k < features.size(); ++k) {
        SCOPED_TRACE(k);
        if (k == 4 || k == 5) {
            EXPECT_EQ(dot(features[k], features[k]), 0.0F);
        } else {
            EXPECT_NEAR(dot(features[k], features[k]), 1.0F, 1e-5F);
        }
    }
    // These pairs lie away from the joins between tone and silence.
    EXPECT_GT(dot(features[1], features[2]), 0.8F);
    EXPECT_GT(dot(features[7], features[8]), 0.8F);
    // A sum below zero needs components of opposite sign, which plain non-negative energies could
    // never give.
    EXPECT_LT(dot(features[1], features[7]), 0.0F);
}

TEST(BeatFeatures, EmptyAndSilentInput) {
    EXPECT_TRUE(
        beat_features(test::synth::silence(2.0, rate), rate, {}, StructureSettings{}).empty());
    // Shorter than one frame: every beat stays zero (and is silent anyway).
    const std::vector<double> beats = {0.0, 0.05};
    for (const BeatFeature& f :
         beat_features(std::vector<float>(4000, 0.3F), rate, beats, StructureSettings{})) {
        for (const float v : f) {
            // Scaling a zero vector by its own length would give NaN, which this would catch.
            EXPECT_TRUE(std::isfinite(v));
        }
    }
    std::vector<double> many;
    // Eighty beats exceed twice the 32-beat span, so the empty repeat list at the end comes from
    // the silence and not from a song too short to search.
    for (int k = 0; k < 80; ++k) {
        many.push_back(0.5 * k);
    }
    AudioData silent{.samples = test::synth::silence(40.0, rate), .sample_rate = rate};
    const auto features = beat_features(silent.samples, rate, many, StructureSettings{});
    for (const BeatFeature& f : features) {
        for (const float v : f) {
            EXPECT_EQ(v, 0.0F);
        }
    }
    EXPECT_TRUE(find_repeats(silent, many, {}, StructureSettings{}).empty());
}

TEST(RmsEnvelope, ScalesTheLoudestWindowToOne) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::size_t window;
        std::size_t hop;
        std::vector<float> want;
    };
    // Only whole windows count: 10 samples with window 4 and hop 2 give (10 - 4) / 2 + 1 = 4
    // values. Silence has no peak to divide by and must stay zero, and a zero hop or window yields
    // an empty result.
    const std::vector<Case> cases = {
        {"constant", std::vector<float>(10, 0.3F), 4, 2, {1.0F, 1.0F, 1.0F, 1.0F}},
        {"silence", std::vector<float>(10, 0.0F), 4, 2, {0.0F, 0.0F, 0.0F, 0.0F}},
        {"no samples", {}, 4, 2, {}},
        {"shorter than the window", std::vector<float>(3, 0.5F), 4, 2, {}},
        {"zero hop", std::vector<float>(10, 0.5F), 4, 0, {}},
        {"zero window", std::vector<float>(10, 0.5F), 0, 2, {}},
        {"a step", {0, 0, 0, 0, 1, 1, 1, 1}, 4, 4, {0.0F, 1.0F}},
        {"half level", {0.5F, 0.5F, 1, 1}, 2, 2, {0.5F, 1.0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rms_envelope(c.samples, c.window, c.hop), c.want);
    }
}

} // namespace
} // namespace tavelark::audio::analysis
