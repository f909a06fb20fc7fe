#include "cli/output_guard.hpp"

namespace tavelark::cli {

void add_session_sources(chart::RunInputs& inputs,
                         const std::optional<std::filesystem::path>& store,
                         std::span<const std::filesystem::path> logs) {
    if (store) {
        inputs.files.push_back(
            {.path = *store, .what = "a file of the telemetry store", .is_database = true});
    }
    for (const std::filesystem::path& log : logs) {
        inputs.files.push_back({.path = log, .what = "a session log that was read"});
    }
}

std::expected<chart::CheckedOutput, chart::OutputRefusal>
checked_database(const chart::OutputArg& database, const chart::RunInputs& inputs) {
    // The stores and the index open a name as the file of that name, never
    // as a URI: the name checked is the file opened.
    return database.check(inputs);
}

} // namespace tavelark::cli
