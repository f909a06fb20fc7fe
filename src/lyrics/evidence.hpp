#pragma once

// How much speech-like evidence the acoustic model heard in a song.

#include "lyrics/emissions.hpp"

#include <cstddef>

namespace tavelark::lyrics {

/// The evidence of a song's emissions.
struct Evidence {
    /// Share of frames whose blank probability is below 0.5, 0 to 1.
    float voiced = 0.0F;
    /// Letter onsets per second: frames whose most likely class is not the
    /// blank and differs from the previous frame's.
    float letters_per_s = 0.0F;

    friend bool operator==(const Evidence&, const Evidence&) = default;
};

/// Measures `emissions` with `blank` as the blank class and frames of
/// `frame_period_s` seconds. The most likely class of a frame is the
/// largest value, ties going to the higher class (values in the total
/// order of floats). (0, 0) for emissions without frames or classes, or
/// when `blank` is not one of the classes.
[[nodiscard]] Evidence measure(const Emissions& emissions, std::size_t blank,
                               double frame_period_s);

} // namespace tavelark::lyrics
