#pragma once

// Whether a chart file is fit to be played: every finding, with its place in
// the file. Validation never stops early and never changes the chart.

#include "chart/schema.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::chart {

enum class Severity : std::uint8_t { Error, Warning };

/// One finding. Only errors make a chart unplayable.
struct Issue {
    /// The place in the file: "song.bpm", "charts[hard].notes[12]", ...
    std::string path;
    std::string message;
    Severity severity = Severity::Error;

    /// "{severity}: {path}: {message}", severity as "error" or "warning".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const Issue&, const Issue&) = default;
};

/// "error" or "warning".
[[nodiscard]] std::string_view severity_name(Severity severity) noexcept;

/// Appends the beat-grid findings of `chart` (none without a grid).
void grid_issues(const ChartFile& chart, std::vector<Issue>& issues);

/// Appends the findings of one chart definition; `seen` collects the
/// difficulties met so far (bit per difficulty) to report repeats.
void validate_chart_def(const ChartDef& def, std::uint8_t& seen, std::vector<Issue>& issues);

/// Appends the finding of an audio text that passes the text's checks but
/// whose folder, once symbolic links are followed, lies outside `folder`
/// (the chart's folder): "audio path `{}` leads out of the chart's folder"
/// at "song.audio". Nothing when the folders cannot be examined.
void audio_place_issues(const std::string& audio, const std::filesystem::path& folder,
                        std::vector<Issue>& issues);

/// Whether none of the findings is an error.
[[nodiscard]] bool is_playable(const std::vector<Issue>& issues) noexcept;

} // namespace tavelark::chart
