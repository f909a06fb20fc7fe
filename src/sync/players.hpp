#pragma once

// Merging two devices' player rosters into one. Every other store refers to
// players by id, so this merge runs first and hands its id remaps to them.

#include "core/player.hpp"
#include "sync/remap.hpp"

#include <string>
#include <vector>

namespace tavelark::sync::players {

/// One roster for both devices.
struct Merged {
    core::Roster roster;
    std::vector<std::string> notes; ///< for the report, in the order produced
    Remap local_remap;              ///< for this device's data
    Remap remote_remap;             ///< for the other device's data
};

/// The newer of two records of one player: the one with the later stamp
/// (`updated_ms`, else `created_ms`); on equal stamps the one whose compact
/// text (`core::render_player`) is smaller in byte order, `a` when the texts
/// are equal.
[[nodiscard]] core::Player newer(const core::Player& a, const core::Player& b);

/// Merges this device's roster `local` with the other device's `remote`.
/// One id held by two people (different `created_ms`) gets the later-created
/// one a new id by the player-id rule; one person under two ids (equal
/// names by `core::same_name`) keeps the id and creation stamp of the record
/// created first and the rest of the newer record. Both cases are noted and
/// recorded in the remap of the side whose id changed. The selection is
/// this device's, remapped; the other device's selection is never used.
[[nodiscard]] Merged merge(const core::Roster& local, const core::Roster& remote);

} // namespace tavelark::sync::players
