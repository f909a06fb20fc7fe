#pragma once

// The tag blocks of a song file, measured before FFmpeg sees them. A block
// past its bound (too many entries, too many bytes, a picture that would
// inflate past its limit) is set aside: the reader shows FFmpeg other bytes
// in its place, bytes the demuxer skips, so the cost of opening a file stays
// bounded whatever its tags hold. Internal to the audio component.
//
// Every measurer reads the file only through `read_at`, never past `size`,
// and stops at the first thing it cannot make sense of: what it has not
// measured it leaves as it is, for FFmpeg to refuse or read.

#include "core/file_descriptor.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tavelark::audio {

/// The most entries (comments, frames, items) a file's tags may hold in all
/// before a block that would pass it is set aside: 4096. A song carries tens,
/// a heavily tagged one a few hundred; FFmpeg's cost grows with the square
/// of the count, and 4096 cost it about a tenth of a second.
inline constexpr std::uint64_t tag_entry_limit = 4096;

/// The most bytes a file's tags may take in all once read and inflated
/// (64 MiB) before a block that would pass it is set aside: a cover picture
/// is a few MiB, and a dozen scanned booklet pages stay within.
inline constexpr std::uint64_t tag_byte_limit = std::uint64_t{64} << 20;

/// The most pictures a file's tags may hold in all (64): each becomes a
/// stream of its own, and FFmpeg refuses a file of more than 1000 streams.
/// A song has a cover, at most a booklet beside it.
inline constexpr std::uint64_t tag_picture_limit = 64;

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
    /// Where the tags at the end of an MP3 file begin (an APEv2 tag): no
    /// audio lies from there on. The file's size when there are none.
    std::uint64_t audio_end = UINT64_MAX;
};

/// Reads a file's bytes at any offset through a window, so that a walk over
/// many small headers costs few reads.
class ByteReader {
public:
    /// Reads `file`, `size` bytes long; nothing past `size` is read.
    ByteReader(const core::FileDescriptor& file, std::uint64_t size) : file_(file), size_(size) {}

    /// Fills `out` from byte `offset`. False when the file ends before, or
    /// a read fails.
    [[nodiscard]] bool read(std::uint64_t offset, std::span<std::uint8_t> out);

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

private:
    const core::FileDescriptor& file_;
    std::uint64_t size_;
    std::vector<std::uint8_t> window_;
    std::uint64_t window_at_ = 0;
};

/// What a file's tags cost FFmpeg.
struct TagCost {
    /// Entries (comments, frames, items, pictures).
    std::uint64_t entries = 0;
    /// Bytes held or copied once read and inflated.
    std::uint64_t bytes = 0;
    /// Pictures, each of which FFmpeg makes a stream.
    std::uint64_t pictures = 0;
};

/// The cost of a Vorbis comment list (vendor string, count, comments), as
/// in FLAC's VORBIS_COMMENT block and Ogg's comment header, of `length`
/// bytes at `offset`: FFmpeg appends the value of a key met again to the
/// earlier ones, so each such value costs the whole text so far. Counting
/// stops as soon as the cost is past `room`.
[[nodiscard]] TagCost vorbis_comment_cost(ByteReader& reader, std::uint64_t offset,
                                          std::uint64_t length, TagCost room);

/// Fills `out` from byte `offset` of a stretch of bytes that need not lie
/// together in the file (an Ogg packet across pages); false past its end.
using ByteSource = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

/// As above, for a comment list read from `source`.
[[nodiscard]] TagCost vorbis_comment_cost(const ByteSource& source, std::uint64_t offset,
                                          std::uint64_t length, TagCost room);

/// Measures the tags of `file`, `size` bytes long: the ID3v2 tags at its
/// head, then the tag blocks of the container that follows them, chosen by
/// the container's own leading bytes (never by the file's name).
[[nodiscard]] TagBounds measure_tags(const core::FileDescriptor& file, std::uint64_t size);

/// The ID3v2 tags at byte `start` of `file` (one after another, as FFmpeg
/// reads them); `tags_end` is past the last of them, `start` when none.
[[nodiscard]] TagBounds measure_id3v2(const core::FileDescriptor& file, std::uint64_t start,
                                      std::uint64_t size);

// The containers' own tag blocks. Each measures the container that begins
// at byte `start` of `file` (past any ID3v2 tags before it), `size` bytes
// long in all; `tags_end` is where its audio may begin (`start` when
// unknown).

/// FLAC's metadata blocks.
[[nodiscard]] TagBounds measure_flac(const core::FileDescriptor& file, std::uint64_t start,
                                     std::uint64_t size);
/// Ogg's comment headers.
[[nodiscard]] TagBounds measure_ogg(const core::FileDescriptor& file, std::uint64_t start,
                                    std::uint64_t size);
/// Matroska's and WebM's Tags.
[[nodiscard]] TagBounds measure_matroska(const core::FileDescriptor& file, std::uint64_t start,
                                         std::uint64_t size);
/// MP4's item lists.
[[nodiscard]] TagBounds measure_mp4(const core::FileDescriptor& file, std::uint64_t start,
                                    std::uint64_t size);
/// A RIFF WAVE file's INFO and adtl lists, cue points and ID3v2 chunks: one
/// past the bounds is shown as a JUNK chunk of the same length.
[[nodiscard]] TagBounds measure_wav(const core::FileDescriptor& file, std::uint64_t start,
                                    std::uint64_t size);

} // namespace tavelark::audio
