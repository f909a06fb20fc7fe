// Reading screenshots: the picture loader on every PNG colour type it may
// meet, and on damaged, hostile and foreign files.

#include "core/png.hpp"

#include "support/png_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Takes int so that the tables can list plain numbers; each must lie in 0 to 255, or the cast
// would change it.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Works on its own copy, so the picture passed in keeps its setting. The pixel rows stay in normal
// order.
Png interlaced(Png picture) {
    picture.interlaced = true;
    return picture;
}

// A palette of three entries, and 3 × 3 pixels of 2-bit indices into it:
// 0 1 2 / 2 1 0 / 1 1 2. Interlaced, its seven passes hold 1, 0, 0, 1, 2, 1
// and 3 pixels a scanline.
const std::string rgb3 = "\x0a\x14\x1e\x28\x32\x3c\x46\x50\x5a";
// Each row is one byte, first pixel in the highest bits, with two bits of padding at the end: 0 1
// 2 is 00 01 10 00, or 0x18.
const std::vector<std::string> three_by_three = {"\x18", "\x90", "\x58"};
// The indices replaced by their palette colours, row by row: 0 is 10, 20, 30, 1 is 40, 50, 60 and
// 2 is 70, 80, 90. Alpha is 255 because no transparency is given.
const std::vector<std::uint8_t> three_by_three_rgba = {
    10, 20,  30, 255, 40, 50,  60, 255, 70, 80,  90, 255, 70, 80,  90, 255, 40, 50,
    60, 255, 10, 20,  30, 255, 40, 50,  60, 255, 40, 50,  60, 255, 70, 80,  90, 255};

