/*
 * Turns a song file into an analysis and prints that analysis for people or as JSON. run_analysis
 * decodes the audio, fills the analysis spectrally, then hands the same object to meter, which
 * lets the beat tracker change it in place before the run is returned. Progress, notes and errors
 * go to the err stream, so they stay apart from the summary that write_summary puts on its own
 * stream. write_summary and analysis_json read a finished analysis and change nothing.
 */
#include "cli/analysis.hpp"

#include "audio/analysis/analyzer.hpp"
#include "core/json.hpp"
#include "core/os_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>

namespace tavelark::cli {
namespace {

/// The time of beat `index`, or the song's end for an index past the last beat.
double beat_time(const core::SongAnalysis &a, std::size_t index) {
    // A repeat that ends with the song has first_beat + beats equal to the beat count, one past
    // the last index; the song's duration then closes the span.
    return index < a.beats.size() ? a.beats[index] : a.duration_s;
}

} // namespace

void write_summary(const std::filesystem::path &song, const core::SongAnalysis &a,
                   std::ostream &out) {
    out << fmt::format("Analysis of `{}`\n", core::display(song));
    out << fmt::format("  duration      {:>8.1f} s\n", a.duration_s);
    out << fmt::format("  bpm           {:>8.1f}   (confidence {:.0f}%)\n", a.bpm,
                       a.bpm_confidence * 100.0);
    // The line is left out when there is no second tempo, while analysis_json writes null for the
    // same case.
    if (a.alt_bpm) {
        out << fmt::format("  alt bpm       {:>8.1f}   (the other plausible octave)\n", *a.alt_bpm);
    }
    out << fmt::format("  beats         {:>8}\n", a.beats.size());
    out << fmt::format("  downbeats     {:>8}   {}\n", a.downbeats.size(),
                       a.downbeats.empty()
                           ? "(no meter model: bars counted in fours from the first beat)"
                           : "(from the local meter model)");
    out << fmt::format("  onsets        {:>8}\n", a.onsets.size());
    // Both halves of a repeat count, hence the factor 2: one repeat of 16 beats in a song of 100
    // beats gives 32 %. The divisor below is at least 1, so a song without beats does not divide
    // by zero.
    double repeated_beats = 0.0;
    for (const auto &r : a.repeats) {
        repeated_beats += 2.0 * static_cast<double>(r.beats);
    }
    // Overlapping repeats count twice, so the share can pass 100 %.
    const double share =
        100.0 * repeated_beats / static_cast<double>(std::max<std::size_t>(a.beats.size(), 1));
    out << fmt::format("  repeats       {:>8}   ({:.0f} % of the beats are the same music twice)\n",
                       a.repeats.size(), share);
    for (const auto &r : a.repeats) {
        out << fmt::format("                {:>7.1f} s \u2013 {:>6.1f} s  =  {:>6.1f} s \u2013 "
                           "{:>6.1f} s   ({} beats, {:.2f})\n",
                           beat_time(a, r.first_beat), beat_time(a, r.first_beat + r.beats),
                           beat_time(a, r.second_beat), beat_time(a, r.second_beat + r.beats),
                           r.beats, r.similarity);
    }
    // fmax returns the other operand when one is NaN, so a note with an unusable or negative
    // length counts as 0 s and is not held.
    const auto held = std::ranges::count_if(a.melody, [](const core::MelodyNote &n) {
        return std::fmax(n.end_s - n.time_s, 0.0) >= 0.45;
    });
    out << fmt::format("  melody notes  {:>8}   ({} held >=0.45 s)\n", a.melody.size(), held);
    // front() on an empty list is undefined, hence the test.
    if (!a.beats.empty()) {
        out << fmt::format("  first beat    {:>8.3f} s\n", a.beats.front());
    }
}

std::expected<AnalysisRun, std::uint8_t> run_analysis(const std::filesystem::path &song,
                                                      std::ostream &err) {
    auto decoded = audio::decode_file(song);
    if (!decoded) {
        err << decoded.error().message() << '\n';
        return std::unexpected(std::uint8_t{2});
    }
    const audio::AudioData &audio = *decoded;
    if (audio.truncated) {
        err << fmt::format(
            "note: `{}` is longer than the analysis cap; only the first part was analyzed\n",
            core::display(song));
    }
    err << fmt::format("analyzing {:.0f} s of audio at {} Hz\u2026\n", audio.duration_s(),
                       audio.sample_rate);

    AnalysisRun run;
    run.analysis = audio::analysis::SpectralAnalyzer{}.analyze(audio);
    // Must follow analyze, since it refines the beats found there.
    meter(run.analysis, audio, err);
    // A priming count means nothing without the timescale it is counted in, so both must be
    // non-zero to be recorded.
    if (audio.priming != 0 && audio.priming_timescale != 0) {
        run.trim = {.priming_samples = audio.priming, .sample_rate = audio.priming_timescale};
    } else {
        // The floor of 1 keeps the recorded rate usable as a divisor even if the decoder reports
        // 0.
        run.trim = {.priming_samples = 0, .sample_rate = std::max(audio.sample_rate, 1U)};
    }
    return run;
}

void meter(core::SongAnalysis &analysis, const audio::AudioData &audio, std::ostream &err) {
    report_meter(meter::refine(analysis, audio, meter::Policy::Grid), err);
}

void report_meter(const meter::Refinement &outcome, std::ostream &err) {
    // Two layers are opened here: the outer one is empty when the tracker did not run, the inner
    // one holds either its result or its error.
    if (!outcome) {
        return;
    }
    if (*outcome) {
        err << "meter: " << (*outcome)->summary() << '\n';
    } else {
        err << "meter: " << outcome->error().message() << "; charting without downbeats\n";
    }
}

std::string analysis_json(const core::SongAnalysis &analysis) {
    core::json::Writer w(core::json::Style::Compact);
    w.begin_object();
    w.field("bpm", analysis.bpm);
    w.field("bpm_confidence", analysis.bpm_confidence);
    // The one optional field this file writes as null rather than leaving out.
    w.field("alt_bpm", analysis.alt_bpm);
    w.field("beats", analysis.beats);
    w.field("downbeats", analysis.downbeats);
    w.field("onsets", analysis.onsets);
    w.field("energy", analysis.energy);
    w.field("energy_hop_s", analysis.energy_hop_s);
    w.field("duration_s", analysis.duration_s);
    w.field("melody", analysis.melody);
    w.field("repeats", analysis.repeats);
    w.end_object();
    return w.take();
}

} // namespace tavelark::cli
