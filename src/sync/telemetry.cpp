/*
 * Plans which remote sessions to copy by indexing the local ones by uid and comparing each remote
 * session with its match.
 */
#include "sync/telemetry.hpp"

#include <map>
#include <utility>

namespace tavelark::sync::telemetry {

namespace {

// Pairs compare completeness first: (true, 3) beats (false, 900). Equal pairs lead to no action.
std::pair<bool, std::uint64_t> version_of(const Summary& summary) {
    return {summary.complete, summary.events};
}

} // namespace

std::vector<Action> plan(const std::vector<Summary>& local, const std::vector<Summary>& remote) {
    std::map<std::string, const Summary*> here;
    for (const Summary& summary : local) {
        // Points into `local`, which outlives the map.
        here.insert_or_assign(summary.uid, &summary);
    }
    std::vector<Action> actions;
    for (const Summary& summary : remote) {
        const auto it = here.find(summary.uid);
        if (it == here.end()) {
            actions.push_back({summary.uid, false});
        } else if (version_of(summary) > version_of(*it->second)) {
            actions.push_back({summary.uid, true});
        }
    }
    return actions;
}

} // namespace tavelark::sync::telemetry
