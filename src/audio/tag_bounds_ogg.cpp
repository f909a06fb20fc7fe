// Ogg's comment headers: the second header packet of a Vorbis, Opus, Speex or
// Theora stream, and the comment blocks among the header packets of FLAC in
// Ogg. One past the bounds is shown with no comments: its count reads 0, the
// packet keeps its length, and the pages it touches get their CRC again.

#include "audio/tag_block_reader.hpp"
#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelark::audio {

namespace {

using tag_blocks::le32;
using tag_blocks::read_exact;

constexpr std::size_t page_header_size = 27;
constexpr std::uint64_t crc_field = 22;
constexpr std::uint8_t continued_flag = 0x01;
constexpr std::uint8_t first_page_flag = 0x02;

// The header packets of the streams at the head of a file come first, in
// their own pages; real files need a few dozen pages for them, and a
// comment header holding a picture of several MiB a few thousand.
constexpr int page_limit = 32768;
// Streams of one file at once: a song has one, a video a handful.
constexpr std::size_t stream_limit = 16;

/// Ogg's CRC-32: polynomial 0x04C11DB7, most significant bit first, no
/// reflection, starting at 0 and not inverted.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000U) != 0 ? (r << 1) ^ 0x04C11DB7U : r << 1;
        }
        table[i] = r;
    }
    return table;
}();

std::uint32_t page_crc(std::span<const std::uint8_t> page) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        // The CRC is taken with its own field as zeros.
        const std::uint8_t byte = i >= crc_field && i < crc_field + 4 ? 0 : page[i];
        crc = (crc << 8) ^ crc_table[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

/// A stretch of a packet inside one page's body.
struct Piece {
    std::uint64_t page = 0;   // offset of the page's "OggS"
    std::uint64_t offset = 0; // offset of the stretch in the file
    std::uint64_t length = 0;
    std::uint64_t from = 0; // where the stretch begins in the packet
};

/// Where a comment packet's fields begin, by codec: the bytes before the
/// vendor string's length.
enum class Codec { Vorbis, Opus, Flac, Speex, Theora };

struct Stream {
    std::uint32_t serial = 0;
    Codec codec = Codec::Vorbis;
    int packets = 0; // complete packets so far
    bool done = false;
    std::vector<Piece> packet; // the packet being gathered
    std::uint64_t packet_size = 0;
};

std::optional<Codec> codec_of(std::span<const std::uint8_t> first) {
    const std::string_view text(reinterpret_cast<const char*>(first.data()), first.size());
    if (text.starts_with("\x01vorbis")) {
        return Codec::Vorbis;
    }
    if (text.starts_with("OpusHead")) {
        return Codec::Opus;
    }
    if (text.starts_with("\x7F"
                         "FLAC")) {
        return Codec::Flac;
    }
    if (text.starts_with("Speex   ")) {
        return Codec::Speex;
    }
    if (text.starts_with("\x80theora")) {
        return Codec::Theora;
    }
    return std::nullopt;
}

class OggWalk {
public:
    OggWalk(const core::FileDescriptor& file, std::uint64_t size) : file_(file), size_(size) {}

    TagBounds run(std::uint64_t start);

private:
    bool read_packet(const std::vector<Piece>& packet, std::uint64_t at,
                     std::span<std::uint8_t> out) const;
    /// Whether the packet just gathered (or, `complete` false, the part
    /// gathered so far) is a header packet: false ends the stream's headers.
    bool take_packet(Stream& stream, bool complete);
    void measure_comments(const Stream& stream, std::uint64_t payload, bool complete);
    bool zero_count(const std::vector<Piece>& packet, std::uint64_t at);
    std::vector<std::uint8_t>* page_copy(std::uint64_t page);

    const core::FileDescriptor& file_;
    std::uint64_t size_;
    tag_blocks::Budget budget_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> changed_pages_;
};

bool OggWalk::read_packet(const std::vector<Piece>& packet, std::uint64_t at,
                          std::span<std::uint8_t> out) const {
    auto piece = std::ranges::upper_bound(packet, at, {}, &Piece::from);
    if (piece == packet.begin()) {
        return out.empty();
    }
    --piece;
    at -= piece->from;
    std::size_t done = 0;
    for (; done < out.size() && piece != packet.end(); ++piece, at = 0) {
        if (at >= piece->length) {
            return false;
        }
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(piece->length - at, out.size() - done));
        if (!read_exact(file_, piece->offset + at, out.subspan(done, n))) {
            return false;
        }
        done += n;
    }
    return done == out.size();
}

