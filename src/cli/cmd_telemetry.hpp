#pragma once

// What the telemetry command bodies share: opening the store their
// `--store` names, and printing a store's failure.

#include "cli/commands.hpp"
#include "cli/env.hpp"
#include "telemetry/error.hpp"
#include "telemetry/location.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavelark::cli {

/// The store of a telemetry command: its `--store` through the output guard
/// (`checked_database`), then `telemetry::open_store` in the data folder of
/// `env` for `access` (to write, to do `doing`, as a refusal says). A
/// refusal or a failure has its text and a line feed printed on `env.err`;
/// none then, and the command's status is 2.
[[nodiscard]] std::optional<tavelark::telemetry::OpenStore>
opened_store(const std::optional<Output>& store, const Env& env, tavelark::telemetry::Access access,
             std::string_view doing = "write");

/// Prints a store or analytics failure's text and a line feed on `env.err`;
/// returns 2, the status of a failed command.
[[nodiscard]] std::uint8_t store_failure(const tavelark::telemetry::Error& error, const Env& env);

} // namespace tavelark::cli
