#include "audio/decode.hpp"

#include "audio/ffmpeg_library.hpp"
#include "audio/file_input.hpp"
#include "audio/priming.hpp"
#include "audio/resample.hpp"
#include "audio/song_worker.hpp"
#include "audio/tags.hpp"
#include "core/fs.hpp"
#include "core/numeric.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>

namespace tavelark::audio {
namespace {

// ---------------------------------------------------------------------------
// FFmpeg plumbing

std::string library_error(int code) {
    if (code == AVERROR_DEMUXER_NOT_FOUND) {
        return "unsupported audio format";
    }
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    if (ffmpeg().av_strerror(code, text.data(), text.size()) < 0) {
        // Codec-private codes have no text of their own.
        return fmt::format("damaged audio data (decoder error {})", code);
    }
    return text.data();
}

/// What is wrong with the file read through `input` when FFmpeg failed with
/// `code`: a read refused for want of audio says so, whatever FFmpeg made of
/// the refusal.
std::string input_error(const FileInput& input, int code) {
    if (input.found_no_audio()) {
        return fmt::format("damaged audio data (no audio frame in the {} MiB after its tags)",
                           audio_search_limit >> 20);
    }
    return library_error(code);
}

/// Whether an allocation was refused since the helper took the song: FFmpeg
/// goes on without much of what it could not allocate (a tag, a chapter),
/// and the song must not pass for whole. The allocator leaves ENOMEM in
/// errno, and nothing else sets it.
bool allocation_failed() {
    return errno == ENOMEM;
}

// The most channels FFmpeg's decoders open; a file that states more is
// refused before any decoder sees it.
constexpr int max_channels = 512;

struct CodecCloser {
    void operator()(AVCodecContext* ctx) const { ffmpeg().avcodec_free_context(&ctx); }
};
/// The bytes of `packet` that are not zero: a reader that searched a
/// stretch of zeros for the next frame hands them on with the frame before
/// it, and they are no data of the song's.
std::uint64_t data_bytes(const AVPacket& packet) {
    if (packet.data == nullptr || packet.size <= 0) {
        return 0;
    }
    const std::span<const std::uint8_t> bytes(packet.data, static_cast<std::size_t>(packet.size));
    return static_cast<std::uint64_t>(
        std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }));
}

struct PacketFree {
    void operator()(AVPacket* p) const { ffmpeg().av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { ffmpeg().av_frame_free(&f); }
};

// ---------------------------------------------------------------------------
// Sample conversion

template <typename T> float to_float(T v);
template <> float to_float(std::uint8_t v) {
    return static_cast<float>(static_cast<int>(v) - 128) / 128.0f;
}
template <> float to_float(std::int16_t v) {
    return static_cast<float>(v) / 32768.0f;
}
template <> float to_float(std::int32_t v) {
    return static_cast<float>(static_cast<double>(v) / 2147483648.0);
}
template <> float to_float(std::int64_t v) {
    return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
}
template <> float to_float(float v) {
    return v;
}
template <> float to_float(double v) {
    return static_cast<float>(v);
}

template <typename T>
void interleave_packed(const AVFrame* f, std::size_t frames, std::size_t ch, float* out) {
    const auto* src = reinterpret_cast<const T*>(f->extended_data[0]);
    const std::size_t n = frames * ch;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = to_float<T>(src[i]);
    }
}

template <typename T>
void interleave_planar(const AVFrame* f, std::size_t frames, std::size_t ch, float* out) {
    for (std::size_t c = 0; c < ch; ++c) {
        const auto* src = reinterpret_cast<const T*>(f->extended_data[c]);
        float* dst = out + c;
        for (std::size_t i = 0; i < frames; ++i) {
            dst[i * ch] = to_float<T>(src[i]);
        }
    }
}

