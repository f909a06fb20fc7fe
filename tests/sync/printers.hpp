#pragma once

// Readable failure output for the records the sync tests compare.

#include "core/player.hpp"

#include <ostream>

namespace tavelark::core {

inline void PrintTo(const Player& player, std::ostream* out) {
    *out << render_player(player);
}

} // namespace tavelark::core
