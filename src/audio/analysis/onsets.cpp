#include "audio/analysis/onsets.hpp"

#include "audio/analysis/fft.hpp"
#include "audio/analysis/median.hpp"
#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>

namespace tavelark::audio::analysis {

namespace {

/// Sums at or below this are treated as zero: no curve is scaled up from
/// nothing and silent frames have no brightness.
constexpr float negligible = 1e-9F;

/// γ of the compression ln(1 + γ × magnitude) applied before the flux, the
/// usual logarithmic compression of flux detectors. 50 is this analyser's
/// value; the curves are normalised afterwards, so only the balance it sets
/// between loud and quiet bins matters.
constexpr float log_compression = 50.0F;

/// Divides every value by the curve's maximum (found starting from 0) when
/// that exceeds `negligible`.
void normalise_by_max(std::vector<float>& curve) {
    float peak = 0.0F;
    for (const float v : curve) {
        if (v > peak) {
            peak = v;
        }
    }
    if (peak > negligible) {
        for (float& v : curve) {
            v /= peak;
        }
    }
}

} // namespace

std::expected<void, SettingsError> OnsetSettings::validate() const {
    return SettingsCheck{}
        .at_least("onset.fft_size", fft_size, std::uint64_t{2})
        .at_most("onset.fft_size", fft_size, max_fft_size)
        .at_least("onset.hop", hop, std::uint64_t{1})
        .not_above("onset.hop", hop, "onset.fft_size", fft_size)
        .finite("onset.min_gap_s", min_gap_s)
        .at_least("onset.min_gap_s", min_gap_s, 0.0)
        .finite("onset.threshold_scale", threshold_scale)
        .finite("onset.threshold_offset", threshold_offset)
        .finite("onset.band_low_hz", band_low_hz)
        .at_least("onset.band_low_hz", band_low_hz, 0.0F)
        .finite("onset.band_high_hz", band_high_hz)
        .below("onset.band_low_hz", band_low_hz, "onset.band_high_hz", band_high_hz)
        .result();
}

std::vector<core::Onset> pick_onsets(std::span<const float> flux, std::span<const float> brightness,
                                     double offset_s, double frame_s,
                                     const OnsetSettings& settings) {
    std::vector<core::Onset> onsets;
    const std::size_t frames = std::min(flux.size(), brightness.size());
    const std::span<const float> f = flux.first(frames);
    const std::size_t radius = settings.median_radius;
    std::vector<float> scratch;
    bool have_onset = false;
    double last_time = 0.0;
    for (std::size_t i = 1; i + 1 < frames; ++i) {
        // Of a flat top only the last frame is a peak.
        if (!(f[i - 1] <= f[i] && f[i] > f[i + 1])) {
            continue;
        }
        const std::size_t from = i >= radius ? i - radius : 0;
        const std::size_t to = std::min(frames, i + std::min(radius, frames) + 1);
        scratch.assign(f.begin() + static_cast<std::ptrdiff_t>(from),
                       f.begin() + static_cast<std::ptrdiff_t>(to));
        const float median = upper_median(scratch);
        if (!(f[i] > settings.threshold_offset + settings.threshold_scale * median)) {
            continue;
        }
        const double t = offset_s + static_cast<double>(i) * frame_s;
        // The earlier onset stays even when a later one within the gap is stronger.
        if (have_onset && t - last_time < settings.min_gap_s) {
            continue;
        }
        have_onset = true;
        last_time = t;
        onsets.push_back(core::Onset{.time_s = t, .strength = f[i], .brightness = brightness[i]});
    }
    return onsets;
}

FluxAnalysis analyze_onsets(std::span<const float> samples, std::uint32_t sample_rate,
                            const OnsetSettings& settings) {
    const std::size_t fft_size = settings.fft_size;
    const std::size_t hop = settings.hop;
    const double sr = static_cast<double>(sample_rate);
    const std::size_t n = samples.size();

    FluxAnalysis result;
    result.frame_s = static_cast<double>(hop) / sr;
    result.offset_s = fft_size < hop ? 0.0 : static_cast<double>(fft_size - hop) / sr;
    if (n < fft_size + hop || fft_size < 2 || hop == 0) {
        return result;
    }

    const std::vector<float> window = periodic_hann(fft_size);
    const std::size_t frames = (n - fft_size) / hop + 1;
    const std::size_t bins = fft_size / 2 + 1;

    const float bin_hz = static_cast<float>(sample_rate) / static_cast<float>(fft_size);
    const std::size_t band_lo = std::max<std::size_t>(
        1, core::saturating_cast<std::size_t>(std::floor(settings.band_low_hz / bin_hz)));
    const std::size_t band_hi = std::min(
        bins, core::saturating_cast<std::size_t>(std::ceil(settings.band_high_hz / bin_hz)));

    result.flux.assign(frames, 0.0F);
    result.low_flux.assign(frames, 0.0F);
    result.brightness.assign(frames, 0.0F);

    RealFft fft(fft_size);
    std::vector<float> magnitudes(bins);
    std::vector<float> previous(bins, 0.0F);

    for (std::size_t i = 0; i < frames; ++i) {
        fft.magnitudes(samples.subspan(i * hop, fft_size), window, magnitudes);
        float full = 0.0F;
        float low = 0.0F;
        float weighted = 0.0F;
        float total = 0.0F;
        for (std::size_t k = 0; k < bins; ++k) {
            const float m = magnitudes[k];
            const float level = std::log(1.0F + log_compression * m);
            const float rise = std::max(0.0F, level - previous[k]);
            previous[k] = level;
            full += rise;
            if (k >= band_lo && k < band_hi) {
                low += rise;
            }
            weighted += static_cast<float>(k) * m;
            total += m;
        }
        // Frame 0 has no predecessor: its spectrum only seeds the next rise.
        if (i > 0) {
            result.flux[i] = full;
            result.low_flux[i] = low;
        }
        if (total > negligible) {
            result.brightness[i] = weighted / total / static_cast<float>(bins);
        }
    }

    normalise_by_max(result.flux);
    normalise_by_max(result.low_flux);

    result.onsets =
        pick_onsets(result.flux, result.brightness, result.offset_s, result.frame_s, settings);
    return result;
}

FluxAnalysis analyze_onsets(const AudioData& audio, const OnsetSettings& settings) {
    return analyze_onsets(audio.samples, audio.sample_rate, settings);
}

} // namespace tavelark::audio::analysis
