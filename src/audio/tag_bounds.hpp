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

// The containers' own tag blocks. Each measures the container that begins
// at byte `start` of `file` (past any ID3v2 tags before it), `size` bytes
// long in all; `tags_end` is where its audio may begin (`start` when
// unknown).

/// Ogg's comment headers.
[[nodiscard]] TagBounds measure_ogg(const core::FileDescriptor& file, std::uint64_t start,
                                    std::uint64_t size);
/// Matroska's and WebM's Tags.
[[nodiscard]] TagBounds measure_matroska(const core::FileDescriptor& file, std::uint64_t start,
                                         std::uint64_t size);
/// MP4's item lists.
[[nodiscard]] TagBounds measure_mp4(const core::FileDescriptor& file, std::uint64_t start,
                                    std::uint64_t size);

} // namespace tavelark::audio
