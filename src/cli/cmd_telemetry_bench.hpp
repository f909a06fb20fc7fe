#pragma once

// `telemetry bench`: fills a throwaway store with synthetic sessions, times
// the writing and six report queries, and prints the figures.

#include "cli/commands.hpp"
#include "cli/env.hpp"

#include <cstdint>

namespace tavelark::cli {

/// Builds a new store at `--store`, else at
/// "tavelark-telemetry-bench-{pid}.db" in the temporary folder, fills and
/// measures it, prints the summary and the query table, and deletes the
/// store's files again unless `--keep`. A `--store` where the path, its
/// "-wal" or its "-shm" file exists is refused before anything is opened
/// or deleted. Status 0, or 2 after a refusal or a store error (after a
/// failed fill the files stay).
[[nodiscard]] std::uint8_t run_telemetry_bench(const TelemetryBenchArgs& args, const Env& env);

} // namespace tavelark::cli
