#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_stats(const StatsArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("stats", err);
}

} // namespace tavelark::cli
