// Matroska's and WebM's Tags and Attachments, found where FFmpeg finds them:
// among the top-level elements of the Segment and through its SeekHeads. One
// past the bounds is shown as a Void element of the same length, which the
// demuxer skips unread.

#include "audio/tag_block_reader.hpp"
#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tavelark::audio {

namespace {

using tag_blocks::read_exact;

constexpr std::uint32_t ebml_id = 0x1A45DFA3;
constexpr std::uint32_t segment_id = 0x18538067;
constexpr std::uint32_t seek_head_id = 0x114D9B74;
constexpr std::uint32_t seek_id = 0x4DBB;
constexpr std::uint32_t seek_target_id = 0x53AB;
constexpr std::uint32_t seek_position_id = 0x53AC;
constexpr std::uint32_t cluster_id = 0x1F43B675;
constexpr std::uint32_t tags_id = 0x1254C367;
constexpr std::uint32_t tag_id = 0x7373;
constexpr std::uint32_t simple_tag_id = 0x67C8;
constexpr std::uint32_t attachments_id = 0x1941A469;
constexpr std::uint32_t attached_file_id = 0x61A7;
constexpr std::uint8_t void_id = 0xEC;

// A Void standing in for a block: its one-byte ID and a size written in
// eight bytes, so that it can take the length of any block.
constexpr std::uint64_t void_header_size = 9;

// The top-level elements walked: the head of a song's Segment holds a
// dozen, and its clusters a few thousand. FFmpeg itself follows no more
// than 64 of those a SeekHead names.
constexpr int element_limit = 65536;
constexpr std::size_t target_limit = 64;
// SimpleTags nest; FFmpeg reads no deeper than this.
constexpr int nest_limit = 16;

// Attachments of a song are its cover pictures, each a stream that FFmpeg
// reads whole into memory: they count as the pictures of other tags do.
constexpr std::uint64_t attachment_limit = tag_picture_limit;
constexpr std::uint64_t attachment_byte_limit = tag_byte_limit;

struct Header {
    std::uint32_t id = 0;
    std::optional<std::uint64_t> size; // none when unknown
    std::uint64_t length = 0;          // of the ID and the size
};

/// Reads an element's ID and size from `bytes`; none when they are not
/// well formed.
std::optional<Header> parse_header(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] == 0 || bytes[0] == 0xFF) {
        return std::nullopt;
    }
    Header header;
    const auto id_length = static_cast<std::size_t>(std::countl_zero(bytes[0]) + 1);
    if (id_length > 4 || bytes.size() < id_length + 1) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < id_length; ++i) {
        header.id = header.id << 8 | bytes[i];
    }
    const std::uint8_t first = bytes[id_length];
    if (first == 0) {
        return std::nullopt;
    }
    const auto size_length = static_cast<std::size_t>(std::countl_zero(first) + 1);
    if (bytes.size() < id_length + size_length) {
        return std::nullopt;
    }
    std::uint64_t value = first & (0xFFU >> size_length);
    bool all_ones = value == (0xFFU >> size_length);
    for (std::size_t i = 1; i < size_length; ++i) {
        const std::uint8_t byte = bytes[id_length + i];
        value = value << 8 | byte;
        all_ones = all_ones && byte == 0xFF;
    }
    if (!all_ones) {
        header.size = value;
    }
    header.length = id_length + size_length;
    return header;
}

std::optional<Header> read_header(const core::FileDescriptor& file, std::uint64_t at,
                                  std::uint64_t end) {
    std::array<std::uint8_t, 12> bytes{};
    if (at >= end) {
        return std::nullopt;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end - at));
    if (!read_exact(file, at, std::span(bytes).first(n))) {
        return std::nullopt;
    }
    auto header = parse_header(std::span(bytes).first(n));
    // An element must end inside what holds it.
    if (header && header->size && *header->size > end - at - header->length) {
        return std::nullopt;
    }
    return header;
}

