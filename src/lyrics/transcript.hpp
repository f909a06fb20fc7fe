#pragma once

// Lyrics as the aligner sees them: lines of words, each word with the
// token ids of its letters in the acoustic model's 32-class alphabet.
//
// Plain lyrics and line-stamped lyrics ("[01:02.50]Hold on") are read alike.
// The first stamp of a line is kept, because the aligner anchors lines on
// it; headings, tags, repetition markers and inline word stamps are
// dropped; everything else stays in the word texts, letters or not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::lyrics {

/// The largest lyrics file read, in bytes (4 MiB): a song's lyrics are a
/// few kilobytes; no text a person wrote for one song comes near this.
inline constexpr std::uint64_t lyrics_size_limit = 4ULL * 1024 * 1024;

/// The CTC blank class of the acoustic model.
inline constexpr std::uint8_t blank_token = 0;
/// The word separator class of the acoustic model.
inline constexpr std::uint8_t separator_token = 4;
/// Number of output classes of the acoustic model.
inline constexpr std::size_t alphabet_size = 32;

/// One written word.
struct Word {
    /// The word exactly as written (brackets, punctuation, digits, accents).
    std::string text;
    /// Token ids of its letters (`tokens_of`); empty when it has none.
    std::vector<std::uint8_t> tokens;

    friend bool operator==(const Word&, const Word&) = default;
};

/// One lyrics line that holds at least one word.
struct Line {
    /// Seconds from the start of the song: the first leading "[m:s]" group
    /// of the source line that reads as a stamp.
    std::optional<double> stamp_s;
    /// The kept words joined by single spaces.
    std::string text;
    /// Never empty.
    std::vector<Word> words;

    friend bool operator==(const Line&, const Line&) = default;
};

/// Parsed lyrics: the lines in text order. Only `parse` fills one, so every
/// line has a word; a default one has no lines.
class Transcript {
public:
    /// A transcript without lines.
    Transcript() = default;

    /// Parses a lyrics text: lines split at LF (a CR before it dropped),
    /// trimmed of Unicode white space, leading "[...]" groups removed (the
    /// first that reads as a stamp kept), inline "<m:s>" stamps removed,
    /// repetition markers ("x2", "(x3)") dropped, words split at white
    /// space. Lines left without words are dropped. Never fails.
    [[nodiscard]] static Transcript parse(std::string_view text);

    /// The lines, in text order.
    [[nodiscard]] const std::vector<Line>& lines() const noexcept { return lines_; }

    /// The token sequence the aligner aligns: the tokens of every word that
    /// has tokens, in order, with one `separator_token` between two such
    /// words. Empty when nothing is alignable.
    [[nodiscard]] std::vector<std::uint8_t> tokens() const;

    /// Sets or removes the stamp of line `line` (below the line count): the
    /// anchoring drops the stamps of unsung lines and retimes the others.
    void set_stamp(std::size_t line, std::optional<double> stamp);

    friend bool operator==(const Transcript&, const Transcript&) = default;

private:
    std::vector<Line> lines_;
};

/// The token ids of one word's letters: each character folded by the fixed
/// accent table (Ä to A E, ß to S S, the typographic apostrophes to '),
/// ASCII letters upper-cased, then A-Z and the apostrophe mapped to their
/// ids; everything else (digits, punctuation, other scripts, U+FFFD for an
/// ill-formed byte sequence) yields nothing.
[[nodiscard]] std::vector<std::uint8_t> tokens_of(std::string_view word);

/// Reads "minutes:seconds" (each a decimal number, white space around
/// either allowed) as seconds; nothing unless 0 <= seconds < 60 and
/// 0 <= minutes < 1000.
[[nodiscard]] std::optional<double> parse_stamp(std::string_view text);

/// Whether `piece` is a repetition marker: after stripping "()[]" from both
/// ends, "x", "X" or "×" followed by one or more ASCII digits.
[[nodiscard]] bool strip_markers(std::string_view piece);

} // namespace tavelark::lyrics
