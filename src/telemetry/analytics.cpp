/*
 * Answers questions about recorded play with SQL over the telemetry store: per-note quality,
 * strums without a result, timing bias, histograms, misses by musical context, generator versions
 * and incomplete sessions. Each of these takes a cached statement, binds its parameters by number,
 * reads the rows with checked conversions and passes the first error up. Queries that pool
 * sessions leave out autopilot and practice runs; the list of incomplete sessions and the summary
 * of a single session do not. The optional filter is made of two halves, SQL text and bound
 * values, which must start at the same parameter number. Offsets are stored in microseconds and
 * mostly reported in milliseconds.
 */
#include "telemetry/analytics.hpp"

#include "core/numeric.hpp"
#include "telemetry/sql.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace tavelark::telemetry::analytics {

namespace {

// The codes the queries bind.
constexpr std::int64_t code_action = static_cast<std::int64_t>(EventType::Action);
constexpr std::int64_t code_hit = static_cast<std::int64_t>(EventType::NoteHit);
constexpr std::int64_t code_miss = static_cast<std::int64_t>(EventType::NoteMiss);
constexpr std::int64_t code_overstrum = static_cast<std::int64_t>(EventType::Overstrum);
// Bound against the action column of an event, unlike the event codes above, which are compared
// with event_type.
constexpr std::int64_t code_strum = 10;
constexpr std::int64_t code_completed = static_cast<std::int64_t>(Completion::Completed);

// The condition of every query that pools sessions.
constexpr std::string_view played = "s.autopilot = 0 AND s.practice = 0";

using sql::failed;
using sql::integer;
using sql::optional_integer;
using sql::Value;
using sql::value_of;

// Gives a range failure found in this code the same error type and result code as a failed column
// conversion in SQLite, so callers handle both in one way.
std::unexpected<Error> mismatch(std::string text) {
    return failed(core::sqlite::Error{SQLITE_MISMATCH, std::move(text)});
}

// Binds three consecutive parameters from `first` on, in the order SessionFilter::sql numbers
// them: player, difficulty, start time. `first` must be the number given to that function for the
// same query, or the values land in other conditions.
std::expected<void, Error> bind_filter(sql::Statement& statement, int first,
                                       const SessionFilter& filter) {
    return sql::bind(
        statement,
        {value_of(filter.player_id), value_of(filter.difficulty), value_of(filter.since_ms)},
        first);
}

// A REAL (or INTEGER) column, NULL read as 0: what SUM and AVG give over
// no row.
std::expected<double, Error> real_or_zero(const sql::Statement& row, int column) {
    if (row.is_null(column)) {
        return 0.0;
    }
    auto v = row.real(column);
    if (!v) {
        return failed(std::move(v.error()));
    }
    return *v;
}

// A count that SUM gives: NULL over no row reads as 0.
std::expected<std::uint32_t, Error> count_or_zero(const sql::Statement& row, int column) {
    if (row.is_null(column)) {
        return 0U;
    }
    return integer<std::uint32_t>(row, column);
}

// A whole of 0 is raised to 1, so nothing out of nothing gives 0 instead of a NaN that would upset
// later comparisons and sorting. 3 of 4 gives 0.75.
double ratio(std::uint32_t part, std::uint32_t whole) {
    return static_cast<double>(part) / static_cast<double>(std::max<std::uint32_t>(whole, 1));
}

// The median and the 90th-minus-10th-percentile spread of ascending
// offsets, in microseconds.
std::pair<double, double> median_and_spread_us(const std::vector<std::int32_t>& sorted) {
    const std::size_t n = sorted.size();
    if (n == 0) {
        return {0.0, 0.0};
    }
    if (n == 1) {
        return {static_cast<double>(sorted[0]), 0.0};
    }
    // Both middle values become doubles before they are added, so two large 32-bit offsets cannot
    // overflow. With 4 offsets the values at indices 1 and 2 are averaged; with 5 the one at index
    // 2 is taken.
    const double median =
        n % 2 == 1
            ? static_cast<double>(sorted[n / 2])
            : (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) / 2.0;
    // The percentiles are plain index picks without interpolation. For 20 offsets the spread is
    // the value at index 18 minus the one at index 2; for 2 offsets it is index 1 minus index 0.
    const std::size_t high = std::min(n - 1, 9 * n / 10);
    const double spread = static_cast<double>(sorted[high]) - static_cast<double>(sorted[n / 10]);
    return {median, spread};
}

// Parameters 1 to 5 are the chart, the difficulty and the three event codes; the filter takes 6 to
// 8. The ORDER BY is needed because note_quality collects each note from one unbroken run of rows.
// It says nothing of the offsets within a run, so those are sorted later.
std::string note_quality_query() {
    return fmt::format("SELECT e.note_index, e.event_type, e.delta_us\n"
                       "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = "
                       "e.session_id\n"
                       "WHERE s.chart_hash = ?1 AND s.difficulty = ?2\n"
                       "  AND e.note_index IS NOT NULL AND e.event_type IN (?3, ?4, ?5)\n"
                       "  AND {}{}\n"
                       "ORDER BY e.note_index",
                       played, SessionFilter::sql(6));
}

// Counts a strum as an orphan when none of the next three sequence numbers of its session holds a
// hit or an overstrum. A strum at sequence 7 is answered by a result at 8, 9 or 10, but not by one
// at 11. A miss is no answer, and one result can answer several strums just before it.
constexpr std::string_view orphan_query =
    "SELECT s.input_device,\n"
    "  SUM(CASE WHEN NOT EXISTS (SELECT 1 FROM gameplay_event r\n"
    "      WHERE r.session_id = a.session_id AND r.event_type IN (?2, ?3)\n"
    "        AND r.sequence > a.sequence AND r.sequence <= a.sequence + 3)\n"
    "    THEN 1 ELSE 0 END) AS orphans,\n"
    "  COUNT(*) AS strums\n"
    "FROM gameplay_event a JOIN gameplay_session s ON s.session_id = a.session_id\n"
    "WHERE a.event_type = ?1 AND a.action = ?4\n"
    "  AND s.autopilot = 0 AND s.practice = 0\n"
    "GROUP BY s.input_device";

// GROUP BY puts the sessions whose offset is NULL into one group of their own. The conditions on
// events and players must stay equal to those of the median query below, because the count given
// here decides which of its rows is the middle one.
constexpr std::string_view calibration_groups_query =
    "SELECT s.input_device, s.input_offset_ms, COUNT(*)\n"
    "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = e.session_id\n"
    "WHERE e.event_type = ?1 AND e.delta_us IS NOT NULL\n"
    "  AND s.autopilot = 0 AND s.practice = 0\n"
    "  AND (?2 IS NULL OR s.player_id = ?2)\n"
    "GROUP BY s.input_device, s.input_offset_ms\n"
    "HAVING COUNT(*) >= ?3";

// "IS" matches NULL to NULL and a value only to itself, so each group's
// middle is taken among that group's own hits.
constexpr std::string_view calibration_median_query =
    "SELECT e.delta_us\n"
    "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = e.session_id\n"
    "WHERE e.event_type = ?1 AND e.delta_us IS NOT NULL\n"
    "  AND s.autopilot = 0 AND s.practice = 0\n"
    "  AND s.input_device = ?2\n"
    "  AND s.input_offset_ms IS ?3\n"
    "  AND (?4 IS NULL OR s.player_id = ?4)\n"
    "ORDER BY e.delta_us\n"
    "LIMIT 1 OFFSET ?5";

// The database does the counting, so a bucket that no hit falls into has no row and callers see a
// gap rather than a zero. ?1 is the width in microseconds, to match delta_us; the filter starts at
// 4, after the code and the optional chart.
std::string histogram_query() {
    return fmt::format("SELECT CAST(e.delta_us / ?1 AS INTEGER) AS bucket, COUNT(*)\n"
                       "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = "
                       "e.session_id\n"
                       "WHERE e.event_type = ?2 AND e.delta_us IS NOT NULL\n"
                       "  AND {}\n"
                       "  AND (?3 IS NULL OR s.chart_hash = ?3){}\n"
                       "GROUP BY bucket ORDER BY bucket",
                       played, SessionFilter::sql(4));
}

// `condition` becomes part of the SQL text and may use ?3 onwards for its `extra` values; the
// filter is numbered after them. With two extra values it takes ?5 to ?7, with none ?3 to ?5. The
// inner join leaves out notes that have no context row, and a judged note without an offset enters
// the mean as 0.
std::string bucket_query(std::string_view condition, std::size_t extra) {
    return fmt::format(
        "SELECT COUNT(*), SUM(CASE WHEN e.event_type = ?1 THEN 1 ELSE 0 END),\n"
        "  AVG(ABS(COALESCE(e.delta_us, 0)))\n"
        "FROM gameplay_event e\n"
        "JOIN gameplay_session s ON s.session_id = e.session_id\n"
        "JOIN note_context c ON c.chart_hash = s.chart_hash AND c.difficulty = s.difficulty\n"
        "  AND c.note_index = e.note_index\n"
        "WHERE e.event_type IN (?1, ?2)\n"
        "  AND {}\n"
        "  AND {}{}",
        played, condition, SessionFilter::sql(static_cast<int>(extra) + 3));
}

// One row per judged note; the pooling happens as the rows are read, so
// that every offset is read as the event reader reads it and one that does
// not fit its field fails the comparison instead of entering its mean. The
// notes of a session come together, and a session has one version.
constexpr std::string_view generator_query =
    "SELECT s.generator_version, s.session_id,\n"
    "  e.event_type = ?1 AS missed,\n"
    "  s.completion = ?2 AS completed,\n"
    "  e.delta_us\n"
    "FROM gameplay_session s JOIN gameplay_event e ON e.session_id = s.session_id\n"
    "WHERE s.difficulty = ?3 AND s.autopilot = 0 AND s.practice = 0\n"
    "  AND e.event_type IN (?4, ?1)\n"
    "  AND (?5 IS NULL OR s.genre = ?5)\n"
    "ORDER BY s.session_id";

// Sessions of every kind are listed, autopilot and practice included, with the latest start first.
constexpr std::string_view incomplete_query =
    "SELECT uid, dropped_events FROM gameplay_session\n"
    "WHERE telemetry_complete = 0 ORDER BY started_ms DESC";

// One named condition on a note's context. `extra` holds the values for the parameters the
// condition names from ?3 on, in that order, and its length must match their number, since it also
// decides where the filter's parameters begin.
struct ContextGroup {
    std::string_view label;
    std::string_view condition;
    std::vector<std::int64_t> extra;
};

// BETWEEN includes both ends, so neighbouring bands must not share a limit. Each group using this
// condition has to supply exactly two extra values, the lower limit first.
constexpr std::string_view onset_band = "c.onset BETWEEN ?3 AND ?4";

// The onset bands run from -1 to 255 without gap or overlap, but the other conditions cut across
// them: one note can count under its band, on a beat, on a downbeat and in a repeated span at
// once, so the buckets do not add up to a total. In SQLite & binds tighter than =, so the flag
// tests need no parentheses. The order here is the order of the results.
const std::vector<ContextGroup>& context_groups() {
    static const std::vector<ContextGroup> groups = {
        {"onset: none", onset_band, {-1, 0}},          {"onset: faint", onset_band, {1, 63}},
        {"onset: soft", onset_band, {64, 127}},        {"onset: firm", onset_band, {128, 191}},
        {"onset: hard", onset_band, {192, 255}},       {"on a beat", "c.flags & 1 = 1", {}},
        {"off the beat", "c.flags & 1 = 0", {}},       {"on a downbeat", "c.flags & 2 = 2", {}},
        {"in a repeated span", "c.repeat_id > 0", {}}, {"heard once", "c.repeat_id = 0", {}},
    };
    return groups;
}

} // namespace

