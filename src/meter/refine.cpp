#include "meter/refine.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tavelark::meter {

std::string_view policy_name(Policy policy) noexcept {
    return policy == Policy::Grid ? "Grid" : "Downbeats";
}

std::string Applied::summary() const {
    switch (status) {
    case RefineStatus::Merged:
        return fmt::format(
            "`{}` heard {} beats; {} downbeats on the grid ({}); {} repeated sections", model,
            beats, downbeats, policy_name(policy), repeats);
    case RefineStatus::TempoDisagrees: {
        // "The tracker" here is the spectral analyser's beat tracker; the
        // floor keeps the ratio finite for an analysis without a tempo.
        const double ratio =
            tracker_bpm / std::fmax(analysis_bpm, std::numeric_limits<double>::epsilon());
        return fmt::format("`{}` hears {:.1f} BPM where the tracker hears {:.1f} (ratio {:.2f}) "
                           "\u2014 not a reading of the same grid; the chart keeps the tracker's "
                           "grid and counts bars in fours",
                           model, tracker_bpm, analysis_bpm, ratio);
    }
    case RefineStatus::TooFewBeats:
        break;
    }
    return fmt::format(
        "`{}` heard {} beats, too few for a tempo; the chart keeps the tracker's grid", model,
        beats);
}

std::string MeterError::message() const {
    switch (kind) {
    case Kind::Shape:
        return fmt::format("`{}` returned `{}` with shape {}; expected {}", model, output, shape,
                           expected);
    case Kind::NoOutput:
        return fmt::format("`{}` returned no `{}` output", model, output);
    case Kind::Ml:
        break;
    }
    return detail;
}

Refinement refine(core::SongAnalysis& /*analysis*/, const audio::AudioData& /*audio*/,
                  Policy /*policy*/) {
    // Without an inference runtime neither the mel front end nor a tracker
    // is usable, the same answer as a model store that lacks them: nothing
    // runs and the analysis stays the spectral analyser's.
    return std::nullopt;
}

} // namespace tavelark::meter
