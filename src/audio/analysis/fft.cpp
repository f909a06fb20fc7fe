#include "audio/analysis/fft.hpp"

#include <fftw3.h>

#include <cassert>
#include <cmath>
#include <mutex>
#include <new>

namespace tavelark::audio::analysis {

namespace {

std::mutex& planner_lock() {
    static std::mutex lock;
    return lock;
}

} // namespace

std::vector<float> periodic_hann(std::size_t n) {
    constexpr float two_pi = 6.2831855F;
    std::vector<float> window(n);
    const auto length = static_cast<float>(n);
    for (std::size_t j = 0; j < n; ++j) {
        window[j] = 0.5F - 0.5F * std::cos(two_pi * static_cast<float>(j) / length);
    }
    return window;
}

RealFft::RealFft(std::size_t size) : size_(size) {
    assert(size >= 2);
    in_ = fftwf_alloc_real(size_);
    auto* out = fftwf_alloc_complex(bins());
    out_ = out;
    if (in_ == nullptr || out == nullptr) {
        fftwf_free(in_);
        fftwf_free(out);
        throw std::bad_alloc();
    }
    const std::lock_guard guard(planner_lock());
    // FFTW_ESTIMATE: no timing runs, so the plan (and with it the exact
    // rounding of the results) is the same on every run.
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size_), in_, out, FFTW_ESTIMATE);
    if (plan_ == nullptr) {
        fftwf_free(in_);
        fftwf_free(out);
        throw std::bad_alloc();
    }
}

RealFft::~RealFft() {
    {
        const std::lock_guard guard(planner_lock());
        fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    }
    fftwf_free(in_);
    fftwf_free(out_);
}

void RealFft::magnitudes(std::span<const float> samples, std::span<const float> window,
                         std::span<float> magnitudes) {
    assert(samples.size() >= size_ && window.size() >= size_ && magnitudes.size() >= bins());
    for (std::size_t j = 0; j < size_; ++j) {
        in_[j] = samples[j] * window[j];
    }
    fftwf_execute(static_cast<fftwf_plan>(plan_));
    const auto* out = static_cast<const fftwf_complex*>(out_);
    const std::size_t count = bins();
    for (std::size_t k = 0; k < count; ++k) {
        // hypot of two floats, computed the way the C library does for finite
        // values: exactly in double, then rounded once.
        const double re = out[k][0];
        const double im = out[k][1];
        magnitudes[k] = static_cast<float>(std::sqrt(re * re + im * im));
    }
}

} // namespace tavelark::audio::analysis
