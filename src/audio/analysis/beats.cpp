#include "audio/analysis/beats.hpp"

#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tavelark::audio::analysis {

std::expected<void, SettingsError> BeatSettings::validate() const {
    return SettingsCheck{}
        .finite("beats.tightness", tightness)
        .at_least("beats.tightness", tightness, 0.0)
        .result();
}

std::vector<double> track(std::span<const float> novelty, double frame_s, double offset_s,
                          double bpm, const BeatSettings& settings) {
    const std::size_t n = novelty.size();
    if (!(frame_s > 0.0) || !(bpm > 0.0) || n < 4) {
        return {};
    }
    const double period = (60.0 / bpm) / frame_s;
    if (!(period >= 2.0)) {
        return {};
    }
    // The predecessor search of Ellis 2007: from half a period to two back.
    const auto max_back = core::saturating_round<std::size_t>(2.0 * period);
    const auto min_back = core::saturating_round<std::size_t>(0.5 * period);
    if (max_back >= n || min_back == 0) {
        return {};
    }

    // The transition penalty depends on the gap alone.
    std::vector<double> penalty(max_back + 1, 0.0);
    for (std::size_t gap = min_back; gap <= max_back; ++gap) {
        const double deviation = std::log(static_cast<double>(gap) / period);
        penalty[gap] = settings.tightness * deviation * deviation;
    }

    constexpr std::size_t no_link = std::numeric_limits<std::size_t>::max();
    constexpr double minus_infinity = -std::numeric_limits<double>::infinity();
    std::vector<double> score(n);
    std::vector<std::size_t> link(n, no_link);
    for (std::size_t i = 0; i < n; ++i) {
        const auto local = static_cast<double>(novelty[i]);
        if (i < min_back) {
            score[i] = local;
            continue;
        }
        // Candidates by increasing frame, i.e. from the largest gap down; a
        // later one wins only when strictly better, so ties keep the larger gap.
        double best = minus_infinity;
        std::size_t best_frame = no_link;
        for (std::size_t gap = std::min(i, max_back); gap >= min_back; --gap) {
            const std::size_t j = i - gap;
            const double worth = score[j] - penalty[gap];
            if (worth > best) {
                best = worth;
                best_frame = j;
            }
        }
        if (best_frame == no_link) {
            score[i] = local;
        } else {
            score[i] = best + local;
            link[i] = best_frame;
        }
    }

    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(score[i]) && (!last || score[i] >= score[*last])) {
            last = i;
        }
    }
    if (!last) {
        return {};
    }
    std::vector<std::size_t> frames;
    for (std::size_t i = *last; i != no_link; i = link[i]) {
        frames.push_back(i);
    }
    if (frames.size() < 2) {
        return {};
    }
    std::ranges::reverse(frames);
    std::vector<double> beats;
    beats.reserve(frames.size());
    for (const std::size_t frame : frames) {
        beats.push_back(offset_s + frame_s * static_cast<double>(frame));
    }
    return beats;
}

std::vector<double> extend_to_span(std::vector<double> beats, double duration_s) {
    if (beats.size() < 2 || !(duration_s > 0.0)) {
        return beats;
    }
    // Each time comes from the previous one by one step.
    std::vector<double> before;
    const double first_step = beats[1] - beats[0];
    if (first_step > 0.0) {
        for (double t = beats[0] - first_step; t >= 0.0; t -= first_step) {
            before.push_back(t);
        }
    }
    const double last_step = beats[beats.size() - 1] - beats[beats.size() - 2];
    if (last_step > 0.0) {
        for (double t = beats.back() + last_step; t < duration_s; t += last_step) {
            beats.push_back(t);
        }
    }
    if (!before.empty()) {
        std::ranges::reverse(before);
        beats.insert(beats.begin(), before.begin(), before.end());
    }
    return beats;
}

namespace {

/// Signed distance in seconds from `t` to the nearest line of the grid with
/// the given phase and period (halves rounded away from zero).
double grid_deviation(double t, double phase, double period) {
    const double x = (t - phase) / period;
    return period * (x - std::round(x));
}

} // namespace

GridFit fit_beat_grid(std::span<const core::Onset> onsets, double bpm, double duration_s) {
    GridFit fit;
    if (!(duration_s > 0.0)) {
        return fit;
    }
    const double tempo = std::fmax(bpm, 2.220446049250313e-16);
    const double period = 60.0 / tempo;
    if (std::isinf(period) || period == 0.0) {
        return fit;
    }

    if (!onsets.empty()) {
        // 64 phases: 7.8 ms apart at 120 BPM, finer than a flux frame (11.6 ms).
        constexpr int candidates = 64;
        // Onsets count by a Gaussian of their distance to the grid; its
        // 30 ms width is this analyser's value.
        constexpr double spread_s = 0.03;
        // Onsets within three widths of the chosen phase pull it towards
        // their strength-weighted mean.
        constexpr double pull_s = 0.09;
        double best_phase = 0.0;
        double best_score = 0.0;
        for (int k = 0; k < candidates; ++k) {
            const double phase = period * static_cast<double>(k) / candidates;
            double score = 0.0;
            for (const core::Onset& onset : onsets) {
                const double dev = grid_deviation(onset.time_s, phase, period) / spread_s;
                score += static_cast<double>(onset.strength) * std::exp(-0.5 * dev * dev);
            }
            if (k == 0 || score > best_score) {
                best_score = score;
                best_phase = phase;
            }
        }
        double weight = 0.0;
        double shift = 0.0;
        for (const core::Onset& onset : onsets) {
            const double dev = grid_deviation(onset.time_s, best_phase, period);
            if (std::abs(dev) < pull_s) {
                weight += static_cast<double>(onset.strength);
                shift += dev * static_cast<double>(onset.strength);
            }
        }
        fit.phase = best_phase;
        if (weight > 0.0) {
            double phase = std::fmod(best_phase + shift / weight, period);
            if (phase < 0.0) {
                phase += period;
            }
            fit.phase = phase;
        }
    }

    for (double t = fit.phase; t < duration_s; t += period) {
        fit.beats.push_back(t);
    }
    return fit;
}

} // namespace tavelark::audio::analysis
