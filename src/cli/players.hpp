#pragma once

#include "core/history.hpp"
#include "core/player.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace tavelark::cli {

/// `<data dir>/players.json`; none without a home directory. Nothing is checked.
[[nodiscard]] std::optional<std::filesystem::path> roster_path();

/// `<data dir>/history.jsonl`; none without a home directory. Nothing is checked.
[[nodiscard]] std::optional<std::filesystem::path> history_path();

/// The game's roster; the empty roster when there is no home directory or
/// the file is missing, unreadable, not UTF-8 or not a roster. Never fails
/// and reports nothing.
[[nodiscard]] core::Roster load_roster();

/// The runs of the game's play history in file order; none when there is
/// no home directory or the file cannot be read as UTF-8 text. Unreadable
/// lines are skipped. Never fails and reports nothing.
[[nodiscard]] std::vector<core::PlayEntry> load_history();

} // namespace tavelark::cli
