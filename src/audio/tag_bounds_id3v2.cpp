#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace tavelark::audio {

namespace {

// The version byte shown in place of a tag set aside. FFmpeg reads versions
// 2 to 4 and skips a tag of any other by the size in its header, without
// reading one of its frames.
constexpr std::uint8_t unread_version = 0x7F;

// Header flags: the extended header, and the footer (a copy of the header
// after the tag, which FFmpeg counts in the tag's length for version 4 only).
constexpr std::uint8_t extended_header_flag = 0x40;
constexpr std::uint8_t footer_flag = 0x10;
// Frame flags as FFmpeg reads them, in version 3 and 4 alike: a data length
// before the frame's data, and data compressed with zlib.
constexpr std::uint16_t data_length_flag = 0x0001;
constexpr std::uint16_t compression_flag = 0x0008;

constexpr std::uint32_t syncsafe(std::uint32_t raw) {
    return (raw & 0x7F) | (raw & 0x7F00) >> 1 | (raw & 0x7F0000) >> 2 | (raw & 0x7F000000) >> 3;
}

std::uint32_t be32(std::span<const std::uint8_t> b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
           std::uint32_t{b[3]};
}

/// Whether four bytes at `offset` read as a frame ID: capitals and digits.
bool is_frame_id(ByteReader& reader, std::uint64_t offset) {
    std::array<std::uint8_t, 4> id{};
    if (!reader.read(offset, id)) {
        return false;
    }
    for (const std::uint8_t c : id) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

/// Walks the frames of a version 2, 3 or 4 tag whose frames run from
/// `offset` for `length` bytes, as FFmpeg does, and adds up what they cost.
/// The walk stops where FFmpeg's stops (at a frame that runs past the tag,
/// or at a size it cannot make sense of), or as soon as the cost is past
/// `room`.
TagCost walk_frames(ByteReader& reader, std::uint8_t version, std::uint64_t offset,
                    std::int64_t length, TagCost room) {
    TagCost cost;
    const bool v34 = version != 2;
    const std::int64_t header_bytes = v34 ? 10 : 6;
    while (length >= header_bytes) {
        std::array<std::uint8_t, 10> h{};
        if (!reader.read(offset, std::span(h).first(static_cast<std::size_t>(header_bytes)))) {
            break;
        }
        std::uint64_t frame = 0;
        std::uint16_t flags = 0;
        if (!v34) {
            frame = std::uint64_t{h[3]} << 16 | std::uint64_t{h[4]} << 8 | std::uint64_t{h[5]};
        } else {
            const std::uint32_t raw = be32(std::span(h).subspan(4, 4));
            frame = raw;
            // Some writers put version 3 sizes in a version 4 tag: FFmpeg
            // takes whichever reading leads to another frame.
            if (version == 4 && raw > 0x7F) {
                if (raw < static_cast<std::uint64_t>(length)) {
                    if (is_frame_id(reader, offset + 10 + syncsafe(raw))) {
                        frame = syncsafe(raw);
                    } else if (!is_frame_id(reader, offset + 10 + raw)) {
                        break;
                    }
                } else {
                    frame = syncsafe(raw);
                }
            }
            flags = static_cast<std::uint16_t>(h[8] << 8 | h[9]);
        }
        if (frame > (std::uint64_t{1} << 28)) {
            break;
        }
        length -= header_bytes + static_cast<std::int64_t>(frame);
        if (length < 0) {
            break;
        }
        const std::uint64_t data = offset + static_cast<std::uint64_t>(header_bytes);
        offset = data + frame;
        if (frame == 0) {
            // An empty frame, or the padding after the last: FFmpeg goes on.
            continue;
        }
        ++cost.entries;
        if (v34 ? std::ranges::equal(std::span(h).first(4), std::string_view("APIC"))
                : std::ranges::equal(std::span(h).first(3), std::string_view("PIC"))) {
            ++cost.pictures;
        }
        std::uint64_t inflated = frame;
        if (v34 && (flags & data_length_flag) != 0 && (flags & compression_flag) != 0) {
            std::array<std::uint8_t, 4> stated{};
            if (frame >= 4 && reader.read(data, stated)) {
                // The larger of both readings of the stated length.
                inflated = std::max<std::uint64_t>(frame, be32(stated));
            }
        }
        cost.bytes += inflated;
        if (cost.entries > room.entries || cost.bytes > room.bytes ||
            cost.pictures > room.pictures) {
            break;
        }
    }
    return cost;
}

} // namespace

TagBounds measure_id3v2(const core::FileDescriptor& file, std::uint64_t start, std::uint64_t size) {
    ByteReader reader(file, size);
    TagBounds bounds{{}, start};
    TagCost spent;
    std::uint64_t at = start;
    for (;;) {
        // The header, matched as FFmpeg matches it.
        std::array<std::uint8_t, 10> h{};
        if (!reader.read(at, h) || h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF ||
            h[4] == 0xFF || ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0) {
            break;
        }
        const std::uint8_t version = h[3];
        const std::uint8_t flags = h[5];
        const std::uint32_t length = syncsafe(be32(std::span(h).subspan(6, 4)));
        const bool has_footer = version == 4 && (flags & footer_flag) != 0;
        const std::uint64_t end = at + 10 + length + (has_footer ? 10 : 0);
        TagCost cost;
        if (version >= 2 && version <= 4) {
            std::uint64_t frames_at = at + 10;
            std::int64_t frames_length = length;
            if (version != 2 && (flags & extended_header_flag) != 0) {
                std::array<std::uint8_t, 4> e{};
                if (reader.read(frames_at, e)) {
                    std::int64_t extended = syncsafe(be32(e));
                    if (version == 4) {
                        extended -= 4;
                    }
                    frames_at +=
                        4 + static_cast<std::uint64_t>(std::max<std::int64_t>(extended, 0));
                    frames_length -= extended + 4;
                }
            }
            if (frames_length >= 0) {
                cost = walk_frames(reader, version, frames_at, frames_length,
                                   TagCost{tag_entry_limit - spent.entries,
                                           tag_byte_limit - spent.bytes,
                                           tag_picture_limit - spent.pictures});
            }
        }
        if (spent.entries + cost.entries <= tag_entry_limit &&
            spent.bytes + cost.bytes <= tag_byte_limit &&
            spent.pictures + cost.pictures <= tag_picture_limit) {
            spent.entries += cost.entries;
            spent.bytes += cost.bytes;
            spent.pictures += cost.pictures;
        } else {
            // The same length in a version FFmpeg skips; a footer goes into
            // the length, as no other version counts it.
            const std::uint32_t shown =
                has_footer && length + 10 < (1U << 28) ? length + 10 : length;
            const std::uint8_t shown_flags =
                shown != length ? static_cast<std::uint8_t>(flags & ~footer_flag) : flags;
            bounds.patches.push_back(BytePatch{at + 3,
                                               {unread_version, h[4], shown_flags,
                                                static_cast<std::uint8_t>(shown >> 21 & 0x7F),
                                                static_cast<std::uint8_t>(shown >> 14 & 0x7F),
                                                static_cast<std::uint8_t>(shown >> 7 & 0x7F),
                                                static_cast<std::uint8_t>(shown & 0x7F)}});
        }
        at = end;
        bounds.tags_end = std::min(at, size);
        if (at >= size) {
            break;
        }
    }
    return bounds;
}

} // namespace tavelark::audio
