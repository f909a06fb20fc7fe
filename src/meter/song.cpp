#include "meter/song.hpp"

#include "audio/analysis/analyzer.hpp"
#include "core/os_error.hpp"

#include <fmt/format.h>

#include <algorithm>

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

AnalysedSong analyze(const audio::AudioData& audio, const ml::Registry& registry,
                     const std::optional<std::filesystem::path>& data_dir) {
    AnalysedSong song;
    song.analysis = audio::analysis::SpectralAnalyzer{}.analyze(audio);
    song.refinement = refine(song.analysis, audio, Policy::Grid, registry, data_dir);
    if (audio.priming != 0 && audio.priming_timescale != 0) {
        song.trim = {.priming_samples = audio.priming, .sample_rate = audio.priming_timescale};
    } else {
        // A chart's trim needs a rate even without priming; a decoded song
        // never has rate 0, the floor only guards a hand-made one.
        song.trim = {.priming_samples = 0, .sample_rate = std::max(audio.sample_rate, 1U)};
    }
    return song;
}

std::optional<std::string> report_line(const Refinement& outcome) {
    if (!outcome) {
        return std::nullopt;
    }
    if (*outcome) {
        return "meter: " + (*outcome)->summary();
    }
    return "meter: " + outcome->error().message() + "; charting without downbeats";
}

} // namespace tavelark::meter
