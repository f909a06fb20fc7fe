#pragma once

// Times made audible: clicks mixed over a song, so that a listener hears where
// chart notes (`chart-check`) or aligned words (the lyrics check) fall against
// the music.

#include <cstdint>
#include <span>
#include <vector>

namespace tavelark::audio {

/// Mixes a 12 ms, 1600 Hz click into mono `samples` at each of `times`
/// (seconds, in the order given): inside a click the music drops to 0.35 and
/// the click is added at 0.7, so a person hears where each time falls.
/// Negative, NaN or infinite times and times past the end are skipped; a
/// later click lowers an earlier one it overlaps. Same length as the input.
[[nodiscard]] std::vector<float> clicks_over(std::span<const float> samples,
                                             std::uint32_t sample_rate,
                                             std::span<const double> times);

} // namespace tavelark::audio
