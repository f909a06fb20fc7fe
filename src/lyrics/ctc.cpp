/*
 * Finds the best-scoring path of a token sequence through a table of log-probabilities by dynamic
 * programming, then reads each token's frames off that path. The input checks come first, since
 * the later steps index by token and count on enough frames. A forward pass keeps two rows of
 * scores and records one move per frame and state; the backward walk follows these moves from the
 * better of the two end states. Last, each token's confidence is worked out from its frames.
 * Windows, where given, shut states in the forward pass.
 */
#include "lyrics/ctc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

namespace tavelark::lyrics {

namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

// Backpointer moves.
constexpr std::uint8_t stay = 0;
// The value of a move is the number of states it goes forward, so the backward walk can subtract
// it from the state as it is.
constexpr std::uint8_t advance = 1;
constexpr std::uint8_t skip = 2;

AlignError failure(AlignError::Kind kind) {
    AlignError error;
    error.kind = kind;
    return error;
}

AlignError no_path(std::string text) {
    AlignError error = failure(AlignError::Kind::NoPathUnderWindows);
    error.text = std::move(text);
    return error;
}

AlignError too_few_frames(std::size_t frames, std::size_t needed) {
    AlignError error = failure(AlignError::Kind::TooFewFrames);
    error.frames = frames;
    error.needed = needed;
    return error;
}

AlignError outside_vocabulary(std::uint8_t token, std::size_t classes) {
    AlignError error = failure(AlignError::Kind::OutsideVocabulary);
    error.token = token;
    error.classes = classes;
    return error;
}

// min(1, exp(mean)), written so that a NaN mean gives 0.
float confidence(double mean_log_prob) {
    const double e = std::exp(mean_log_prob);
    if (e >= 1.0) {
        return 1.0F;
    }
    return e < 1.0 ? static_cast<float>(e) : 0.0F;
}

} // namespace

std::string AlignError::message() const {
    switch (kind) {
    case Kind::EmptyTokens:
        return "the token sequence is empty";
    case Kind::TooFewFrames:
        return fmt::format("{} frames cannot carry {} tokens", frames, needed);
    case Kind::OutsideVocabulary:
        return fmt::format("token {} is outside a vocabulary of {}", token, classes);
    case Kind::NoPathUnderWindows:
        return fmt::format("the anchored alignment has no path: {}", text);
    }
    return {};
}

