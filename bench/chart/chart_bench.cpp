// Reading, validating and hashing a chart of about 30 MB (under the 32 MiB
// read limit): four difficulties of 88000 notes each, with sustains, hopos
// and phrases, plus a beat grid, in the chart writer's pretty form.

#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "chart/validate.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace tavelark;

chart::ChartFile big_chart() {
    chart::ChartFile c;
    c.format_version = 1;
    c.song.title = std::string("Benchmark");
    c.song.audio = std::string("song.ogg");
    c.song.bpm = 128.0;
    for (const core::Difficulty d : core::all_difficulties) {
        chart::ChartDef def{d, 5, {}, {}};
        for (int i = 0; i < 88000; ++i) {
            const double t = 0.5 + i * 0.0701;
            def.notes.push_back(
                {t, static_cast<std::uint8_t>(i % 5), i % 7 == 0 ? 0.35 : 0.0, i % 3 == 0});
        }
        for (int p = 0; p < 500; ++p) {
            def.phrases.push_back({p * 14.0, p * 14.0 + 10.0});
        }
        c.charts.push_back(std::move(def));
    }
    chart::BeatGrid grid;
    for (int i = 0; i < 15000; ++i) {
        grid.beats.push_back(i * 0.46875);
    }
    c.grid = std::move(grid);
    return c;
}

class ChartFileFixture : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        if (!path_.empty()) {
            return;
        }
        path_ = std::filesystem::temp_directory_path() /
                ("tavelark-chart-bench-" + std::to_string(::getpid()) + ".json");
        const std::string text = big_chart().to_json_pretty();
        std::ofstream(path_, std::ios::binary) << text;
        bytes_ = text.size();
    }
    ~ChartFileFixture() override {
        if (!path_.empty()) {
            std::filesystem::remove(path_);
        }
    }

protected:
    std::filesystem::path path_;
    std::size_t bytes_ = 0;
};

BENCHMARK_DEFINE_F(ChartFileFixture, LoadAndValidate)(benchmark::State& state) {
    for (auto _ : state) {
        auto c = chart::load_chart_file(path_);
        if (!c) {
            state.SkipWithError(c.error().message().c_str());
            return;
        }
        auto issues = c->validate();
        benchmark::DoNotOptimize(issues);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_));
    state.counters["MB"] = static_cast<double>(bytes_) / 1e6;
}
BENCHMARK_REGISTER_F(ChartFileFixture, LoadAndValidate)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(ChartFileFixture, LoadValidateAndHash)(benchmark::State& state) {
    for (auto _ : state) {
        auto c = chart::load_chart_file(path_);
        if (!c) {
            state.SkipWithError(c.error().message().c_str());
            return;
        }
        auto issues = c->validate();
        auto hash = chart::chart_hash(*c);
        benchmark::DoNotOptimize(issues);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_));
}
BENCHMARK_REGISTER_F(ChartFileFixture, LoadValidateAndHash)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
