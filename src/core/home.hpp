#pragma once

// Where the user's home and the game's data folder lie. Only `main` asks, once,
// to build the command environment; everything below it is handed the answer.

#include <filesystem>
#include <optional>

namespace tavelark::core {

/// The user's home directory: `HOME` when it is set and not empty, otherwise
/// the home directory recorded for the current user's account when that is
/// not empty, otherwise none.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

/// The game's data directory, `<home>/Library/Application Support/tavelark`
/// on every platform; none without a home directory. Nothing is checked or
/// created.
[[nodiscard]] std::optional<std::filesystem::path> data_dir();

} // namespace tavelark::core
