#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_players(const PlayersArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("players", err);
}

} // namespace tavelark::cli
