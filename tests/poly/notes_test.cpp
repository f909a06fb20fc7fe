#include "poly/notes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace tavelark::poly::notes {
namespace {

constexpr std::size_t rows = 88;

// Posteriors built by hand: a note posterior held over frames and onset
// peaks where the test puts them.
struct Built {
    Posteriors p;

    explicit Built(std::size_t frames) {
        p.frames = frames;
        p.note.assign(frames * rows, 0.0F);
        p.onset.assign(frames * rows, 0.0F);
    }
    float& note(std::size_t t, std::size_t k) { return p.note[t * rows + k]; }
    float& onset(std::size_t t, std::size_t k) { return p.onset[t * rows + k]; }
    // A note at row k: its onset peak at `from`, its posterior `level` over
    // [from, to).
    Built& hold(std::size_t k, std::size_t from, std::size_t to, float level = 0.8F) {
        onset(from, k) = 0.9F;
        for (std::size_t t = from; t < to; ++t) {
            note(t, k) = level;
        }
        return *this;
    }
};

// A note as (first frame, end frame, MIDI).
struct Span {
    std::size_t b;
    std::size_t e;
    int midi;
    friend bool operator==(const Span&, const Span&) = default;
};

void PrintTo(const Span& s, std::ostream* os) {
    *os << "(" << s.b << ", " << s.e << ", " << s.midi << ")";
}

// The spans of `found`, each time matched back to its frame.
std::vector<Span> spans(const std::vector<PolyNote>& found, std::size_t frames) {
    const auto frame_of = [&](double t) {
        for (std::size_t f = 0; f <= frames; ++f) {
            if (time(f) == t) {
                return f;
            }
        }
        ADD_FAILURE() << t << " is no frame's time";
        return std::size_t{0};
    };
    std::vector<Span> out;
    for (const PolyNote& n : found) {
        out.push_back({frame_of(n.start_s), frame_of(n.end_s), n.midi});
    }
    return out;
}

TEST(InferredOnsets, StrengthenOnsetsWhereTheNotePosteriorRises) {
    Built b(6);
    // Row 0 rises by 0.2 then 0.4; row 1 rises by 0.8 at once, then falls.
    b.note(1, 0) = 0.2F;
    b.note(2, 0) = 0.6F;
    b.note(2, 1) = 0.8F;
    b.onset(2, 2) = 0.5F;
    b.onset(4, 3) = -0.25F;
    const std::vector<float> combined = inferred_onsets(b.p);
    ASSERT_EQ(combined.size(), 6 * rows);
    // rise(2, 0) = min(0.6 − 0.2, 0.6 − 0) = 0.4; the top rise is 0.8 (row 1)
    // and the top onset 0.5: 0.5 × 0.4 / 0.8.
    EXPECT_FLOAT_EQ(combined[2 * rows + 0], 0.25F);
    EXPECT_FLOAT_EQ(combined[2 * rows + 1], 0.5F);
    EXPECT_FLOAT_EQ(combined[2 * rows + 2], 0.5F);
    // Frames 0 and 1 have no rise; a fall is no rise; a negative onset is
    // raised to the (zero) rise.
    EXPECT_FLOAT_EQ(combined[1 * rows + 0], 0.0F);
    EXPECT_FLOAT_EQ(combined[3 * rows + 1], 0.0F);
    EXPECT_FLOAT_EQ(combined[4 * rows + 3], 0.0F);

    // Without any rise the onsets stand as they are, negatives at 0.
    Built flat(4);
    flat.onset(1, 5) = 0.7F;
    flat.onset(2, 5) = -1.0F;
    const std::vector<float> plain = inferred_onsets(flat.p);
    EXPECT_FLOAT_EQ(plain[1 * rows + 5], 0.7F);
    EXPECT_FLOAT_EQ(plain[2 * rows + 5], 0.0F);
}

TEST(Notes, FollowEachCandidateUntilItsEnergyIsUsedUp) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> holds;
        std::vector<Span> want;
    };
    const std::vector<Case> cases = {
        {"two frames are too few for a candidate", 2, {{40, {0, 2}}}, {}},
        {"an 11-frame note is dropped", 60, {{40, {10, 21}}}, {}},
        {"a 12-frame note is kept", 60, {{40, {10, 22}}}, {{10, 22, 61}}},
        {"energy lasting to the end ends at the last frame", 60, {{40, {30, 60}}}, {{30, 59, 61}}},
        {"a gap under 11 frames does not end a note",
         80,
         {{40, {10, 20}}, {40, {30, 40}}},
         {{10, 40, 61}}},
        {"of two candidates at one pitch the earlier ends where the later begins",
         100,
         {{40, {10, 30}}, {40, {30, 51}}},
         {{10, 30, 61}, {30, 51, 61}}},
        {"the row above a taken note is used up",
         100,
         {{41, {10, 51}}, {40, {30, 51}}},
         {{10, 30, 62}, {30, 51, 61}}},
        {"the row below a taken note is used up",
         100,
         {{39, {10, 51}}, {40, {30, 51}}},
         {{10, 30, 60}, {30, 51, 61}}},
        {"two rows away is not",
         100,
         {{42, {10, 51}}, {40, {30, 51}}},
         {{10, 51, 63}, {30, 51, 61}}},
        {"notes starting together come out in ascending pitch",
         60,
         {{70, {5, 40}}, {3, {5, 40}}, {20, {5, 40}}},
         {{5, 40, 24}, {5, 40, 41}, {5, 40, 91}}},
        {"the lowest and highest rows hold notes too",
         60,
         {{0, {5, 40}}, {87, {6, 40}}},
         {{5, 40, 21}, {6, 40, 108}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built b(c.frames);
        for (const auto& [k, range] : c.holds) {
            b.hold(k, range.first, range.second);
        }
        EXPECT_EQ(spans(notes(b.p), c.frames), c.want);
    }
}

TEST(Notes, TakeTheirAmplitudeFromTheNotePosteriorsAsGiven) {
    Built b(60);
    b.hold(50, 10, 22);
    // The posterior wanders above the threshold: its mean is the amplitude.
    double sum = 0.0;
    for (std::size_t t = 10; t < 22; ++t) {
        b.note(t, 50) = 0.35F + 0.05F * static_cast<float>(t - 10);
        sum += b.note(t, 50);
    }
    // A neighbour taken first (it starts later, so it is visited first)
    // uses up row 50 from frame 22 on, which the note did not reach anyway.
    b.hold(51, 22, 40);
    const auto found = notes(b.p);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].midi, 71);
    EXPECT_FLOAT_EQ(found[0].amplitude, static_cast<float>(sum / 12.0));
    EXPECT_FLOAT_EQ(found[1].amplitude, 0.8F);
}

