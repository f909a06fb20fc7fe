#pragma once

// Listening checks of a word-timing file: the song with a click at every
// aligned word, and a sheet of every line and word with its start.

#include "audio/decode.hpp"
#include "lyrics/words.hpp"

#include <string>

namespace tavelark::lyrics {

/// The song with a click (`audio::clicks_over`) at the start of every word
/// of every line, estimated words included; a start that is negative, not
/// finite or past the end gets none. Same length and rate as the song (a
/// rate of at least 1), no priming, not truncated.
[[nodiscard]] audio::AudioData check_track(const audio::AudioData& song,
                                           const Alignment& alignment);

/// One line per aligned line: its number from 1 (at least 3 wide), its
/// start in seconds (3 decimals, 8 wide) in brackets, then each word as
/// "text(start)" with "*" after an estimated word's text, each followed by
/// two spaces; the words, read from a file, shown as the terminal is shown
/// an outside text. After the lines: an empty line and the legend of "*", each
/// line ending in a line feed.
[[nodiscard]] std::string word_sheet(const Alignment& alignment);

} // namespace tavelark::lyrics
