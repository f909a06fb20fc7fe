#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace tavelark::audio {

namespace {

enum class Container { Unknown, Flac, Ogg, Matroska, Mp4 };

/// The container whose leading bytes begin at `start`, by its own magic:
/// FLAC's "fLaC", Ogg's first page, the EBML header of Matroska and WebM, or
/// one of the boxes an MP4 file begins with.
Container container_at(const core::FileDescriptor& file, std::uint64_t start) {
    std::array<std::uint8_t, 8> head{};
    const auto got = file.read_at(start, head);
    if (!got || *got < head.size()) {
        return Container::Unknown;
    }
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    if (text.starts_with("fLaC")) {
        return Container::Flac;
    }
    if (text.starts_with("OggS")) {
        return Container::Ogg;
    }
    if (text.starts_with("\x1A\x45\xDF\xA3")) {
        return Container::Matroska;
    }
    constexpr std::array<std::string_view, 6> mp4_boxes{"ftyp", "moov", "mdat",
                                                        "free", "skip", "wide"};
    if (std::ranges::find(mp4_boxes, text.substr(4)) != mp4_boxes.end()) {
        return Container::Mp4;
    }
    return Container::Unknown;
}

} // namespace

TagBounds measure_tags(const core::FileDescriptor& file, std::uint64_t size) {
    // FFmpeg reads ID3v2 tags at the head of any file before the container's
    // own reader starts, so they come first whatever follows them.
    TagBounds bounds = measure_id3v2(file, 0, size);
    const std::uint64_t start = bounds.tags_end;
    TagBounds own;
    switch (container_at(file, start)) {
    case Container::Flac:
        own = measure_flac(file, start, size);
        break;
    case Container::Ogg:
        own = measure_ogg(file, start, size);
        break;
    case Container::Matroska:
        own = measure_matroska(file, start, size);
        break;
    case Container::Mp4:
        own = measure_mp4(file, start, size);
        break;
    case Container::Unknown:
        break;
    }
    for (BytePatch& patch : own.patches) {
        // A measurer keeps to its own container, after the tags above.
        if (patch.offset >= start) {
            bounds.patches.push_back(std::move(patch));
        }
    }
    bounds.tags_end = std::max(start, own.tags_end);
    return bounds;
}

} // namespace tavelark::audio
