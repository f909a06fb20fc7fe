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

    std::vector<float> magnitudes(bins, 0.0F);
    std::vector<float> previous(bins, 0.0F);
    std::vector<float> levels;
    std::vector<float> flux;
    levels.reserve(frames);
    flux.reserve(frames);
    double low = 0.0;
    double mid = 0.0;
    double high = 0.0;
    double total = 0.0;
    double weighted = 0.0;
    std::array<double, 12> pitch_classes{};

    for (std::size_t f = 0; f < frames; ++f) {
        const std::span<const float> frame = samples.subspan(f * hop_samples, frame_samples);
        double squares = 0.0;
        for (const float x : frame) {
            squares += static_cast<double>(x) * static_cast<double>(x);
        }
        levels.push_back(
            static_cast<float>(std::sqrt(squares / static_cast<double>(frame_samples))));

        fft.magnitudes(frame, window, magnitudes);
        double rise = 0.0;
        for (std::size_t k = 1; k < bins; ++k) {
            const float m = magnitudes[k];
            // Half-wave rectified: only rises count (a NaN difference too
            // counts as none).
            if (const float d = m - previous[k]; d > 0.0F) {
                rise += d;
            }
            const float hz = static_cast<float>(k) * width;
            if (hz < bass_below_hz) {
                low += m;
            } else if (hz < high_from_hz) {
                mid += m;
            } else {
                high += m;
            }
            total += m;
            weighted += static_cast<double>(hz) * static_cast<double>(m);
        }
        flux.push_back(static_cast<float>(rise));
        for (const NoteBand& band : bands) {
            double sum = 0.0;
            for (std::size_t k = band.lo_bin; k <= band.hi_bin; ++k) {
                sum += magnitudes[k];
            }
            pitch_classes[band.pitch_class] +=
                sum / static_cast<double>(band.hi_bin - band.lo_bin + 1);
        }
        std::swap(magnitudes, previous);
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
    if (const double bands_sum = low + mid + high; bands_sum > 0.0) {
        out.bass_energy = static_cast<float>(low / bands_sum);
        out.mid_energy = static_cast<float>(mid / bands_sum);
        out.high_energy = static_cast<float>(high / bands_sum);
    } else if (std::isnan(bands_sum)) {
        out.bass_energy = out.mid_energy = out.high_energy =
            std::numeric_limits<float>::quiet_NaN();
    }
    if (total > 0.0) {
        out.spectral_centroid_hz = static_cast<float>(weighted / total);
    } else if (std::isnan(total)) {
        out.spectral_centroid_hz = std::numeric_limits<float>::quiet_NaN();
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
