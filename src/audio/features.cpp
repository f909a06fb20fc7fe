#include "audio/features.hpp"

#include "audio/analysis/fft.hpp"
#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelark::audio::features {

namespace {

/// A quarter tone below and above a note: 2^(−1/24) and 2^(1/24), rounded
/// to single precision.
constexpr float quarter_tone_down = 0.9715319F;
constexpr float quarter_tone_up = 1.0293022F;

/// The beat periods `beat_strength` looks at, seconds.
constexpr double shortest_beat_s = 0.3;
constexpr double longest_beat_s = 1.0;

/// The flux peaks `onset_rate` counts stand at least this share of the
/// largest flux high.
constexpr float least_peak_share = 0.05F;

float bin_width_hz(std::uint32_t rate) {
    return static_cast<float>(rate) / static_cast<float>(frame_samples);
}

// Pearson correlation of the chroma deviations `dx` with the profile
// deviations `dp` turned to `tonic`. The sum runs over the profile's
// entries, so chromas that repeat under a rotation give bit-identical
// scores for the tonics they cannot tell apart.
double correlation(const std::array<double, 12>& dp, double spp, const std::array<double, 12>& dx,
                   double sxx, std::size_t tonic) {
    if (!(sxx > 0.0)) {
        return -std::numeric_limits<double>::infinity();
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < 12; ++j) {
        sum += dp[j] * dx[(j + tonic) % 12];
    }
    return sum / std::sqrt(spp * sxx);
}

std::array<double, 12> deviations(const std::array<double, 12>& values, double& squares) {
    double mean = 0.0;
    for (const double v : values) {
        mean += v;
    }
    mean /= 12.0;
    std::array<double, 12> out{};
    squares = 0.0;
    for (std::size_t i = 0; i < 12; ++i) {
        out[i] = values[i] - mean;
        squares += out[i] * out[i];
    }
    return out;
}

// Four running sums side by side: the additions of one do not wait for
// those of the others.
double sum_of_squares(std::span<const float> values) {
    std::array<double, 4> sums{};
    const std::size_t whole = values.size() - values.size() % 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const auto x = static_cast<double>(values[i + j]);
            sums[j] += x * x;
        }
    }
    for (std::size_t i = whole; i < values.size(); ++i) {
        const auto x = static_cast<double>(values[i]);
        sums[0] += x * x;
    }
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// The spectral flux of a frame: the rises of the magnitudes over the
// previous frame's, bins 1 up; a NaN difference counts as no rise. The
// rises are chosen into `rises` first, a loop without branches.
double rectified_rise(std::span<const float> now, std::span<const float> before,
                      std::span<float> rises) {
    for (std::size_t k = 1; k < now.size(); ++k) {
        const float d = now[k] - before[k];
        rises[k] = d > 0.0F ? d : 0.0F;
    }
    rises[0] = 0.0F;
    std::array<double, 4> sums{};
    const std::size_t whole = now.size() - now.size() % 4;
    for (std::size_t k = 0; k < whole; k += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            sums[j] += static_cast<double>(rises[k + j]);
        }
    }
    for (std::size_t k = whole; k < now.size(); ++k) {
        sums[0] += static_cast<double>(rises[k]);
    }
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

} // namespace

std::vector<NoteBand> note_bands(std::uint32_t rate) {
    std::vector<NoteBand> bands;
    if (rate == 0) {
        return bands;
    }
    const float width = bin_width_hz(rate);
    const std::size_t last_bin = frame_samples / 2;
    for (int note = lowest_note; note <= highest_note; ++note) {
        const float hz = 440.0F * std::exp2(static_cast<float>(note - 69) / 12.0F);
        const std::size_t lo =
            std::max(core::saturating_cast<std::size_t>(std::ceil(hz * quarter_tone_down / width)),
                     std::size_t{1});
        const std::size_t hi = std::min(
            core::saturating_cast<std::size_t>(std::floor(hz * quarter_tone_up / width)), last_bin);
        if (lo > hi) {
            continue;
        }
        bands.push_back({lo, hi, static_cast<std::uint8_t>(note % 12)});
    }
    return bands;
}

