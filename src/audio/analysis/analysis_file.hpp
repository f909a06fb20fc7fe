#pragma once

// The analysis file that `analyze --json` writes: one compact JSON object
// of a song's analysis.

#include "core/json.hpp"
#include "core/music.hpp"

#include <string>

namespace tavelark::audio::analysis {

/// Writes `analysis` as the file's object: the analysis fields in record
/// order, "alt_bpm" null when absent, non-finite numbers null.
void write_analysis(core::json::Writer& writer, const core::SongAnalysis& analysis);

/// The file's bytes: the compact object of `write_analysis`, no final newline.
[[nodiscard]] std::string analysis_json(const core::SongAnalysis& analysis);

} // namespace tavelark::audio::analysis