/// Appends a decoded frame to `out` as interleaved 32-bit floats. Returns
/// false for a sample format the decoders here never produce.
bool append_frame(const AVFrame* f, std::vector<float>& out) {
    const auto frames = static_cast<std::size_t>(std::max(f->nb_samples, 0));
    const auto ch = static_cast<std::size_t>(std::max(f->ch_layout.nb_channels, 0));
    const std::size_t at = out.size();
    out.resize(at + frames * ch);
    float* dst = out.data() + at;
    switch (static_cast<AVSampleFormat>(f->format)) {
    case AV_SAMPLE_FMT_U8:
        interleave_packed<std::uint8_t>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_S16:
        interleave_packed<std::int16_t>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_S32:
        interleave_packed<std::int32_t>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_S64:
        interleave_packed<std::int64_t>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_FLT:
        interleave_packed<float>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_DBL:
        interleave_packed<double>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_U8P:
        interleave_planar<std::uint8_t>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_S16P:
        interleave_planar<std::int16_t>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_S32P:
        interleave_planar<std::int32_t>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_S64P:
        interleave_planar<std::int64_t>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_FLTP:
        interleave_planar<float>(f, frames, ch, dst);
        break;
    case AV_SAMPLE_FMT_DBLP:
        interleave_planar<double>(f, frames, ch, dst);
        break;
    default:
        out.resize(at);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The decoder: one audio track's samples, untrimmed, as interleaved floats

class TrackDecoder {
public:
    /// Opens the container read through `input`; `path` gives the format
    /// hint of its extension.
    /// When `tags` is given, the container's tags are read into it as soon
    /// as it is open, so that a song is opened once for both.
    static std::expected<TrackDecoder, DecodeError> open(std::unique_ptr<FileInput> input,
                                                         const std::filesystem::path& path,
                                                         const std::string& shown,
                                                         Tags* tags = nullptr) {
        if (auto ready = prepare_library(); !ready) {
            return std::unexpected(
                DecodeError{DecodeError::Kind::Decode, shown, ready.error().message()});
        }
        auto fail_with = [&](std::string detail) {
            return std::unexpected(
                DecodeError{DecodeError::Kind::Decode, shown, std::move(detail)});
        };
        auto fail = [&](int code) {
            return fail_with(allocation_failed() ? over_limit_detail() : input_error(*input, code));
        };
        if (input->size() == 0) {
            return fail_with("the file is empty");
        }
        // The track's samples must come untrimmed: the only trim is the
        // priming this program reads from the container itself. FFmpeg would
        // otherwise apply the MP4 edit list here.
        AVDictionary* raw_options = nullptr;
        ffmpeg().av_dict_set(&raw_options, "ignore_editlist", "1", 0);
        auto container = open_container(*input, path, &raw_options);
        ffmpeg().av_dict_free(&raw_options);
        if (allocation_failed()) {
            return fail_with(over_limit_detail());
        }
        if (!container) {
            // FFmpeg's readers say "invalid argument" of a header they
            // cannot make sense of (an MP3 of a single frame among them),
            // and "input/output error" of one the file ends inside (a FLAC
            // metadata block cut short), while the file itself read well:
            // the fault is the file's.
            const bool of_the_file = container.error() == AVERROR(EINVAL) ||
                                     (container.error() == AVERROR(EIO) && !input->read_failed());
            if (of_the_file && !input->found_no_audio()) {
                return fail_with("damaged audio data (its header cannot be read)");
            }
            return fail(container.error());
        }
        AVFormatContext* fmt = container->get();
        if (tags != nullptr) {
            *tags = tags_of(*fmt);
        }
        if (const int rc = ffmpeg().avformat_find_stream_info(fmt, nullptr);
            rc < 0 || allocation_failed()) {
            return fail(rc);
        }
        const int index = ffmpeg().av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index == AVERROR_STREAM_NOT_FOUND && !input->found_no_audio()) {
            return std::unexpected(DecodeError{DecodeError::Kind::NoAudio, shown, {}});
        }
        if (index < 0) {
            return fail(index);
        }
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            if (static_cast<int>(i) != index) {
                fmt->streams[i]->discard = AVDISCARD_ALL;
            }
        }
        AVStream* stream = fmt->streams[index];
        const AVCodec* codec = ffmpeg().avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec == nullptr) {
            return std::unexpected(
                DecodeError{DecodeError::Kind::Decode, shown,
                            fmt::format("no decoder for {} audio",
                                        ffmpeg().avcodec_get_name(stream->codecpar->codec_id))});
        }
        // A track without a sample rate or channels is not decoded; such a
        // track is what the MP3 probe makes of a file with no MP3 frames.
        if (stream->codecpar->sample_rate <= 0 || stream->codecpar->ch_layout.nb_channels <= 0) {
            return fail(AVERROR_INVALIDDATA);
        }
        if (stream->codecpar->ch_layout.nb_channels > max_channels) {
            return fail_with(fmt::format("{} channels: no decoder takes more than {}",
                                         stream->codecpar->ch_layout.nb_channels, max_channels));
        }
        std::unique_ptr<AVCodecContext, CodecCloser> dec(ffmpeg().avcodec_alloc_context3(codec));
        if (!dec) {
            return fail(AVERROR(ENOMEM));
        }
        if (const int rc = ffmpeg().avcodec_parameters_to_context(dec.get(), stream->codecpar);
            rc < 0) {
            return fail(rc);
        }
        // Report skip side data instead of trimming AAC priming, the MP3
        // encoder delay or Vorbis/Opus padding; the side data is ignored.
        dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        dec->thread_count = 1;
        dec->pkt_timebase = stream->time_base;
        if (const int rc = ffmpeg().avcodec_open2(dec.get(), codec, nullptr); rc < 0) {
            return fail(rc);
        }
        if (dec->sample_rate <= 0 || dec->ch_layout.nb_channels <= 0) {
            return fail(AVERROR_INVALIDDATA);
        }
        TrackDecoder out;
        out.shown_ = shown;
        out.input_ = std::move(input);
        out.format_ = std::move(*container);
        out.codec_ = std::move(dec);
        out.stream_index_ = index;
        out.sample_rate = static_cast<std::uint32_t>(out.codec_->sample_rate);
        out.channels = static_cast<std::size_t>(out.codec_->ch_layout.nb_channels);
        // The stated length, when the container gives one, sizes the output
        // once instead of growing it.
        double seconds = 0.0;
        if (stream->duration > 0 && stream->time_base.den > 0) {
            seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        } else if (out.format_->duration > 0) {
            seconds = static_cast<double>(out.format_->duration) / AV_TIME_BASE;
        }
        out.stated_frames = core::saturating_cast<std::uint64_t>(seconds * out.sample_rate);
        const std::int64_t bytes = ffmpeg().avio_size(out.format_->pb);
        out.file_bytes = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
        // The MP4 demuxer gives each stream its track header's ID.
        const char* name = out.format_->iformat->name;
        if (name != nullptr && std::strstr(name, "mp4") != nullptr && stream->id > 0) {
            out.mp4_track_id = static_cast<std::uint32_t>(stream->id);
        }
        return out;
    }

    /// The file being decoded.
    [[nodiscard]] const core::FileDescriptor& file() const noexcept { return input_->file(); }

    std::uint32_t sample_rate = 0;
    std::size_t channels = 0;
    std::optional<std::uint32_t> mp4_track_id;
    /// The length the container states, in frames; 0 when unknown.
    std::uint64_t stated_frames = 0;
    /// The file's size in bytes; 0 when unknown.
    std::uint64_t file_bytes = 0;

    /// Hands every decoded sample, interleaved, to `sink.take` in chunks,
    /// until the stream ends or the sink returns false. A packet that fails
    /// to decode is replaced by zeros of its duration, handed to
    /// `sink.silence` as a sample count, so that what follows keeps its
    /// place. Fails when reading the container fails, or when packets failed
    /// and none decoded.
    template <typename Sink> std::expected<void, DecodeError> run(Sink&& sink) {
        std::unique_ptr<AVPacket, PacketFree> packet(ffmpeg().av_packet_alloc());
        std::unique_ptr<AVFrame, FrameFree> frame(ffmpeg().av_frame_alloc());
        if (!packet || !frame) {
            return std::unexpected(error(AVERROR(ENOMEM)));
        }
        AVStream* stream = format_->streams[stream_index_];
        std::vector<float> chunk;
        bool any_decoded = false;
        int first_failure = 0;
        std::int64_t typical_frames = stream->codecpar->frame_size;
        const AVRational frame_base{1, static_cast<int>(sample_rate)};

        // Drains the decoder; returns the frames produced, or nullopt when
        // the sink is full. Sets `failed` when the decoder reported an error.
        auto drain = [&](bool& failed) -> std::optional<std::int64_t> {
            std::int64_t produced = 0;
            for (;;) {
                const int rc = ffmpeg().avcodec_receive_frame(codec_.get(), frame.get());
                if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                    return produced;
                }
                if (rc < 0) {
                    failed = true;
                    if (first_failure == 0) {
                        first_failure = rc;
                    }
                    return produced;
                }
                chunk.clear();
                const bool known = append_frame(frame.get(), chunk);
                const std::int64_t frames = frame->nb_samples;
                ffmpeg().av_frame_unref(frame.get());
                if (!known) {
                    failed = true;
                    if (first_failure == 0) {
                        first_failure = AVERROR_PATCHWELCOME;
                    }
                    continue;
                }
                produced += frames;
                if (frames > 0) {
                    any_decoded = true;
                    input_->found_audio();
                    typical_frames = frames;
                }
                if (!chunk.empty() && !sink.take(std::span<const float>(chunk))) {
                    return std::nullopt;
                }
            }
        };

        // Silence alone may fill the sink: a track of which no packet
        // decodes is a failure all the same.
        auto outcome = [&]() -> std::expected<void, DecodeError> {
            if (!any_decoded && (first_failure != 0 || input_->found_no_audio())) {
                return std::unexpected(error(first_failure));
            }
            return {};
        };

        for (;;) {
            const int rc = ffmpeg().av_read_frame(format_.get(), packet.get());
            if (rc == AVERROR_EOF) {
                break;
            }
            if (rc == AVERROR(EAGAIN)) {
                continue;
            }
            if (rc < 0 || allocation_failed()) {
                return std::unexpected(error(rc));
            }
            // The tag at the end of an MP3 file is no audio, whatever the
            // reader made of its bytes.
            if (packet->stream_index != stream_index_ ||
                (packet->pos >= 0 &&
                 static_cast<std::uint64_t>(packet->pos) >= input_->tag_bounds().audio_end)) {
                ffmpeg().av_packet_unref(packet.get());
                continue;
            }
            decode_read(data_bytes(*packet));
            std::int64_t duration = 0;
            if (packet->duration > 0) {
                duration = ffmpeg().av_rescale_q(packet->duration, stream->time_base, frame_base);
            }
            bool failed = false;
            const int sent = ffmpeg().avcodec_send_packet(codec_.get(), packet.get());
            ffmpeg().av_packet_unref(packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                failed = true;
                if (first_failure == 0) {
                    first_failure = sent;
                }
            }
            auto produced = drain(failed);
            if (!produced) {
                return {};
            }
            if (failed) {
                if (duration <= 0) {
                    duration = typical_frames;
                }
                if (!pad(duration - *produced, sink)) {
                    return outcome();
                }
            }
        }
        ffmpeg().avcodec_send_packet(codec_.get(), nullptr);
        bool failed_at_end = false;
        if (!drain(failed_at_end)) {
            return {};
        }
        return outcome();
    }

