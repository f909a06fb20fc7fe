#pragma once

// A chart's beat grid, the "grid" block of the chart file: the beat and
// downbeat times as read and written, their rounding to 0.1 ms, snapping a time
// onto the grid's subdivisions, and the tempo map the beats imply.

#include "core/timing.hpp"

#include <optional>
#include <vector>

namespace tavelark::core::json {
class Reader;
class Writer;
} // namespace tavelark::core::json

namespace tavelark::chart {

/// The beat and downbeat times a chart carries in its "grid" block, in
/// seconds on the song's timeline. A grid read from a file holds exactly
/// what the file says; validation judges it.
struct BeatGrid {
    /// Beat times, expected ascending.
    std::vector<double> beats;
    /// Bar-opening beats; empty when the grid marks no bars.
    std::vector<double> downbeats;

    /// Drops non-finite values, rounds each to 0.1 ms and drops a value
    /// equal to the one kept just before it. Nothing is sorted; no downbeats.
    [[nodiscard]] static BeatGrid from_beats(const std::vector<double>& beats);

    /// The grid with its downbeats replaced by the candidates (rounded to
    /// 0.1 ms) that lie within 0.1 ms of a beat, ascending, without repeats.
    /// The former downbeats are dropped even when no candidate is kept.
    [[nodiscard]] BeatGrid with_downbeats(const std::vector<double>& candidates) &&;

    /// The downbeats when there are any, else every fourth beat from the
    /// first.
    [[nodiscard]] std::vector<double> bar_starts() const;

    /// Snaps `t` to the nearest beat, half, quarter or eighth of a beat
    /// (tried in that order) that lies within `tolerance` and half the
    /// spacing; `t` unchanged when none does. Nothing when the grid has
    /// fewer than two beats or does not rise strictly.
    [[nodiscard]] std::optional<double> quantize(double t, double tolerance) const;
    /// The grid point `quantize` snaps `t` to, or nothing when no level lies
    /// close enough (where `quantize` hands back `t` itself) or the grid
    /// cannot snap at all.
    [[nodiscard]] std::optional<double> snap(double t, double tolerance) const;

    /// One tempo change per pair of neighbouring beats (60 / interval bpm
    /// from the earlier beat on). Nothing when the grid has fewer than two
    /// beats, does not rise strictly, or the tempo map refuses the changes.
    [[nodiscard]] std::optional<core::TempoMap> tempo_map() const;

    friend bool operator==(const BeatGrid&, const BeatGrid&) = default;
};

/// Rounds seconds to 0.1 ms the way every grid does: round(x / 1e-4) / 10000,
/// halves away from zero.
[[nodiscard]] double round_to_tenth_ms(double seconds) noexcept;

/// The "grid" block: `beats` required, `downbeats` empty when missing.
bool read_json(core::json::Reader& r, BeatGrid& grid);
/// `beats` always, `downbeats` only when not empty.
void write_json(core::json::Writer& w, const BeatGrid& grid);

} // namespace tavelark::chart
