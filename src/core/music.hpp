#pragma once

// The records of a song's analysis: onsets, melody notes, repeated spans and
// the `SongAnalysis` that holds them. The spectral analyser and the beat
// tracker fill them; they sit in core because the chart generator, below audio,
// makes its charts from them.

#include <cstddef>
#include <optional>
#include <vector>

namespace tavelark::core {

namespace json {
class Writer;
}

/// One note onset found in the audio.
struct Onset {
    /// Onset time in seconds.
    double time_s = 0.0;
    /// Onset detection value at the onset, from a curve normalised to its peak: 0..1.
    float strength = 0.0F;
    /// Spectral centroid of the onset's frame as a fraction of the bin count
    /// (0 = lowest bin, towards 1 = the top); 0 for a frame without energy.
    float brightness = 0.0F;
};

/// One note of the leading melody.
struct MelodyNote {
    /// Start of the note in seconds.
    double time_s = 0.0;
    /// End of the note in seconds.
    double end_s = 0.0;
    /// Pitch as a whole MIDI number (A4 = 69): the median of its frames' pitches.
    float midi = 0.0F;
    /// Mean salience relative to the strongest melody note of the song (which has 1).
    float strength = 0.0F;
};

/// A span of the beat grid that repeats later in the song.
struct Repeat {
    /// Index into `SongAnalysis::beats` where the first occurrence starts.
    std::size_t first_beat = 0;
    /// Index into `SongAnalysis::beats` where the repetition starts; always
    /// greater than `first_beat`.
    std::size_t second_beat = 0;
    /// Length of the span in beats; at most `second_beat - first_beat`, so the
    /// two occurrences never overlap.
    std::size_t beats = 0;
    /// Mean similarity of corresponding beats of the two occurrences.
    float similarity = 0.0F;
};

/// The result of analysing one song's audio. Built field by field by the
/// spectral analyser; the beat tracker may refine beats, downbeats, tempo and
/// repeats in place once. The field order is the key order of the analysis
/// output.
struct SongAnalysis {
    /// Tempo in beats per minute; 120 when no tempo was found.
    double bpm = 120.0;
    /// Strength of the tempo estimate, 0..1; 0 when no tempo was found.
    double bpm_confidence = 0.0;
    /// Half or double tempo when that reading is nearly as strong; absent otherwise.
    std::optional<double> alt_bpm;
    /// Beat times in seconds, ascending.
    std::vector<double> beats;
    /// Bar starts in seconds, ascending, no duplicates; only the beat tracker fills it.
    std::vector<double> downbeats;
    /// Note onsets in ascending time.
    std::vector<Onset> onsets;
    /// RMS loudness envelope normalised so the loudest window is 1 (left as is
    /// when the loudest value is at most 1e-9); one value per `energy_hop_s`.
    std::vector<float> energy;
    /// Seconds between two `energy` values: the whole-sample hop divided by the rate.
    double energy_hop_s = 0.0;
    /// Length of the analysed audio in seconds.
    double duration_s = 0.0;
    /// Notes of the leading melody in ascending start time.
    std::vector<MelodyNote> melody;
    /// Beat-grid spans that repeat later in the song.
    std::vector<Repeat> repeats;
};

/// One onset as a compact object: "time_s", "strength", "brightness".
void write_json(json::Writer& writer, const Onset& onset);
/// One melody note: "time_s", "end_s", "midi", "strength".
void write_json(json::Writer& writer, const MelodyNote& note);
/// One repeat: "first_beat", "second_beat", "beats" (integers), "similarity".
void write_json(json::Writer& writer, const Repeat& repeat);

} // namespace tavelark::core
