#pragma once

// Where the game keeps its career files in its data folder, and their
// forgiving loaders.

#include "core/history.hpp"
#include "core/player.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tavelark::core {

/// The largest roster read, in bytes (16 MiB): a roster of players is a few
/// KiB; anything near this is not one.
inline constexpr std::uint64_t roster_size_limit = 16777216;

/// The largest play history read, in bytes (256 MiB): about a million runs,
/// far past any one player's years of play.
inline constexpr std::uint64_t history_size_limit = 268435456;

/// `<data_dir>/players.json`. Nothing is checked.
[[nodiscard]] std::filesystem::path roster_path(const std::filesystem::path& data_dir);

/// `<data_dir>/history.jsonl`. Nothing is checked.
[[nodiscard]] std::filesystem::path history_path(const std::filesystem::path& data_dir);

/// The game's roster in `data_dir`; the empty roster when the file is
/// missing, unreadable, not a regular file, longer than
/// `roster_size_limit`, not UTF-8 or not a roster. Never fails and reports
/// nothing.
[[nodiscard]] Roster load_roster(const std::filesystem::path& data_dir);

/// The runs of the game's play history in `data_dir`, in file order; none
/// when the file cannot be read as UTF-8 text (not a regular file, or
/// longer than `history_size_limit`, included). Unreadable lines are
/// skipped. Never fails and reports nothing.
[[nodiscard]] std::vector<PlayEntry> load_history(const std::filesystem::path& data_dir);

} // namespace tavelark::core
