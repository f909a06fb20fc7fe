#include "audio/pitch.hpp"

#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelark::audio {

namespace {

// A pitch range bound below 1 Hz (or NaN) would make the lag range unbounded.
float at_least_one(float hz) {
    return std::isnan(hz) ? 1.0F : std::max(hz, 1.0F);
}

// Dot product of a[0..n) and b[0..n) in 64-bit sums. Four running sums let
// the compiler keep two vector lanes busy; the order of the additions is
// the only thing that differs from a plain loop.
double dot(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        s0 += a[j] * b[j];
        s1 += a[j + 1] * b[j + 1];
        s2 += a[j + 2] * b[j + 2];
        s3 += a[j + 3] * b[j + 3];
    }
    for (; j < n; ++j) {
        s0 += a[j] * b[j];
    }
    return (s0 + s1) + (s2 + s3);
}

} // namespace

PitchDetector::PitchDetector(const PitchSettings& settings) : settings_(settings) {
    settings_.max_hz = at_least_one(settings_.max_hz);
    settings_.min_hz = std::min(at_least_one(settings_.min_hz), settings_.max_hz);
    rate_ = std::max<std::uint32_t>(settings_.sample_rate, 1);
    const auto rate = static_cast<float>(rate_);
    min_lag_ =
        std::max<std::size_t>(core::saturating_cast<std::size_t>(rate / settings_.max_hz), 2);
    max_lag_ = std::max(core::saturating_cast<std::size_t>(std::ceil(rate / settings_.min_hz)),
                        min_lag_ + 2);
    last_lag_ = max_lag_ + max_lag_ / 4 + 2;
    nsdf_.assign(last_lag_ + 1, 0.0F);
}

void PitchDetector::set_nsdf(std::span<const float> values) {
    std::ranges::fill(nsdf_, 0.0F);
    std::copy_n(values.begin(), std::min(values.size(), nsdf_.size()), nsdf_.begin());
}

PitchReading PitchDetector::detect(std::span<const float> frame) {
    PitchReading reading;
    const std::size_t n = frame.size();
    double sum_sq = 0.0;
    for (const float x : frame) {
        const auto wide = static_cast<double>(x);
        sum_sq += wide * wide;
        if (std::fabs(x) >= 0.999F) {
            reading.clipped = true;
        }
    }
    if (n > 0 && sum_sq / static_cast<double>(n) != 0.0) {
        const double db = 20.0 * std::log10(std::sqrt(sum_sq / static_cast<double>(n)));
        reading.level_db = static_cast<float>(std::fmax(db, -120.0));
    }
    if (n < 2 * last_lag_ || reading.level_db < settings_.min_level_db) {
        return reading;
    }

    // Products of two 32-bit samples are exact in 64 bits, so widening once
    // up front changes nothing in the sums.
    scratch_.resize(n);
    std::ranges::transform(frame, scratch_.begin(), [](float x) { return double{x}; });
    const double* x = scratch_.data();
    // m(τ) = Σ x[j]² over j < n − τ plus Σ x[j]² over j ≥ τ: each step drops
    // one square from either end.
    double head = sum_sq; // Σ x[j]², j in 0..n−τ
    double tail = sum_sq; // Σ x[j]², j in τ..n
    for (std::size_t tau = 0; tau <= last_lag_; ++tau) {
        if (tau > 0) {
            head -= x[n - tau] * x[n - tau];
            tail -= x[tau - 1] * x[tau - 1];
        }
        const double m = head + tail;
        const double r = dot(x, x + tau, n - tau);
        nsdf_[tau] = m > 0.0 ? static_cast<float>(2.0 * r / m) : 0.0F;
    }

    const auto best = walk_crests(CrestMode::Best, 0.0F);
    if (!best || !(best->second > 0.0F)) {
        return reading;
    }
    const float fraction = std::clamp(settings_.threshold, 0.0F, 1.0F);
    const auto chosen = walk_crests(CrestMode::First, best->second * fraction);
    if (!chosen) {
        return reading;
    }
    const std::size_t tau = chosen->first;
    auto lag = static_cast<float>(tau);
    if (tau >= 1 && tau + 1 <= last_lag_) {
        const float a = nsdf_[tau - 1];
        const float b = nsdf_[tau];
        const float c = nsdf_[tau + 1];
        const float d = a - 2.0F * b + c;
        if (std::fabs(d) >= std::numeric_limits<float>::epsilon()) {
            lag += std::clamp((a - c) * 0.5F / d, -0.5F, 0.5F);
        }
    }
    reading.clarity = std::clamp(chosen->second, -1.0F, 1.0F);
    if (reading.clarity < settings_.min_clarity) {
        return reading;
    }
    reading.frequency = static_cast<float>(rate_) / lag;
    reading.pitched = true;
    return reading;
}

std::optional<std::pair<std::size_t, float>> PitchDetector::walk_crests(CrestMode mode,
                                                                        float threshold) const {
    const std::size_t last = last_lag_;
    std::size_t i = 0;
    // The run around lag 0 is the frame matching itself, not a period.
    while (i <= last && nsdf_[i] > 0.0F) {
        ++i;
    }
    std::optional<std::pair<std::size_t, float>> best;
    while (i <= last) {
        while (i <= last && !(nsdf_[i] > 0.0F)) {
            ++i;
        }
        if (i > last) {
            break;
        }
        std::size_t peak = i;
        while (i <= last && nsdf_[i] > 0.0F) {
            if (nsdf_[i] > nsdf_[peak]) {
                peak = i;
            }
            ++i;
        }
        if (i > last) {
            break; // still rising or falling at the end: its peak is unknown
        }
        if (peak < min_lag_ || peak > max_lag_) {
            continue;
        }
        const float value = nsdf_[peak];
        if (mode == CrestMode::First) {
            if (value >= threshold) {
                return std::pair{peak, value};
            }
        } else if (!best || value > best->second) {
            best = std::pair{peak, value};
        }
    }
    return mode == CrestMode::Best ? best : std::nullopt;
}

} // namespace tavelark::audio
