#pragma once

// Timed lyrics found beside a song's audio: LRC files and the word-timing file
// "{stem}.words.json", each read within its size limit, and the ends of lines
// and words worked out where the files leave them open. The library and the
// vocal filing read lyrics through here.

#include "core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::chart {

/// The time span of one character of a word, in seconds.
struct CharSpan {
    double start_s = 0.0;
    double end_s = 0.0;

    friend bool operator==(const CharSpan&, const CharSpan&) = default;
};

/// One timed word of a lyric line.
struct LyricWord {
    std::string text;
    /// One span per character of `text`, or empty.
    std::vector<CharSpan> chars;
    /// Seconds.
    double start_s = 0.0;
    double end_s = 0.0;
};

/// One timed line of lyrics.
struct LyricLine {
    /// At most 200 characters.
    std::string text;
    /// Timed words, possibly none.
    std::vector<LyricWord> words;
    /// Seconds.
    double start_s = 0.0;
    double end_s = 0.0;
};

/// Timed lines sorted by start (equal starts keep their reading order).
using Lyrics = std::vector<LyricLine>;

/// Most lines read from one file.
inline constexpr std::size_t max_lyric_lines = 2000;
/// Most words read per line of a word-timing file.
inline constexpr std::size_t max_words_per_line = 200;
/// Line texts are cut to this many characters.
inline constexpr std::size_t max_line_chars = 200;
/// Largest word-timing file read, in bytes.
inline constexpr std::uintmax_t max_words_file_bytes = 4194304;
/// Largest LRC file read, in bytes.
inline constexpr std::uintmax_t max_lrc_file_bytes = 1048576;
/// The word-timing file's format tag.
inline constexpr std::string_view words_schema = "tavelark.lyrics/1";

/// The text of a lyrics file (LRC, plain lyrics or a word-timing file):
/// the regular file at `path`, at most `max_bytes`, as UTF-8 text without
/// a leading byte-order mark, which editors put there and which would
/// otherwise cling to the first line. Every lyrics reader reads through
/// here. Errors: as `core::read_regular_text`.
[[nodiscard]] std::expected<std::string, core::OsError>
read_lyrics_text(const std::filesystem::path& path, std::uint64_t max_bytes);

/// Reads "m:s" (unsigned whole minutes, decimal seconds 0 <= s < 60) as
/// seconds; nothing when malformed or beyond 86400 s.
[[nodiscard]] std::optional<double> parse_timestamp(std::string_view text);

/// Collapses every run of whitespace to one space and trims both ends.
[[nodiscard]] std::string normalize_spaces(std::string_view text);

/// True when the text holds no letter and no digit (empty text included).
[[nodiscard]] bool is_instrumental_marker(std::string_view text);

/// Sets every line's end from the next line's start and the line's last
/// timed moment (plus 8 s), closes the last word at the line's end and keeps
/// every word and character span inside its bounds. `lines` must be sorted
/// by start. A word end of +infinity is an open end.
void resolve_ends(std::vector<LyricLine>& lines);

/// Reads LRC text: line stamps, an optional "[offset:ms]" tag and optional
/// "<m:s>" word stamps. Possibly empty.
[[nodiscard]] Lyrics parse_lrc(std::string_view text);

/// Reads the text of a word-timing file; nothing when it does not parse, has
/// another format tag or keeps no line.
[[nodiscard]] std::optional<Lyrics> parse_words_json(std::string_view text);

/// Reads a word-timing file; nothing when it is missing, larger than 4 MiB,
/// not UTF-8 or unusable.
[[nodiscard]] std::optional<Lyrics> load_words_file(const std::filesystem::path& path);

/// Reads an LRC file; nothing when it is missing, larger than 1 MiB, not
/// UTF-8 or holds no line.
[[nodiscard]] std::optional<Lyrics> load_lyrics_file(const std::filesystem::path& path);

/// The first usable of: the audio path with the extension "words.json", the
/// audio path with "lrc", the other path with "lrc".
[[nodiscard]] std::optional<Lyrics> lyrics_beside(const std::filesystem::path& audio,
                                                  const std::filesystem::path& other);

/// True when any of the three paths of `lyrics_beside` is a regular file
/// (links followed); nothing is read.
[[nodiscard]] bool lyrics_exist_beside(const std::filesystem::path& audio,
                                       const std::filesystem::path& other);

/// True when the word-timing file reads and at least one line keeps a word.
[[nodiscard]] bool alignment_is_word_level(const std::filesystem::path& path);

} // namespace tavelark::chart
