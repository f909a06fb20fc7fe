#pragma once

// Times made audible: clicks mixed over a song, so that a listener hears where
// chart notes (`chart-check`) or aligned words (the lyrics check) fall against
// the music; and the window of a song that a chart check plays and clicks.

#include <cstdint>
#include <optional>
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

/// A stretch of a song, seconds from its start.
struct Window {
    double start_s = 0.0;
    double end_s = 0.0;

    /// Whether the window holds no time: its end is not past its start.
    [[nodiscard]] bool is_empty() const { return !(end_s > start_s); }

    friend bool operator==(const Window&, const Window&) = default;
};

/// The window a chart check plays of a song `duration_s` long: it opens at
/// `from_s` when given, else at `preview_start_s` when a length is given,
/// else at 0; an opening that is negative, NaN or -0 is 0. It lasts
/// `length_s` but never past the song's end, and without a length (or when
/// opening plus length is NaN) runs to the end. The window may be empty.
[[nodiscard]] Window check_window(std::optional<double> from_s, std::optional<double> length_s,
                                  std::optional<double> preview_start_s, double duration_s);

/// The window's samples of mono `samples` with a click at each of `times`
/// (seconds from the song's start) that falls in it, its start included and
/// its end not, as `clicks_over` mixes them. The window's edges are cut to
/// whole samples towards the song's start and kept within the song.
[[nodiscard]] std::vector<float> clicks_in_window(std::span<const float> samples,
                                                  std::uint32_t sample_rate, Window window,
                                                  std::span<const double> times);

} // namespace tavelark::audio
