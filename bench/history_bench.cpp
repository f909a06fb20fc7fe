// The play-history path of the `history` command over a large history:
// reading the lines, the CSV export and the JSON export; and the history's
// part of a sync: counting and merging two devices' histories, and the
// snapshot that carries a history as one JSON text. The history is
// generated here with every kind of line the game writes.

#include "core/history.hpp"
#include "core/json.hpp"
#include "sync/history.hpp"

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

// The other device's history: this one's with one run more and one run
// richer, as a sync after a few plays sees it.
const std::string& other_history_text() {
    static const std::string text = [] {
        std::string other = history_text();
        const std::size_t first_end = other.find('\n');
        std::string richer = other.substr(0, first_end);
        richer.insert(richer.size() - 1, R"(,"note":"richer")");
        other += richer + "\n";
        other += R"({"title":"New","artist":"Band","difficulty":"hard","started_ms":1,"score":1})";
        other += "\n";
        return other;
    }();
    return text;
}

void BM_SyncCount(benchmark::State& state) {
    const std::string& text = history_text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavelark::sync::history::count(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SyncCount)->Unit(benchmark::kMillisecond);

void BM_SyncMerge(benchmark::State& state) {
    const std::string& local = history_text();
    const std::string& remote = other_history_text();
    for (auto _ : state) {
        auto merged = tavelark::sync::history::merge(local, {}, remote, {});
        benchmark::DoNotOptimize(merged.text.data());
    }
}
BENCHMARK(BM_SyncMerge)->Unit(benchmark::kMillisecond);

// The snapshot keeps the history as one JSON text, so every quotation mark
// of it is escaped. A quarter of the history: some 10 MB, as a device with
// 100,000 shorter runs publishes. Below glibc's largest mmap threshold, so
// with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432 the times leave
// out the kernel's page faults.
tavelark::core::json::Value snapshot_value() {
    using tavelark::core::json::Value;
    static const std::string text = make_history(25000);
    Value history;
    history.kind = Value::Kind::String;
    history.string = text;
    Value snapshot;
    snapshot.kind = Value::Kind::Object;
    snapshot.object.emplace_back("history", std::move(history));
    return snapshot;
}

void BM_SnapshotWrite(benchmark::State& state) {
    const auto snapshot = snapshot_value();
    for (auto _ : state) {
        auto text = tavelark::core::json::to_pretty(snapshot);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond);

void BM_SnapshotRead(benchmark::State& state) {
    const std::string text = tavelark::core::json::to_pretty(snapshot_value());
    for (auto _ : state) {
        auto value = tavelark::core::json::parse<tavelark::core::json::Value>(text);
        benchmark::DoNotOptimize(value->object.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
