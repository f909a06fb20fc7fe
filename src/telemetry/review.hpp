#pragma once

// Reviewing one chart difficulty by the play it received: the recorded
// sessions of this chart version are measured per section of four bars
// (accuracy, timing spread, dropped sustains, overstrums), and clear
// problems become design directives. Shared by `review` and `dossier`.
//
// The directives file is a pretty JSON array of directive objects, no final
// newline; each object's members, in this order:
//
//   title, artist, difficulty, chart_hash   texts naming the chart version
//   bars              [first bar, end bar]; left out for the whole chart
//   problem           "low_accuracy", "dropped_sustains", "sloppy_timing",
//                     "trivially_mastered"
//   evidence          {sessions, accuracy, stddev_ms, dropped_sustains:
//                     [sustains, dropped] (left out when absent)}
//   recommend         the problem's recommendations, in order
//   constraints       ["preserve_musical_identity", "stay_playable"]

#include "core/json.hpp"
#include "core/note.hpp"
#include "core/session_log.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelark::telemetry::review {

/// One recorded play of one chart difficulty, in the form of the older
/// per-session logs whatever it was recorded in.
struct Session {
    core::SessionHeader header;
    /// The session's lines in recorded order.
    std::vector<core::NoteLine> lines;
};

/// The thresholds of one review. Both commands use these values; only
/// `min_sessions` comes from the command line.
struct ReviewSettings {
    /// Used sessions needed before any directive is drawn.
    std::uint64_t min_sessions = 3;
    /// A section below this accuracy (hits over judged notes) is a problem.
    double accuracy_floor = 0.75;
    /// A section whose timing spread exceeds this is a problem.
    double spread_limit_ms = 45.0;
    /// Share of dropped sustains that is a problem (with at least two sustains).
    double dropped_share = 0.5;
    /// Whole-chart accuracy at or above which the chart is too easy...
    double mastered_accuracy = 0.995;
    /// ...together with a whole-chart spread at or below this.
    double mastered_spread_ms = 15.0;
    /// Judged notes a section, or the whole chart, needs before it is judged.
    std::uint64_t min_judged = 6;
    /// Bars per section; 0 counts as 1.
    std::uint32_t bars_per_section = 4;
};

/// The figures of one section of the chart.
struct SectionRow {
    /// Bars counted from 0 at the chart's offset; `end_bar` exclusive.
    std::uint32_t first_bar = 0;
    std::uint32_t end_bar = 0;
    /// The section's span in seconds.
    double start_s = 0.0;
    double end_s = 0.0;
    /// Hits plus misses.
    std::uint64_t judged = 0;
    /// Hits over judged notes, 0..1; 0 without judged notes.
    double accuracy = 0.0;
    /// Mean and population standard deviation of the hits' timing offsets;
    /// 0 without hits, the spread 0 below two hits.
    double mean_ms = 0.0;
    double spread_ms = 0.0;
    std::uint64_t sustains = 0;
    /// Sustains not held to their end.
    std::uint64_t dropped = 0;
    std::uint64_t overstrums = 0;
};

/// What a directive is about.
enum class Problem : std::uint8_t { LowAccuracy, DroppedSustains, SloppyTiming, TriviallyMastered };

/// The problem's name as files and reports write it ("low_accuracy", ...).
[[nodiscard]] std::string_view problem_name(Problem problem) noexcept;

/// The recommendations of a problem, in order: low_accuracy "reduce_density",
/// "simplify_movement"; dropped_sustains "revisit_sustains"; sloppy_timing
/// "steady_the_rhythm", "simplify_movement"; trivially_mastered
/// "raise_challenge".
[[nodiscard]] std::span<const std::string_view> recommendations(Problem problem) noexcept;

/// The constraints every directive carries: "preserve_musical_identity",
/// "stay_playable".
[[nodiscard]] std::span<const std::string_view> directive_constraints() noexcept;

/// What a directive rests on.
struct DirectiveEvidence {
    /// Used sessions of this chart version.
    std::uint64_t sessions = 0;
    /// Hits over judged notes of the section (of the whole chart).
    double accuracy = 0.0;
    /// Timing spread of those hits, milliseconds.
    double stddev_ms = 0.0;
    /// (sustains, dropped) of the section, when it has sustains.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> dropped_sustains;
};

/// One chart-design recommendation drawn from recorded play.
struct Directive {
    std::string title;
    std::string artist;
    /// Lower-case difficulty name.
    std::string difficulty;
    std::string chart_hash;
    /// (first bar, end bar) of the section; none for the whole chart.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> bars;
    Problem problem = Problem::LowAccuracy;
    DirectiveEvidence evidence;
};

/// The result of one review.
struct Review {
    /// The last fun rating of each used session that has one.
    std::vector<std::uint8_t> fun;
    /// The last verdict against the parent version of each used session that has one.
    std::vector<std::string> versus;
    /// Every comment of the used sessions, in order.
    std::vector<std::string> comments;
    /// One row per section that a counted line fell in, ascending.
    std::vector<SectionRow> sections;
    std::vector<Directive> directives;
    /// Sessions of this chart version that count.
    std::uint64_t used = 0;
    /// Sessions of another chart version.
    std::uint64_t stale = 0;
    /// Autopilot sessions of this chart version left out.
    std::uint64_t autopilot_excluded = 0;
};

/// Reviews `sessions` against the chart version `chart_hash` whose note
/// events are `events`. A bar lasts 240 / bpm seconds, the tempo clamped to
/// 20..400; bars count from `offset_s` (a note before it is in bar 0). A
/// line naming a note index past `events` counts nowhere. Directives are
/// drawn only when at least `settings.min_sessions` sessions are used:
/// per judged section the first of low accuracy, dropped sustains and
/// sloppy timing that holds, else, when no section gave one, a trivially
/// mastered whole chart. Never fails.
[[nodiscard]] Review review(std::span<const core::NoteEvent> events, std::string_view chart_hash,
                            std::span<const Session> sessions, bool include_autopilot, double bpm,
                            double offset_s, const ReviewSettings& settings);

/// Whether the session judged at least as many notes (hit and miss lines,
/// whatever their note index) as its header's `notes_total`, which must not
/// be 0.
[[nodiscard]] bool is_complete(const Session& session) noexcept;

/// One directive as an object of the directives file.
void write_json(core::json::Writer& w, const Directive& directive);

/// The directives file's text: the pretty JSON array, no final newline.
[[nodiscard]] std::string directives_json(std::span<const Directive> directives);

} // namespace tavelark::telemetry::review
