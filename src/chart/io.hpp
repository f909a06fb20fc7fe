#pragma once

// Chart files on disk: reading with a size limit and an encoding check,
// atomic replacement, and the audio path a chart names.

#include "chart/schema.hpp"
#include "core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavelark::chart {

/// Largest chart file read, in bytes (32 MiB; exactly this size is read).
inline constexpr std::uint64_t chart_size_limit = 33554432;

/// The failure of reading, writing or resolving a chart file (and of the
/// side-file readers and writers that report through it).
struct ChartIoError {
    enum class Kind : std::uint8_t {
        Io,        ///< path, os: "io error on `{path}`: {os}"
        TooLarge,  ///< path, size, limit: "`{path}` is {size} bytes, larger than the {limit} byte
                   ///< limit"
        Invalid,   ///< path, reason: "`{path}` is not a valid chart file: {reason}"
        AudioPath, ///< audio, reason: "audio path `{audio}` is not allowed: {reason}"
    };
    Kind kind = Kind::Io;
    std::filesystem::path path;
    core::OsError os;        ///< Io
    std::uint64_t size = 0;  ///< TooLarge
    std::uint64_t limit = 0; ///< TooLarge
    std::string audio;       ///< AudioPath: the audio text exactly as stored
    std::string reason;      ///< Invalid: the JSON error's text; AudioPath: why

    [[nodiscard]] static ChartIoError io(std::filesystem::path path, core::OsError os);
    [[nodiscard]] std::string message() const;
};

/// The text of a file read under the chart rules (charts and the vocal
/// chart): `TooLarge` past `max_bytes` (the file is then not opened;
/// one that grows meanwhile is read no further than its length when
/// opened), `Io` when it cannot be read, is not a regular file (a FIFO or a
/// device, links followed: "not a regular file") or is not UTF-8 ("stream
/// did not contain valid UTF-8").
[[nodiscard]] std::expected<std::string, ChartIoError>
read_chart_text(const std::filesystem::path& path, std::uint64_t max_bytes = chart_size_limit);

/// Reads and parses a chart file: the errors of `read_chart_text` (with
/// the same `max_bytes`), `Io` when the path holds a NUL byte, `Invalid`
/// when it is not a chart.
[[nodiscard]] std::expected<ChartFile, ChartIoError>
load_chart_file(const std::filesystem::path& path, std::uint64_t max_bytes = chart_size_limit);

/// Writes `chart` in its pretty form (no final newline) through
/// `write_atomic` as process `pid`; a failure is `Io` with `path`.
[[nodiscard]] std::expected<void, ChartIoError> save_chart_file(const std::filesystem::path& path,
                                                                const ChartFile& chart, long pid);

/// Replaces the file at `path` by `bytes`: first removes the temporary
/// files of it that processes no longer running left
/// (`core::remove_dead_temporaries_of`), then writes the temporary file
/// ".{name}.tmp-{pid}" beside it (`pid` is the writing process's id; a
/// symbolic link or a FIFO at that name is refused, never written through),
/// forces it to the storage device, renames it over the target (a link at
/// the target is replaced itself). On any failure the temporary file is
/// removed and the target is left as it was; the first error is returned.
[[nodiscard]] std::expected<void, core::OsError> write_atomic(const std::filesystem::path& path,
                                                              std::string_view bytes, long pid);

/// The temporary name `write_atomic` uses for `path` in process `pid`.
[[nodiscard]] std::filesystem::path atomic_temp_path(const std::filesystem::path& path, long pid);

/// The audio file a chart names, inside the chart's folder (which may be
/// empty: the working folder). Refused with `AudioPath` when the text is
/// blank ("empty path"), absolute ("absolute paths are not allowed"),
/// contains ":" ("`:` is not allowed in audio paths"), has a ".." or root
/// component, or names a folder that symbolic links lead out of the chart's
/// folder ("path must stay inside the chart directory"); the audio file
/// itself may be a link. Backslashes count as slashes. `Io` when the path
/// holds a NUL or a folder on the way cannot be examined.
[[nodiscard]] std::expected<std::filesystem::path, ChartIoError>
resolve_audio_path(const std::filesystem::path& folder, std::string_view audio);

} // namespace tavelark::chart
