#include "chart/grid.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tavelark::chart {
namespace {

// A downbeat counts as lying on a beat within this distance.
constexpr double downbeat_tolerance_s = 1e-4;

bool rises_strictly(const std::vector<double>& beats) {
    for (std::size_t i = 1; i < beats.size(); ++i) {
        if (!(beats[i] > beats[i - 1])) {
            return false;
        }
    }
    return true;
}

} // namespace

double round_to_tenth_ms(double seconds) noexcept {
    // A division by 1e-4 rather than a multiplication by 10000: the two
    // differ in the last bit for some inputs, and stored grids depend on it.
    return std::round(seconds / 1e-4) / 10000.0;
}

BeatGrid BeatGrid::from_beats(const std::vector<double>& beats) {
    BeatGrid grid;
    grid.beats.reserve(beats.size());
    for (const double beat : beats) {
        if (!std::isfinite(beat)) {
            continue;
        }
        const double r = round_to_tenth_ms(beat);
        if (!grid.beats.empty() && grid.beats.back() == r) {
            continue;
        }
        grid.beats.push_back(r);
    }
    return grid;
}

BeatGrid BeatGrid::with_downbeats(const std::vector<double>& candidates) && {
    std::vector<double> kept;
    for (const double candidate : candidates) {
        if (!std::isfinite(candidate)) {
            continue;
        }
        const double r = round_to_tenth_ms(candidate);
        const auto it = std::lower_bound(beats.begin(), beats.end(), r);
        const bool near_next = it != beats.end() && std::fabs(*it - r) <= downbeat_tolerance_s;
        const bool near_previous =
            it != beats.begin() && std::fabs(*(it - 1) - r) <= downbeat_tolerance_s;
        if (near_next || near_previous) {
            kept.push_back(r);
        }
    }
    std::stable_sort(kept.begin(), kept.end(), core::total_order_less);
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    downbeats = std::move(kept);
    return std::move(*this);
}

std::vector<double> BeatGrid::bar_starts() const {
    if (!downbeats.empty()) {
        return downbeats;
    }
    std::vector<double> starts;
    for (std::size_t i = 0; i < beats.size(); i += 4) {
        starts.push_back(beats[i]);
    }
    return starts;
}

namespace {

// The interval search and level walk of `quantize` on a grid of at least two
// strictly rising beats: nothing when the interval has no length, else the
// point of the first level that answers, or nothing inside when none does.
std::optional<std::optional<double>> snap_levels(const std::vector<double>& beats, double t,
                                                 double tolerance) {
    const std::size_t n = beats.size();
    // The interval holding t: an exact match, else the last beat before t,
    // else the first interval; past the last beat the last interval.
    const auto it = std::lower_bound(beats.begin(), beats.end(), t, core::total_order_less);
    std::size_t position = static_cast<std::size_t>(it - beats.begin());
    const bool exact = it != beats.end() && !core::total_order_less(t, *it);
    if (!exact) {
        position = position == 0 ? 0 : position - 1;
    }
    position = std::min(position, n - 2);
    const double b0 = beats[position];
    const double step = beats[position + 1] - b0;
    if (!(step > 0.0)) {
        return std::nullopt;
    }
    constexpr std::array<double, 4> divisions{1.0, 0.5, 0.25, 0.125};
    for (const double division : divisions) {
        const double s = step * division;
        const double q = b0 + s * std::round((t - b0) / s);
        // A NaN tolerance sets no bound of its own.
        const double limit = std::isnan(tolerance) ? s * 0.5 : std::min(tolerance, s * 0.5);
        if (std::fabs(q - t) <= limit) {
            return std::optional<double>(q);
        }
    }
    return std::optional<double>();
}

} // namespace

std::optional<double> BeatGrid::quantize(double t, double tolerance) const {
    if (beats.size() < 2 || !rises_strictly(beats)) {
        return std::nullopt;
    }
    const auto point = snap_levels(beats, t, tolerance);
    if (!point) {
        return std::nullopt;
    }
    return point->value_or(t);
}

std::optional<double> BeatGrid::snap(double t, double tolerance) const {
    if (beats.size() < 2 || !rises_strictly(beats)) {
        return std::nullopt;
    }
    return snap_levels(beats, t, tolerance).value_or(std::nullopt);
}

std::optional<core::TempoMap> BeatGrid::tempo_map() const {
    if (beats.size() < 2 || !rises_strictly(beats)) {
        return std::nullopt;
    }
    std::vector<core::TempoChange> changes;
    changes.reserve(beats.size() - 1);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        changes.push_back({beats[i - 1], 60.0 / (beats[i] - beats[i - 1])});
    }
    auto map = core::TempoMap::from_changes(std::move(changes));
    if (!map) {
        return std::nullopt;
    }
    return std::move(*map);
}

bool read_json(core::json::Reader& r, BeatGrid& grid) {
    return r.record("BeatGrid", [&](core::json::Fields& f) {
        f.required("beats", grid.beats);
        f.optional("downbeats", grid.downbeats);
    });
}

void write_json(core::json::Writer& w, const BeatGrid& grid) {
    w.begin_object();
    w.field("beats", grid.beats);
    if (!grid.downbeats.empty()) {
        w.field("downbeats", grid.downbeats);
    }
    w.end_object();
}

} // namespace tavelark::chart
