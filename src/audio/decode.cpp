#include "audio/decode.hpp"

#include "audio/ffmpeg_library.hpp"
#include "audio/file_input.hpp"
#include "audio/priming.hpp"
#include "audio/resample.hpp"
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

// The most channels FFmpeg's decoders open; a file that states more is
// refused before any decoder sees it.
constexpr int max_channels = 512;

struct CodecCloser {
    void operator()(AVCodecContext* ctx) const { ffmpeg().avcodec_free_context(&ctx); }
};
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
    static std::expected<TrackDecoder, DecodeError> open(std::unique_ptr<FileInput> input,
                                                         const std::filesystem::path& path,
                                                         const std::string& shown) {
        if (auto ready = prepare_library(); !ready) {
            return std::unexpected(
                DecodeError{DecodeError::Kind::Decode, shown, ready.error().message()});
        }
        auto fail_with = [&](std::string detail) {
            return std::unexpected(
                DecodeError{DecodeError::Kind::Decode, shown, std::move(detail)});
        };
        auto fail = [&](int code) { return fail_with(input_error(*input, code)); };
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
        if (const int rc = ffmpeg().avformat_find_stream_info(fmt, nullptr); rc < 0) {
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
            if (rc < 0) {
                return std::unexpected(error(rc));
            }
            if (packet->stream_index != stream_index_) {
                ffmpeg().av_packet_unref(packet.get());
                continue;
            }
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
        return DecodeError{DecodeError::Kind::Decode, shown_, input_error(*input_, code)};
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

/// Makes room for `needed` values in `buffer` (at most `limit`), doubling
/// its capacity but never past `limit`: a vector left to grow by itself
/// would, on its last step, hold up to twice a capped song.
void make_room(std::vector<float>& buffer, std::size_t needed, std::size_t limit) {
    if (needed <= buffer.capacity()) {
        return;
    }
    buffer.reserve(std::min(std::max(needed, buffer.capacity() * 2), limit));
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

struct Opened {
    TrackDecoder decoder;
    Priming priming;
    std::uint64_t skip_samples;
};

std::expected<std::unique_ptr<FileInput>, DecodeError> open_input(const std::filesystem::path& path,
                                                                  const std::string& shown) {
    auto input = FileInput::open(path);
    if (!input) {
        return std::unexpected(
            DecodeError{DecodeError::Kind::Open, shown, input.error().message()});
    }
    return std::move(*input);
}

/// The decoder over `input`, and the priming read from that same open file.
std::expected<Opened, DecodeError> open_for_decode(std::unique_ptr<FileInput> input,
                                                   const std::filesystem::path& path,
                                                   const std::string& shown) {
    auto decoder = TrackDecoder::open(std::move(input), path, shown);
    if (!decoder) {
        return std::unexpected(decoder.error());
    }
    const Priming priming = container_priming(decoder->file(), decoder->mp4_track_id);
    const std::uint64_t skip = frames_to_skip(priming, decoder->sample_rate) * decoder->channels;
    return Opened{std::move(*decoder), priming, skip};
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

namespace {

/// Mixes the decoder's samples to mono into an `AudioData`, after the
/// priming, up to the cap; silence counts toward the cap like any sample.
class MonoCollector {
public:
    MonoCollector(AudioData& out, std::size_t channels, std::uint64_t skip_samples,
                  std::uint64_t cap_frames)
        : out_(out), channels_(channels), divisor_(static_cast<float>(channels)),
          skipper_(skip_samples), cap_(static_cast<std::size_t>(cap_frames)) {}

    bool take(std::span<const float> chunk) {
        const auto rest = skipper_.apply(chunk);
        make_room(out_.samples, std::min(out_.samples.size() + rest.size() / channels_ + 1, cap_),
                  cap_);
        for (const float s : rest) {
            if (!add(s)) {
                return false;
            }
        }
        return true;
    }

    bool silence(std::uint64_t count) {
        count = skipper_.apply_silence(count);
        for (; count > 0 && in_frame_ != 0; --count) {
            if (!add(0.0f)) {
                return false;
            }
        }
        // Whole frames of zeros mix to 0 exactly as one sample at a time would.
        const std::size_t size = out_.samples.size();
        const auto whole = static_cast<std::size_t>(
            std::min<std::uint64_t>(count / channels_, static_cast<std::uint64_t>(cap_ - size)));
        make_room(out_.samples, size + whole, cap_);
        out_.samples.resize(size + whole, 0.0f);
        if (out_.samples.size() >= cap_) {
            out_.truncated = true;
            return false;
        }
        // Fewer than a frame: they begin one and cannot reach the cap.
        for (count %= channels_; count > 0; --count) {
            (void)add(0.0f);
        }
        return true;
    }

private:
    bool add(float s) {
        sum_ += s;
        if (++in_frame_ == channels_) {
            out_.samples.push_back(sum_ / divisor_);
            sum_ = 0.0f;
            in_frame_ = 0;
            if (out_.samples.size() >= cap_) {
                out_.truncated = true;
                return false;
            }
        }
        return true;
    }

    AudioData& out_;
    std::size_t channels_;
    float divisor_;
    Skipper skipper_;
    std::size_t cap_;
    float sum_ = 0.0f;
    std::size_t in_frame_ = 0;
};

/// Keeps the decoder's samples interleaved in a `Channels`, after the
/// priming, up to the cap; silence counts toward the cap like any sample.
class InterleavedCollector {
public:
    InterleavedCollector(Channels& out, std::uint64_t skip_samples, std::uint64_t cap_samples)
        : out_(out), skipper_(skip_samples), cap_(static_cast<std::size_t>(cap_samples)) {}

    bool take(std::span<const float> chunk) {
        const auto rest = skipper_.apply(chunk);
        const std::size_t room = cap_ - out_.samples.size();
        const std::size_t kept = std::min(rest.size(), room);
        make_room(out_.samples, out_.samples.size() + kept, cap_);
        out_.samples.insert(out_.samples.end(), rest.begin(),
                            rest.begin() + static_cast<std::ptrdiff_t>(kept));
        if (rest.size() >= room) {
            out_.truncated = true;
            return false;
        }
        return true;
    }

    bool silence(std::uint64_t count) {
        count = skipper_.apply_silence(count);
        const std::size_t room = cap_ - out_.samples.size();
        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
        make_room(out_.samples, out_.samples.size() + kept, cap_);
        out_.samples.resize(out_.samples.size() + kept, 0.0f);
        if (count >= room) {
            out_.truncated = true;
            return false;
        }
        return true;
    }

private:
    Channels& out_;
    Skipper skipper_;
    std::size_t cap_;
};

/// The error for a song whose decoding ran out of memory: the library
/// allocates on our behalf, and no command may end by an escaped exception.
DecodeError out_of_memory(const std::string& shown) {
    return DecodeError{DecodeError::Kind::Decode, shown,
                       "not enough memory to hold the decoded audio"};
}

std::expected<AudioData, DecodeError> decode_mono(std::unique_ptr<FileInput> input,
                                                  const std::filesystem::path& path,
                                                  const std::string& shown) {
    auto opened = open_for_decode(std::move(input), path, shown);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    TrackDecoder& decoder = opened->decoder;
    const std::uint64_t cap = cap_frames(decoder.sample_rate);

    AudioData out;
    out.priming = opened->priming.amount;
    out.priming_timescale = opened->priming.timescale;
    out.sample_rate = decoder.sample_rate;
    out.samples.reserve(
        reserve_frames(decoder.stated_frames, decoder.file_bytes, decoder.sample_rate, cap));
    advise_huge_pages(out.samples);
    MonoCollector sink(out, decoder.channels, opened->skip_samples, cap);
    if (cap == 0) {
        out.truncated = true;
    } else if (auto ran = decoder.run(sink); !ran) {
        return std::unexpected(ran.error());
    }
    if (out.samples.empty()) {
        return std::unexpected(DecodeError{DecodeError::Kind::NoAudio, shown, {}});
    }
    return out;
}

std::expected<Channels, DecodeError> decode_interleaved(std::unique_ptr<FileInput> input,
                                                        const std::filesystem::path& path,
                                                        const std::string& shown) {
    auto opened = open_for_decode(std::move(input), path, shown);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    TrackDecoder& decoder = opened->decoder;
    const std::size_t channels = decoder.channels;
    const std::uint64_t cap = cap_frames(decoder.sample_rate) * channels;

    Channels out;
    out.channels = channels;
    out.sample_rate = decoder.sample_rate;
    out.samples.reserve(reserve_frames(decoder.stated_frames, decoder.file_bytes,
                                       decoder.sample_rate, cap / channels) *
                        channels);
    advise_huge_pages(out.samples);
    InterleavedCollector sink(out, opened->skip_samples, cap);
    if (cap == 0) {
        out.truncated = true;
    } else if (auto ran = decoder.run(sink); !ran) {
        return std::unexpected(ran.error());
    }
    // A trailing partial frame is dropped.
    out.samples.resize(out.samples.size() - out.samples.size() % channels);
    if (out.samples.empty()) {
        return std::unexpected(DecodeError{DecodeError::Kind::NoAudio, shown, {}});
    }
    return out;
}

} // namespace

std::expected<AudioData, DecodeError> decode_file(const std::filesystem::path& path) {
    const std::string shown = core::display(path);
    try {
        auto input = open_input(path, shown);
        if (!input) {
            return std::unexpected(input.error());
        }
        return decode_mono(std::move(*input), path, shown);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(shown));
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory(shown));
    }
}

std::expected<Channels, DecodeError> decode_file_channels(const std::filesystem::path& path) {
    const std::string shown = core::display(path);
    try {
        auto input = open_input(path, shown);
        if (!input) {
            return std::unexpected(input.error());
        }
        return decode_interleaved(std::move(*input), path, shown);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(shown));
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory(shown));
    }
}

std::expected<AudioData, DecodeError> decode_file(core::FileDescriptor file,
                                                  const std::filesystem::path& path) {
    const std::string shown = core::display(path);
    try {
        auto input = FileInput::adopt(std::move(file));
        if (!input) {
            return std::unexpected(
                DecodeError{DecodeError::Kind::Open, shown, input.error().message()});
        }
        return decode_mono(std::move(*input), path, shown);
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
