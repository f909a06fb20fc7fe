#pragma once

#include "audio/decode.hpp"
#include "core/music.hpp"

#include <cstdint>
#include <expected>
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
    };
    Kind kind = Kind::Ml;
    std::string detail;
    std::string model;
    std::string output;
    std::string shape;
    std::string expected;

    /// The error's text: the model error, "`{}` returned `{}` with shape {};
    /// expected {}" or "`{}` returned no `{}` output".
    [[nodiscard]] std::string message() const;
};

/// What `refine` yields: nothing when the tracker could not run, else its outcome.
using Refinement = std::optional<std::expected<Applied, MeterError>>;

/// Refines `analysis` with the neural beat and downbeat tracker when its
/// models are installed and usable. Yields nothing, and leaves the analysis
/// untouched, when they are not.
///
/// This build carries no inference runtime, so no tracker model can ever be
/// loaded here: `refine` always yields nothing, which is what every machine
/// without the tracker's models sees.
[[nodiscard]] Refinement refine(core::SongAnalysis& analysis, const audio::AudioData& audio,
                                Policy policy);

} // namespace tavelark::meter
