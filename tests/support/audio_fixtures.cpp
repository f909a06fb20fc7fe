/*
 * Builds audio files for tests in two ways: ffmpeg encodes generated signals, and WAV and FLAC
 * files are put together byte by byte. The M4A helpers combine both, as they edit the boxes of a
 * file in memory and write it back. Such edits depend on the movie box being the last in the file:
 * it can then grow without moving the audio data, whose absolute offsets are stored inside it.
 * Sizes and offsets in MP4 and FLAC are big-endian, those in WAV little-endian.
 */
#include "support/audio_fixtures.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tavelark::test {
namespace {

std::string be32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    }
    return out;
}

// The caller makes sure that four bytes follow `at`. The cast to an unsigned byte matters where
// char is signed: 0xFF would otherwise widen to 0xFFFFFFFF and overwrite the bytes already read.
std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return v;
}

} // namespace

// A failed assertion leaves only this function, so a caller goes on to its next statement with the
// test marked as failed.
void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = run_process("/usr/bin/ffmpeg", all);
    ASSERT_EQ(r.status, 0) << r.err;
}

std::string impulse_source(std::size_t at, std::uint32_t rate, double seconds, int channels,
                           double level) {
    // The commas are escaped because a bare comma would end the filter in ffmpeg's filter syntax.
    // Channels are separated by `|`, so two channels give the same expression twice.
    std::string expr = "if(eq(n\\," + std::to_string(at) + ")\\," + std::to_string(level) + "\\,0)";
    std::string exprs = expr;
    for (int c = 1; c < channels; ++c) {
        exprs += "|" + expr;
    }
    return "aevalsrc=" + exprs + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

void make_impulse(const std::filesystem::path& out, std::size_t at,
                  const std::vector<std::string>& codec_args, int channels) {
    // The codec arguments stand between the input and the output name, where ffmpeg applies them
    // to the output.
    std::vector<std::string> args{"-f", "lavfi", "-i", impulse_source(at, 44100, 2.0, channels)};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(out.string());
    ffmpeg(args);
}

std::size_t peak_index(std::span<const float> samples) {
    std::size_t best = 0;
    // Starting below zero lets the first sample win even in pure silence. Of equal peaks the
    // earliest is kept, and an empty span gives 0.
    float best_value = -1.0f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > best_value) {
            best_value = std::fabs(samples[i]);
            best = i;
        }
    }
    return best;
}

