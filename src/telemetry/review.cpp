/*
 * Turns recorded play of one chart version into section figures, design directives and player
 * opinions, and writes directives as JSON. `review` sorts the sessions into used, stale and
 * excluded, then adds each counted line of the used ones to a section, chosen by the chart time of
 * the note it names. The section totals become rows, and rows that break a threshold become
 * directives; the whole chart is considered only when no section gave one. A last pass gathers
 * ratings, verdicts and comments. No state is kept between calls.
 */
#include "telemetry/review.hpp"

#include "core/numeric.hpp"
#include "core/overloaded.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <map>

namespace tavelark::telemetry::review {
namespace {

namespace json = core::json;

/// The running counts of one section.
struct SectionScratch {
    // One entry per hit, so its length equals `hits`; misses leave the mean and spread untouched.
    std::vector<double> offsets_ms;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t sustains = 0;
    std::uint64_t dropped = 0;
    std::uint64_t overstrums = 0;
};

/// Population standard deviation; 0 below two values.
double spread_of(std::span<const double> values) {
    return values.size() < 2 ? 0.0 : core::population_sd(values);
}

// Gives 0 for an empty whole instead of NaN. That 0 looks like a failing score, so counts are
// checked before a verdict rests on it.
double share(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

/// The note index a counted line names: hits, misses, sustains, and
/// overstrums near a note. Other lines count nowhere.
std::optional<std::uint64_t> counted_index(const core::NoteLine& line) {
    return std::visit(
        core::Overloaded{
            [](const core::NoteLine::Hit& hit) -> std::optional<std::uint64_t> { return hit.i; },
            [](const core::NoteLine::Miss& miss) -> std::optional<std::uint64_t> { return miss.i; },
            [](const core::NoteLine::Sustain& sustain) -> std::optional<std::uint64_t> {
                return sustain.s;
            },
            [](const core::NoteLine::Overstrum& over) -> std::optional<std::uint64_t> {
                return over.near;
            },
            [](const auto&) -> std::optional<std::uint64_t> { return std::nullopt; },
        },
        line.value);
}

// With four bars to a section, 2.0 s bars and an offset of 0.5 s, section 2 covers bars 8 to 12,
// from 16.5 s to 24.5 s.
SectionRow finish_row(std::uint32_t section, const SectionScratch& scratch,
                      std::uint32_t section_bars, double bar_s, double offset_s) {
    SectionRow row;
    row.first_bar = core::saturating_cast<std::uint32_t>(std::uint64_t{section} * section_bars);
    // The end can pass the 32-bit range where the start cannot: section 1073741823 of four bars
    // ends at 4294967296, which saturates to 4294967295 instead of wrapping to 0.
    row.end_bar = core::saturating_cast<std::uint32_t>((std::uint64_t{section} + 1) * section_bars);
    row.start_s = static_cast<double>(row.first_bar) * bar_s + offset_s;
    row.end_s = static_cast<double>(row.end_bar) * bar_s + offset_s;
    row.judged = scratch.hits + scratch.misses;
    row.accuracy = share(scratch.hits, row.judged);
    row.mean_ms = core::mean_of(scratch.offsets_ms);
    row.spread_ms = spread_of(scratch.offsets_ms);
    row.sustains = scratch.sustains;
    row.dropped = scratch.dropped;
    row.overstrums = scratch.overstrums;
    return row;
}

/// The first section rule that holds for a judged row, in rule order.
std::optional<Problem> section_problem(const SectionRow& row, const ReviewSettings& settings) {
    // The floor itself passes: 6 hits of 8 give 0.75 and no problem under the default.
    if (row.accuracy < settings.accuracy_floor) {
        return Problem::LowAccuracy;
    }
    // Here the limit itself counts: one sustain dropped of two gives 0.5 and meets the default
    // share.
    if (row.sustains >= 2 && share(row.dropped, row.sustains) >= settings.dropped_share) {
        return Problem::DroppedSustains;
    }
    if (row.spread_ms > settings.spread_limit_ms) {
        return Problem::SloppyTiming;
    }
    return std::nullopt;
}

// These arrays last as long as the program, so spans over them can be handed out freely; their
// order is the order written to the file.
constexpr std::array<std::string_view, 2> low_accuracy_advice{"reduce_density",
                                                              "simplify_movement"};
constexpr std::array<std::string_view, 1> dropped_sustains_advice{"revisit_sustains"};
constexpr std::array<std::string_view, 2> sloppy_timing_advice{"steady_the_rhythm",
                                                               "simplify_movement"};
constexpr std::array<std::string_view, 1> mastered_advice{"raise_challenge"};
constexpr std::array<std::string_view, 2> constraints{"preserve_musical_identity", "stay_playable"};

} // namespace

std::string_view problem_name(Problem problem) noexcept {
    switch (problem) {
    case Problem::LowAccuracy:
        return "low_accuracy";
    case Problem::DroppedSustains:
        return "dropped_sustains";
    case Problem::SloppyTiming:
        return "sloppy_timing";
    case Problem::TriviallyMastered:
        return "trivially_mastered";
    }
    return "low_accuracy";
}

std::span<const std::string_view> recommendations(Problem problem) noexcept {
    switch (problem) {
    case Problem::LowAccuracy:
        return low_accuracy_advice;
    case Problem::DroppedSustains:
        return dropped_sustains_advice;
    case Problem::SloppyTiming:
        return sloppy_timing_advice;
    case Problem::TriviallyMastered:
        return mastered_advice;
    }
    return low_accuracy_advice;
}

std::span<const std::string_view> directive_constraints() noexcept {
    return constraints;
}

// `used` points into the caller's `sessions`, which must stay unchanged during the call; the texts
// in the result are copies and outlive it.
Review review(std::span<const core::NoteEvent> events, std::string_view chart_hash,
              std::span<const Session> sessions, bool include_autopilot, double bpm,
              double offset_s, const ReviewSettings& settings) {
    Review result;
    std::vector<const Session*> used;
    for (const Session& session : sessions) {
        // The version is tested first, so an autopilot session of another version counts as stale
        // only. Each session lands in exactly one of the three counts, which add up to
        // `sessions.size()`.
        if (session.header.chart_hash != chart_hash) {
            ++result.stale;
        } else if (include_autopilot || !session.header.autopilot) {
            used.push_back(&session);
        } else {
            ++result.autopilot_excluded;
        }
    }
    result.used = used.size();

    // Four beats to the bar; fmax/fmin also turn a NaN tempo into 20.
    const double bar_s = 240.0 / std::fmin(std::fmax(bpm, 20.0), 400.0);
    // Never 0, because the bar number is divided by it below.
    const std::uint32_t section_bars =
        settings.bars_per_section == 0 ? 1 : settings.bars_per_section;

    // The ordered map gives the rows their ascending order. A section gets an entry with its first
    // counted line, so untouched sections have no row.
    std::map<std::uint32_t, SectionScratch> scratch;
    // Kept beside the section lists because the whole chart's spread cannot be worked out from the
    // section spreads alone.
    std::vector<double> all_offsets_ms;
    std::uint64_t all_hits = 0;
    std::uint64_t all_misses = 0;
    for (const Session* session : used) {
        for (const core::NoteLine& line : session->lines) {
            const auto index = counted_index(line);
            if (!index || *index >= events.size()) {
                continue;
            }
            // The note's time in the chart places the line, not the moment of play, so an early or
            // late hit near a boundary stays in its note's section.
            const double time_s = events[static_cast<std::size_t>(*index)].time;
            // With 2.0 s bars and an offset of 0.5 s, a note at 17.0 s lies 8.25 bars in: bar 8
            // and, at four bars each, section 2. A note before the offset gives a negative number,
            // which saturates to bar 0.
            const auto bar =
                core::saturating_cast<std::uint32_t>(std::floor((time_s - offset_s) / bar_s));
            SectionScratch& section = scratch[bar / section_bars];
            std::visit(core::Overloaded{
                           [&](const core::NoteLine::Hit& hit) {
                               section.offsets_ms.push_back(hit.off_ms);
                               all_offsets_ms.push_back(hit.off_ms);
                               ++section.hits;
                               ++all_hits;
                           },
                           [&](const core::NoteLine::Miss&) {
                               ++section.misses;
                               ++all_misses;
                           },
                           [&](const core::NoteLine::Sustain& sustain) {
                               ++section.sustains;
                               if (!sustain.done) {
                                   ++section.dropped;
                               }
                           },
                           [&](const core::NoteLine::Overstrum&) { ++section.overstrums; },
                           [](const auto&) {},
                       },
                       line.value);
        }
    }
    for (const auto& [section, counts] : scratch) {
        result.sections.push_back(finish_row(section, counts, section_bars, bar_s, offset_s));
    }

    // A directive needs judged notes, and only used sessions bring them, so
    // the first used session is there whenever a directive is made.
    if (result.used >= settings.min_sessions && !used.empty()) {
        // Every directive takes its title, artist and difficulty from the first used session in
        // input order. The emptiness test above guards `front()` when `min_sessions` is 0.
        const core::SessionHeader& first = used.front()->header;
        const auto directive = [&](Problem problem, DirectiveEvidence evidence,
                                   std::optional<std::pair<std::uint32_t, std::uint32_t>> bars) {
            result.directives.push_back(Directive{
                .title = first.title,
                .artist = first.artist,
                .difficulty = first.difficulty,
                .chart_hash = std::string(chart_hash),
                .bars = bars,
                .problem = problem,
                .evidence = std::move(evidence),
            });
        };
        for (const SectionRow& row : result.sections) {
            if (row.judged < settings.min_judged) {
                continue;
            }
            const auto problem = section_problem(row, settings);
            if (!problem) {
                continue;
            }
            DirectiveEvidence evidence{.sessions = result.used,
                                       .accuracy = row.accuracy,
                                       .stddev_ms = row.spread_ms,
                                       .dropped_sustains = std::nullopt};
            // Given whatever the problem is, as long as the section had a sustain.
            if (row.sustains != 0) {
                evidence.dropped_sustains = std::pair{row.sustains, row.dropped};
            }
            directive(*problem, std::move(evidence), std::pair{row.first_bar, row.end_bar});
        }
        const std::uint64_t judged = all_hits + all_misses;
        // Sections too thin to judge do not block this: three sections of four hits each are
        // passed over at the default `min_judged`, yet their 12 notes together are enough to judge
        // the chart.
        if (result.directives.empty() && judged >= settings.min_judged) {
            const double accuracy = share(all_hits, judged);
            const double spread = spread_of(all_offsets_ms);
            // Both limits are inclusive and both must hold: 199 hits of 200 reach the default
            // 0.995, 198 do not.
            if (accuracy >= settings.mastered_accuracy && spread <= settings.mastered_spread_ms) {
                directive(Problem::TriviallyMastered,
                          DirectiveEvidence{.sessions = result.used,
                                            .accuracy = accuracy,
                                            .stddev_ms = spread,
                                            .dropped_sustains = std::nullopt},
                          std::nullopt);
            }
        }
    }

    // Reads all lines again, since these kinds were not counted above. A later rating or verdict
    // replaces an earlier one, while each comment is kept.
    for (const Session* session : used) {
        std::optional<std::uint8_t> fun;
        std::optional<std::string> versus;
        for (const core::NoteLine& line : session->lines) {
            if (const auto* rating = std::get_if<core::NoteLine::Fun>(&line.value)) {
                fun = rating->fun;
            } else if (const auto* verdict = std::get_if<core::NoteLine::Versus>(&line.value)) {
                versus = verdict->versus;
            } else if (const auto* comment = std::get_if<core::NoteLine::Comment>(&line.value)) {
                result.comments.push_back(comment->comment);
            }
        }
        // A session without a rating adds no placeholder, so positions in `fun` and `versus` need
        // not match each other or the used sessions.
        if (fun) {
            result.fun.push_back(*fun);
        }
        if (versus) {
            result.versus.push_back(std::move(*versus));
        }
    }
    return result;
}

// The test for 0 matters: without it, a session with no lines and no notes would pass as 0 >= 0.
bool is_complete(const Session& session) noexcept {
    const auto judged =
        std::count_if(session.lines.begin(), session.lines.end(), [](const auto& l) {
            return std::holds_alternative<core::NoteLine::Hit>(l.value) ||
                   std::holds_alternative<core::NoteLine::Miss>(l.value);
        });
    return session.header.notes_total != 0 &&
           static_cast<std::uint64_t>(judged) >= session.header.notes_total;
}

// The order of these calls is the member order of the file format. An absent `bars` or
// `dropped_sustains` leaves out its key altogether; no null is written.
void write_json(json::Writer& w, const Directive& directive) {
    w.begin_object();
    w.field("title", directive.title);
    w.field("artist", directive.artist);
    w.field("difficulty", directive.difficulty);
    w.field("chart_hash", directive.chart_hash);
    if (directive.bars) {
        w.key("bars");
        w.begin_array();
        w.integer(std::uint64_t{directive.bars->first});
        w.integer(std::uint64_t{directive.bars->second});
        w.end_array();
    }
    w.field("problem", problem_name(directive.problem));
    w.key("evidence");
    w.begin_object();
    w.field("sessions", directive.evidence.sessions);
    w.field("accuracy", directive.evidence.accuracy);
    w.field("stddev_ms", directive.evidence.stddev_ms);
    if (const auto& dropped = directive.evidence.dropped_sustains) {
        w.key("dropped_sustains");
        w.begin_array();
        w.integer(dropped->first);
        w.integer(dropped->second);
        w.end_array();
    }
    w.end_object();
    w.key("recommend");
    w.begin_array();
    for (const std::string_view name : recommendations(directive.problem)) {
        w.string(name);
    }
    w.end_array();
    w.key("constraints");
    w.begin_array();
    for (const std::string_view name : directive_constraints()) {
        w.string(name);
    }
    w.end_array();
    w.end_object();
}

// An empty span still gives a JSON array, one without elements.
std::string directives_json(std::span<const Directive> directives) {
    json::Writer w(json::Style::Pretty);
    w.begin_array();
    for (const Directive& directive : directives) {
        write_json(w, directive);
    }
    w.end_array();
    return w.take();
}

} // namespace tavelark::telemetry::review
