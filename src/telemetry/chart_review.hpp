#pragma once

// The review of one chart file's difficulty: the chart is read, its track
// built and its recorded sessions gathered, then reviewed (telemetry/review).

#include "chart/convert.hpp"
#include "chart/schema.hpp"
#include "core/os_error.hpp"
#include "telemetry/evidence.hpp"
#include "telemetry/review.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavelark::telemetry::review {

/// Why a chart could not be reviewed.
struct ReviewError {
    enum class Kind : std::uint8_t {
        /// `path`, `io`: "cannot read `{path}`: {the file error's text}"
        UnreadableChart,
        /// `path`, `reason`: "`{path}` is not a chart: {reason}"
        NotAChart,
        /// `difficulty`: "unknown difficulty `{difficulty}` (easy/medium/hard/expert)"
        UnknownDifficulty,
        /// `difficulty`, `reason`: "chart has no playable {difficulty} track: {reason}"
        NoTrack,
        /// `evidence`: its text, then a line "(no sessions recorded yet? play
        /// the song first)"
        NoEvidence,
    };
    Kind kind = Kind::UnreadableChart;
    std::filesystem::path path;
    core::OsError io;
    /// The difficulty as typed.
    std::string difficulty;
    std::string reason;
    EvidenceError evidence;

    /// The display text of the kind, as above, without a final newline: a
    /// text for the terminal, whose paths, difficulty and reasons show as
    /// an outside text does.
    [[nodiscard]] std::string message() const;
};

/// What to review.
struct ReviewRequest {
    std::filesystem::path chart;
    /// The difficulty's name in any letter case.
    std::string difficulty;
    /// The folder of session logs to read instead of the game's sources.
    std::optional<std::filesystem::path> telemetry_dir;
    bool include_autopilot = false;
    ReviewSettings settings;
};

/// A reviewed chart difficulty.
struct ChartReview {
    chart::ChartFile chart;
    /// The difficulty's own lower-case name.
    std::string difficulty;
    std::string chart_hash;
    /// Every gathered session, of any chart version, and their source.
    Evidence evidence;
    /// The song's audio file that the chart names, when its path is
    /// allowed; never read by the review.
    std::optional<std::filesystem::path> audio;
    /// How many gathered sessions are complete (`is_complete`).
    std::uint64_t complete = 0;
    Review review;
};

/// Reads the chart file `request.chart` (at most `chart::chart_size_limit`
/// bytes), builds its track of
/// `request.difficulty` and reviews it against the sessions `sessions_for`
/// gathers (the game's sources in the data folder `data_dir`). Errors, in
/// this order: `UnreadableChart`, `NotAChart`, `UnknownDifficulty`,
/// `NoTrack`, `NoEvidence`.
[[nodiscard]] std::expected<ChartReview, ReviewError>
review_chart(const ReviewRequest& request, const std::optional<std::filesystem::path>& data_dir);

} // namespace tavelark::telemetry::review
