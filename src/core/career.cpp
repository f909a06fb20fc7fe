#include "core/career.hpp"

#include "core/fs.hpp"

namespace tavelark::core {

std::filesystem::path roster_path(const std::filesystem::path& data_dir) {
    return data_dir / "players.json";
}

std::filesystem::path history_path(const std::filesystem::path& data_dir) {
    return data_dir / "history.jsonl";
}

Roster load_roster(const std::filesystem::path& data_dir) {
    const auto text = read_regular_text(roster_path(data_dir), roster_size_limit);
    if (!text) {
        return {};
    }
    return parse_roster(*text).value_or(Roster{});
}

std::vector<PlayEntry> load_history(const std::filesystem::path& data_dir) {
    const auto text = read_regular_text(history_path(data_dir), history_size_limit);
    if (!text) {
        return {};
    }
    return parse_log(*text);
}

} // namespace tavelark::core
