#pragma once

// The technical quality of a song file: the facts measured from the file and
// its decoded audio (rate, bitrate, lossy format, bandwidth, clipping, DC
// offset, true peak), the issues they raise and the verdict they add up to. The
// loudness side file keeps them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::audio {

struct Channels;

/// The audio-quality verdict, ordered good < fair < poor; also an issue's
/// severity (poor = severe, fair = minor, good = for information only).
enum class Verdict : std::uint8_t { Good, Fair, Poor };

/// "good", "fair" or "poor", as files and tables write the verdict.
[[nodiscard]] std::string_view verdict_name(Verdict verdict);

/// The verdict that `verdict_name` writes as `name`; none for any other text.
[[nodiscard]] std::optional<Verdict> verdict_from_name(std::string_view name);

/// One technical shortcoming of a song file.
struct Issue {
    Verdict severity = Verdict::Good;
    std::string what;

    friend bool operator==(const Issue&, const Issue&) = default;
};

/// The technical facts of a song file and what they add up to. The loudness
/// side file stores these fields under these names.
struct Quality {
    std::uint32_t sample_rate = 0;             ///< decoded rate, Hz
    std::size_t channels = 0;                  ///< decoded channel count
    std::optional<std::uint32_t> bitrate_kbps; ///< whole-file average; absent for no audio
    bool lossy = false;                        ///< the file name says a lossy format
    std::optional<double> bandwidth_hz;        ///< where the spectrum ends, if it does
    double clipping_share = 0.0;               ///< share of samples in clipped runs, 0..1
    double dc_offset = 0.0;                    ///< mean of the mono mixdown, -1..1
    Verdict verdict = Verdict::Good;           ///< the most severe issue's severity
    std::vector<Issue> issues;                 ///< most severe first

    friend bool operator==(const Quality&, const Quality&) = default;
};

/// The verdict and issues of `judge`.
struct Judgement {
    Verdict verdict = Verdict::Good;
    std::vector<Issue> issues;
};

/// Measures the technical facts of a decoded song and judges them.
/// `file_bytes` is the file's size on disk (for the average bitrate),
/// `lossy` whether its name says a lossy format, `true_peak_dbtp` its
/// measured true peak.
[[nodiscard]] Quality assess(const Channels& song, std::uint64_t file_bytes, bool lossy,
                             double true_peak_dbtp);

/// Turns the facts into issues, most severe first (equal severities in rule
/// order), and the verdict they add up to. Absent or NaN facts raise nothing.
[[nodiscard]] Judgement judge(std::uint32_t sample_rate, bool lossy,
                              std::optional<std::uint32_t> bitrate_kbps,
                              std::optional<double> bandwidth_hz, double clipping_share,
                              double true_peak_dbtp, double dc_offset, std::size_t channels);

/// Where the long-term spectrum of `mono` falls off a cliff of at least
/// 20 dB above 8 kHz (the low-pass of a lossy encode), in Hz; absent when it
/// does not or when there are fewer than 4096 samples.
[[nodiscard]] std::optional<double> bandwidth_cutoff(std::span<const float> mono,
                                                     std::uint32_t sample_rate);

/// Share (0..1) of the interleaved samples that lie in runs of three or more
/// consecutive samples at or above 0.999 in magnitude.
[[nodiscard]] double clipping_share(std::span<const float> interleaved);

/// Whether the file name's extension names a lossy format (mp3, m4a, aac,
/// ogg, oga, wma, mp4, opus; ASCII case ignored).
[[nodiscard]] bool is_lossy(const std::filesystem::path& path);

} // namespace tavelark::audio
