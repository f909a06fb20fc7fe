/*
 * Tests how singing is turned into notes and phrases. Synthetic voices with known notes go through
 * the full path, from samples to pitch frames to phrases, and the results are compared with where
 * each note was placed. The individual steps are then tested on hand-made frames: median
 * filtering, octave correction, gap bridging, splitting, contour simplification and phrase
 * grouping. Frames lie 10 ms apart with the first centred at 0.032 s, and the durations in the
 * tests are counted on that grid.
 */
#include "audio/singing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tavelark::audio {
namespace {

// Differs from the 16 kHz of the frame grid, so tests that start from samples exercise the
// resampling as well.
constexpr std::uint32_t voice_rate = 44100;

// A sung note of the synthetic voice: a pitch (MIDI) held for a while, or a
// rest when `midi` is 0.
struct Sung {
    float midi;
    double seconds;
};

// A harmonic voice (five partials falling as 1/k) singing `line` legato,
// with a vibrato of `vibrato` semitones at 5.5 Hz and soft 10 ms edges
// around rests. The phase runs on across notes, as a singer's voice does.
std::vector<float> voice(const std::vector<Sung>& line, float vibrato = 0.0F) {
    std::vector<float> out;
    // Accumulated sample by sample, because computing it as frequency times time would make the
    // wave jump whenever the pitch changes. Rests advance `t` but leave the phase where it was.
    double phase = 0.0;
    double t = 0.0;
    for (std::size_t n = 0; n < line.size(); ++n) {
        const auto count = static_cast<std::size_t>(std::lround(line[n].seconds * voice_rate));
        for (std::size_t i = 0; i < count; ++i, t += 1.0 / voice_rate) {
            if (line[n].midi == 0.0F) {
                out.push_back(0.0F);
                continue;
            }
            const double wobble = vibrato * std::sin(2.0 * std::numbers::pi * 5.5 * t);
            // MIDI note 69 is 440 Hz and 12 semitones double the frequency, so 57 gives 220 Hz.
            // The vibrato is added in semitones, before the exponential, and is thus equally wide
            // at any pitch.
            const double hz = 440.0 * std::exp2((line[n].midi + wobble - 69.0) / 12.0);
            phase += 2.0 * std::numbers::pi * hz / voice_rate;
            double v = 0.0;
            for (int k = 1; k <= 5; ++k) {
                v += std::sin(phase * k) / k;
            }
            // Only sides that touch a rest or the end of the line are faded. Notes sung one after
            // another have no dip in level between them, so their boundary must be found from the
            // pitch alone.
            const bool rest_before = n == 0 || line[n - 1].midi == 0.0F;
            const bool rest_after = n + 1 == line.size() || line[n + 1].midi == 0.0F;
            const double edge = 0.01 * voice_rate;
            double gain = 1.0;
            if (rest_before && static_cast<double>(i) < edge) {
                gain = static_cast<double>(i) / edge;
            }
            // 10 ms is 441 samples. The minimum lets the two fades overlap in a note shorter than
            // both together, and the last sample keeps a gain of 1/441.
            if (rest_after && static_cast<double>(count - i) < edge) {
                gain = std::min(gain, static_cast<double>(count - i) / edge);
            }
            // The five partials sum to at most 1 + 1/2 + 1/3 + 1/4 + 1/5 = 2.28, so the factor
            // 0.25 keeps the peak below 0.58.
            out.push_back(static_cast<float>(0.25 * gain * v));
        }
    }
    return out;
}

struct Expected {
    float midi;
    double start_s;
    double end_s;
};

// Where each sung note of `line` lies.
std::vector<Expected> expected_notes(const std::vector<Sung>& line) {
    std::vector<Expected> out;
    double t = 0.0;
    for (const Sung& s : line) {
        // A rest moves the clock but adds no entry: {0, 0.3}, {57, 0.4} yields a single note from
        // 0.3 s to 0.7 s.
        if (s.midi != 0.0F) {
            out.push_back({s.midi, t, t + s.seconds});
        }
        t += s.seconds;
    }
    return out;
}

// Both stages get the same settings object, so the notes are cut with the settings the frames were
// tracked with.
std::vector<core::VocalPhrase> sing(const std::vector<Sung>& line, float vibrato) {
    const SingingSettings settings;
    const auto frames = track_pitch(voice(line, vibrato), voice_rate, settings);
    return notes_from_frames(frames, settings);
}

TEST(Singing, ReadsNotesAndPhrasesOffASyntheticVoice) {
    struct Case {
        const char* name;
        std::vector<Sung> line;
        float vibrato;
        std::vector<std::size_t> phrase_sizes;
    };
    // Rests of 1.0 s and 1.2 s separate phrases, while those of 0.5 s and 0.6 s stay inside one.
    // The first case therefore has four notes and then three, not three phrases.
    const Case cases[] = {
        {"steady legato line, gaps of 1 s and 0.6 s",
         {{0, 0.3},
          {57, 0.4},
          {60, 0.3},
          {62, 0.5},
          {59, 0.2},
          {0, 1.0},
          {64, 0.3},
          {62, 0.25},
          {0, 0.6},
          {60, 0.4},
          {0, 0.3}},
         0.0F,
         {4, 3}},
        {"vibrato of 0.4 semitone, gaps of 1.2 s and 0.5 s",
         {{0, 0.2},
          {67, 0.6},
          {64, 0.4},
          {0, 0.5},
          {65, 0.3},
          {0, 1.2},
          {52, 0.5},
          {55, 0.2},
          {59, 0.45},
          {0, 0.25}},
         0.4F,
         {3, 3}},
        {"leaps of a fifth and more",
         {{60, 0.3}, {67, 0.3}, {63, 0.4}, {70, 0.25}, {0, 0.2}},
         0.2F,
         {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto phrases = sing(c.line, c.vibrato);
        ASSERT_EQ(phrases.size(), c.phrase_sizes.size());
        // Flattens the phrases so the notes line up with the expected list. The pointers stay
        // valid because `phrases` is not modified afterwards.
        std::vector<const core::VocalNote*> notes;
        for (std::size_t p = 0; p < phrases.size(); ++p) {
            EXPECT_EQ(phrases[p].notes.size(), c.phrase_sizes[p]) << "phrase " << p;
            EXPECT_EQ(phrases[p].start_s, phrases[p].notes.front().start_s);
            EXPECT_EQ(phrases[p].end_s, phrases[p].notes.back().end_s);
            EXPECT_GT(phrases[p].confidence, 0.8F);
            EXPECT_TRUE(phrases[p].tokens.empty());
            for (const auto& note : phrases[p].notes) {
                notes.push_back(&note);
            }
        }
        const auto want = expected_notes(c.line);
        ASSERT_EQ(notes.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            const core::VocalNote& note = *notes[i];
            EXPECT_EQ(note.kind, core::VocalKind::Pitched);
            ASSERT_TRUE(note.target_midi);
            // Tighter than the 0.4 semitone vibrato of the second case, so the target must be a
            // middle value over the note, not a single frame's pitch.
            EXPECT_NEAR(*note.target_midi, want[i].midi, 0.2F);
            // 0.05 s is five frame steps, room for a boundary to shift while a frame still covers
            // both neighbouring notes.
            EXPECT_NEAR(note.start_s, want[i].start_s, 0.05);
            EXPECT_NEAR(note.end_s, want[i].end_s, 0.05);
            EXPECT_FALSE(note.token_range);
            EXPECT_GT(note.confidence, 0.8F);
            EXPECT_LE(note.confidence, 1.0F);
        }
    }
}

TEST(Singing, AConstantToneIsOneFlatNote) {
    const SingingSettings settings;
    std::vector<float> tone(2 * voice_rate);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / voice_rate));
    }
    const auto frames = track_pitch(tone, voice_rate, settings);
    // Two seconds are 32000 samples at 16 kHz. With frames of 1024 and a step of 160, 30976 / 160
    // = 193 whole steps, so 194 frames; a partial frame at the end is dropped.
    ASSERT_EQ(frames.size(), (32000u - 1024u) / 160u + 1u);
    // A frame's time is its centre: 512 / 16000 = 0.032 s. The note below therefore starts at
    // 0.032 s although the tone starts at 0.
    EXPECT_DOUBLE_EQ(frames[0].time_s, 0.032);
    EXPECT_DOUBLE_EQ(frames[1].time_s, 0.042);
    const auto phrases = notes_from_frames(frames, settings);
    ASSERT_EQ(phrases.size(), 1u);
    ASSERT_EQ(phrases[0].notes.size(), 1u);
    const core::VocalNote& note = phrases[0].notes[0];
    ASSERT_TRUE(note.target_midi);
    EXPECT_NEAR(*note.target_midi, 57.0F, 0.05F);
    EXPECT_DOUBLE_EQ(note.start_s, 0.032);
    EXPECT_TRUE(note.contour.empty());
    // The whole tone is one note, so the note's confidence must be the mean clarity of all frames,
    // and the phrase with that single note takes the same value.
    float sum = 0.0F;
    for (const SungFrame& f : frames) {
        sum += f.clarity;
    }
    EXPECT_FLOAT_EQ(note.confidence, sum / static_cast<float>(frames.size()));
    EXPECT_FLOAT_EQ(phrases[0].confidence, note.confidence);
}

