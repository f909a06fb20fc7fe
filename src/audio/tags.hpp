#pragma once

// The text tags embedded in a song file, as FFmpeg's demuxers report them
// for ID3, Vorbis comments, MP4 item lists, Matroska tags and RIFF INFO.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AVFormatContext;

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
/// or probed, or FFmpeg cannot be loaded, or reading them costs more than a
/// song may (see song_worker.hpp). Never fails.
[[nodiscard]] Tags read_tags(const std::filesystem::path& path);

/// The tags of an opened container, as `read_tags` gives them: what FFmpeg
/// found while probing and in the header first, then the audio track's own.
[[nodiscard]] Tags tags_of(const AVFormatContext& container);

/// `tags` in the form the helper process sends them, and back; nullopt for
/// bytes that are not such a form.
[[nodiscard]] std::string encode_tags(const Tags& tags);
[[nodiscard]] std::optional<Tags> decode_tags(std::string_view bytes);

} // namespace tavelark::audio