std::optional<Features> measure(std::span<const float> samples, std::uint32_t rate) {
    if (rate == 0 || samples.size() < min_samples) {
        return std::nullopt;
    }
    const std::size_t frames = (samples.size() - frame_samples) / hop_samples + 1;
    const double hop_s = static_cast<double>(hop_samples) / static_cast<double>(rate);
    const float width = bin_width_hz(rate);
    const std::vector<float> window = analysis::periodic_hann(frame_samples);
    const std::vector<NoteBand> bands = note_bands(rate);
    analysis::RealFft fft(frame_samples);
    const std::size_t bins = fft.bins();

    // Each frame is two hops: its sum of squares is that of two blocks.
    static_assert(frame_samples == 2 * hop_samples);
    std::vector<double> block_squares(frames + 1);
    for (std::size_t b = 0; b <= frames; ++b) {
        block_squares[b] = sum_of_squares(samples.subspan(b * hop_samples, hop_samples));
    }

    std::vector<float> magnitudes(bins, 0.0F);
    std::vector<float> previous(bins, 0.0F);
    std::vector<float> rises(bins, 0.0F);
    // Every per-frame sum the features take over bins (band shares,
    // centroid, chroma) is a sum over frames as well: summed per bin over
    // the frames first, it costs one pass at the end instead of one per
    // frame.
    std::vector<double> bin_totals(bins, 0.0);
    std::vector<float> levels(frames);
    std::vector<float> flux(frames);

    for (std::size_t f = 0; f < frames; ++f) {
        levels[f] = static_cast<float>(std::sqrt((block_squares[f] + block_squares[f + 1]) /
                                                 static_cast<double>(frame_samples)));
        fft.magnitudes(samples.subspan(f * hop_samples, frame_samples), window, magnitudes);
        flux[f] = static_cast<float>(rectified_rise(magnitudes, previous, rises));
        for (std::size_t k = 1; k < bins; ++k) {
            bin_totals[k] += magnitudes[k];
        }
        std::swap(magnitudes, previous);
    }

    double low = 0.0;
    double mid = 0.0;
    double high = 0.0;
    double weighted = 0.0;
    for (std::size_t k = 1; k < bins; ++k) {
        const float hz = static_cast<float>(k) * width;
        const double m = bin_totals[k];
        if (hz < bass_below_hz) {
            low += m;
        } else if (hz < high_from_hz) {
            mid += m;
        } else {
            high += m;
        }
        weighted += static_cast<double>(hz) * m;
    }
    const double total = low + mid + high;
    std::array<double, 12> pitch_classes{};
    for (const NoteBand& band : bands) {
        double sum = 0.0;
        for (std::size_t k = band.lo_bin; k <= band.hi_bin; ++k) {
            sum += bin_totals[k];
        }
        pitch_classes[band.pitch_class] += sum / static_cast<double>(band.hi_bin - band.lo_bin + 1);
    }

    Features out;
    double chroma_sum = 0.0;
    for (const double v : pitch_classes) {
        chroma_sum += v;
    }
    if (chroma_sum > 0.0) {
        for (std::size_t i = 0; i < 12; ++i) {
            out.chroma[i] = static_cast<float>(pitch_classes[i] / chroma_sum);
        }
    }
    double level_sum = 0.0;
    float loudest = 0.0F;
    for (const float level : levels) {
        level_sum += level;
        loudest = std::fmax(loudest, level);
    }
    if (loudest > 0.0F) {
        const double mean = level_sum / static_cast<double>(levels.size());
        // std::clamp passes a NaN through, which is what a NaN level should show.
        out.energy = static_cast<float>(std::clamp(mean / loudest, 0.0, 1.0));
    }
    if (total > 0.0) {
        out.bass_energy = static_cast<float>(low / total);
        out.mid_energy = static_cast<float>(mid / total);
        out.high_energy = static_cast<float>(high / total);
        out.spectral_centroid_hz = static_cast<float>(weighted / total);
    } else if (std::isnan(total)) {
        // A sample that is not a number leaves no share to speak of.
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        out.bass_energy = out.mid_energy = out.high_energy = out.spectral_centroid_hz = nan;
    }
    out.onset_density = onset_rate(flux, hop_s);
    out.beat_strength = beat_strength(flux, hop_s);
    return out;
}