/// Counts the SimpleTags among `bytes`, the children of a Tags element.
/// Stops counting at damage, or as soon as the count is past the bound.
std::uint64_t count_simple_tags(std::span<const std::uint8_t> bytes, int depth) {
    std::uint64_t count = 0;
    while (!bytes.empty() && count <= tag_entry_limit) {
        const auto header = parse_header(bytes);
        if (!header || !header->size || *header->size > bytes.size() - header->length) {
            break;
        }
        const auto body = bytes.subspan(static_cast<std::size_t>(header->length),
                                        static_cast<std::size_t>(*header->size));
        if (header->id == simple_tag_id) {
            ++count;
        }
        if ((header->id == tag_id || header->id == simple_tag_id) && depth < nest_limit) {
            count += count_simple_tags(body, depth + 1);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(header->length + *header->size));
    }
    return count;
}

class MatroskaWalk {
public:
    MatroskaWalk(const core::FileDescriptor& file, std::uint64_t size) : file_(file), size_(size) {}

    TagBounds run(std::uint64_t start);

private:
    void visit(std::uint64_t at, const Header& header);
    void read_seek_head(std::uint64_t at, const Header& header);
    [[nodiscard]] bool tags_fit(std::uint64_t at, const Header& header);
    [[nodiscard]] bool attachments_fit(std::uint64_t at, const Header& header);
    void set_aside(std::uint64_t at, const Header& header);

    const core::FileDescriptor& file_;
    std::uint64_t size_;
    std::uint64_t segment_data_ = 0;
    std::uint64_t segment_end_ = 0;
    tag_blocks::Budget budget_;
    std::uint64_t attachments_ = 0;
    std::uint64_t attachment_bytes_ = 0;
    std::vector<std::uint64_t> visited_;
    std::vector<std::uint64_t> targets_;
    std::vector<BytePatch> patches_;
};

void MatroskaWalk::set_aside(std::uint64_t at, const Header& header) {
    const std::uint64_t total = header.length + *header.size;
    if (total < void_header_size) {
        return;
    }
    std::vector<std::uint8_t> bytes(void_header_size);
    bytes[0] = void_id;
    bytes[1] = 0x01; // the size's marker: eight bytes
    const std::uint64_t data = total - void_header_size;
    for (std::size_t i = 0; i < 7; ++i) {
        bytes[2 + i] = static_cast<std::uint8_t>(data >> (8 * (6 - i)));
    }
    patches_.push_back({.offset = at, .bytes = std::move(bytes)});
}

bool MatroskaWalk::tags_fit(std::uint64_t at, const Header& header) {
    const std::uint64_t total = header.length + *header.size;
    if (*header.size > tag_byte_limit) {
        return false;
    }
    std::vector<std::uint8_t> body(static_cast<std::size_t>(*header.size));
    if (!read_exact(file_, at + header.length, body)) {
        return true; // unreadable: FFmpeg's own to judge
    }
    return budget_.take(count_simple_tags(body, 0), total);
}

bool MatroskaWalk::attachments_fit(std::uint64_t at, const Header& header) {
    const std::uint64_t total = header.length + *header.size;
    if (total > attachment_byte_limit - std::min(attachment_bytes_, attachment_byte_limit)) {
        return false;
    }
    const std::uint64_t end = at + total;
    std::uint64_t count = 0;
    for (std::uint64_t child = at + header.length; child < end;) {
        const auto file_header = read_header(file_, child, end);
        if (!file_header || !file_header->size) {
            break;
        }
        if (file_header->id == attached_file_id && ++count + attachments_ > attachment_limit) {
            return false;
        }
        child += file_header->length + *file_header->size;
    }
    attachments_ += count;
    attachment_bytes_ += total;
    return true;
}

