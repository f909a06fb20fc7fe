#pragma once

// The text tags embedded in a song file, as FFmpeg's demuxers report them
// for ID3, Vorbis comments, MP4 item lists, Matroska tags and RIFF INFO.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::audio {

/// The text tags embedded in a song file (title and artist are never read).
struct Tags {
    std::optional<std::string> album;
    std::optional<std::string> album_artist;
    std::optional<std::string> date;
    std::optional<std::string> genre;
    std::optional<std::string> label;
    std::optional<std::string> rights;
    std::optional<std::string> language;
    std::optional<std::string> comment;
    /// Without duplicates, in the order met.
    std::vector<std::string> composers;
    std::vector<std::string> producers;
    std::vector<std::string> writers;
    std::optional<std::uint32_t> track_number;
    std::optional<std::uint32_t> disc_number;

    friend bool operator==(const Tags&, const Tags&) = default;
};

/// The tags of the file at `path`: the metadata found while probing first,
/// then the audio track's own; empty `Tags` when the file cannot be opened
/// or probed, or FFmpeg cannot be loaded. Never fails.
[[nodiscard]] Tags read_tags(const std::filesystem::path& path);

} // namespace tavelark::audio
