#pragma once

// Songs are opened in a helper process: FFmpeg reads tags, chapters and
// other metadata at many places of a file, each at its own cost, so the only
// bound that holds for every shape of file is one the system enforces on
// the process that runs it. The helper is this program started again with
// `song_worker_mode` as its only argument; it is served by the constructor
// in song_worker.cpp before `main`, so every program that links the audio
// component (the tool, its tests and benchmarks) can be its own helper.
// Internal to the audio component.

#include "core/file_descriptor.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tavelark::audio {

/// The limits one song may cost the helper that opens and decodes it. What
/// reaches them is metadata that FFmpeg expands far beyond the file's size,
/// a decoder kept busy by a damaged stream, or a reader that searches a
/// long stretch of bytes for audio that never comes. Opening a song and
/// reading its tags keep a fixed budget; decoding gets its own, which grows
/// with the audio the song has yielded so far (`song_decode_cpu_limit_s`):
/// a long hi-res song is not refused for the machine's speed, and a small
/// file that yields nothing buys no time by what it might hold.
///
/// Opening and tags: 8 CPU-seconds, shared by the ID3v2 tag at the head,
/// the container's tags and what FFmpeg reads to find the stream. Every
/// real song made here, a 1.2 GB FLAC among them, opens in a fraction of a
/// second; 120,000 Matroska chapters take about 25.
inline constexpr std::uint64_t song_open_cpu_limit_s = 8;
/// Address space, not resident memory: the system can limit only that. The
/// loaded libraries take about 200 MiB of it before a song is opened (a
/// 20-minute song or a 4K video track peaks near 220 MiB); what is left
/// keeps the helper's resident memory, with the program's, under 600 MB.
inline constexpr std::uint64_t song_address_limit_bytes = std::uint64_t{512} << 20;

/// The decoded audio the program holds for one song, which the helper's
/// limits do not bound: samples leave the helper as they come, and a file
/// sets its own sample rate and channel count, so a few kilobytes of
/// constant FLAC frames state gigabytes of samples. What one song may hold
/// is the floor or a multiple of the bytes of data its file holds
/// (`held_bytes`: a hole past a few frames holds nothing), whichever is
/// more, and a song past it fails before its samples are held.
///
/// The floor holds 20 minutes of 48 kHz stereo as either decoder holds it,
/// in 32-bit samples: 230.4 MB mixed to mono, 460.8 MB with its channels
/// kept. Every song of two channels at 48 kHz or less up to the decoding
/// cap fits it, whatever its file's size: every MP3, every stereo Opus.
inline constexpr std::uint64_t song_audio_floor_frames = std::uint64_t{1200} * 48000;
inline constexpr std::uint64_t song_audio_floor_channels = 2;
/// The multiple, in bytes of samples a byte of file: a power of two above
/// the most compressed real songs, those past the floor by their rate or
/// channels. The most compressed made here decode to at most 828 times
/// their size with the channels kept (Opus at the lowest bitrate its
/// encoder takes, stereo to 7.1, always decoded at 48 kHz; 16 kbit/s AAC
/// 5.1: 435; 8 kbit/s AAC at 96 kHz: 246; 8 kbit/s MP3 at 8 kHz: 64), a
/// 20-minute 96 kHz stereo FLAC about 7.
inline constexpr std::uint64_t song_audio_bytes_per_file_byte = 1024;

/// The highest sample rate of a song: 384,000 Hz, the highest a chart may
/// state. A track past it is refused before it is decoded.
inline constexpr std::uint32_t song_sample_rate_limit = 384000;

/// The most bytes of decoded audio the program holds for a song whose file
/// holds `file_bytes` of data, mixed to mono or with its channels kept.
[[nodiscard]] constexpr std::uint64_t song_audio_allowance(std::uint64_t file_bytes, bool mono) {
    const std::uint64_t floor =
        song_audio_floor_frames * (mono ? 1 : song_audio_floor_channels) * sizeof(float);
    const std::uint64_t proportional = file_bytes > UINT64_MAX / song_audio_bytes_per_file_byte
                                           ? UINT64_MAX
                                           : file_bytes * song_audio_bytes_per_file_byte;
    return proportional > floor ? proportional : floor;
}

