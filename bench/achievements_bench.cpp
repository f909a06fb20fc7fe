// Achievement evaluation over long histories: what `awards --locked` computes
// (every achievement's progress and the run that first earned it), and the
// earned stamps found in one pass against the literal definition, which
// evaluates every leading part of the run list from scratch. Before timing,
// the two must give the same answer on the small history, or the benchmark
// reports an error.
//
//   build/bench/achievements_bench

#include "core/achievements.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using tavelark::core::Achievement;
using tavelark::core::CATALOGUE;
using tavelark::core::EarnedAchievement;
using tavelark::core::PlayEntry;
using tavelark::core::RunDetail;
using tavelark::core::RunPart;

constexpr std::uint64_t me = 1;

// A career of `count` runs with a realistic spread: a few hundred songs by a
// hundred artists, runs minutes to days apart, most counts recorded.
std::vector<PlayEntry> history(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto below = [&](std::uint64_t n) { return rng() % n; };
    const auto chance = [&](std::uint64_t percent) { return below(100) < percent; };
    const char* difficulties[] = {"easy", "medium", "hard", "expert"};
    const char* genres[] = {"Rock",  "Pop",  "Jazz",  "Metal", "Folk", "Funk",  "Soul",
                            "Blues", "Punk", "Disco", "Indie", "Ska",  "Grunge"};
    std::vector<PlayEntry> log;
    log.reserve(count);
    std::uint64_t t = 1'700'000'000'000;
    for (std::size_t i = 0; i < count; ++i) {
        t += chance(90) ? 60'000 + below(600'000) : below(5 * 86'400'000ULL);
        PlayEntry e;
        const std::uint64_t song = below(400);
        e.title = "Song " + std::to_string(song);
        e.artist = "Artist " + std::to_string(song % 100);
        e.difficulty = difficulties[below(4)];
        e.started_ms = t;
        e.played_s = static_cast<double>(30 + below(400));
        e.track_s = static_cast<double>(60 + below(500));
        e.completed = chance(80);
        e.players = 1 + below(2);
        e.practice = chance(10);
        e.autopilot = chance(2);
        e.score = below(200'000);
        e.accuracy = static_cast<double>(below(1001)) / 1000.0;
        e.source = chance(30) ? "file" : "library";
        e.genre = genres[below(std::size(genres))];
        e.tap_mode = chance(50);
        e.no_fail = chance(50);
        e.speed_percent = chance(80) ? 100 : 75;
        RunDetail d;
        d.best_streak = static_cast<std::uint32_t>(below(800));
        d.perfect = static_cast<std::uint32_t>(below(600));
        d.great = static_cast<std::uint32_t>(below(100));
        d.good = static_cast<std::uint32_t>(below(50));
        d.miss = static_cast<std::uint32_t>(chance(20) ? 0 : below(30));
        d.overstrums = static_cast<std::uint32_t>(chance(30) ? 0 : below(40));
        d.mean_offset_ms = static_cast<double>(below(4001)) / 100.0 - 20.0;
        d.hype_activations = static_cast<std::uint32_t>(below(7));
        d.phrases_completed = static_cast<std::uint32_t>(below(9));
        d.sustains_held = static_cast<std::uint32_t>(below(60));
        d.sustains_dropped = static_cast<std::uint32_t>(below(3));
        d.failed = chance(5);
        if (chance(85)) {
            e.player = me;
            e.detail = d;
        } else {
            e.player = 2;
            e.co_players = {RunPart{me, below(200'000), 0.9, d}};
        }
        log.push_back(std::move(e));
    }
    return log;
}

// earned_at as literally defined: for each earned achievement, the shortest
// leading part of the runs whose progress reaches 1, each evaluated afresh.
std::vector<EarnedAchievement> earned_at_literal(const std::vector<PlayEntry>& log) {
    const std::vector<const PlayEntry*> list = tavelark::core::runs(log, me);
    const std::span<const PlayEntry* const> all(list);
    std::vector<EarnedAchievement> earned;
    for (const Achievement& a : CATALOGUE) {
        if (!(tavelark::core::progress_of(a.rule, all, me).fraction >= 1.0)) {
            continue;
        }
        std::uint64_t stamp = list.back()->started_ms;
        for (std::size_t k = 1; k <= list.size(); ++k) {
            if (tavelark::core::progress_of(a.rule, all.first(k), me).fraction >= 1.0) {
                stamp = list[k - 1]->started_ms;
                break;
            }
        }
        earned.push_back({std::string(a.id), stamp});
    }
    return earned;
}

bool agree(const std::vector<PlayEntry>& log) {
    return tavelark::core::earned_at(log, me) == earned_at_literal(log);
}

void BM_AwardsLocked(benchmark::State& state) {
    const auto log = history(static_cast<std::size_t>(state.range(0)), 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavelark::core::assess(log, me));
    }
    state.counters["runs"] = static_cast<double>(log.size());
}
BENCHMARK(BM_AwardsLocked)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_EarnedAtOnePass(benchmark::State& state) {
    const auto log = history(static_cast<std::size_t>(state.range(0)), 11);
    if (!agree(log)) {
        state.SkipWithError("one pass and literal earned_at disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavelark::core::earned_at(log, me));
    }
    state.counters["earned"] = static_cast<double>(tavelark::core::earned_at(log, me).size());
}
BENCHMARK(BM_EarnedAtOnePass)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_EarnedAtLiteral(benchmark::State& state) {
    const auto log = history(static_cast<std::size_t>(state.range(0)), 11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(earned_at_literal(log));
    }
}
BENCHMARK(BM_EarnedAtLiteral)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