TEST(Notes, NeedAnOnsetPeakAtOrAboveOneHalf) {
    struct Case {
        const char* name;
        float peak;
        float before;
        std::size_t want;
    };
    const std::vector<Case> cases = {
        {"at one half", 0.5F, 0.0F, 1},
        {"below one half", 0.49F, 0.0F, 0},
        {"level with the frame before", 0.6F, 0.6F, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No rise: the note posterior is already up before the onset.
        Built b(60);
        for (std::size_t t = 0; t < 40; ++t) {
            b.note(t, 30) = 0.8F;
        }
        b.onset(10, 30) = c.peak;
        b.onset(9, 30) = c.before;
        EXPECT_EQ(notes(b.p).size(), c.want);
    }
}

TEST(Time, StepsByTheHopLessEachWindowsOffset) {
    struct Case {
        std::size_t frame;
        double want;
    };
    const std::vector<Case> cases = {
        {0, 0.0},
        {1, 256.0 / 22050.0},
        // The second window's first frame: the offset counts 172-frame
        // blocks, not windows.
        {142, 142 * 256.0 / 22050.0},
        {171, 171 * 256.0 / 22050.0},
        {172, 1.986590022675737},
        {344, 344 * 256.0 / 22050.0 - 2 * 0.010326077097505668},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(time(c.frame), c.want);
    }
}

} // namespace
} // namespace tavelark::poly::notes
