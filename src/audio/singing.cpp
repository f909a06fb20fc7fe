/*
 * Turns the samples of a vocal into timed notes and phrases in two steps: track_pitch makes evenly
 * spaced frames, and notes_from_frames makes phrases of them. A frame without midi is unvoiced,
 * and that absence steers the later stages: smoothing and octave correction skip such frames,
 * bridging fills short runs of them, and the runs left over separate notes. The stages that take
 * and return frames keep their number, so an index means the same moment throughout. Frames must
 * come in time order, since the neighbour search and the note lengths rely on it.
 */
#include "audio/singing.hpp"

#include "audio/resample.hpp"
#include "core/numeric.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tavelark::audio {

namespace {

// The IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_key(float value) {
    auto bits = std::bit_cast<std::int32_t>(value);
    // For a negative value the shift gives a mask of all bits but the sign, so the magnitude is
    // flipped and larger magnitudes sort lower; for a positive one the mask is zero. Thus -0
    // becomes -1, just below +0 at 0.
    bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    return bits;
}

bool total_less(float a, float b) {
    return total_key(a) < total_key(b);
}

// Needs a positive finite frequency, which track_pitch checks first. Each doubling adds 12: 880 Hz
// gives 12 * 1 + 69 = 81.
float to_midi(float hz) {
    return 12.0F * std::log2(hz / 440.0F) + 69.0F;
}

// Median of a scratch list that may be reordered.
float median_in_place(std::vector<float>& values) {
    if (values.empty()) {
        return 0.0F;
    }
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    // Only the middle element has to land in its place, so no full sort is needed. A plain < is no
    // strict weak ordering once a NaN is present, which nth_element requires; the total order is.
    std::nth_element(values.begin(), mid, values.end(), total_less);
    return *mid;
}

} // namespace

float median_of(std::span<const float> values) {
    // The copy keeps the caller's values in their order, because the selection shuffles its input.
    std::vector<float> scratch(values.begin(), values.end());
    return median_in_place(scratch);
}

std::vector<SungFrame> track_pitch(std::span<const float> samples, std::uint32_t sample_rate,
                                   const SingingSettings& settings) {
    const std::vector<float> signal = resample(samples, sample_rate, singing_rate);
    PitchDetector detector(settings.pitch);
    const auto rate = static_cast<float>(singing_rate);
    // With the default window this side is 0.064 * 16000 = 1024 samples; a detector with longer
    // lags raises the length to two of its longest.
    const std::size_t length = std::max(
        2 * detector.last_lag(), core::saturating_cast<std::size_t>(settings.window_s * rate));
    // At least one sample, or the division for the frame count would be by zero.
    const std::size_t step =
        std::max<std::size_t>(core::saturating_cast<std::size_t>(settings.hop_s * rate), 1);
    std::vector<SungFrame> frames;
    // Must come before the count: the sizes are unsigned, and the subtraction would wrap round for
    // a short signal.
    if (signal.size() < length) {
        return frames;
    }
    // Counts whole frames only. One second of signal with a length of 1024 and a step of 160 gives
    // 14976 / 160 + 1 = 94 frames; the last ends at sample 15904 and the 96 samples after it are
    // not analysed.
    const std::size_t count = (signal.size() - length) / step + 1;
    frames.reserve(count);
    const std::span<const float> all(signal);
    for (std::size_t k = 0; k < count; ++k) {
        const PitchReading reading = detector.detect(all.subspan(k * step, length));
        SungFrame frame;
        // Zero, subnormal, infinite, NaN and negative frequencies leave the frame unvoiced, so the
        // logarithm yields a finite pitch.
        if (reading.frequency && std::isnormal(*reading.frequency) && *reading.frequency > 0.0F) {
            frame.midi = to_midi(*reading.frequency);
        }
        // Worked out from the index, not by adding up hops, so rounding does not build up along
        // the stem. Frame 0 of length 1024 is centred at 512 / 16000 = 0.032 s.
        frame.time_s =
            static_cast<double>(k * step + length / 2) / static_cast<double>(singing_rate);
        frame.clarity = reading.clarity;
        frames.push_back(frame);
    }
    return frames;
}