/// The CPU time decoding may take for each sample (a value of one channel)
/// the song has yielded so far, in nanoseconds: four times the most any
/// real song made here took in the helper in any run, rounded up, so that
/// every real song still decodes whole on a machine four times slower, or
/// as busy as this one was. The helper counts what the decoder hands out,
/// after the priming is cut and before the channels are mixed, as far as
/// the song's data allows (`song_decode_counted_samples`); silence put in
/// place of a packet that failed is not audio and buys nothing. Lossless 24-bit
/// songs cost the most a sample; lossy ones far less, though they hold many
/// more samples a byte. The songs, a tone over pink noise
/// (bench/song_budget.sh: the helper's CPU-seconds for `decode`, its whole
/// run, opening included, over every sample; the median of 3 runs at a
/// load of 22 on 8 cores, the most of them after it):
/// - 19.5 minutes of 96 kHz 24-bit stereo ALAC (572 MB): 11.4, 50.5 ns a
///   sample (12.0, 53.5 ns);
/// - 20 minutes of 96 kHz 24-bit stereo WavPack in Matroska (586 MB): 25.0,
///   109 ns (30.7, 133 ns): the costliest, which chose the allowance;
/// - 20 minutes of 192 kHz 24-bit stereo FLAC (1.17 GB): 8.6, 18.6 ns
///   (10.0, 21.8 ns);
/// - 20 minutes of 7.1 Opus at 6 kbit/s (3.2 MB): 4.1, 8.9 ns (4.7, 10.3 ns).
///
/// Whole, the ALAC and WavPack songs may take 137 and 141 CPU-seconds, the
/// other two 279. A song that yields audio for little CPU, as every real one
/// does, keeps what it did not spend for what comes later.
inline constexpr std::uint64_t song_decode_cpu_ns_per_sample = 600;

/// The CPU time decoding may take before the song yields its first sample,
/// and between any two of the helper's looks at what it has yielded (every
/// `song_decode_check_samples` samples); also the floor of the budget. The
/// decoder's start and the first reads cost milliseconds, and no real song
/// comes near it between two samples: the longest packet of the songs above
/// (a WavPack block) holds about half a second of audio, some 25 ms of CPU
/// at the costliest song's rate, a tenth of a second four times slower. A
/// song that stops yielding audio is refused within this time and the next
/// whole second of the helper's last look at it (once every
/// `song_decode_check_samples` samples), with a reply that says so: a 66-second
/// FLAC followed by a hole to 16 GiB, whose zeros FFmpeg's reader searches
/// for a frame, costs 3.2 CPU-seconds in all (the budget by what the file
/// may hold let it spend 48); a chained Ogg of 1.4 MB whose second link
/// holds 100,000 comments, 3.1 (29 with a mono first link, 54 stereo).
inline constexpr std::uint64_t song_decode_cpu_floor_s = 2;

/// How many samples the helper lets pass between two looks at its CPU time:
/// a look costs about two microseconds, a few hundred samples of the
/// cheapest codec, under 1% of its decoding.
inline constexpr std::uint64_t song_decode_check_samples = 32768;

/// What the helper may spend on each song, sent along with every request:
/// the limits above, unless a test lowers them to reach one quickly.
struct SongCpuBudget {
    std::uint64_t open_s = song_open_cpu_limit_s;
    std::uint64_t decode_ns_per_sample = song_decode_cpu_ns_per_sample;
    std::uint64_t decode_floor_s = song_decode_cpu_floor_s;
};

/// The budget of the songs this program opens from now on.
void set_song_cpu_budget(const SongCpuBudget& budget);

/// The budget in force.
[[nodiscard]] SongCpuBudget song_cpu_budget();

