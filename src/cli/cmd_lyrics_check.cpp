#include "cli/commands.hpp"

namespace tavelark::cli {

std::uint8_t run_lyrics_check(const LyricsCheckArgs& /*args*/, std::ostream& /*out*/, std::ostream& err) {
    return not_available("lyrics-check", err);
}

} // namespace tavelark::cli