// The text begins with AND, so it must follow another condition, and the query must call the
// session table s. With first = 6 the player is ?6, the difficulty ?7 and the start time ?8. Each
// number appears twice in its line, so one bound value serves both the NULL test, which switches
// the condition off, and the comparison.
std::string SessionFilter::sql(int first) {
    return fmt::format("\n  AND (?{0} IS NULL OR s.player_id = ?{0})"
                       "\n  AND (?{1} IS NULL OR s.difficulty = ?{1})"
                       "\n  AND (?{2} IS NULL OR s.started_ms >= ?{2})",
                       first, first + 1, first + 2);
}

// Reads the rows of all matching sessions into memory first, then walks them note by note, because
// a median needs every offset of a note together. The result is in ascending order of note index,
// which problem_notes relies on for its ties.
std::expected<std::vector<NoteQuality>, Error>
note_quality(Store& store, std::string_view chart_hash, std::uint8_t difficulty,
             std::uint32_t min_plays, const SessionFilter& filter) {
    static const std::string text = note_quality_query();
    auto statement = sql::cached(store.connection(), text);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound =
            sql::bind(**statement, {Value(chart_hash), Value(std::int64_t{difficulty}),
                                    Value(code_hit), Value(code_miss), Value(code_overstrum)});
        !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    // The 6 must agree with the number note_quality_query gives to SessionFilter::sql, directly
    // after the five values bound above.
    if (auto bound = bind_filter(**statement, 6, filter); !bound) {
        return std::unexpected(std::move(bound.error()));
    }

    struct Row {
        std::uint32_t note_index;
        std::int64_t type;
        std::optional<std::int32_t> delta_us;
    };
    std::vector<Row> rows;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        auto note = integer<std::uint32_t>(row, 0);
        if (!note) {
            return std::expected<void, Error>(std::unexpected(std::move(note.error())));
        }
        auto type = integer<std::int64_t>(row, 1);
        if (!type) {
            return std::expected<void, Error>(std::unexpected(std::move(type.error())));
        }
        auto delta = optional_integer<std::int32_t>(row, 2);
        if (!delta) {
            return std::expected<void, Error>(std::unexpected(std::move(delta.error())));
        }
        rows.push_back({*note, *type, *delta});
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }

    std::vector<NoteQuality> notes;
    std::vector<std::int32_t> offsets;
    // Each round takes the run of rows sharing one note index and moves `start` to its end. For
    // note indices 4, 4, 7 the first round covers rows 0 and 1, the second row 2. The inner loop
    // passes at least the row at `start`, so the outer one always advances.
    for (std::size_t start = 0; start < rows.size();) {
        const std::uint32_t note_index = rows[start].note_index;
        std::uint32_t hits = 0;
        std::uint32_t misses = 0;
        std::uint32_t overstrums = 0;
        offsets.clear();
        std::size_t end = start;
        for (; end < rows.size() && rows[end].note_index == note_index; ++end) {
            if (rows[end].type == code_hit) {
                ++hits;
                if (rows[end].delta_us) {
                    offsets.push_back(*rows[end].delta_us);
                }
            } else if (rows[end].type == code_miss) {
                ++misses;
            } else {
                // The query lets through three event types, so what is neither a hit nor a miss is
                // an overstrum. A type added to the query would be counted here unless it gets its
                // own branch.
                ++overstrums;
            }
        }
        start = end;
        // Overstrums are reported but are no plays, so they neither help a note reach `min_plays`
        // nor lower its hit rate. When `min_plays` is 0, a note with nothing but overstrums is
        // kept, with a hit rate of 0.
        const std::uint32_t plays = hits + misses;
        if (plays < min_plays) {
            continue;
        }
        std::ranges::sort(offsets);
        const auto [median_us, spread_us] = median_and_spread_us(offsets);
        notes.push_back(NoteQuality{
            .note_index = note_index,
            .plays = plays,
            .overstrums = overstrums,
            .hit_rate = ratio(hits, plays),
            .median_ms = median_us / 1000.0,
            .spread_ms = spread_us / 1000.0,
        });
    }
    return notes;
}

