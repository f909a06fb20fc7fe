#pragma once

// What a song folder holds, as the library sees it: the gatherers of one
// folder's facts (its audio file's fingerprint, sound and loudness side
// file, the lyrics beside it, the names that can be charts), and songs
// grouped across folders by the fingerprint of their audio file. Every
// gatherer answers none (or false) when its source is missing or
// unreadable; none reports anything.

#include "audio/decode.hpp"
#include "audio/features.hpp"
#include "chart/lyrics.hpp"
#include "core/file_descriptor.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::library::folder {

/// Size of the one buffer a fingerprint streams a file through, bytes.
inline constexpr std::size_t fingerprint_buffer_bytes = 65536;

/// The FNV-1a 64 hash of a file's bytes and its length.
struct Fingerprint {
    std::uint64_t hash = 0;
    std::uint64_t length = 0;

    bool operator==(const Fingerprint&) const = default;
};

/// The fingerprint of the regular file at `path` (links followed), a song's
/// audio. None when it cannot be opened, is anything but a regular file (a
/// FIFO or a device is refused before it could block or run on without end),
/// is past `audio::audio_file_size_limit` or a read fails.
[[nodiscard]] std::optional<Fingerprint> fingerprint(const std::filesystem::path& path);

/// The fingerprint of what `file` reads from its current position to its
/// end. None when a read fails.
[[nodiscard]] std::optional<Fingerprint> fingerprint(const core::FileDescriptor& file);

/// The fingerprint text "fnv1a64:{hash:016x}:{length}": 16 lower-case
/// hexadecimal digits, then the length in decimal.
[[nodiscard]] std::string fingerprint_text(const Fingerprint& print);

/// The facts of an audio file's loudness side file.
struct LoudnessFacts {
    /// The audio's byte count.
    std::uint64_t size_bytes = 0;
    double duration_s = 0.0;
    std::optional<double> sounding_s;
    std::optional<double> loudness_lufs;
    std::optional<double> loudness_range_lu;
    std::uint32_t sample_rate = 0;
    std::optional<std::uint32_t> bitrate_kbps;
    /// Present when the channel count fits 16 bits.
    std::optional<std::uint16_t> channels;
    bool lossy = false;

    bool operator==(const LoudnessFacts&) const = default;
};

/// The loudness facts of the side file beside `audio`; none when it is
/// missing, not a regular file or not a valid report.
[[nodiscard]] std::optional<LoudnessFacts> read_loudness_facts(const std::filesystem::path& audio);

/// The facts of the lyrics beside an audio file.
struct LyricFacts {
    /// A words file or an LRC file lies beside the audio or the chart.
    bool exists = false;
    /// Something named after the audio with the extension "words.json" is
    /// there (links followed).
    bool words_file = false;
    /// The words file holds word-level timing.
    bool word_level = false;
    /// Lines of the lyrics read; none when none could be read or the count
    /// does not fit 32 bits.
    std::optional<std::uint32_t> lines;
    /// Timed words over all those lines; 0 without lines; none as `lines`.
    std::optional<std::uint32_t> words;
    /// Whether the lyrics read have a line; none when none could be read.
    std::optional<bool> synced;

    bool operator==(const LyricFacts&) const = default;
};

/// Sets `lines`, `words` and `synced` of `facts` from the lyrics read
/// beside the audio; all three none when none could be read.
void count_lyrics(const std::optional<chart::Lyrics>& lyrics, LyricFacts& facts);

/// The lyric facts of `audio`, with the active chart at `chart`, whose own
/// ".lrc" sibling counts as lyrics too. Never fails.
[[nodiscard]] LyricFacts lyric_facts(const std::filesystem::path& audio,
                                     const std::filesystem::path& chart);

/// Decodes `audio` (at most its first 20 minutes) and measures its
/// features; none when it cannot be decoded or is too short to measure.
[[nodiscard]] std::optional<audio::features::Features>
measure_features(const std::filesystem::path& audio);

/// The features of a song already decoded; none when it was not, or is too
/// short to measure.
[[nodiscard]] std::optional<audio::features::Features>
features_of(const std::expected<audio::AudioData, audio::DecodeError>& decoded);

/// Whether a file name in a song folder can be a chart file: longer than 4
/// bytes, not hidden, ending in ".json", none of "song.json",
/// "chart-active.json" and "bridge-source.json", and no context, loudness or
/// words side file. Compared as bytes, case-sensitively.
[[nodiscard]] bool is_chart_candidate(std::string_view name);

/// One song as the duplicate report sees it.
struct SongPrint {
    /// The audio file's fingerprint text "fnv1a64:{hash:016x}:{length}".
    std::string content_hash;
    /// The value of the document's title.
    std::string title;
    /// The folder is a twin folder, which shares its song's audio on purpose.
    bool is_twin = false;

    bool operator==(const SongPrint&) const = default;
};

/// Songs that share one fingerprint.
struct Duplicate {
    std::string content_hash;
    /// The titles of every member, twins included, in input order.
    std::vector<std::string> titles;

    bool operator==(const Duplicate&) const = default;
};

/// The groups of `prints` that are the same recording: prints grouped by
/// fingerprint, groups in ascending byte order of the fingerprint, members
/// in input order. A group counts only when at least two of its members
/// are not twins; it then lists all its members' titles. Empty when there
/// are none.
[[nodiscard]] std::vector<Duplicate> duplicates(const std::vector<SongPrint>& prints);

} // namespace tavelark::library::folder