private:
    TrackDecoder() = default;

    /// Hands `frames` frames of silence to `sink`; false when it is full.
    /// The count is whatever the container states for a damaged packet (up
    /// to 2^63 frames), so it goes on as a count: the sink alone decides how
    /// much of it fits.
    template <typename Sink> bool pad(std::int64_t frames, Sink& sink) const {
        if (frames <= 0) {
            return true;
        }
        const auto count = static_cast<std::uint64_t>(frames);
        const std::uint64_t samples = count > UINT64_MAX / channels ? UINT64_MAX : count * channels;
        return sink.silence(samples);
    }

    DecodeError error(int code) const {
        return DecodeError{DecodeError::Kind::Decode, shown_,
                           allocation_failed() ? over_limit_detail() : input_error(*input_, code)};
    }

    std::string shown_;
    std::unique_ptr<FileInput> input_;
    FormatPtr format_;
    std::unique_ptr<AVCodecContext, CodecCloser> codec_;
    int stream_index_ = -1;
};

/// Frames to drop for a priming of `amount` in `timescale` units.
std::uint64_t frames_to_skip(Priming priming, std::uint32_t sample_rate) {
    if (priming.amount == 0 || priming.timescale == 0) {
        return 0;
    }
    if (priming.timescale == sample_rate) {
        return priming.amount;
    }
    return std::uint64_t{sample_rate} * priming.amount / priming.timescale;
}

