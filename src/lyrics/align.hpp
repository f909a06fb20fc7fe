#pragma once

// The lyric line aligner: the free CTC pass over a whole song, the word
// placement from its letter spans, the re-alignment inside windows around
// the lyrics' line stamps (the anchoring, with the time relation it learns
// between stamps and audio) and the statistics of the result.

#include "audio/decode.hpp"
#include "lyrics/ctc.hpp"
#include "lyrics/emissions.hpp"
#include "lyrics/evidence.hpp"
#include "lyrics/transcript.hpp"
#include "lyrics/words.hpp"
#include "ml/error.hpp"
#include "ml/runtime.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavelark::lyrics {

/// A transcript with some stamps removed (and possibly the others
/// retimed), and the indices (ascending) of the lines whose stamps were
/// removed.
struct Trimmed {
    Transcript transcript;
    std::vector<std::size_t> unsung;

    friend bool operator==(const Trimmed&, const Trimmed&) = default;
};

/// A linear time relation: stamp t lies at `offset_s` + `scale` x t seconds
/// of the audio.
struct Warp {
    /// Audio seconds per stamp second.
    double scale = 1.0;
    /// Seconds.
    double offset_s = 0.0;

    /// A copy of `transcript` whose every stamp t becomes `offset_s` + `scale`
    /// x t, except that a stamp mapped before 0 s or later than 0.5 s before
    /// `sound_end_s` is removed and its line counted as unsung.
    [[nodiscard]] Trimmed retime(const Transcript& transcript, double sound_end_s) const;

    friend bool operator==(const Warp&, const Warp&) = default;
};

/// What the anchoring learnt about the stamps.
struct WarpResult {
    /// Absent when the stamps match the audio up to a shift.
    std::optional<Warp> warp;
    /// The reference transcript of the anchored passes: the lyrics' own,
    /// without the stamps of unsung lines and, with a warp, with the other
    /// stamps retimed through it.
    Transcript transcript;
    /// Indices (ascending) of the lines whose stamp fell outside the sung
    /// audio.
    std::vector<std::size_t> unsung;

    friend bool operator==(const WarpResult&, const WarpResult&) = default;
};

/// Aligned lines from `spans`, one per token of `transcript.tokens()`: each
/// word with tokens takes its letters' spans (after the separator before
/// it), with letter times at 0.02 s per frame and a confidence that is the
/// geometric mean of its spans' (each at least 0.000001). Words without
/// tokens are estimated: a run of them shares the gap its heard neighbours
/// leave, 0.3 s each at an open end of the song, and all at 0 when no word
/// was heard. Each line spans its first word's start to its last word's
/// end. Spans missing at the end of the list (a broken caller) leave their
/// words estimated.
[[nodiscard]] std::vector<AlignedLine> place(const Transcript& transcript,
                                             std::span<const TokenSpan> spans);

/// The anchoring's settings; absent settings switch anchoring off.
struct AnchorSettings {
    /// Window radius (seconds) when no shift between stamps and audio is
    /// known; the alignment job uses 4.0.
    double radius_s = 4.0;
    /// Window radius (seconds) once the shift is known.
    double known_radius_s = 1.0;
    /// Least share of stamped lines for the stamps to be used.
    double min_stamped_share = 0.5;
};

/// The settings the alignment job anchors with.
inline constexpr AnchorSettings job_anchor_settings{4.0, 1.0, 0.5};

/// The pass numbers: 1 the free pass, 2 the first anchored pass, 3 the
/// widened pass (or a re-shifted pass after the first), 4 a re-shifted
/// pass after the widened one.
inline constexpr std::uint8_t free_pass = 1;
inline constexpr std::uint8_t first_anchored_pass = 2;
inline constexpr std::uint8_t widened_pass = 3;

/// The median (aligned start - stamp) of the lines that have a stamp and a
/// heard word, when those pairs judge as the same or a shifted master
/// (`verdict_of` with the gate's defaults and no song length); else none.
[[nodiscard]] std::optional<double> shift_from(std::span<const AlignedLine> lines,
                                               const Transcript& transcript);

/// A copy of `transcript` without the stamps that, shifted by `shift_s`,
/// fall before 0 s or later than 0.5 s before `sound_end_s`; the others
/// keep their values.
[[nodiscard]] Trimmed trim_unsung(const Transcript& transcript, double shift_s, double sound_end_s);

