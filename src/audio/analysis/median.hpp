#pragma once

// Medians for the analysis steps: the upper median behind the onset threshold
// and the melody's median filters, ordered so that NaN input cannot break the
// selection, and a nine-row median for the melody's harmonic/percussive
// filtering, written as a fixed network so that it vectorises.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace tavelark::audio::analysis {

/// A strict weak order that sorts NaN after every number, so that ordering
/// values damaged by NaN input stays well-defined.
[[nodiscard]] inline bool nan_last_less(float a, float b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}

/// The upper median: the element at index ⌊size / 2⌋ of `values` sorted
/// ascending (the upper of the two middle values for an even count).
/// Reorders `values`; 0 for an empty span.
[[nodiscard]] inline float upper_median(std::span<float> values) {
    if (values.empty()) {
        return 0.0F;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end(), nan_last_less);
    return *middle;
}

/// Element-wise median of nine equally long rows: out[k] = the median of
/// rows[0][k] .. rows[8][k]. A fixed exchange network (19 compare-exchanges),
/// so the compiler can run it over many k at once; equal to `upper_median`
/// for numbers (NaN gives an unspecified value, never a fault).
inline void median9_rows(const float* const rows[9], float* out, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        float p0 = rows[0][k], p1 = rows[1][k], p2 = rows[2][k], p3 = rows[3][k], p4 = rows[4][k],
              p5 = rows[5][k], p6 = rows[6][k], p7 = rows[7][k], p8 = rows[8][k];
        const auto sort2 = [](float& a, float& b) {
            const float lo = std::min(a, b);
            const float hi = std::max(a, b);
            a = lo;
            b = hi;
        };
        sort2(p1, p2);
        sort2(p4, p5);
        sort2(p7, p8);
        sort2(p0, p1);
        sort2(p3, p4);
        sort2(p6, p7);
        sort2(p1, p2);
        sort2(p4, p5);
        sort2(p7, p8);
        sort2(p0, p3);
        sort2(p5, p8);
        sort2(p4, p7);
        sort2(p3, p6);
        sort2(p1, p4);
        sort2(p2, p5);
        sort2(p4, p7);
        sort2(p4, p2);
        sort2(p6, p4);
        sort2(p4, p2);
        out[k] = p4;
    }
}

} // namespace tavelark::audio::analysis
