#pragma once

// A song folder as the commands meet it: the folder a chart lies in, the
// folder's entries, its active chart (the pointer chart-active.json read in
// one place), that chart read through the chart reader, and the song's
// audio file.

#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavelark::chart {

/// The folder a chart path lies in: empty for a bare file name (the working
/// folder), nothing for an empty path or a root, which have no folder.
[[nodiscard]] std::optional<std::filesystem::path> chart_folder(const std::filesystem::path& chart);

/// Why a song folder gave no chart or no audio.
struct SongFolderError {
    enum class Kind : std::uint8_t {
        List,   ///< path, os: "cannot list `{path}`: {os}"
        Legacy, ///< "no `chart.json` — legacy layout, skipped"
        /// chart: the active chart could not be read: "cannot read `{path}`:
        /// {os}" for `Io`, the parser's text alone for `Invalid`, the chart
        /// error's own message for `TooLarge`
        Chart,
        /// chart: the chart's audio path is refused: the chart error's own
        /// message (`AudioPath`, or `Io` when a folder on the way cannot be
        /// examined)
        Audio,
    };
    /// What went wrong.
    Kind kind = Kind::List;
    std::filesystem::path path; ///< List
    core::OsError os;           ///< List
    ChartIoError chart;         ///< Chart, Audio

    /// The text printed, as each kind says.
    [[nodiscard]] std::string message() const;
};

/// The names of the entries of `folder` (hidden ones included, "." and ".."
/// left out, invalid UTF-8 replaced by U+FFFD), in the order the folder
/// yields them; an empty path lists the working folder. A failing read ends
/// the listing and what was read stands. Errors: `List` when the folder
/// cannot be opened.
[[nodiscard]] std::expected<std::vector<std::string>, SongFolderError>
entry_names(const std::filesystem::path& folder);

/// Largest pointer file read, in bytes (1 MiB). The pointer names one
/// chart file in a few dozen bytes; anything near this size is no pointer.
inline constexpr std::uint64_t pointer_size_limit = 1048576;

/// The text of the pointer file `active_pointer_name` in `folder`, read as
/// UTF-8 text from a regular file, links followed: none when it is missing,
/// cannot be read, is not a regular file or is not UTF-8. Errors:
/// `TooLarge` (with the pointer's path) past `pointer_size_limit`.
[[nodiscard]] std::expected<std::optional<std::string>, ChartIoError>
read_pointer(const std::filesystem::path& folder);

/// The file name of the active chart of `folder`, whose entry names are
/// `entries`: `resolve_active` over the text `read_pointer` gives, a
/// pointer past its limit counting as none. Never fails: "chart.json"
/// whenever the pointer is in doubt.
[[nodiscard]] std::string active_chart_name(const std::filesystem::path& folder,
                                            std::span<const std::string> entries);

/// A song folder's active chart, read.
struct ActiveChart {
    /// Its file name, as `active_chart_name` gives it.
    std::string name;
    /// `folder / name`.
    std::filesystem::path path;
    /// The chart as the reader gave it.
    ChartFile chart;
};

/// Reads the active chart of `folder` (entry names `entries`) with
/// `load_chart_file` under the size limit `max_bytes`. Errors: those of
/// `load_chart_file`, for the active chart's path.
[[nodiscard]] std::expected<ActiveChart, ChartIoError>
load_active_chart(const std::filesystem::path& folder, std::span<const std::string> entries,
                  std::uint64_t max_bytes = chart_size_limit);

/// The audio file of `target`: for a folder (links followed), the audio of
/// its active chart, the folder holding "chart.json"; for a chart file (a
/// last component ending in ".json" in any letter case, not counting a
/// leading dot; a trailing "/" or "/." does not hide it), its audio inside
/// its parent (the working folder for a bare name); any other target is
/// taken as the audio itself, unchecked. The chart is read without a size
/// limit; the audio text goes through `resolve_audio_path`. Errors: `List`
/// when the folder cannot be listed, `Legacy` when it holds no
/// "chart.json", `Chart` when the chart cannot be read or parsed, `Audio`
/// when its audio path is refused.
[[nodiscard]] std::expected<std::filesystem::path, SongFolderError>
song_audio(const std::filesystem::path& target);

} // namespace tavelark::chart
