#include "sync/players.hpp"

#include "core/player.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace tavelark::sync::players {

namespace {

using core::Player;

std::uint64_t stamp_of(const Player& player) {
    return player.updated_ms.value_or(player.created_ms);
}

bool created_before(const Player& a, const Player& b) {
    return std::pair(a.created_ms, a.id) < std::pair(b.created_ms, b.id);
}

struct Sided {
    Player player;
    bool is_remote = false;
};

} // namespace

Player newer(const Player& a, const Player& b) {
    const std::uint64_t stamp_a = stamp_of(a);
    const std::uint64_t stamp_b = stamp_of(b);
    if (stamp_a != stamp_b) {
        return stamp_a > stamp_b ? a : b;
    }
    return core::render_player(a) <= core::render_player(b) ? a : b;
}

Merged merge(const core::Roster& local, const core::Roster& remote) {
    Merged out;
    std::vector<Player> mine = local.players;
    std::vector<Player> theirs = remote.players;
    std::vector<std::string> fold_notes;

    // A new id avoids every id either roster came with and every id already
    // handed out here.
    std::vector<std::uint64_t> in_use;
    in_use.reserve(mine.size() + theirs.size());
    for (const Player& p : mine) {
        in_use.push_back(p.id);
    }
    for (const Player& p : theirs) {
        in_use.push_back(p.id);
    }

    // The first of this device's players with each id.
    std::unordered_map<std::uint64_t, std::size_t> mine_by_id;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        mine_by_id.emplace(mine[i].id, i);
    }
    for (Player& r : theirs) {
        const auto found = mine_by_id.find(r.id);
        if (found == mine_by_id.end() || mine[found->second].created_ms == r.created_ms) {
            continue;
        }
        const auto l = mine.begin() + static_cast<std::ptrdiff_t>(found->second);
        const bool remote_later = r.created_ms > l->created_ms;
        Player& later = remote_later ? r : *l;
        Remap& remap = remote_later ? out.remote_remap : out.local_remap;
        const std::uint64_t old_id = later.id;
        const std::uint64_t new_id = core::player_id(later.name, later.created_ms, in_use);
        in_use.push_back(new_id);
        later.id = new_id;
        remap.insert_or_assign(old_id, new_id);
        out.notes.push_back(fmt::format("players: id {} named two people; \"{}\" is now {}", old_id,
                                        core::escape_controls(later.name), new_id));
    }

    std::vector<Sided> all;
    all.reserve(mine.size() + theirs.size());
    for (Player& p : mine) {
        all.push_back({std::move(p), false});
    }
    for (Player& p : theirs) {
        all.push_back({std::move(p), true});
    }
    // Stable: at equal keys this device's record stays first.
    std::ranges::stable_sort(all, created_before, &Sided::player);

    // Each record meets the first merged player with its id or its name
    // (`core::same_name`): looked up by id, and by the lower-case name in
    // the places of the merged players that bear it now, so that a roster of
    // thousands merges in n log n rather than by comparing every pair.
    std::vector<Player> merged;
    std::unordered_map<std::uint64_t, std::size_t> merged_by_id;
    std::unordered_map<std::string, std::set<std::size_t>> merged_by_name;
    std::vector<std::string> merged_names;
    for (const Sided& entry : all) {
        const Player& r = entry.player;
        std::string lowered = core::lower_name(r.name);
        std::size_t at = merged.size();
        if (const auto by_id = merged_by_id.find(r.id); by_id != merged_by_id.end()) {
            at = by_id->second;
        }
        if (const auto by_name = merged_by_name.find(lowered);
            by_name != merged_by_name.end() && !by_name->second.empty()) {
            at = std::min(at, *by_name->second.begin());
        }
        if (at == merged.size()) {
            merged_by_id.emplace(r.id, at);
            merged_by_name[lowered].insert(at);
            merged_names.push_back(std::move(lowered));
            merged.push_back(r);
            continue;
        }
        const auto m = merged.begin() + static_cast<std::ptrdiff_t>(at);
        if (m->id == r.id) {
            *m = newer(*m, r);
            // The newer record's name may be another one.
            if (std::string now = core::lower_name(m->name); now != merged_names[at]) {
                merged_by_name[merged_names[at]].erase(at);
                merged_by_name[now].insert(at);
                merged_names[at] = std::move(now);
            }
            continue;
        }
        // One person under two ids. The id r had on its device leads straight
        // to the survivor, also when r was re-numbered above.
        Remap& remap = entry.is_remote ? out.remote_remap : out.local_remap;
        std::uint64_t key = r.id;
        for (const auto& [old_id, new_id] : remap) {
            if (new_id == r.id) {
                key = old_id;
                break;
            }
        }
        remap.insert_or_assign(key, m->id);
        fold_notes.push_back(
            fmt::format("players: \"{}\" exists on both devices; {} merged into {}",
                        core::escape_controls(r.name), r.id, m->id));
        const std::uint64_t id = m->id;
        const std::uint64_t created_ms = m->created_ms;
        *m = newer(*m, r);
        m->id = id;
        m->created_ms = created_ms;
    }
    std::ranges::stable_sort(merged, created_before);

    std::uint64_t next_id = std::max(local.next_id, remote.next_id);
    for (const Player& p : merged) {
        // An id at the very top of the range leaves no room above it.
        const std::uint64_t above =
            p.id == std::numeric_limits<std::uint64_t>::max() ? p.id : p.id + 1;
        next_id = std::max(next_id, above);
    }

    out.roster.next_id = next_id;
    out.roster.adopted = local.adopted || remote.adopted;
    if (local.selected) {
        const auto it = out.local_remap.find(*local.selected);
        out.roster.selected = it == out.local_remap.end() ? *local.selected : it->second;
    } else if (local.players.empty() && !merged.empty()) {
        out.roster.selected = merged.front().id;
    }
    out.roster.players = std::move(merged);
    out.notes.insert(out.notes.end(), std::make_move_iterator(fold_notes.begin()),
                     std::make_move_iterator(fold_notes.end()));
    return out;
}

} // namespace tavelark::sync::players
