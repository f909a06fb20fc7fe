#include "core/png.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tavelark::core::png {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
struct ContextFree {
    void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

bool has_png_extension(const fs::path& path) {
    std::string ext = path.extension().native();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return ext == ".png";
}

// What decoding a picture of this header allocates at most: the RGBA result
// plus the decoder's working rows (the current and previous filtered
// scanline and one converted row, at up to 8 bytes a pixel for 16-bit RGBA).
std::uint64_t decoding_bytes(const spng_ihdr& ihdr) {
    const std::uint64_t width = ihdr.width;
    const std::uint64_t result = width * ihdr.height * 4;
    const std::uint64_t row = width * 8 + 1;
    return result + 3 * row;
}

struct Decoder {
    std::unique_ptr<spng_ctx, ContextFree> ctx;
    spng_ihdr ihdr{};
};

// A decoder reading `file` from where it stands (its start), its header read
// and judged against the allocation limit. The error is the text after
// "{path}: ".
std::expected<Decoder, std::string> open_decoder(std::FILE* file) {
    Decoder decoder;
    decoder.ctx.reset(spng_ctx_new(0));
    if (!decoder.ctx) {
        return std::unexpected("out of memory");
    }
    spng_ctx* ctx = decoder.ctx.get();
    // A checksum that does not match fails a critical chunk (IHDR, PLTE,
    // IDAT, IEND) and drops an ancillary one, which the picture does not need.
    if (int rc = spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD); rc != 0) {
        return std::unexpected(spng_strerror(rc));
    }
    if (int rc = spng_set_png_file(ctx, file); rc != 0) {
        return std::unexpected(spng_strerror(rc));
    }
    if (int rc = spng_get_ihdr(ctx, &decoder.ihdr); rc != 0) {
        return std::unexpected(spng_strerror(rc));
    }
    // The declared size alone decides, before a byte of the picture is
    // allocated: a hostile header may claim billions of pixels.
    const std::uint64_t needed = decoding_bytes(decoder.ihdr);
    if (needed > allocation_limit_bytes) {
        return std::unexpected(
            fmt::format("a {}x{} picture needs {} bytes to decode, more than the {} byte limit",
                        decoder.ihdr.width, decoder.ihdr.height, needed, allocation_limit_bytes));
    }
    // Ancillary chunks (text, profiles) are kept by the decoder while it
    // reads; they may use what the picture leaves of the limit.
    const auto left = static_cast<std::size_t>(allocation_limit_bytes - needed);
    if (int rc = spng_set_chunk_limits(ctx, left, left); rc != 0) {
        return std::unexpected(spng_strerror(rc));
    }
    return decoder;
}

// Pixels of one scanline of an Adam7 pass (0..6) of a picture `width` wide.
std::uint32_t pass_width(std::uint32_t width, int pass) {
    static constexpr std::uint32_t first_column[] = {0, 4, 0, 2, 0, 1, 0};
    static constexpr std::uint32_t column_step[] = {8, 8, 4, 4, 2, 2, 1};
    const auto p = static_cast<std::size_t>(pass);
    if (width <= first_column[p]) {
        return 0;
    }
    return (width - first_column[p] + column_step[p] - 1) / column_step[p];
}

// The decoder turns a palette index past the palette into black without a
// word, so two different damaged pictures could compare equal. This reads
// the indices scanline by scanline (one row of memory) and refuses the first
// that names no entry.
std::expected<void, std::string> check_palette_indices(const Decoder& decoder) {
    spng_ctx* ctx = decoder.ctx.get();
    const spng_ihdr& ihdr = decoder.ihdr;
    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size); rc != 0) {
        return std::unexpected(spng_strerror(rc));
    }
    if (int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
        rc != 0) {
        return std::unexpected(spng_strerror(rc));
    }
    spng_plte palette{};
    if (int rc = spng_get_plte(ctx, &palette); rc != 0) {
        return std::unexpected(spng_strerror(rc));
    }
    const unsigned depth = ihdr.bit_depth;
    const unsigned mask = (1U << depth) - 1U;
    std::vector<std::uint8_t> row(size / ihdr.height);
    for (;;) {
        spng_row_info info{};
        if (int rc = spng_get_row_info(ctx, &info); rc != 0) {
            return std::unexpected(spng_strerror(rc));
        }
        const int rc = spng_decode_scanline(ctx, row.data(), row.size());
        if (rc != 0 && rc != SPNG_EOI) {
            return std::unexpected(spng_strerror(rc));
        }
        const std::uint32_t pixels = ihdr.interlace_method == SPNG_INTERLACE_NONE
                                         ? ihdr.width
                                         : pass_width(ihdr.width, info.pass);
        // Indices narrower than a byte are packed from the high bit down.
        for (std::uint32_t x = 0; x < pixels; ++x) {
            const std::size_t bit = std::size_t{x} * depth;
            const unsigned index = (unsigned{row[bit / 8]} >> (8U - depth - bit % 8U)) & mask;
            if (index >= palette.n_entries) {
                return std::unexpected(spng_strerror(SPNG_EPLTE_IDX));
            }
        }
        if (rc == SPNG_EOI) {
            return {};
        }
    }
}

} // namespace

