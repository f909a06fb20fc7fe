/*
 * Feeds hand-made frame scores to measure and checks the two figures it returns: the share of
 * frames whose likeliest class is not the blank, and the letter onsets per second. Emissions
 * without frames or classes, and a frame period of zero, must give zeros where there is nothing to
 * divide by.
 */
#include "lyrics/evidence.hpp"

#include "oracle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::lyrics {
namespace {

using test::oracle;
using test::push_row;

// A letter class; 0 is the blank throughout.
constexpr std::uint8_t A = 7;

TEST(Measure, CountsVoicedFramesAndLetterOnsets) {
    struct Case {
        const char* name;
        Emissions emissions;
        Evidence want;
    };
    Emissions ties; // every class equally likely: the highest class wins
    push_row(ties, 0, 1.0 / 32.0);
    push_row(ties, 0, 1.0 / 32.0);
    Emissions no_classes;
    no_classes.classes = 0;
    no_classes.frames = 3;
    // The only class is the blank itself, so no frame can be voiced.
    Emissions one_class;
    one_class.classes = 1;
    one_class.frames = 2;
    one_class.log_probs = {0.0F, 0.0F};
    const Case cases[] = {
        {"no frames", Emissions{}, {0.0F, 0.0F}},
        {"no classes", no_classes, {0.0F, 0.0F}},
        {"blank everywhere", oracle({{0, 10}}), {0.0F, 0.0F}},
        // Two onsets over 5 frames of 0.02 s: 20 letters per second.
        {"blank, A, A, blank, A", oracle({{0, 1}, {A, 2}, {0, 1}, {A, 1}}), {0.6F, 20.0F}},
        {"a letter on the first frame counts",
         oracle({{A, 1}, {8, 1}, {8, 1}, {A, 1}}),
         {1.0F, 37.5F}},
        {"ties go to the highest class", ties, {1.0F, 25.0F}},
        {"a single class has no onsets", one_class, {0.0F, 0.0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Blank class 0, 0.02 s per frame: A, 8, 8, A has 3 onsets in 0.08 s, hence 37.5.
        const Evidence got = measure(c.emissions, 0, 0.02);
        EXPECT_FLOAT_EQ(got.voiced, c.want.voiced);
        EXPECT_FLOAT_EQ(got.letters_per_s, c.want.letters_per_s);
    }
}

TEST(Measure, GivesNoLettersPerSecondWithoutAFramePeriod) {
    const Evidence got = measure(oracle({{A, 3}}), 0, 0.0);
    EXPECT_FLOAT_EQ(got.voiced, 1.0F);
    EXPECT_FLOAT_EQ(got.letters_per_s, 0.0F);
}

} // namespace
} // namespace tavelark::lyrics
