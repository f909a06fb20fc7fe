#pragma once

// Test signals generated on the fly: sines at a stated level, silence,
// stepped-level sequences.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tavelark::test {

/// A sine of `peak_dbfs` peak level (so a stereo pair of them at -23 dBFS
/// reads -23 LUFS), `seconds` long, starting at `phase` radians.
inline std::vector<float> sine(double hz, double peak_dbfs, double seconds, unsigned rate,
                               double phase = 0.0) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
    const double amp = std::pow(10.0, peak_dbfs / 20.0);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(
            amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
    }
    return out;
}

struct Segment {
    double peak_dbfs;
    double seconds;
};

/// A 1 kHz sine whose level steps through `segments`, phase-continuous.
inline std::vector<float> stepped_sine(const std::vector<Segment>& segments, unsigned rate) {
    std::vector<float> out;
    std::size_t i = 0;
    for (const Segment& s : segments) {
        const auto n = static_cast<std::size_t>(std::llround(s.seconds * rate));
        const double amp = std::pow(10.0, s.peak_dbfs / 20.0);
        for (std::size_t k = 0; k < n; ++k, ++i) {
            out.push_back(static_cast<float>(
                amp * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate)));
        }
    }
    return out;
}

} // namespace tavelark::test
