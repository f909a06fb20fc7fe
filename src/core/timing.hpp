#pragma once

// Time on a song's timeline: the total order of floats that every stable sort
// of times uses (a strict order even where a NaN slipped in), and the tempo map
// of a difficulty.

#include <bit>
#include <cstdint>
#include <expected>
#include <vector>

namespace tavelark::core {

/// The IEEE total order of 64-bit floats: -NaN < -inf < ... < -0 < +0 < ...
/// < inf < NaN. Used by the stable sorts of tracks, tempo maps and charts.
[[nodiscard]] constexpr bool total_order_less(double a, double b) noexcept {
    const auto key = [](double x) {
        auto bits = std::bit_cast<std::int64_t>(x);
        // Negative values count down from the sign bit; flip their magnitude
        // bits so that a plain integer comparison orders them.
        bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
        return bits;
    };
    return key(a) < key(b);
}

/// One tempo change: from `time` (seconds on the song's timeline) on, the
/// song runs at `bpm` beats per minute.
struct TempoChange {
    double time = 0.0;
    double bpm = 0.0;
};

/// Why `TempoMap::from_changes` refused its changes. Never shown to users:
/// callers only test for failure and fall back to the song's tempo.
struct TempoMapError {
    enum class Kind : std::uint8_t { Empty, InvalidBpm, InvalidChangeTime };
    Kind kind = Kind::Empty;
    double value = 0.0; ///< the offending bpm or time
};

/// Tempo changes sorted by time, with the beats elapsed from the first
/// change at each change.
class TempoMap {
public:
    /// Validates and sorts `changes`: refuses an empty list, then for each
    /// change in input order a bpm that is not finite or not above 0, then a
    /// time that is not finite. Sorting is stable by time (total order).
    [[nodiscard]] static std::expected<TempoMap, TempoMapError>
    from_changes(std::vector<TempoChange> changes);

    /// Builds the beat index without validating. When two neighbours are out
    /// of time order (a NaN counts as out of order) `change_beats` is empty.
    [[nodiscard]] static TempoMap indexed(std::vector<TempoChange> changes);

    [[nodiscard]] const std::vector<TempoChange>& changes() const noexcept { return changes_; }

    /// Beats elapsed from the first change to each change (entry 0 is 0);
    /// empty when the changes were out of time order.
    [[nodiscard]] const std::vector<double>& change_beats() const noexcept { return change_beats_; }

private:
    TempoMap(std::vector<TempoChange> changes, std::vector<double> change_beats)
        : changes_(std::move(changes)), change_beats_(std::move(change_beats)) {}

    std::vector<TempoChange> changes_;
    std::vector<double> change_beats_;
};

} // namespace tavelark::core
