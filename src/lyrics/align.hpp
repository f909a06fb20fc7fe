#pragma once

// Word placement from the letter spans of a CTC pass, and the time relation
// the stamp anchoring learns between the lyrics' stamps and the audio.

#include "lyrics/ctc.hpp"
#include "lyrics/transcript.hpp"
#include "lyrics/words.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tavelark::lyrics {

/// A linear time relation: stamp t lies at `offset` + `scale` x t seconds
/// of the audio.
struct Warp {
    /// Audio seconds per stamp second.
    double scale = 1.0;
    /// Seconds.
    double offset = 0.0;

    friend bool operator==(const Warp&, const Warp&) = default;
};

/// What the anchoring learnt about the stamps.
struct WarpResult {
    /// Absent when the stamps match the audio up to a shift.
    std::optional<Warp> warp;
    /// The reference transcript of the anchored passes: the lyrics' own,
    /// without the stamps of unsung lines and, with a warp, with the other
    /// stamps retimed through it.
    Transcript transcript;
    /// Indices (ascending) of the lines whose stamp fell outside the sung
    /// audio.
    std::vector<std::size_t> unsung;

    friend bool operator==(const WarpResult&, const WarpResult&) = default;
};

/// Aligned lines from `spans`, one per token of `transcript.tokens()`: each
/// word with tokens takes its letters' spans (after the separator before
/// it), with letter times at 0.02 s per frame and a confidence that is the
/// geometric mean of its spans' (each at least 0.000001). Words without
/// tokens are estimated: a run of them shares the gap its heard neighbours
/// leave, 0.3 s each at an open end of the song, and all at 0 when no word
/// was heard. Each line spans its first word's start to its last word's
/// end. Spans missing at the end of the list (a broken caller) leave their
/// words estimated.
[[nodiscard]] std::vector<AlignedLine> place(const Transcript& transcript,
                                             std::span<const TokenSpan> spans);

} // namespace tavelark::lyrics