/// A fitted warp and the median distance (seconds) of the trusted lines
/// from it.
struct WarpFit {
    Warp warp;
    double residual_s = 0.0;

    friend bool operator==(const WarpFit&, const WarpFit&) = default;
};

/// Fits stamp -> aligned start over at least 8 stamped lines with heard
/// words: of the lines at least as confident as the median, the median
/// pairwise slope and the median offset. None with fewer lines, fewer than
/// 4 trusted ones, a scale outside [0.9, 1.1], a median residual above
/// 2 s, or less than 60 % of the lines inside the sound within 3 s of it.
[[nodiscard]] std::optional<WarpFit> fit_warp(std::span<const AlignedLine> lines,
                                              const Transcript& transcript, double sound_end_s);

/// Whether the stamps can anchor: at least 2 stamped lines making at least
/// `min_stamped_share` of the lines, never decreasing, the last not after
/// `duration_s`.
[[nodiscard]] bool stamps_are_usable(const Transcript& transcript, const AnchorSettings& settings,
                                     double duration_s);

/// The geometric mean confidence (each at least 0.000001) of the heard
/// words that have letter times; 0 when there is none.
[[nodiscard]] double pass_confidence(std::span<const AlignedLine> lines);

/// Whether a pass pressed against its windows: the median of (aligned
/// start - (shift + stamp)) over at least 2 stamped lines with heard words
/// is at least 0.85 x `radius_s` away from 0.
[[nodiscard]] bool window_saturated(std::span<const AlignedLine> lines,
                                    const Transcript& transcript, double shift_s, double radius_s);

/// One window per token of `transcript.tokens()`: the tokens of a line may
/// take the frames from its nearest stamp at or before it (shifted, less
/// the radius) to the next stamp after it (shifted, plus the radius),
/// widened to the right and then to the left when that is too short for
/// the line's letters and separators. Non-finite bounds open the window at
/// that side. None without frames or lines.
[[nodiscard]] std::optional<std::vector<TokenWindow>>
token_windows(const Transcript& transcript, double radius_s, std::size_t frames, double shift_s);

/// Lines placed from a CTC pass confined to `token_windows`; none when
/// there are no windows or no path through them.
[[nodiscard]] std::optional<std::vector<AlignedLine>>
anchored_pass(const Emissions& emissions, std::span<const std::uint8_t> tokens,
              const Transcript& transcript, double shift_s, double radius_s);

/// The kept lines and the pass they came from.
struct Anchored {
    std::vector<AlignedLine> lines;
    std::uint8_t pass = free_pass;
};

/// Re-aligns inside windows around the stamps of `transcript`, starting
/// from the free pass's `free_lines`: first with the known shift's radius
/// (or the unknown one), widened threefold when the pass presses against
/// its windows or loses half the free pass's confidence, then once more
/// around a shift learnt from the anchored lines. `extra_radius_s` widens
/// every radius. Falls back to the free pass whenever a pass yields
/// nothing better. Never fails.
[[nodiscard]] Anchored anchor(const Emissions& emissions, std::span<const std::uint8_t> tokens,
                              const Transcript& transcript, std::span<const AlignedLine> free_lines,
                              const AnchorSettings& settings, double extra_radius_s);

/// Why the line aligner failed.
struct LyricsError {
    enum class Kind : std::uint8_t {
        Model,      ///< ml: the model error's text
        NoWords,    ///< "the lyrics contain no alignable words"
        Alignment,  ///< align: the CTC error's text
        StemLength, ///< song_s, stem_s: "the stem is {:.3} s long where the song is {:.3} s — ..."
    };
    Kind kind = Kind::NoWords;
    ml::MlError ml{};    ///< Model
    AlignError align{};  ///< Alignment
    double song_s = 0.0; ///< StemLength
    double stem_s = 0.0; ///< StemLength

    /// Whether it is the model error `Cancelled`.
    [[nodiscard]] bool is_cancelled() const;
    [[nodiscard]] std::string message() const;
};

/// The lines to keep, how the stamps relate to the audio, and the pass.
struct EmissionAlignment {
    std::vector<AlignedLine> lines;
    std::optional<WarpResult> warp;
    std::uint8_t passes = free_pass;
};