std::vector<SungFrame> median_filter(std::span<const SungFrame> frames, std::size_t width) {
    std::vector<SungFrame> out(frames.begin(), frames.end());
    if (width < 2) {
        return out;
    }
    // Widths of 4 and 5 both give 2, hence the same span of five frames.
    const std::size_t half = width / 2;
    std::vector<float> window;
    for (std::size_t j = 0; j < frames.size(); ++j) {
        if (!frames[j].midi) {
            continue;
        }
        window.clear();
        // Guards the unsigned subtraction near the start of the track.
        const std::size_t from = j >= half ? j - half : 0;
        const std::size_t to = std::min(j + half, frames.size() - 1);
        for (std::size_t i = from; i <= to; ++i) {
            if (frames[i].midi) {
                // Read from the input, not from out, so a pitch already smoothed does not
                // influence the next one.
                window.push_back(*frames[i].midi);
            }
        }
        // Of two pitches the upper median would be the higher one, which would pull short voiced
        // stretches upward; they keep their own pitch.
        if (window.size() > 2) {
            out[j].midi = median_in_place(window);
        }
    }
    return out;
}

std::vector<SungFrame> correct_octaves(std::span<const SungFrame> frames, float window_s,
                                       float margin) {
    std::vector<SungFrame> out(frames.begin(), frames.end());
    if (frames.size() <= 2) {
        return out;
    }
    const double half = static_cast<double>(window_s) / 2.0;
    std::vector<float> near;
    for (std::size_t j = 0; j < frames.size(); ++j) {
        if (!frames[j].midi) {
            continue;
        }
        near.clear();
        const double t = frames[j].time_s;
        // Runs from j - 1 down to 0 and stops correctly with an unsigned index. The break at the
        // first frame out of reach is valid only while times ascend.
        for (std::size_t i = j; i-- > 0;) {
            if (std::fabs(frames[i].time_s - t) > half) {
                break;
            }
            if (frames[i].midi) {
                near.push_back(*frames[i].midi);
            }
        }
        for (std::size_t i = j + 1; i < frames.size(); ++i) {
            if (std::fabs(frames[i].time_s - t) > half) {
                break;
            }
            if (frames[i].midi) {
                near.push_back(*frames[i].midi);
            }
        }
        // The frame itself is not among the neighbours, so it cannot vote for its own octave.
        if (near.size() <= 4) {
            continue;
        }
        const float m = median_in_place(near);
        const float e = *frames[j].midi;
        float best = e;
        float best_distance = std::fabs(e - m);
        // With a pitch of 72 and a median of 60.5, the distance falls from 11.5 to 0.5 by taking
        // 60. The comparison is strict, so on a tie the earlier choice stays, the unmoved pitch
        // first of all.
        for (const float candidate : {e - 24.0F, e - 12.0F, e + 12.0F, e + 24.0F}) {
            const float distance = std::fabs(candidate - m);
            if (distance < best_distance) {
                best = candidate;
                best_distance = distance;
            }
        }
        // Being nearer is not enough. For 66.5 against a median of 60, moving to 54.5 gains only
        // 6.5 - 5.5 = 1 semitone, so with a margin of 3 the frame stays, as a wide but real
        // interval should.
        if (std::fabs(e - m) - best_distance >= margin) {
            out[j].midi = best;
        }
    }
    return out;
}

std::vector<SungFrame> bridge_gaps(std::span<const SungFrame> frames, std::size_t max_gap_frames) {
    std::vector<SungFrame> out(frames.begin(), frames.end());
    std::size_t i = 0;
    while (i < frames.size()) {
        if (frames[i].midi) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < frames.size() && !frames[i].midi) {
            ++i;
        }
        // A gap touching either end of the track has only one neighbour.
        const std::size_t gap = i - start;
        // The index already stands past the gap, so skipping it here still moves the outer loop
        // on. The first two tests also guarantee the voiced frame on either side that is read
        // below.
        if (start == 0 || i == frames.size() || gap > max_gap_frames) {
            continue;
        }
        const float a = *frames[start - 1].midi;
        const float b = *frames[i].midi;
        // Dividing by gap + 1 keeps the filled pitches strictly between the neighbours' positions:
        // from 60 to 63 over two frames they are 61 and 62. Only the pitch is filled; the frame's
        // own clarity stays and later counts in the note's mean.
        for (std::size_t k = 1; k <= gap; ++k) {
            out[start + k - 1].midi =
                a + (b - a) * static_cast<float>(k) / static_cast<float>(gap + 1);
        }
    }
    return out;
}