std::uint64_t cap_frames(std::uint32_t sample_rate) {
    return core::saturating_cast<std::uint64_t>(decode_cap_s * static_cast<double>(sample_rate));
}

/// Drops the first `count` samples of the stream, then passes the rest on.
class Skipper {
public:
    explicit Skipper(std::uint64_t count) : remaining_(count) {}

    std::span<const float> apply(std::span<const float> chunk) {
        if (remaining_ == 0) {
            return chunk;
        }
        const std::uint64_t drop = std::min<std::uint64_t>(remaining_, chunk.size());
        remaining_ -= drop;
        return chunk.subspan(static_cast<std::size_t>(drop));
    }

    /// Drops what is left to skip from `count` zeros; returns how many remain.
    std::uint64_t apply_silence(std::uint64_t count) {
        const std::uint64_t drop = std::min(remaining_, count);
        remaining_ -= drop;
        return count - drop;
    }

private:
    std::uint64_t remaining_;
};

// The most frames one byte of any supported codec decodes to, generously
// above the lowest bitrates in use (about 48 frames a byte for 8 kbit/s AAC
// at 48 kHz).
constexpr std::uint64_t max_frames_per_byte = 64;

/// Frames to reserve: the stated length with a margin for priming and
/// padding the container does not count, else five minutes; never past the
/// cap, nor past what the file's bytes can hold (a damaged container may
/// state hours for a few packets). Growing a song-sized buffer costs more
/// than the decoding itself.
std::size_t reserve_frames(std::uint64_t stated, std::uint64_t file_bytes,
                           std::uint32_t sample_rate, std::uint64_t cap) {
    std::uint64_t guess =
        stated > 0 ? stated + stated / 64 + 8192 : std::uint64_t{sample_rate} * 300;
    if (file_bytes > 0) {
        guess = std::min(guess, file_bytes > UINT64_MAX / max_frames_per_byte
                                    ? UINT64_MAX
                                    : file_bytes * max_frames_per_byte);
    }
    return static_cast<std::size_t>(std::min(guess, cap));
}

/// Makes room for `needed` values in `buffer` (at most `limit`, the most
/// the song may bring): a song longer than its reserve grows once, straight
/// to `limit`. Each growth holds the old copy beside the new one, so
/// growing by steps would hold up to twice what the song may; the room
/// never written costs address space, not memory.
void make_room(std::vector<float>& buffer, std::size_t needed, std::size_t limit) {
    if (needed <= buffer.capacity()) {
        return;
    }
    buffer.reserve(limit);
}

/// Asks the kernel to back the reserved output with huge pages. A song is
/// tens to hundreds of megabytes written once; faulting it in 4 KiB pages
/// costs more than decoding a lossless file. Only whole aligned 2 MiB spans
/// inside the buffer are advised; a refusal changes nothing.
void advise_huge_pages(std::vector<float>& buffer) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t end = begin + buffer.capacity() * sizeof(float);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = end & ~(huge - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)buffer;
#endif
}

/// The most sample values the program holds for a song of `file_bytes`,
/// sent as `channels` a frame.
std::uint64_t allowed_values_of(std::uint64_t file_bytes, std::uint32_t channels) {
    return song_audio_allowance(file_bytes, channels == 1) / sizeof(float);
}

/// What the helper sends first of a decoded song.
struct OpenedFacts {
    std::uint32_t sample_rate = 0;
    /// Of the samples sent: 1 for mono.
    std::uint32_t channels = 0;
    std::uint32_t priming = 0;
    std::uint32_t priming_timescale = 0;
    /// Values to reserve, and the most that may come.
    std::uint64_t reserve_values = 0;
    std::uint64_t cap_values = 0;
};

