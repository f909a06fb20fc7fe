/*
 * Walks the size-prefixed boxes of an MP4 file to find how much audio at its start is encoder
 * padding. The path overload opens the file and passes it on to the descriptor overload, which
 * steps from one top-level header to the next until it meets the movie box and loads that box
 * whole. From there the work is done on spans into that one buffer, so boxes are usable only while
 * it lives. The gapless entry is tried first, then the tracks' edit lists, and a failed step ends
 * in an empty optional or in (0, 0).
 */
#include "audio/priming.hpp"

#include "audio/decode.hpp"
#include "core/file_descriptor.hpp"
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace tavelark::audio {
namespace {

// These limits bound the loops, the recursion and the memory that sizes and counts read from a
// file can ask for.
constexpr std::size_t max_children = 256;
constexpr std::size_t max_top_level_boxes = 256;
constexpr std::uint64_t max_moov_bytes = 16 * 1024 * 1024;
constexpr int max_smpb_depth = 8;
constexpr std::size_t max_edit_entries = 16;
// Applied to the gapless amount and to an edit's media time alike: 1048576 units, about 24 seconds
// at 44100 units per second.
constexpr std::uint64_t max_priming = 0x100000;

// Reads a big-endian number, so 00 00 01 2C gives 300. The caller must have checked that four
// bytes are there. Each byte is widened to unsigned first, since a plain shift by 24 would work on
// a signed int.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// The first match wins when a type occurs more than once. The array parameter takes a four-letter
// literal with its terminator, so a name of another length does not compile.
std::optional<Box> first_child(std::span<const std::uint8_t> payload, const char (&type)[5]) {
    for (const Box& box : children(payload)) {
        if (box.is(type)) {
            return box;
        }
    }
    return std::nullopt;
}

/// The media timescale from a track's "mdia"/"mdhd", when the header is one
/// of the two known versions and long enough.
std::optional<std::uint32_t> media_timescale(std::span<const std::uint8_t> trak) {
    auto mdia = first_child(trak, "mdia");
    if (!mdia) {
        return std::nullopt;
    }
    auto mdhd = first_child(mdia->payload, "mdhd");
    if (!mdhd || mdhd->payload.empty()) {
        return std::nullopt;
    }
    const auto& p = mdhd->payload;
    // Version 0 has 4 bytes of version and flags and two 4-byte times before the timescale, hence
    // offset 12. In version 1 the times take 8 bytes each, hence offset 20.
    if (p[0] == 0 && p.size() >= 16) {
        return be32(p.data() + 12);
    }
    if (p[0] == 1 && p.size() >= 24) {
        return be32(p.data() + 20);
    }
    return std::nullopt;
}

/// The track ID from a track's "tkhd" (after version/flags and the two
/// creation and modification times, 32- or 64-bit by version).
std::optional<std::uint32_t> track_header_id(std::span<const std::uint8_t> trak) {
    auto tkhd = first_child(trak, "tkhd");
    if (!tkhd || tkhd->payload.empty()) {
        return std::nullopt;
    }
    const auto& p = tkhd->payload;
    if (p[0] == 0 && p.size() >= 16) {
        return be32(p.data() + 12);
    }
    if (p[0] == 1 && p.size() >= 24) {
        return be32(p.data() + 20);
    }
    return std::nullopt;
}

// Without an ID every track qualifies. With one, a track whose header cannot be read yields an
// empty optional, which differs from the wanted ID, so the track is passed over.
bool track_chosen(std::span<const std::uint8_t> trak, std::optional<std::uint32_t> track_id) {
    return !track_id || track_header_id(trak) == track_id;
}

/// The first non-negative media time of a track's edit list, when it is
/// usable; empty edits (media time -1) are passed over.
std::optional<std::uint32_t> edit_list_start(std::span<const std::uint8_t> trak) {
    auto edts = first_child(trak, "edts");
    if (!edts) {
        return std::nullopt;
    }
    auto elst = first_child(edts->payload, "elst");
    if (!elst || elst->payload.size() < 8) {
        return std::nullopt;
    }
    const auto& p = elst->payload;
    const std::uint8_t version = p[0];
    if (version > 1) {
        return std::nullopt;
    }
    const std::uint64_t count = std::min<std::uint64_t>(be32(p.data() + 4), max_edit_entries);
    // Version 1: u64 duration, i64 media time, rate; version 0: u32, i32, rate.
    const std::size_t entry_size = version == 1 ? 20 : 12;
    // Counts the entry's bytes only up to the end of the media time. The rate after it is not
    // read, so a last entry cut off within its rate still counts.
    const std::size_t needed = version == 1 ? 16 : 8;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 8 + i * entry_size;
        if (at + needed > p.size()) {
            break;
        }
        std::int64_t media_time = 0;
        if (version == 1) {
            media_time = static_cast<std::int64_t>(be64(p.data() + at + 8));
        } else {
            // The cast to 32 bits signed comes before the widening, so FFFFFFFF becomes -1, an
            // empty edit, and not 4294967295.
            media_time = static_cast<std::int32_t>(be32(p.data() + at + 4));
        }
        if (media_time < 0) {
            continue;
        }
        if (static_cast<std::uint64_t>(media_time) <= max_priming) {
            return static_cast<std::uint32_t>(media_time);
        }
        // The first non-negative entry decides: when its time is too large, later entries are not
        // tried.
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Strict check: besides broken sequences it refuses overlong forms, surrogates and code points
// above 0x10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The lead byte's high bits give the sequence length, and its remaining bits start the
        // code point.
        if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1Fu;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0Fu;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07u;
        } else {
            return false;
        }
        if (i + len > bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (bytes[i + k] & 0x3Fu);
        }
        // The smallest code point that needs this length. C0 80, for example, decodes to 0 in two
        // bytes, which is below 0x80 and so refused as overlong.
        const std::uint32_t min_cp = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

/// Reads the second white-space separated field of an iTunSMPB value as a
/// hexadecimal amount.
std::optional<std::uint32_t> smpb_amount(std::span<const std::uint8_t> value) {
    // The whole value must be valid UTF-8, even though only its second field is used.
    if (!valid_utf8(value)) {
        return std::nullopt;
    }
    std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    std::size_t field = 0;
    std::size_t i = 0;
    std::string_view second;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) {
            ++i;
        }
        if (i > start) {
            // Runs of white space count as one separator and leading space makes no field, so "
            // 00000000 00000840" gives "00000840", which is 2112.
            if (++field == 2) {
                second = text.substr(start, i - start);
                break;
            }
        }
    }
    if (second.empty()) {
        return std::nullopt;
    }
    // One leading plus sign is accepted, but a plus sign alone leaves nothing to read and gives no
    // amount.
    if (second.front() == '+') {
        second.remove_prefix(1);
    }
    if (second.empty()) {
        return std::nullopt;
    }
    std::uint64_t amount = 0;
    for (char c : second) {
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // The top four bits must be clear before the shift. Leading zeros leave the amount at 0,
        // so a long zero-padded field passes.
        if (amount > (UINT64_MAX >> 4)) {
            return std::nullopt; // would overflow 64 bits
        }
        amount = (amount << 4) | digit;
    }
    if (amount > max_priming) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(amount);
}

