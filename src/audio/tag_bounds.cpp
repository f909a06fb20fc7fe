#include "audio/tag_bounds.hpp"

#include "audio/tag_block_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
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

constexpr std::uint64_t ape_footer_bytes = 32;
// FFmpeg reads no tag of more items than this.
constexpr std::uint32_t ape_item_limit = 65536;
// The flags of a tag's header and footer.
constexpr std::uint32_t ape_has_header = 0x80000000u;
constexpr std::uint32_t ape_is_header = 0x20000000u;

/// A tag's header or footer: "APETAGEX", the version, the size of the items
/// and the footer, the item count and the flags.
struct ApeFrame {
    std::uint32_t version = 0;
    std::uint32_t tag_bytes = 0;
    std::uint32_t items = 0;
    std::uint32_t flags = 0;
};

std::optional<ApeFrame> read_ape_frame(ByteReader& reader, std::uint64_t offset) {
    std::array<std::uint8_t, ape_footer_bytes> bytes{};
    if (!reader.read(offset, bytes) || std::memcmp(bytes.data(), "APETAGEX", 8) != 0) {
        return std::nullopt;
    }
    return ApeFrame{tag_blocks::le32(&bytes[8]), tag_blocks::le32(&bytes[12]),
                    tag_blocks::le32(&bytes[16]), tag_blocks::le32(&bytes[20])};
}

/// Whether `count` items fill the `length` bytes at `offset`: each a value
/// size, flags, a key of printable ASCII ended by a zero byte, and a value
/// within the tag.
bool ape_items_fill(ByteReader& reader, std::uint64_t offset, std::uint64_t length,
                    std::uint32_t count) {
    constexpr std::size_t longest_key = 255;
    const std::uint64_t end = offset + length;
    std::uint64_t at = offset;
    std::array<std::uint8_t, 8 + longest_key + 1> head{};
    for (std::uint32_t i = 0; i < count; ++i) {
        if (end - at < 10) {
            return false;
        }
        const auto took = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), end - at));
        if (!reader.read(at, std::span(head).first(took))) {
            return false;
        }
        std::size_t key_end = 8;
        while (key_end < took && head[key_end] >= 0x20 && head[key_end] <= 0x7E) {
            ++key_end;
        }
        if (key_end == 8 || key_end == took || head[key_end] != 0) {
            return false;
        }
        at += key_end + 1;
        const std::uint64_t value_bytes = tag_blocks::le32(head.data());
        if (value_bytes > end - at) {
            return false;
        }
        at += value_bytes;
    }
    return at == end;
}

/// Where an APEv2 tag at the end of the file begins, before an ID3v1 tag if
/// one follows it; `size` when there is none. FFmpeg's MP3 reader reads the
/// tag's items but takes its bytes for a frame of audio when the tag has no
/// header of its own. Only a whole tag is set aside: its header where its
/// footer says there is one, its items filling it. Any other bytes that end
/// in a footer's magic may be audio, and stay so.
std::uint64_t trailing_ape_start(const core::FileDescriptor& file, std::uint64_t size) {
    constexpr std::uint64_t id3v1_bytes = 128;
    ByteReader reader(file, size);
    std::uint64_t end = size;
    std::array<std::uint8_t, 3> id3v1{};
    if (size >= id3v1_bytes && reader.read(size - id3v1_bytes, id3v1) && id3v1[0] == 'T' &&
        id3v1[1] == 'A' && id3v1[2] == 'G') {
        end = size - id3v1_bytes;
    }
    if (end < ape_footer_bytes) {
        return size;
    }
    const auto footer = read_ape_frame(reader, end - ape_footer_bytes);
    if (!footer || (footer->version != 1000 && footer->version != 2000) ||
        (footer->flags & ape_is_header) != 0 || footer->items > ape_item_limit) {
        return size;
    }
    // The size counts the items and the footer, not the header.
    const std::uint64_t tag_bytes = footer->tag_bytes;
    const bool has_header = (footer->flags & ape_has_header) != 0;
    const std::uint64_t whole = tag_bytes + (has_header ? ape_footer_bytes : 0);
    if (tag_bytes < ape_footer_bytes || whole > end) {
        return size;
    }
    const std::uint64_t start = end - whole;
    if (has_header) {
        const auto header = read_ape_frame(reader, start);
        if (!header || (header->flags & ape_is_header) == 0 ||
            header->tag_bytes != footer->tag_bytes || header->items != footer->items) {
            return size;
        }
    }
    const std::uint64_t items_at = end - tag_bytes;
    if (!ape_items_fill(reader, items_at, tag_bytes - ape_footer_bytes, footer->items)) {
        return size;
    }
    return start;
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