/// Hands the decoder's samples on to the program as they come, after the
/// priming, up to the cap, mixed to mono or kept interleaved; silence
/// counts toward the cap like any sample.
class StreamSink {
public:
    /// Sends at most `cap_values`, the cap, and stops at one value past
    /// `allowed_values`, of which it sends none.
    StreamSink(const ReplyWriter& reply, std::size_t channels, bool mono,
               std::uint64_t skip_samples, std::uint64_t cap_values, std::uint64_t allowed_values)
        : reply_(reply), channels_(channels), mono_(mono), divisor_(static_cast<float>(channels)),
          skipper_(skip_samples),
          cap_(allowed_values < cap_values ? allowed_values + 1 : cap_values),
          allowed_(allowed_values), buffer_(std::make_unique_for_overwrite<float[]>(chunk_values)) {
    }

    /// Whether the song holds more than it is allowed: it fails.
    [[nodiscard]] bool over_allowance() const noexcept { return sent_ > allowed_; }

    bool take(std::span<const float> chunk) {
        // The priming skipped is no audio of the song and buys nothing;
        // what is mixed, the decoder yielded all of.
        const auto rest = skipper_.apply(chunk);
        decode_yielded(rest.size());
        if (mono_) {
            return take_mono(rest);
        }
        const std::uint64_t room = cap_ - sent_;
        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), room));
        for (std::size_t at = 0; at < kept;) {
            const std::size_t n = std::min(kept - at, chunk_values - filled_);
            std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at), n, buffer_.get() + filled_);
            filled_ += n;
            sent_ += n;
            at += n;
            flush_when_full();
        }
        if (rest.size() >= room) {
            truncated = true;
            return false;
        }
        return true;
    }

    bool silence(std::uint64_t count) {
        count = skipper_.apply_silence(count);
        if (!mono_) {
            return zeros(count);
        }
        for (; count > 0 && in_frame_ != 0; --count) {
            if (!add(0.0f)) {
                return false;
            }
        }
        // Whole frames of zeros mix to 0 exactly as one sample at a time would.
        if (!zeros(count / channels_)) {
            return false;
        }
        // Fewer than a frame: they begin one and cannot reach the cap.
        for (count %= channels_; count > 0; --count) {
            (void)add(0.0f);
        }
        return true;
    }

    void flush() {
        // The one value past the allowance is never sent: the sink stops at it.
        if (over_allowance() && filled_ > 0) {
            --filled_;
        }
        if (filled_ > 0) {
            reply_.send_samples(std::span<const float>(buffer_.get(), filled_));
            filled_ = 0;
        }
    }

    bool truncated = false;

private:
    // Values a message carries (1 MiB): each message wakes the program, and
    // a wake costs as much as copying tens of kilobytes; a short song goes
    // in one.
    static constexpr std::size_t chunk_values = 262144;

    void flush_when_full() {
        if (filled_ >= chunk_values) {
            flush();
        }
    }

    /// As `add` for each sample, but whole frames are mixed in one pass:
    /// every sample of a song goes through here.
    bool take_mono(std::span<const float> rest) {
        std::size_t at = 0;
        // A frame begun before this chunk is finished one sample at a time.
        for (; at < rest.size() && in_frame_ != 0; ++at) {
            if (!add(rest[at])) {
                return false;
            }
        }
        const std::size_t frames = (rest.size() - at) / channels_;
        const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(frames, cap_ - sent_));
        for (std::size_t done = 0; done < whole;) {
            const std::size_t n = std::min(whole - done, chunk_values - filled_);
            mix(rest.data() + at + done * channels_, n, buffer_.get() + filled_);
            filled_ += n;
            sent_ += n;
            done += n;
            flush_when_full();
        }
        if (whole > 0 && sent_ >= cap_) {
            truncated = true;
            return false;
        }
        // Fewer than a frame: they begin one and cannot reach the cap.
        for (at += frames * channels_; at < rest.size(); ++at) {
            (void)add(rest[at]);
        }
        return true;
    }

    /// Mixes `frames` whole frames at `from` into one value each, summed in
    /// channel order from zero and divided, bit for bit as `add` does.
    void mix(const float* from, std::size_t frames, float* to) const {
        if (channels_ == 2) {
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                sum += from[2 * i];
                sum += from[2 * i + 1];
                to[i] = sum / 2.0f;
            }
            return;
        }
        for (std::size_t i = 0; i < frames; ++i, from += channels_) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels_; ++c) {
                sum += from[c];
            }
            to[i] = sum / divisor_;
        }
    }

    /// Sends `count` zero values, as many as fit under the cap.
    bool zeros(std::uint64_t count) {
        const std::uint64_t room = cap_ - sent_;
        std::uint64_t left = std::min(count, room);
        while (left > 0) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_values - filled_));
            std::fill_n(buffer_.get() + filled_, n, 0.0f);
            filled_ += n;
            sent_ += n;
            left -= n;
            flush_when_full();
        }
        if (count >= room) {
            truncated = true;
            return false;
        }
        return true;
    }

    bool add(float s) {
        sum_ += s;
        if (++in_frame_ == channels_) {
            buffer_[filled_++] = sum_ / divisor_;
            sum_ = 0.0f;
            in_frame_ = 0;
            ++sent_;
            flush_when_full();
            if (sent_ >= cap_) {
                truncated = true;
                return false;
            }
        }
        return true;
    }

    const ReplyWriter& reply_;
    std::size_t channels_;
    bool mono_;
    float divisor_;
    Skipper skipper_;
    std::uint64_t cap_;
    std::uint64_t allowed_;
    std::uint64_t sent_ = 0;
    float sum_ = 0.0f;
    std::size_t in_frame_ = 0;
    /// The message being filled: its first `filled_` values are samples, the
    /// rest never read (a song too short to fill it costs no more).
    std::unique_ptr<float[]> buffer_;
    std::size_t filled_ = 0;
};

