#pragma once

// PNG files made byte by byte for the picture tests: every colour type and
// depth, palettes with transparency, and bare headers that claim any size.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavelark::test {

inline void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

inline void put_chunk(std::string& out, const std::string& type, const std::string& data) {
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
    bool interlaced = false;       // Adam7: `rows` still hold the whole picture's rows
};

inline Png png(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
               std::vector<std::string> rows, std::string palette = "",
               std::string transparency = "") {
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

inline std::string header(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                          std::uint8_t colour, bool interlaced = false) {
    std::string ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    ihdr += static_cast<char>(depth);
    ihdr += static_cast<char>(colour);
    ihdr += std::string(2, '\0'); // deflate, adaptive filtering
    ihdr += static_cast<char>(interlaced ? 1 : 0);
    std::string out = "\x89PNG\r\n\x1a\n";
    put_chunk(out, "IHDR", ihdr);
    return out;
}

// The seven Adam7 passes of packed rows, each scanline with its filter byte
// (none); a pass with no pixels has no scanlines. The bits that pad a
// scanline to a whole byte are ones, which a reader must not take for pixels.
inline std::string adam7(const Png& png) {
    const std::uint32_t channels[] = {1, 0, 3, 1, 2, 0, 4};
    const std::uint32_t bits = png.depth * channels[png.colour];
    const std::uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    const std::uint32_t y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    std::string raw;
    for (int p = 0; p < 7; ++p) {
        if (png.width <= x0[p] || png.height <= y0[p]) {
            continue;
        }
        for (std::uint32_t y = y0[p]; y < png.height; y += dy[p]) {
            std::string row;
            std::uint32_t at = 0; // bits written into `row`
            for (std::uint32_t x = x0[p]; x < png.width; x += dx[p]) {
                for (std::uint32_t b = 0; b < bits; ++b, ++at) {
                    const std::uint32_t from = x * bits + b;
                    const auto byte = static_cast<unsigned char>(png.rows[y][from / 8]);
                    const unsigned bit = (byte >> (7 - from % 8)) & 1U;
                    if (at % 8 == 0) {
                        row += '\0';
                    }
                    row.back() = static_cast<char>(static_cast<unsigned char>(row.back()) |
                                                   (bit << (7 - at % 8)));
                }
            }
            if (at % 8 != 0) {
                row.back() =
                    static_cast<char>(static_cast<unsigned char>(row.back()) | (0xFFU >> (at % 8)));
            }
            raw += '\0'; // filter: none
            raw += row;
        }
    }
    return raw;
}

inline std::string encode(const Png& png) {
    std::string out = header(png.width, png.height, png.depth, png.colour, png.interlaced);
    if (!png.palette.empty()) {
        put_chunk(out, "PLTE", png.palette);
    }
    if (!png.transparency.empty()) {
        put_chunk(out, "tRNS", png.transparency);
    }
    std::string raw;
    if (png.interlaced) {
        raw = adam7(png);
    } else {
        for (const auto& row : png.rows) {
            raw += '\0'; // filter: none
            raw += row;
        }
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

// An 8-bit RGBA picture, every pixel `fill`, with `edit` applied.
inline std::string rgba(std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t> fill = {10, 100, 200, 255},
                        std::uint32_t edit_at = 0, int edit_channel = -1, int delta = 0) {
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

} // namespace tavelark::test
