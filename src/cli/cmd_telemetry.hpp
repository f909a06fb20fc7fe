#pragma once

// What the telemetry command bodies share: opening the store their
// `--store` names, and printing a store's failure.

#include "cli/env.hpp"
#include "telemetry/error.hpp"
#include "telemetry/location.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavelark::cli {

/// `telemetry::open_store` in the data folder of `env`, with its failure
/// text and a line feed printed on `env.err`; none then, and the command's
/// status is 2.
[[nodiscard]] std::optional<tavelark::telemetry::OpenStore>
opened_store(const std::optional<std::filesystem::path>& store, const Env& env);

/// Prints a store or analytics failure's text and a line feed on `env.err`;
/// returns 2, the status of a failed command.
[[nodiscard]] std::uint8_t store_failure(const tavelark::telemetry::Error& error, const Env& env);

} // namespace tavelark::cli