/// Why a song whose file of `file_bytes` holds `held_bytes` of data fails
/// that needs `need_bytes` of decoded audio, or more than that when
/// `at_least`.
std::string over_allowance_detail(std::uint64_t need_bytes, std::uint64_t file_bytes,
                                  std::uint64_t held_bytes, bool at_least) {
    constexpr std::uint64_t mb = 1000000;
    const std::string need = at_least ? fmt::format("over {}", need_bytes / mb)
                                      : fmt::format("{}", (need_bytes + mb - 1) / mb);
    if (held_bytes < file_bytes) {
        return fmt::format("its audio would need {} MB, more than the {} bytes of data in its "
                           "{}-byte file can hold",
                           need, held_bytes, file_bytes);
    }
    return fmt::format("its audio would need {} MB, more than its {}-byte file can hold", need,
                       file_bytes);
}

void send_error(const ReplyWriter& reply, DecodeError::Kind kind, std::string_view detail) {
    std::string payload(1, static_cast<char>(kind));
    payload.append(detail);
    reply.send(ReplyKind::Error, payload);
}

void serve_decode(SongRequest request, std::unique_ptr<FileInput> input,
                  const std::filesystem::path& path, const ReplyWriter& reply) {
    const std::uint64_t file_bytes = input->size();
    // What the song may hold follows the data its file holds, not the
    // length it states.
    const std::uint64_t held = input->held();
    const bool with_tags = request == SongRequest::MonoWithTags;
    Tags tags;
    auto decoder = TrackDecoder::open(std::move(input), path, {}, with_tags ? &tags : nullptr);
    if (with_tags && !allocation_failed()) {
        reply.send(ReplyKind::Tags, encode_tags(tags));
    }
    if (!decoder) {
        send_error(reply, decoder.error().kind, decoder.error().detail);
        return;
    }
    if (decoder->sample_rate > song_sample_rate_limit) {
        send_error(reply, DecodeError::Kind::Decode,
                   fmt::format("its sample rate of {} Hz is past the {} Hz a song may have",
                               decoder->sample_rate, song_sample_rate_limit));
        return;
    }
    const Priming priming = container_priming(decoder->file(), decoder->mp4_track_id);
    const std::uint64_t skip = frames_to_skip(priming, decoder->sample_rate) * decoder->channels;
    const bool mono = request != SongRequest::Channels;
    const std::uint64_t cap_per_channel = cap_frames(decoder->sample_rate);
    OpenedFacts facts;
    facts.sample_rate = decoder->sample_rate;
    facts.channels = mono ? 1 : static_cast<std::uint32_t>(decoder->channels);
    facts.priming = priming.amount;
    facts.priming_timescale = priming.timescale;
    facts.cap_values = cap_per_channel * facts.channels;
    // A stated length past what the file may hold fails the song before any
    // sample is decoded; one the file does not state, or states short, is
    // counted as it comes.
    const std::uint64_t allowed_values = allowed_values_of(held, facts.channels);
    const std::uint64_t stated_values =
        std::min(decoder->stated_frames, cap_per_channel) * facts.channels;
    if (stated_values > allowed_values) {
        send_error(reply, DecodeError::Kind::Decode,
                   over_allowance_detail(stated_values * sizeof(float), file_bytes, held, false));
        return;
    }
    facts.reserve_values =
        std::min<std::uint64_t>(reserve_frames(decoder->stated_frames, decoder->file_bytes,
                                               decoder->sample_rate, cap_per_channel) *
                                    facts.channels,
                                allowed_values);
    // Goes with the first samples: the program has nothing to do before.
    reply.hold(ReplyKind::Opened,
               std::string_view(reinterpret_cast<const char*>(&facts), sizeof facts));
    StreamSink sink(reply, decoder->channels, mono, skip, facts.cap_values, allowed_values);
    // Opening ends here: decoding has a budget of its own, which grows with
    // the audio the song yields, whichever request it serves.
    start_decode_budget(held);
    if (facts.cap_values == 0) {
        sink.truncated = true;
    } else if (auto ran = decoder->run(sink); !ran) {
        send_error(reply, ran.error().kind, ran.error().detail);
        return;
    }
    if (sink.over_allowance()) {
        send_error(reply, DecodeError::Kind::Decode,
                   over_allowance_detail(allowed_values * sizeof(float), file_bytes, held, true));
        return;
    }
    sink.flush();
    if (allocation_failed()) {
        send_error(reply, DecodeError::Kind::Decode, over_limit_detail());
        return;
    }
    reply.send(ReplyKind::Done, std::string(1, sink.truncated ? '\1' : '\0'));
}

