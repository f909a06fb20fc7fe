/*
 * Turns audio into a song analysis by running the steps in dependency order on one working copy.
 * Onset detection yields the flux curves and the onsets, the tempo estimated from the flux steers
 * the beat search, and the beats in turn feed the repeat search. Melody and energy are taken from
 * the samples directly.
 */
#include "audio/analysis/analyzer.hpp"

#include "audio/resample.hpp"

#include <algorithm>

namespace tavelark::audio::analysis {

namespace {

/// The tempo of the result, and of the fitted grid, when none can be
/// estimated: 120 BPM, the tempo prior's centre.
constexpr double fallback_bpm = 120.0;

/// Energy windows are ⌊rate / 10⌋ samples: 0.1 s, this analyser's value.
constexpr std::uint32_t energy_windows_per_s = 10;

/// Energy steps are ⌊rate / 20⌋ samples: 0.05 s, half a window, so that any
/// stretch of 0.05 s lies wholly inside some window.
constexpr std::uint32_t energy_hops_per_s = 20;

} // namespace

std::vector<float> beat_novelty(std::span<const float> flux, std::span<const float> low_flux,
                                float band_weight) {
    if (flux.size() != low_flux.size()) {
        return {flux.begin(), flux.end()};
    }
    const float w = std::clamp(band_weight, 0.0F, 1.0F);
    std::vector<float> novelty(flux.size());
    for (std::size_t i = 0; i < flux.size(); ++i) {
        // With w = 0.25, a flux of 4 and a low-band flux of 8 give 0.75 × 4 + 0.25 × 8 = 5.
        novelty[i] = (1.0F - w) * flux[i] + w * low_flux[i];
    }
    return novelty;
}

std::expected<void, SettingsError> SpectralAnalyzer::validate() const {
    return SettingsCheck{}
        .then(tempo.validate())
        .then(onset.validate())
        .then(structure.validate())
        .then(melody.validate())
        .then(beats.validate())
        .finite("band_weight", band_weight)
        .at_least("band_weight", band_weight, 0.0F)
        .at_most("band_weight", band_weight, 1.0F)
        .result();
}

core::SongAnalysis SpectralAnalyzer::analyze(const AudioData& audio) const {
    const bool halve = audio.sample_rate >= half_rate_from_hz;
    const AudioData halved = halve ? audio.downsample_half() : AudioData{};
    // A reference, not a copy: it and the span below point into `halved` or the caller's audio, so
    // `halved` must live until the last step.
    const AudioData& work = halve ? halved : audio;
    const std::span<const float> samples = work.samples;
    const std::uint32_t rate = work.sample_rate;
    const double sr = static_cast<double>(rate);

    core::SongAnalysis result;
    result.duration_s = rate > 0 ? static_cast<double>(samples.size()) / sr : 0.0;

    FluxAnalysis flux = analyze_onsets(samples, rate, onset);
    if (const auto estimate = estimate_tempo(flux.flux, flux.frame_s, *this)) {
        result.bpm = estimate->bpm;
        result.bpm_confidence = estimate->confidence;
        result.alt_bpm = estimate->alt_bpm;
    } else {
        result.bpm = fallback_bpm;
        result.bpm_confidence = 0.0;
    }

    std::vector<double> tracked;
    if (track_beats) {
        const std::vector<float> novelty = beat_novelty(flux.flux, flux.low_flux, band_weight);
        tracked = track(novelty, flux.frame_s, flux.offset_s, result.bpm, beats);
    }
    if (tracked.size() >= 2) {
        result.beats = extend_to_span(std::move(tracked), result.duration_s);
    } else {
        result.beats = fit_beat_grid(flux.onsets, result.bpm, result.duration_s).beats;
    }
    // Moved out only here because the fitted grid above still reads the onsets; the reset then
    // drops the flux curves before the remaining steps.
    result.onsets = std::move(flux.onsets);
    flux = FluxAnalysis{};

    result.melody = extract_melody(samples, rate, melody);
    result.repeats = find_repeats(work, result.beats, {}, structure);

    // The integer division gives 0 for rates under 10 Hz, hence the floor of one sample.
    const std::size_t window = std::max<std::size_t>(rate / energy_windows_per_s, 1);
    const std::size_t hop = std::max<std::size_t>(rate / energy_hops_per_s, 1);
    result.energy = rms_envelope(samples, window, hop);
    // Reports the step after rounding down to whole samples, so times do not drift: at 22050 Hz it
    // is 1102 samples, about 0.04998 s rather than 0.05.
    result.energy_hop_s = rate > 0 ? static_cast<double>(rate / energy_hops_per_s) / sr : 0.0;
    return result;
}

} // namespace tavelark::audio::analysis
