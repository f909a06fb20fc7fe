#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_history(const HistoryArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("history", err);
}

} // namespace tavelark::cli
