#include "cli/commands.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "lyrics/eval.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t cannot_start = 2;
constexpr std::uint8_t failed = 1;

constexpr std::string_view corpus_variable = "TAVELARK_LYRICS_CORPUS";

// Song names wider than this are cut to one less and an ellipsis.
constexpr std::size_t name_width = 40;

// Whether a song's corpus language is the one asked for: ASCII letters
// compared without regard to case, every other byte exactly.
bool same_language(std::string_view language, std::string_view wanted) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (language.size() != wanted.size()) {
        return false;
    }
    for (std::size_t i = 0; i < language.size(); ++i) {
        if (lower(language[i]) != lower(wanted[i])) {
            return false;
        }
    }
    return true;
}

std::string song_label(std::string_view name) {
    if (core::code_points(name) <= name_width) {
        return std::string(name);
    }
    return std::string(core::first_code_points(name, name_width - 1)) + "…";
}

std::string percent(double share, std::size_t width) {
    return core::pad_left(core::fixed(100.0 * share, 1), width);
}

std::string header_settings(const LyricsEvalArgs& args, const lyrics::EvalOptions& options) {
    std::string text = options.gate ? "gated" : "raw aligner";
    if (options.vocals_dir) {
        text +=
            fmt::format(", listening to the stems under `{}`", core::Outside{*options.vocals_dir});
    } else {
        text += ", on the mix";
    }
    if (args.anchors) {
        text += fmt::format(", line stamps shifted {} s jittered ±{} s, window ±{} s",
                            core::fixed(options.shift, 2, true), core::fixed(options.jitter, 2),
                            core::fixed(options.tolerance, 1));
    } else {
        text += ", no line stamps";
    }
    return text;
}

std::string song_line(std::size_t i, std::size_t n, const lyrics::SongScore& score,
                      std::chrono::nanoseconds took) {
    return fmt::format("{:>3}/{} {} {} AAE {} s  PCO@0.1 {}%  PCO@0.3 {}%  cov {}%  est {}%  ({})",
                       i, n,
                       core::pad_right(song_label(core::Outside{score.song}.shown()), name_width),
                       core::pad_right(core::Outside{score.language}.shown(), 8),
                       core::pad_left(core::fixed(score.aae_s, 3), 6), percent(score.pco_01, 5),
                       percent(score.pco_03, 5), percent(score.coverage, 5),
                       percent(score.estimated_rate, 4), core::display_duration_exact(took));
}

std::string totals_line(std::string_view label, const lyrics::Aggregate& totals) {
    return fmt::format("{} {:>3} song(s)  AAE mean {} s  median {} s  lost {:>2}  PCO@0.1 {}%  "
                       "PCO@0.3 {}%  cov {}%  est {}%",
                       core::pad_right(core::Outside{label}.shown(), 8), totals.songs,
                       core::pad_left(core::fixed(totals.aae_s, 3), 7),
                       core::pad_left(core::fixed(totals.aae_median_s, 3), 6), totals.derailed,
                       percent(totals.pco_01, 5), percent(totals.pco_03, 5),
                       percent(totals.coverage, 5), percent(totals.estimated_rate, 4));
}

} // namespace

