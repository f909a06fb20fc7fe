// The head-to-head section of `stats`: one player against every other player
// of the roster. The one-pass form (bests of every rival gathered in a single
// walk of the history) over a grid of roster sizes and history lengths, its
// time per run + player staying flat; beside it the per-rival form that
// rebuilds both players' bests for each rival, whose time grows with runs ×
// players. Before timing, the two must agree on every rival of a small
// career, or the benchmark reports an error.
//
//   build/bench/stats_bench
//   build/bench/stats_bench --benchmark_filter=OnePass

#include "core/stats.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using tavelark::core::BestMap;
using tavelark::core::Duel;
using tavelark::core::PlayEntry;
using tavelark::core::RunPart;

constexpr std::uint64_t me = 1;

// A shared history of `count` runs by `players` players (ids 1..players):
// a tenth of the runs are the player's, the rest spread over the others; a
// few hundred songs at four difficulties, a fifth of the runs with a
// co-player, most finished.
std::vector<PlayEntry> history(std::uint64_t players, std::uint64_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto below = [&](std::uint64_t n) { return rng() % n; };
    const char* difficulties[] = {"easy", "medium", "hard", "expert"};
    const auto anyone = [&] { return below(10) == 0 ? me : 1 + below(players); };
    std::vector<PlayEntry> log;
    log.reserve(count);
    std::uint64_t t = 1'700'000'000'000;
    for (std::uint64_t i = 0; i < count; ++i) {
        t += 60'000 + below(600'000);
        PlayEntry e;
        const std::uint64_t song = below(400);
        e.title = "Song " + std::to_string(song);
        e.artist = "Artist " + std::to_string(song % 100);
        e.difficulty = difficulties[below(4)];
        e.started_ms = t;
        e.played_s = static_cast<double>(30 + below(400));
        e.completed = below(10) < 8;
        e.players = 1;
        e.practice = below(10) == 0;
        e.score = below(200'000);
        e.accuracy = static_cast<double>(below(1001)) / 1000.0;
        e.source = "library";
        e.player = anyone();
        if (below(5) == 0) {
            e.players = 2;
            e.co_players = {
                RunPart{anyone(), below(200'000), static_cast<double>(below(1001)) / 1000.0, {}}};
        }
        log.push_back(std::move(e));
    }
    return log;
}

std::vector<std::uint64_t> rivals_of(std::uint64_t players) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 2; id <= players; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// Both players' bests built afresh for each rival.
std::vector<Duel> per_rival(std::span<const PlayEntry> log, std::uint64_t rival) {
    const BestMap mine = tavelark::core::bests(log, me);
    const BestMap theirs = tavelark::core::bests(log, rival);
    std::vector<Duel> duels;
    for (const auto& [key, best] : mine) {
        const auto other = theirs.find(key);
        if (other != theirs.end()) {
            duels.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), best.accuracy,
                             other->second.accuracy, best.score, other->second.score});
        }
    }
    std::stable_sort(duels.begin(), duels.end(), [](const Duel& a, const Duel& b) {
        const double gap_a = std::fabs(a.player_accuracy - a.rival_accuracy);
        const double gap_b = std::fabs(b.player_accuracy - b.rival_accuracy);
        if (gap_a > gap_b) {
            return true;
        }
        if (gap_a < gap_b) {
            return false;
        }
        return a.title < b.title;
    });
    return duels;
}

bool same(const std::vector<Duel>& a, const std::vector<Duel>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Duel& x, const Duel& y) {
        return x.title == y.title && x.artist == y.artist && x.difficulty == y.difficulty &&
               std::bit_cast<std::uint64_t>(x.player_accuracy) ==
                   std::bit_cast<std::uint64_t>(y.player_accuracy) &&
               std::bit_cast<std::uint64_t>(x.rival_accuracy) ==
                   std::bit_cast<std::uint64_t>(y.rival_accuracy) &&
               x.player_score == y.player_score && x.rival_score == y.rival_score;
    });
}

bool agree() {
    const auto log = history(60, 3000, 3);
    const auto rivals = rivals_of(60);
    const auto all = tavelark::core::head_to_heads(log, me, rivals);
    for (std::size_t k = 0; k < rivals.size(); ++k) {
        if (!same(all[k], per_rival(log, rivals[k]))) {
            return false;
        }
    }
    return true;
}

void set_counters(benchmark::State& state, std::uint64_t players, std::uint64_t runs) {
    state.counters["players"] = static_cast<double>(players);
    state.counters["runs"] = static_cast<double>(runs);
    // Time per (run + player), flat when the cost is linear in their sum.
    state.counters["per_item"] = benchmark::Counter(static_cast<double>(runs + players),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_HeadToHeadsOnePass(benchmark::State& state) {
    if (!agree()) {
        state.SkipWithError("one pass and per-rival head-to-head disagree");
        return;
    }
    const auto players = static_cast<std::uint64_t>(state.range(0));
    const auto runs = static_cast<std::uint64_t>(state.range(1));
    const auto log = history(players, runs, 7);
    const auto rivals = rivals_of(players);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavelark::core::head_to_heads(log, me, rivals));
    }
    set_counters(state, players, runs);
}
BENCHMARK(BM_HeadToHeadsOnePass)
    ->ArgsProduct({{1'000, 5'000, 20'000}, {10'000, 40'000, 160'000}})
    ->Unit(benchmark::kMillisecond);

void BM_HeadToHeadPerRival(benchmark::State& state) {
    const auto players = static_cast<std::uint64_t>(state.range(0));
    const auto runs = static_cast<std::uint64_t>(state.range(1));
    const auto log = history(players, runs, 7);
    const auto rivals = rivals_of(players);
    for (auto _ : state) {
        for (const std::uint64_t rival : rivals) {
            benchmark::DoNotOptimize(per_rival(log, rival));
        }
    }
    set_counters(state, players, runs);
}
BENCHMARK(BM_HeadToHeadPerRival)
    ->Args({250, 10'000})
    ->Args({1'000, 10'000})
    ->Args({5'000, 10'000})
    ->Args({1'000, 40'000})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
