#pragma once

#include "core/history.hpp"
#include "core/player.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace tavelark::cli {

/// `<data dir>/players.json`; none without a data folder. Nothing is checked.
[[nodiscard]] std::optional<std::filesystem::path>
roster_path(const std::optional<std::filesystem::path>& data_dir);

/// `<data dir>/history.jsonl`; none without a data folder. Nothing is checked.
[[nodiscard]] std::optional<std::filesystem::path>
history_path(const std::optional<std::filesystem::path>& data_dir);

/// The game's roster; the empty roster when there is no data folder or
/// the file is missing, unreadable, not UTF-8 or not a roster. Never fails
/// and reports nothing.
[[nodiscard]] core::Roster load_roster(const std::optional<std::filesystem::path>& data_dir);

/// The runs of the game's play history in file order; none when there is
/// no data folder or the file cannot be read as UTF-8 text. Unreadable
/// lines are skipped. Never fails and reports nothing.
[[nodiscard]] std::vector<core::PlayEntry>
load_history(const std::optional<std::filesystem::path>& data_dir);

} // namespace tavelark::cli
