#pragma once

// The analysis step shared by `analyze`, `demo`, `chart-check` and
// `context`: a song decoded to mono, the spectral analysis of it, and the
// beat tracker's refinement. It prints nothing: the commands announce
// the decoded song between the two stages and report the tracker after.

#include "audio/decode.hpp"
#include "chart/schema.hpp"
#include "core/music.hpp"
#include "meter/refine.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavelark::meter {

/// Decodes `song` to mono for analysis. The decoder stops at 20 minutes and
/// sets `truncated`; `duration_s()` and `sample_rate` are what was decoded.
/// Errors: the decoder's (`Open`, `Decode`, `NoAudio`).
[[nodiscard]] std::expected<audio::AudioData, audio::DecodeError>
decode_for_analysis(const std::filesystem::path& song);

/// The note a command prints before analysing a song the decoder cut at
/// 20 minutes: "note: `{song}` is longer than the analysis cap; only the
/// first part was analyzed".
[[nodiscard]] std::string cap_note(const std::filesystem::path& song);

/// The line announcing the analysis of `audio`: "analyzing {} s of audio at
/// {} Hz…", the duration in whole seconds.
[[nodiscard]] std::string analyzing_line(const audio::AudioData& audio);

/// A song's analysis as every command that charts or checks a song sees it.
struct AnalysedSong {
    core::SongAnalysis analysis;
    /// What the beat tracker did to `analysis` (grid policy).
    Refinement refinement;
    /// The encoder priming a generated chart records: the container's
    /// priming and the timescale it is counted in, or 0 at the decoded rate
    /// when the song has none.
    chart::AudioTrim trim;
};

/// Runs the spectral analyser with its default settings over `audio`, then
/// lets the beat tracker refine the result with the models of `registry`
/// installed under the data folder `data_dir` (none: no model store).
/// Never fails.
[[nodiscard]] AnalysedSong analyze(const audio::AudioData& audio, const ml::Registry& registry,
                                   const std::optional<std::filesystem::path>& data_dir);

/// The tracker's one-line report, without its newline: nothing when it did
/// not run, "meter: {}" with its summary, or "meter: {}; charting without
/// downbeats" with its error.
[[nodiscard]] std::optional<std::string> report_line(const Refinement& outcome);

} // namespace tavelark::meter