// Reads one "----" entry. The name and data boxes may come in either order, so the decision waits
// until all children are seen; if either is repeated, the last usable one counts.
std::optional<std::uint32_t> freeform_entry(std::span<const std::uint8_t> payload) {
    bool is_smpb = false;
    std::optional<std::span<const std::uint8_t>> value;
    for (const Box& child : children(payload)) {
        if (child.is("name")) {
            // Four bytes of version and flags, then the entry's name.
            const auto& p = child.payload;
            is_smpb =
                p.size() == 12 &&
                std::string_view(reinterpret_cast<const char*>(p.data()) + 4, 8) == "iTunSMPB";
        } else if (child.is("data") && child.payload.size() >= 8) {
            // Type indicator and locale come before the value.
            value = child.payload.subspan(8);
        }
    }
    if (!is_smpb || !value) {
        return std::nullopt;
    }
    return smpb_amount(*value);
}

// Fills `size` bytes from `offset`; false on an error or at the end of the
// file.
bool read_fully(const core::FileDescriptor& file, std::uint64_t offset, std::uint8_t* buffer,
                std::size_t size) {
    // A short read counts as failure, so callers never go on with a partly filled buffer.
    const auto read = file.read_at(offset, std::span<std::uint8_t>(buffer, size));
    return read && *read == size;
}

} // namespace

// Moves to the next box. The walk is marked as finished up front and reopened only on the last
// line, so every early return ends the iteration and leaves the previous box in place.
void BoxChildren::iterator::advance() {
    done_ = true;
    if (count_ >= max_children) {
        return;
    }
    const std::size_t n = payload_.size();
    // The position is compared first because the unsigned subtraction would wrap if it lay past
    // the end.
    if (position_ > n || n - position_ < 8) {
        return;
    }
    const std::uint8_t* header = payload_.data() + position_;
    ++count_;
    const std::uint32_t size32 = be32(header);
    std::uint64_t size = size32;
    std::size_t header_size = 8;
    const std::size_t remaining = n - position_;
    if (size32 == 0) {
        // Size 0 means that the box runs to the end of the payload. The position then lands on the
        // end, and the next step stops there.
        size = remaining;
    } else if (size32 == 1) {
        if (remaining < 16) {
            return;
        }
        size = be64(header + 8);
        header_size = 16;
        // The stated size includes the header, so one below 16 would make the payload length
        // computed further down wrap around.
        if (size < 16) {
            return;
        }
    } else if (size32 < 8) {
        return;
    }
    if (size > remaining) {
        return; // also covers sizes whose end cannot be represented
    }
    std::copy_n(reinterpret_cast<const char*>(header + 4), 4, current_.type.begin());
    current_.payload =
        payload_.subspan(position_ + header_size, static_cast<std::size_t>(size) - header_size);
    position_ += static_cast<std::size_t>(size);
    done_ = false;
}

