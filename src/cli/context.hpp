#pragma once

// The `context` command: the note-context side files of a chart's versions,
// for one chart or for every song folder of a songs directory.

#include "chart/context.hpp"
#include "chart/schema.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace tavelark::cli::context {

/// Writes the side files of every numbered version in the chart's folder
/// (sorted by path), then of the chart itself when it is not one of them,
/// all from one analysis of the chart's audio. Returns "{} version(s), {}
/// note context(s)", or the one-line reason it stopped: "a chart needs a
/// folder", the chart reader's message, the audio path's refusal, "cannot
/// decode `{}`: {}" or "cannot write beside `{}`: {}" (side files written
/// before that stay). The beat tracker's line, if any, goes to `err`.
[[nodiscard]] std::expected<std::string, std::string> build(const std::filesystem::path &chart,
                                                            std::ostream &err);

/// `context <chart>`: "{path}: {summary}" on `out` and 0, or "{path}:
/// {error}" on `err` and 1.
[[nodiscard]] std::uint8_t run_one(const std::filesystem::path &chart, std::ostream &out,
                                   std::ostream &err);

/// `context --all <songs>`: builds each song folder from its `any_chart`,
/// in path order, one line per folder, then an empty line and the count
/// line. 2 when the directory cannot be listed, 1 when a folder failed, else 0.
[[nodiscard]] std::uint8_t run_all(const std::filesystem::path &songs, std::ostream &out,
                                   std::ostream &err);

/// One chart of a song folder with the side file that belongs to it.
struct LibraryChart {
    std::filesystem::path path;
    chart::ChartContext context;
};

/// The charts of a song folder that carry a matching side file, sorted by
/// path: every `chart_candidates` entry that reads as a chart and whose
/// side file `load_context` accepts; the others are passed over silently.
[[nodiscard]] std::vector<LibraryChart> load_library(const std::filesystem::path &folder);

} // namespace tavelark::cli::context
