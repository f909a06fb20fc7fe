// Chart generation from a synthetic analysis of a 4- and a 20-minute song:
// eight onsets and three melody notes a second, a loud chorus every minute.

#include "chart/generate.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>

namespace {

using namespace tavelark;

core::SongAnalysis song_of(double seconds, double bpm) {
    core::SongAnalysis a;
    a.bpm = bpm;
    a.duration_s = seconds;
    const double beat = 60.0 / 128.0;
    for (double t = 0.3; t < seconds; t += beat) {
        a.beats.push_back(t);
    }
    std::size_t i = 0;
    for (double t = 0.3; t < seconds; t += 0.125, ++i) {
        a.onsets.push_back({t + 0.004 * static_cast<double>(i % 5),
                            0.05F + 0.9F * static_cast<float>((i * 37) % 100) / 100.0F,
                            static_cast<float>((i * 13) % 100) / 100.0F});
    }
    i = 0;
    for (double t = 0.3; t < seconds; t += 1.0 / 3.0, ++i) {
        a.melody.push_back({t, t + 0.25 + 0.1 * static_cast<double>(i % 4),
                            static_cast<float>(55 + (i * 7) % 19),
                            0.1F + static_cast<float>((i * 11) % 90) / 100.0F});
    }
    a.energy_hop_s = 512.0 / 44100.0;
    for (double t = 0.0; t < seconds; t += a.energy_hop_s) {
        const bool chorus = static_cast<long>(t) % 60 >= 40;
        a.energy.push_back(chorus ? 0.9F : 0.3F);
    }
    a.repeats = {{16, 80, 32, 0.9F}};
    return a;
}

void generate(benchmark::State& state, double seconds, double bpm) {
    const core::SongAnalysis song = song_of(seconds, bpm);
    for (auto _ : state) {
        benchmark::DoNotOptimize(chart::generate_chart(song, {"Bench", "Band", "bench.wav"}));
    }
}

BENCHMARK_CAPTURE(generate, four_minutes, 240.0, 128.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(generate, twenty_minutes, 1200.0, 128.0)->Unit(benchmark::kMillisecond);
// A damaged tempo: the per-bar lists stay the size of the song.
BENCHMARK_CAPTURE(generate, four_minutes_at_1e12_bpm, 240.0, 1e12)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
