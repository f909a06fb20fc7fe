#pragma once

// Where the telemetry commands find the game's telemetry files when no path
// is given, and how they open the store.

#include "cli/env.hpp"
#include "cli/review.hpp"
#include "telemetry/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::cli::telemetry {

/// The game's telemetry database, `<data folder>/telemetry.db`; none without
/// a data folder. Looks at nothing on disk.
[[nodiscard]] std::optional<std::filesystem::path> default_store_path(const Env& env);

/// The game's folder of older per-session logs, `<data folder>/telemetry`;
/// none without a data folder. Looks at nothing on disk.
[[nodiscard]] std::optional<std::filesystem::path> default_jsonl_dir(const Env& env);

/// An open store and the path it was opened at.
struct OpenStore {
    tavelark::telemetry::Store store;
    std::filesystem::path path;
};

/// Opens (creating it and its folders, and migrating) the store at `store`,
/// else at `default_store_path`. Errors, as the text to print: "no data
/// directory on this platform; pass --store" when there is neither, else the
/// store's error text.
[[nodiscard]] std::expected<OpenStore, std::string>
open(const std::optional<std::filesystem::path>& store, const Env& env);

/// `open`, with its failure text and a line feed printed on `env.err`;
/// none then, and the command's status is 2.
[[nodiscard]] std::optional<OpenStore> opened(const std::optional<std::filesystem::path>& store,
                                              const Env& env);

/// Prints a store or analytics failure's text and a line feed on `env.err`;
/// returns 2, the status of a failed command.
[[nodiscard]] std::uint8_t failure(const tavelark::telemetry::Error& error, const Env& env);

/// The recorded sessions of one chart difficulty, and the source they came
/// from.
struct Evidence {
    std::vector<review::Session> sessions;
    /// The source's path, as text: the log folder or the database file.
    std::string source;
};

/// The recorded sessions whose title and artist equal `title` and `artist`
/// byte for byte and whose difficulty name equals `difficulty` lower-cased,
/// from the first source that applies: the log folder `telemetry_dir`
/// (`from_dir`); else the game's store when `default_store_path` names an
/// existing regular file (opened read-write, so an older schema is brought
/// up to date; sessions newest first, converted to the log form); else the
/// game's log folder `default_jsonl_dir`. Sessions of every chart version
/// and autopilot sessions are all returned. Errors, as the text to print:
/// `from_dir`'s, the store's message (nothing else is tried then), or "no
/// data directory on this platform; pass --telemetry-dir".
[[nodiscard]] std::expected<Evidence, std::string>
sessions_for(std::string_view title, std::string_view artist, std::string_view difficulty,
             const std::optional<std::filesystem::path>& telemetry_dir, const Env& env);

/// The sessions of the log files in `dir` (names whose text after the last
/// dot, a dot that is not the name's first character, is exactly "jsonl")
/// whose header names `title`, `artist` and `difficulty` lower-cased, each
/// byte for byte, in listing order. A file that is not a regular file,
/// cannot be read or does not parse is passed over silently. Errors:
/// "cannot read `{dir}`: {system error}" when the folder cannot be listed.
[[nodiscard]] std::expected<std::vector<review::Session>, std::string>
from_dir(const std::filesystem::path& dir, std::string_view title, std::string_view artist,
         std::string_view difficulty);

} // namespace tavelark::cli::telemetry