// Narrows the result of note_quality to the notes hit least. The steps must keep this order:
// cutting to `limit` before sorting would keep the lowest note indices instead of the worst notes.
std::expected<std::vector<NoteQuality>, Error>
problem_notes(Store& store, std::string_view chart_hash, std::uint8_t difficulty,
              std::uint32_t min_plays, std::uint64_t limit, const SessionFilter& filter,
              double max_hit_rate) {
    auto notes = note_quality(store, chart_hash, difficulty, min_plays, filter);
    if (!notes) {
        return notes;
    }
    // Written as a negated <= so that a NaN limit removes every note instead of keeping every one.
    // A note exactly at the limit stays.
    std::erase_if(*notes, [&](const NoteQuality& n) { return !(n.hit_rate <= max_hit_rate); });
    // Of two notes with the same hit rate the one with more plays comes first, as its rate rests
    // on more evidence. The sort is stable, so notes equal in both stay in note order.
    std::ranges::stable_sort(*notes, [](const NoteQuality& a, const NoteQuality& b) {
        if (a.hit_rate != b.hit_rate) {
            return a.hit_rate < b.hit_rate;
        }
        return a.plays > b.plays;
    });
    // Resizing only when there are too many notes keeps a large limit from padding the list with
    // empty entries, and makes the cast to size_t lossless.
    if (notes->size() > limit) {
        notes->resize(static_cast<std::size_t>(limit));
    }
    return notes;
}

