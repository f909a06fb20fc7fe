/*
 * Analyses one song, prints a summary and, on request, writes the same analysis as JSON.
 * `run_analyze` sends progress and errors to the error stream and leaves the output stream to the
 * results. The summary comes last, so a refused or failed JSON write ends the command without one.
 * `write_summary` works from the finished analysis alone, with `beat_time` turning the beat
 * indexes of the repeats into seconds.
 */
#include "cli/cmd_analyze.hpp"

#include "audio/analysis/analysis_file.hpp"
#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "meter/song.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

namespace tavelark::cli {
namespace {

/// The time of beat `index`, or the song's end for an index past the last beat.
double beat_time(const core::SongAnalysis& a, std::size_t index) {
    return index < a.beats.size() ? a.beats[index] : a.duration_s;
}

} // namespace

void write_summary(const std::filesystem::path& song, const core::SongAnalysis& a,
                   std::ostream& out) {
    out << fmt::format("Analysis of `{}`\n", core::Outside{song});
    out << fmt::format("  duration      {:>8.1f} s\n", a.duration_s);
    // The confidence is held as a fraction, so 0.87 prints as 87%.
    out << fmt::format("  bpm           {:>8.1f}   (confidence {:.0f}%)\n", a.bpm,
                       a.bpm_confidence * 100.0);
    if (a.alt_bpm) {
        out << fmt::format("  alt bpm       {:>8.1f}   (the other plausible octave)\n", *a.alt_bpm);
    }
    out << fmt::format("  beats         {:>8}\n", a.beats.size());
    out << fmt::format("  downbeats     {:>8}   {}\n", a.downbeats.size(),
                       a.downbeats.empty()
                           ? "(no meter model: bars counted in fours from the first beat)"
                           : "(from the local meter model)");
    out << fmt::format("  onsets        {:>8}\n", a.onsets.size());
    double repeated_beats = 0.0;
    for (const auto& r : a.repeats) {
        // A repeat is two stretches of equal length, hence the factor 2: one repeat of 32 beats in
        // a song of 100 gives 64 %. The divisor below is at least 1, so a song without beats does
        // not divide by zero.
        repeated_beats += 2.0 * static_cast<double>(r.beats);
    }
    // Overlapping repeats count twice, so the share can pass 100 %.
    const double share =
        100.0 * repeated_beats / static_cast<double>(std::max<std::size_t>(a.beats.size(), 1));
    out << fmt::format("  repeats       {:>8}   ({:.0f} % of the beats are the same music twice)\n",
                       a.repeats.size(), share);
    // A span ends at the beat after its last one. A repeat of 32 beats whose second stretch starts
    // at beat 96 ends at index 128; if the song has exactly 128 beats, that index is past the list
    // and `beat_time` gives the song's end.
    for (const auto& r : a.repeats) {
        out << fmt::format("                {:>7.1f} s \u2013 {:>6.1f} s  =  {:>6.1f} s \u2013 "
                           "{:>6.1f} s   ({} beats, {:.2f})\n",
                           beat_time(a, r.first_beat), beat_time(a, r.first_beat + r.beats),
                           beat_time(a, r.second_beat), beat_time(a, r.second_beat + r.beats),
                           r.beats, r.similarity);
    }
    // A note from 12.0 s to 12.5 s counts as held; one whose end lies before its start is taken as
    // 0 s long and does not.
    const auto held = std::ranges::count_if(a.melody, [](const core::MelodyNote& n) {
        return std::fmax(n.end_s - n.time_s, 0.0) >= 0.45;
    });
    out << fmt::format("  melody notes  {:>8}   ({} held >=0.45 s)\n", a.melody.size(), held);
    // `front()` on an empty vector is undefined, so the line is left out when no beat was found.
    if (!a.beats.empty()) {
        out << fmt::format("  first beat    {:>8.3f} s\n", a.beats.front());
    }
}

std::uint8_t run_analyze(const AnalyzeArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    const auto song = meter::analyze_song(
        args.song, env.models.registry, env.model_store,
        [&err](const meter::AnalysisEvent& event) { err << core::Outside{event.line} << '\n'; });
    if (!song) {
        err << core::Outside{song.error().message()} << '\n';
        return 2;
    }

    if (args.json) {
        // Writing over the song would destroy the very file being analyzed.
        const auto checked =
            args.json->check({.stores = core::DataStores::of(env.data_dir),
                              .files = {{.path = args.song, .what = "the song being analyzed"}}});
        if (!checked) {
            err << core::Outside{checked.error().message()} << '\n';
            // Status 2 is for a target refused as one of the game's files; any other refusal gives
            // 1, like a failed write.
            return checked.error().is_games_file() ? 2 : 1;
        }
        const core::Outside shown{checked->path()};
        // The whole text is built before the target is touched.
        const std::string text = audio::analysis::analysis_json(song->analysis);
        if (const auto written = checked->replace(text, env.pid); !written) {
            err << fmt::format("cannot write `{}`: {}\n", shown,
                               core::Outside{written.error().message()});
            return 1;
        }
        out << fmt::format("analysis JSON written to `{}`\n", shown);
    }
    write_summary(args.song, song->analysis, out);
    return 0;
}

} // namespace tavelark::cli
