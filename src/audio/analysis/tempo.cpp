#include "audio/analysis/tempo.hpp"

#include "audio/analysis/analyzer.hpp"
#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavelark::audio::analysis {

namespace {

/// Frames the autocorrelation keeps beyond the longest lag, so that even
/// that lag is an average over several products.
constexpr std::size_t spare_frames = 8;

/// The other metrical level is named when its autocorrelation is more than
/// this share of the chosen lag's (this analyser's value).
constexpr double alternative_share = 0.5;

} // namespace

std::expected<void, SettingsError> TempoSettings::validate() const {
    return SettingsCheck{}
        .finite("tempo.min_bpm", min_bpm)
        .positive("tempo.min_bpm", min_bpm)
        .finite("tempo.max_bpm", max_bpm)
        .positive("tempo.max_bpm", max_bpm)
        .not_above("tempo.min_bpm", min_bpm, "tempo.max_bpm", max_bpm)
        .finite("tempo.prior_bpm", prior_bpm)
        .positive("tempo.prior_bpm", prior_bpm)
        .finite("tempo.prior_octaves", prior_octaves)
        .positive("tempo.prior_octaves", prior_octaves)
        .result();
}

std::optional<TempoEstimate> estimate_tempo(std::span<const float> novelty, double frame_s,
                                            const SpectralAnalyzer& settings) {
    const TempoSettings& tempo = settings.tempo;
    const std::size_t n = novelty.size();
    if (n < spare_frames || !(frame_s > 0.0)) {
        return std::nullopt;
    }
    const auto lag_min = core::saturating_round<std::size_t>((60.0 / tempo.max_bpm) / frame_s);
    const auto lag_max =
        core::saturating_cast<std::size_t>(std::ceil((60.0 / tempo.min_bpm) / frame_s));
    if (lag_min == 0 || lag_max >= n - spare_frames || lag_min > lag_max) {
        return std::nullopt;
    }

    // The mean is accumulated in double and then rounded to float, so that a
    // constant curve centres to exactly zero.
    double sum = 0.0;
    for (const float v : novelty) {
        sum += static_cast<double>(v);
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    std::vector<double> x(n);
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(novelty[i] - mean);
        energy += x[i] * x[i];
    }
    if (!(energy >= 1e-12)) {
        return std::nullopt;
    }

    // r[L] for the lag range only; entries outside it stay 0.
    std::vector<double> r(lag_max + 2, 0.0);
    for (std::size_t lag = lag_min; lag <= lag_max; ++lag) {
        double acc = 0.0;
        for (std::size_t i = 0; i + lag < n; ++i) {
            acc += x[i] * x[i + lag];
        }
        r[lag] = std::max(0.0, acc / energy);
    }

    std::size_t best_lag = 0;
    double best_score = 0.0;
    bool have_best = false;
    for (std::size_t lag = lag_min; lag <= lag_max; ++lag) {
        const double bpm = 60.0 / (frame_s * static_cast<double>(lag));
        const double octaves = std::log2(bpm / tempo.prior_bpm) / tempo.prior_octaves;
        const double prior = std::exp(-0.5 * octaves * octaves);
        const double score = r[lag] * prior;
        if (!have_best || score > best_score) {
            have_best = true;
            best_lag = lag;
            best_score = score;
        }
    }
    if (!(best_score > 0.0)) {
        return std::nullopt;
    }

    double refined = static_cast<double>(best_lag);
    if (lag_min < best_lag && best_lag < lag_max) {
        const double a = r[best_lag - 1];
        const double b = r[best_lag];
        const double c = r[best_lag + 1];
        const double den = a - 2.0 * b + c;
        if (std::abs(den) > 1e-12) {
            refined += std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
        }
    }

    TempoEstimate estimate;
    estimate.bpm = 60.0 / (frame_s * refined);
    estimate.confidence = std::clamp(r[best_lag], 0.0, 1.0);

    // The other metrical level, from the plain autocorrelation at whole lags;
    // half the tempo is tried first.
    const double at_best = r[best_lag];
    const std::size_t doubled = 2 * best_lag;
    const std::size_t halved = best_lag / 2;
    if (doubled >= lag_min && doubled <= lag_max && r[doubled] > alternative_share * at_best) {
        estimate.alt_bpm = 60.0 / (frame_s * static_cast<double>(doubled));
    } else if (halved >= lag_min && halved <= lag_max && r[halved] > alternative_share * at_best) {
        estimate.alt_bpm = 60.0 / (frame_s * static_cast<double>(halved));
    }
    return estimate;
}

} // namespace tavelark::audio::analysis