TEST(Singing, ShortOrSilentStemsGiveNothing) {
    const SingingSettings settings;
    // 2800 samples at 44.1 kHz resample to 1016 at 16 kHz: less than a frame.
    EXPECT_TRUE(track_pitch(std::vector<float>(2800, 0.3F), voice_rate, settings).empty());
    EXPECT_TRUE(track_pitch({}, voice_rate, settings).empty());
    EXPECT_TRUE(notes_from_frames({}, settings).empty());
    const auto silent = track_pitch(std::vector<float>(voice_rate, 0.0F), voice_rate, settings);
    // Silence still yields frames, only without a pitch, which keeps the time grid whole. This
    // check also stops the loop below from passing on an empty list.
    ASSERT_FALSE(silent.empty());
    for (const SungFrame& f : silent) {
        EXPECT_FALSE(f.midi);
    }
    EXPECT_TRUE(notes_from_frames(silent, settings).empty());
}

// Frames at the tracker's times: centre k × 0.01 + 0.032 s.
std::vector<SungFrame> frames_of(const std::vector<std::optional<float>>& pitches,
                                 float clarity = 0.9F) {
    std::vector<SungFrame> out;
    for (std::size_t k = 0; k < pitches.size(); ++k) {
        // An unvoiced entry gets the same clarity as a voiced one; only the missing pitch marks it
        // as a rest. The second frame lies at 672 / 16000 = 0.042 s, matching the tracker.
        out.push_back({pitches[k], static_cast<double>(k * 160 + 512) / 16000.0, clarity});
    }
    return out;
}

