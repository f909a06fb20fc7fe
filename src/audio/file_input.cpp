#include "audio/file_input.hpp"

#include "audio/decode.hpp"
#include "audio/ffmpeg_library.hpp"
#include "core/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tavelark::audio {

namespace {

// The demuxers trust sizes written in the file: a WAV whose INFO list claims
// 2 GiB has the reader allocate that much for a 4 KB file. Nothing a song
// needs comes near this in one piece (the largest are cover pictures in the
// tags), so a larger request fails as the damaged file it comes from.
constexpr std::size_t largest_allocation = std::size_t{256} << 20;

// The demuxers of the containers a song comes in, by FFmpeg's names ("mov"
// reads MP4 and M4A, "matroska" WebM too). The playlist and manifest
// readers above all stay out: they fetch the files and addresses a song
// file names, and a live playlist waits for ever for its next segment.
constexpr const char* song_demuxers = "mov,matroska,ogg,wav,flac,mp3";

/// Whether `names`, a demuxer's comma-separated names, holds one of
/// `song_demuxers`.
bool is_song_demuxer(std::string_view names) {
    const auto holds = [](std::string_view list, std::string_view name) {
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            if (list.substr(0, comma) == name) {
                return true;
            }
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
        return false;
    };
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        if (holds(song_demuxers, names.substr(0, comma))) {
            return true;
        }
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
    return false;
}

// A song is one file: whatever a container names beside its own bytes (an
// external data reference, a segment) is never opened.
int refuse_nested_input(AVFormatContext* /*ctx*/, AVIOContext** /*pb*/, const char* /*url*/,
                        int /*flags*/, AVDictionary** /*options*/) {
    return AVERROR(EPERM);
}

} // namespace

std::expected<void, core::SharedLibraryError> prepare_library() {
    static const std::expected<void, core::SharedLibraryError> prepared =
        []() -> std::expected<void, core::SharedLibraryError> {
        auto api = load_ffmpeg();
        if (!api) {
            return std::unexpected(api.error());
        }
        (*api)->av_log_set_level(AV_LOG_QUIET);
        (*api)->av_max_alloc(largest_allocation);
        return {};
    }();
    return prepared;
}

std::uint64_t held_bytes(int file, std::uint64_t size, std::uint64_t blocks) {
    // Every file written whole has at least its length in blocks: asked no
    // further.
    if (blocks >= (size + 511) / 512) {
        return size;
    }
    // A song is written in one piece; a file of more stretches than this is
    // made to be sparse, and what lies past them counts as far as its
    // allocated blocks reach.
    constexpr int most_stretches = 1024;
    std::uint64_t held = 0;
    auto at = static_cast<off_t>(0);
    for (int stretch = 0; static_cast<std::uint64_t>(at) < size; ++stretch) {
        if (stretch == most_stretches) {
            return std::max(held, std::min(size, blocks * 512));
        }
        const off_t data = ::lseek(file, at, SEEK_DATA);
        if (data < 0) {
            // ENXIO: no data past `at`. Anything else: the file system
            // cannot tell, and the file holds its length.
            return errno == ENXIO ? held : size;
        }
        const off_t hole = ::lseek(file, data, SEEK_HOLE);
        if (hole < data) {
            return size;
        }
        held += static_cast<std::uint64_t>(hole - data);
        at = hole;
    }
    return std::min(held, size);
}

std::expected<std::unique_ptr<FileInput>, core::OsError>
FileInput::open(const std::filesystem::path& path) {
    auto file = core::open_regular_file(path, audio_file_size_limit);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) {
        return std::unexpected(core::OsError::from_errno(errno));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t held =
        held_bytes(file->get(), size, static_cast<std::uint64_t>(st.st_blocks));
    return std::unique_ptr<FileInput>(new FileInput(std::move(*file), size, held));
}

