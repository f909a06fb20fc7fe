#pragma once

// The achievements store (`achievements.json`): an object from player key to
// an entry whose "at" maps achievement ids to the Unix millisecond stamp of
// their unlocking; an entry's other members are carried along.

#include "core/json.hpp"
#include "sync/remap.hpp"

#include <cstdint>

namespace tavelark::sync::achievements {

/// The largest document read, in bytes (16 MiB): a stamp takes some 40
/// bytes, and the game knows a few hundred achievements, so even a roster of
/// hundreds of players who unlocked them all stays far below.
inline constexpr std::uint64_t document_size_limit = 16ULL * 1024 * 1024;

/// The number of unlock stamps: the members of every entry's "at" object.
/// 0 when `document` is no object.
[[nodiscard]] std::uint64_t count(const core::json::Value& document);

/// Merges this device's document with the other device's, player keys
/// brought to canonical form by each side's remap. Of one achievement the
/// earliest unlock wins; stamps that are not non-negative integers are left
/// out. Of an entry's other members this device's win. A document that is no
/// object adds nothing.
[[nodiscard]] core::json::Value merge(const core::json::Value& local, const Remap& local_remap,
                                      const core::json::Value& remote, const Remap& remote_remap);

} // namespace tavelark::sync::achievements