std::vector<std::optional<float>> held(float midi, std::size_t count) {
    return std::vector<std::optional<float>>(count, midi);
}

// Joins pitch sequences, so held(60, 2) + rest(10) + held(71, 2) is 14 frames with the gap at
// indices 2 to 11. The operands are standard types, so the operator is found only because it is
// declared in the enclosing namespace.
std::vector<std::optional<float>> operator+(std::vector<std::optional<float>> a,
                                            const std::vector<std::optional<float>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::optional<float>> rest(std::size_t count) {
    return std::vector<std::optional<float>>(count);
}

TEST(Singing, MedianFilterUsesVoicedNeighboursOfTheInput) {
    const auto in = frames_of({60.0F, 72.0F, 60.0F, std::nullopt, 61.0F, 62.0F});
    // The window covers two frames on each side, skipping unvoiced ones. Index 2 shows that raw
    // input is read: with the already filtered 60 at index 1 its median would be 60, not 61.
    const auto out = median_filter(in, 5);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[0].midi, 60.0F); // 60, 72, 60
    EXPECT_EQ(out[1].midi, 60.0F); // 60, 72, 60
    EXPECT_EQ(out[2].midi, 61.0F); // 60, 72, 60, 61: the upper median
    EXPECT_FALSE(out[3].midi);
    EXPECT_EQ(out[4].midi, 61.0F); // 60, 61, 62
    EXPECT_EQ(out[5].midi, 62.0F); // 61, 62: too few, unchanged
    // A window of one holds just the frame itself, so the pitches pass through.
    const auto same = median_filter(in, 1);
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(same[i].midi, in[i].midi);
    }
}

