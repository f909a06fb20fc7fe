#include "cli/commands.hpp"
#include "cli/difficulty.hpp"

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_chart_check(const ChartCheckArgs& args, std::ostream& /*out*/,
                             std::ostream& err) {
    // The difficulty is checked before any file is touched.
    auto difficulty = parse_difficulty(args.difficulty);
    if (!difficulty) {
        err << "unknown difficulty `" << args.difficulty << "`\n";
        return 2;
    }
    return not_available("chart-check", err);
}

} // namespace tavelark::cli
