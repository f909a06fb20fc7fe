#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_set_genre(const SetGenreArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("set-genre", err);
}

} // namespace tavelark::cli
