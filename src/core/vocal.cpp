/*
 * Checks vocal parts, turns roles and kinds into stored text and back, finds a part's pitch range
 * and ties lyric tokens to phrases and notes. The check collects messages and changes nothing,
 * while linking rewrites the phrases' tokens and the notes' token ranges in place. Those ranges
 * are indices into the sorted token list of the note's own phrase, so a later change to that list
 * calls for linking again.
 */
#include "core/vocal.hpp"

#include "core/numeric.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavelark::core {
namespace {

// Lowest and highest singable MIDI pitches (C0 and B8).
constexpr float lowest_singable = 12.0F;
constexpr float highest_singable = 119.0F;

// Narrowing that turns magnitudes beyond the float range into infinities
// instead of leaving the conversion undefined.
float to_f32(double value) {
    constexpr double max = std::numeric_limits<float>::max();
    if (value > max) {
        return std::numeric_limits<float>::infinity();
    }
    if (value < -max) {
        return -std::numeric_limits<float>::infinity();
    }
    // A NaN fails both comparisons above and stays a NaN here.
    return static_cast<float>(value);
}

bool outside_timeline(double start_s, double end_s, double max_s) {
    // Both edges are allowed, so 0 and max_s themselves pass. The finite test is needed because a
    // NaN would fail both comparisons and go unnoticed.
    const auto bad = [max_s](double t) { return !std::isfinite(t) || t < 0.0 || t > max_s; };
    return bad(start_s) || bad(end_s);
}

std::string times_message(double start_s, double end_s, double max_s) {
    return fmt::format("times {}..{} are outside 0..{} s", fixed(start_s, 3), fixed(end_s, 3),
                       fixed(max_s, 0));
}

bool bad_confidence(float confidence) {
    // Negated so that a NaN, which compares false, counts as bad.
    return !(confidence >= 0.0F && confidence <= 1.0F);
}

bool singable(float midi) {
    return std::isfinite(midi) && midi >= lowest_singable && midi <= highest_singable;
}

// The overlap of two spans; min and max ignore a NaN operand.
double overlap(double a_start, double a_end, double b_start, double b_end) {
    // Negative when the spans are apart and 0 when they only touch: 1..3 and 2..5 give 3 - 2 = 1,
    // while 1..2 and 4..5 give 2 - 4 = -2.
    return std::fmin(a_end, b_end) - std::fmax(a_start, b_start);
}

// Appends a message for each rule the note breaks instead of stopping at the first, so one note
// can yield several. `previous_end` carries the end of the note before from call to call, which
// means the notes of a phrase must be passed in order.
void note_problems(const VocalPhrase& phrase, const VocalNote& note, double max_s,
                   double& previous_end, std::vector<std::string>& out) {
    if (outside_timeline(note.start_s, note.end_s, max_s)) {
        out.push_back(times_message(note.start_s, note.end_s, max_s));
    }
    // The negated form also reports a note with a NaN time.
    if (!(note.end_s > note.start_s)) {
        out.emplace_back("ends at or before it starts");
    }
    if (note.start_s < previous_end) {
        out.emplace_back("starts before the previous note ended");
    }
    // Taken over even from a note that was just reported, so the next note is measured against its
    // direct neighbour.
    previous_end = note.end_s;
    if (note.start_s < phrase.start_s || note.end_s > phrase.end_s) {
        out.emplace_back("lies outside its phrase");
    }
    if (bad_confidence(note.confidence)) {
        out.push_back(fmt::format("confidence {} is outside 0..=1", display_f32(note.confidence)));
    }
    if (note.target_midi && !singable(*note.target_midi)) {
        out.push_back(
            fmt::format("target {} is not a singable pitch", display_f32(*note.target_midi)));
    }
    // A pitched note needs a target or a contour; either one alone is enough.
    if (note.kind == VocalKind::Pitched && !note.target_midi && note.contour.empty()) {
        out.emplace_back("is pitched but carries no pitch");
    }
    if (note.kind != VocalKind::Pitched && note.target_midi) {
        out.emplace_back("is unpitched but carries a target pitch");
    }

    // Offsets are floats, so the length is narrowed to the same type before the comparison.
    // Against a double length of 0.1, an offset of 0.1F would be slightly larger and be reported.
    // A note that ends before it starts gets length 0.
    const float length = to_f32(std::fmax(note.end_s - note.start_s, 0.0));
    float previous_offset = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < note.contour.size(); ++k) {
        const VocalPitchPoint& point = note.contour[k];
        // -0.0 compares equal to 0, so it is not below the start.
        if (!std::isfinite(point.offset_s) || point.offset_s < 0.0F || point.offset_s > length) {
            out.push_back(fmt::format("contour[{}] offset {} is outside the note", k,
                                      display_f32(point.offset_s)));
        }
        // Equal offsets are accepted, and the infinite starting value lets the first point pass.
        if (point.offset_s < previous_offset) {
            out.push_back(fmt::format("contour[{}] is out of order", k));
        }
        previous_offset = point.offset_s;
        if (!singable(point.midi)) {
            out.push_back(fmt::format("contour[{}] pitch {} is not a singable pitch", k,
                                      display_f32(point.midi)));
        }
        if (bad_confidence(point.confidence)) {
            out.push_back(fmt::format("contour[{}] confidence {} is outside 0..=1", k,
                                      display_f32(point.confidence)));
        }
    }

