/*
 * Scores the lyrics aligner over a corpus of songs and prints one line per song, totals per
 * language and a verdict against fixed gates, with a JSON report on request. The corpus root comes
 * from the argument or else from the environment, and the evaluation then drives the output
 * through a callback that prints each event as it arrives. Scores go to standard output, while
 * skips, the header and failures go to standard error. The JSON file comes last, so trouble with
 * it never costs the printed results.
 */
#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "lyrics/eval.hpp"
#include "ml/error.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace tavelark::cli {

namespace {

namespace fs = std::filesystem;

// Exit status for a run that cannot begin, used also for a report path that is refused. `failed`
// is for work that began and did not succeed.
constexpr std::uint8_t cannot_start = 2;
constexpr std::uint8_t failed = 1;

constexpr std::string_view corpus_variable = "TAVELARK_LYRICS_CORPUS";

// Song names wider than this are cut to one less and an ellipsis.
constexpr std::size_t name_width = 40;

// Counts code points and not bytes, so accented names are not cut early or in mid-character. A
// name of 40 stays whole; one of 41 becomes its first 39 and an ellipsis, 40 in all.
std::string song_label(std::string_view name) {
    if (core::code_points(name) <= name_width) {
        return std::string(name);
    }
    return std::string(core::first_code_points(name, name_width - 1)) + "…";
}

// Takes a share as a fraction, so 0.5 with a width of 5 gives ` 50.0`. The caller adds the percent
// sign, which the width leaves out.
std::string percent(double share, std::size_t width) {
    return core::pad_left(core::fixed(100.0 * share, 1), width);
}

// Names the settings that shape the scores, so that a saved log tells which run it was. Shift,
// jitter and window are shown only with `anchors`, since they describe the line stamps.
std::string header_settings(const lyrics::EvalOptions& options) {
    std::string text = options.gate ? "gated" : "raw aligner";
    if (options.vocals_dir) {
        text +=
            fmt::format(", listening to the stems under `{}`", core::Outside{*options.vocals_dir});
    } else {
        text += ", on the mix";
    }
    if (options.anchors) {
        text += fmt::format(", line stamps shifted {} s jittered ±{} s, window ±{} s",
                            core::fixed(options.shift_s, 2, true), core::fixed(options.jitter_s, 2),
                            core::fixed(options.tolerance_s, 1));
    } else {
        text += ", no line stamps";
    }
    return text;
}

// The song name is escaped before it is cut and padded, so the width counts what the terminal
// shows. The other order would let an escaped character push the columns out of line.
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

// Serves both the language rows and the `ALL` row, which keeps them aligned. The fixed widths are
// minimums: a larger figure widens its row and is not cut.
std::string totals_line(std::string_view label, const lyrics::Aggregate& totals) {
    return fmt::format("{} {:>3} song(s)  AAE mean {} s  median {} s  lost {:>2}  PCO@0.1 {}%  "
                       "PCO@0.3 {}%  cov {}%  est {}%",
                       core::pad_right(core::Outside{label}.shown(), 8), totals.songs,
                       core::pad_left(core::fixed(totals.aae_s, 3), 7),
                       core::pad_left(core::fixed(totals.aae_median_s, 3), 6), totals.derailed,
                       percent(totals.pco_01, 5), percent(totals.pco_03, 5),
                       percent(totals.coverage, 5), percent(totals.estimated_rate, 4));
}

// Turns absent options into working values: no limit becomes the largest 64-bit count, the window
// 4.0 s, shift and jitter zero. `raw` is inverted into `gate`, so gating is on unless it is
// refused.
lyrics::CorpusOptions options_of(const LyricsEvalArgs& args) {
    return {
        .language = args.language,
        .limit = args.limit.value_or(UINT64_MAX),
        .song = {.anchors = args.anchors,
                 .tolerance_s = args.tolerance.value_or(4.0),
                 .shift_s = args.shift.value_or(0.0),
                 .jitter_s = args.jitter.value_or(0.0),
                 .vocals_dir = args.vocals_dir,
                 .gate = !args.raw},
    };
}

// Prints what the evaluation tells as it goes: skipped rows, the header,
// each song's failure on standard error and its score on standard output.
void print_event(const Env& env, const std::filesystem::path& root,
                 const lyrics::CorpusOptions& options, const lyrics::CorpusEvent& event) {
    namespace progress = lyrics::corpus_progress;
    // The event is a variant, tried kind by kind; a kind with no branch here prints nothing. Only
    // scores go to standard output, so redirecting it gives a file without notices.
    if (const auto* skipped = std::get_if<progress::Skipped>(&event)) {
        env.err << fmt::format("skipping `{}`: {}\n", core::Outside{skipped->name},
                               core::Outside{skipped->reason});
    } else if (const auto* starting = std::get_if<progress::Starting>(&event)) {
        env.err << fmt::format("evaluating {} song(s) from `{}` ({})…\n", starting->songs,
                               core::Outside{root}, header_settings(options.song));
    } else if (const auto* failure = std::get_if<progress::Failed>(&event)) {
        env.err << fmt::format("{:>3}/{} {}: {}\n", failure->index, failure->songs,
                               core::Outside{failure->song},
                               core::Outside{failure->error.message()});
    } else if (const auto* scored = std::get_if<progress::Scored>(&event)) {
        env.out << song_line(scored->index, scored->songs, scored->score, scored->took) << '\n';
    }
}

// Separates a run that could not begin from one that gave no result. A missing store or model can
// be put right before another try and counts with the corpus errors; any other model error is a
// failure.
std::uint8_t status_of(const lyrics::CorpusEvalError& error) {
    using Kind = lyrics::CorpusEvalError::Kind;
    switch (error.kind) {
    case Kind::Corpus:
    case Kind::NoSongs:
        return cannot_start;
    case Kind::Model:
        return error.ml.kind == ml::MlError::Kind::NoStore ||
                       error.ml.kind == ml::MlError::Kind::NotInstalled
                   ? cannot_start
                   : failed;
    case Kind::NoScores:
    case Kind::Cancelled:
        return failed;
    }
    // Reached only by a value outside the listed kinds. With no `default` in the switch, the
    // compiler can warn when a new kind is left out.
    return failed;
}

} // namespace

