#pragma once

// Outputs named on the command line next to a chart (the review's
// directives, the design dossier) must never replace a chart file of the
// song: the chart that was read, another version of it, or the pointer.

#include <filesystem>
#include <string>

namespace tavelark::cli {

/// Whether `output` names, as a file (same device and inode, links
/// followed), the chart `chart` or an existing entry of its folder (the
/// working folder when `chart` has no folder part) named "chart.json",
/// "chart-active.json" or a numbered version "chart.v{N}.json". An output
/// that does not exist names none of them.
[[nodiscard]] bool names_chart_file(const std::filesystem::path& output,
                                    const std::filesystem::path& chart);

/// The refusal for such an output: "cannot write `{}`: it is a chart file
/// of the song", the path as given, without a newline.
[[nodiscard]] std::string chart_file_refusal(const std::filesystem::path& output);

} // namespace tavelark::cli
