#pragma once

#include "audio/decode.hpp"
#include "chart/schema.hpp"
#include "core/music.hpp"
#include "meter/refine.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace tavelark::cli {

/// A song's analysis as every command that charts or checks a song sees it.
struct AnalysisRun {
    core::SongAnalysis analysis;
    /// The encoder priming a generated chart records: the container's
    /// priming and the timescale it is counted in, or 0 at the decoded rate
    /// when the song has none.
    chart::AudioTrim trim;
};

/// The analysis step shared by `analyze`, `demo`, `chart-check`, `context`
/// and `dossier`: decodes `song` to mono, notes on `err` when the 20-minute
/// cap cut it, announces "analyzing {} s of audio at {} Hz…", runs the
/// spectral analyser with its default settings and lets the beat tracker
/// refine the result (`meter`). When the song cannot be decoded the error
/// text is printed on `err` and the failure carries exit status 2.
[[nodiscard]] std::expected<AnalysisRun, std::uint8_t>
run_analysis(const std::filesystem::path &song, std::ostream &err);

/// Asks the neural beat tracker to refine `analysis` (grid policy) and
/// reports on `err` what it did (`report_meter`). Never fails; without the
/// tracker's models nothing changes and nothing is printed.
void meter(core::SongAnalysis &analysis, const audio::AudioData &audio, std::ostream &err);

/// The tracker's one-line report: nothing when it did not run, "meter: {}"
/// with its summary, or "meter: {}; charting without downbeats" with its error.
void report_meter(const meter::Refinement &outcome, std::ostream &err);

/// The analysis JSON of `analyze --json`: one compact object with the
/// analysis fields in record order, "alt_bpm" null when absent, no final
/// newline.
[[nodiscard]] std::string analysis_json(const core::SongAnalysis &analysis);

/// The summary `analyze` prints of `analysis` for `song`: duration, tempo,
/// beats, downbeats, onsets, repeats with their spans, melody notes and the
/// first beat, one line each.
void write_summary(const std::filesystem::path &song, const core::SongAnalysis &analysis,
                   std::ostream &out);

} // namespace tavelark::cli