TEST(ShotsLoad, TurnsEveryColourTypeAndDepthIntoEightBitRgba) {
    TempDir dir;
    struct Case {
        std::string name;
        Png png;
        std::vector<std::uint8_t> want;
    };
    // Sixteen-bit samples lose their low byte without rounding: 0x20ff becomes 32, not 33. One-bit
    // grey is stretched to the full range, so 0xa0, binary 101 and padding, reads as 255, 0, 255.
    // A transparency list shorter than the palette leaves the remaining entries opaque. In the
    // padding case the spare four bits hold 15, which is past the two-colour palette and must not
    // cause a refusal. Strings that contain a zero byte are given a length, since a plain literal
    // would end there.
    const std::vector<Case> cases{
        {"rgba8", png(1, 1, 8, 6, {"\x01\x02\x03\x04"}), bytes({1, 2, 3, 4})},
        {"rgb8 becomes opaque", png(2, 1, 8, 2, {"\x01\x02\x03\x04\x05\x06"}),
         bytes({1, 2, 3, 255, 4, 5, 6, 255})},
        {"grey8", png(1, 1, 8, 0, {"\x7f"}), bytes({127, 127, 127, 255})},
        {"grey1 packs eight pixels a byte", png(3, 1, 1, 0, {"\xa0"}),
         bytes({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255})},
        {"grey16 keeps the high byte", png(1, 1, 16, 0, {"\xab\xcd"}), bytes({171, 171, 171, 255})},
        {"grey+alpha8", png(1, 1, 8, 4, {"\x40\x80"}), bytes({64, 64, 64, 128})},
        {"rgba16", png(1, 1, 16, 6, {std::string("\x10\x00\x20\xff\x30\x01\x40\x80", 8)}),
         bytes({16, 32, 48, 64})},
        {"palette with transparency",
         png(2, 1, 8, 3, {std::string("\x01\x00", 2)}, "\x0a\x14\x1e\x28\x32\x3c", "\x80"),
         bytes({40, 50, 60, 255, 10, 20, 30, 128})},
        {"palette of 4-bit indices", png(2, 1, 4, 3, {"\x10"}, "\x0a\x14\x1e\x28\x32\x3c"),
         bytes({40, 50, 60, 255, 10, 20, 30, 255})},
        {"bits that pad the last index are not pixels",
         png(3, 1, 4, 3, {std::string("\x10\x1f", 2)}, "\x0a\x14\x1e\x28\x32\x3c"),
         bytes({40, 50, 60, 255, 10, 20, 30, 255, 40, 50, 60, 255})},
        {"interlaced palette of 2-bit indices", interlaced(png(3, 3, 2, 3, three_by_three, rgb3)),
         three_by_three_rgba},
        {"interlaced rgb8",
         interlaced(
             png(3, 2, 8, 2,
                 {"\x01\x02\x03\x04\x05\x06\x07\x08\x09", "\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"})),
         bytes({1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  255,
                10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "p.png";
        write_file(file, encode(c.png));
        auto picture = core::png::load(file);
        // Stops the test here on failure, as the lines below read the picture.
        ASSERT_TRUE(picture) << picture.error();
        EXPECT_EQ(picture->width, c.png.width);
        EXPECT_EQ(picture->height, c.png.height);
        EXPECT_EQ(picture->pixels, c.want);
    }
}

TEST(ShotsLoad, RefusesDamagedHostileAndForeignFilesWithTheirPath) {
    TempDir dir;
    const std::string good = rgba(8, 8);
    std::string bad_crc = good;
    // Eight bytes of signature, four of length, four of type and 13 of header data come first, so
    // byte 29 is the first of the checksum.
    bad_crc[29] = static_cast<char>(bad_crc[29] ^ 1); // inside the IHDR checksum
    // A header that claims 65536 × 65536 pixels (16 GiB of RGBA) with no
    // data behind it: refused before anything is allocated.
    const std::string huge = header(65536, 65536, 8, 6);
    // The RGBA result plus three working rows of 8 bytes a pixel: 8192 ×
    // 16378 pixels come to 3 bytes over the limit (one row fewer fits).
    const std::string over = header(8192, 16378, 8, 6);
    // The last 12 bytes are IEND; the 4 before them the IDAT checksum.
    const std::size_t iend = good.size() - 12;
    std::string bad_idat_crc = good;
    bad_idat_crc[iend - 1] = static_cast<char>(bad_idat_crc[iend - 1] ^ 1);
    std::string bad_iend_crc = good;
    bad_iend_crc.back() = static_cast<char>(bad_iend_crc.back() ^ 1);
    // Only indices 0 and 1 are valid with this palette. The cases that use it put a 2 in the last
    // pixel, so the check has to reach the end of a row.
    const std::string two_colours = "\x0a\x14\x1e\x28\x32\x3c";
    // Index 3 at (2, 2), the second pixel of the fifth pass's scanline.
    const std::vector<std::string> index_past_in_pass_five = {"\x18", "\x90", "\x5c"};
    struct Case {
        std::string name;
        std::string file;
        std::string bytes; // empty: the file is not written
        std::string want;  // the error after "<path>: "; empty: any text
    };
    // The sizes in the last two messages are width × height × 4 for the result plus three rows of
    // width × 8 + 1 bytes. For 8192 × 16378 that is 536674304 + 3 × 65537 = 536870915. The .bmp
    // case holds a good PNG, which shows that the extension alone gets a file refused; text.png
    // shows that the right extension is not enough.
    const std::vector<Case> cases{
        {"missing", "gone.png", "", "No such file or directory (os error 2)"},
        {"a folder named like a picture", "folder.png", "", "Is a directory (os error 21)"},
        {"not a picture format we read", "shot.bmp", good,
         "the picture format is not supported (only PNG is read)"},
        {"no extension", "shot", good, "the picture format is not supported (only PNG is read)"},
        {"truncated", "cut.png", good.substr(0, good.size() / 2), ""},
        {"header only", "head.png", good.substr(0, 20), ""},
        {"not PNG at all", "text.png", "hello, world", ""},
        {"damaged checksum", "crc.png", bad_crc, ""},
        {"damaged image data checksum", "idat.png", bad_idat_crc, "invalid chunk checksum"},
        {"damaged end checksum", "iend.png", bad_iend_crc, "invalid chunk checksum"},
        {"no end chunk", "open.png", good.substr(0, iend), "end of stream"},
        {"palette index past the palette", "index.png",
         encode(png(2, 1, 8, 3, {std::string("\x01\x02", 2)}, two_colours)),
         "invalid palette (PLTE) index"},
        {"packed palette index past the palette", "packed.png",
         encode(png(3, 1, 4, 3, {std::string("\x01\x20", 2)}, two_colours)),
         "invalid palette (PLTE) index"},
        {"interlaced palette index past the palette", "adam7.png",
         encode(interlaced(png(3, 3, 2, 3, index_past_in_pass_five, rgb3))),
         "invalid palette (PLTE) index"},
        {"huge declared size", "huge.png", huge,
         "a 65536x65536 picture needs 17181442051 bytes to decode, more than the 536870912 byte "
         "limit"},
        {"just over the limit", "over.png", over,
         "a 8192x16378 picture needs 536870915 bytes to decode, more than the 536870912 byte "
         "limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.file;
        // The folder case needs a real directory under its name. Any other case with empty bytes
        // writes nothing, which is how gone.png stays missing.
        if (c.file == "folder.png") {
            std::filesystem::create_directory(file);
        } else if (!c.bytes.empty()) {
            write_file(file, c.bytes);
        }
        auto picture = core::png::load(file);
        ASSERT_FALSE(picture);
        const std::string prefix = file.string() + ": ";
        // This must stop the test on a mismatch: substr below throws if the message is shorter
        // than the prefix.
        ASSERT_EQ(picture.error().substr(0, prefix.size()), prefix);
        // Even where the table leaves the wording open, some text has to follow the path.
        EXPECT_GT(picture.error().size(), prefix.size());
        if (!c.want.empty()) {
            EXPECT_EQ(picture.error().substr(prefix.size()), c.want);
        }
    }
    // The extension is matched without regard to letter case.
    write_file(dir / "UPPER.PNG", good);
    EXPECT_TRUE(core::png::load(dir / "UPPER.PNG"));
}

TEST(ShotsLoad, ReadsPastChunksBetweenTheImageDataAndTheEnd) {
    TempDir dir;
    const std::string good = rgba(3, 2);
    std::string text_chunk;
    // The explicit length of 24 keeps the zero byte between keyword and text: 7 + 1 + 16.
    put_chunk(text_chunk, "tEXt", std::string("Comment\0after the pixels", 24));
    std::string bad_text_chunk = text_chunk;
    bad_text_chunk.back() = static_cast<char>(bad_text_chunk.back() ^ 1);
    // Splits the file in front of its 12-byte end chunk, so that another chunk can be put between
    // the image data and the end.
    const std::string before_end = good.substr(0, good.size() - 12);
    const std::string end = good.substr(good.size() - 12);
    struct Case {
        std::string name;
        std::string bytes;
    };
    // A damaged ancillary chunk is dropped, as it is before the image data.
    const std::vector<Case> cases{
        {"a text chunk", before_end + text_chunk + end},
        {"a text chunk with a damaged checksum", before_end + bad_text_chunk + end},
    };
    // The untouched picture is the reference: an extra chunk, intact or damaged, must leave the
    // pixels the same. A bad checksum is forgiven only for such a chunk, as the image data and end
    // chunks are refused for it in the test above.
    write_file(dir / "plain.png", good);
    const auto plain = core::png::load(dir / "plain.png");
    ASSERT_TRUE(plain) << plain.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "p.png", c.bytes);
        const auto picture = core::png::load(dir / "p.png");
        ASSERT_TRUE(picture) << picture.error();
        EXPECT_EQ(picture->pixels, plain->pixels);
    }
}

} // namespace
} // namespace tavelark::test
