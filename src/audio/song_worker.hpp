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

/// The limits one song may cost the helper that opens and decodes it. A
/// song of any length up to the decoding cap decodes in a small part of
/// them (20 minutes of MP3 take about 2 CPU-seconds, and samples leave the
/// helper as they are decoded, so its memory holds FFmpeg and one packet's
/// worth); what reaches them is metadata that FFmpeg expands far beyond
/// the file's size. A decode as a whole may cost 10 CPU-seconds and 600 MB:
/// the helper's start and the program's own share take the rest.
inline constexpr std::uint64_t song_cpu_limit_s = 8;
/// Address space, not resident memory: the system can limit only that. The
/// loaded libraries take about 200 MiB of it before a song is opened (a
/// 20-minute song or a 4K video track peaks near 220 MiB); what is left
/// keeps the helper's resident memory, with the program's, under 600 MB.
inline constexpr std::uint64_t song_address_limit_bytes = std::uint64_t{512} << 20;

/// The decoded audio the program holds for one song, which the helper's
/// limits do not bound: samples leave the helper as they come, and a file
/// sets its own sample rate and channel count, so a few kilobytes of
/// constant FLAC frames state gigabytes of samples. What one song may hold
/// is the floor or a multiple of its file's bytes, whichever is more, and a
/// song past it fails before its samples are held.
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
/// is `file_bytes` long, mixed to mono or with its channels kept.
[[nodiscard]] constexpr std::uint64_t song_audio_allowance(std::uint64_t file_bytes, bool mono) {
    const std::uint64_t floor =
        song_audio_floor_frames * (mono ? 1 : song_audio_floor_channels) * sizeof(float);
    const std::uint64_t proportional = file_bytes > UINT64_MAX / song_audio_bytes_per_file_byte
                                           ? UINT64_MAX
                                           : file_bytes * song_audio_bytes_per_file_byte;
    return proportional > floor ? proportional : floor;
}

/// The detail of a song that reached a limit: "its tags or metadata cost
/// more than 8 CPU-seconds or 512 MiB of address space to read".
[[nodiscard]] std::string over_limit_detail();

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

/// Runs `request` for `file` (left open here) in the helper, started on the
/// first request and kept for the next. Hands each message of the reply to
/// `on_message` until the message that ends it, but the bytes of each
/// `Samples` message to where `samples_at` places them (none: refused);
/// `on_message` and `samples_at` refuse a message they cannot take. Errors,
/// as the detail of the song's failure: the helper could not be started, or
/// ended before its reply did (`over_limit_detail()` when it reached one of
/// its limits, "the song's helper process ended by signal N" when something
/// else ended it), or sent a message that is not of a reply.
[[nodiscard]] std::expected<void, std::string>
run_song_request(SongRequest request, int file, const std::filesystem::path& path,
                 const std::function<bool(ReplyKind, std::string_view)>& on_message,
                 const SamplesPlace& samples_at = {});

} // namespace tavelark::audio
