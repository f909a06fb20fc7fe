#pragma once

#include <cstdint>

namespace tavelark::audio::analysis {

/// Tempo search range and the log-normal tempo prior of `estimate_tempo`.
struct TempoSettings {
    /// Slowest tempo searched; sets the longest autocorrelation lag.
    double min_bpm = 60.0;
    /// Fastest tempo searched; sets the shortest autocorrelation lag.
    double max_bpm = 200.0;
    /// Centre of the tempo prior.
    double prior_bpm = 120.0;
    /// Width of the prior: standard deviation of log2(bpm / prior_bpm).
    double prior_octaves = 0.9;

    bool operator==(const TempoSettings&) const = default;
};

/// Spectral flux and onset picking of `analyze_onsets`.
struct OnsetSettings {
    /// Frame length in samples.
    std::uint64_t fft_size = 1024;
    /// Frame step in samples; must be at least 1.
    std::uint64_t hop = 256;
    /// The peak-picking median window reaches this many frames to each side.
    std::uint64_t median_radius = 8;
    /// Minimum time between two onsets, seconds.
    double min_gap_s = 0.05;
    /// Onset threshold = `threshold_offset` + `threshold_scale` × local median.
    float threshold_scale = 1.3F;
    float threshold_offset = 0.02F;
    /// Edges of the low-band flux, Hz.
    float band_low_hz = 30.0F;
    float band_high_hz = 130.0F;

    bool operator==(const OnsetSettings&) const = default;
};

/// Per-beat features and the repeated-span search of `find_repeats`.
struct StructureSettings {
    /// Frame length of the per-beat features; values below 16 are used as 16.
    std::uint64_t fft_size = 4096;
    /// Frame step of the per-beat features; 0 is used as 1.
    std::uint64_t hop = 1024;
    /// Shortest lag and shortest repeated span, in beats; below 2 is used as 2.
    std::uint64_t min_beats = 32;
    /// Width of the moving average over the similarity series; 0 is used as 1.
    std::uint64_t smooth_beats = 4;
    /// How many beats the start of a span may move forward to reach a bar line.
    std::uint64_t max_shift_beats = 3;
    /// Similarity threshold of repeated spans.
    float min_similarity = 0.6F;

    bool operator==(const StructureSettings&) const = default;
};

/// Melody spectrogram, pitch path and note filters of `extract_melody`.
struct MelodySettings {
    /// Frame length in samples.
    std::uint64_t fft_size = 2048;
    /// Frame step in samples; must be at least 1.
    std::uint64_t hop = 512;
    /// Time-median radius in frames of the harmonic estimate.
    std::uint64_t harmonic_radius = 4;
    /// Frequency-median radius in bins of the percussive estimate.
    std::uint64_t percussive_radius = 4;
    /// Shortest note accepted, seconds.
    double min_note_s = 0.09;
    /// Longest run of unvoiced frames bridged inside one note, seconds.
    double max_gap_s = 0.12;
    /// Notes shorter than this survive only next to another note, seconds.
    double short_note_s = 0.22;
    /// A short note survives when another note starts within this many seconds.
    double neighbour_s = 0.6;
    /// Lowest melody pitch, MIDI note number (E2).
    std::int32_t min_midi = 40;
    /// Highest melody pitch, MIDI note number (E6).
    std::int32_t max_midi = 88;
    /// Pitch-path cost per semitone of pitch change (capped at 0.3).
    float jump_cost = 0.035F;
    /// Pitch-path cost of a change between a pitch and the unvoiced state.
    float voicing_cost = 0.09F;
    /// A note needs median frame strength / strongest frame strength of at least this.
    float min_steadiness = 0.35F;

    bool operator==(const MelodySettings&) const = default;
};

/// The dynamic-programming beat tracker of `track`.
struct BeatSettings {
    /// Weight of the squared log tempo deviation in the transition cost.
    double tightness = 100.0;

    bool operator==(const BeatSettings&) const = default;
};

} // namespace tavelark::audio::analysis
