/*
 * Decides whether the neural tracker's meter enters a song analysis, and words the outcome. The
 * path runs from the model lookup through the tracker to the settling step, which compares the
 * tempos before it merges the meter and searches for repeats again. The analysis is written only
 * after that comparison succeeds, so every earlier return leaves it as it was. Outcomes and errors
 * are plain records that keep the numbers and names their one-line texts need.
 */
#include "meter/refine.hpp"

#include "audio/analysis/repeats.hpp"
#include "audio/resample.hpp"
#include "meter/merge.hpp"
#include "meter/track.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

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
    // Leaves the switch for the text below it, which gives the function a return on every path.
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
    case Kind::Damaged:
        return fmt::format(
            "model `{}` is damaged \u2014 run `tavelark-cli models install {}` to replace it",
            model, model);
    // A model error arrives with its text complete in `detail`, so nothing is added to it.
    case Kind::Ml:
        break;
    }
    return detail;
}

bool tempos_agree(double tracker_bpm, double analysis_bpm) noexcept {
    // The negated tests turn away NaN as well as zero and negative tempos, so the division below
    // never has a zero divisor.
    if (!(tracker_bpm > 0.0) || !(analysis_bpm > 0.0)) {
        return false;
    }
    // 1/1.05 to 1.05: a tempo within 5 % either way is the same grid.
    const double ratio = tracker_bpm / analysis_bpm;
    // 126 against 120 gives 1.05 and still agrees; a half-time reading of 60 against 120 gives 0.5
    // and does not.
    return ratio >= 0.9523809523809523 && ratio <= 1.05;
}

Applied settle(core::SongAnalysis& analysis, const audio::AudioData& audio, const Meter& meter,
               Policy policy) {
    // Records the analysis as it stands before any change. The early returns report these counts,
    // and `analysis_bpm` must be taken here because a grid merge overwrites `analysis.bpm`.
    Applied applied{
        .status = RefineStatus::TooFewBeats,
        .analysis_bpm = analysis.bpm,
        .tracker_bpm = 0.0,
        .model = meter.model,
        .model_sha256 = meter.model_sha256,
        .beats = meter.beats.size(),
        .downbeats = analysis.downbeats.size(),
        .repeats = analysis.repeats.size(),
        .policy = policy,
    };
    const auto tracker_bpm = merge::grid_bpm(meter.beats);
    if (!tracker_bpm) {
        return applied;
    }
    applied.tracker_bpm = *tracker_bpm;
    // This has to precede the merge: afterwards `analysis.bpm` may already be the tracked tempo,
    // and the comparison would mean nothing.
    if (!tempos_agree(*tracker_bpm, analysis.bpm)) {
        applied.status = RefineStatus::TempoDisagrees;
        return applied;
    }
    merge::merge(analysis, meter, policy);
    // The structure search listens at the analyser's rate: songs at 32 kHz
    // or more are halved first, as the spectral analyser does.
    std::optional<audio::AudioData> halved;
    if (audio.sample_rate >= audio::half_rate_from_hz) {
        halved = audio.downsample_half();
    }
    // Refers either to the caller's audio or to `halved`, which therefore has to live until the
    // search is done; audio below the threshold is not copied.
    const audio::AudioData& heard = halved ? *halved : audio;
    // The search takes the merged beats and downbeats, so it must follow the merge; the repeats
    // found on the former grid are replaced.
    analysis.repeats = audio::analysis::find_repeats(heard, analysis.beats, analysis.downbeats,
                                                     audio::analysis::StructureSettings{});
    applied.status = RefineStatus::Merged;
    // Replaces the counts taken before the merge, so the summary describes the new grid.
    applied.downbeats = analysis.downbeats.size();
    applied.repeats = analysis.repeats.size();
    return applied;
}

Refinement refine(core::SongAnalysis& analysis, const audio::AudioData& audio, Policy policy,
                  const ml::Registry& registry, const std::optional<ml::ModelStore>& store) {
    if (!store) {
        return std::nullopt;
    }
    const TrackerChoice models = installed(*store, registry);
    if (!models.trackers) {
        // Models that are merely absent are no failure, but a damaged one is reported. This is
        // reached only without a usable pair: a damaged `beat_this` beside an intact
        // `beat_this_small` does not stop the tracker.
        if (models.damaged == nullptr) {
            return std::nullopt;
        }
        MeterError damaged;
        damaged.kind = MeterError::Kind::Damaged;
        damaged.model = models.damaged->name;
        return std::unexpected(std::move(damaged));
    }
    ml::Runtime runtime;
    const auto meter = track(runtime, *store, *models.trackers, audio);
    if (!meter) {
        // The error fills the optional, which lets callers tell a failed run from a tracker that
        // did not run.
        return std::unexpected(meter.error());
    }
    return settle(analysis, audio, *meter, policy);
}

} // namespace tavelark::meter
