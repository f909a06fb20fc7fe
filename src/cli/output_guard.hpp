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

/// Whether writing at `output` would write a chart file of the song of
/// `chart`: the chart `chart` itself or its note-context side file, or, in
/// its folder (the working folder when `chart` has no folder part), a file
/// named "chart.json", "chart-active.json", a numbered version
/// "chart.v{N}.json" or the side file "chart.context.json" or
/// "chart.v{N}.context.json", whether or not it exists. Both sides are
/// compared with their links resolved (`core::resolve_links`), also when
/// the last target does not exist yet, and an existing file also by device
/// and inode. An output whose links loop names none of them.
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

/// The read file of `inputs` that writing at `output` would write, checked
/// in the order of `ReadFile`: a chart file as `names_chart_file` says, the
/// audio, the database or one of its journal files, a log. Compared as
/// `names_chart_file` compares, so a link (or a chain of them, or a link to
/// a folder) leading to a journal file that does not exist yet names it
/// too. None when `output` names none of them.
[[nodiscard]] std::optional<ReadFile> read_file_named(const std::filesystem::path& output,
                                                      const RunInputs& inputs);

/// The refusal for an output naming `file`: "cannot write `{}`: " and the
/// text of `ReadFile`, the path as given, without a newline.
[[nodiscard]] std::string read_file_refusal(const std::filesystem::path& output, ReadFile file);

} // namespace tavelark::cli
