#pragma once

// The printing of the `analyze` body.

#include "core/music.hpp"

#include <filesystem>
#include <iosfwd>

namespace tavelark::cli {

/// The summary `analyze` prints of `analysis` for `song`: duration, tempo,
/// beats, downbeats, onsets, repeats with their spans, melody notes and the
/// first beat, one line each.
void write_summary(const std::filesystem::path& song, const core::SongAnalysis& analysis,
                   std::ostream& out);

} // namespace tavelark::cli