// Gives one row for each input device that has at least one strum; a device without strums forms
// no group and is absent rather than zero.
std::expected<std::vector<OrphanRow>, Error> orphan_strums(Store& store) {
    auto statement = sql::cached(store.connection(), orphan_query);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = sql::bind(**statement, {Value(code_action), Value(code_hit),
                                             Value(code_overstrum), Value(code_strum)});
        !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<OrphanRow> rows;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        const auto fail = [](Error e) { return std::expected<void, Error>(std::unexpected(e)); };
        auto device = integer<std::int64_t>(row, 0);
        if (!device) {
            return fail(std::move(device.error()));
        }
        auto orphans = count_or_zero(row, 1);
        if (!orphans) {
            return fail(std::move(orphans.error()));
        }
        auto strums = integer<std::uint32_t>(row, 2);
        if (!strums) {
            return fail(std::move(strums.error()));
        }
        // The row's fields take the strums before the orphans, the reverse of the query's columns.
        rows.push_back({input_device_from_code(*device), *strums, *orphans});
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return rows;
}

// Works in two passes: one query finds the groups of device and input offset with at least
// `min_hits` timed hits, then one query for each group fetches its middle offset. The count from
// the first pass becomes the row offset of the second, so no list of hits is held in memory.
std::expected<std::vector<CalibrationRow>, Error>
calibration_bias(Store& store, std::optional<std::int64_t> player_id, std::uint32_t min_hits) {
    // The groups as stored: the device code and the offset exactly as the
    // database holds them, so that each median query finds the same rows.
    struct Group {
        std::int64_t device;
        std::optional<double> offset_ms;
        std::uint32_t hits;
    };
    std::vector<Group> groups;
    {
        auto statement = sql::cached(store.connection(), calibration_groups_query);
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        if (auto bound = sql::bind(
                **statement, {Value(code_hit), value_of(player_id), Value(std::int64_t{min_hits})});
            !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
            auto device = integer<std::int64_t>(row, 0);
            if (!device) {
                return std::expected<void, Error>(std::unexpected(std::move(device.error())));
            }
            // Stays empty for a NULL column. That must not turn into 0.0, since sessions with no
            // stored offset and sessions with an offset of 0 are separate groups.
            std::optional<double> offset;
            if (!row.is_null(1)) {
                auto v = row.real(1);
                if (!v) {
                    return std::expected<void, Error>(failed(std::move(v.error())));
                }
                offset = *v;
            }
            auto hits = integer<std::uint32_t>(row, 2);
            if (!hits) {
                return std::expected<void, Error>(std::unexpected(std::move(hits.error())));
            }
            groups.push_back({*device, offset, *hits});
            return std::expected<void, Error>{};
        });
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }

    std::vector<CalibrationRow> rows;
    for (const Group& g : groups) {
        auto statement = sql::cached(store.connection(), calibration_median_query);
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        // Skipping hits / 2 rows of the ascending offsets lands on the middle: 5 hits skip 2 and
        // read the third. 4 hits also skip 2, so an even count gives the upper of the two middle
        // values, not their average as in median_and_spread_us.
        if (auto bound =
                sql::bind(**statement, {Value(code_hit), Value(g.device), value_of(g.offset_ms),
                                        value_of(player_id), Value(std::int64_t{g.hits / 2})});
            !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        auto row = (*statement)->step();
        if (!row) {
            return failed(std::move(row.error()));
        }
        // Stays 0 if the query gives no row; the group is then still reported, with the hit count
        // from the first pass.
        double median_us = 0.0;
        if (*row) {
            auto delta = integer<std::int64_t>(**statement, 0);
            if (!delta) {
                return std::unexpected(std::move(delta.error()));
            }
            median_us = static_cast<double>(*delta);
        }
        // The offset is narrowed for the result alone. The median query above had to bind the
        // unrounded double, because a rounded one might equal no stored value.
        rows.push_back(CalibrationRow{
            .device = input_device_from_code(g.device),
            .input_offset_ms =
                g.offset_ms ? std::optional(sql::narrow(*g.offset_ms)) : std::nullopt,
            .hits = g.hits,
            .median_ms = median_us / 1000.0,
        });
    }
    return rows;
}