std::string mp4_box(const std::string& type, const std::string& payload) {
    // The stated size includes the 8 bytes of the size and type fields, so a 4-byte payload gives
    // 12. `type` must be four characters long.
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

std::string smpb_udta(const std::string& value) {
    const std::string zero4(4, '\0');
    // A free-form entry is named by its "mean" and "name" boxes, each led by four bytes of version
    // and flags. In "data" the 1 marks the value as text, and the four zeros after it are the
    // locale.
    const std::string entry = mp4_box("----", mp4_box("mean", zero4 + "com.apple.iTunes") +
                                                  mp4_box("name", zero4 + "iTunSMPB") +
                                                  mp4_box("data", be32(1) + zero4 + value));
    const std::string hdlr = mp4_box("hdlr", zero4 + zero4 + "mdirappl" + std::string(9, '\0'));
    return mp4_box("udta", mp4_box("meta", zero4 + hdlr + mp4_box("ilst", entry)));
}

void patch_m4a(const std::filesystem::path& path, const std::string& extra, bool drop_edit_lists) {
    std::string bytes = read_file(path);
    // The search is for bare bytes, which could also occur in audio data. The size check below
    // confirms that this match is a box reaching exactly to the end of the file.
    const std::size_t moov = bytes.rfind("moov");
    ASSERT_NE(moov, std::string::npos);
    const std::size_t start = moov - 4;
    const std::uint32_t size = read_be32(bytes, start);
    ASSERT_EQ(start + size, bytes.size()) << "the movie box must come last";
    if (drop_edit_lists) {
        for (std::size_t at = bytes.find("edts", start); at != std::string::npos;
             at = bytes.find("edts", at + 4)) {
            // "free" is as long as "edts" and the box keeps its size, so nothing moves, and
            // readers skip the box with its edit list.
            bytes.replace(at, 4, "free");
        }
    }
    // The end of the file is also the end of the movie box, so appending and raising the stated
    // size are enough to put `extra` inside it.
    bytes += extra;
    bytes.replace(start, 4, be32(static_cast<std::uint32_t>(size + extra.size())));
    write_file(path, bytes);
}

namespace {

/// The offset of the first box of `type` inside the box that spans
/// [begin, end) of `bytes`, descending through the listed containers.
std::size_t find_box(const std::string& bytes, std::size_t begin, std::size_t end,
                     const std::vector<std::string>& path) {
    std::size_t at = begin;
    while (at + 8 <= end) {
        const std::uint32_t size = read_be32(bytes, at);
        // A size under 8 cannot cover the box's own header, and a size of 0 would keep the loop in
        // place forever. A box that runs past its container also ends the search.
        if (size < 8 || at + size > end) {
            break;
        }
        if (bytes.compare(at + 4, 4, path.front()) == 0) {
            if (path.size() == 1) {
                return at;
            }
            // The search goes on behind the 8-byte header of this box and does not come back: a
            // later sibling of the same type is not tried.
            return find_box(bytes, at + 8, at + size,
                            std::vector<std::string>(path.begin() + 1, path.end()));
        }
        at += size;
    }
    ADD_FAILURE() << "no `" << path.front() << "` box";
    return std::string::npos;
}

} // namespace

// Encodes a sound file and then edits it in memory. The edits that keep every length come first,
// and the time-to-sample table, which may change length, is replaced last, because the offsets
// found for boxes behind it would no longer hold afterwards.
void make_damaged_m4a(const std::filesystem::path& out, M4aDamage damage) {
    ffmpeg(
        {"-f", "lavfi", "-i", "sine=f=440:r=8000:d=0.5", "-c:a", "aac", "-ac", "1", out.string()});
    std::string bytes = read_file(out);
    const std::vector<std::string> boxes{"moov", "trak", "mdia", "minf", "stbl"};
    std::vector<std::size_t> parents;
    // Searches for a path one box longer each time, so `parents` holds the offsets of moov, trak,
    // mdia, minf and stbl in that order, and `parents[2]` is the mdia box that contains mdhd.
    for (std::size_t depth = 1; depth <= boxes.size(); ++depth) {
        parents.push_back(find_box(
            bytes, 0, bytes.size(),
            std::vector<std::string>(boxes.begin(), boxes.begin() + static_cast<long>(depth))));
        ASSERT_NE(parents.back(), std::string::npos);
    }
    const std::size_t stbl = parents.back();
    const std::size_t stbl_end = stbl + read_be32(bytes, stbl);
    const std::size_t stsz = find_box(bytes, stbl + 8, stbl_end, {"stsz"});
    const std::size_t stco = find_box(bytes, stbl + 8, stbl_end, {"stco"});
    const std::size_t stts = find_box(bytes, stbl + 8, stbl_end, {"stts"});
    const std::size_t mdhd =
        find_box(bytes, parents[2] + 8, parents[2] + read_be32(bytes, parents[2]), {"mdhd"});
    ASSERT_NE(stsz, std::string::npos);
    ASSERT_NE(stco, std::string::npos);
    ASSERT_NE(stts, std::string::npos);
    ASSERT_NE(mdhd, std::string::npos);
    // After the 8-byte header and 4 bytes of version and flags, stsz holds a common packet size,
    // the packet count and then the table of sizes at offset 20. The table exists only when the
    // common size is 0.
    ASSERT_EQ(read_be32(bytes, stsz + 12), 0U) << "packets of one size";
    ASSERT_EQ(read_be32(bytes, stsz + 16), 5U) << "five packets";
    // With a single chunk the packets lie back to back, so a packet's offset is the chunk's offset
    // plus the sizes of the packets before it.
    ASSERT_EQ(read_be32(bytes, stco + 12), 1U) << "one chunk";

    // The damaged packet's payload: zeros.
    const std::size_t damaged = damage.after_good_packet ? 1 : 0;
    std::size_t payload = read_be32(bytes, stco + 16);
    for (std::size_t i = 0; i < damaged; ++i) {
        payload += read_be32(bytes, stsz + 20 + 4 * i);
    }
    const std::uint32_t payload_size = read_be32(bytes, stsz + 20 + 4 * damaged);
    bytes.replace(payload, payload_size, std::string(payload_size, '\0'));

    if (damage.timescale_one) {
        // Version 0 has 32-bit creation and modification times at offsets 12 and 16, which puts
        // the timescale at 20. In version 1 the times are wider and the timescale lies further on.
        ASSERT_EQ(bytes[mdhd + 8], '\0') << "an mdhd box of version 0";
        bytes.replace(mdhd + 20, 4, be32(1));
    }

    // The new time-to-sample table: 1024 ticks a packet, 2^31 for the damaged one.
    std::string table;
    std::uint32_t entries = 0;
    const auto entry = [&](std::uint32_t count, std::uint32_t delta) {
        table += be32(count) + be32(delta);
        ++entries;
    };
    // The counts add up to five packets either way: 1, 1 and 3 in three entries when the second is
    // damaged, 1 and 4 in two entries when the first is.
    if (damaged == 1) {
        entry(1, 1024);
    }
    entry(1, 0x80000000U);
    entry(static_cast<std::uint32_t>(4 - damaged), 1024);
    const std::uint32_t old_size = read_be32(bytes, stts);
    const std::string box = mp4_box("stts", std::string(4, '\0') + be32(entries) + table);
    bytes.replace(stts, old_size, box);
    // The movie box comes last, so only its ancestors' sizes change.
    const auto grown = static_cast<std::uint32_t>(box.size() - old_size);
    // The ancestors start before the replaced table, so their offsets still hold. If the new box
    // is shorter, `grown` wraps around and the 32-bit addition still gives the smaller size.
    for (const std::size_t parent : parents) {
        bytes.replace(parent, 4, be32(read_be32(bytes, parent) + grown));
    }
    ASSERT_EQ(parents.front() + read_be32(bytes, parents.front()), bytes.size())
        << "the movie box must come last";
    write_file(out, bytes);
}

void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                     std::uint16_t channels, std::uint32_t rate) {
    std::string b;
    const auto put = [&b](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            b.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
        }
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    b += "RIFF";
    // The RIFF size leaves out its own field and the tag before it: 4 bytes for "WAVE", 24 for the
    // format chunk and 8 for the data chunk's header make 36.
    put(36 + data, 4);
    b += "WAVEfmt ";
    put(16, 4);
    put(3, 2); // IEEE float
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 4U, 4);
    put(channels * 4U, 2);
    put(32, 2);
    b += "data";
    put(data, 4);
    for (const float v : samples) {
        // Copies the bit pattern unchanged, so NaN and infinite samples reach the file as they
        // are.
        put(std::bit_cast<std::uint32_t>(v), 4);
    }
    std::filesystem::create_directories(path.parent_path());
    write_file(path, b);
}

