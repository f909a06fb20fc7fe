#include "cli/commands.hpp"

#include "cli/shots.hpp"

namespace tavelark::cli {

std::uint8_t run_shots(const ShotsArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    // `compare` is the one action.
    const auto& compare = std::get<ShotsCompareArgs>(args.action);
    return shots::run_compare(compare.reference, compare.new_, compare.max_share, out, err);
}

} // namespace tavelark::cli