    if (note.token_range) {
        const TokenRange range = *note.token_range;
        const std::uint32_t count = saturating_cast<std::uint32_t>(phrase.tokens.size());
        // The range is half-open and must not be empty: with 3 tokens 0..3 passes, while 3..3 and
        // 2..4 are reported. A note without tokens carries no range at all.
        if (!(range.start < range.end && range.end <= count)) {
            out.push_back(fmt::format("token range {}..{} is not inside the phrase's {} tokens",
                                      range.start, range.end, count));
        }
    }
}

} // namespace

std::string_view to_text(VocalRole role) noexcept {
    switch (role) {
    case VocalRole::Lead:
        return "lead";
    case VocalRole::Backing:
        return "backing";
    case VocalRole::Duet1:
        return "duet1";
    case VocalRole::Duet2:
        return "duet2";
    }
    // Reached only by a value outside the enumerators, which is then written as the lead role.
    return "lead";
}

std::string_view to_text(VocalKind kind) noexcept {
    switch (kind) {
    case VocalKind::Pitched:
        return "pitched";
    case VocalKind::Rap:
        return "rap";
    case VocalKind::Spoken:
        return "spoken";
    }
    return "pitched";
}

std::optional<VocalRole> vocal_role_from_text(std::string_view text) noexcept {
    // Searches through `to_text`, so each spelling is kept in one place. A new role must also join
    // this list, or its stored text will not be read back.
    for (const VocalRole role :
         {VocalRole::Lead, VocalRole::Backing, VocalRole::Duet1, VocalRole::Duet2}) {
        if (to_text(role) == text) {
            return role;
        }
    }
    return std::nullopt;
}

