#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_demo(const DemoArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("demo", err);
}

} // namespace tavelark::cli
