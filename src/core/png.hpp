#pragma once

// Screenshots: reading a PNG picture (libspng) and comparing two pictures
// pixel by pixel with a tolerance.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::core::png {

/// A decoded picture: 8 bits per channel, red, green, blue, alpha, rows from
/// the top; `pixels` holds width × height × 4 bytes.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

/// Decoding refuses a picture that would need more memory than this
/// (512 MiB), judged from its declared size before anything is allocated.
inline constexpr std::uint64_t allocation_limit_bytes = 536870912;

/// The largest picture file read, in bytes (1 GiB): twice what the pixels
/// of the largest picture decoded could fill uncompressed.
inline constexpr std::uint64_t file_size_limit = 1073741824;

/// Reads one picture file, which must be a regular file once links are
/// followed (a FIFO or a device is refused unread: "not a regular file").
/// The extension chooses the decoder (".png" in any letter case is the only
/// one); any PNG colour type and bit depth comes out
/// as 8-bit RGBA, opaque when the picture has no alpha. The file is read up
/// to its IEND: a critical chunk whose checksum is wrong, a missing IEND and
/// a palette index past the palette are refused with the decoder's words
/// ("invalid chunk checksum", "end of stream", "invalid palette (PLTE)
/// index"). The error text is "{path}: {what went wrong}".
[[nodiscard]] std::expected<Picture, std::string> load(const std::filesystem::path& path);

/// The outcome of comparing two pictures of the same size.
struct Difference {
    std::uint64_t changed = 0; ///< pixels with a channel off by more than `channel_tolerance`
    std::uint64_t pixels = 0;  ///< width × height
    bool any = false;
    std::uint32_t min_x = 0; ///< the box around the changed pixels, ends inclusive
    std::uint32_t max_x = 0;
    std::uint32_t min_y = 0;
    std::uint32_t max_y = 0;
};

/// A channel may drift by this much (screen captures dither and blend)
/// before its pixel counts as changed.
inline constexpr int channel_tolerance = 24;

/// Compares `reference` with `fresh`; the error text tells why they cannot
/// be compared (their sizes or byte counts differ).
[[nodiscard]] std::expected<Difference, std::string> compare(const Picture& reference,
                                                             const Picture& fresh);

} // namespace tavelark::core::png