void write_constant_flac(const std::filesystem::path& path, std::uint32_t rate,
                         std::uint32_t channels, std::uint64_t frames, std::uint64_t stated,
                         std::uint32_t padding) {
    constexpr std::uint32_t block = 65535;
    // The checksum of a frame header, taken from the highest bit down and starting at 0; `crc16`
    // does the same for the whole frame.
    const auto crc8 = [](std::string_view data) {
        std::uint8_t c = 0;
        for (const char byte : data) {
            c ^= static_cast<std::uint8_t>(byte);
            for (int i = 0; i < 8; ++i) {
                c = static_cast<std::uint8_t>((c & 0x80) != 0 ? (c << 1) ^ 0x07 : c << 1);
            }
        }
        return c;
    };
    const auto crc16 = [](std::string_view data) {
        std::uint16_t c = 0;
        for (const char byte : data) {
            c ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(byte) << 8);
            for (int i = 0; i < 8; ++i) {
                c = static_cast<std::uint16_t>((c & 0x8000) != 0 ? (c << 1) ^ 0x8005 : c << 1);
            }
        }
        return c;
    };
    const auto big = [](std::uint64_t v, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
        return out;
    };
    // The frame number in FLAC's extended UTF-8 form.
    const auto number = [](std::uint64_t n) {
        if (n < 0x80) {
            return std::string(1, static_cast<char>(n));
        }
        // A form of `length` bytes carries 5 * length + 1 bits, so two bytes reach 0x7FF. For 0x80
        // the loop stores 0x80 in the last byte and leaves 2, which joins the prefix 0xC0 to give
        // C2 80.
        int length = 2;
        while (n >= (std::uint64_t{1} << (5 * length + 1))) {
            ++length;
        }
        std::string out(static_cast<std::size_t>(length), '\0');
        for (int i = length - 1; i > 0; --i) {
            out[static_cast<std::size_t>(i)] = static_cast<char>(0x80 | (n & 0x3F));
            n >>= 6;
        }
        out[0] = static_cast<char>(((0xFF00 >> length) & 0xFF) | n);
        return out;
    };
    // STREAMINFO: block sizes, unknown frame sizes, then rate, channels,
    // 16 bits a sample and the stated length, and no MD5.
    std::string info = big(block, 2) + big(block, 2) + std::string(6, '\0');
    // Packs 20 bits of rate, 3 of channels less one, 5 of sample width less one and 36 of length
    // into 8 bytes. A `stated` of 2^36 or more would spill into the width.
    info += big((std::uint64_t{rate} << 44) | (std::uint64_t{channels - 1} << 41) |
                    (std::uint64_t{15} << 36) | stated,
                8);
    info += std::string(16, '\0');
    std::string out = "fLaC" + std::string(1, '\0') + big(info.size(), 3) + info;
    // The high bit of 0x81 marks the last metadata block, and the low bits give type 1, padding.
    // Its length has three bytes, so `padding` must stay below 2^24.
    out += std::string(1, '\x81') + big(padding, 3) + std::string(padding, '\0');
    for (std::uint64_t n = 0; n < frames; ++n) {
        // Fixed blocking, the block size and rate from STREAMINFO, 16 bits.
        std::string head{'\xFF', '\xF8', '\x70', static_cast<char>(((channels - 1) << 4) | 0x08)};
        head += number(n) + big(block - 1, 2);
        // Each channel takes 3 zero bytes: a constant subframe's header and one 16-bit sample. The
        // first mono frame is thus 13 bytes long: 7 of header, the CRC-8, the subframe and the
        // CRC-16, which also covers the CRC-8 and so must be computed last.
        std::string frame = head + static_cast<char>(crc8(head)) + std::string(3 * channels, '\0');
        frame += big(crc16(frame), 2);
        out += frame;
    }
    std::filesystem::create_directories(path.parent_path());
    write_file(path, out);
}

} // namespace tavelark::test
