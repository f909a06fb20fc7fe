#pragma once

// Outputs named on the command line next to a chart (the review's
// directives, the design dossier) must never replace a file the run read:
// a chart file of the song (the chart that was read, another version of it,
// or the pointer), the song's audio, the telemetry store with its journal
// files, or a session log.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

/// What a run read, that its output must not replace.
struct RunInputs {
    /// The chart read; its folder's chart files count as read.
    std::filesystem::path chart;
    /// The song's audio file, when the chart names one.
    std::optional<std::filesystem::path> audio;
    /// The telemetry store's database file, when the sessions came from it
    /// (its "-wal", "-shm" and "-journal" files beside it count as read too).
    std::optional<std::filesystem::path> store;
    /// The log files the sessions came from.
    std::span<const std::filesystem::path> logs;
};

/// Which read file an output names.
enum class ReadFile : std::uint8_t {
    Chart, ///< "it is a chart file of the song"
    Audio, ///< "it is the song's audio"
    Store, ///< "it is a file of the telemetry store"
    Log,   ///< "it is a session log that was read"
};

/// The read file of `inputs` that `output` names as a file (same device and
/// inode, links followed), checked in the order of `ReadFile`: a chart file
/// as `names_chart_file` says, the audio, a database file or its journal
/// file, a log. A journal file beside the database is also named when it
/// does not exist yet: by its name in the database's folder. None when
/// `output` names none of them.
[[nodiscard]] std::optional<ReadFile> read_file_named(const std::filesystem::path& output,
                                                      const RunInputs& inputs);

/// The refusal for an output naming `file`: "cannot write `{}`: " and the
/// text of `ReadFile`, the path as given, without a newline.
[[nodiscard]] std::string read_file_refusal(const std::filesystem::path& output, ReadFile file);

} // namespace tavelark::cli
