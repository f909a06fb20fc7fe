#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_review(const ReviewArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("review", err);
}

} // namespace tavelark::cli
