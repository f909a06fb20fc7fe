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
/// ended before its reply did (`over_limit_detail()` when it reached a limit
/// or died), or sent a message that is not of a reply.
[[nodiscard]] std::expected<void, std::string>
run_song_request(SongRequest request, int file, const std::filesystem::path& path,
                 const std::function<bool(ReplyKind, std::string_view)>& on_message,
                 const SamplesPlace& samples_at = {});

} // namespace tavelark::audio