std::uint8_t run_lyrics_eval(const LyricsEvalArgs& args, const Env& env) {
    std::optional<fs::path> root = args.corpus;
    if (!root) {
        // Set to the empty text still names a root: the working folder's.
        if (auto value = env.lookup(corpus_variable)) {
            root = fs::path(std::move(*value));
        }
    }
    if (!root) {
        env.err << "no corpus: pass --corpus <dir> or set TAVELARK_LYRICS_CORPUS to a "
                   "JamendoLyrics MultiLang checkout\n";
        return cannot_start;
    }
    auto corpus = lyrics::JamendoCorpus::load(*root);
    if (!corpus) {
        env.err << core::Outside{corpus.error().message()} << '\n';
        return cannot_start;
    }
    for (const auto& [name, reason] : corpus->skipped) {
        env.err << fmt::format("skipping `{}`: {}\n", core::Outside{name}, core::Outside{reason});
    }

    const auto store = ml::require_store(env.model_store);
    if (!store) {
        env.err << core::Outside{store.error().message()} << '\n';
        return cannot_start;
    }
    ml::Runtime runtime;
    auto model = runtime.load(*store, env.models.registry.wav2vec2_base_960h);
    if (!model) {
        if (model.error().kind == ml::MlError::Kind::NotInstalled) {
            env.err << fmt::format(
                "model `{}` is not installed — run `tavelark-cli models install {}` first\n",
                model.error().name, model.error().name);
            return cannot_start;
        }
        env.err << core::Outside{model.error().message()} << '\n';
        return failed;
    }

    std::vector<const lyrics::CorpusSong*> chosen;
    const std::uint64_t limit = args.limit.value_or(UINT64_MAX);
    for (const lyrics::CorpusSong& song : corpus->songs) {
        if (chosen.size() >= limit) {
            break;
        }
        if (!args.language || same_language(song.language, *args.language)) {
            chosen.push_back(&song);
        }
    }
    if (chosen.empty()) {
        env.err << fmt::format("no songs to evaluate in `{}`\n", core::Outside{*root});
        return cannot_start;
    }

    const lyrics::EvalOptions options{
        .anchors = args.anchors,
        .tolerance = args.tolerance.value_or(4.0),
        .shift = args.shift.value_or(0.0),
        .jitter = args.jitter.value_or(0.0),
        .vocals_dir = args.vocals_dir,
        .gate = !args.raw,
    };
    const std::size_t n = chosen.size();
    env.err << fmt::format("evaluating {} song(s) from `{}` ({})…\n", n, core::Outside{*root},
                           header_settings(args, options));

    // Nothing sets it: every song runs to its end.
    const std::atomic<bool> cancel{false};
    std::vector<lyrics::SongScore> scores;
    for (std::size_t i = 0; i < n; ++i) {
        const lyrics::CorpusSong& song = *chosen[i];
        const std::chrono::nanoseconds started = env.monotonic();
        auto result = lyrics::evaluate_song(song, runtime, *model, options, cancel);
        const auto took = std::max(std::chrono::nanoseconds::zero(), env.monotonic() - started);
        if (!result) {
            env.err << fmt::format("{:>3}/{} {}: {}\n", i + 1, n, core::Outside{song.name},
                                   core::Outside{result.error().message()});
            continue;
        }
        env.out << song_line(i + 1, n, *result, took) << '\n';
        scores.push_back(std::move(*result));
    }
    if (scores.empty()) {
        env.err << "nothing could be evaluated\n";
        return failed;
    }

    lyrics::EvalReport report{
        .aligner = lyrics::aligner_text(*model),
        .gated = options.gate,
        .songs = {},
        .by_language = lyrics::by_language(scores),
        .all = lyrics::aggregate(scores),
    };
    env.out << '\n';
    for (const auto& [language, totals] : report.by_language) {
        env.out << totals_line(language, totals) << '\n';
    }
    env.out << totals_line("ALL", report.all) << '\n';
    env.out << fmt::format("gates (plan §2): AAE < {:.2f} s, PCO@0.3 > {:.2f}, PCO@0.1 > {:.2f} — "
                           "{}\n",
                           lyrics::gate_aae_s, lyrics::gate_pco_03, lyrics::gate_pco_01,
                           lyrics::passes_gates(report.all) ? "PASS" : "FAIL");
    if (!args.out) {
        return 0;
    }

    report.songs = std::move(scores);
    if (auto written = core::write_file(*args.out, report.to_json()); !written) {
        env.err << fmt::format("cannot write `{}`: {}\n", core::Outside{*args.out},
                               core::Outside{written.error().message()});
        return failed;
    }
    env.out << fmt::format("wrote {}\n", core::Outside{*args.out});
    return 0;
}

} // namespace tavelark::cli
