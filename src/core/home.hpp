#pragma once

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