void serve_tags(std::unique_ptr<FileInput> input, const std::filesystem::path& path,
                const ReplyWriter& reply) {
    Tags tags;
    if (prepare_library()) {
        if (auto container = open_container(*input, path, nullptr)) {
            tags = tags_of(**container);
        }
    }
    if (allocation_failed()) {
        send_error(reply, DecodeError::Kind::Decode, over_limit_detail());
        return;
    }
    reply.send(ReplyKind::Tags, encode_tags(tags));
    reply.send(ReplyKind::Done, std::string(1, '\0'));
}

/// A song decoded by the helper, as it came.
struct Received {
    std::vector<float> samples;
    OpenedFacts facts;
    bool truncated = false;
};

/// Decodes `file` in the helper; `tags`, when given, receives the song's
/// tags whenever its container opened, also when the decoding then failed.
std::expected<Received, DecodeError> receive_song(SongRequest request, int file,
                                                  const std::filesystem::path& path,
                                                  const std::string& shown, Tags* tags) {
    // The most values the song may bring: the cap, or fewer as its file's
    // size allows. The helper keeps to the same bound; one that does not is
    // not trusted.
    std::uint64_t most = 0;
    Received got;
    bool opened = false;
    std::optional<DecodeError> failure;
    auto take = [&](ReplyKind kind, std::string_view payload) -> bool {
        switch (kind) {
        case ReplyKind::Tags: {
            auto decoded = decode_tags(payload);
            if (!decoded || tags == nullptr) {
                return false;
            }
            *tags = std::move(*decoded);
            return true;
        }
        case ReplyKind::Opened: {
            if (opened || payload.size() != sizeof(OpenedFacts)) {
                return false;
            }
            std::memcpy(&got.facts, payload.data(), sizeof(OpenedFacts));
            const OpenedFacts& f = got.facts;
            // Measured after the helper measured it: a file that grows
            // meanwhile gives the program the larger bound.
            struct stat info {};
            if (::fstat(file, &info) != 0) {
                return false;
            }
            const std::uint64_t held = held_bytes(file, static_cast<std::uint64_t>(info.st_size),
                                                  static_cast<std::uint64_t>(info.st_blocks));
            most = std::min(f.cap_values, allowed_values_of(held, f.channels));
            if (f.sample_rate == 0 || f.sample_rate > song_sample_rate_limit || f.channels == 0 ||
                f.channels > max_channels ||
                f.cap_values != cap_frames(f.sample_rate) * f.channels || f.reserve_values > most) {
                return false;
            }
            opened = true;
            got.samples.reserve(static_cast<std::size_t>(f.reserve_values));
            advise_huge_pages(got.samples);
            return true;
        }
        case ReplyKind::Samples:
        case ReplyKind::LastError:
            return false;
        case ReplyKind::Error: {
            if (payload.empty() || static_cast<unsigned char>(payload[0]) >
                                       static_cast<unsigned>(DecodeError::Kind::NoAudio)) {
                return false;
            }
            failure = DecodeError{static_cast<DecodeError::Kind>(payload[0]), shown,
                                  std::string(payload.substr(1))};
            return true;
        }
        case ReplyKind::Done:
            if (!opened || payload.size() != 1) {
                return false;
            }
            got.truncated = payload[0] != 0;
            return true;
        }
        return false;
    };
    auto place = [&](std::size_t bytes) -> char* {
        const std::size_t count = bytes / sizeof(float);
        if (!opened || bytes % sizeof(float) != 0 || count > most - got.samples.size()) {
            return nullptr;
        }
        const std::size_t size = got.samples.size();
        make_room(got.samples, size + count, static_cast<std::size_t>(most));
        got.samples.resize(size + count);
        return reinterpret_cast<char*>(got.samples.data() + size);
    };
    if (auto ran = run_song_request(request, file, path, take, place); !ran) {
        return std::unexpected(DecodeError{DecodeError::Kind::Decode, shown, ran.error().detail,
                                           ran.error().transient});
    }
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return got;
}

/// The error for a song whose decoding ran out of memory: no command may
/// end by an escaped exception.
DecodeError out_of_memory(const std::string& shown) {
    return DecodeError{DecodeError::Kind::Decode, shown,
                       "not enough memory to hold the decoded audio", true};
}

std::expected<AudioData, DecodeError> decode_mono(int file, const std::filesystem::path& path,
                                                  const std::string& shown, Tags* tags) {
    try {
        auto got = receive_song(tags != nullptr ? SongRequest::MonoWithTags : SongRequest::Mono,
                                file, path, shown, tags);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (got->samples.empty()) {
            return std::unexpected(DecodeError{DecodeError::Kind::NoAudio, shown, {}});
        }
        AudioData out;
        out.samples = std::move(got->samples);
        out.priming = got->facts.priming;
        out.priming_timescale = got->facts.priming_timescale;
        out.sample_rate = got->facts.sample_rate;
        out.truncated = got->truncated;
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(shown));
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory(shown));
    }
}

