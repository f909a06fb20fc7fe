#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_align(const AlignArgs& /*args*/, const Env& env) {
    std::ostream& err = env.err;
    return not_available("align", err);
}

} // namespace tavelark::cli