std::uint8_t run_lyrics_eval(const LyricsEvalArgs& args, const Env& env) {
    // The argument wins; the environment is asked only when there is none.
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
    const lyrics::CorpusOptions options = options_of(args);
    // Nothing sets it: every song runs to its end.
    const std::atomic<bool> cancel{false};
    const auto report = lyrics::evaluate_corpus(
        *root, options, env.models.registry.wav2vec2_base_960h, env.model_store,
        [&](const lyrics::CorpusEvent& event) { print_event(env, *root, options, event); }, cancel,
        env.monotonic);
    if (!report) {
        const lyrics::CorpusEvalError& error = report.error();
        // Only a missing model gets the install hint, with its name filled into the command to
        // run. Every other error prints its own message.
        if (error.kind == lyrics::CorpusEvalError::Kind::Model &&
            error.ml.kind == ml::MlError::Kind::NotInstalled) {
            env.err << fmt::format(
                "model `{}` is not installed — run `tavelark-cli models install {}` first\n",
                error.ml.name, error.ml.name);
        } else {
            env.err << core::Outside{error.message()} << '\n';
        }
        return status_of(error);
    }

    env.out << '\n';
    for (const auto& [language, totals] : report->by_language) {
        env.out << totals_line(language, totals) << '\n';
    }
    // The overall figures come ready from the report and are not worked out from the rows above.
    env.out << totals_line("ALL", report->all) << '\n';
    // The verdict is only printed: a run that says FAIL still returns 0, so a script has to read
    // the text.
    env.out << fmt::format("gates (plan §2): AAE < {:.2f} s, PCO@0.3 > {:.2f}, PCO@0.1 > {:.2f} — "
                           "{}\n",
                           lyrics::gate_aae_s, lyrics::gate_pco_03, lyrics::gate_pco_01,
                           lyrics::passes_gates(report->all) ? "PASS" : "FAIL");
    if (!args.out) {
        return 0;
    }
    // Checked after the evaluation, when the totals are already out. The corpus table is named as
    // an input, so that the report cannot replace the table the songs were read from.
    const auto checked = args.out->check(
        {.stores = core::DataStores::of(env.data_dir),
         .files = {{.path = lyrics::corpus_table(*root), .what = "the corpus table"}}});
    if (!checked) {
        env.err << core::Outside{checked.error().message()} << '\n';
        return cannot_start;
    }
    if (auto written = checked->replace(report->to_json(), env.pid); !written) {
        env.err << fmt::format("cannot write `{}`: {}\n", core::Outside{checked->path()},
                               core::Outside{written.error().message()});
        return failed;
    }
    env.out << fmt::format("wrote {}\n", core::Outside{checked->path()});
    return 0;
}

} // namespace tavelark::cli
