#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_poly(const PolyArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("poly", err);
}

} // namespace tavelark::cli