std::vector<std::size_t> split_points(std::span<const float> pitches, std::size_t min_frames,
                                      float jump) {
    std::vector<std::size_t> splits;
    const std::size_t k = std::max<std::size_t>(min_frames, 1);
    float reference = pitches.empty() ? 0.0F : pitches[0];
    std::size_t start = 0;
    std::size_t i = 1;
    // A jump needs a full look-ahead, so fewer than k frames at the end cannot start a note. Empty
    // input never enters the loop.
    while (i + k <= pitches.size()) {
        const auto ahead = pitches.subspan(i, k);
        // Only the distance counts, not its direction. For 60, 60, 60, 62, 62, 62, 62 with k = 4
        // and a jump of 0.7, the look-ahead still meets a 60 at i = 1 and 2, and the split falls
        // at 3.
        const bool moved =
            std::ranges::all_of(ahead, [&](float p) { return std::fabs(p - reference) >= jump; });
        if (moved) {
            splits.push_back(i);
            // The new note's reference comes from the frames that proved the jump, and these are
            // then skipped, so two splits lie at least k frames apart.
            reference = median_of(ahead);
            start = i;
            i += k;
        } else {
            // The median runs from the note's start through frame i, so it follows slow drift
            // while a brief excursion hardly shifts it.
            reference = median_of(pitches.subspan(start, i - start + 1));
            ++i;
        }
    }
    return splits;
}

std::vector<std::pair<float, float>> simplify(std::span<const std::pair<float, float>> points,
                                              float tolerance) {
    if (points.size() <= 2) {
        return {points.begin(), points.end()};
    }
    std::vector<bool> keep(points.size(), false);
    keep.front() = true;
    keep.back() = true;
    // Ranges still to check, as index pairs whose ends are kept. An explicit stack means a long
    // contour cannot exhaust the call stack.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, points.size() - 1}};
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        if (b <= a + 1) {
            continue;
        }
        const auto [ta, pa] = points[a];
        const auto [tb, pb] = points[b];
        // Ends at practically the same time would make the slope divide by nearly zero; the first
        // end's pitch then serves as the line.
        const bool vertical = std::fabs(tb - ta) < std::numeric_limits<float>::epsilon();
        std::size_t worst = a + 1;
        float worst_deviation = -1.0F;
        for (std::size_t p = a + 1; p < b; ++p) {
            const auto [t, pitch] = points[p];
            const float line = vertical ? pa : pa + (pb - pa) * (t - ta) / (tb - ta);
            const float deviation = std::fabs(pitch - line);
            if (deviation > worst_deviation) {
                worst = p;
                worst_deviation = deviation;
            }
        }
        // Keeping the worst point splits the range in two, and each half is measured against its
        // own line. For pitches 60, 61, 60 at even times the middle is 1 off, so a tolerance of
        // 0.25 keeps it.
        if (worst_deviation > tolerance) {
            keep[worst] = true;
            stack.emplace_back(a, worst);
            stack.emplace_back(worst, b);
        }
    }
    std::vector<std::pair<float, float>> out;
    // Going by index restores the original order, whatever order the ranges were handled in.
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (keep[i]) {
            out.push_back(points[i]);
        }
    }
    return out;
}

