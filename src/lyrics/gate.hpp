#pragma once

// The confidence gate: how far an alignment can be trusted. It compares
// the aligned line starts with the lyrics' line stamps, names the relation
// in a `Verdict`, demotes words whose timing is implausible to estimated,
// moves lines that contradict trusted stamps back onto them, respreads the
// estimated words, drops the lines outside the sung audio and reports it
// all in a `GateReport`.

#include "lyrics/evidence.hpp"
#include "lyrics/transcript.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavelark::lyrics {

struct Alignment;
struct WarpResult;

/// The cases of `Verdict`, each with its own data.
namespace verdict {
/// No stamped line with heard words to compare.
struct NoReference {
    friend bool operator==(const NoReference&, const NoReference&) = default;
};
/// The aligned starts agree with the stamps.
struct SameMaster {
    friend bool operator==(const SameMaster&, const SameMaster&) = default;
};
/// They agree up to a constant shift.
struct ShiftedMaster {
    /// Seconds, the median difference (aligned start - stamp).
    double offset_s = 0.0;
    friend bool operator==(const ShiftedMaster&, const ShiftedMaster&) = default;
};
/// The stamps belong to another edit of the song.
struct DifferentEdit {
    friend bool operator==(const DifferentEdit&, const DifferentEdit&) = default;
};
/// No agreement and no other explanation, or no acoustic evidence.
struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
};
/// The stamps agree after a time warp: audio time = offset_s + scale x stamp.
struct Stretched {
    /// Audio seconds per stamp second.
    double scale = 1.0;
    /// Seconds.
    double offset_s = 0.0;
    friend bool operator==(const Stretched&, const Stretched&) = default;
};
} // namespace verdict

/// How the aligned line starts relate to the lyrics' line stamps. The
/// variant's index (0 to 5) is the verdict's index in the file and in the
/// ranking of results.
using Verdict = std::variant<verdict::NoReference, verdict::SameMaster, verdict::ShiftedMaster,
                             verdict::DifferentEdit, verdict::Failed, verdict::Stretched>;

/// The confidence gate's report.
struct GateReport {
    /// How the aligned line starts relate to the stamps.
    Verdict verdict{};
    /// Lines whose start was compared with their stamp.
    std::uint64_t lines_compared = 0;
    /// Share of compared lines within 1.5 s of the median difference.
    std::optional<float> consensus{};
    /// Median of (aligned line start - stamp), seconds.
    std::optional<double> median_delta_s{};
    /// Median absolute deviation of those differences, seconds.
    std::optional<double> mad_s{};
    /// Words the gate demoted to estimated.
    std::uint64_t words_estimated = 0;
    /// Lines placed by the gate's line fallback, less the removed unsung ones.
    std::uint64_t lines_fallen_back = 0;
    /// Lines removed because they lie outside the sung audio.
    std::uint64_t lines_unsung = 0;
    /// Letters per second of the acoustic evidence, when evidence was given.
    std::optional<float> letters_per_s{};

    friend bool operator==(const GateReport&, const GateReport&) = default;
};

/// The gate's fixed settings; the alignment job and the corpus evaluation
/// pass these defaults.
struct GateSettings {
    /// A word longer than this (seconds) is demoted.
    double max_word_s = 5.0;
    /// Frames added to a word's letter count in the squeezed-word test.
    std::uint64_t extra_frames = 0;
    /// A gap inside a line longer than this (seconds) demotes the rest of
    /// the line.
    double max_gap_s = 2.0;
    /// A median difference beyond this (seconds) makes a shifted master.
    double shift_s = 1.5;
    /// Tolerance of agreement (seconds) for the consensus and the fallback.
    double agree_s = 1.5;
    /// Largest median residual (seconds) of a steady drift.
    double drift_resid_s = 0.75;
    /// Stamps past the song's end by more than this (seconds) make a
    /// different edit.
    double past_end_s = 2.0;
    /// Share of the song before which the stamps end too early ...
    double early_share = 0.5;
    /// ... when they end more than this (seconds) before the song's end.
    double early_gap_s = 60.0;
    /// Least total drift (seconds) over the stamped range for a drift.
    double drift_min_s = 2.5;
    /// Words whose confidence is below this are demoted; 0 switches it off.
    float min_conf = 0.0F;
    /// A line with a larger share of estimated words falls back.
    float max_estimated_share = 0.3F;
    /// Less evidence than this (letters per second) turns a trusting
    /// verdict into failed.
    float min_letters_per_s = 1.0F;
    /// A consensus at or below this cannot support a master verdict.
    float min_consensus = 0.5F;
};

/// One compared line: its stamp and (aligned start - stamp), seconds.
struct StampPair {
    double stamp = 0.0;
    double delta = 0.0;
};

/// What the stamp-versus-start pairs say: the first fields of a report.
/// The three statistics are absent together.
struct Judgement {
    std::optional<double> median_delta_s{};
    std::optional<double> mad_s{};
    Verdict verdict{};
    std::optional<float> consensus{};

    friend bool operator==(const Judgement&, const Judgement&) = default;
};

/// The element at index count / 2 of `values` sorted in the total order of
/// floats (the upper median); 0 for no values.
[[nodiscard]] double upper_median(std::vector<double> values);

/// Judges (stamp, difference) pairs against a song of `length_s` seconds
/// (+inf switches the length tests off): no pairs give `NoReference`; a
/// largest stamp past the end by more than `past_end_s`, or stamps ending
/// before `early_share` of a finite song and more than `early_gap_s` before
/// its end, a `DifferentEdit` without statistics. Otherwise, with the
/// median, the MAD and the consensus (share within `agree_s` of the
/// median): a steady drift over at least 4 pairs is a `DifferentEdit`; a
/// consensus at or below `min_consensus` a `DifferentEdit` when the stamps
/// end more than `early_gap_s` before a finite end, else `Failed`; then a
/// `ShiftedMaster` when |median| > `shift_s`, else a `SameMaster`.
[[nodiscard]] Judgement verdict_of(std::span<const StampPair> pairs, const GateSettings& settings,
                                   double length_s);

/// Judges `alignment` against the stamps of `transcript` (or of the warp
/// result's reference transcript when there is one) and cleans it up in
/// place: the warp result's unsung lines are emptied of evidence and
/// finally removed, a warp turns a master verdict into `Stretched`, too
/// little evidence (`letters_per_s` below the least, or NaN) turns it into
/// `Failed` and demotes every word, implausible words (after a gap, too
/// long, squeezed to a frame per letter, too unsure) are demoted, lines
/// that contradict trusted stamps or hold too many estimated words fall
/// back to line level, and estimated words are spread over the room their
/// neighbours leave. `sound_end_s` is where the song's sound ends. The
/// report is stored in `alignment.gate` and returned. Cannot fail.
GateReport gate(Alignment& alignment, const Transcript& transcript,
                const std::optional<Evidence>& evidence, const std::optional<WarpResult>& warp,
                const GateSettings& settings, double sound_end_s);

} // namespace tavelark::lyrics
