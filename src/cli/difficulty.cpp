/*
 * Lower-cases the typed text first, then looks it up among the difficulty names.
 */
#include "cli/difficulty.hpp"

#include "core/player.hpp"

namespace tavelark::cli {

std::optional<core::Difficulty> parse_difficulty(std::string_view text) {
    return core::difficulty_from_name(core::lower_name(text));
}

} // namespace tavelark::cli
