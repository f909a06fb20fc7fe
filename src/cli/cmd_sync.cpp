#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_sync(const SyncArgs& /*args*/, const Env& env) {
    std::ostream& err = env.err;
    return not_available("sync", err);
}

} // namespace tavelark::cli
