/*
 * Loads the player roster and the play history from two files in the data folder; each loader asks
 * its path function first and turns a missing folder or unreadable file into an empty result.
 */
#include "cli/players.hpp"

#include "cli/career_files.hpp"

namespace tavelark::cli {

std::optional<std::filesystem::path>
roster_path(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return *data_dir / "players.json";
}

std::optional<std::filesystem::path>
history_path(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return *data_dir / "history.jsonl";
}

core::Roster load_roster(const std::optional<std::filesystem::path>& data_dir) {
    const auto path = roster_path(data_dir);
    if (!path) {
        return {};
    }
    const auto text = read_text(*path);
    if (!text) {
        return {};
    }
    // Text that does not parse gives the same empty roster as a missing file, so callers cannot
    // tell the two apart.
    return core::parse_roster(*text).value_or(core::Roster{});
}

std::vector<core::PlayEntry> load_history(const std::optional<std::filesystem::path>& data_dir) {
    const auto path = history_path(data_dir);
    if (!path) {
        return {};
    }
    const auto text = read_text(*path);
    if (!text) {
        return {};
    }
    return core::parse_log(*text);
}

} // namespace tavelark::cli