namespace {

// One note from a segment of voiced frames, or nothing when it is too short
// or too unclear.
std::optional<core::VocalNote> note_of(std::span<const SungFrame> segment,
                                       const SingingSettings& settings) {
    // The segment must hold at least one frame, and each frame must be voiced, as its pitch is
    // read unchecked below.
    const double t0 = segment.front().time_s;
    const double t1 = segment.back().time_s;
    // Times are frame starts for this purpose, so the last frame adds one hop: eight frames 0.01 s
    // apart last 0.08 s, not 0.07 s.
    const double end = t1 + static_cast<double>(settings.hop_s);
    if (end - t0 < static_cast<double>(settings.min_note_s)) {
        return std::nullopt;
    }
    std::vector<float> pitches;
    pitches.reserve(segment.size());
    float clarity_sum = 0.0F;
    for (const SungFrame& frame : segment) {
        pitches.push_back(*frame.midi);
        clarity_sum += frame.clarity;
    }
    const float clarity = clarity_sum / static_cast<float>(segment.size());
    if (clarity < settings.min_note_clarity) {
        return std::nullopt;
    }
    const float target = median_of(pitches);
    std::vector<std::pair<float, float>> points;
    points.reserve(segment.size());
    for (const SungFrame& frame : segment) {
        // Subtracted in double before narrowing, so offsets stay precise late in a long stem.
        points.emplace_back(static_cast<float>(frame.time_s - t0), *frame.midi);
    }
    const auto kept = simplify(points, settings.contour_tolerance);
    // The bounds test is needed because a one-frame segment keeps a single point.
    const auto off_target = [&](std::size_t i) {
        return i < kept.size() && std::fabs(kept[i].second - target) > settings.contour_tolerance;
    };
    core::VocalNote note;
    note.kind = core::VocalKind::Pitched;
    note.start_s = t0;
    note.end_s = end;
    note.target_midi = target;
    note.confidence = std::clamp(clarity, 0.0F, 1.0F);
    // A flat note is described by its target alone and gets no contour. A straight glide from 60
    // to 62 also reduces to two points, but its ends lie about 1 from the target, so its contour
    // is stored.
    if (kept.size() > 2 || off_target(0) || off_target(1)) {
        for (const auto& [offset, midi] : kept) {
            note.contour.push_back({.offset_s = offset, .midi = midi, .confidence = clarity});
        }
    }
    return note;
}

// Needs at least one note, in time order. Confidence is weighted by duration: 1 s at 0.9 and 0.5 s
// at 0.6 give 1.2 / 1.5 = 0.8.
core::VocalPhrase phrase_of(std::vector<core::VocalNote> notes) {
    core::VocalPhrase phrase;
    phrase.start_s = notes.front().start_s;
    phrase.end_s = notes.back().end_s;
    double weighted = 0.0;
    double total = 0.0;
    for (const core::VocalNote& note : notes) {
        const double duration = std::max(note.end_s - note.start_s, 0.0);
        weighted += static_cast<double>(note.confidence) * duration;
        total += duration;
    }
    const float confidence = total > 0.0 ? static_cast<float>(weighted / total) : 0.0F;
    phrase.confidence = std::clamp(confidence, 0.0F, 1.0F);
    // Moved last, since everything above still reads the notes.
    phrase.notes = std::move(notes);
    return phrase;
}

} // namespace

std::vector<core::VocalPhrase> notes_from_frames(std::span<const SungFrame> frames,
                                                 const SingingSettings& settings) {
    std::vector<core::VocalPhrase> phrases;
    if (frames.empty()) {
        return phrases;
    }
    // The order matters: bridging draws lines between corrected pitches, so a frame in the wrong
    // octave that was put right does not bend the fill.
    const auto smoothed = median_filter(frames, settings.median_frames);
    const auto corrected =
        correct_octaves(smoothed, settings.octave_window_s, settings.octave_margin);
    // The lower bound keeps a zero hop from dividing by zero. By default 0.1 / 0.01 allows gaps of
    // 10 frames.
    const float step = std::max(settings.hop_s, 0.0001F);
    const auto bridged =
        bridge_gaps(corrected, core::saturating_cast<std::size_t>(settings.max_gap_s / step));

    std::vector<core::VocalNote> notes;
    std::vector<float> pitches;
    std::size_t i = 0;
    while (i < bridged.size()) {
        if (!bridged[i].midi) {
            ++i;
            continue;
        }
        const std::size_t run_start = i;
        while (i < bridged.size() && bridged[i].midi) {
            ++i;
        }
        const std::span<const SungFrame> run(bridged.data() + run_start, i - run_start);
        pitches.clear();
        for (const SungFrame& frame : run) {
            pitches.push_back(*frame.midi);
        }
        // Splits lie strictly inside the run and ascend, so with both ends added no segment is
        // empty, as note_of requires. A split at 3 in a run of 7 gives frames 0 to 2 and 3 to 6.
        std::vector<std::size_t> cuts{0};
        const auto splits =
            split_points(pitches, settings.split_min_frames, settings.split_semitones);
        cuts.insert(cuts.end(), splits.begin(), splits.end());
        cuts.push_back(run.size());
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
            // A rejected segment leaves a hole that counts as silence when phrases are formed.
            if (auto note = note_of(run.subspan(cuts[c], cuts[c + 1] - cuts[c]), settings)) {
                notes.push_back(std::move(*note));
            }
        }
    }

    std::vector<core::VocalNote> current;
    const auto gap = static_cast<double>(settings.phrase_gap_s);
    for (core::VocalNote& note : notes) {
        // Measured from the end of the last accepted note to the start of this one; a pause of
        // exactly the limit stays within the phrase.
        if (!current.empty() && note.start_s - current.back().end_s > gap) {
            phrases.push_back(phrase_of(std::move(current)));
            current.clear();
        }
        current.push_back(std::move(note));
    }
    // The last phrase has no later note to close it.
    if (!current.empty()) {
        phrases.push_back(phrase_of(std::move(current)));
    }
    return phrases;
}

} // namespace tavelark::audio
