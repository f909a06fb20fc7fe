#pragma once

// How the telemetry command bodies open the store their `--store` names,
// and how they print a store's failure.

#include "cli/env.hpp"
#include "telemetry/error.hpp"
#include "telemetry/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavelark::cli {

/// An open store and the path it was opened at.
struct OpenStore {
    tavelark::telemetry::Store store;
    std::filesystem::path path;
};

/// Opens (creating it and its folders, and migrating) the store at `store`,
/// else at the game's store in the data folder. Errors, as the text to
/// print: "no data directory on this platform; pass --store" when there is
/// neither, else the store's error text.
[[nodiscard]] std::expected<OpenStore, std::string>
open_store(const std::optional<std::filesystem::path>& store, const Env& env);

/// `open_store`, with its failure text and a line feed printed on
/// `env.err`; none then, and the command's status is 2.
[[nodiscard]] std::optional<OpenStore>
opened_store(const std::optional<std::filesystem::path>& store, const Env& env);

/// Prints a store or analytics failure's text and a line feed on `env.err`;
/// returns 2, the status of a failed command.
[[nodiscard]] std::uint8_t store_failure(const tavelark::telemetry::Error& error, const Env& env);

} // namespace tavelark::cli
