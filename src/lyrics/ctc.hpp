#pragma once

// CTC forced alignment: the single most probable way the acoustic model's
// frames spell out a known token sequence. Every token takes a run of
// consecutive frames, blanks may fill the frames between tokens and at
// both ends, and two equal neighbouring tokens need a blank between them.

#include "lyrics/emissions.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavelark::lyrics {

/// The frames one token may take: [start, end).
struct TokenWindow {
    /// First allowed frame.
    std::size_t start = 0;
    /// One past the last allowed frame.
    std::size_t end = 0;

    friend bool operator==(const TokenWindow&, const TokenWindow&) = default;
};

/// The frames one token took.
struct TokenSpan {
    /// First frame.
    std::size_t start = 0;
    /// One past the last frame; above `start`.
    std::size_t end = 0;
    /// Geometric mean of the token's probability over its frames, at most 1.
    float conf = 0.0F;
    /// The token's class id.
    std::uint8_t token = 0;

    friend bool operator==(const TokenSpan&, const TokenSpan&) = default;
};

/// Why a token sequence could not be aligned.
struct AlignError {
    enum class Kind : std::uint8_t {
        EmptyTokens,        ///< "the token sequence is empty"
        TooFewFrames,       ///< frames, needed: "{} frames cannot carry {} tokens"
        OutsideVocabulary,  ///< token, classes: "token {} is outside a vocabulary of {}"
        NoPathUnderWindows, ///< text: "the anchored alignment has no path: {}"
    };
    /// Which case, and so which of the fields below hold its data.
    Kind kind = Kind::EmptyTokens;
    std::size_t frames = 0;  ///< TooFewFrames: the emission frames
    std::size_t needed = 0;  ///< TooFewFrames: the frames the tokens need
    std::uint8_t token = 0;  ///< OutsideVocabulary
    std::size_t classes = 0; ///< OutsideVocabulary
    std::string text;        ///< NoPathUnderWindows

    /// The case's text, as in the table of `Kind`.
    [[nodiscard]] std::string message() const;
};

/// Aligns `tokens` to `emissions` with `blank` as the blank class. With
/// `windows` (one per token, in token order; empty for none) each token may
/// only take frames inside its window, and the blanks around it those of
/// its neighbours' windows. Returns one span per token, in token order,
/// without overlap. Ties go to staying in a state before advancing, a
/// skipped blank wins only when strictly better, and the path ends in the
/// trailing blank unless the last token scores strictly higher; a NaN score
/// never wins, so no NaN frame enters a span. Uses two rows of scores and
/// one byte per frame and state.
/// Errors, checked in this order: `EmptyTokens`; `NoPathUnderWindows` "{}
/// windows for {} tokens"; `OutsideVocabulary` for the first token equal
/// to the blank or not below the class count; `TooFewFrames` when the
/// frames are fewer than the tokens plus their equal neighbours; after
/// the pass, when no path exists, `NoPathUnderWindows` "{} tokens do not
/// fit their {} windows" with windows, else `TooFewFrames`.
[[nodiscard]] std::expected<std::vector<TokenSpan>, AlignError>
force_align_in_windows(const Emissions& emissions, std::span<const std::uint8_t> tokens,
                       std::uint8_t blank, std::span<const TokenWindow> windows);

} // namespace tavelark::lyrics
