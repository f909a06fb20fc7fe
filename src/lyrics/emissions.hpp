#pragma once

// The acoustic model's per-frame log-probabilities over its 32 classes for
// a whole song at 16 kHz.
//
// The model sees at most 60 s at once: the song is cut into 60 s windows
// that start every 50 s, and of each window only the frames at least 5 s
// away from a cut are kept (except at the song's own ends), so the kept
// ranges join without gap or overlap into one frame sequence.

#include "ml/error.hpp"
#include "ml/runtime.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <vector>

namespace tavelark::lyrics {

/// Input samples per model frame (0.02 s at 16 kHz).
inline constexpr std::size_t frame_stride_samples = 320;
/// Samples the model needs for its first frame.
inline constexpr std::size_t frame_kernel_samples = 400;
/// Seconds per model frame.
inline constexpr double frame_s = 0.02;

/// One model run of the window plan, in 16 kHz samples and the window's own
/// frames.
struct Window {
    /// First sample of the window.
    std::size_t start = 0;
    /// One past its last sample.
    std::size_t end = 0;
    /// First of the window's frames that goes into the result.
    std::size_t keep_from = 0;
    /// One past the last kept frame; the largest value means "to the end".
    std::size_t keep_to = std::numeric_limits<std::size_t>::max();

    friend bool operator==(const Window&, const Window&) = default;
};

/// Per-frame natural-log class probabilities of a song.
struct Emissions {
    /// `frames` × `classes` values, frame after frame; each row is a
    /// log-softmax.
    std::vector<float> log_probs;
    /// Frames of 0.02 s; frame f stands for f x 0.02 s of the song.
    std::size_t frames = 0;
    /// Always 32 from `compute_with`; class 0 is the blank.
    std::size_t classes = 32;
};

/// Reports (windows done, windows in all).
using WindowProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

/// The windows of a song of `samples` samples at 16 kHz: none for 0; one
/// whole window up to 960000 samples; beyond that windows of 960000
/// samples every 800000, the first keeping frames [0, 2750), the middle
/// ones [250, 2750), the last [250, end).
[[nodiscard]] std::vector<Window> window_plan(std::size_t samples);

/// Runs the acoustic model over `samples` (mono, 16 kHz) window by window
/// and stitches the log-softmax of its logits. Each window is normalised to
/// zero mean and unit variance before the run. Progress is reported as
/// (0, total) first and after every window; `cancel` is read before each
/// window. A window of fewer than 400 samples yields no frames. A frame
/// with a NaN or +inf logit comes out NaN in all its values.
/// Errors: `Cancelled` naming the model; the runtime's errors unchanged;
/// `Run` naming the model with "the model returned no output", "unexpected
/// logits shape [..]" (not three dimensions ending in 32, or a batch of 0)
/// or "{} frames for {} samples; expected {} (stride 320)".
[[nodiscard]] std::expected<Emissions, ml::MlError>
compute_with(const ml::Runtime& runtime, const ml::Loaded& model, std::span<const float> samples,
             const WindowProgress& progress, const std::atomic<bool>& cancel);

} // namespace tavelark::lyrics
