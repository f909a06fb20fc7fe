// The resampler over a minute of noise for the rate pairs its callers use;
// the "x_realtime" counter is seconds of audio converted per second.
#include "audio/resample.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void resample_minute(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const auto to = static_cast<std::uint32_t>(state.range(1));
    std::mt19937 random(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(from) * 60);
    for (float& v : x) {
        v = dist(random);
    }
    for (auto _ : state) {
        auto y = tavelark::audio::resample(x, from, to);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(
        60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(resample_minute)
    ->Args({44100, 16000})
    ->Args({44100, 22050})
    ->Args({48000, 44100})
    ->Args({22050, 44100})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
