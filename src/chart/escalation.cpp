/*
 * Averages the energy envelope over bars of four beats, ranks the averages and marks the loudest
 * bars hot, trying one percentile after another until the share of hot bars is acceptable. Flags
 * are indexed by bar number from the first beat, and `bar_of` maps a time to the same numbering,
 * so a lookup needs the first beat and bar length the flags were built with. A time past the last
 * flag counts as not hot, which makes an empty flag vector a usable answer.
 */
#include "chart/escalation.hpp"

#include "chart/generate.hpp"
#include "core/numeric.hpp"
#include "core/timing.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavelark::chart {
namespace {

constexpr const GeneratorSettings& settings = generator_settings;

// The mean energy of each bar (32-bit sum in frame order over the count).
std::vector<float> bar_intensities(const core::SongAnalysis& analysis, double first_beat,
                                   double bar_length, std::size_t bars) {
    const auto& energy = analysis.energy;
    const double hop = analysis.energy_hop_s;
    const std::size_t frames = energy.size();
    auto frame_index = [&](double x) {
        return std::min(core::saturating_cast<std::size_t>(std::fmax(x, 0.0)), frames);
    };
    // A bar that covers no frames, such as one past the end of the envelope, keeps this 0 and
    // still takes part in the ranking.
    std::vector<float> intensities(bars, 0.0F);
    for (std::size_t b = 0; b < bars; ++b) {
        const double start = first_beat + static_cast<double>(b) * bar_length;
        // Floor and ceil widen the bar to whole frames, so a frame crossed by a bar line counts in
        // both bars: with a hop of 0.3 s, the bar from 2 s to 4 s takes frames 6 to 13 and the
        // next starts at 13 again.
        const std::size_t from = frame_index(std::floor(start / hop));
        const std::size_t to = frame_index(std::ceil((start + bar_length) / hop));
        if (from >= to) {
            continue;
        }
        float sum = 0.0F;
        for (std::size_t i = from; i < to; ++i) {
            sum += energy[i];
        }
        intensities[b] = sum / static_cast<float>(to - from);
    }
    return intensities;
}

} // namespace

std::vector<bool> hot_bar_flags(const core::SongAnalysis& analysis, const SongTiming& timing) {
    const double beat_length = timing.beat_length;
    const double first_beat = timing.first_beat;
    if (!(beat_length > 0.0) || analysis.energy.empty() || !(analysis.energy_hop_s > 0.0)) {
        return {};
    }
    const double bar_length = 4.0 * beat_length;
    const double span = analysis.duration_s - first_beat;
    // Bars shorter than a chart's fastest tempo allows are counted only as far
    // as the song holds bars of that tempo, and from no earlier a first beat
    // than a chart's grid may carry: a damaged tempo or first beat would
    // otherwise ask for memory out of all proportion to the song.
    const double earliest = std::fmax(std::fmin(first_beat, 0.0), settings.earliest_grid_beat_s);
    const auto bars =
        std::min(core::saturating_cast<std::size_t>(std::fmax(std::ceil(span / bar_length), 0.0)),
                 max_bars_in(analysis.duration_s - earliest));
    if (bars == 0) {
        return {};
    }

    const std::vector<float> intensities = bar_intensities(analysis, first_beat, bar_length, bars);
    std::vector<float> sorted = intensities;
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return core::total_order_less(a, b); });

    std::vector<bool> hot(bars);
    for (const double p : settings.hot_percentiles) {
        // For 8 bars and a percentile of 0.75 the index is 6, so without ties the two loudest bars
        // reach the threshold.
        const std::size_t at =
            std::min(core::saturating_cast<std::size_t>(std::floor(static_cast<double>(bars) * p)),
                     bars - 1);
        const float threshold = sorted[at];
        for (std::size_t b = 0; b < bars; ++b) {
            hot[b] = intensities[b] >= threshold;
        }
        // Filling in place cannot cascade, because the bar to the right of a filled one is already
        // hot. It comes before the run check so that a bridged gap counts towards the run's
        // length.
        for (std::size_t b = 1; b + 1 < bars; ++b) {
            if (!hot[b] && hot[b - 1] && hot[b + 1]) {
                hot[b] = true;
            }
        }
        std::size_t count = 0;
        for (std::size_t b = 0; b < bars;) {
            if (!hot[b]) {
                ++b;
                continue;
            }
            std::size_t end = b;
            while (end < bars && hot[end]) {
                ++end;
            }
            if (end - b < settings.min_hot_run) {
                std::fill(hot.begin() + static_cast<std::ptrdiff_t>(b),
                          hot.begin() + static_cast<std::ptrdiff_t>(end), false);
            } else {
                count += end - b;
            }
            b = end;
        }
        // The first percentile to pass wins, so the order of `hot_percentiles` matters.
        if (count >= 1 &&
            static_cast<double>(count) <= settings.max_hot_share * static_cast<double>(bars)) {
            return hot;
        }
    }
    return std::vector<bool>(bars, false);
}

std::size_t bar_of(double time, double first_beat, double bar_length) noexcept {
    // Written as a negation so that a NaN time also lands in bar 0.
    if (!(time > first_beat)) {
        return 0;
    }
    return core::saturating_cast<std::size_t>(std::floor((time - first_beat) / bar_length));
}

bool in_hot_bar(const std::vector<bool>& flags, double time, double first_beat,
                double bar_length) noexcept {
    const std::size_t bar = bar_of(time, first_beat, bar_length);
    return bar < flags.size() && flags[bar];
}

} // namespace tavelark::chart
