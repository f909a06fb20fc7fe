#include "cli/commands.hpp"

#include "cli/loudness.hpp"

namespace tavelark::cli {

std::uint8_t run_loudness(const LoudnessArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    if (args.all) {
        return loudness::run_all(args.path, args.write, out, err);
    }
    return loudness::run(args.path, args.write, out, err);
}

} // namespace tavelark::cli