std::expected<Picture, std::string> load(const fs::path& path) {
    const auto fail = [&](std::string_view what) {
        return std::unexpected(fmt::format("{}: {}", core::display(path), what));
    };
    // Only a regular file: a FIFO would block the open or the first read
    // for ever, a device would never end, and a folder reads as nothing.
    auto opened = open_regular_file(path, file_size_limit);
    if (!opened) {
        return fail(opened.error().message());
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(opened->get(), "rb"));
    if (!file) {
        return fail(core::OsError::from_errno(errno).message());
    }
    (void)opened->release();
    if (!has_png_extension(path)) {
        return fail("the picture format is not supported (only PNG is read)");
    }
    auto decoder = open_decoder(file.get());
    if (!decoder) {
        return fail(decoder.error());
    }
    if (decoder->ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        if (auto checked = check_palette_indices(*decoder); !checked) {
            return fail(checked.error());
        }
        // The check has read the file once; the picture is decoded by a
        // fresh decoder from the start, judged again as it reads.
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
            return fail(core::OsError::from_errno(errno).message());
        }
        decoder = open_decoder(file.get());
        if (!decoder) {
            return fail(decoder.error());
        }
    }
    spng_ctx* ctx = decoder->ctx.get();
    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size); rc != 0) {
        return fail(spng_strerror(rc));
    }
    Picture picture;
    picture.width = decoder->ihdr.width;
    picture.height = decoder->ihdr.height;
    picture.pixels.resize(size);
    if (int rc =
            spng_decode_image(ctx, picture.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        rc != 0) {
        return fail(spng_strerror(rc));
    }
    // The image is complete once its data is inflated; the rest of the last
    // IDAT with its checksum and the chunks up to IEND are only read here,
    // so a damaged or missing end is still refused.
    if (int rc = spng_decode_chunks(ctx); rc != 0) {
        return fail(spng_strerror(rc));
    }
    return picture;
}

std::expected<Difference, std::string> compare(const Picture& reference, const Picture& fresh) {
    if (reference.width != fresh.width || reference.height != fresh.height) {
        return std::unexpected(fmt::format(
            "sizes differ: ({}, {}) against ({}, {}) (the window or its display changed)",
            reference.width, reference.height, fresh.width, fresh.height));
    }
    Difference d;
    d.pixels = std::uint64_t{reference.width} * reference.height;
    const std::uint64_t expected_bytes = d.pixels * 4;
    if (reference.pixels.size() != expected_bytes || fresh.pixels.size() != expected_bytes) {
        return std::unexpected(fmt::format("a {}x{} picture is {} bytes; got {} and {}",
                                           reference.width, reference.height, expected_bytes,
                                           reference.pixels.size(), fresh.pixels.size()));
    }
    const std::uint8_t* a = reference.pixels.data();
    const std::uint8_t* b = fresh.pixels.data();
    for (std::uint64_t i = 0; i < d.pixels; ++i) {
        const std::uint64_t at = i * 4;
        bool changed = false;
        for (std::uint64_t c = 0; c < 4 && !changed; ++c) {
            const int diff = int{a[at + c]} - int{b[at + c]};
            changed = diff > channel_tolerance || -diff > channel_tolerance;
        }
        if (!changed) {
            continue;
        }
        const auto x = static_cast<std::uint32_t>(i % reference.width);
        const auto y = static_cast<std::uint32_t>(i / reference.width);
        if (!d.any) {
            d.any = true;
            d.min_x = d.max_x = x;
            d.min_y = d.max_y = y;
        } else {
            d.min_x = std::min(d.min_x, x);
            d.max_x = std::max(d.max_x, x);
            d.min_y = std::min(d.min_y, y);
            d.max_y = std::max(d.max_y, y);
        }
        ++d.changed;
    }
    return d;
}

} // namespace tavelark::core::png
