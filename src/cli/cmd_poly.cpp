#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_poly(const PolyArgs& /*args*/, const Env& env) {
    std::ostream& err = env.err;
    return not_available("poly", err);
}

} // namespace tavelark::cli
