#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_lyrics_eval(const LyricsEvalArgs& /*args*/, const Env& env) {
    std::ostream& err = env.err;
    return not_available("lyrics-eval", err);
}

} // namespace tavelark::cli
