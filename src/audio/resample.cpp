#include "audio/resample.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <numeric>

namespace tavelark::audio {
namespace {

constexpr std::int64_t half_taps = 32;
constexpr std::size_t taps = 2 * half_taps + 1;
// Phase tables larger than this (rates with a large reduced denominator)
// would cost more to build and hold than they save.
constexpr std::uint64_t max_phases = 16384;

struct Setup {
    double ratio = 0.0;
    double cutoff = 0.0; // cycles per input sample
    std::size_t length = 0;
};

Setup setup(std::size_t input_length, std::uint32_t from, std::uint32_t to) {
    Setup s;
    s.ratio = static_cast<double>(from) / static_cast<double>(to);
    s.length = static_cast<std::size_t>(std::round(static_cast<double>(input_length) / s.ratio));
    s.cutoff = static_cast<double>(std::min(from, to)) * 0.9 * 0.5 / static_cast<double>(from);
    return s;
}

/// The windowed-sinc weight of an input sample `d` input samples away from
/// the output position.
double weight(double d, double cutoff) {
    double w = std::abs(d) < 1e-9
                   ? 2.0 * cutoff
                   : std::sin(2.0 * std::numbers::pi * cutoff * d) / (std::numbers::pi * d);
    return w * (0.5 + 0.5 * std::cos(std::numbers::pi * d / 33.0));
}

float direct_output(std::span<const float> x, const Setup& s, std::size_t i) {
    const double t = s.ratio * static_cast<double>(i);
    const auto c = static_cast<std::int64_t>(std::floor(t));
    const auto n = static_cast<std::int64_t>(x.size());
    double sum = 0.0;
    double norm = 0.0;
    for (std::int64_t j = std::max<std::int64_t>(c - half_taps, 0);
         j <= std::min(c + half_taps, n - 1); ++j) {
        const double w = weight(static_cast<double>(j) - t, s.cutoff);
        sum += w * static_cast<double>(x[static_cast<std::size_t>(j)]);
        norm += w;
    }
    return std::abs(norm) > 1e-12 ? static_cast<float>(sum / norm) : 0.0f;
}

/// Every output computed tap by tap, a sine and a cosine per tap.
std::vector<float> resample_direct(std::span<const float> x, std::uint32_t from, std::uint32_t to) {
    if (x.empty() || from == 0 || to == 0) {
        return {};
    }
    if (from == to) {
        return {x.begin(), x.end()};
    }
    const Setup s = setup(x.size(), from, to);
    std::vector<float> y(s.length);
    for (std::size_t i = 0; i < s.length; ++i) {
        y[i] = direct_output(x, s, i);
    }
    return y;
}

} // namespace

std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to) {
    if (x.empty() || from == 0 || to == 0) {
        return {};
    }
    if (from == to) {
        return {x.begin(), x.end()};
    }
    const Setup s = setup(x.size(), from, to);
    // Output i sits at input position from·i/to: its fraction past the
    // integer part repeats with period to/gcd, so the weights are the same
    // for every output of one phase.
    const std::uint64_t g = std::gcd(from, to);
    const std::uint64_t step = from / g;
    const std::uint64_t phases = to / g;
    if (phases > max_phases) {
        return resample_direct(x, from, to);
    }
    std::vector<double> table(phases * taps);
    std::vector<double> norms(phases);
    for (std::uint64_t p = 0; p < phases; ++p) {
        const double frac = static_cast<double>(p) / static_cast<double>(phases);
        double norm = 0.0;
        for (std::size_t k = 0; k < taps; ++k) {
            const double d = static_cast<double>(static_cast<std::int64_t>(k) - half_taps) - frac;
            const double w = weight(d, s.cutoff);
            table[p * taps + k] = w;
            norm += w;
        }
        norms[p] = norm;
    }

    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<float> y(s.length);
    for (std::size_t i = 0; i < s.length; ++i) {
        const std::uint64_t position = step * i;
        const auto c = static_cast<std::int64_t>(position / phases);
        const std::uint64_t p = position % phases;
        // The reference finds the integer part in floating point; where that
        // rounds below an exact integer it uses a window shifted by one, so
        // those outputs are computed its way.
        if (static_cast<std::int64_t>(std::floor(s.ratio * static_cast<double>(i))) != c) {
            y[i] = direct_output(x, s, i);
            continue;
        }
        const double* w = table.data() + p * taps;
        double sum = 0.0;
        if (c - half_taps >= 0 && c + half_taps < n) {
            const float* in = x.data() + (c - half_taps);
            for (std::size_t k = 0; k < taps; ++k) {
                sum += w[k] * static_cast<double>(in[k]);
            }
            y[i] = static_cast<float>(sum / norms[p]);
            continue;
        }
        double norm = 0.0;
        for (std::int64_t j = std::max<std::int64_t>(c - half_taps, 0);
             j <= std::min(c + half_taps, n - 1); ++j) {
            const double wk = w[j - c + half_taps];
            sum += wk * static_cast<double>(x[static_cast<std::size_t>(j)]);
            norm += wk;
        }
        y[i] = std::abs(norm) > 1e-12 ? static_cast<float>(sum / norm) : 0.0f;
    }
    return y;
}

std::vector<float> halve_rate(std::span<const float> samples) {
    constexpr int half = 15;
    std::array<float, 2 * half + 1> h{};
    float total = 0.0f;
    for (int k = 0; k <= 2 * half; ++k) {
        const int c = k - half;
        const float pi = std::numbers::pi_v<float>;
        float tap =
            c == 0 ? 0.5f
                   : std::sin(static_cast<float>(c) * pi / 2.0f) / (static_cast<float>(c) * pi);
        tap *= 0.5f + 0.5f * std::cos(static_cast<float>(c) * pi / 16.0f);
        h[static_cast<std::size_t>(k)] = tap;
        total += tap;
    }
    for (float& tap : h) {
        tap /= total;
    }
    const std::size_t n = samples.size();
    std::vector<float> out(n / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto centre = static_cast<std::ptrdiff_t>(2 * i);
        float acc = 0.0f;
        for (std::ptrdiff_t k = 0; k <= 2 * half; ++k) {
            const std::ptrdiff_t j = centre - half + k;
            if (j >= 0 && j < static_cast<std::ptrdiff_t>(n)) {
                acc += h[static_cast<std::size_t>(k)] * samples[static_cast<std::size_t>(j)];
            }
        }
        out[i] = acc;
    }
    return out;
}

} // namespace tavelark::audio
