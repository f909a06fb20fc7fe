#pragma once

// Emissions made by hand: log-probability rows built from runs of frames
// in which one class is the likely one.

#include "lyrics/emissions.hpp"
#include "lyrics/transcript.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tavelark::lyrics::test {

/// One run of frames: `frames` frames in which `token` has probability
/// `p` and the other 31 classes share the rest.
struct FrameRun {
    std::uint8_t token = 0;
    std::size_t frames = 1;
    double p = 0.9;
};

/// Appends one row in which `token` has probability `p`; with p = 1 the
/// others are impossible (minus infinity).
inline void push_row(Emissions& e, std::uint8_t token, double p) {
    const double rest = (1.0 - p) / static_cast<double>(e.classes - 1);
    for (std::size_t c = 0; c < e.classes; ++c) {
        const double q = c == token ? p : rest;
        e.log_probs.push_back(q > 0.0 ? static_cast<float>(std::log(q))
                                      : -std::numeric_limits<float>::infinity());
    }
    ++e.frames;
}

/// A row of NaN in every class, as the emissions give a row whose logits
/// held NaN or +inf.
inline void push_nan_rows(Emissions& e, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        e.log_probs.insert(e.log_probs.end(), e.classes, std::numeric_limits<float>::quiet_NaN());
        ++e.frames;
    }
}

inline Emissions oracle(const std::vector<FrameRun>& runs) {
    Emissions e;
    for (const FrameRun& run : runs) {
        for (std::size_t i = 0; i < run.frames; ++i) {
            push_row(e, run.token, run.p);
        }
    }
    return e;
}

/// `frames` frames in which the blank has probability `p`.
inline Emissions blank_canvas(std::size_t frames, double p = 0.95) {
    return oracle({{0, frames, p}});
}

/// Overwrites frame `frame` with a row in which `token` has probability `p`.
inline void set_row(Emissions& e, std::size_t frame, std::uint8_t token, double p) {
    Emissions row;
    push_row(row, token, p);
    std::copy(row.log_probs.begin(), row.log_probs.end(),
              e.log_probs.begin() + static_cast<std::ptrdiff_t>(frame * e.classes));
}

/// Sings the words of `line` so that its first letter comes at frame
/// `frame`: two separator frames before each word (but the song's first),
/// three frames per letter at probability `p`, a blank frame between equal
/// letters. Returns one past the last frame.
inline std::size_t sing(Emissions& e, std::size_t frame, const Line& line, double p = 0.9,
                        bool opens_song = false) {
    bool first = opens_song;
    if (!first) {
        frame -= 2;
    }
    for (const Word& word : line.words) {
        if (!word.tokens.empty() && !std::exchange(first, false)) {
            set_row(e, frame++, separator_token, p);
            set_row(e, frame++, separator_token, p);
        }
        for (std::size_t k = 0; k < word.tokens.size(); ++k) {
            if (k > 0 && word.tokens[k] == word.tokens[k - 1]) {
                ++frame;
            }
            for (int i = 0; i < 3; ++i) {
                set_row(e, frame++, word.tokens[k], p);
            }
        }
    }
    return frame;
}

} // namespace tavelark::lyrics::test
