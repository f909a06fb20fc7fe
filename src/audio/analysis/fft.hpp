#pragma once

// The spectral front end of the analysis steps: the periodic Hann window and a
// real-input FFT over FFTW in single precision, which a step plans once for its
// frame length and runs on every frame of the song.

#include <cstddef>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

/// Periodic Hann window of length `n` in single precision:
/// w[j] = 0.5 − 0.5 × cos(2π × j / n), with 2π rounded to float first.
[[nodiscard]] std::vector<float> periodic_hann(std::size_t n);

/// One real-input forward transform of a fixed length with its own aligned
/// buffers: N real samples in, N/2 + 1 complex bins out, unscaled.
///
/// FFTW's planner is not thread-safe; plans are made (and destroyed) under a
/// process-wide lock, and the analysis makes them on the thread that runs it,
/// which is the main thread. Executing a plan is safe anywhere.
class RealFft {
public:
    /// Plans a transform of `size` points (at least 2).
    explicit RealFft(std::size_t size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::size_t bins() const { return size_ / 2 + 1; }

    /// Windows `samples` (size() values) into the input buffer and transforms
    /// it, then writes the magnitude hypot(re, im) of every bin to `magnitudes`
    /// (bins() values).
    void magnitudes(std::span<const float> samples, std::span<const float> window,
                    std::span<float> magnitudes);

private:
    std::size_t size_;
    float* in_ = nullptr;
    void* out_ = nullptr; // fftwf_complex[bins()]
    void* plan_ = nullptr;
};

} // namespace tavelark::audio::analysis
