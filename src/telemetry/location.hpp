#pragma once

// Where the game keeps its telemetry inside its data folder.

#include <filesystem>
#include <optional>

namespace tavelark::telemetry {

/// The game's telemetry database, `<data folder>/telemetry.db`; none without
/// a data folder. Looks at nothing on disk.
[[nodiscard]] std::optional<std::filesystem::path>
default_store_path(const std::optional<std::filesystem::path>& data_dir);

/// The game's folder of older per-session logs, `<data folder>/telemetry`;
/// none without a data folder. Looks at nothing on disk.
[[nodiscard]] std::optional<std::filesystem::path>
default_jsonl_dir(const std::optional<std::filesystem::path>& data_dir);

} // namespace tavelark::telemetry
