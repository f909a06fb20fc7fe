/*
 * Turns the joined posteriors into a sorted list of notes. `notes` has `inferred_onsets` merge the
 * onset values with rises of the note values, picks peaks in time as candidates, and then consumes
 * a working copy of the note posteriors from the last candidate to the first. `time` turns the
 * frame bounds into seconds at the end.
 */
#include "poly/notes.hpp"

#include "poly/frames.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace tavelark::poly::notes {

namespace {

constexpr std::size_t rows = frames::pitch_rows;

// Per window, the shift between the frames' nominal times (one every 256
// samples) and where the window's audio lies:
// (256 / 22050) × (172 − 43844 / 256) + 0.0018.
constexpr double window_offset_s = 0.010326077097505668;

struct Candidate {
    std::size_t frame = 0;
    std::size_t row = 0;
};

} // namespace

std::vector<float> inferred_onsets(const Posteriors& posteriors) {
    const std::size_t frames = posteriors.frames;
    const std::vector<float>& note = posteriors.note;
    // Frames 0 and 1 keep a rise of zero, having no two frames before them.
    std::vector<float> rise(frames * rows, 0.0F);
    float top_rise = 0.0F;
    for (std::size_t t = 2; t < frames; ++t) {
        for (std::size_t k = 0; k < rows; ++k) {
            const float here = note[t * rows + k];
            // The smaller step counts: after 0.1 and 0.6, a value of 0.7 rises by 0.1, not 0.6.
            const float step =
                std::fmin(here - note[(t - 1) * rows + k], here - note[(t - 2) * rows + k]);
            const float r = std::fmax(0.0F, step);
            rise[t * rows + k] = r;
            top_rise = std::fmax(top_rise, r);
        }
    }
    float top_onset = 0.0F;
    for (const float v : posteriors.onset) {
        top_onset = std::fmax(top_onset, v);
    }
    std::vector<float> combined(frames * rows);
    for (std::size_t i = 0; i < combined.size(); ++i) {
        const float onset = posteriors.onset[i];
        // Scales the rises so that the largest equals the top onset: with top onset 0.8 and top
        // rise 0.4, a rise of 0.2 counts as 0.4. The test also avoids dividing by zero.
        combined[i] = top_rise > 0.0F ? std::fmax(onset, top_onset * rise[i] / top_rise)
                                      : std::fmax(onset, 0.0F);
    }
    return combined;
}

std::vector<PolyNote> notes(const Posteriors& posteriors) {
    const std::size_t frames = posteriors.frames;
    if (frames <= 2) {
        return {};
    }
    const std::vector<float> combined = inferred_onsets(posteriors);
    std::vector<Candidate> candidates;
    for (std::size_t t = 1; t + 1 < frames; ++t) {
        for (std::size_t k = 0; k < rows; ++k) {
            const float v = combined[t * rows + k];
            // Both comparisons are strict, so two equal neighbouring values give no candidate.
            if (v >= onset_threshold && v > combined[(t - 1) * rows + k] &&
                v > combined[(t + 1) * rows + k]) {
                candidates.push_back({t, k});
            }
        }
    }

    std::vector<float> remaining = posteriors.note;
    std::vector<PolyNote> found;
    for (auto c = candidates.rbegin(); c != candidates.rend(); ++c) {
        const std::size_t b = c->frame;
        const std::size_t k = c->row;
        std::size_t i = b + 1;
        std::size_t low = 0;
        while (i < frames - 1 && low < energy_tolerance) {
            low = remaining[i * rows + k] < frame_threshold ? low + 1 : 0;
            ++i;
        }
        // Takes the trailing low frames off again. From b = 10 with the posterior up to frame 29,
        // the walk stops at i = 41 with low = 11, so e = 30. As the walk starts at b + 1, e stays
        // above b.
        const std::size_t e = i - low;
        if (e - b < min_note_frames) {
            continue;
        }
        const std::size_t first_row = k == 0 ? 0 : k - 1;
        const std::size_t last_row = std::min(k + 1, rows - 1);
        for (std::size_t t = b; t < e; ++t) {
            for (std::size_t r = first_row; r <= last_row; ++r) {
                remaining[t * rows + r] = 0.0F;
            }
        }
        double sum = 0.0;
        // Reads the given posteriors, because `remaining` has just been zeroed here.
        for (std::size_t t = b; t < e; ++t) {
            sum += static_cast<double>(posteriors.note[t * rows + k]);
        }
        found.push_back(PolyNote{
            .start_s = time(b),
            .end_s = time(e),
            .amplitude = static_cast<float>(sum / static_cast<double>(e - b)),
            .midi = static_cast<std::uint8_t>(k + frames::lowest_midi),
        });
    }
    std::ranges::stable_sort(found, [](const PolyNote& a, const PolyNote& b) {
        const auto order = std::strong_order(a.start_s, b.start_s);
        return order != 0 ? order < 0 : a.midi < b.midi;
    });
    return found;
}

double time(std::size_t frame) {
    const auto f = static_cast<double>(frame);
    // Whole division: frame 172 is in block 1 and gives 1.9969 − 0.0103 = 1.9866 s.
    const auto window = static_cast<double>(frame / frames::window_frames);
    return f * 256.0 / 22050.0 - window * window_offset_s;
}

} // namespace tavelark::poly::notes
