#pragma once

// The read files that commands gathering recorded sessions (review,
// dossier) hand to the output guard, in the words their refusals use.

#include "chart/output_guard.hpp"

#include <filesystem>
#include <optional>
#include <span>

namespace tavelark::cli {

/// Adds the sessions' sources to `inputs`: the telemetry store's database
/// with its journal files ("a file of the telemetry store"), when the
/// sessions came from it, then each log read ("a session log that was
/// read").
void add_session_sources(chart::RunInputs& inputs,
                         const std::optional<std::filesystem::path>& store,
                         std::span<const std::filesystem::path> logs);

} // namespace tavelark::cli
