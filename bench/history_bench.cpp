// The play-history path of the `history` command over a large history:
// reading the lines, the CSV export and the JSON export. The history is
// generated here with every kind of line the game writes.

#include "core/history.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

std::string make_history(std::size_t runs) {
    std::string text;
    text.reserve(runs * 420);
    for (std::size_t i = 0; i < runs; ++i) {
        const bool duet = i % 7 == 0;
        text += fmt::format(
            R"({{"title":"Song {}","artist":"Band, {}","difficulty":"{}","started_ms":{},)"
            R"("played_s":{}.{},"track_s":{}.5,"completed":{},"players":{},"practice":{},)"
            R"("autopilot":{},"score":{},"accuracy":0.{},"source":"library","player":{},)"
            R"("detail":{{"best_streak":{},"perfect":{},"great":12,"good":3,"miss":{},)"
            R"("overstrums":2,"mean_offset_ms":-3.{}}}{},"chart_hash":"{:016x}","genre":"rock"}})"
            "\n",
            i % 500, i % 40, i % 3 == 0 ? "expert" : "hard", 1700000000000 + i * 240000,
            60 + i % 180, i % 10, 200 + i % 60, i % 5 != 0 ? "true" : "false", duet ? 2 : 1,
            i % 11 == 0 ? "true" : "false", i % 97 == 0 ? "true" : "false", 100000 + i * 13,
            9000 + i % 999, 1740800000000184 + i % 3, i % 300, 300 + i % 200, i % 9, i % 100,
            duet ? R"(,"co_players":[{"player":99,"score":5,"accuracy":0.5,"detail":{}}])" : "",
            i * 2654435761u);
    }
    return text;
}

const std::string& history_text() {
    static const std::string text = make_history(100000);
    return text;
}

void BM_ParseLog(benchmark::State& state) {
    const std::string& text = history_text();
    for (auto _ : state) {
        auto runs = tavelark::core::parse_log(text);
        benchmark::DoNotOptimize(runs.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLog)->Unit(benchmark::kMillisecond);

void BM_ToCsv(benchmark::State& state) {
    const auto runs = tavelark::core::parse_log(history_text());
    for (auto _ : state) {
        auto csv = tavelark::core::to_csv(runs);
        benchmark::DoNotOptimize(csv.data());
    }
}
BENCHMARK(BM_ToCsv)->Unit(benchmark::kMillisecond);

void BM_RenderPretty(benchmark::State& state) {
    const auto runs = tavelark::core::parse_log(history_text());
    for (auto _ : state) {
        auto json = tavelark::core::render_pretty(runs);
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_RenderPretty)->Unit(benchmark::kMillisecond);

void BM_ClaimUnattributed(benchmark::State& state) {
    const std::string& text = history_text();
    for (auto _ : state) {
        auto claim = tavelark::core::claim_unattributed(text, 42);
        benchmark::DoNotOptimize(claim.text.data());
    }
}
BENCHMARK(BM_ClaimUnattributed)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
