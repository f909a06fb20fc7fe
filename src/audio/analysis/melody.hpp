#pragma once

// Melody extraction in four stages. Salience: a harmonic/percussive soft
// mask by median filtering (FitzGerald, "Harmonic/percussive separation
// using median filtering", DAFx 2010) keeps the sustained part of the
// spectrum, and harmonic summation (Salamon and Gómez, "Melody extraction
// from polyphonic music signals using pitch contour characteristics", 2012)
// scores every MIDI pitch. Voicing: a Viterbi path over the pitches and one
// unvoiced state, with costs for pitch jumps and voicing changes, as in the
// HMM of pYIN (Mauch and Dixon 2014). Then segmentation of the path into
// notes and the removal of isolated short notes.

#include "audio/analysis/settings.hpp"
#include "audio/decode.hpp"
#include "core/music.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

/// Melody spectrogram, pitch path and note filters of `extract_melody`. The
/// analyser runs it at rates below 32000 Hz, mostly 22050 Hz; the times and
/// bin widths below are at that rate.
struct MelodySettings {
    /// Frame length in samples: 93 ms with 10.8 Hz bins, this analyser's value;
    /// the lowest pitch, E2 at 82 Hz, lies at bin 7.6.
    std::uint64_t fft_size = 2048;
    /// Frame step in samples: 23 ms, a quarter frame.
    std::uint64_t hop = 512;
    /// Time-median radius in frames of the harmonic estimate: a median over
    /// 9 frames (0.2 s) passes over any event shorter than 5 frames, as drum
    /// hits are (FitzGerald 2010).
    std::uint64_t harmonic_radius = 4;
    /// Frequency-median radius in bins of the percussive estimate: a median
    /// over 9 bins (97 Hz) passes over any peak narrower than 5 bins, as
    /// harmonic partials are (FitzGerald 2010).
    std::uint64_t percussive_radius = 4;
    /// Shortest note accepted, seconds: four frames.
    double min_note_s = 0.09;
    /// Longest run of unvoiced frames bridged inside one note, seconds: five
    /// frames.
    double max_gap_s = 0.12;
    /// Notes shorter than this survive only next to another note, seconds.
    double short_note_s = 0.22;
    /// A short note survives when another note starts within this many seconds.
    double neighbour_s = 0.6;
    /// Lowest melody pitch, MIDI note number: E2, the lowest string of a guitar.
    std::int32_t min_midi = 40;
    /// Highest melody pitch, MIDI note number: E6, four octaves above E2 and
    /// above a soprano's range.
    std::int32_t max_midi = 88;
    /// Pitch-path cost per semitone of pitch change, up to a fixed cap.
    float jump_cost = 0.035F;
    /// Pitch-path cost of a change between a pitch and the unvoiced state.
    float voicing_cost = 0.09F;
    /// A note needs median frame strength / strongest frame strength of at least this.
    float min_steadiness = 0.35F;

    /// Refuses what `extract_melody` cannot use: `fft_size` below 2 or above
    /// `max_fft_size`, `hop` 0 or above `fft_size`, negative or non-finite
    /// durations, pitches outside MIDI 0..127 or `min_midi` above `max_midi`,
    /// negative or non-finite costs and a non-finite `min_steadiness`. The
    /// defaults pass.
    [[nodiscard]] std::expected<void, SettingsError> validate() const;

    bool operator==(const MelodySettings&) const = default;
};

/// The lead melody of mono `samples` at `sample_rate` Hz as one line of
/// steady notes between `min_midi` and `max_midi`, in increasing start time:
/// harmonic/percussive soft mask, harmonic-sum pitch salience with a
/// preference for the middle register, a Viterbi path over the pitches and an
/// unvoiced state, then note segmentation with duration, steadiness and
/// isolation filters. Never fails; audio shorter than one frame gives no notes.
[[nodiscard]] std::vector<core::MelodyNote> extract_melody(std::span<const float> samples,
                                                           std::uint32_t sample_rate,
                                                           const MelodySettings& settings);

/// The same over the samples and rate of decoded audio.
[[nodiscard]] std::vector<core::MelodyNote> extract_melody(const AudioData& audio,
                                                           const MelodySettings& settings);

} // namespace tavelark::audio::analysis
