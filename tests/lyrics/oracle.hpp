#pragma once

// Emissions made by hand: log-probability rows built from runs of frames
// in which one class is the likely one.

#include "lyrics/emissions.hpp"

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

} // namespace tavelark::lyrics::test
