#pragma once

// Every file a command writes at a path the user named (or at a default
// name derived from one) passes one guard first: it must not replace a file
// the run read, nor one of the data folder's own stores, and it must not
// land under a name the game reads as a chart of a song folder, whichever
// folder that is. The path of such an output is
// held by `OutputArg`, which gives it out only as a `CheckedOutput`, after
// the guard said yes: a writer that takes the checked form cannot be handed
// an unchecked path.

#include "core/data_stores.hpp"
#include "core/replace.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::chart {

/// The words a refusal uses for a chart file of the song.
inline constexpr std::string_view chart_file_words = "a chart file of the song";

/// The words a refusal uses for a path inside a song folder of a library.
inline constexpr std::string_view song_folder_words = "inside a song folder of the library";

/// A file the run reads, with the words a refusal names it by ("the song's
/// audio", "a session log that was read").
struct ReadFile {
    std::filesystem::path path{};
    std::string what{};
    /// A SQLite database: its "-wal", "-shm" and "-journal" files beside it
    /// count as read too, beside both its path and its resolved path.
    bool is_database = false;
};

/// What a run read, that its output must not replace.
struct RunInputs {
    /// The data folder's stores (`core::DataStores::of` the command's data
    /// folder), which no output replaces or adds to. Always given: a run
    /// without a data folder gives the stores of none.
    core::DataStores stores;
    /// The store the output is by design: a telemetry store named to be
    /// opened may be the game's own (`core::DataStores::written_by`).
    std::optional<core::DataStore> store_named{};
    /// The chart read, when there is one: it, its note-context side file and
    /// the chart names of its folder that are links leading elsewhere count
    /// as chart files of the song; the chart is taken both as given and with
    /// its links resolved, so the folder guarded is the real one.
    std::optional<std::filesystem::path> chart{};
    /// The other files read, in the order the refusal looks for them.
    std::vector<ReadFile> files{};
    /// A library whose song folders the run reads: the folders in it, links
    /// followed, whose names do not start with ".". An output anywhere
    /// inside one of them is refused with the words `song_folder_words`.
    std::optional<std::filesystem::path> library{};
};

/// Why an output was refused.
struct OutputRefusal {
    std::filesystem::path output{}; ///< as the user gave it
    std::string what{};             ///< the words of the file it names
    bool chart_file = false;        ///< it names a chart file, not one of `RunInputs::files`
    /// The store of the data folder it names, when it names one.
    std::optional<core::DataStore> store{};

    /// Whether the file refused is one the game itself reads: a chart file
    /// or a store of the data folder. Commands that answer a refused input
    /// of the run with 1 answer these with 2.
    [[nodiscard]] bool is_games_file() const { return chart_file || store.has_value(); }

    /// "cannot write `{}`: it is {}", the path as given, without a newline
    /// (shown through `core::Outside`, like any text that holds a path).
    [[nodiscard]] std::string message() const;
};

/// An output path the guard let through: the only form writers take. A
/// file is written at it through the replacement rule (`core::FileReplacement`):
/// the whole file goes to a temporary beside it that is renamed into place,
/// so a run killed half-way leaves the old file or the new one, a file
/// hard-linked under another name keeps its bytes, and a read-only file is
/// refused.
class CheckedOutput {
public:
    /// The path as the user gave it, for messages and for a database that
    /// keeps itself whole.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    /// Starts writing the output piece by piece, by process `pid`; `links`
    /// as `core::FileReplacement::begin` takes them. Errors: as there.
    [[nodiscard]] std::expected<core::FileReplacement, core::OsError>
    begin(std::int64_t pid, core::Links links = core::Links::Follow) const;

    /// Opens the output to append to, created when missing (mode 0666
    /// before the process's file-creation mask): a log whose earlier lines
    /// are never touched, each write landing whole at its end. Errors: the
    /// open's, with the path.
    [[nodiscard]] std::expected<core::FileDescriptor, core::OsError> append() const;

    /// Writes the whole of `bytes` as the output (`begin`, then one write
    /// and the commit). Errors: the step that failed, with the path.
    [[nodiscard]] std::expected<void, core::OsError>
    replace(std::string_view bytes, std::int64_t pid,
            core::Links links = core::Links::Follow) const;

private:
    friend class OutputArg;
    explicit CheckedOutput(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

/// A path named for a file to write, before the guard has seen it.
class OutputArg {
public:
    explicit OutputArg(std::filesystem::path path) : path_(std::move(path)) {}

    /// The output, when writing at it writes none of `inputs`' files, no
    /// store of the data folder and no chart name. Refused, in this order: a
    /// file of `inputs.files` (its own words); a store of `inputs.stores`
    /// but `inputs.store_named` (`core::words` of the store); the chart of `inputs.chart`, its side
    /// file or a chart name of its folder that leads elsewhere; a path whose name, as given or with
    /// its links resolved, is "chart.json", "chart-active.json", a numbered
    /// version "chart.v{N}.json" or the side file "chart.context.json" or
    /// "chart.v{N}.context.json", in any folder, in any ASCII letter case (a
    /// file system that folds case opens the chart under each) and whether
    /// or not it exists (all three with the words `chart_file_words`); a path
    /// inside a song folder of `inputs.library` (`song_folder_words`), the
    /// folders told by device and inode. Paths are compared with their links
    /// resolved (`core::resolve_links`), also when the last target does not
    /// exist yet, and existing files also by device and inode. A path whose
    /// links loop names no read file: nothing can be written through it.
    [[nodiscard]] std::expected<CheckedOutput, OutputRefusal> check(const RunInputs& inputs) const;

    friend bool operator==(const OutputArg&, const OutputArg&) = default;

private:
    std::filesystem::path path_;
};

/// Whether `name` is one the game or the tools read as a chart of a song
/// folder: "chart.json", "chart-active.json", "chart.v{N}.json" or the side
/// file of the plain chart or of a version.
[[nodiscard]] bool is_chart_name(std::string_view name);

} // namespace tavelark::chart
