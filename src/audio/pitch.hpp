#pragma once

// The pitch detector under the singing extraction: one short frame of a
// monophonic voice in, its fundamental frequency, clarity and level out, with
// the settings the vocal analysis gives it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavelark::audio {

/// Settings of the pitch detector; the defaults are the values the vocal
/// analysis uses.
struct PitchSettings {
    /// Rate of the frames, Hz (0 counts as 1).
    std::uint32_t sample_rate = 16000;
    /// Lowest pitch looked for, Hz.
    float min_hz = 65.0F;
    /// Highest pitch looked for, Hz.
    float max_hz = 1100.0F;
    /// Fraction of the best key maximum the chosen one must reach (clamped
    /// to 0..1 when used).
    float threshold = 0.9F;
    /// Lowest clarity for which a pitch is reported.
    float min_clarity = 0.6F;
    /// Frames quieter than this (dBFS) get no pitch.
    float min_level_db = -45.0F;
};

/// What the detector found in one frame.
struct PitchReading {
    /// Hz; present only when every test passed.
    std::optional<float> frequency;
    /// NSDF value of the chosen key maximum in -1..1; 0 when none was chosen.
    float clarity = 0.0F;
    /// RMS level of the frame, dBFS, never below -120.
    float level_db = -120.0F;
    /// True exactly when `frequency` is present.
    bool pitched = false;
    /// Some sample's magnitude is at least 0.999.
    bool clipped = false;
};

/// Fundamental frequency of short monophonic frames by the normalised square
/// difference function and its key maxima (McLeod and Wyvill, "A smarter way
/// to find pitch", 2005).
class PitchDetector {
public:
    enum class CrestMode { Best, First };

    /// Derives the lag range from the settings and allocates the lag buffer.
    explicit PitchDetector(const PitchSettings& settings);

    /// Examines one frame, which should hold at least 2 × `last_lag()`
    /// samples; overwrites the lag buffer.
    [[nodiscard]] PitchReading detect(std::span<const float> frame);

    /// The key-maximum walk over the lag buffer: the highest key maximum
    /// (`Best`) or the first one reaching `threshold` (`First`), as its lag
    /// and NSDF value.
    [[nodiscard]] std::optional<std::pair<std::size_t, float>> walk_crests(CrestMode mode,
                                                                           float threshold) const;

    [[nodiscard]] std::size_t min_lag() const noexcept { return min_lag_; }
    [[nodiscard]] std::size_t max_lag() const noexcept { return max_lag_; }
    [[nodiscard]] std::size_t last_lag() const noexcept { return last_lag_; }
    /// The NSDF of the last examined frame, lags 0..=`last_lag()`.
    [[nodiscard]] std::span<const float> nsdf() const noexcept { return nsdf_; }
    /// Replaces the lag buffer's contents (for examining the walk alone);
    /// `values` is cut or zero-padded to the buffer's length.
    void set_nsdf(std::span<const float> values);

private:
    PitchSettings settings_;
    std::uint32_t rate_ = 1;
    std::size_t min_lag_ = 2;
    std::size_t max_lag_ = 4;
    std::size_t last_lag_ = 7;
    std::vector<float> nsdf_;
    std::vector<double> scratch_; // the frame widened once, reused
};

} // namespace tavelark::audio