/// The CPU time, in nanoseconds, the helper may spend decoding a song once
/// it has yielded `yielded_samples` samples (values of one channel):
/// `decode_floor_s`, plus `decode_ns_per_sample` for each sample. A count
/// past any song saturates.
[[nodiscard]] constexpr std::uint64_t song_decode_cpu_limit_ns(std::uint64_t yielded_samples,
                                                               const SongCpuBudget& budget = {}) {
    constexpr std::uint64_t ns_per_s = 1000000000;
    const std::uint64_t floor_ns = budget.decode_floor_s > UINT64_MAX / ns_per_s
                                       ? UINT64_MAX
                                       : budget.decode_floor_s * ns_per_s;
    const std::uint64_t per_sample = budget.decode_ns_per_sample == 0 ? 0
                                     : yielded_samples > UINT64_MAX / budget.decode_ns_per_sample
                                         ? UINT64_MAX
                                         : yielded_samples * budget.decode_ns_per_sample;
    return per_sample > UINT64_MAX - floor_ns ? UINT64_MAX : floor_ns + per_sample;
}

/// The samples, of `yielded_samples`, that buy decoding time when the
/// decoder was handed `data_bytes` of the song's data: no more than the
/// song's data could hold as audio (`song_audio_bytes_per_file_byte`, as
/// samples: 256 a byte). A few bytes that state a frame of many constant
/// samples, as FLAC allows, buy no more time than real audio of their size:
/// else what they buy is spent by a reader searching the holes between such
/// frames. `data_bytes` is the lesser of the bytes that are not zero of the
/// packets handed to the decoder (a FLAC reader hands on the zeros it
/// searched with the frame before them), and the data the file holds
/// (`held_bytes`).
///
/// The real songs that yield the most samples a byte: 2 minutes of Opus at
/// the lowest bitrate its encoder takes, 250 a byte that is not zero of its
/// packets in stereo (207 a byte of file), 181 in 7.1; the lossless songs
/// above under one. The stereo one is within 3% of the bound; a song past
/// it still buys about 580 ns a sample, some 60 times what Opus takes.
///
/// What a small file can cost now: a 2.6 GB sparse FLAC of 600 frames of
/// 65535 constant samples in 8 channels at 48 kHz, then 250 holes of 10 MiB
/// each followed by one more frame (30 kB of frames), took 56 CPU-seconds
/// here, the helper's and the program's, its holes' pages not cached, and
/// decoded whole; it is refused at a budget of 3 and takes 10 in all. The
/// same with 4,000 bytes other than zeros before each frame after a hole:
/// refused at 4, 11 in all. Each byte other than zero a file holds buys at
/// most 154 us (256 samples at 600 ns).
[[nodiscard]] constexpr std::uint64_t song_decode_counted_samples(std::uint64_t yielded_samples,
                                                                  std::uint64_t data_bytes) {
    constexpr std::uint64_t per_byte = song_audio_bytes_per_file_byte / sizeof(float);
    const std::uint64_t most =
        data_bytes > UINT64_MAX / per_byte ? UINT64_MAX : data_bytes * per_byte;
    return yielded_samples < most ? yielded_samples : most;
}

/// As `song_decode_cpu_limit_ns`, in whole CPU-seconds, rounded up.
[[nodiscard]] constexpr std::uint64_t song_decode_cpu_limit_s(std::uint64_t yielded_samples,
                                                              const SongCpuBudget& budget = {}) {
    constexpr std::uint64_t ns_per_s = 1000000000;
    const std::uint64_t ns = song_decode_cpu_limit_ns(yielded_samples, budget);
    return ns / ns_per_s + (ns % ns_per_s != 0 ? 1 : 0);
}

/// The detail of a song that reached a limit while it was opened and its
/// tags read, or whose metadata needed more address space than the helper
/// has: "its tags or metadata cost more than 8 CPU-seconds or 512 MiB of
/// address space to read", with the opening budget in force.
[[nodiscard]] std::string over_limit_detail();

/// The detail of a song whose decoding reached its limit of `cpu_s`
/// CPU-seconds, as the audio it had yielded allowed: "its audio cost more
/// than N CPU-seconds to decode".
[[nodiscard]] std::string decode_over_limit_detail(std::uint64_t cpu_s);

/// The detail of a song whose decoding went `cpu_s` CPU-seconds without
/// yielding more audio: before its first sample when `yielded_any` is
/// false.
[[nodiscard]] std::string decode_stalled_detail(std::uint64_t cpu_s, bool yielded_any);

