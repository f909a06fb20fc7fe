#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_align(const AlignArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("align", err);
}

} // namespace tavelark::cli
