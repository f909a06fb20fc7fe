#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_vocals(const VocalsArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("vocals", err);
}

} // namespace tavelark::cli
