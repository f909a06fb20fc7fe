#pragma once

// The questions chart designers ask of recorded play, each one or two SQL
// queries over the telemetry store plus a little arithmetic: which notes of
// a chart version are missed far more than the rest, whether strums reach
// the engine and do nothing, whether a device lands early or late, how hit
// offsets are spread, what missed notes have in common musically, how
// generator versions compare, which sessions lost events, and the totals of
// one session.
//
// Recorded play is evidence only when a person played: every query that
// pools sessions carries "s.autopilot = 0 AND s.practice = 0". Only
// `incomplete_sessions` and `summary` look at every session. Every value is
// bound; the only text assembled at run time is a constant condition and
// parameter numbers. Any query error, and any column that does not fit its
// field, fails the whole analytic with the store's `Error` (no partial
// list); an empty result is not an error.

#include "telemetry/error.hpp"
#include "telemetry/model.hpp"
#include "telemetry/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelark::telemetry::analytics {

/// An optional narrowing of the pooled sessions; an absent value lets every
/// session through.
struct SessionFilter {
    /// The roster player id (`s.player_id`).
    std::optional<std::int64_t> player_id = std::nullopt;
    /// The difficulty index, 0 to 3 (`s.difficulty`).
    std::optional<std::uint8_t> difficulty = std::nullopt;
    /// Sessions that started at or after this Unix millisecond stamp.
    std::optional<std::int64_t> since_ms = std::nullopt;

    /// The three conditions, each on its own line beginning "  AND", each
    /// with one parameter used twice: the player at `?first`, the
    /// difficulty at `?first + 1`, the since stamp at `?first + 2`.
    [[nodiscard]] static std::string sql(int first);
};

/// One chart note as the players met it.
struct NoteQuality {
    std::uint32_t note_index = 0;
    /// Hits plus misses.
    std::uint32_t plays = 0;
    /// Overstrums recorded against the note.
    std::uint32_t overstrums = 0;
    /// Hits / max(plays, 1).
    double hit_rate = 0.0;
    /// Median hit offset, milliseconds (negative: early).
    double median_ms = 0.0;
    /// The 90th minus the 10th percentile of the hit offsets, milliseconds.
    double spread_ms = 0.0;

    friend bool operator==(const NoteQuality&, const NoteQuality&) = default;
};

/// The strums of one input device, and those that judged nothing.
struct OrphanRow {
    InputDevice device = InputDevice::Unknown;
    std::uint32_t strums = 0;
    /// Strums none of whose next three events was a hit or an overstrum.
    std::uint32_t orphans = 0;

    friend bool operator==(const OrphanRow&, const OrphanRow&) = default;
};

/// The hits of one device at one input offset.
struct CalibrationRow {
    InputDevice device = InputDevice::Unknown;
    /// The sessions' input offset, milliseconds; none when they recorded
    /// none.
    std::optional<float> input_offset_ms;
    std::uint32_t hits = 0;
    /// The median hit offset, milliseconds: the upper middle value for an
    /// even count.
    double median_ms = 0.0;

    friend bool operator==(const CalibrationRow&, const CalibrationRow&) = default;
};

/// One musical group of judged notes.
struct ContextBucket {
    std::string label;
    std::uint32_t judged = 0;
    /// Misses / max(judged, 1).
    double miss_rate = 0.0;
    /// Mean absolute offset, milliseconds; a judged note without an offset
    /// counts as 0.
    double mean_abs_ms = 0.0;

    friend bool operator==(const ContextBucket&, const ContextBucket&) = default;
};

/// The judged notes of one generator version.
struct GeneratorRow {
    /// None for sessions that recorded no generator version.
    std::optional<std::string> version;
    std::uint32_t sessions = 0;
    std::uint32_t judged = 0;
    /// Misses / max(judged, 1).
    double miss_rate = 0.0;
    /// Mean absolute offset, milliseconds; a judged note without an offset
    /// counts as 0.
    double mean_abs_ms = 0.0;
    /// The share of judged notes played in completed sessions.
    double completed_share = 0.0;

    friend bool operator==(const GeneratorRow&, const GeneratorRow&) = default;
};