/// Starts the budget of decoding the song being served, whose file holds
/// `held_bytes` of data, by the budget in force: nothing yielded yet. A
/// song that reaches it fails with `decode_over_limit_detail` or
/// `decode_stalled_detail`. Called by the helper only.
void start_decode_budget(std::uint64_t held_bytes);

/// Counts `packet_bytes` more of the song's data handed to the decoder:
/// the bytes other than zero of a packet.
/// Called by the helper only, for every packet of the song's track.
void decode_read(std::uint64_t packet_bytes);

/// Counts `samples` more that the decoder yielded (values of one channel),
/// which raise the budget of the song being decoded as far as its data
/// allows (`song_decode_counted_samples`); now and then looks at the CPU
/// time spent. Called by the helper only, for every sample.
void decode_yielded(std::uint64_t samples);

/// What the program asks the helper of one song.
enum class SongRequest : std::uint8_t {
    Mono = 1,
    Channels = 2,
    Tags = 3,
    MonoWithTags = 4,
};

/// The messages of a reply, each a kind, a 32-bit length and its bytes.
enum class ReplyKind : std::uint8_t {
    /// The decoder's facts: the rest is samples, then `Done`.
    Opened = 'O',
    Samples = 'S',
    Tags = 'T',
    /// The song failed: a `DecodeError` kind and its detail. Ends the reply.
    Error = 'E',
    /// Ends the reply.
    Done = 'D',
    /// As `Error`, from a helper that ends after it: the song reached one of
    /// the helper's CPU limits. The program sees it as `Error`.
    LastError = 'L',
};

/// The largest message of a reply the program accepts.
inline constexpr std::uint32_t largest_reply_message = std::uint32_t{16} << 20;

/// The helper's side of a reply. A write that fails (the program is gone)
/// ends the helper.
class ReplyWriter {
public:
    explicit ReplyWriter(int socket) : socket_(socket) {}
    void send(ReplyKind kind, std::string_view payload) const;
    /// Keeps a message to go out with the next one: each write wakes the
    /// program, and a wake costs more than a small message.
    void hold(ReplyKind kind, std::string_view payload) const;
    void send_samples(std::span<const float> samples) const;

private:
    int socket_;
    mutable std::string held_;
};

/// Serves one request in the helper (defined in decode.cpp): reads `file`,
/// whose name is `path`, and writes the whole reply.
void serve_song(SongRequest request, core::FileDescriptor file, const std::filesystem::path& path,
                const ReplyWriter& reply);

/// Where the bytes of a `Samples` message of `size` bytes go, read straight
/// from the socket: a song's samples are copied once on this side. Null
/// refuses the message.
using SamplesPlace = std::function<char*(std::size_t size)>;

/// Why the helper gave no whole reply.
struct SongRequestError {
    std::string detail;
    /// Not the song's doing: the helper could not be started, or was ended
    /// by a signal from elsewhere or by the end of the CPU time this program
    /// was given. The same song may decode on another run.
    bool transient = false;
};

/// Runs `request` for `file` (left open here) in the helper, started on the
/// first request and kept for the next. Hands each message of the reply to
/// `on_message` until the message that ends it, but the bytes of each
/// `Samples` message to where `samples_at` places them (none: refused);
/// `on_message` and `samples_at` refuse a message they cannot take. A
/// helper whose reply was not read whole (refused, or cut short by an
/// exception of `on_message` or `samples_at`, which goes on to the caller)
/// is stopped: the next request gets a fresh one. Errors, as the detail of
/// the song's failure: the helper could not be started, or ended before its
/// reply did (`over_limit_detail()` when it reached one of its limits
/// without saying so, "the song's helper process was ended from outside
/// by signal N" when another process ended it, "the song's helper process
/// ended by signal N" for a fault of its own), or sent a message that is
/// not of a reply.
[[nodiscard]] std::expected<void, SongRequestError>
run_song_request(SongRequest request, int file, const std::filesystem::path& path,
                 const std::function<bool(ReplyKind, std::string_view)>& on_message,
                 const SamplesPlace& samples_at = {});

} // namespace tavelark::audio
