#pragma once

// The read files that commands gathering recorded sessions (review,
// dossier) hand to the output guard, in the words their refusals use.

#include "chart/output_guard.hpp"

#include <expected>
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

/// A database path named by an option, through the guard with `inputs`
/// (the data folder's stores; a telemetry store may be named as the game's
/// own through `store_named`): refused on a store of the data folder or
/// under a chart's name. The name is the file opened ("file:…" included:
/// no name is read as a URI). A database is kept up to date in place, so it
/// is no input of the run. The checked form holds the name as given, which
/// is what is opened.
[[nodiscard]] std::expected<chart::CheckedOutput, chart::OutputRefusal>
checked_database(const chart::OutputArg& database, const chart::RunInputs& inputs);

} // namespace tavelark::cli
