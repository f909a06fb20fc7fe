#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_decode(const DecodeArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("decode", err);
}

} // namespace tavelark::cli
