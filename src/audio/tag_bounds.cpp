#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace tavelark::audio {

namespace {

enum class Container { Unknown, Flac, Ogg, Matroska, Mp4, Wav };

/// The container whose leading bytes begin at `start`, by its own magic:
/// FLAC's "fLaC", Ogg's first page, the EBML header of Matroska and WebM, or
/// one of the boxes an MP4 file begins with, or a RIFF WAVE header.
Container container_at(const core::FileDescriptor& file, std::uint64_t start) {
    std::array<std::uint8_t, 12> head{};
    const auto got = file.read_at(start, head);
    if (!got || *got < 8) {
        return Container::Unknown;
    }
    const std::string_view text(reinterpret_cast<const char*>(head.data()), *got);
    if ((text.starts_with("RIFF") || text.starts_with("RF64") || text.starts_with("BW64")) &&
        text.substr(8) == "WAVE") {
        return Container::Wav;
    }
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
    if (std::ranges::find(mp4_boxes, text.substr(4, 4)) != mp4_boxes.end()) {
        return Container::Mp4;
    }
    return Container::Unknown;
}

} // namespace

bool ByteReader::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > size_ || out.size() > size_ - offset) {
        return false;
    }
    constexpr std::uint64_t window_bytes = 16 * 1024;
    if (out.size() > window_bytes) {
        const auto got = file_.read_at(offset, out);
        return got && *got == out.size();
    }
    if (offset < window_at_ || offset + out.size() > window_at_ + window_.size()) {
        window_.resize(static_cast<std::size_t>(std::min(window_bytes, size_ - offset)));
        const auto got = file_.read_at(offset, window_);
        if (!got || *got < out.size()) {
            window_.clear();
            return false;
        }
        window_.resize(*got);
        window_at_ = offset;
    }
    const auto from = static_cast<std::ptrdiff_t>(offset - window_at_);
    std::copy(window_.begin() + from,
              window_.begin() + from + static_cast<std::ptrdiff_t>(out.size()), out.begin());
    return true;
}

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
    case Container::Wav:
        own = measure_wav(file, start, size);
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
