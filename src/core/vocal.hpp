#pragma once

// The records of a vocal chart: parts, phrases, sung notes with their pitch
// contours and the lyric tokens linked to those notes, with the consistency
// check every part must pass. They sit in core because the singing extraction
// (audio) builds them and the vocal side file (chart, below audio) stores them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::core {

/// The role of a vocal part in the song.
enum class VocalRole { Lead, Backing, Duet1, Duet2 };

/// How a note is voiced.
enum class VocalKind { Pitched, Rap, Spoken };

/// The stored text of a role: "lead", "backing", "duet1", "duet2".
[[nodiscard]] std::string_view to_text(VocalRole role) noexcept;
/// The stored text of a kind: "pitched", "rap", "spoken".
[[nodiscard]] std::string_view to_text(VocalKind kind) noexcept;
/// The role named by its stored text (exact match), or nothing.
[[nodiscard]] std::optional<VocalRole> vocal_role_from_text(std::string_view text) noexcept;
/// The kind named by its stored text (exact match), or nothing.
[[nodiscard]] std::optional<VocalKind> vocal_kind_from_text(std::string_view text) noexcept;

/// One point of a note's pitch contour.
struct VocalPitchPoint {
    /// Seconds from the note's start.
    float offset_s = 0.0F;
    /// Sung pitch at that point as a fractional MIDI number.
    float midi = 0.0F;
    /// 0..1.
    float confidence = 0.0F;
};

/// A half-open range of lyric tokens of one phrase.
struct TokenRange {
    /// Index of the first token.
    std::uint32_t start = 0;
    /// One past the last token.
    std::uint32_t end = 0;

    friend bool operator==(const TokenRange&, const TokenRange&) = default;
};

/// One lyric token (a word or a syllable) with its timing.
struct VocalToken {
    std::string text;
    double start_s = 0.0;
    double end_s = 0.0;
    /// 0..1; tokens made from a lyrics file carry 1.
    float confidence = 0.0F;
    /// Index of the lyric word the token was taken from, when known.
    std::optional<std::uint32_t> source_word;
};

/// One sung note.
struct VocalNote {
    VocalKind kind = VocalKind::Pitched;
    /// Seconds on the song's timeline.
    double start_s = 0.0;
    double end_s = 0.0;
    /// The pitch the singer aims at (MIDI); pitched notes only.
    std::optional<float> target_midi;
    /// 0..1.
    float confidence = 0.0F;
    /// Pitch contour in ascending `offset_s`; may be empty.
    std::vector<VocalPitchPoint> contour;
    /// The phrase's tokens sung on this note.
    std::optional<TokenRange> token_range;
};

/// One phrase of a vocal part.
struct VocalPhrase {
    double start_s = 0.0;
    double end_s = 0.0;
    /// 0..1.
    float confidence = 0.0F;
    /// Lyric tokens of this phrase, in ascending `start_s` once linked.
    std::vector<VocalToken> tokens;
    /// Notes in time order, each inside the phrase.
    std::vector<VocalNote> notes;
};

/// Lowest and highest pitch (MIDI) of a part's pitched notes.
struct PitchRange {
    float low = 0.0F;
    float high = 0.0F;

    friend bool operator==(const PitchRange&, const PitchRange&) = default;
};

/// One vocal part of a song.
struct VocalPart {
    /// Unique within a vocal chart.
    std::string id;
    /// Display name.
    std::optional<std::string> name;
    VocalRole role = VocalRole::Lead;
    /// Phrases in time order.
    std::vector<VocalPhrase> phrases;

    /// The lowest and highest pitch of the part's pitched notes: a note with a
    /// contour counts by its contour's extremes (NaN points ignored; nothing
    /// when an extreme is infinite), a note without one by its target. Absent
    /// when no note contributes.
    [[nodiscard]] std::optional<PitchRange> pitch_range() const;
};

/// Every consistency problem of `part`, in a fixed order (part, then each
/// phrase followed by its notes); empty when the part is consistent. Times
/// must lie in 0..`max_s` seconds.
[[nodiscard]] std::vector<std::string> part_problems(const VocalPart& part, double max_s);

/// Distributes copies of `tokens` over `phrases` (each token to the phrase it
/// overlaps most, the earlier phrase on a tie; tokens overlapping none are
/// dropped), sorts each phrase's tokens by start and sets every note's
/// `token_range` to the tokens it overlaps. Tokens the phrases held before are
/// discarded.
void link_tokens(std::vector<VocalPhrase>& phrases, std::span<const VocalToken> tokens);

} // namespace tavelark::core
