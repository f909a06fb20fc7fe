#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_chart_check(const ChartCheckArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("chart-check", err);
}

} // namespace tavelark::cli
