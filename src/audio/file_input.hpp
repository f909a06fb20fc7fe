#pragma once

// A song file handed to FFmpeg through our own I/O callbacks, shared by the
// decoder and the tag reader. Internal to the audio component.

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

/// An open regular file that FFmpeg reads through our callbacks, so that the
/// file that was opened (and checked) is the one that is read. Only `open`
/// and `adopt` make one, and both refuse anything but a regular file: a
/// FIFO or a device would block or never end.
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
    /// FFmpeg reads from where it is.
    [[nodiscard]] const core::FileDescriptor& file() const noexcept { return file_; }

private:
    explicit FileInput(core::FileDescriptor file) : file_(std::move(file)) {}

    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    core::FileDescriptor file_;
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
