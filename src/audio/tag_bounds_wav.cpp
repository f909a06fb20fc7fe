#include "audio/tag_block_reader.hpp"
#include "audio/tag_bounds.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace tavelark::audio {

namespace {

// FFmpeg walks the chunks of a RIFF WAVE file up to its audio, and past it
// when it can seek, and reads these into tags: an INFO or adtl list entry
// by entry, each cue point a chapter (both cost it the square of their
// count), and an embedded ID3v2 tag as the one at the head of an MP3.
// Any other chunk it steps over by its length, as it does a JUNK chunk.
constexpr std::string_view junk_id = "JUNK";

// The chunks walked: a song's WAVE holds a handful.
constexpr int chunk_limit = 4096;

// Bytes per cue point in a "cue " chunk.
constexpr std::uint64_t cue_point_bytes = 24;

/// The entries of the list whose entries run from `offset` for `length`
/// bytes: sub-chunks of an ID, a size and their data. Counting stops past
/// `room`.
std::uint64_t list_entries(ByteReader& reader, std::uint64_t offset, std::uint64_t length,
                           std::uint64_t room) {
    std::uint64_t entries = 0;
    const std::uint64_t end = offset + length;
    while (end - offset >= 8 && entries <= room) {
        std::array<std::uint8_t, 8> h{};
        if (!reader.read(offset, h)) {
            break;
        }
        const std::uint64_t size = tag_blocks::le32(h.data() + 4);
        ++entries;
        offset += 8 + size + (size & 1);
        if (offset > end) {
            break;
        }
    }
    return entries;
}

} // namespace

TagBounds measure_wav(const core::FileDescriptor& file, std::uint64_t start, std::uint64_t size) {
    ByteReader reader(file, size);
    TagBounds bounds{{}, start};
    tag_blocks::Budget budget;
    // RF64's and BW64's audio length, kept in their "ds64" chunk.
    std::optional<std::uint64_t> long_data;
    std::uint64_t at = start + 12; // past "RIFF", its size and "WAVE"
    for (int walked = 0; walked < chunk_limit; ++walked) {
        std::array<std::uint8_t, 12> h{};
        if (!reader.read(at, std::span(h).first(8))) {
            break;
        }
        const std::string_view id(reinterpret_cast<const char*>(h.data()), 4);
        std::uint64_t length = tag_blocks::le32(h.data() + 4);
        const std::uint64_t body = at + 8;
        if (id == "ds64" && length >= 16) {
            std::array<std::uint8_t, 8> stated{};
            if (reader.read(body + 8, stated)) {
                long_data = std::uint64_t{tag_blocks::le32(stated.data())} |
                            std::uint64_t{tag_blocks::le32(stated.data() + 4)} << 32;
            }
        }
        if (id == "data" && length == 0xFFFFFFFF && long_data) {
            length = *long_data;
        }
        if (id == "data" && (length == 0 || length == 0xFFFFFFFF)) {
            // The audio runs to the end of the file: nothing after it is
            // read.
            break;
        }
        bool keep = true;
        if (id == "id3 " || id == "ID3 ") {
            // Measured as a tag at the head of a file would be, never past
            // its chunk.
            keep = measure_id3v2(file, body, std::min(size, body + length)).patches.empty();
        } else if (id == "LIST" && length >= 4 && reader.read(body, std::span(h).subspan(8, 4))) {
            const std::string_view type(reinterpret_cast<const char*>(h.data() + 8), 4);
            if (type == "INFO" || type == "adtl") {
                const std::uint64_t entries =
                    list_entries(reader, body + 4, length - 4, tag_entry_limit);
                keep = budget.take(entries, length);
            }
        } else if (id == "cue " && length >= 4 && reader.read(body, std::span(h).subspan(8, 4))) {
            const std::uint64_t stated = tag_blocks::le32(h.data() + 8);
            keep = budget.take(std::min(stated, (length - 4) / cue_point_bytes), length);
        }
        if (!keep) {
            bounds.patches.push_back(BytePatch{at, {junk_id.begin(), junk_id.end()}});
        }
        at = body + length + (length & 1);
    }
    return bounds;
}

} // namespace tavelark::audio
