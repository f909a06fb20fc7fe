#pragma once

// The printing of the `loudness` body.

#include "audio/levelling.hpp"

#include <string>

namespace tavelark::cli::loudness {

/// The table line of a measured song, with its final newline: the title
/// escaped for the terminal, cut and padded to 34 characters, the
/// measurement, the gain the game would apply and the quality verdict with
/// its issues.
[[nodiscard]] std::string format_row(const audio::levelling::MeasuredSong& row);

} // namespace tavelark::cli::loudness
