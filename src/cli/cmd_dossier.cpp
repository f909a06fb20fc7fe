#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_dossier(const DossierArgs& /*args*/, const Env& env) {
    std::ostream& err = env.err;
    return not_available("dossier", err);
}

} // namespace tavelark::cli
