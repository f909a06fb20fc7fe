#include "cli/players.hpp"

#include "cli/career_files.hpp"
#include "core/home.hpp"

namespace tavelark::cli {

std::optional<std::filesystem::path> roster_path() {
    auto dir = core::data_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "players.json";
}

std::optional<std::filesystem::path> history_path() {
    auto dir = core::data_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "history.jsonl";
}

core::Roster load_roster() {
    const auto path = roster_path();
    if (!path) {
        return {};
    }
    const auto text = read_text(*path);
    if (!text) {
        return {};
    }
    return core::parse_roster(*text).value_or(core::Roster{});
}

std::vector<core::PlayEntry> load_history() {
    const auto path = history_path();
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
