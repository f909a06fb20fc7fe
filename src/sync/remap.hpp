#pragma once

// Player ids as the roster merge renumbers them: the map from the ids one
// device's data knows to the merged roster's, and the canonical form of a
// player key, through which the history, ratings and achievements merges carry
// their players over.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tavelark::sync {

/// Player ids that the roster merge gave a new meaning: from the id one
/// device's data knows to the id that now stands for that player. An id
/// without an entry keeps its meaning.
using Remap = std::map<std::uint64_t, std::uint64_t>;

/// The canonical form of a player key of the ratings or the achievements: a
/// key that reads as an unsigned 64-bit decimal number (an optional leading
/// "+", then one or more digits, no overflow) becomes the id `remap` gives
/// that number, or the number itself, in plain decimal ("+7" and "007" both
/// give "7"); any other key is kept as it is.
[[nodiscard]] std::string canonical_player_key(std::string_view key, const Remap& remap);

} // namespace tavelark::sync
