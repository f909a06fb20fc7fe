#pragma once

// The sync command's own files and the small file operations it uses
// everywhere: JSON files written pretty with sorted keys through a
// temporary file `<stem>.tmp-sync`, the removal of a database with its
// companions, the walk of a folder tree, and this device's settings
// `sync/device.json`:
//
//     { "device": "studio-18bcfe56800", "hub": "nas:tavelark-hub" }
//
// "device" is required; "hub" may be absent or null; other keys are skipped.

#include "core/fs.hpp"
#include "core/json.hpp"
#include "sync/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::sync {

/// This device's sync settings.
struct Config {
    std::string device;             ///< this device's name on the hub
    std::optional<std::string> hub; ///< the hub last used

    friend bool operator==(const Config&, const Config&) = default;
};

/// Field-by-field forms: "device" required, "hub" optional (null when none),
/// each at most once; written with "hub" as null when there is none.
bool read_json(core::json::Reader& reader, Config& config);
void write_json(core::json::Writer& writer, const Config& config);

/// The settings as the JSON value that `write_json_file` writes.
[[nodiscard]] core::json::Value config_value(const Config& config);

/// Reads `sync/device.json` text. Errors: the JSON reader's.
[[nodiscard]] std::expected<Config, core::json::ReadError> parse_config(std::string_view text);

/// The file of this device's sync settings: `<data>/sync/device.json`.
[[nodiscard]] std::filesystem::path config_path(const std::filesystem::path& data);

/// The temporary file a sync writer uses for `target`: its extension
/// replaced by "tmp-sync", or "tmp-sync" added when it has none
/// (`players.json` → `players.tmp-sync`).
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& target);

/// The JSON document in the regular file at `path`; none when it cannot be
/// read as UTF-8 text, is longer than `max_bytes` or does not hold exactly
/// one JSON document.
[[nodiscard]] std::optional<core::json::Value>
read_json_file(const std::filesystem::path& path,
               std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

/// Writes `value` to `path` through `write_atomic`: pretty, two blanks of
/// indentation, object members in ascending byte order of their names (of
/// members repeated under one name the last), no line feed at the end.
/// Errors: as `write_atomic`.
[[nodiscard]] std::expected<void, SyncError> write_json_file(const std::filesystem::path& path,
                                                             const core::json::Value& value);

/// Creates the folder of `path` with its missing parents, writes `bytes` to
/// `temporary_path(path)` and renames that over `path`. Nothing is forced to
/// the disk; a failed write or rename leaves the temporary file. Errors:
/// `File` with the folder, the temporary file or the target (the step that
/// failed) and the system's text.
[[nodiscard]] std::expected<void, SyncError> write_atomic(const std::filesystem::path& path,
                                                          std::string_view bytes);

/// Removes the database file `path` with its "-wal" and "-shm" companions;
/// every failure (a missing file too) is passed over.
void remove_db(const std::filesystem::path& path);

/// Appends to `out` the paths, relative to `root`, of every regular file
/// below `root`/`rel` (`root` itself when `rel` is empty), in listing order,
/// descending into folders. Names beginning with "." and names with the
/// extension "tmp-sync" are skipped, and so are symbolic links, anything
/// else that is neither a folder nor a regular file, and whatever cannot be
/// listed or examined.
void walk(const std::filesystem::path& root, const std::filesystem::path& rel,
          std::vector<std::filesystem::path>& out);

/// A path the program composed, as it is handed to SQLite: unchanged when
/// absolute, else with "./" in front, so that a data folder named like
/// "file:x" is never read as a URI.
[[nodiscard]] std::filesystem::path database_path(const std::filesystem::path& path);

} // namespace tavelark::sync
