#pragma once

// A song file handed to FFmpeg through our own I/O callbacks, shared by the
// decoder and the tag reader. Internal to the audio component.

#include "audio/tag_bounds.hpp"
#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"
#include "core/shared_library.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;

namespace tavelark::audio {

/// Loads FFmpeg and sets it up once per process: its own diagnostics
/// silenced (the messages a user sees are this program's own) and no single
/// allocation larger than a song can need, whatever sizes a damaged file
/// claims. Nothing else here may be called before it has succeeded. Error:
/// the library or one of its functions could not be loaded (every later
/// call returns the same).
[[nodiscard]] std::expected<void, core::SharedLibraryError> prepare_library();

/// The most bytes FFmpeg may read past a file's tags before the decoder has
/// found its first audio frame (16 MiB): every song's first frame comes
/// long before, so a file with nothing there (an unfinished download of
/// zeros) is refused without being scanned to its end.
inline constexpr std::uint64_t audio_search_limit = std::uint64_t{16} << 20;

/// The bytes of data the regular file `file` of `size` bytes holds, as its
/// file system maps them: its length less the holes in it. A file that
/// states its length past what was ever written to it (a hole of gigabytes
/// after a few frames) holds only what was written, and no allowance of a
/// song grows with the rest. The file system's own map of data and holes
/// is asked (SEEK_DATA, SEEK_HOLE) only when the blocks allocated fall
/// short of the length; compressed and network file systems, which count
/// blocks their own way, report their data as data, and a file system
/// that cannot tell holes reports none. `blocks` are the file's 512-byte
/// blocks as `fstat` counts them.
[[nodiscard]] std::uint64_t held_bytes(int file, std::uint64_t size, std::uint64_t blocks);

/// An open regular file that FFmpeg reads through our callbacks, so that the
/// file that was opened (and checked) is the one that is read. Only `open`
/// and `adopt` make one, and both refuse anything but a regular file: a
/// FIFO or a device would block or never end. Both measure the file's tags
/// (`measure_tags`), and every read shows FFmpeg the patched bytes, so a
/// tag block set aside is never parsed; until `found_audio` is called, no
/// more than `audio_search_limit` bytes past the tags are read.
class FileInput {
public:
    /// Opens the regular file at `path` for reading. The open cannot block
    /// on a FIFO, and the opened descriptor is checked again. Errors: a
    /// folder with EISDIR; a FIFO, a device or a socket with `NotRegular`
    /// ("not a regular file"); a file longer than `audio_file_size_limit`
    /// with `TooLarge`; else the errno of the look or the open.
    [[nodiscard]] static std::expected<std::unique_ptr<FileInput>, core::OsError>
    open(const std::filesystem::path& path);

    /// Reads `file`, already open for reading, so that the file a caller
    /// opened and checked is the one decoded. Errors: the errno of
    /// examining the file; EISDIR for a directory; `NotRegular` for
    /// anything else that is not a regular file.
    [[nodiscard]] static std::expected<std::unique_ptr<FileInput>, core::OsError>
    adopt(core::FileDescriptor file);

    ~FileInput();
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    /// The I/O context for FFmpeg, or null when out of memory.
    [[nodiscard]] AVIOContext* io();

    /// The open file, for reads at an offset, which leave the position
    /// FFmpeg reads from where it is. Its bytes are the file's own, tags
    /// set aside or not.
    [[nodiscard]] const core::FileDescriptor& file() const noexcept { return file_; }

    /// The file's length in bytes when it was opened.
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

    /// The bytes of data the file held when it was opened (`held_bytes`):
    /// its length unless it has holes.
    [[nodiscard]] std::uint64_t held() const noexcept { return held_; }

    /// What measuring the file's tags found.
    [[nodiscard]] const TagBounds& tag_bounds() const noexcept { return bounds_; }

    /// Lifts the limit on reading past the tags: the decoder has found audio.
    void found_audio() noexcept { audio_found_ = true; }

    /// Whether a read was refused because `audio_search_limit` bytes past
    /// the tags held no audio frame.
    [[nodiscard]] bool found_no_audio() const noexcept { return search_exhausted_; }

    /// Whether reading the file itself failed (the system's error, not the
    /// file's end).
    [[nodiscard]] bool read_failed() const noexcept { return read_failed_; }

private:
    FileInput(core::FileDescriptor file, std::uint64_t size, std::uint64_t held);

    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    core::FileDescriptor file_;
    std::uint64_t size_;
    std::uint64_t held_;
    TagBounds bounds_;
    /// Where FFmpeg reads next: reads go through `read_at`, so the
    /// descriptor's own position is never used.
    std::uint64_t position_ = 0;
    /// Bytes read past the tags while no audio has been found.
    std::uint64_t searched_ = 0;
    bool audio_found_ = false;
    bool search_exhausted_ = false;
    bool read_failed_ = false;
    AVIOContext* io_ = nullptr;
};

struct FormatCloser {
    void operator()(AVFormatContext* ctx) const;
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

/// Opens the container over `input`, recognised by its content among the
/// containers a song comes in: MP4/M4A, Matroska/WebM, Ogg, RIFF WAVE, FLAC
/// and MP3. The file name goes along only as a hint through its extension.
/// Nothing but `input` is ever read: no container may open another file or
/// address, so a playlist or a manifest saved under a song's name is
/// refused unread. Errors: AVERROR_DEMUXER_NOT_FOUND for a file recognised
/// as any other container; else FFmpeg's error code.
[[nodiscard]] std::expected<FormatPtr, int>
open_container(FileInput& input, const std::filesystem::path& path, AVDictionary** options);

} // namespace tavelark::audio