std::optional<VocalKind> vocal_kind_from_text(std::string_view text) noexcept {
    // The same reverse search; a new kind has to be listed here too.
    for (const VocalKind kind : {VocalKind::Pitched, VocalKind::Rap, VocalKind::Spoken}) {
        if (to_text(kind) == text) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<PitchRange> VocalPart::pitch_range() const {
    std::optional<PitchRange> range;
    // The first contribution sets the range and later ones widen it: a target of 60 followed by a
    // contour spanning 62 to 65 gives 60 to 65.
    const auto contribute = [&range](float low, float high) {
        if (range) {
            range->low = std::fmin(range->low, low);
            range->high = std::fmax(range->high, high);
        } else {
            range = PitchRange{low, high};
        }
    };
    for (const VocalPhrase& phrase : phrases) {
        for (const VocalNote& note : phrase.notes) {
            if (note.kind != VocalKind::Pitched) {
                continue;
            }
            // The target counts only without a contour; otherwise the contour alone decides.
            if (note.contour.empty()) {
                if (note.target_midi) {
                    contribute(*note.target_midi, *note.target_midi);
                }
                continue;
            }
            // Starting from opposite infinities lets the first real pitch replace both. A contour
            // of nothing but NaN points leaves them in place, and the finite test below then drops
            // the note.
            float low = std::numeric_limits<float>::infinity();
            float high = -std::numeric_limits<float>::infinity();
            for (const VocalPitchPoint& point : note.contour) {
                low = std::fmin(low, point.midi);
                high = std::fmax(high, point.midi);
            }
            if (std::isfinite(low) && std::isfinite(high)) {
                contribute(low, high);
            }
        }
    }
    return range;
}

std::vector<std::string> part_problems(const VocalPart& part, double max_s) {
    std::vector<std::string> problems;
    if (part.id.empty()) {
        problems.emplace_back("part id is empty");
    }
    // Minus infinity keeps the first phrase from being reported as overlapping a predecessor.
    double previous_phrase_end = -std::numeric_limits<double>::infinity();
    std::vector<std::string> found;
    for (std::size_t i = 0; i < part.phrases.size(); ++i) {
        const VocalPhrase& phrase = part.phrases[i];
        const auto push_phrase = [&](std::string message) {
            problems.push_back(fmt::format("part `{}` phrase[{}]: {}", part.id, i, message));
        };
        if (outside_timeline(phrase.start_s, phrase.end_s, max_s)) {
            push_phrase(times_message(phrase.start_s, phrase.end_s, max_s));
        }
        if (!(phrase.end_s > phrase.start_s)) {
            push_phrase("ends at or before it starts");
        }
        if (phrase.start_s < previous_phrase_end) {
            push_phrase("starts before the previous phrase ended");
        }
        previous_phrase_end = phrase.end_s;
        if (bad_confidence(phrase.confidence)) {
            push_phrase(
                fmt::format("confidence {} is outside 0..=1", display_f32(phrase.confidence)));
        }

        // Restarted for each phrase, so notes are compared only with notes of the same phrase;
        // overlap between phrases is caught by the phrase check above.
        double previous_note_end = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < phrase.notes.size(); ++j) {
            // The buffer is shared by all notes, and without this the messages of earlier notes
            // would be repeated under this note's index.
            found.clear();
            note_problems(phrase, phrase.notes[j], max_s, previous_note_end, found);
            for (const std::string& message : found) {
                problems.push_back(
                    fmt::format("part `{}` phrase[{}].notes[{}]: {}", part.id, i, j, message));
            }
        }
    }
    return problems;
}

void link_tokens(std::vector<VocalPhrase>& phrases, std::span<const VocalToken> tokens) {
    // All phrases are emptied before any token is handed out, so `tokens` must not view a token
    // list held by one of these phrases.
    for (VocalPhrase& phrase : phrases) {
        phrase.tokens.clear();
    }
    for (const VocalToken& token : tokens) {
        VocalPhrase* best = nullptr;
        double best_overlap = 0.0;
        for (VocalPhrase& phrase : phrases) {
            const double shared =
                std::fmax(overlap(token.start_s, token.end_s, phrase.start_s, phrase.end_s), 0.0);
            // Strictly greater, so the earlier phrase wins a tie and a token that merely touches a
            // phrase is not placed there. A token at 1..2 shares 0.25 with a phrase at 0..1.25 and
            // 0.75 with one at 1.25..3, so it goes to the second.
            if (shared > best_overlap) {
                best_overlap = shared;
                // The pointer stays valid because only the token lists inside the phrases grow,
                // not the vector of phrases.
                best = &phrase;
            }
        }
        if (best != nullptr) {
            best->tokens.push_back(token);
        }
    }
    for (VocalPhrase& phrase : phrases) {
        // Sorting has to come before the notes are handled, since their ranges store positions in
        // this order. Tokens with equal starts keep their input order.
        std::ranges::stable_sort(phrase.tokens, [](const VocalToken& a, const VocalToken& b) {
            return total_order_less(a.start_s, b.start_s);
        });
        for (VocalNote& note : phrase.notes) {
            std::optional<std::size_t> first;
            std::size_t last = 0;
            // Every note looks at all tokens of its phrase, so a token held across two notes
            // appears in both ranges.
            for (std::size_t k = 0; k < phrase.tokens.size(); ++k) {
                const VocalToken& token = phrase.tokens[k];
                if (overlap(token.start_s, token.end_s, note.start_s, note.end_s) > 0.0) {
                    if (!first) {
                        first = k;
                    }
                    last = k;
                }
            }
            if (first) {
                // The end is one past the last match: overlaps at indices 1 and 2 give 1..3. A
                // token between the first and last match is covered even if it does not overlap
                // the note itself.
                note.token_range = TokenRange{saturating_cast<std::uint32_t>(*first),
                                              saturating_cast<std::uint32_t>(last + 1)};
            } else {
                // Clears a range left from earlier linking, which would refer to tokens already
                // discarded.
                note.token_range.reset();
            }
        }
    }
}

} // namespace tavelark::core
