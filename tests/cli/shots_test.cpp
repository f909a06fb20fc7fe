// Screenshot comparison: the picture loader on every PNG colour type it may
// meet, on damaged and hostile files, and `shots compare` through the built
// program with its exact lines and statuses.

#include "cli/shots.hpp"
#include "support/cli_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_chunk(std::string& out, const std::string& type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                  static_cast<uInt>(body.size()))));
}

struct Png {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 8;
    std::uint8_t colour = 6;       // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    std::vector<std::string> rows; // packed scanlines, without the filter byte
    std::string palette;           // PLTE payload
    std::string transparency;      // tRNS payload
};

Png png(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
        std::vector<std::string> rows, std::string palette = "", std::string transparency = "") {
    Png p;
    p.width = width;
    p.height = height;
    p.depth = depth;
    p.colour = colour;
    p.rows = std::move(rows);
    p.palette = std::move(palette);
    p.transparency = std::move(transparency);
    return p;
}

std::string header(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                   std::uint8_t colour) {
    std::string ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    ihdr += static_cast<char>(depth);
    ihdr += static_cast<char>(colour);
    ihdr += std::string(3, '\0'); // deflate, adaptive filtering, no interlace
    std::string out = "\x89PNG\r\n\x1a\n";
    put_chunk(out, "IHDR", ihdr);
    return out;
}

std::string encode(const Png& png) {
    std::string out = header(png.width, png.height, png.depth, png.colour);
    if (!png.palette.empty()) {
        put_chunk(out, "PLTE", png.palette);
    }
    if (!png.transparency.empty()) {
        put_chunk(out, "tRNS", png.transparency);
    }
    std::string raw;
    for (const auto& row : png.rows) {
        raw += '\0'; // filter: none
        raw += row;
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                       reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())),
              Z_OK);
    packed.resize(size);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", "");
    return out;
}

/// An 8-bit RGBA picture, every pixel `fill`, with `edit` applied.
std::string rgba(std::uint32_t width, std::uint32_t height,
                 std::vector<std::uint8_t> fill = {10, 100, 200, 255}, std::uint32_t edit_at = 0,
                 int edit_channel = -1, int delta = 0) {
    Png picture = png(width, height, 8, 6, {});
    for (std::uint32_t y = 0; y < height; ++y) {
        std::string row;
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) {
                int v = fill[static_cast<std::size_t>(c)];
                if (y * width + x == edit_at && c == edit_channel) {
                    v += delta;
                }
                row += static_cast<char>(v);
            }
        }
        picture.rows.push_back(row);
    }
    return encode(picture);
}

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
        auto picture = cli::shots::load(file);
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
        auto picture = cli::shots::load(file);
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
    EXPECT_TRUE(cli::shots::load(dir / "UPPER.PNG"));
}

CliOutcome compare(const std::vector<std::string>& args) {
    std::vector<std::string> all{"shots", "compare"};
    all.insert(all.end(), args.begin(), args.end());
    return run_in_process(all);
}

