#pragma once

// The beat tracker's refinement of a song analysis: when the tracker's models
// are installed, its beats and downbeats enter the analysis by the chosen
// policy, but only when its tempo reads the same grid as the analysis's; and
// the outcome or failure as the commands report it.

#include "audio/decode.hpp"
#include "core/music.hpp"
#include "ml/registry.hpp"
#include "ml/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavelark::meter {

/// How a tracked meter enters an analysis.
enum class Policy : std::uint8_t {
    /// Keep the analysis beats; snap the tracked downbeats onto them.
    Downbeats,
    /// Take the tracked beats as the grid.
    Grid,
};

/// The policy's name as the summary shows it: "Downbeats" or "Grid".
[[nodiscard]] std::string_view policy_name(Policy policy) noexcept;

enum class RefineStatus : std::uint8_t { Merged, TempoDisagrees, TooFewBeats };

/// The outcome of a refinement that ran.
struct Applied {
    RefineStatus status = RefineStatus::TooFewBeats;
    /// The analysis tempo before the refinement, BPM.
    double analysis_bpm = 0.0;
    /// The tempo of the tracked beats, BPM (set for `Merged` and `TempoDisagrees`).
    double tracker_bpm = 0.0;
    /// The tracker model's registry name and registered digest.
    std::string model;
    std::string model_sha256;
    /// Number of tracked beats.
    std::uint64_t beats = 0;
    /// Numbers of downbeats and repeated spans in the analysis afterwards.
    std::uint64_t downbeats = 0;
    std::uint64_t repeats = 0;
    Policy policy = Policy::Grid;

    /// The one-line account of the refinement, by status.
    [[nodiscard]] std::string summary() const;
};

/// Why a refinement that started could not finish.
struct MeterError {
    enum class Kind : std::uint8_t {
        Ml,       ///< loading or running a model failed; `detail` is the model error's text
        Shape,    ///< `model` returned `output` with `shape`; `expected` says what it should be
        NoOutput, ///< `model` returned no `output`
        Damaged,  ///< `model` is in the store but is not its registered file
    };
    Kind kind = Kind::Ml;
    std::string detail;
    std::string model;
    std::string output;
    std::string shape;
    std::string expected;

    /// The error's text: the model error, "`{}` returned `{}` with shape {};
    /// expected {}", "`{}` returned no `{}` output" or "model `{}` is damaged
    /// — run `tavelark-cli models install {}` to replace it".
    [[nodiscard]] std::string message() const;
};

/// What `refine` yields: nothing when the tracker could not run, else its outcome.
using Refinement = std::optional<std::expected<Applied, MeterError>>;

struct Meter;

/// Refines `analysis` with the neural beat and downbeat tracker when its
/// models are installed intact in the model store `store` (the records of
/// `registry`: "beat-this-mel" with "beat-this", else "beat-this-small").
/// Yields nothing, and leaves the analysis untouched, without a store or
/// without those models, and `Damaged` when one of them is in the store but
/// damaged (the user has a model to mend); every check hashes a
/// model file, and loading hashes it again. The analysis changes only when
/// the tracked tempo agrees with its own (`Merged`). Errors: a model that
/// cannot be loaded or run (`Ml`), or whose answer lacks an output or has
/// the wrong size (`NoOutput`, `Shape`).
[[nodiscard]] Refinement refine(core::SongAnalysis& analysis, const audio::AudioData& audio,
                                Policy policy, const ml::Registry& registry,
                                const std::optional<ml::ModelStore>& store);

/// Whether a tracked tempo `tracker_bpm` reads the same grid as the
/// analysis tempo `analysis_bpm`: both positive and their ratio within
/// 1/1.05 to 1.05, both ends included.
[[nodiscard]] bool tempos_agree(double tracker_bpm, double analysis_bpm) noexcept;

/// What a tracked `meter` does to `analysis` (of the song `audio`): too few
/// beats for a tempo, a tempo that disagrees, or merged by `policy` with
/// the repeated spans found again on the new grid.
[[nodiscard]] Applied settle(core::SongAnalysis& analysis, const audio::AudioData& audio,
                             const Meter& meter, Policy policy);

} // namespace tavelark::meter
