#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_loudness(const LoudnessArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("loudness", err);
}

} // namespace tavelark::cli
