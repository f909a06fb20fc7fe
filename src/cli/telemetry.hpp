#pragma once

// Where the telemetry commands find the game's telemetry files when no path
// is given, and how they open the store.

#include "cli/env.hpp"
#include "telemetry/store.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

} // namespace tavelark::cli::telemetry