TEST(ShotsCompare, JudgesOnePairOfFiles) {
    TempDir dir;
    write_file(dir / "ref.png", rgba(4, 3));
    write_file(dir / "same.png", rgba(4, 3));
    // Pixel 6 is column 2, row 1.
    write_file(dir / "red25.png", rgba(4, 3, {10, 100, 200, 255}, 6, 0, 25));
    write_file(dir / "blue24.png", rgba(4, 3, {10, 100, 200, 255}, 6, 2, 24));
    write_file(dir / "alpha-25.png", rgba(4, 3, {10, 100, 200, 255}, 6, 3, -25));
    write_file(dir / "wide.png", rgba(5, 3));
    const std::string ref = (dir / "ref.png").string();
    const std::string summary_1 =
        "1 picture(s) changed by more than 0.0000 % \xE2\x80\x94 look at them before deciding\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases{
        {"identical",
         {ref, (dir / "same.png").string()},
         0,
         "same     ref.png: 0 of 12 pixels (0.0000 %)\n",
         ""},
        {"within the tolerance",
         {ref, (dir / "blue24.png").string()},
         0,
         "same     ref.png: 0 of 12 pixels (0.0000 %)\n",
         ""},
        {"one channel off by 25",
         {ref, (dir / "red25.png").string()},
         1,
         "CHANGED  ref.png: 1 of 12 pixels (8.3333 %), in x 2..2 y 1..1\n",
         summary_1},
        {"alpha off by 25 the other way",
         {ref, (dir / "alpha-25.png").string()},
         1,
         "CHANGED  ref.png: 1 of 12 pixels (8.3333 %), in x 2..2 y 1..1\n",
         summary_1},
        {"share equal to the allowance is the same, box still shown",
         {ref, (dir / "red25.png").string(), "--max-share", "0.08333333333333333"},
         0,
         "same     ref.png: 1 of 12 pixels (8.3333 %), in x 2..2 y 1..1\n",
         ""},
        {"share above a small allowance",
         {ref, (dir / "red25.png").string(), "--max-share", "0.08"},
         1,
         "CHANGED  ref.png: 1 of 12 pixels (8.3333 %), in x 2..2 y 1..1\n",
         "1 picture(s) changed by more than 8.0000 % \xE2\x80\x94 look at them before deciding\n"},
        {"negative allowance fails even identical pictures",
         {ref, (dir / "same.png").string(), "--max-share", "-0.5"},
         1,
         "CHANGED  ref.png: 0 of 12 pixels (0.0000 %)\n",
         "1 picture(s) changed by more than -50.0000 % \xE2\x80\x94 look at them before "
         "deciding\n"},
        {"different sizes",
         {ref, (dir / "wide.png").string(), "--max-share", "1"},
         1,
         "CHANGED  ref.png: sizes differ: (4, 3) against (5, 3) (the window or its display "
         "changed)\n",
         "1 picture(s) changed by more than 100.0000 % \xE2\x80\x94 look at them before "
         "deciding\n"},
        {"missing new picture",
         {ref, (dir / "nowhere.png").string()},
         1,
         "CHANGED  ref.png: " + (dir / "nowhere.png").string() +
             ": No such file or directory (os error 2)\n",
         summary_1},
        {"a trailing separator does not hide the label",
         {(dir / "nothing.png").string() + "/", (dir / "same.png").string()},
         1,
         "CHANGED  nothing.png: " + (dir / "nothing.png").string() +
             "/: No such file or directory (os error 2)\n",
         summary_1},
        {"missing reference: the new one is not even read",
         {(dir / "nothing.png").string(), (dir / "same.bmp").string()},
         1,
         "CHANGED  nothing.png: " + (dir / "nothing.png").string() +
             ": No such file or directory (os error 2)\n",
         summary_1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = compare(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ShotsCompare, OneChangedPixelOfAFullScreenStillFails) {
    TempDir dir;
    write_file(dir / "ref.png", rgba(1920, 1080, {0, 0, 0, 255}));
    write_file(dir / "new.png", rgba(1920, 1080, {0, 0, 0, 255}, 1920 * 1079 + 1919, 1, 200));
    const auto r = compare({(dir / "ref.png").string(), (dir / "new.png").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "CHANGED  ref.png: 1 of 2073600 pixels (0.0000 %), in x 1919..1919 y "
                     "1079..1079\n");
}

TEST(ShotsCompare, ComparesFoldersByTheReferenceNames) {
    TempDir dir;
    const fs::path ref = dir / "ref";
    const fs::path fresh = dir / "new";
    write_file(ref / "b.png", rgba(2, 2));
    write_file(ref / "A.PNG", rgba(2, 2));
    write_file(ref / "a.png", rgba(2, 2));
    write_file(ref / "only-ref.png", rgba(2, 2));
    write_file(ref / "notes.txt", "not a picture");
    write_file(fresh / "b.png", rgba(2, 2, {10, 100, 200, 255}, 3, 1, 30));
    write_file(fresh / "A.PNG", rgba(2, 2));
    write_file(fresh / "a.png", rgba(2, 2));
    write_file(fresh / "only-new.png", rgba(2, 2));
    const auto r = compare({ref.string(), fresh.string(), "--max-share", "0.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "same     A.PNG: 0 of 4 pixels (0.0000 %)\n"
                     "same     a.png: 0 of 4 pixels (0.0000 %)\n"
                     "same     b.png: 1 of 4 pixels (25.0000 %), in x 1..1 y 1..1\n"
                     "CHANGED  only-ref.png: " +
                         (fresh / "only-ref.png").string() +
                         ": No such file or directory (os error 2)\n");
    EXPECT_EQ(r.err, "1 picture(s) changed by more than 50.0000 % \xE2\x80\x94 look at them "
                     "before deciding\n");

    // Palette and 16-bit pictures match their 8-bit RGBA twins.
    const fs::path kinds = dir / "kinds";
    const fs::path plain = dir / "plain";
    write_file(kinds / "palette.png",
               encode(png(2, 1, 8, 3, {std::string("\x00\x01", 2)}, "\x0a\x14\x1e\x28\x32\x3c")));
    write_file(plain / "palette.png",
               encode(png(2, 1, 8, 6, {"\x0a\x14\x1e\xff\x28\x32\x3c\xff"})));
    write_file(kinds / "wide16.png",
               encode(png(1, 1, 16, 2, {std::string("\x0a\x99\x14\x00\x1e\xff", 6)})));
    write_file(plain / "wide16.png", encode(png(1, 1, 8, 6, {"\x0a\x14\x1e\xff"})));
    const auto k = compare({kinds.string(), plain.string()});
    EXPECT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.out, "same     palette.png: 0 of 2 pixels (0.0000 %)\n"
                     "same     wide16.png: 0 of 1 pixels (0.0000 %)\n");
}

TEST(ShotsCompare, ComplainsWhenTheReferenceFolderHoldsNothingToCompare) {
    TempDir dir;
    write_file(dir / "empty" / "readme.txt", "no pictures here");
    fs::create_directories(dir / "new");
    const auto r = compare({(dir / "empty").string(), (dir / "new").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (dir / "empty").string() + ": no PNG to compare against\n");
}

TEST(ShotsCompare, DamagedPicturesFailTheirPairAndTheRunGoesOn) {
    TempDir dir;
    const std::string good = rgba(3, 3);
    write_file(dir / "ref" / "a-cut.png", good);
    write_file(dir / "new" / "a-cut.png", good.substr(0, good.size() - 20));
    write_file(dir / "ref" / "b-huge.png", good);
    write_file(dir / "new" / "b-huge.png", header(100000, 100000, 16, 6));
    write_file(dir / "ref" / "c-fine.png", good);
    write_file(dir / "new" / "c-fine.png", good);
    const auto r = compare({(dir / "ref").string(), (dir / "new").string()});
    EXPECT_EQ(r.status, 1);
    const std::string cut_prefix = "CHANGED  a-cut.png: " + (dir / "new" / "a-cut.png").string();
    ASSERT_EQ(r.out.substr(0, cut_prefix.size()), cut_prefix) << r.out;
    EXPECT_NE(r.out.find("CHANGED  b-huge.png: " + (dir / "new" / "b-huge.png").string() +
                         ": a 100000x100000 picture needs 40002400003 bytes to decode, more "
                         "than the 536870912 byte limit\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("same     c-fine.png: 0 of 9 pixels (0.0000 %)\n"), std::string::npos);
    EXPECT_EQ(r.err, "2 picture(s) changed by more than 0.0000 % \xE2\x80\x94 look at them before "
                     "deciding\n");
}

} // namespace
} // namespace tavelark::test
