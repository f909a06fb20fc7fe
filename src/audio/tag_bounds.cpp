#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

namespace {

/// Where an APEv2 tag at the end of the file begins, before an ID3v1 tag if
/// one follows it; `size` when there is none. FFmpeg's MP3 reader reads the
/// tag's items but takes its bytes for a frame of audio when the tag has no
/// header of its own.
std::uint64_t trailing_ape_start(const core::FileDescriptor& file, std::uint64_t size) {
    constexpr std::uint64_t footer_bytes = 32;
    constexpr std::uint64_t id3v1_bytes = 128;
    ByteReader reader(file, size);
    std::uint64_t end = size;
    std::array<std::uint8_t, 3> id3v1{};
    if (size >= id3v1_bytes && reader.read(size - id3v1_bytes, id3v1) && id3v1[0] == 'T' &&
        id3v1[1] == 'A' && id3v1[2] == 'G') {
        end = size - id3v1_bytes;
    }
    std::array<std::uint8_t, footer_bytes> footer{};
    if (end < footer_bytes || !reader.read(end - footer_bytes, footer) ||
        std::memcmp(footer.data(), "APETAGEX", 8) != 0) {
        return size;
    }
    const auto le32 = [&](std::size_t at) {
        return std::uint32_t{footer[at]} | std::uint32_t{footer[at + 1]} << 8 |
               std::uint32_t{footer[at + 2]} << 16 | std::uint32_t{footer[at + 3]} << 24;
    };
    // The size counts the items and the footer, not the header.
    const std::uint64_t tag_bytes = le32(12);
    const bool has_header = (le32(20) & 0x80000000u) != 0;
    const std::uint64_t whole = tag_bytes + (has_header ? footer_bytes : 0);
    if (tag_bytes < footer_bytes || whole > end) {
        return size;
    }
    return end - whole;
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
    case Container::Wav:
        own = measure_wav(file, start, size);
        break;
    case Container::Unknown:
        bounds.audio_end = trailing_ape_start(file, size);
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
