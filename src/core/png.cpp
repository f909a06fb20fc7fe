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
    std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
    if (!ctx) {
        return fail("out of memory");
    }
    if (int rc = spng_set_png_file(ctx.get(), file.get()); rc != 0) {
        return fail(spng_strerror(rc));
    }
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
        return fail(spng_strerror(rc));
    }
    // The declared size alone decides, before a byte of the picture is
    // allocated: a hostile header may claim billions of pixels.
    const std::uint64_t needed = decoding_bytes(ihdr);
    if (needed > allocation_limit_bytes) {
        return fail(fmt::format("a {}x{} picture needs {} bytes to decode, more than the {} byte "
                                "limit",
                                ihdr.width, ihdr.height, needed, allocation_limit_bytes));
    }
    // Ancillary chunks (text, profiles) are kept by the decoder while it
    // reads; they may use what the picture leaves of the limit.
    const auto left = static_cast<std::size_t>(allocation_limit_bytes - needed);
    if (int rc = spng_set_chunk_limits(ctx.get(), left, left); rc != 0) {
        return fail(spng_strerror(rc));
    }
    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0) {
        return fail(spng_strerror(rc));
    }
    Picture picture;
    picture.width = ihdr.width;
    picture.height = ihdr.height;
    picture.pixels.resize(size);
    if (int rc = spng_decode_image(ctx.get(), picture.pixels.data(), size, SPNG_FMT_RGBA8,
                                   SPNG_DECODE_TRNS);
        rc != 0) {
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
