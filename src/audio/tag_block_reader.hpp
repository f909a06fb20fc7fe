#pragma once

// What the measurers of a container's tag blocks share: the running totals
// of the tags a file keeps, and reads of a file's structure that never go
// past its end. Internal to the audio component.

#include "audio/tag_bounds.hpp"
#include "core/file_descriptor.hpp"

#include <cstdint>
#include <span>

namespace tavelark::audio::tag_blocks {

/// The running totals of the tag blocks a file keeps, so that many blocks
/// each within the bounds cannot add up past them.
struct Budget {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    /// Whether a block of `block_entries` and `block_bytes` still fits, and
    /// if so counts it.
    [[nodiscard]] bool take(std::uint64_t block_entries, std::uint64_t block_bytes) {
        if (block_entries > tag_entry_limit - entries || block_bytes > tag_byte_limit - bytes) {
            return false;
        }
        entries += block_entries;
        bytes += block_bytes;
        return true;
    }
};

/// Fills `buffer` from byte `offset`; false when the file ends first or the
/// read fails.
[[nodiscard]] inline bool read_exact(const core::FileDescriptor& file, std::uint64_t offset,
                                     std::span<std::uint8_t> buffer) {
    const auto got = file.read_at(offset, buffer);
    return got && *got == buffer.size();
}

[[nodiscard]] inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

[[nodiscard]] inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

[[nodiscard]] inline std::uint64_t be64(const std::uint8_t* p) {
    return std::uint64_t{be32(p)} << 32 | be32(p + 4);
}

} // namespace tavelark::audio::tag_blocks
