#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_inspect(const InspectArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("inspect", err);
}

} // namespace tavelark::cli
