#pragma once

// Songs decoded through FFmpeg for everything that listens to them: mono for
// the analysis, interleaved channels for loudness and the separator, both on
// the game's timeline (the container's encoder priming removed, nothing past 20
// minutes), and the one error of a file that gives no audio.

#include "audio/tags.hpp"
#include "core/file_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tavelark::audio {

/// The largest song file read or hashed, in bytes (16 GiB): far past any
/// song, two hours of uncompressed studio audio included; a file past it
/// is refused unread.
inline constexpr std::uint64_t audio_file_size_limit = 16ULL * 1024 * 1024 * 1024;

/// A decoded song in mono on the game's timeline: sample 0 is the first
/// sample of the master (the container's encoder priming is already
/// removed), and no song runs past 20 minutes.
struct AudioData {
    /// One value per frame, the average of the frame's channels, nominally
    /// in [-1, 1].
    std::vector<float> samples;
    /// The priming amount as the container states it, in units of
    /// `priming_timescale`; 0 when there is none.
    std::uint32_t priming = 0;
    /// The timescale `priming` is counted in; 0 when none was found.
    std::uint32_t priming_timescale = 0;
    /// Frames per second; never 0 in a decoded song.
    std::uint32_t sample_rate = 0;
    /// True when decoding stopped at the 20-minute cap.
    bool truncated = false;

    /// Length in seconds: samples over sample rate (0 when the rate is 0).
    [[nodiscard]] double duration_s() const;

    /// Halves the sample rate with `halve_rate`'s 31-tap half-band filter, for
    /// songs at `half_rate_from_hz` or more with at least 64 samples; returns the song unchanged
    /// otherwise. The priming fields and `truncated` carry over.
    [[nodiscard]] AudioData downsample_half() const&;
    [[nodiscard]] AudioData downsample_half() &&;
};

/// A decoded song with its channels interleaved, priming removed.
struct Channels {
    /// Frame after frame, one sample per channel; a whole number of frames.
    std::vector<float> samples;
    /// Channel count, at least 1.
    std::size_t channels = 1;
    /// Frames per second; never 0 in a decoded song.
    std::uint32_t sample_rate = 0;
    /// True when decoding stopped at the 20-minute cap.
    bool truncated = false;

    /// One value per frame: the frame's samples summed in channel order and
    /// divided by the channel count (a trailing partial frame counts as one).
    [[nodiscard]] std::vector<float> mono() const;
    /// One channel's samples; an index past the last channel gives the last.
    [[nodiscard]] std::vector<float> plane(std::size_t index) const;
};

/// Why a file gave no audio. `path` is the path's display text (invalid
/// UTF-8 shown as U+FFFD); `detail` the operating system's or the decoding
/// library's error text (empty for `NoAudio`).
struct DecodeError {
    enum class Kind { Open, Decode, NoAudio };

    Kind kind = Kind::Decode;
    std::string path;
    std::string detail;
    /// Not the song's doing: this run lacked the memory to hold it, or
    /// the song's helper process could not start or was ended from
    /// elsewhere (another signal, the CPU time this program was given). The
    /// same song may decode on another run.
    bool transient = false;

    /// "cannot open `{}`: {}", "cannot decode `{}`: {}" or "`{}` contains no
    /// audio", without a trailing newline.
    [[nodiscard]] std::string message() const;
};

/// The decoding cap: nothing past 20 minutes of a song is decoded.
inline constexpr double decode_cap_s = 1200.0;

/// Decodes the default audio track of an MP4/M4A, Matroska/WebM, Ogg, WAV,
/// FLAC or MP3 file to mono on the game's timeline. A packet that fails to
/// decode is replaced by silence of its length, so later samples keep their
/// place. Only the file's own bytes are read: a playlist or a manifest is
/// never followed. Errors: `Open` when the file cannot be opened or is not a
/// regular file ("not a regular file": a FIFO or a device is refused
/// without waiting on it), `Decode` when the library cannot read it ("unsupported
/// audio format" for a file of any other container) or no packet at all
/// decodes, `NoAudio` when no sample remains after the priming.
[[nodiscard]] std::expected<AudioData, DecodeError> decode_file(const std::filesystem::path& path);

/// As `decode_file`, for `file`, already open for reading at `path`: the
/// file that was opened is the one decoded, whatever the name leads to
/// meanwhile. `path` names the file in errors and hints at its format by
/// its extension. Errors: as `decode_file`; `Open` when the descriptor
/// cannot be examined or is not a regular file.
[[nodiscard]] std::expected<AudioData, DecodeError> decode_file(core::FileDescriptor file,
                                                                const std::filesystem::path& path);

/// A song's tags and its audio, read in one opening of the file.
struct SongRead {
    /// Empty when the container did not open.
    Tags tags;
    std::expected<AudioData, DecodeError> audio;
};

/// As `decode_file` for `file` (left open), and the song's tags as
/// `read_tags` gives them, from the one opening: a file is opened once,
/// within one budget, for both.
[[nodiscard]] SongRead decode_file_with_tags(const core::FileDescriptor& file,
                                             const std::filesystem::path& path);

/// As `decode_file`, keeping the channels interleaved.
[[nodiscard]] std::expected<Channels, DecodeError>
decode_file_channels(const std::filesystem::path& path);

} // namespace tavelark::audio