/// The totals of one session.
struct SessionSummary {
    std::uint32_t judged = 0;
    std::uint32_t perfect = 0;
    std::uint32_t great = 0;
    /// Hits rated good, rated a miss, or not rated.
    std::uint32_t good = 0;
    std::uint32_t misses = 0;
    std::uint32_t overstrums = 0;
    /// The longest run of hits that no miss or overstrum broke.
    std::uint32_t longest_streak = 0;
    std::uint32_t sustains_held = 0;
    std::uint32_t sustains_dropped = 0;
    std::uint32_t hype_activations = 0;
    /// Mean offset of the hits that carry one, microseconds, truncated; 0
    /// without such hits or when the mean does not fit.
    std::int32_t mean_offset_us = 0;
    bool failed = false;

    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

/// (lower edge of the bucket in milliseconds, hits in it).
using HistogramBin = std::pair<std::int32_t, std::uint32_t>;

/// (uid, dropped events) of a session that lost events.
using IncompleteSession = std::pair<std::string, std::uint32_t>;

/// The notes of one chart version and difficulty that were played (hit or
/// missed) at least `min_plays` times in the pooled sessions, in ascending
/// note index. Errors: `Sqlite`.
[[nodiscard]] std::expected<std::vector<NoteQuality>, Error>
note_quality(Store& store, std::string_view chart_hash, std::uint8_t difficulty,
             std::uint32_t min_plays, const SessionFilter& filter);

/// `note_quality`'s notes hit at most `max_hit_rate` of the time, worst
/// first: by hit rate ascending, then by plays descending, then in note
/// order; at most `limit` of them. Errors: `Sqlite`.
[[nodiscard]] std::expected<std::vector<NoteQuality>, Error>
problem_notes(Store& store, std::string_view chart_hash, std::uint8_t difficulty,
              std::uint32_t min_plays, std::uint64_t limit, const SessionFilter& filter,
              double max_hit_rate);

/// Per input device of the pooled sessions, its strums and the strums none
/// of whose next three events (by sequence) was a hit or an overstrum, in
/// the database's order of the groups. Errors: `Sqlite`.
[[nodiscard]] std::expected<std::vector<OrphanRow>, Error> orphan_strums(Store& store);

/// Per input device and input offset of the pooled sessions (of `player_id`
/// when given) with at least `min_hits` hits that carry an offset: the
/// count and the median offset, the database finding the one middle value
/// of each group. In the database's order of the groups. Errors: `Sqlite`.
[[nodiscard]] std::expected<std::vector<CalibrationRow>, Error>
calibration_bias(Store& store, std::optional<std::int64_t> player_id, std::uint32_t min_hits);

/// The hit offsets of the pooled sessions (of `chart_hash` when given) in
/// buckets of `width_ms` milliseconds (0 counts as 1), ascending. Offsets
/// are divided toward zero, so the bucket at 0 reaches from one width early
/// to one width late, both open. Errors: `Sqlite`, also for a lower edge
/// outside the signed 32-bit range.
[[nodiscard]] std::expected<std::vector<HistogramBin>, Error>
timing_histogram(Store& store, const std::optional<std::string>& chart_hash, std::uint32_t width_ms,
                 const SessionFilter& filter);

/// The judged notes of the pooled sessions that match `condition`, a
/// constant SQL condition over the note context `c` whose own parameters
/// are ?3 onwards, bound to `extra` in order; the filter takes the numbers
/// after them. None when fewer than `min_judged` notes match. Errors:
/// `Sqlite`.
[[nodiscard]] std::expected<std::optional<ContextBucket>, Error>
bucket(Store& store, std::string_view label, std::string_view condition,
       std::span<const std::int64_t> extra, std::uint32_t min_judged, const SessionFilter& filter);

/// The ten musical groups in a fixed order (five onset bands, on and off
/// the beat, on a downbeat, in a repeated span and heard once), each kept
/// when `bucket` returns it. The groups overlap. Errors: the first failing
/// group's.
[[nodiscard]] std::expected<std::vector<ContextBucket>, Error>
misses_by_context(Store& store, std::uint32_t min_judged, const SessionFilter& filter);

/// Per generator version of the pooled sessions of `difficulty` (and
/// `genre` when given), most sessions first; sessions without a version
/// form one row. Errors: `Sqlite`.
[[nodiscard]] std::expected<std::vector<GeneratorRow>, Error>
generator_comparison(Store& store, const std::optional<std::string>& genre,
                     std::uint8_t difficulty);

/// Every session whose recording lost events, newest first, autopilot and
/// practice sessions included. Errors: `Sqlite`.
[[nodiscard]] std::expected<std::vector<IncompleteSession>, Error>
incomplete_sessions(Store& store);

/// The totals of one session's events; all zeros for an unknown session.
/// Errors: those of `Store::events`.
[[nodiscard]] std::expected<SessionSummary, Error> summary(Store& store, std::int64_t session_id);

} // namespace tavelark::telemetry::analytics
