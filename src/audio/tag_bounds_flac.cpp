/*
 * Walks a FLAC stream's metadata blocks in file order and charges comment and picture blocks to
 * running totals that span the whole stream. A block that would push a total past its limit is not
 * charged; it gets a one-byte patch that turns its type into padding. Because the walk only moves
 * forward, the patches come out sorted by offset. Comment lists are priced by a routine that reads
 * through a callback, so it serves bytes that are contiguous in a file and bytes that are not.
 */
#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavelark::audio {

namespace {} // namespace

TagCost vorbis_comment_cost(ByteReader& reader, std::uint64_t offset, std::uint64_t length,
                            TagCost room) {
    return vorbis_comment_cost(
        [&reader](std::uint64_t at, std::span<std::uint8_t> out) { return reader.read(at, out); },
        offset, length, room);
}

TagCost vorbis_comment_cost(const ByteSource& source, std::uint64_t offset, std::uint64_t length,
                            TagCost room) {
    const std::uint64_t end = offset + length;
    // Checks `at > end` first, because a vendor length or comment size taken from the file can
    // carry `at` past the end and the subtraction would wrap.
    const auto le32 = [&](std::uint64_t at) -> std::optional<std::uint32_t> {
        std::array<std::uint8_t, 4> b{};
        if (at > end || end - at < b.size() || !source(at, b)) {
            return std::nullopt;
        }
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    };
    TagCost cost;
    const auto vendor = le32(offset);
    if (!vendor) {
        return cost;
    }
    std::uint64_t at = offset + 4 + *vendor;
    const auto count = le32(at);
    if (!count) {
        return cost;
    }
    at += 4;
    // The length each key's value has grown to; keys as FFmpeg keeps them,
    // in capitals.
    std::unordered_map<std::string, std::uint64_t> values;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto size = le32(at);
        // `le32` succeeded, so at least four bytes remain and `end - at - 4` cannot wrap.
        if (!size || end - at - 4 < *size) {
            break;
        }
        // Only the first 64 bytes are read to find the key. With no '=' among them, all of them
        // serve as the key.
        std::array<std::uint8_t, 64> head{};
        const auto shown = static_cast<std::size_t>(std::min<std::uint64_t>(*size, head.size()));
        if (!source(at + 4, std::span(head).first(shown))) {
            break;
        }
        const std::string_view text(reinterpret_cast<const char*>(head.data()), shown);
        std::string key(text.substr(0, text.find('=')));
        std::ranges::transform(key, key.begin(), [](char c) {
            return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        });
        std::uint64_t& value = values[key];
        // Three 100-byte comments under one key grow `value` to 100, 200, then 300, and so cost
        // 600 bytes. The size includes the key and its '='.
        value += *size;
        ++cost.entries;
        cost.bytes += value;
        // Tested after adding, so a list that is too costly returns a cost above `room`, which is
        // how the caller recognises it.
        if (cost.entries > room.entries || cost.bytes > room.bytes) {
            break;
        }
        at += 4 + *size;
    }
    return cost;
}

namespace {

// The metadata block types FFmpeg reads into memory; every other type it
// skips by its length.
constexpr std::uint8_t padding_block = 1;
constexpr std::uint8_t comment_block = 4;
constexpr std::uint8_t picture_block = 6;

} // namespace

TagBounds measure_flac(const core::FileDescriptor& file, std::uint64_t start, std::uint64_t size) {
    ByteReader reader(file, size);
    TagBounds bounds{{}, start};
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pictures = 0;
    std::uint64_t at = start + 4; // past "fLaC"
    for (;;) {
        std::array<std::uint8_t, 4> header{};
        if (!reader.read(at, header)) {
            break;
        }
        const bool last = (header[0] & 0x80) != 0;
        const auto type = static_cast<std::uint8_t>(header[0] & 0x7F);
        const std::uint64_t length = std::uint64_t{header[1]} << 16 |
                                     std::uint64_t{header[2]} << 8 | std::uint64_t{header[3]};
        const std::uint64_t body = at + header.size();
        bool keep = true;
        if (type == comment_block) {
            // Totals grow only by what was kept, so these subtractions never go below zero. After
            // 4000 entries the room is 96, and a 97th comment sets the block aside.
            const TagCost room{tag_entry_limit - entries, tag_byte_limit - bytes, 0};
            const TagCost cost = vorbis_comment_cost(reader, body, length, room);
            keep = cost.entries <= room.entries && cost.bytes <= room.bytes;
            if (keep) {
                entries += cost.entries;
                bytes += cost.bytes;
            }
        } else if (type == picture_block) {
            // Each picture becomes a stream of its own, which FFmpeg holds
            // in memory.
            keep = entries + 1 <= tag_entry_limit && bytes + length <= tag_byte_limit &&
                   pictures + 1 <= tag_picture_limit;
            if (keep) {
                ++entries;
                ++pictures;
                bytes += length;
            }
        }
        if (type == comment_block || type == picture_block) {
            // The top bit marks the last block and must survive: 0x84 becomes 0x81, 0x06 becomes
            // 0x01.
            if (!keep) {
                // A padding block of the same length: every later offset
                // stays where it is.
                bounds.patches.push_back(
                    BytePatch{at, {static_cast<std::uint8_t>((header[0] & 0x80) | padding_block)}});
            }
        }
        at = body + length;
        // A block's stated length may run past the file, so the end is capped at `size`; the next
        // header read then fails and ends the walk.
        bounds.tags_end = std::min(at, size);
        if (last) {
            break;
        }
    }
    return bounds;
}

} // namespace tavelark::audio
