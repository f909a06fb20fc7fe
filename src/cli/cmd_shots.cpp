#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_shots(const ShotsArgs& args, std::ostream& /*out*/, std::ostream& err) {
    // `compare` is the one action.
    (void)std::get<ShotsCompareArgs>(args.action);
    return not_available("shots compare", err);
}

} // namespace tavelark::cli
