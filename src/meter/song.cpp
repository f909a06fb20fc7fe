/*
 * Takes a song from its file to a refined analysis and tells a listener what to announce on the
 * way. The decoded audio goes through the spectral analyser, then the beat tracker edits that
 * result in place. The cap note and the analysing line are sent before this work, the tracker's
 * report after it. A decoding error ends the path before the listener is called, while a tracker
 * error only becomes a line of text and the analysis is still returned.
 */
#include "meter/song.hpp"

#include "audio/analysis/analyzer.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tavelark::meter {

std::expected<audio::AudioData, audio::DecodeError>
decode_for_analysis(const std::filesystem::path& song) {
    return audio::decode_file(song);
}

std::string cap_note(const std::filesystem::path& song) {
    return fmt::format(
        "note: `{}` is longer than the analysis cap; only the first part was analyzed",
        core::display(song));
}

std::string analyzing_line(const audio::AudioData& audio) {
    return fmt::format("analyzing {:.0f} s of audio at {} Hz\u2026", audio.duration_s(),
                       audio.sample_rate);
}

namespace {

AnalyzedSong analyzed(const audio::AudioData& audio, const ml::Registry& registry,
                      const std::optional<ml::ModelStore>& store) {
    AnalyzedSong song;
    song.analysis = audio::analysis::SpectralAnalyzer{}.analyze(audio);
    // `refine` edits the analysis it is given and compares tempos with it, so the spectral result
    // must be in place first.
    song.refinement = refine(song.analysis, audio, Policy::Grid, registry, store);
    // Both values are needed, because a priming count without a timescale says nothing about its
    // length: 2112 samples at timescale 0 are recorded as no priming.
    if (audio.priming != 0 && audio.priming_timescale != 0) {
        song.trim = {.priming_samples = audio.priming, .sample_rate = audio.priming_timescale};
    } else {
        // A chart's trim needs a rate even without priming; a decoded song
        // never has rate 0, the floor only guards a hand-made one.
        song.trim = {.priming_samples = 0, .sample_rate = std::max(audio.sample_rate, 1U)};
    }
    return song;
}

} // namespace

AnalyzedSong analyze_decoded(const std::filesystem::path& song, const audio::AudioData& audio,
                             const ml::Registry& registry,
                             const std::optional<ml::ModelStore>& store,
                             const AnalysisListener& listener) {
    using Kind = AnalysisEvent::Kind;
    // `listener` must hold a callable, since calling an empty `std::function` throws.
    if (audio.truncated) {
        listener({.kind = Kind::CapNote, .line = cap_note(song)});
    }
    // Sent before the analysis starts, so a command can show the line while the work runs.
    listener({.kind = Kind::Analyzing, .line = analyzing_line(audio)});
    AnalyzedSong result = analyzed(audio, registry, store);
    if (auto line = report_line(result.refinement)) {
        listener({.kind = Kind::Meter, .line = std::move(*line)});
    }
    return result;
}

std::expected<AnalyzedSong, audio::DecodeError>
analyze_song(const std::filesystem::path& song, const ml::Registry& registry,
             const std::optional<ml::ModelStore>& store, const AnalysisListener& listener) {
    const auto audio = decode_for_analysis(song);
    if (!audio) {
        return std::unexpected(audio.error());
    }
    return analyze_decoded(song, *audio, registry, store, listener);
}

std::optional<std::string> report_line(const Refinement& outcome) {
    if (!outcome) {
        return std::nullopt;
    }
    // The outer optional says whether the tracker ran, the inner expected whether it finished.
    if (*outcome) {
        return "meter: " + (*outcome)->summary();
    }
    return "meter: " + outcome->error().message() + "; charting without downbeats";
}

} // namespace tavelark::meter
