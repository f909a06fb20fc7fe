#pragma once

// The replacement rule of the side files beside a song's audio (the
// transcription, the vocal chart, the stems manifest): the new text goes to
// a ".part" file beside the target and is renamed over it, so that an
// existing side file is never left half written.

#include "chart/io.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace tavelark::chart {

/// The temporary name used while a side file at `path` is written: its
/// final file name with ".part" appended, in the same folder
/// (song.vocals.json gives song.vocals.json.part). Without a final name,
/// ".part" is added as a new final component.
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& path);

/// Writes `bytes` to `part_path(target)` (created or truncated) and renames
/// it over `target`; no flush to the storage device. Both failures are the
/// `Io` case with `target`. After a failed write the ".part" file may
/// remain; after a failed rename it is removed (a failure to remove it is
/// ignored).
[[nodiscard]] std::expected<void, ChartIoError> save_side_file(const std::filesystem::path& target,
                                                               std::string_view bytes);

} // namespace tavelark::chart
