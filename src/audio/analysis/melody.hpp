#pragma once

#include "audio/analysis/settings.hpp"
#include "audio/decode.hpp"
#include "core/music.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

/// The lead melody of mono `samples` at `sample_rate` Hz as one line of
/// steady notes between `min_midi` and `max_midi`, in increasing start time:
/// harmonic/percussive soft mask, harmonic-sum pitch salience with a
/// preference for the middle register, a Viterbi path over the pitches and an
/// unvoiced state, then note segmentation with duration, steadiness and
/// isolation filters. Never fails; audio shorter than one frame gives no notes.
[[nodiscard]] std::vector<core::MelodyNote> extract_melody(std::span<const float> samples,
                                                           std::uint32_t sample_rate,
                                                           const MelodySettings& settings);

/// The same over the samples and rate of decoded audio.
[[nodiscard]] std::vector<core::MelodyNote> extract_melody(const AudioData& audio,
                                                           const MelodySettings& settings);

} // namespace tavelark::audio::analysis
