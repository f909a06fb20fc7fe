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

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

TEST(ShotsLoad, TurnsEveryColourTypeAndDepthIntoEightBitRgba) {
    TempDir dir;
    struct Case {
        std::string name;
        Png png;
        std::vector<std::uint8_t> want;
    };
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "p.png";
        write_file(file, encode(c.png));
        auto picture = core::png::load(file);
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
    bad_crc[29] = static_cast<char>(bad_crc[29] ^ 1); // inside the IHDR checksum
    // A header that claims 65536 × 65536 pixels (16 GiB of RGBA) with no
    // data behind it: refused before anything is allocated.
    const std::string huge = header(65536, 65536, 8, 6);
    // The RGBA result plus three working rows of 8 bytes a pixel: 8192 ×
    // 16378 pixels come to 3 bytes over the limit (one row fewer fits).
    const std::string over = header(8192, 16378, 8, 6);
    struct Case {
        std::string name;
        std::string file;
        std::string bytes; // empty: the file is not written
        std::string want;  // the error after "<path>: "; empty: any text
    };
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
        if (c.file == "folder.png") {
            std::filesystem::create_directory(file);
        } else if (!c.bytes.empty()) {
            write_file(file, c.bytes);
        }
        auto picture = core::png::load(file);
        ASSERT_FALSE(picture);
        const std::string prefix = file.string() + ": ";
        ASSERT_EQ(picture.error().substr(0, prefix.size()), prefix);
        EXPECT_GT(picture.error().size(), prefix.size());
        if (!c.want.empty()) {
            EXPECT_EQ(picture.error().substr(prefix.size()), c.want);
        }
    }
    // The extension is matched without regard to letter case.
    write_file(dir / "UPPER.PNG", good);
    EXPECT_TRUE(core::png::load(dir / "UPPER.PNG"));
}

} // namespace
} // namespace tavelark::test