std::expected<core::FileDescriptor, DecodeError> open_song(const std::filesystem::path& path,
                                                           const std::string& shown) {
    auto file = core::open_regular_file(path, audio_file_size_limit);
    if (!file) {
        return std::unexpected(DecodeError{DecodeError::Kind::Open, shown, file.error().message()});
    }
    return std::move(*file);
}

} // namespace

// ---------------------------------------------------------------------------

std::string DecodeError::message() const {
    switch (kind) {
    case Kind::Open:
        return fmt::format("cannot open `{}`: {}", path, detail);
    case Kind::Decode:
        return fmt::format("cannot decode `{}`: {}", path, detail);
    case Kind::NoAudio:
        return fmt::format("`{}` contains no audio", path);
    }
    return {};
}

double AudioData::duration_s() const {
    return sample_rate == 0
               ? 0.0
               : static_cast<double>(samples.size()) / static_cast<double>(sample_rate);
}

void serve_song(SongRequest request, core::FileDescriptor file, const std::filesystem::path& path,
                const ReplyWriter& reply) {
    try {
        auto input = FileInput::adopt(std::move(file));
        if (!input) {
            send_error(reply, DecodeError::Kind::Open, input.error().message());
            return;
        }
        switch (request) {
        case SongRequest::Tags:
            serve_tags(std::move(*input), path, reply);
            return;
        case SongRequest::Mono:
        case SongRequest::Channels:
        case SongRequest::MonoWithTags:
            serve_decode(request, std::move(*input), path, reply);
            return;
        }
        send_error(reply, DecodeError::Kind::Decode, "unknown request");
    } catch (const std::bad_alloc&) {
        send_error(reply, DecodeError::Kind::Decode, over_limit_detail());
    } catch (const std::length_error&) {
        send_error(reply, DecodeError::Kind::Decode, over_limit_detail());
    }
}

std::expected<AudioData, DecodeError> decode_file(const std::filesystem::path& path) {
    const std::string shown = core::display(path);
    auto file = open_song(path, shown);
    if (!file) {
        return std::unexpected(file.error());
    }
    return decode_mono(file->get(), path, shown, nullptr);
}

std::expected<AudioData, DecodeError> decode_file(core::FileDescriptor file,
                                                  const std::filesystem::path& path) {
    return decode_mono(file.get(), path, core::display(path), nullptr);
}

SongRead decode_file_with_tags(const core::FileDescriptor& file,
                               const std::filesystem::path& path) {
    SongRead read;
    read.audio = decode_mono(file.get(), path, core::display(path), &read.tags);
    return read;
}

std::expected<Channels, DecodeError> decode_file_channels(const std::filesystem::path& path) {
    const std::string shown = core::display(path);
    auto file = open_song(path, shown);
    if (!file) {
        return std::unexpected(file.error());
    }
    try {
        auto got = receive_song(SongRequest::Channels, file->get(), path, shown, nullptr);
        if (!got) {
            return std::unexpected(got.error());
        }
        Channels out;
        out.channels = got->facts.channels;
        out.sample_rate = got->facts.sample_rate;
        out.truncated = got->truncated;
        out.samples = std::move(got->samples);
        // A trailing partial frame is dropped.
        out.samples.resize(out.samples.size() - out.samples.size() % out.channels);
        if (out.samples.empty()) {
            return std::unexpected(DecodeError{DecodeError::Kind::NoAudio, shown, {}});
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(shown));
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory(shown));
    }
}

std::vector<float> Channels::mono() const {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    const auto divisor = static_cast<float>(ch);
    std::vector<float> out;
    out.reserve((samples.size() + ch - 1) / ch);
    for (std::size_t at = 0; at < samples.size(); at += ch) {
        float sum = 0.0f;
        const std::size_t end = std::min(at + ch, samples.size());
        for (std::size_t i = at; i < end; ++i) {
            sum += samples[i];
        }
        out.push_back(sum / divisor);
    }
    return out;
}

std::vector<float> Channels::plane(std::size_t index) const {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    std::vector<float> out;
    out.reserve(samples.size() / ch + 1);
    for (std::size_t i = std::min(index, ch - 1); i < samples.size(); i += ch) {
        out.push_back(samples[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Half rate

AudioData AudioData::downsample_half() const& {
    if (sample_rate < half_rate_from_hz || samples.size() < 64) {
        return *this;
    }
    // Filtered straight from these samples: a full-rate copy first would
    // hold the song twice, which for 20 minutes at 96 kHz is most of a
    // gigabyte.
    AudioData result;
    result.samples = halve_rate(samples);
    result.priming = priming;
    result.priming_timescale = priming_timescale;
    result.sample_rate = sample_rate / 2;
    result.truncated = truncated;
    return result;
}

AudioData AudioData::downsample_half() && {
    if (sample_rate < half_rate_from_hz || samples.size() < 64) {
        return std::move(*this);
    }
    std::vector<float> halved = halve_rate(samples);
    samples = std::move(halved);
    sample_rate /= 2;
    return std::move(*this);
}

} // namespace tavelark::audio