// Returns the non-empty bins in ascending order, over one chart or, without a chart hash, over all
// of them.
std::expected<std::vector<HistogramBin>, Error>
timing_histogram(Store& store, const std::optional<std::string>& chart_hash, std::uint32_t width_ms,
                 const SessionFilter& filter) {
    static const std::string text = histogram_query();
    // A width of 0 is treated as 1 ms, which keeps both the query and the range check below from
    // dividing by zero. In 64 bits even the largest 32-bit width times 1000 fits.
    const std::int64_t width = std::max<std::int64_t>(width_ms, 1);
    auto statement = sql::cached(store.connection(), text);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound =
            sql::bind(**statement, {Value(width * 1000), Value(code_hit), value_of(chart_hash)});
        !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    if (auto bound = bind_filter(**statement, 4, filter); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::vector<HistogramBin> bins;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        auto number = integer<std::int64_t>(row, 0);
        if (!number) {
            return std::expected<void, Error>(std::unexpected(std::move(number.error())));
        }
        auto count = integer<std::uint32_t>(row, 1);
        if (!count) {
            return std::expected<void, Error>(std::unexpected(std::move(count.error())));
        }
        // The lower edge must fit 32 bits; checked by division, so that the
        // product itself never overflows.
        constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
        // With a width of 10 the limit is 2147483647 / 10 = 214748364: that bucket gives
        // 2147483640, which fits, while the next would give 2147483650 and is refused. One refused
        // bucket fails the whole histogram.
        if (*number > high / width || *number < low / width) {
            return std::expected<void, Error>(mismatch(fmt::format(
                "histogram bucket {} of {} ms is outside the 32-bit range", *number, width)));
        }
        bins.emplace_back(static_cast<std::int32_t>(*number * width), *count);
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return bins;
}

// Measures one context condition. The result has three outcomes: an error, an empty optional when
// too few notes were judged, and a filled bucket.
std::expected<std::optional<ContextBucket>, Error>
bucket(Store& store, std::string_view label, std::string_view condition,
       std::span<const std::int64_t> extra, std::uint32_t min_judged, const SessionFilter& filter) {
    // Built on each call, unlike the static texts of the other queries, because it varies with the
    // condition and with the number of extra values.
    const std::string text = bucket_query(condition, extra.size());
    auto statement = sql::cached(store.connection(), text);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = sql::bind(**statement, {Value(code_miss), Value(code_hit)}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    // Starts at 3, after the two event codes. When the loop ends it equals extra.size() + 3, the
    // number bucket_query gave the filter, so both sides must change together.
    int index = 3;
    for (const std::int64_t v : extra) {
        if (auto bound = sql::bind(**statement, {Value(v)}, index); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        ++index;
    }
    if (auto bound = bind_filter(**statement, index, filter); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    // An aggregate without GROUP BY yields one row even when no note matches. The count is then 0
    // but SUM and AVG are NULL, hence the readers below that turn NULL into 0.
    if (auto row = sql::single_row(**statement); !row) {
        return std::unexpected(std::move(row.error()));
    }
    auto judged = integer<std::uint32_t>(**statement, 0);
    if (!judged) {
        return std::unexpected(std::move(judged.error()));
    }
    auto misses = count_or_zero(**statement, 1);
    if (!misses) {
        return std::unexpected(std::move(misses.error()));
    }
    auto mean_us = real_or_zero(**statement, 2);
    if (!mean_us) {
        return std::unexpected(std::move(mean_us.error()));
    }
    // Tested after all columns were read, so a bad value is reported even for a bucket that would
    // be dropped. A `min_judged` of 0 keeps a bucket without notes, with its rates at 0.
    if (*judged < min_judged) {
        return std::optional<ContextBucket>{};
    }
    return std::optional(ContextBucket{
        .label = std::string(label),
        .judged = *judged,
        .miss_rate = ratio(*misses, *judged),
        .mean_abs_ms = *mean_us / 1000.0,
    });
}

// Runs one query for each context group. Groups with too few notes are left out, so callers must
// go by the label and not by position; the first error discards the buckets already found.
std::expected<std::vector<ContextBucket>, Error>
misses_by_context(Store& store, std::uint32_t min_judged, const SessionFilter& filter) {
    std::vector<ContextBucket> buckets;
    for (const ContextGroup& g : context_groups()) {
        auto found = bucket(store, g.label, g.condition, g.extra, min_judged, filter);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        if (*found) {
            buckets.push_back(std::move(**found));
        }
    }
    return buckets;
}

// Pools the judged notes of one difficulty by the generator version of their session. Sessions
// without a judged note give no row in the query's join, so they do not count among a version's
// sessions.
std::expected<std::vector<GeneratorRow>, Error>
generator_comparison(Store& store, const std::optional<std::string>& genre,
                     std::uint8_t difficulty) {
    auto statement = sql::cached(store.connection(), generator_query);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = sql::bind(**statement,
                               {Value(code_miss), Value(code_completed),
                                Value(std::int64_t{difficulty}), Value(code_hit), value_of(genre)});
        !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    // Sums are kept in 64 bits while reading and reduced when the result rows are built.
    struct Tally {
        std::uint64_t sessions = 0;
        std::uint64_t judged = 0;
        std::uint64_t misses = 0;
        std::uint64_t completed = 0;
        // At most 2^31 per note: no sum of real notes comes near 2^64.
        std::uint64_t abs_offset_us = 0;
    };
    // Versions in the database's text order, no version first.
    std::map<std::optional<std::string>, Tally> tallies;
    // Points at the tally of the current session's version, so the version is read and looked up
    // once per session, not once per note. Inserting into a std::map leaves its other elements in
    // place, so the pointer stays good as new versions arrive.
    Tally* tally = nullptr;
    std::optional<std::int64_t> session;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        const auto fail = [](Error e) { return std::expected<void, Error>(std::unexpected(e)); };
        auto id = integer<std::int64_t>(row, 1);
        if (!id) {
            return fail(std::move(id.error()));
        }
        // An empty optional equals no number, so the first row always enters and sets `tally`
        // before it is used. The query's order by session keeps a session's rows together;
        // otherwise a session coming back would be counted twice.
        if (session != *id) {
            std::optional<std::string> version;
            if (!row.is_null(0)) {
                auto text = row.text(0);
                if (!text) {
                    return fail(Error::of(std::move(text.error())));
                }
                version = std::move(*text);
            }
            session = *id;
            tally = &tallies[std::move(version)];
            ++tally->sessions;
        }
        auto missed = integer<std::int64_t>(row, 2);
        if (!missed) {
            return fail(std::move(missed.error()));
        }
        auto completed = integer<std::int64_t>(row, 3);
        if (!completed) {
            return fail(std::move(completed.error()));
        }
        auto offset_us = optional_integer<std::int32_t>(row, 4);
        if (!offset_us) {
            return fail(std::move(offset_us.error()));
        }
        ++tally->judged;
        tally->misses += *missed != 0 ? 1U : 0U;
        // Counted for each note, not each session, so a long session weighs more: a completed one
        // of 300 notes and an unfinished one of 100 give a completed share of 0.75.
        tally->completed += *completed != 0 ? 1U : 0U;
        // A note without an offset counts as 0.
        const std::int64_t offset = offset_us->value_or(0);
        // The offset was widened to 64 bits before negation, since the lowest 32-bit value has no
        // positive counterpart in 32 bits. Early and late notes therefore add up instead of
        // cancelling: -3000 and 5000 make 8000.
        tally->abs_offset_us += static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    std::vector<GeneratorRow> rows;
    rows.reserve(tallies.size());
    for (auto& [version, t] : tallies) {
        const auto judged = core::saturating_cast<std::uint32_t>(t.judged);
        // The mean divides the uncapped sums, while the counts are capped at the 32-bit limit. Its
        // divisor cannot be 0: a tally is created by a row that is then counted as judged, and a
        // row that fails ends the function before this point.
        rows.push_back(GeneratorRow{
            .version = version,
            .sessions = core::saturating_cast<std::uint32_t>(t.sessions),
            .judged = judged,
            .miss_rate = ratio(core::saturating_cast<std::uint32_t>(t.misses), judged),
            .mean_abs_ms =
                static_cast<double>(t.abs_offset_us) / static_cast<double>(t.judged) / 1000.0,
            .completed_share = ratio(core::saturating_cast<std::uint32_t>(t.completed), judged),
        });
    }
    // Versions with the most sessions come first. Stability keeps versions with equal counts in
    // the order of the map, with the missing version ahead of the named ones.
    std::ranges::stable_sort(rows, std::ranges::greater{}, &GeneratorRow::sessions);
    return rows;
}

std::expected<std::vector<IncompleteSession>, Error> incomplete_sessions(Store& store) {
    auto statement = sql::cached(store.connection(), incomplete_query);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<IncompleteSession> sessions;
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        auto uid = row.text(0);
        if (!uid) {
            return std::expected<void, Error>(failed(std::move(uid.error())));
        }
        auto dropped = integer<std::uint32_t>(row, 1);
        if (!dropped) {
            return std::expected<void, Error>(std::unexpected(std::move(dropped.error())));
        }
        sessions.emplace_back(std::move(*uid), *dropped);
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return sessions;
}

// Folds the events of one session into totals in a single pass. The streak depends on the order in
// which the store returns them, the other figures do not. Event types without a case below change
// nothing.
std::expected<SessionSummary, Error> summary(Store& store, std::int64_t session_id) {
    auto events = store.events(session_id);
    if (!events) {
        return std::unexpected(std::move(events.error()));
    }
    SessionSummary s;
    std::int64_t offset_sum_us = 0;
    std::int64_t offsets = 0;
    std::uint32_t streak = 0;
    for (const auto& [sequence, e] : *events) {
        switch (e.event_type) {
        case EventType::NoteHit:
            ++s.judged;
            if (e.rating == Rating::Perfect) {
                ++s.perfect;
            } else if (e.rating == Rating::Great) {
                ++s.great;
            } else {
                // Takes every hit not rated Perfect or Great, so the three rating counts always
                // add up to the hits, and together with the misses to `judged`.
                ++s.good;
            }
            if (e.delta_us) {
                offset_sum_us += *e.delta_us;
                ++offsets;
            }
            ++streak;
            // Updated at each hit rather than when a streak breaks, so a streak still running at
            // the end counts too: two hits, a miss and three hits give 3.
            s.longest_streak = std::max(s.longest_streak, streak);
            break;
        case EventType::NoteMiss:
            ++s.judged;
            ++s.misses;
            streak = 0;
            break;
        case EventType::Overstrum:
            // An overstrum breaks the streak as a miss does, but belongs to no note and so leaves
            // `judged` alone.
            ++s.overstrums;
            streak = 0;
            break;
        case EventType::SustainEnded:
            if ((e.flags & flag_sustain_held) != 0) {
                ++s.sustains_held;
            } else {
                ++s.sustains_dropped;
            }
            break;
        case EventType::HypeActivated:
            ++s.hype_activations;
            break;
        case EventType::Failed:
            s.failed = true;
            break;
        default:
            break;
        }
    }
    // Hits without an offset are left out of the mean, not counted as 0. If no hit had one,
    // mean_offset_us keeps its initial value and the division by zero is avoided.
    if (offsets > 0) {
        // Integer division drops the fraction towards zero: a sum of -7 over 2 hits gives -3. The
        // signs are kept, so early and late hits cancel and the result shows a bias, not a typical
        // error.
        const std::int64_t mean = offset_sum_us / offsets;
        if (mean >= std::numeric_limits<std::int32_t>::min() &&
            mean <= std::numeric_limits<std::int32_t>::max()) {
            s.mean_offset_us = static_cast<std::int32_t>(mean);
        }
    }
    return s;
}

} // namespace tavelark::telemetry::analytics
