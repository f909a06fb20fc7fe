#pragma once

// The vocals command's song folders and the filing of one song's vocal
// chart from what the singing extraction found.

#include "audio/stems.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::cli::vocals {

/// Files the vocal chart of one song. `name` is the song as the command
/// names it. Ready work builds, checks and writes "{stem}.vocals.json"
/// beside `audio`, with lyric tokens from a usable word-timing file
/// "{stem}.words.json" when there is one, and reports "{name}: {n} notes in
/// {p} phrases, {range}{, words linked}"; instrumental and unclear work is
/// reported without a chart; the failure states give their message.
/// Prints nothing.
[[nodiscard]] std::expected<std::string, std::string>
file_it(const std::filesystem::path &audio, const std::string &name, audio::VocalWork work);

/// The entries of `dir` that are folders (links followed) holding a regular
/// file "chart.json", in listing order; unreadable entries are skipped and
/// an unlistable `dir` gives none.
[[nodiscard]] std::vector<std::filesystem::path> folders(const std::filesystem::path &dir);

} // namespace tavelark::cli::vocals