TEST(Singing, CorrectsALoneOctaveSlipOnlyWithEnoughNeighbours) {
    auto pitches = held(60.0F, 21);
    pitches[10] = 72.0F;
    // The window of 1.0 s reaches 0.5 s to each side. The last argument is how many semitones
    // nearer to its neighbours a shift must bring a pitch: 72 moved to 60 gains 12, but 67 moved
    // to 55 gains only 2 and stays.
    auto out = correct_octaves(frames_of(pitches), 1.0F, 3.0F);
    EXPECT_EQ(out[10].midi, 60.0F);
    EXPECT_EQ(out[9].midi, 60.0F);

    // Two octaves down and a fifth off are handled by their distances.
    pitches[10] = 36.2F;
    out = correct_octaves(frames_of(pitches), 1.0F, 3.0F);
    EXPECT_NEAR(*out[10].midi, 60.2F, 1e-4F);
    pitches[10] = 67.0F; // 7 semitones off; 55 is only 2 nearer
    out = correct_octaves(frames_of(pitches), 1.0F, 3.0F);
    EXPECT_EQ(out[10].midi, 67.0F);

    // Four voiced neighbours within 0.5 s are not enough.
    auto sparse = rest(100);
    // Around index 30, entries 10, 20, 40 and 50 lie within 50 frames, while 90 is 60 frames away
    // and does not count. Adding index 45 makes five neighbours, and the slip is corrected.
    for (const std::size_t k : {10, 20, 40, 50, 90}) {
        sparse[k] = 60.0F;
    }
    sparse[30] = 72.0F;
    out = correct_octaves(frames_of(sparse), 1.0F, 3.0F);
    EXPECT_EQ(out[30].midi, 72.0F);
    sparse[45] = 60.0F;
    out = correct_octaves(frames_of(sparse), 1.0F, 3.0F);
    EXPECT_EQ(out[30].midi, 60.0F);
}

TEST(Singing, BridgesGapsOfAtMostTenFrames) {
    auto ten = bridge_gaps(frames_of(held(60.0F, 2) + rest(10) + held(71.0F, 2)), 10);
    for (std::size_t k = 1; k <= 10; ++k) {
        ASSERT_TRUE(ten[1 + k].midi) << k;
        // The line runs between the voiced frames on either side, 60 at index 1 and 71 at index
        // 12. That is 11 steps of one semitone, so the gap's first frame gets 61 and its last 70.
        EXPECT_FLOAT_EQ(*ten[1 + k].midi, 60.0F + 11.0F * static_cast<float>(k) / 11.0F);
    }
    const auto eleven = bridge_gaps(frames_of(held(60.0F, 2) + rest(11) + held(71.0F, 2)), 10);
    // A gap over the limit is left open at both ends, not filled up to ten frames.
    EXPECT_FALSE(eleven[2].midi);
    EXPECT_FALSE(eleven[12].midi);
    const auto edges = bridge_gaps(frames_of(rest(2) + held(60.0F, 2) + rest(2)), 10);
    // Leading and trailing rests have a voiced frame on one side only, so there is nothing to
    // interpolate towards.
    EXPECT_FALSE(edges[0].midi);
    EXPECT_FALSE(edges[5].midi);
}

TEST(Singing, SplitsOnlyAtLastingJumps) {
    struct Case {
        const char* name;
        std::vector<float> pitches;
        std::vector<std::size_t> splits;
    };
    // A split index is the first frame at the new pitch, and the jump must hold for 4 frames. In
    // "two steps" the split at 2 shows that the stretch before a jump may be shorter than that; 64
    // is then measured against 62, the pitch of the note it leaves.
    const Case cases[] = {
        {"one semitone for 4 frames", {60, 60, 60, 60, 61, 61, 61, 61}, {4}},
        {"a 3-frame excursion", {60, 60, 60, 60, 61, 61, 61, 60, 60}, {}},
        {"0.6 semitone is no jump", {60, 60, 60.6F, 60.6F, 60.6F, 60.6F}, {}},
        {"two steps", {60, 60, 62, 62, 62, 62, 64, 64, 64, 64}, {2, 6}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_points(c.pitches, 4, 0.7F), c.splits);
    }
}

TEST(Singing, SimplifiesContoursWithinTheTolerance) {
    using Points = std::vector<std::pair<float, float>>;
    const Points line{{0.0F, 60.0F}, {0.1F, 60.1F}, {0.2F, 60.2F}, {0.3F, 60.3F}};
    // The two end points are kept, and the points between lie on the straight line joining them.
    EXPECT_EQ(simplify(line, 0.25F), (Points{{0.0F, 60.0F}, {0.3F, 60.3F}}));
    const Points bend{{0.0F, 60.0F}, {0.1F, 61.0F}, {0.2F, 60.9F}, {0.3F, 60.0F}};
    // Against the line between the ends, 61.0 is 1.0 off and is kept. The line from there to the
    // end passes 60.5 at 0.2 s, leaving 60.9 off by 0.4, so it is kept as well.
    EXPECT_EQ(simplify(bend, 0.25F), bend);
    // All three points share one offset, so a slope between the ends would divide by zero; the
    // middle point must still be kept.
    const Points same_offset{{0.0F, 60.0F}, {0.0F, 61.0F}, {0.0F, 60.1F}};
    EXPECT_EQ(simplify(same_offset, 0.25F), same_offset);
    EXPECT_EQ(simplify(Points{{0.0F, 60.0F}}, 0.25F), (Points{{0.0F, 60.0F}}));
    // An empty list has a median of 0, and an even count takes the upper of the two middle values
    // instead of their mean.
    EXPECT_EQ(median_of(std::vector<float>{}), 0.0F);
    EXPECT_EQ(median_of(std::vector<float>{3.0F, 1.0F, 2.0F, 4.0F}), 3.0F);
    EXPECT_EQ(median_of(std::vector<float>{-0.0F, 0.0F}), 0.0F);
}

