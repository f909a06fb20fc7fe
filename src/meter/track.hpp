#pragma once

// The neural beat and downbeat tracker ("Beat This!"): a log-mel front end
// over the whole song at 22050 Hz, then the tracker chunk by chunk, then
// peak picking of its beat and downbeat logits.

#include "audio/decode.hpp"
#include "meter/chunks.hpp"
#include "meter/refine.hpp"
#include "ml/registry.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavelark::meter {

/// The rate the front end listens at.
inline constexpr std::uint32_t tracker_rate_hz = 22050;

/// What the tracker heard.
struct Meter {
    /// Beat times in seconds, ascending.
    std::vector<double> beats;
    /// Downbeat times in seconds, ascending, each one of `beats`.
    std::vector<double> downbeats;
    /// The tracker's registry name and registered digest.
    std::string model;
    std::string model_sha256;
};

/// The models a tracking run uses.
struct Trackers {
    const ml::ModelSpec* front_end = nullptr;
    const ml::ModelSpec* tracker = nullptr;
};

/// Chunks done and chunks in all.
using ChunkProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

/// The models a tracking run would use, or why there are none.
struct TrackerChoice {
    /// The front end with its tracker; none when the front end or both
    /// trackers are missing or damaged.
    std::optional<Trackers> trackers;
    /// Without trackers: the first of the front end, "beat-this" and
    /// "beat-this-small" found damaged, when one was (the trackers are looked
    /// at only with the front end intact); null when they are only missing.
    const ml::ModelSpec* damaged = nullptr;
};

/// The front end with "beat-this", else "beat-this-small", when each is
/// installed intact in `store` (every check hashes the file, each file at
/// most once).
[[nodiscard]] TrackerChoice installed(const ml::ModelStore& store, const ml::Registry& registry);

/// Loads both models through `runtime` and tracks `audio` resampled to
/// 22050 Hz. Errors: `Ml` when a load or run fails; `NoOutput` and `Shape`
/// from the models' answers.
[[nodiscard]] std::expected<Meter, MeterError> track(ml::Runtime& runtime,
                                                     const ml::ModelStore& store,
                                                     const Trackers& models,
                                                     const audio::AudioData& audio);

/// Tracks mono `samples` at 22050 Hz with loaded models; reports chunk
/// progress and stops with `Ml` wrapping `Cancelled` once `cancel` is set.
[[nodiscard]] std::expected<Meter, MeterError>
track_samples_with(const ml::Runtime& runtime, const ml::Loaded& front_end,
                   const ml::Loaded& tracker, std::span<const float> samples,
                   const ChunkProgress& progress, const std::atomic<bool>& cancel);

/// Mel frames of a song: `frames` × 128 values, frame-major, 50 per second.
struct Mel {
    std::vector<float> values;
    std::uint64_t frames = 0;
};

/// Runs the front end on `samples` at 22050 Hz. Errors: `Ml`; `NoOutput`
/// without "mel_spectrogram"; `Shape` unless it is [1, frames, 128].
[[nodiscard]] std::expected<Mel, MeterError> mel_spectrogram(const ml::Runtime& runtime,
                                                             const ml::Loaded& front_end,
                                                             std::span<const float> samples);

/// Runs the tracker over `mel` chunk by chunk and stitches its logits.
/// Errors: `Ml` (with `Cancelled` naming the tracker when `cancel` is set
/// before a chunk); `NoOutput` naming "beat" or "downbeat"; `Shape` when a
/// chunk does not get one logit per frame.
[[nodiscard]] std::expected<chunks::Stitched, MeterError>
predict(const ml::Runtime& runtime, const ml::Loaded& tracker, const Mel& mel,
        const ChunkProgress& progress, const std::atomic<bool>& cancel);

} // namespace tavelark::meter
