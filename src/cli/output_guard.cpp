#include "cli/output_guard.hpp"

#include "core/sqlite/probe.hpp"

#include <sqlite3.h>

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
    auto checked = database.check(inputs);
    if (!checked) {
        return checked;
    }
    // The stores and the index open their names with URIs allowed: the file
    // such a name opens is guarded too.
    const auto file = core::sqlite::file_of(checked->path(), SQLITE_OPEN_URI);
    if (file && *file != checked->path()) {
        if (auto opened = chart::OutputArg(*file).check(inputs); !opened) {
            return std::unexpected(std::move(opened.error()));
        }
    }
    return checked;
}

} // namespace tavelark::cli