float onset_rate(std::span<const float> flux, double hop_s) {
    const std::size_t n = flux.size();
    if (!(hop_s > 0.0) || n < 3) {
        return 0.0F;
    }
    std::vector<float> sorted(flux.begin(), flux.end());
    // A total order, NaN last: std::sort with plain < and a NaN is undefined.
    std::ranges::sort(sorted, [](float a, float b) {
        if (std::isnan(a)) {
            return false;
        }
        return std::isnan(b) || a < b;
    });
    const float median = sorted[n / 2];
    const float p90 = sorted[(9 * n) / 10];
    float largest = 0.0F;
    for (const float v : flux) {
        largest = std::fmax(largest, v);
    }
    const float threshold = std::fmax(median + 0.5F * (p90 - median), least_peak_share * largest);
    std::size_t peaks = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (flux[i] > flux[i - 1] && flux[i] >= flux[i + 1] && flux[i] > threshold) {
            ++peaks;
        }
    }
    return static_cast<float>(static_cast<double>(peaks) / (hop_s * static_cast<double>(n)));
}

float beat_strength(std::span<const float> flux, double hop_s) {
    const std::size_t n = flux.size();
    if (!(hop_s > 0.0) || n < 8) {
        return 0.0F;
    }
    double mean = 0.0;
    for (const float v : flux) {
        mean += v;
    }
    mean /= static_cast<double>(n);
    std::vector<double> centred(n);
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        centred[i] = static_cast<double>(flux[i]) - mean;
        energy += centred[i] * centred[i];
    }
    if (!(energy > 0.0)) {
        return 0.0F;
    }
    const std::size_t first_lag = std::max(
        core::saturating_cast<std::size_t>(std::floor(shortest_beat_s / hop_s)), std::size_t{1});
    const std::size_t last_lag =
        std::min(core::saturating_cast<std::size_t>(std::floor(longest_beat_s / hop_s)), n / 2);
    double best = 0.0;
    for (std::size_t lag = first_lag; lag <= last_lag; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + lag < n; ++i) {
            sum += centred[i] * centred[i + lag];
        }
        best = std::max(best, sum / energy);
    }
    return static_cast<float>(std::min(best, 1.0));
}

std::optional<KeyEstimate> estimate_key(std::span<const float, 12> chroma) {
    std::array<double, 12> x{};
    double sum = 0.0;
    for (std::size_t i = 0; i < 12; ++i) {
        x[i] = chroma[i];
        sum += x[i];
    }
    if (!(sum > 0.0)) {
        return std::nullopt;
    }
    double sxx = 0.0;
    const std::array<double, 12> dx = deviations(x, sxx);
    double spp_major = 0.0;
    double spp_minor = 0.0;
    const std::array<double, 12> dp_major = deviations(major_profile, spp_major);
    const std::array<double, 12> dp_minor = deviations(minor_profile, spp_minor);

    // Candidate c is tonic c / 2, major when c is even.
    std::array<double, 24> scores{};
    for (std::size_t tonic = 0; tonic < 12; ++tonic) {
        scores[2 * tonic] = correlation(dp_major, spp_major, dx, sxx, tonic);
        scores[2 * tonic + 1] = correlation(dp_minor, spp_minor, dx, sxx, tonic);
    }
    std::size_t best = 0;
    for (std::size_t c = 1; c < scores.size(); ++c) {
        if (scores[c] > scores[best]) {
            best = c;
        }
    }
    if (!std::isfinite(scores[best])) {
        return std::nullopt;
    }
    double second = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < scores.size(); ++c) {
        if (c != best) {
            second = std::fmax(second, scores[c]);
        }
    }
    const double gap = std::isfinite(second) ? std::clamp(scores[best] - second, 0.0, 1.0) : 0.0;
    return KeyEstimate{static_cast<std::uint8_t>(best / 2),
                       best % 2 == 0 ? Mode::Major : Mode::Minor, static_cast<float>(gap)};
}

} // namespace tavelark::audio::features