TEST(Singing, DropsShortAndUnclearSegments) {
    const SingingSettings settings;
    // 7 frames span 0.06 s + 0.01 s: too short; 8 frames reach 0.08 s.
    EXPECT_TRUE(notes_from_frames(frames_of(held(60.0F, 7)), settings).empty());
    const auto eight = notes_from_frames(frames_of(held(60.0F, 8)), settings);
    ASSERT_EQ(eight.size(), 1u);
    EXPECT_NEAR(eight[0].notes[0].end_s - eight[0].notes[0].start_s, 0.08, 1e-6);
    // The clarity limit is inclusive: 0.5 passes and 0.49 drops the segment, although 20 frames
    // are long enough.
    EXPECT_TRUE(notes_from_frames(frames_of(held(60.0F, 20), 0.49F), settings).empty());
    EXPECT_EQ(notes_from_frames(frames_of(held(60.0F, 20), 0.5F), settings).size(), 1u);
}

TEST(Singing, GroupsNotesIntoPhrasesAtGapsOverEightTenths) {
    const SingingSettings settings;
    // A note of 20 frames ends 0.2 s after its first centre.
    const auto joined =
        notes_from_frames(frames_of(held(60.0F, 20) + rest(80) + held(62.0F, 20)), settings);
    // The first note ends at 0.232 s and the second starts at frame 100, 1.032 s, leaving 0.8 s.
    // That is not over the limit; one more frame makes 0.81 s and starts a new phrase.
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].notes.size(), 2u);
    const auto split =
        notes_from_frames(frames_of(held(60.0F, 20) + rest(81) + held(62.0F, 20)), settings);
    ASSERT_EQ(split.size(), 2u);
}

TEST(Singing, KeepsTheContourOfAVibratoAndDropsAFlatOne) {
    const SingingSettings settings;
    std::vector<std::optional<float>> wavy;
    for (int k = 0; k < 60; ++k) {
        // A cycle takes 18 frames, 0.18 s. The swing of 0.3 around 62 exceeds the 0.25 tolerance,
        // so the contour must survive, while the pitch stays close enough for the frames to form
        // one note.
        wavy.push_back(62.0F +
                       0.3F * static_cast<float>(std::sin(2.0 * std::numbers::pi * k / 18.0)));
    }
    const auto phrases = notes_from_frames(frames_of(wavy), settings);
    ASSERT_EQ(phrases.size(), 1u);
    ASSERT_EQ(phrases[0].notes.size(), 1u);
    const auto& contour = phrases[0].notes[0].contour;
    EXPECT_GT(contour.size(), 2u);
    // Contour offsets count from the start of the note, not of the song, and each point takes its
    // confidence from the clarity of the frames.
    EXPECT_EQ(contour.front().offset_s, 0.0F);
    EXPECT_NEAR(contour.front().confidence, 0.9F, 1e-5F);

    // A slow glide of 0.4 semitone simplifies to its two ends, both within
    // 0.25 of the median: no contour.
    std::vector<std::optional<float>> glide;
    for (int k = 0; k < 41; ++k) {
        glide.push_back(60.0F + 0.01F * static_cast<float>(k));
    }
    const auto flat = notes_from_frames(frames_of(glide), settings);
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_TRUE(flat[0].notes[0].contour.empty());
    // A glide of 0.6 semitone leaves its ends 0.3 from the median: kept.
    glide.clear();
    for (int k = 0; k < 41; ++k) {
        glide.push_back(60.0F + 0.015F * static_cast<float>(k));
    }
    const auto kept = notes_from_frames(frames_of(glide), settings);
    ASSERT_EQ(kept.size(), 1u);
    // A straight glide reduces to its ends, 60.0 and 60.6. It is their distance from the median of
    // 60.3 that decides whether they are kept, not the number of points left.
    EXPECT_EQ(kept[0].notes[0].contour.size(), 2u);
}

} // namespace
} // namespace tavelark::audio