std::vector<std::uint8_t>* OggWalk::page_copy(std::uint64_t page) {
    if (auto it = changed_pages_.find(page); it != changed_pages_.end()) {
        return &it->second;
    }
    std::array<std::uint8_t, page_header_size> head{};
    if (!read_exact(file_, page, head)) {
        return nullptr;
    }
    std::uint64_t length = page_header_size + head[26];
    std::array<std::uint8_t, 255> lacing{};
    if (!read_exact(file_, page + page_header_size, std::span(lacing).first(head[26]))) {
        return nullptr;
    }
    for (std::size_t i = 0; i < head[26]; ++i) {
        length += lacing[i];
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    // A page FFmpeg would refuse for its CRC is left as it is.
    if (!read_exact(file_, page, bytes) || page_crc(bytes) != le32(bytes.data() + crc_field)) {
        return nullptr;
    }
    return &changed_pages_.emplace(page, std::move(bytes)).first->second;
}

bool OggWalk::zero_count(const std::vector<Piece>& packet, std::uint64_t at) {
    // The four bytes of the count may lie across two pages; every page is
    // checked before any is changed.
    struct Spot {
        std::uint64_t page;
        std::uint64_t in_page;
    };
    std::vector<Spot> spots;
    for (const Piece& piece : packet) {
        while (spots.size() < 4 && at < piece.length) {
            spots.push_back({piece.page, piece.offset + at - piece.page});
            ++at;
        }
        if (spots.size() == 4) {
            break;
        }
        at -= piece.length;
    }
    if (spots.size() != 4) {
        return false;
    }
    for (const Spot& spot : spots) {
        if (page_copy(spot.page) == nullptr) {
            return false;
        }
    }
    for (const Spot& spot : spots) {
        (*page_copy(spot.page))[static_cast<std::size_t>(spot.in_page)] = 0;
    }
    return true;
}

void OggWalk::measure_comments(const Stream& stream, std::uint64_t payload, bool complete) {
    std::array<std::uint8_t, 4> field{};
    if (!read_packet(stream.packet, payload, field)) {
        return;
    }
    const std::uint64_t count_at = payload + 4 + le32(field.data());
    if (!read_packet(stream.packet, count_at, field)) {
        return; // FFmpeg refuses a vendor string longer than its packet
    }
    const std::uint32_t count = le32(field.data());
    if (!complete) {
        if (stream.packet_size <= tag_byte_limit) {
            return; // an unfinished packet within the bounds: unsure
        }
    } else {
        const TagCost room{tag_entry_limit - budget_.entries, tag_byte_limit - budget_.bytes, 0};
        const TagCost cost = vorbis_comment_cost(
            [this, &stream](std::uint64_t at, std::span<std::uint8_t> out) {
                return read_packet(stream.packet, at, out);
            },
            payload, stream.packet_size - payload, room);
        if (budget_.take(cost.entries, cost.bytes)) {
            return;
        }
    }
    if (count != 0) {
        static_cast<void>(zero_count(stream.packet, count_at));
    }
}

bool OggWalk::take_packet(Stream& stream, bool complete) {
    std::array<std::uint8_t, 8> head{};
    const auto head_size = static_cast<std::size_t>(std::min<std::uint64_t>(8, stream.packet_size));
    if (!read_packet(stream.packet, 0, std::span(head).first(head_size))) {
        return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head_size);
    const int index = stream.packets;
    switch (stream.codec) {
    case Codec::Vorbis:
        // Header packets have odd types: 1, 3 (the comments) and 5.
        if (head_size == 0 || (head[0] & 1) == 0) {
            return false;
        }
        if (index == 1 && text.starts_with("\x03vorbis")) {
            measure_comments(stream, 7, complete);
        }
        return index < 2;
    case Codec::Theora:
        if (head_size == 0 || (head[0] & 0x80) == 0) {
            return false;
        }
        if (index == 1 && text.starts_with("\x81theora")) {
            measure_comments(stream, 7, complete);
        }
        return index < 2;
    case Codec::Opus:
        if (index == 1 && text.starts_with("OpusTags")) {
            measure_comments(stream, 8, complete);
        }
        return index < 1;
    case Codec::Speex:
        if (index == 1) {
            measure_comments(stream, 0, complete);
        }
        return index < 1;
    case Codec::Flac:
        // Metadata blocks, one a packet, until the first audio frame
        // (0xFF); type 4 is a comment block.
        if (head_size == 0 || head[0] == 0xFF) {
            return false;
        }
        if (index >= 1 && (head[0] & 0x7F) == 4) {
            measure_comments(stream, 4, complete);
        }
        return true;
    }
    return false;
}

TagBounds OggWalk::run(std::uint64_t start) {
    TagBounds bounds;
    bounds.tags_end = start;
    std::vector<Stream> streams;
    std::uint64_t at = start;
    bool finished = false;
    for (int pages = 0; pages < page_limit; ++pages) {
        std::array<std::uint8_t, page_header_size + 255> head{};
        if (at > size_ || size_ - at < page_header_size ||
            !read_exact(file_, at, std::span(head).first(page_header_size)) ||
            std::string_view(reinterpret_cast<const char*>(head.data()), 5) !=
                std::string_view("OggS\0", 5)) {
            break;
        }
        const std::uint8_t flags = head[5];
        const std::uint32_t serial = le32(head.data() + 14);
        const std::size_t segments = head[26];
        if (!read_exact(file_, at + page_header_size,
                        std::span(head).subspan(page_header_size, segments))) {
            break;
        }
        std::uint64_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            body += head[page_header_size + i];
        }
        const std::uint64_t body_at = at + page_header_size + segments;
        if (body > size_ - body_at) {
            break;
        }
        auto stream = std::ranges::find(streams, serial, &Stream::serial);
        if (stream == streams.end()) {
            if ((flags & first_page_flag) == 0 || streams.size() == stream_limit) {
                // The first page of no stream of ours: the headers are over
                // when every stream has passed its own.
                finished = std::ranges::all_of(streams, &Stream::done);
                break;
            }
            std::array<std::uint8_t, 8> first{};
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(8, body));
            if (!read_exact(file_, body_at, std::span(first).first(n))) {
                break;
            }
            const auto codec = codec_of(std::span(first).first(n));
            Stream added;
            added.serial = serial;
            added.codec = codec.value_or(Codec::Vorbis);
            added.done = !codec.has_value(); // a stream of no tags we know
            streams.push_back(std::move(added));
            stream = streams.end() - 1;
        }
        if (!stream->done) {
            if (((flags & continued_flag) != 0) != !stream->packet.empty()) {
                stream->done = true; // a packet broken off: FFmpeg's own to judge
            }
            std::uint64_t offset = body_at;
            for (std::size_t i = 0; i < segments && !stream->done; ++i) {
                const std::uint8_t lace = head[page_header_size + i];
                if (lace != 0) {
                    if (!stream->packet.empty() && stream->packet.back().page == at) {
                        stream->packet.back().length += lace;
                    } else {
                        stream->packet.push_back({at, offset, lace, stream->packet_size});
                    }
                }
                stream->packet_size += lace;
                offset += lace;
                if (lace < 255) {
                    const bool header = take_packet(*stream, true);
                    ++stream->packets;
                    stream->packet.clear();
                    stream->packet_size = 0;
                    stream->done = !header;
                }
            }
        }
        at = body_at + body;
        if (std::ranges::all_of(streams, &Stream::done)) {
            finished = true;
            break;
        }
    }
    for (Stream& stream : streams) {
        if (!stream.done && !stream.packet.empty()) {
            static_cast<void>(take_packet(stream, false));
        }
    }
    if (finished) {
        bounds.tags_end = at;
    }
    for (auto& [page, bytes] : changed_pages_) {
        const std::uint32_t crc = page_crc(bytes);
        for (int i = 0; i < 4; ++i) {
            bytes[crc_field + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(crc >> (8 * i));
        }
        bounds.patches.push_back(
            {.offset = page + crc_field,
             .bytes = std::vector<std::uint8_t>(bytes.begin() + crc_field, bytes.end())});
    }
    return bounds;
}

} // namespace

TagBounds measure_ogg(const core::FileDescriptor& file, std::uint64_t start, std::uint64_t size) {
    return OggWalk(file, size).run(start);
}

} // namespace tavelark::audio
