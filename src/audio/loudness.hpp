#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavelark::audio {

struct Channels;

/// How loud a song is and how high its peaks go, after ITU-R BS.1770 /
/// EBU R128. The loudness side file stores these fields under these names.
struct Measurement {
    /// Gated integrated loudness, LUFS; absent when no block passes the gates.
    std::optional<double> integrated_lufs;
    /// Loudness range, LU; absent when fewer than two 3 s blocks pass the gates.
    std::optional<double> loudness_range_lu;
    /// Largest 4x-interpolated absolute value over all channels, dBTP (floor -120).
    double true_peak_dbtp = -120.0;
    /// Largest absolute sample over all channels, dBFS (floor -120).
    double sample_peak_dbfs = -120.0;
    /// Length of the shortest channel, seconds.
    double duration_s = 0.0;
    /// Seconds up to the end of the last sample above 0.001 (-60 dBFS).
    /// Always set by a measurement; an older side file may lack it.
    std::optional<double> sounding_s;

    friend bool operator==(const Measurement&, const Measurement&) = default;
};

/// Silent values are floored here, in dB.
inline constexpr double silence_floor_db = -120.0;

/// Measures a decoded song, one plane per channel (at least one plane).
[[nodiscard]] Measurement measure(const Channels& song);

/// Measures the given channel planes at `sample_rate` Hz. Never fails: too
/// little audio or silence shows as absent values, -120 dB peaks and zero
/// durations.
[[nodiscard]] Measurement measure_planes(std::span<const std::vector<float>> planes,
                                         std::uint32_t sample_rate);

/// K-weights one plane (high shelf then high pass, designed for the plane's
/// own rate, from zero state). The output has the input's length.
[[nodiscard]] std::vector<float> k_weight(std::span<const float> plane,
                                          std::uint32_t sample_rate);

/// Mean-square power of every block of `block` samples starting every
/// `step` samples, summed over the planes with weight 1.0 each. Blocks
/// cover the shortest plane only; empty when it is shorter than a block.
[[nodiscard]] std::vector<double> block_powers(std::span<const std::vector<float>> planes,
                                               std::size_t block, std::size_t step);

/// Integrated loudness (LUFS) of 400 ms block powers with the absolute gate
/// at -70 LUFS and the relative gate 10 LU below; absent when nothing passes.
[[nodiscard]] std::optional<double> gated_loudness(std::span<const double> powers);

/// Loudness range (LU) of 3 s block powers: the spread between the 10th and
/// 95th percentiles of the blocks above -70 LUFS and 20 LU below their mean;
/// absent when fewer than two blocks pass.
[[nodiscard]] std::optional<double> loudness_range(std::span<const double> powers);

/// True peak of one plane as a linear value (never below its sample peak),
/// by 4x interpolation where a sample reaches half the peak found so far.
[[nodiscard]] float true_peak_of(std::span<const float> plane);

} // namespace tavelark::audio
