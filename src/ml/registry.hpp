#pragma once

// The models this build knows: one fixed record per model, pinning where it
// comes from and exactly which bytes it is.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavelark::ml {

/// One registered model. Users hold a reference to the record of the model
/// they load.
struct ModelSpec {
    /// Registry name; also the model's folder in the store.
    std::string name;
    /// File name inside the model's folder.
    std::string file = "model.onnx";
    /// HTTPS address the model is downloaded from.
    std::string url;
    /// SHA-256 of the file, 64 lower-case hexadecimal digits.
    std::string sha256;
    /// Licence identifier, shown to the user.
    std::string license;
    /// One line, shown to the user.
    std::string description;
    /// Exact size of the file in bytes; also the cap of a download.
    std::uint64_t size = 0;
};

/// A set of registered models, one named record per model, so that each
/// model user names its own record directly.
struct Registry {
    /// English CTC acoustic model of the lyric aligner.
    ModelSpec wav2vec2_base_960h;
    /// Log-mel front end of the beat trackers.
    ModelSpec beat_this_mel;
    /// Small beat and downbeat tracker.
    ModelSpec beat_this_small;
    /// Main beat and downbeat tracker.
    ModelSpec beat_this;
    /// Polyphonic note transcriber.
    ModelSpec basic_pitch;

    /// The five records in registry order (the order of `models list`).
    [[nodiscard]] std::array<const ModelSpec*, 5> all() const;
    /// The record whose name is exactly `name` (byte for byte, case-
    /// sensitive); null for any other text.
    [[nodiscard]] const ModelSpec* spec(std::string_view name) const;
};

/// The registry compiled into the program.
[[nodiscard]] const Registry& production_registry();

} // namespace tavelark::ml