std::optional<std::uint32_t> itun_smpb(std::span<const std::uint8_t> payload, int depth) {
    // Depth counts from 0 at the outermost call, so levels 0 to 8 are searched. This bounds the
    // recursion when containers are nested deeply.
    if (depth > max_smpb_depth) {
        return std::nullopt;
    }
    // Goes depth first and returns the first usable amount. Boxes of other types, "trak" among
    // them, are not entered, so an entry held inside a track is not found.
    for (const Box& box : children(payload)) {
        std::optional<std::uint32_t> found;
        if (box.is("udta") || box.is("ilst")) {
            found = itun_smpb(box.payload, depth + 1);
        } else if (box.is("meta")) {
            // A full box: version and flags come before its children.
            if (box.payload.size() >= 4) {
                found = itun_smpb(box.payload.subspan(4), depth + 1);
            }
        } else if (box.is("----")) {
            found = freeform_entry(box.payload);
        }
        if (found) {
            return found;
        }
    }
    return std::nullopt;
}

Priming priming_in_moov(std::span<const std::uint8_t> moov, std::optional<std::uint32_t> track_id) {
    // The gapless entry belongs to the movie as a whole, so the track ID does not affect the
    // amount, only which track supplies the timescale.
    if (auto amount = itun_smpb(moov, 0)) {
        for (const Box& box : children(moov)) {
            if (!box.is("trak") || !track_chosen(box.payload, track_id)) {
                continue;
            }
            if (auto timescale = media_timescale(box.payload)) {
                return {*amount, *timescale};
            }
        }
        // The amount is kept even when no chosen track gives a timescale; the 0 then marks its
        // unit as unknown.
        return {*amount, 0};
    }
    // A track needs both a timescale and a usable edit list, otherwise the next one is tried. A
    // media time of 1024 in a track with timescale 48000 gives (1024, 48000).
    for (const Box& box : children(moov)) {
        if (!box.is("trak") || !track_chosen(box.payload, track_id)) {
            continue;
        }
        auto timescale = media_timescale(box.payload);
        if (!timescale) {
            continue;
        }
        if (auto start = edit_list_start(box.payload)) {
            return {*start, *timescale};
        }
    }
    return {};
}

Priming container_priming(const std::filesystem::path& path,
                          std::optional<std::uint32_t> track_id) {
    // A FIFO or a device in the song's place is no MP4 file: refused
    // without waiting on it.
    const auto opened = core::open_regular_file(path, audio_file_size_limit);
    if (!opened) {
        return {};
    }
    return container_priming(*opened, track_id);
}

Priming container_priming(const core::FileDescriptor& fd, std::optional<std::uint32_t> track_id) {
    // The length from fstat, not a seek: the descriptor may be the one the
    // decoder reads from its own position.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_size < 0) {
        return {};
    }
    const auto file_size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t offset = 0;
    for (std::size_t index = 0; index < max_top_level_boxes; ++index) {
        // Also the normal end of the walk: once the last box is passed, no room is left for
        // another header.
        if (offset > file_size || file_size - offset < 8) {
            return {};
        }
        std::uint8_t header[16];
        if (!read_fully(fd, offset, header, 8)) {
            return {};
        }
        const std::uint32_t size32 = be32(header);
        std::uint64_t size = size32;
        std::uint64_t header_size = 8;
        const std::uint64_t remaining = file_size - offset;
        if (size32 == 0) {
            size = remaining;
        } else if (size32 == 1) {
            // The second half of the header is read only for boxes that carry a 64-bit size, and
            // it lands right behind the first eight bytes.
            if (remaining < 16 || !read_fully(fd, offset + 8, header + 8, 8)) {
                return {};
            }
            size = be64(header + 8);
            header_size = 16;
            if (size < 16) {
                return {};
            }
        } else if (size32 < 8) {
            return {};
        }
        // Keeps the later addition to offset within the file, so it cannot wrap. As a box is at
        // least 8 bytes long here, each round also moves forward.
        if (size > remaining) {
            return {};
        }
        const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
        if (type == "moov") {
            const std::uint64_t payload_size = size - header_size;
            // Checked before the buffer is allocated, because the size comes from the file itself.
            if (payload_size > max_moov_bytes) {
                return {};
            }
            std::vector<std::uint8_t> payload(static_cast<std::size_t>(payload_size));
            if (!payload.empty() &&
                !read_fully(fd, offset + header_size, payload.data(), payload.size())) {
                return {};
            }
            // The first movie box settles the result, even when it states no priming.
            return priming_in_moov(payload, track_id);
        }
        // Tested after the movie box check, so a file that opens directly with "moov" is accepted
        // too.
        if (index == 0 && type != "ftyp") {
            return {}; // not an MP4 file
        }
        // Skips the contents unread: after a 32-byte "ftyp", the next header is read at offset 32,
        // and a large box ahead of "moov" costs just one header read.
        offset += size;
    }
    return {};
}

} // namespace tavelark::audio
