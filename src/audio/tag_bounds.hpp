#pragma once

// The tag blocks of a song file, measured before FFmpeg sees them. A block
// past its bound (too many entries, too many bytes, a picture that would
// inflate past its limit) is set aside: the reader shows FFmpeg other bytes
// in its place, bytes the demuxer skips, so the cost of opening a file stays
// bounded whatever its tags hold. Internal to the audio component.

#include "core/file_descriptor.hpp"

#include <cstdint>
#include <vector>

namespace tavelark::audio {

/// Bytes shown to FFmpeg in place of the file's own, from `offset` on.
struct BytePatch {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

/// What measuring one file's tags found.
struct TagBounds {
    /// The replacements, sorted by offset and never overlapping.
    std::vector<BytePatch> patches;
    /// The first byte past the tags at the head of the file: where the
    /// audio may begin.
    std::uint64_t tags_end = 0;
};

} // namespace tavelark::audio
