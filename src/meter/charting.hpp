#pragma once

// Charting an analysed song: the generator's chart, checked against its own
// validation, written with its note-context side file beside it.

#include "chart/generate.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "chart/validate.hpp"
#include "core/os_error.hpp"
#include "meter/song.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::meter {

/// Why a generated chart was not written.
struct ChartingError {
    enum class Kind : std::uint8_t {
        Invalid, ///< the chart failed its own validation; `issues` holds every finding
        Write,   ///< the chart file could not be written; `write` says why
    };
    Kind kind = Kind::Invalid;
    std::vector<chart::Issue> issues;
    chart::ChartIoError write;

    /// "generated chart failed its own validation — this is a bug:" with one
    /// "  {issue}" line per finding, or "cannot write chart: {}"; the texts
    /// from outside in it are escaped for the terminal.
    [[nodiscard]] std::string message() const;
};

/// A chart that was written.
struct GeneratedChart {
    chart::ChartFile chart;
    /// The side file's path, or why it could not be written (the chart
    /// stands without it).
    std::expected<std::filesystem::path, core::OsError> context;
};

/// Generates the chart of `song` with `meta`, records the song's trim, and
/// writes it to `path` with its note-context side file. A chart with any
/// error finding is refused (`Invalid`) before anything is written. `pid`
/// names the chart's temporary file (`chart::write_atomic`).
[[nodiscard]] std::expected<GeneratedChart, ChartingError>
write_generated_chart(const AnalyzedSong& song, const chart::GenerateMeta& meta,
                      const std::filesystem::path& path, long pid);

} // namespace tavelark::meter