std::expected<std::unique_ptr<FileInput>, core::OsError>
FileInput::adopt(core::FileDescriptor file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return std::unexpected(core::OsError::from_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(core::OsError::from_errno(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(core::OsError::of_kind(core::OsError::Kind::NotRegular));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t held =
        held_bytes(file.get(), size, static_cast<std::uint64_t>(st.st_blocks));
    return std::unique_ptr<FileInput>(new FileInput(std::move(file), size, held));
}

FileInput::FileInput(core::FileDescriptor file, std::uint64_t size, std::uint64_t held)
    : file_(std::move(file)), size_(size), held_(held), bounds_(measure_tags(file_, size)) {}

FileInput::~FileInput() {
    if (io_ != nullptr) {
        ffmpeg().av_freep(static_cast<void*>(&io_->buffer));
        ffmpeg().avio_context_free(&io_);
    }
}

AVIOContext* FileInput::io() {
    if (io_ == nullptr) {
        constexpr int buffer_size = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(ffmpeg().av_malloc(buffer_size));
        if (buffer == nullptr) {
            return nullptr;
        }
        io_ = ffmpeg().avio_alloc_context(buffer, buffer_size, 0, this, &FileInput::read, nullptr,
                                          &FileInput::seek);
        if (io_ == nullptr) {
            ffmpeg().av_free(buffer);
        }
    }
    return io_;
}

int FileInput::read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<FileInput*>(opaque);
    auto wanted = static_cast<std::uint64_t>(size);
    const std::uint64_t at = self->position_;
    if (!self->audio_found_) {
        // Only what lies past the tags counts: the tags are measured, and a
        // container may come back to its header.
        const std::uint64_t from = std::max(at, self->bounds_.tags_end);
        const std::uint64_t room = audio_search_limit - self->searched_;
        if (at + wanted > from && at + wanted - from > room) {
            wanted = from - at + room;
            if (wanted == 0) {
                self->search_exhausted_ = true;
                return AVERROR_INVALIDDATA;
            }
        }
    }
    const std::span<std::uint8_t> out(buffer, static_cast<std::size_t>(wanted));
    const auto n = self->file_.read_at(at, out);
    if (!n) {
        self->read_failed_ = true;
        return AVERROR(n.error().code);
    }
    if (*n == 0) {
        return AVERROR_EOF;
    }
    const std::uint64_t end = at + *n;
    for (const BytePatch& patch : self->bounds_.patches) {
        const std::uint64_t patch_end = patch.offset + patch.bytes.size();
        if (patch.offset >= end) {
            break;
        }
        if (patch_end <= at) {
            continue;
        }
        const std::uint64_t first = std::max(at, patch.offset);
        const std::uint64_t last = std::min(end, patch_end);
        std::copy(patch.bytes.begin() + static_cast<std::ptrdiff_t>(first - patch.offset),
                  patch.bytes.begin() + static_cast<std::ptrdiff_t>(last - patch.offset),
                  out.begin() + static_cast<std::ptrdiff_t>(first - at));
    }
    if (!self->audio_found_ && end > self->bounds_.tags_end) {
        self->searched_ += end - std::max(at, self->bounds_.tags_end);
    }
    self->position_ = end;
    return static_cast<int>(*n);
}

std::int64_t FileInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileInput*>(opaque);
    const auto file_size = [&]() -> std::int64_t {
        struct stat st {};
        return ::fstat(self->file_.get(), &st) != 0 ? AVERROR(errno) : st.st_size;
    };
    if ((whence & AVSEEK_SIZE) != 0) {
        return file_size();
    }
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = static_cast<std::int64_t>(self->position_);
        break;
    case SEEK_END:
        base = file_size();
        if (base < 0) {
            return base;
        }
        break;
    default:
        return AVERROR(EINVAL);
    }
    if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset)) {
        return AVERROR(EINVAL);
    }
    self->position_ = static_cast<std::uint64_t>(base + offset);
    return base + offset;
}

void FormatCloser::operator()(AVFormatContext* ctx) const {
    ffmpeg().avformat_close_input(&ctx);
}

std::expected<FormatPtr, int> open_container(FileInput& input, const std::filesystem::path& path,
                                             AVDictionary** options) {
    AVIOContext* io = input.io();
    if (io == nullptr) {
        return std::unexpected(AVERROR(ENOMEM));
    }
    // Recognised here first, so that a file of another container is refused
    // before its demuxer reads anything. The probe leaves the data it read
    // in the context, so the open below recognises the same bytes the same
    // way.
    const AVInputFormat* probed = nullptr;
    if (const int rc = ffmpeg().av_probe_input_buffer2(io, &probed, path.c_str(), nullptr, 0, 0);
        rc < 0) {
        return std::unexpected(rc);
    }
    if (probed == nullptr || probed->name == nullptr || !is_song_demuxer(probed->name)) {
        return std::unexpected(AVERROR_DEMUXER_NOT_FOUND);
    }
    AVFormatContext* ctx = ffmpeg().avformat_alloc_context();
    if (ctx == nullptr) {
        return std::unexpected(AVERROR(ENOMEM));
    }
    ctx->pb = io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->io_open = &refuse_nested_input;
    // The library's own guards as well: no demuxer but a song's, and no
    // protocol at all.
    AVDictionary* own_options = nullptr;
    AVDictionary** guarded = options != nullptr ? options : &own_options;
    ffmpeg().av_dict_set(guarded, "format_whitelist", song_demuxers, 0);
    ffmpeg().av_dict_set(guarded, "protocol_whitelist", "", 0);
    // On failure avformat_open_input frees the context itself.
    const int rc = ffmpeg().avformat_open_input(&ctx, path.c_str(), nullptr, guarded);
    ffmpeg().av_dict_free(&own_options);
    if (rc < 0) {
        return std::unexpected(rc);
    }
    return FormatPtr(ctx);
}

} // namespace tavelark::audio
