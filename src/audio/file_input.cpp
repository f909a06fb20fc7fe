#include "audio/file_input.hpp"

#include "audio/ffmpeg_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

namespace tavelark::audio {

namespace {

// The demuxers trust sizes written in the file: a WAV whose INFO list claims
// 2 GiB has the reader allocate that much for a 4 KB file. Nothing a song
// needs comes near this in one piece (the largest are cover pictures in the
// tags), so a larger request fails as the damaged file it comes from.
constexpr std::size_t largest_allocation = std::size_t{256} << 20;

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

std::expected<std::unique_ptr<FileInput>, int> FileInput::open(const std::filesystem::path& path) {
    auto file = core::FileDescriptor::open(path, O_RDONLY);
    if (!file) {
        return std::unexpected(file.error().code);
    }
    return adopt(std::move(*file));
}

std::expected<std::unique_ptr<FileInput>, int> FileInput::adopt(core::FileDescriptor file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return std::unexpected(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(EISDIR);
    }
    return std::unique_ptr<FileInput>(new FileInput(std::move(file)));
}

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
    const auto* self = static_cast<FileInput*>(opaque);
    const auto n = self->file_.read_some(
        std::span<char>(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(size)));
    if (!n) {
        return AVERROR(n.error().code);
    }
    return *n == 0 ? AVERROR_EOF : static_cast<int>(*n);
}

std::int64_t FileInput::seek(void* opaque, std::int64_t offset, int whence) {
    const auto* self = static_cast<FileInput*>(opaque);
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat st {};
        if (::fstat(self->file_.get(), &st) != 0) {
            return AVERROR(errno);
        }
        return st.st_size;
    }
    const off_t at = ::lseek(self->file_.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

void FormatCloser::operator()(AVFormatContext* ctx) const {
    ffmpeg().avformat_close_input(&ctx);
}

std::expected<FormatPtr, int> open_container(FileInput& input, const std::filesystem::path& path,
                                             AVDictionary** options) {
    AVFormatContext* ctx = ffmpeg().avformat_alloc_context();
    if (ctx == nullptr) {
        return std::unexpected(AVERROR(ENOMEM));
    }
    ctx->pb = input.io();
    if (ctx->pb == nullptr) {
        ffmpeg().avformat_free_context(ctx);
        return std::unexpected(AVERROR(ENOMEM));
    }
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure avformat_open_input frees the context itself.
    const int rc = ffmpeg().avformat_open_input(&ctx, path.c_str(), nullptr, options);
    if (rc < 0) {
        return std::unexpected(rc);
    }
    return FormatPtr(ctx);
}

} // namespace tavelark::audio
