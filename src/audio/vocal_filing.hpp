#pragma once

// Filing one song's vocal chart from what the singing extraction found, and
// the song folders a library run of the vocals command works through.

#include "audio/stems.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::audio::vocal_filing {

/// Files the vocal chart of one song. `name` is the song as the command
/// names it. Ready work builds, checks and writes "{stem}.vocals.json"
/// beside `audio`, with lyric tokens from a usable word-timing file
/// "{stem}.words.json" when there is one, and reports "{name}: {n} notes in
/// {p} phrases, {range}{, words linked}"; instrumental and unclear work is
/// reported without a chart; the failure states give their message.
/// Prints nothing.
[[nodiscard]] std::expected<std::string, std::string>
file_it(const std::filesystem::path& audio, const std::string& name, VocalWork work);

/// The entries of `dir` that are folders (links followed) holding a regular
/// file "chart.json", in listing order; unreadable entries are skipped and
/// an unlistable `dir` gives none. Unlike `core::song_folders` it keeps the
/// listing order and asks for a chart file.
[[nodiscard]] std::vector<std::filesystem::path> folders(const std::filesystem::path& dir);

} // namespace tavelark::audio::vocal_filing
