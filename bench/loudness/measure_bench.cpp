// Loudness measurement and quality assessment of a 4-minute stereo song held
// in memory (no decoding), to see where the time of `loudness` goes.
#include "audio/decode.hpp"
#include "audio/loudness.hpp"
#include "audio/quality.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

tavelark::audio::Channels four_minute_song() {
    constexpr std::uint32_t rate = 44100;
    tavelark::audio::Channels song{
        .samples = {}, .channels = 2, .sample_rate = rate, .truncated = false};
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0F, 0.15F);
    const std::size_t frames = std::size_t{240} * rate;
    song.samples.reserve(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float beat = std::sin(static_cast<float>(i) * 0.0003F) > 0.0F ? 1.0F : 0.4F;
        song.samples.push_back(beat * noise(rng));
        song.samples.push_back(beat * noise(rng));
    }
    return song;
}

const tavelark::audio::Channels& song() {
    static const tavelark::audio::Channels s = four_minute_song();
    return s;
}

void measure(benchmark::State& state) {
    static_cast<void>(song()); // made before timing starts
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavelark::audio::measure(song()));
    }
}
BENCHMARK(measure)->Unit(benchmark::kMillisecond);

// The parts of a measurement, on planes split beforehand.
void measure_parts(benchmark::State& state) {
    const std::vector<std::vector<float>> planes{song().plane(0), song().plane(1)};
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            benchmark::DoNotOptimize(tavelark::audio::k_weight(planes[0], 44100));
            break;
        case 1:
            benchmark::DoNotOptimize(tavelark::audio::true_peak_of(planes[0]));
            break;
        case 2:
            benchmark::DoNotOptimize(tavelark::audio::block_powers(planes, 17640, 4410));
            break;
        default:
            benchmark::DoNotOptimize(tavelark::audio::measure_planes(planes, 44100));
        }
    }
}
BENCHMARK(measure_parts)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void assess(benchmark::State& state) {
    static_cast<void>(song());
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavelark::audio::assess(song(), 42'000'000, false, -1.0));
    }
}
BENCHMARK(assess)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
