#pragma once

// The two built-in songs that `demo` renders and charts, so that a fresh
// installation has something to play and the chain from audio to chart can
// be exercised without outside material.

#include "audio/decode.hpp"

namespace tavelark::audio {

/// Sample rate of both built-in songs.
inline constexpr std::uint32_t demo_sample_rate = 44100;

/// "Circuit Breaker": 128 BPM, 34 bars plus 2 s of decay, 2 899 575 samples
/// of mono audio at 44100 Hz. The same samples on every run.
[[nodiscard]] AudioData render_demo_song();

/// "Solder Groove": 92 BPM, 26 bars plus 2 s of decay, 3 079 330 samples of
/// mono audio at 44100 Hz. The same samples on every run.
[[nodiscard]] AudioData render_groove_song();

} // namespace tavelark::audio
