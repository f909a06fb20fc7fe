#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_review(const ReviewArgs& /*args*/, const Env& env) {
    std::ostream& err = env.err;
    return not_available("review", err);
}

} // namespace tavelark::cli