void MatroskaWalk::read_seek_head(std::uint64_t at, const Header& header) {
    const std::uint64_t end = at + header.length + *header.size;
    for (std::uint64_t seek = at + header.length; seek < end;) {
        const auto seek_header = read_header(file_, seek, end);
        if (!seek_header || !seek_header->size) {
            return;
        }
        const std::uint64_t seek_end = seek + seek_header->length + *seek_header->size;
        if (seek_header->id == seek_id) {
            std::optional<std::uint32_t> id;
            std::optional<std::uint64_t> position;
            for (std::uint64_t field = seek + seek_header->length; field < seek_end;) {
                const auto field_header = read_header(file_, field, seek_end);
                if (!field_header || !field_header->size) {
                    break;
                }
                const std::uint64_t length = *field_header->size;
                std::array<std::uint8_t, 8> value{};
                if (length <= value.size() &&
                    read_exact(file_, field + field_header->length,
                               std::span(value).first(static_cast<std::size_t>(length)))) {
                    std::uint64_t number = 0;
                    for (std::size_t i = 0; i < length; ++i) {
                        number = number << 8 | value[i];
                    }
                    if (field_header->id == seek_target_id && length <= 4) {
                        id = static_cast<std::uint32_t>(number);
                    } else if (field_header->id == seek_position_id) {
                        position = number;
                    }
                }
                field += field_header->length + length;
            }
            if (id && position && *position < size_ - segment_data_ &&
                (*id == tags_id || *id == attachments_id || *id == seek_head_id) &&
                targets_.size() < target_limit) {
                targets_.push_back(segment_data_ + *position);
            }
        }
        seek = seek_end;
    }
}

void MatroskaWalk::visit(std::uint64_t at, const Header& header) {
    if (!header.size || std::ranges::find(visited_, at) != visited_.end()) {
        return;
    }
    visited_.push_back(at);
    switch (header.id) {
    case seek_head_id:
        read_seek_head(at, header);
        break;
    case tags_id:
        if (!tags_fit(at, header)) {
            set_aside(at, header);
        }
        break;
    case attachments_id:
        if (!attachments_fit(at, header)) {
            set_aside(at, header);
        }
        break;
    default:
        break;
    }
}

TagBounds MatroskaWalk::run(std::uint64_t start) {
    TagBounds bounds;
    bounds.tags_end = start;
    const auto ebml = read_header(file_, start, size_);
    if (!ebml || ebml->id != ebml_id || !ebml->size) {
        return bounds;
    }
    const std::uint64_t segment_at = start + ebml->length + *ebml->size;
    std::array<std::uint8_t, 12> bytes{};
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size(), size_ - std::min(size_, segment_at)));
    if (!read_exact(file_, segment_at, std::span(bytes).first(n))) {
        return bounds;
    }
    const auto segment = parse_header(std::span(bytes).first(n));
    if (!segment || segment->id != segment_id) {
        return bounds;
    }
    segment_data_ = segment_at + segment->length;
    // A Segment of unknown size, or one claiming more than the file holds
    // (a download cut short), runs to the end of the file.
    segment_end_ = segment->size && *segment->size <= size_ - std::min(size_, segment_data_)
                       ? segment_data_ + *segment->size
                       : size_;
    std::uint64_t at = segment_data_;
    for (int elements = 0; elements < element_limit && at < segment_end_; ++elements) {
        const auto header = read_header(file_, at, segment_end_);
        if (!header || !header->size) {
            // A cluster of unknown size cannot be stepped over unread.
            if (header && header->id == cluster_id && bounds.tags_end == start) {
                bounds.tags_end = at;
            }
            break;
        }
        if (header->id == cluster_id && bounds.tags_end == start) {
            bounds.tags_end = at;
        }
        visit(at, *header);
        at += header->length + *header->size;
    }
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        const std::uint64_t target = targets_[i];
        if (const auto header = read_header(file_, target, segment_end_)) {
            visit(target, *header);
        }
    }
    std::ranges::sort(patches_, {}, &BytePatch::offset);
    for (BytePatch& patch : patches_) {
        // An element a SeekHead places inside another one set aside is
        // hidden already.
        if (bounds.patches.empty() ||
            bounds.patches.back().offset + bounds.patches.back().bytes.size() <= patch.offset) {
            bounds.patches.push_back(std::move(patch));
        }
    }
    return bounds;
}

} // namespace

TagBounds measure_matroska(const core::FileDescriptor& file, std::uint64_t start,
                           std::uint64_t size) {
    return MatroskaWalk(file, size).run(start);
}

} // namespace tavelark::audio