std::expected<std::vector<TokenSpan>, AlignError>
force_align_in_windows(const Emissions& emissions, std::span<const std::uint8_t> tokens,
                       std::uint8_t blank, std::span<const TokenWindow> windows) {
    const std::size_t count = tokens.size();
    if (count == 0) {
        return std::unexpected(failure(AlignError::Kind::EmptyTokens));
    }
    if (!windows.empty() && windows.size() != count) {
        return std::unexpected(
            no_path(fmt::format("{} windows for {} tokens", windows.size(), count)));
    }
    const std::size_t classes = emissions.classes;
    for (const std::uint8_t token : tokens) {
        // The blank is refused as a token because it has states of its own between the tokens.
        if (token == blank || token >= classes) {
            return std::unexpected(outside_vocabulary(token, classes));
        }
    }
    std::size_t needed = count;
    // Tokens 5, 5, 7 need 4 frames: one each, and a blank to part the two 5s.
    for (std::size_t k = 1; k < count; ++k) {
        if (tokens[k] == tokens[k - 1]) {
            ++needed;
        }
    }
    const std::size_t frames = emissions.frames;
    if (frames < needed) {
        return std::unexpected(too_few_frames(frames, needed));
    }
    assert(emissions.log_probs.size() >= frames * classes);

    // States: 2k the blank before token k (2 * count the trailing one),
    // 2k + 1 token k.
    const std::size_t states = 2 * count + 1;
    std::vector<TokenWindow> allowed;
    if (!windows.empty()) {
        allowed.resize(states);
        // The outer blanks reach to the first and the last frame, so what comes before and after
        // the tokens needs no window of its own.
        allowed[0] = TokenWindow{.start = 0, .end = windows[0].end};
        for (std::size_t k = 0; k < count; ++k) {
            allowed[2 * k + 1] = windows[k];
        }
        for (std::size_t k = 1; k < count; ++k) {
            // A blank between two tokens may use any frame from the earlier start to the later
            // end: windows [10, 20) and [30, 40) give [10, 40), which bridges the gap between
            // them.
            allowed[2 * k] = TokenWindow{.start = std::min(windows[k - 1].start, windows[k].start),
                                         .end = std::max(windows[k - 1].end, windows[k].end)};
        }
        allowed[2 * count] = TokenWindow{.start = windows[count - 1].start, .end = frames};
    }
    const auto allows = [&](std::size_t s, std::size_t f) {
        return allowed.empty() || (f >= allowed[s].start && f < allowed[s].end);
    };
    const auto log_prob = [&](std::size_t f, std::size_t s) {
        const std::size_t cls = s % 2 == 0 ? blank : tokens[s / 2];
        return emissions.log_probs[f * classes + cls];
    };
    // Frames a state needs from the current one to the end, its own
    // included: a token state 2k + 1 the tokens k.., a blank one more.
    const auto frames_needed = [&](std::size_t s) {
        const std::size_t k = s / 2;
        return s % 2 == 1 ? count - k : count - k + 1;
    };

    std::vector<float> previous(states, minus_infinity);
    std::vector<float> current(states, minus_infinity);
    std::vector<std::uint8_t> moves(frames * states, stay);
    // A path starts in the first blank or straight in the first token; the other states are out of
    // reach at frame 0.
    if (allows(0, 0)) {
        previous[0] = log_prob(0, 0);
    }
    if (allows(1, 0)) {
        previous[1] = log_prob(0, 1);
    }
    for (std::size_t f = 1; f < frames; ++f) {
        const std::size_t remaining = frames - f;
        std::uint8_t* const row = moves.data() + f * states;
        for (std::size_t s = 0; s < states; ++s) {
            // Every comparison is false for NaN, so a NaN score never takes
            // over from a number, and a state that is NaN stays so.
            const float stay_score = previous[s];
            float best = stay_score;
            std::uint8_t move = stay;
            if (s >= 1) {
                const float advance_score = previous[s - 1];
                if (advance_score > stay_score) {
                    best = advance_score;
                    move = advance;
                }
                // Token state 3 can be entered from token state 1, past blank state 2. Equal
                // neighbours may not skip, or their frames would merge into one run of the token.
                if (s % 2 == 1 && s >= 3 && tokens[s / 2] != tokens[s / 2 - 1]) {
                    const float skip_score = previous[s - 2];
                    if (skip_score > stay_score && skip_score > advance_score) {
                        best = skip_score;
                        move = skip;
                    }
                }
            }
            row[s] = move;
            // A dead state gets minus infinity without the addition, since minus infinity plus NaN
            // is NaN. The last test drops states that cannot reach the end: with 3 tokens, state 1
            // needs 3 frames and state 0 needs 4.
            if (best == minus_infinity || !allows(s, f) || remaining < frames_needed(s)) {
                current[s] = minus_infinity;
            } else {
                current[s] = best + log_prob(f, s);
            }
        }
        std::swap(previous, current);
    }

    const std::size_t last_token = 2 * count - 1;
    const std::size_t end_state =
        previous[last_token] > previous[2 * count] ? last_token : 2 * count;
    // The frame count was checked above, so without windows only scores of minus infinity or NaN
    // lead here.
    if (previous[end_state] == minus_infinity) {
        if (!windows.empty()) {
            return std::unexpected(no_path(
                fmt::format("{} tokens do not fit their {} windows", needed, windows.size())));
        }
        return std::unexpected(too_few_frames(frames, needed));
    }

    std::vector<TokenSpan> spans(count);
    std::size_t s = end_state;
    // Frames are visited last to first, so the first visit to a token sets its end and each later
    // one lowers its start. An end of 0 means not seen yet, as a set end is at least 1. Row 0 of
    // the moves is not read, since no move leads into frame 0.
    for (std::size_t f = frames; f-- > 0;) {
        if (s % 2 == 1) {
            TokenSpan& span = spans[s / 2];
            if (span.end == 0) {
                span.end = f + 1;
            }
            span.start = f;
        }
        if (f > 0) {
            s -= moves[f * states + s];
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        TokenSpan& span = spans[k];
        assert(span.end > span.start);
        // The mean of the logs becomes a geometric mean: probabilities 0.5 and 0.125 give 0.25.
        double sum = 0.0;
        for (std::size_t f = span.start; f < span.end; ++f) {
            sum += emissions.log_probs[f * classes + tokens[k]];
        }
        span.conf = confidence(sum / static_cast<double>(span.end - span.start));
        span.token = tokens[k];
    }
    return spans;
}

} // namespace tavelark::lyrics
