#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_context(const ContextArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("context", err);
}

} // namespace tavelark::cli
