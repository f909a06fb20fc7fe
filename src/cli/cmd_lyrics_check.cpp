#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_lyrics_check(const LyricsCheckArgs& /*args*/, const Env& env) {
    std::ostream& err = env.err;
    return not_available("lyrics-check", err);
}

} // namespace tavelark::cli