/// The free pass over all of `tokens` and its word placement, then, with
/// `settings`, the anchoring: with a known shift and unsung lines, on the
/// stamps without them; without a shift, on the stamps retimed through a
/// fitted warp; else on the lyrics' own stamps when they are usable.
/// Errors: the free pass's `AlignError` as `Alignment`.
[[nodiscard]] std::expected<EmissionAlignment, LyricsError>
align_emissions(const Emissions& emissions, std::span<const std::uint8_t> tokens,
                const Transcript& transcript, const std::optional<AnchorSettings>& settings,
                double duration_s, double sound_end_s);

/// How the aligned line starts compare with the lyrics' stamps.
struct Deltas {
    std::uint64_t lines_compared = 0;
    /// Upper median of (aligned start - stamp), seconds.
    double median_delta_s = 0.0;
    /// Upper median of the absolute deviations from it, seconds.
    double mad_s = 0.0;

    friend bool operator==(const Deltas&, const Deltas&) = default;
};

/// The statistics of an alignment.
struct AlignStats {
    /// Present when at least one stamped line was compared.
    std::optional<Deltas> deltas;
    std::uint64_t words = 0;
    std::uint64_t words_estimated = 0;
    /// Heard words whose confidence is below 0.5.
    std::uint64_t words_weak = 0;
    /// Emission frames.
    std::uint64_t frames = 0;
    /// Mean confidence of the heard words; 0 without any.
    float mean_conf = 0.0F;

    friend bool operator==(const AlignStats&, const AlignStats&) = default;
};

/// The confidence below which a heard word counts as weak.
inline constexpr float weak_conf = 0.5F;

/// Counts the words of `lines` and compares every line that has a stamp in
/// `transcript` with it.
[[nodiscard]] AlignStats stats(std::span<const AlignedLine> lines, const Transcript& transcript,
                               std::uint64_t frames);

/// The stages of the line aligner, in the order it reports them.
namespace progress {
struct Resampling {
    friend bool operator==(const Resampling&, const Resampling&) = default;
};
/// Emission windows done and in all.
struct Listening {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Listening&, const Listening&) = default;
};
struct Aligning {
    friend bool operator==(const Aligning&, const Aligning&) = default;
};
} // namespace progress

/// One progress report of the line aligner.
using Progress = std::variant<progress::Resampling, progress::Listening, progress::Aligning>;

/// "{model}@sha256:{digest} {engine}": how an alignment names its aligner.
[[nodiscard]] std::string aligner_text(const ml::Loaded& model);

/// What `align_with` found.
struct AlignOutcome {
    AlignStats stats;
    /// The word-level timing, without a gate report.
    Alignment alignment;
    /// How the stamps were related to the audio, when anchoring used a
    /// shift with unsung lines or a warp.
    std::optional<WarpResult> warp;
    /// The emissions' evidence.
    Evidence evidence;
    /// The pass whose lines were kept.
    std::uint8_t passes = free_pass;
};

/// Where a song's sound ends, seconds: the end of its last sample louder
/// than 0.001 in magnitude, or its whole length when none is.
[[nodiscard]] double sound_end_s(const audio::AudioData& song);

/// Aligns `transcript` to the song (or to its vocal stem, which must be as
/// long as the song within 0.015 s): resamples the listened audio to
/// 16 kHz, computes the emissions window by window, aligns (anchored with
/// `settings`) and measures. The song alone gives the length and the sound
/// end. `source` carries the caller's text and separator; the aligner text
/// names the model, its digest and the inference engine. Reports
/// `Resampling`, `Listening` (0 to all windows), `Aligning`; `cancel` is
/// read after resampling, before each window and after the emissions.
/// Errors, checks first: `NoWords`, `StemLength`; then the model's errors
/// (`Cancelled` naming the model) and the free pass's `Alignment`.
[[nodiscard]] std::expected<AlignOutcome, LyricsError>
align_with(const audio::AudioData& song, const audio::AudioData* stem, std::string audio_sha256,
           const Transcript& transcript, Source source, const ml::Runtime& runtime,
           const ml::Loaded& model, const std::optional<AnchorSettings>& settings,
           const std::function<void(const Progress&)>& progress, const std::atomic<bool>& cancel);

} // namespace tavelark::lyrics
