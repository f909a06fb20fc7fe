#pragma once

// Polyphonic transcription with the Basic Pitch network (registry name
// "basic-pitch"): the song at 22050 Hz, window by window through the
// network, the windows' note and onset posteriors joined, then notes.

#include "audio/decode.hpp"
#include "ml/error.hpp"
#include "ml/registry.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"
#include "poly/notes.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::poly {

/// The network's input, [1, 43844, 1] samples at 22050 Hz.
inline constexpr std::string_view input_name = "serving_default_input_2:0";
/// Its note posteriors, [1, 172, 88].
inline constexpr std::string_view note_output = "StatefulPartitionedCall:1";
/// Its onset posteriors, [1, 172, 88].
inline constexpr std::string_view onset_output = "StatefulPartitionedCall:2";

/// What the transcriber heard.
struct Transcribed {
    /// Sorted by start, then by pitch.
    std::vector<PolyNote> notes;
    /// The model's registry name and registered digest.
    std::string model;
    std::string model_sha256;
};

/// Why a transcription gave no notes.
struct PolyError {
    enum class Kind : std::uint8_t {
        Ml,       ///< loading or running the model failed, or the run was cancelled: `ml`
        Shape,    ///< `model` returned `output` with `shape` where 172 × 88 values belong
        NoOutput, ///< `model` returned no `output`
    };
    Kind kind = Kind::Ml;
    ml::MlError ml;
    std::string model;
    /// "note" or "onset".
    std::string output;
    std::vector<std::uint64_t> shape;

    /// The model error's text; "`{model}` returned `{output}` with shape
    /// [{shape}]; expected [1, 172, 88]"; or "`{model}` returned no
    /// `{output}` output".
    [[nodiscard]] std::string message() const;
};

/// Windows done and windows in all.
using WindowProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

/// Runs `model` over `samples` (mono, 22050 Hz) window by window and joins
/// the note and onset posteriors. Reports (0, windows) first and then after
/// every window; reads `cancel` before each window. Errors: `Ml` with
/// `Cancelled` naming the model, or the runtime's error; `NoOutput` "note"
/// when the model returns nothing at all or no note output, "onset" without
/// an onset output; `Shape` when either holds other than 172 × 88 values.
[[nodiscard]] std::expected<Posteriors, PolyError>
posteriors(const ml::Runtime& runtime, const ml::Loaded& model, std::span<const float> samples,
           const WindowProgress& progress, const std::atomic<bool>& cancel);

/// `posteriors`, then `notes::notes`; the result names the model and its
/// digest. Errors: those of `posteriors`.
[[nodiscard]] std::expected<Transcribed, PolyError>
transcribe_samples(const ml::Runtime& runtime, const ml::Loaded& model,
                   std::span<const float> samples, const WindowProgress& progress,
                   const std::atomic<bool>& cancel);

/// Loads `spec` (the "basic-pitch" record) through `runtime` from `store`,
/// resamples the mono samples of `audio` to 22050 Hz and transcribes them.
/// Errors: `Ml` with the load's error ("model `{}` is not installed", the
/// hash mismatch, …), then those of `posteriors`. Nothing is written.
[[nodiscard]] std::expected<Transcribed, PolyError>
transcribe(ml::Runtime& runtime, const ml::ModelStore& store, const ml::ModelSpec& spec,
           const audio::AudioData& audio, const WindowProgress& progress,
           const std::atomic<bool>& cancel);

} // namespace tavelark::poly
