#pragma once

// From posteriors to notes, after the note creation of Basic Pitch (Bittner
// et al., "A Lightweight Instrument-Agnostic Model for Polyphonic Note
// Transcription and Multipitch Estimation", ICASSP 2022): onsets are
// strengthened where the note posterior rises sharply, onset peaks become
// note candidates, and each candidate, latest first, holds its pitch for as
// long as the note posterior stays up.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavelark::poly {

/// One transcribed note.
struct PolyNote {
    /// Start and end in seconds from the start of the audio.
    double start_s = 0.0;
    double end_s = 0.0;
    /// The mean note posterior over the note's frames, 0 to 1.
    float amplitude = 0.0F;
    /// MIDI note number, 21 to 108.
    std::uint8_t midi = 0;

    friend bool operator==(const PolyNote&, const PolyNote&) = default;
};

/// The joined network outputs: `frames` × 88 values each, frame-major
/// (value (t, k) at t × 88 + k, row k being MIDI k + 21).
struct Posteriors {
    std::vector<float> note;
    std::vector<float> onset;
    std::size_t frames = 0;
};

namespace notes {

/// A combined onset value at or above this, and above both its neighbours
/// in time, starts a note candidate.
inline constexpr float onset_threshold = 0.5F;
/// A note holds while its note posterior stays at or above this ...
inline constexpr float frame_threshold = 0.3F;
/// ... or has been below it for fewer than this many frames in a row.
inline constexpr std::size_t energy_tolerance = 11;
/// Notes shorter than this many frames are dropped.
inline constexpr std::size_t min_note_frames = 12;

/// The onset posteriors strengthened by the rise of the note posteriors:
/// rise(t, k) = max(0, min(note(t) − note(t − 1), note(t) − note(t − 2)))
/// from frame 2 on; combined = max(onset, top onset × rise / top rise), or
/// max(onset, 0) when nothing rises. `frames` × 88 values.
[[nodiscard]] std::vector<float> inferred_onsets(const Posteriors& posteriors);

/// The notes of `posteriors`, sorted by start, then by pitch. Candidates
/// are visited latest first; each walks forward until the note posterior
/// has stayed below 0.3 for 11 frames (or the last frame is reached, which
/// is not examined), and one shorter than 12 frames is dropped. A kept
/// note's frames are used up at its pitch and the two next to it, so an
/// earlier candidate there ends where this one begins. The amplitude is the
/// mean of the note posteriors as given. Two frames or fewer give no notes.
[[nodiscard]] std::vector<PolyNote> notes(const Posteriors& posteriors);

/// The time of frame `frame` in seconds: frame × 256 / 22050, less
/// 0.010326077097505668 s (the network's window offset) for every whole 172
/// frames. The count is of 172-frame blocks, as the network's own note
/// times are laid out, not of the 142-frame windows the joined frames came
/// from: frame 142 (the second window's first) takes no offset, frame 172
/// takes one.
[[nodiscard]] double time(std::size_t frame);

} // namespace notes

} // namespace tavelark::poly
