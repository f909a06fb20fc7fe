#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_dossier(const DossierArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("dossier", err);
}

} // namespace tavelark::cli
