#pragma once

// How the telemetry store behaves after a lifetime of play: a throwaway
// store is filled with synthetic sessions that look like recorded ones,
// the writing is timed, then six typical report queries are timed. Schema
// and query changes are judged on these volumes, never on the game's own
// store: the store path is claimed first, and a path where anything exists
// is refused.
//
// Every run with the same seed writes the same events, notes totals and
// completions; only the session uids differ, because they carry the wall
// clock and the process id.

#include "core/clock.hpp"
#include "core/os_error.hpp"
#include "telemetry/error.hpp"
#include "telemetry/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavelark::telemetry::bench {

/// The seed of every `telemetry bench` run.
inline constexpr std::uint64_t command_seed = 20260920;

/// Events appended to the store in one call, one transaction each.
inline constexpr std::size_t batch_events = 500;

/// The published SplitMix64 output mix: the two multiplications by
/// 0xbf58476d1ce4e5b9 and 0x94d049bb133111eb with the shifts 30, 27 and 31.
[[nodiscard]] std::uint64_t mix(std::uint64_t z) noexcept;

/// The published SplitMix64 generator: each draw adds 0x9E3779B97F4A7C15
/// to the state (wrapping) and returns the state through `mix`.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t state) noexcept : state_(state) {}
    [[nodiscard]] std::uint64_t next() noexcept;

private:
    std::uint64_t state_;
};

/// What tells one run's session uids from another's.
struct UidSource {
    /// The wall clock, Unix milliseconds: its place within the current
    /// second, in nanoseconds (0 before 1970), enters each uid.
    std::function<std::int64_t()> now_ms;
    /// The process id.
    std::int64_t pid = 0;
};

/// What `fill` wrote and how long it took.
struct FillReport {
    std::uint64_t events = 0;
    /// Wall time of the whole fill.
    double seconds = 0.0;
    /// Mean wall time of one batch append in milliseconds; 0 without one.
    double commit_ms = 0.0;
};

/// One timed query.
struct QueryTiming {
    std::string name;
    double milliseconds = 0.0;
    /// Events, entries, rows or bins the query returned.
    std::uint64_t rows = 0;
};

/// The result of `run`.
struct BenchReport {
    /// In the order run.
    std::vector<QueryTiming> queries;
    /// Sessions in the store after the fill.
    std::uint64_t sessions = 0;
    std::uint64_t events = 0;
    double seconds = 0.0;
    double commit_ms = 0.0;
    /// The store's size after the fill (`Store::size_bytes`).
    std::uint64_t size_bytes = 0;
};

/// Writes `sessions` synthetic sessions of `notes` notes each, spread over
/// `charts` charts (0 counts as 1), drawing from a `SplitMix64` seeded with
/// `seed`. Per note: a fret-down and a strum action, a hit (with an offset
/// of -25 to +34 ms and a rating) or a miss, perhaps a sustain end, perhaps
/// an overstrum; the draws are taken in that order, then one completion
/// draw per session. Events go to the store in batches of `batch_events`,
/// each append timed on `clock`, as is the whole fill. Errors: the first failing store operation's;
/// what was written before it stays.
[[nodiscard]] std::expected<FillReport, Error> fill(Store& store, std::uint64_t sessions,
                                                    std::uint64_t notes, std::uint64_t charts,
                                                    std::uint64_t seed, const UidSource& uids,
                                                    const core::MonotonicClock& clock);

/// Times the report queries on `clock`, in this order: the events of one session and
/// the note quality of its chart version (only when the store holds a
/// session: the newest one), the generator comparison for "rock" at
/// difficulty 1, the calibration bias of every player (100 hits at least),
/// the timing histogram of everything in 10 ms bins and the strums that did
/// nothing. Errors: the first failing query's.
[[nodiscard]] std::expected<std::vector<QueryTiming>, Error>
measure(Store& store, const core::MonotonicClock& clock);

/// `fill`, then `measure`, both timed on `clock`, then the store's session
/// count and size.
/// Errors: the first failing step's.
[[nodiscard]] std::expected<BenchReport, Error> run(Store& store, std::uint64_t sessions,
                                                    std::uint64_t notes, std::uint64_t charts,
                                                    std::uint64_t seed, const UidSource& uids,
                                                    const core::MonotonicClock& clock);

/// Who chose a benchmark store's path.
enum class PathOrigin : std::uint8_t {
    /// The user (`--store`): anything already there is refused.
    Given,
    /// The program, in the temporary folder, named after the process id: a
    /// regular file this user owns there is the leftover of an earlier
    /// process with the same id and is removed; anything else is refused.
    Default,
};

/// Why a store path was not claimed.
struct ClaimError {
    enum class Kind : std::uint8_t {
        Exists, ///< "`{path}` already exists — the benchmark builds a new store and never
                ///< touches an existing one"
        Remove, ///< "cannot remove `{path}`: {io}"
        Create, ///< "cannot create `{path}`: {io}"
    };
    Kind kind = Kind::Exists;
    /// The store path (`Exists`), or the file that failed.
    std::filesystem::path path;
    /// `Remove` and `Create`: the system's error.
    core::OsError io;

    [[nodiscard]] std::string message() const;
};

/// Makes `path` the place of a new, empty store: looks at each of
/// `core::sqlite::database_files` without following a link (by `origin`, refusing or
/// removing what is there), creates the missing parent folders, then
/// creates the store file itself exclusively (never through a link), so
/// that nothing put there meanwhile is taken over. Nothing is removed
/// unless every one of the three names passes. Errors: `Exists` (nothing
/// touched), `Remove`, `Create`.
[[nodiscard]] std::expected<void, ClaimError> claim(const std::filesystem::path& path,
                                                    PathOrigin origin);

/// The name by which `Store::open` opens exactly the file at `path`: a
/// relative name beginning with "file:" gets "./" in front, so that no
/// SQLite that reads such names as URIs could take it for another file.
[[nodiscard]] std::filesystem::path open_name(const std::filesystem::path& path);

/// Removes `core::sqlite::database_files(path)`, ignoring failures (a missing file).
void remove_store(const std::filesystem::path& path);

} // namespace tavelark::telemetry::bench
