#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_validate(const ValidateArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("validate", err);
}

} // namespace tavelark::cli
