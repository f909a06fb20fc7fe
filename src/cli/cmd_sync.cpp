#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_sync(const SyncArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("sync", err);
}

} // namespace tavelark::cli
