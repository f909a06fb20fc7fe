#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_lyrics_eval(const LyricsEvalArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("lyrics-eval", err);
}

} // namespace tavelark::cli
