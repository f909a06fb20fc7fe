#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_awards(const AwardsArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("awards", err);
}

} // namespace tavelark::cli
