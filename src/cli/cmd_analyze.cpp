#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_analyze(const AnalyzeArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("analyze", err);
}

} // namespace tavelark::cli
