#pragma once

// The singing extraction: the pitch track of a vocal stem, frame by frame, and
// the sung notes and phrases made from it (median smoothing, octave correction,
// bridged gaps, splits at lasting jumps, simplified contours), with the
// settings the vocal analysis always uses. Each stage is declared on its own so
// that it can be tested alone.

#include "audio/pitch.hpp"
#include "core/vocal.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavelark::audio {

/// Settings of the singing extraction; the defaults are the values the
/// vocal analysis always uses.
struct SingingSettings {
    PitchSettings pitch;
    /// Width of the median smoothing, frames.
    std::size_t median_frames = 5;
    /// Frames a pitch jump must last to split a note.
    std::size_t split_min_frames = 4;
    /// Frame step, seconds.
    float hop_s = 0.01F;
    /// Frame length, seconds.
    float window_s = 0.064F;
    /// Longest unvoiced gap bridged inside a line, seconds.
    float max_gap_s = 0.1F;
    /// Shortest note, seconds.
    float min_note_s = 0.08F;
    /// Pitch jump (semitones) that starts a new note.
    float split_semitones = 0.7F;
    /// Silence (seconds) that starts a new phrase.
    float phrase_gap_s = 0.8F;
    /// Lowest mean clarity of a note.
    float min_note_clarity = 0.5F;
    /// Semitones; contour simplification and the flat-note test.
    float contour_tolerance = 0.25F;
    /// Span of neighbours for octave correction (half before, half after), seconds.
    float octave_window_s = 1.0F;
    /// Semitones an octave move must gain.
    float octave_margin = 3.0F;
};

/// The rate the pitch track is computed at, Hz.
inline constexpr std::uint32_t singing_rate = 16000;

/// One analysis frame of a vocal stem.
struct SungFrame {
    /// Fractional MIDI number (A4 = 440 Hz = 69); absent when unvoiced.
    std::optional<float> midi;
    /// Centre of the frame, seconds from the start of the stem.
    double time_s = 0.0;
    /// The detector's clarity, also for unvoiced frames.
    float clarity = 0.0F;
};

/// The pitch track of a mono signal at `sample_rate` Hz: resampled to
/// 16 kHz, one frame every `hop_s`, `window_s` long (at least twice the
/// detector's longest lag). Empty when the signal is shorter than a frame.
[[nodiscard]] std::vector<SungFrame> track_pitch(std::span<const float> samples,
                                                 std::uint32_t sample_rate,
                                                 const SingingSettings& settings);

/// The sung phrases of a pitch track: smoothed, octave-corrected, short gaps
/// bridged, cut into notes at lasting pitch jumps, notes that are too short
/// or unclear dropped, notes grouped into phrases at longer silences.
[[nodiscard]] std::vector<core::VocalPhrase> notes_from_frames(std::span<const SungFrame> frames,
                                                               const SingingSettings& settings);

/// Each voiced frame's pitch replaced by the median of the voiced pitches
/// within `width` / 2 frames on either side, when there are more than two.
[[nodiscard]] std::vector<SungFrame> median_filter(std::span<const SungFrame> frames,
                                                   std::size_t width);

/// Each voiced frame moved by one or two octaves toward the median of its
/// voiced neighbours within half of `window_s` on either side (more than
/// four needed), when the move brings it at least `margin` semitones nearer.
[[nodiscard]] std::vector<SungFrame> correct_octaves(std::span<const SungFrame> frames,
                                                     float window_s, float margin);

/// Unvoiced stretches of at most `max_gap_frames` frames between two voiced
/// frames filled with pitches on the straight line between them.
[[nodiscard]] std::vector<SungFrame> bridge_gaps(std::span<const SungFrame> frames,
                                                 std::size_t max_gap_frames);

/// Indices where the pitch jumps by at least `jump` semitones from the
/// running reference and stays there for `min_frames` frames.
[[nodiscard]] std::vector<std::size_t> split_points(std::span<const float> pitches,
                                                    std::size_t min_frames, float jump);

/// A contour reduced to the points that keep every dropped point within
/// `tolerance` semitones of the line through the kept ones
/// (Ramer-Douglas-Peucker). Points are (offset, pitch) pairs.
[[nodiscard]] std::vector<std::pair<float, float>>
simplify(std::span<const std::pair<float, float>> points, float tolerance);

/// The element at index count / 2 of the values in the total order of
/// floats (the upper median); 0 for no values.
[[nodiscard]] float median_of(std::span<const float> values);

} // namespace tavelark::audio
