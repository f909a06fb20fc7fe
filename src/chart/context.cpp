/*
 * Turns a song analysis into six bytes per chord event, stores them beside a chart and reads them
 * back as long as they still match it. Each difficulty is converted to a track, and the instant of
 * each of its events is looked up in the analysis. The chart's hash is stored with the records and
 * compared again on loading, so a side file made from other contents counts as absent. Saving
 * writes a temporary file and renames it. The folder functions apply these steps to a whole song
 * folder, passing over charts that do not load.
 */
#include "chart/context.hpp"

#include "chart/convert.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/numeric.hpp"
#include "core/os_error.hpp"
#include "core/replace.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

namespace tavelark::chart {
namespace {

// Lower bound for the two divisors in `bar_phase`, so that a tempo of 0 or two beats at the same
// time does not divide by zero.
constexpr double epsilon = std::numeric_limits<double>::epsilon();

/// A 0..1 figure of the analysis as a byte; halves go up (0.5 → 128).
std::uint8_t scale_byte(float x) {
    // Tested first because a NaN would come through the min and max below unchanged. Infinity also
    // ends as 0 here, not as 255.
    if (!std::isfinite(x)) {
        return 0;
    }
    const float scaled = std::min(std::max(x, 0.0F), 1.0F) * 255.0F;
    return core::saturating_round<std::uint8_t>(scaled);
}

/// Index of the element of ascending `times` nearest to `t`; of two equally
/// near the earlier. `times` must not be empty.
template <class Range, class Time>
std::size_t nearest_index(const Range& items, double t, Time time_of) {
    const auto first = std::begin(items);
    // The first item at or after `t`. The nearest is either this one or its predecessor, so two
    // distances settle it.
    const auto after = std::partition_point(first, std::end(items),
                                            [&](const auto& item) { return time_of(item) < t; });
    const auto i = static_cast<std::size_t>(std::distance(first, after));
    if (i == 0) {
        return 0;
    }
    if (i == std::size(items)) {
        return i - 1;
    }
    const double before = std::abs(t - time_of(items[i - 1]));
    const double later = std::abs(time_of(items[i]) - t);
    // The strict comparison hands ties to the earlier item: for times 1.0 and 2.0 and `t` = 1.5
    // both distances are 0.5 and the index is 0.
    return later < before ? i : i - 1;
}

// Scans the whole list, so its order does not matter. An empty list gives false, which is why the
// callers handle missing downbeats themselves.
bool near_any_downbeat(const std::vector<double>& downbeats, double beat) {
    return std::ranges::any_of(
        downbeats, [beat](double d) { return std::abs(d - beat) <= context_beat_reach_s; });
}

// Example: beats at 0, 0.5, 1.0 and 1.5 s, a downbeat at 0 and `t` = 1.3. Beat `k` is 2, the
// position is 0.3 / 0.5 * 4 = 2.4, which rounds to sixteenth 2, and the bar began two beats ago,
// so the result is 2 + 4 * 2 = 10.
std::uint8_t bar_phase(const core::SongAnalysis& a, double t) {
    const std::vector<double>& beats = a.beats;
    // One beat gives no interval to divide. Computed results end at 3 + 4 * 15 = 63, so 255 cannot
    // be confused with a position.
    if (beats.size() < 2) {
        return 255;
    }
    // The last beat at or before t; an instant before the first beat counts
    // from the first.
    const auto after = std::ranges::upper_bound(beats, t);
    const auto k = after == beats.begin()
                       ? std::size_t{0}
                       : static_cast<std::size_t>(std::distance(beats.begin(), after)) - 1;
    // After the last beat the next one is projected from the tempo; at 120 bpm it is taken to lie
    // 0.5 s later.
    const double next =
        k + 1 < beats.size() ? beats[k + 1] : beats[k] + 60.0 / std::max(a.bpm, epsilon);
    const double position = (t - beats[k]) / std::max(next - beats[k], epsilon) * 4.0;
    // Clamped after rounding: an instant most of the way to the next beat is
    // the last sixteenth of this one, not the first of the next.
    const double sixteenth = std::clamp(std::round(position), 0.0, 3.0);

    std::size_t since_bar = 0;
    if (a.downbeats.empty()) {
        since_bar = k % 4;
    } else {
        // This value stays when no downbeat lies at or before beat `k`. Such lead-in beats count
        // from 1, so none of them passes for the start of a bar.
        since_bar = k + 1;
        // The test comes before the decrement, so the unsigned index runs from `k` down to 0
        // without wrapping. Going backwards finds the latest downbeat first.
        for (std::size_t j = k + 1; j-- > 0;) {
            if (near_any_downbeat(a.downbeats, beats[j])) {
                since_bar = k - j;
                break;
            }
        }
    }
    return static_cast<std::uint8_t>(core::saturating_cast<std::uint8_t>(sixteenth) +
                                     4 * std::min<std::size_t>(since_bar, 15));
}

// Both occurrences of a repeat yield the same number, so matching passages can be recognised by
// it. Where repeats overlap, the one listed first wins.
std::uint8_t repeat_id(const core::SongAnalysis& a, std::size_t beat) {
    const auto covers = [beat](std::size_t start, std::size_t length) {
        // The first test keeps the unsigned subtraction from wrapping. The span excludes its end:
        // start 8 and length 4 cover beats 8 to 11.
        return start <= beat && beat - start < length;
    };
    for (std::size_t n = 0; n < a.repeats.size(); ++n) {
        const core::Repeat& r = a.repeats[n];
        if (covers(r.first_beat, r.beats) || covers(r.second_beat, r.beats)) {
            return core::saturating_cast<std::uint8_t>(n + 1);
        }
    }
    return 0;
}

/// A file name as text (invalid UTF-8 replaced).
std::string name_text(const std::filesystem::directory_entry& entry) {
    // This text is for matching and sorting. The folder functions join the stored name instead,
    // because a name with replaced bytes would no longer lead to the file.
    return core::display(entry.path().filename());
}

bool ends_with(std::string_view text, std::string_view tail) {
    // The length test has to come first, or the subtraction would wrap for a text shorter than the
    // tail.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Side files end in ".json" too, so without the second test they would be taken for charts.
bool is_chart_candidate(std::string_view name) {
    return ends_with(name, ".json") && !ends_with(name, ".context.json");
}

/// Calls `visit(entry)` for each readable entry of `folder`; false when the
/// folder cannot be listed.
template <class Visit> bool each_entry(const std::filesystem::path& folder, Visit visit) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return false;
    }
    // An error while advancing ends the walk but still returns true, so callers keep the entries
    // visited up to then. False is reserved for a folder that cannot be opened.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        visit(*it);
    }
    return true;
}

bool read_record(core::json::Reader& r, ContextRecord& record) {
    std::size_t count = 0;
    const bool ok = r.array("a context record", [&](core::json::Reader& reader) {
        std::uint8_t byte = 0;
        if (!reader.read(byte)) {
            return false;
        }
        // Checked before the value is stored, so a seventh value becomes a read error and not a
        // write past the end of the array.
        if (count == record.size()) {
            return reader.fail("a context record has more than 6 values");
        }
        record[count++] = byte;
        return true;
    });
    if (!ok) {
        return false;
    }
    // A short record would otherwise pass with its remaining bytes at zero, which look like
    // genuine values.
    if (count != record.size()) {
        return r.fail("a context record has " + std::to_string(count) + " values, expected 6");
    }
    return true;
}

} // namespace

// The nearest onset and beat are found however far away they are; the reach tests then decide
// whether they count. With an onset at 2.00 s, an instant at 2.05 s takes its values and one at
// 2.07 s does not.
NoteContext context_at(const core::SongAnalysis& a, double t) {
    NoteContext c;

    c.flags = context_no_onset;
    if (!a.onsets.empty()) {
        const auto& onset =
            a.onsets[nearest_index(a.onsets, t, [](const core::Onset& o) { return o.time_s; })];
        if (std::abs(onset.time_s - t) <= context_onset_reach_s) {
            c.onset = scale_byte(onset.strength);
            c.brightness = scale_byte(onset.brightness);
            // This assignment overwrites all flags, so the onset step must stay ahead of the beat
            // step, which adds its bits.
            c.flags = 0;
        }
    }

    // Declared outside the block because `repeat_id` needs it later. The nearest beat counts there
    // even when it lies beyond the reach for the beat flag.
    std::size_t beat = 0;
    if (!a.beats.empty()) {
        beat = nearest_index(a.beats, t, [](double b) { return b; });
        if (std::abs(a.beats[beat] - t) <= context_beat_reach_s) {
            c.flags |= context_on_beat;
            // Without downbeats, bars are counted in fours from the first beat.
            const bool downbeat =
                a.downbeats.empty() ? beat % 4 == 0 : near_any_downbeat(a.downbeats, a.beats[beat]);
            if (downbeat) {
                c.flags |= context_on_downbeat;
            }
        }
    }

    // Instants before the song starts keep energy 0 and do not borrow the first frame; a NaN fails
    // this test as well.
    if (t >= 0.0 && !a.energy.empty() && a.energy_hop_s > 0.0) {
        // Picks the nearest frame: with a hop of 0.01 s, 0.237 s falls on frame 24. Past the last
        // frame the energy stays 0.
        const auto frame = core::saturating_round<std::uint64_t>(t / a.energy_hop_s);
        if (frame < a.energy.size()) {
            c.energy = scale_byte(a.energy[frame]);
        }
    }

    c.bar_phase = bar_phase(a, t);
    // Without beats the index is still 0 and would wrongly match a repeat that starts at beat 0.
    c.repeat_id = a.beats.empty() ? std::uint8_t{0} : repeat_id(a, beat);
    return c;
}

ChartContext context_for(const ChartFile& chart, const core::SongAnalysis& analysis) {
    ChartContext context;
    context.format = std::string(context_format);
    for (const ChartDef& def : chart.charts) {
        auto track = chart.to_track(def.difficulty);
        if (!track) {
            continue;
        }
        std::vector<ContextRecord> records;
        records.reserve(track->events().size());
        // Records are matched to events by position alone, so each event must add exactly one
        // record, even where the analysis found nothing.
        for (const core::NoteEvent& event : track->events()) {
            records.push_back(context_at(analysis, event.time).bytes());
        }
        // If a difficulty is listed twice, `to_track` converts the first definition both times, so
        // the second pass stores the same records again.
        context.tracks.insert_or_assign(std::string(core::name(def.difficulty)),
                                        std::move(records));
    }
    context.chart_hash = chart_hash(chart);
    return context;
}

std::filesystem::path context_path(const std::filesystem::path& chart) {
    // Invalid bytes are replaced here, so the side file's name may differ from the chart's. Saving
    // and loading both use this function and therefore agree on the name.
    std::string name = core::display(chart.filename());
    if (name.size() >= 5 && ends_with(name, ".json")) {
        name.resize(name.size() - 5);
    }
    return chart.parent_path() / (name + ".context.json");
}

void write_json(core::json::Writer& w, const ChartContext& context) {
    w.begin_object();
    w.field("format", context.format);
    w.field("chart_hash", context.chart_hash);
    w.key("tracks");
    w.begin_object();
    // The map iterates in key order, so equal contexts give identical text.
    for (const auto& [difficulty, records] : context.tracks) {
        w.key(difficulty);
        w.begin_array();
        for (const ContextRecord& record : records) {
            w.begin_array();
            for (const std::uint8_t byte : record) {
                w.integer(std::uint64_t{byte});
            }
            w.end_array();
        }
        w.end_array();
    }
    w.end_object();
    w.end_object();
}

bool read_json(core::json::Reader& r, ChartContext& context) {
    return r.record("ChartContext", [&](core::json::Fields& f) {
        f.required("format", context.format);
        f.required("chart_hash", context.chart_hash);
        f.required_with("tracks", [&context](core::json::Reader& reader) {
            // Clears what the caller's context held before, so that no old difficulty survives
            // next to the ones read.
            context.tracks.clear();
            return reader.object("a map", [&](std::string_view key_view) {
                std::string key(key_view); // the view does not outlive the next read
                std::vector<ContextRecord> records;
                const bool ok = reader.array("a sequence", [&](core::json::Reader& inner) {
                    records.emplace_back();
                    return read_record(inner, records.back());
                });
                if (!ok) {
                    return false;
                }
                // Reached only when the whole array was read without error, so a difficulty is not
                // stored half filled.
                context.tracks.insert_or_assign(std::move(key), std::move(records));
                return true;
            });
        });
    });
}

std::string context_json(const ChartContext& context) {
    return core::json::to_compact(context);
}

// Checks the structure only. Whether the tag and hash fit a given chart is decided in
// `load_context`.
std::expected<ChartContext, core::json::ReadError> parse_context(std::string_view text) {
    return core::json::parse<ChartContext>(text);
}

namespace {

// The name the side file of `chart` is written under before it is renamed
// into place.
std::filesystem::path context_temporary(const std::filesystem::path& chart) {
    // For chart.v3.json this gives chart.v3.context.part, in the same folder as its target. The
    // name does not end in ".json", so a leftover is not listed as a chart.
    // `ContextWriteError::message` derives the same name again to recognise it.
    std::filesystem::path temp = context_path(chart);
    temp.replace_extension("part");
    return temp;
}

} // namespace

std::expected<std::filesystem::path, core::OsError> save_context(const std::filesystem::path& chart,
                                                                 const ChartContext& context) {
    const std::filesystem::path path = context_path(chart);
    const std::filesystem::path temp = context_temporary(chart);
    const std::string text = context_json(context);

    // Whatever sits at the temporary name and is no regular file (a link, a
    // FIFO, a folder) is refused there and left alone: only a temporary of
    // this write's own making is ever removed.
    auto file = core::create_temporary(temp, path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto written = file->write_all(text);
    // A failed write skips the close and carries its own error on. The close is checked too, since
    // a write error may surface only there, and the rename must not happen after either failure.
    auto closed = written ? file->close() : written;
    if (!closed) {
        file->reset();
        ::unlink(temp.c_str());
        return std::unexpected(std::move(closed.error()).with_path(temp));
    }
    if (auto renamed = core::rename_over(temp, path); !renamed) {
        // The side file it was meant to replace is untouched.
        ::unlink(temp.c_str());
        return std::unexpected(std::move(renamed.error()));
    }
    return path;
}

std::optional<ChartContext> load_context(const std::filesystem::path& chart,
                                         const ChartFile& chart_file) {
    // A few records per note of a chart that is itself at most 32 MiB.
    constexpr std::uint64_t context_size_limit = 67108864;
    const auto text = core::read_regular_file(context_path(chart), context_size_limit);
    if (!text || !core::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    auto context = parse_context(*text);
    // The tests run in this order so that the chart is hashed only when the side file was parsed
    // and its tag fits.
    if (!context || context->format != context_format ||
        context->chart_hash != chart_hash(chart_file)) {
        return std::nullopt;
    }
    return std::move(*context);
}

std::vector<std::filesystem::path> charts_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> versions;
    (void)each_entry(folder, [&](const std::filesystem::directory_entry& entry) {
        // The number serves only as a test and is not kept; a caller that needs an order has to
        // sort.
        if (version_number(name_text(entry))) {
            versions.push_back(folder / entry.path().filename());
        }
    });
    return versions;
}

std::optional<std::filesystem::path> any_chart(const std::filesystem::path& folder) {
    // Judged and sorted by the name as text; joined by the name as stored.
    std::vector<std::pair<std::string, std::filesystem::path>> names;
    if (!each_entry(folder, [&](const std::filesystem::directory_entry& entry) {
            std::string name = name_text(entry);
            if (is_chart_candidate(name)) {
                names.emplace_back(std::move(name), entry.path().filename());
            }
        })) {
        return std::nullopt;
    }
    // Text order is not numeric order: chart.v10.json comes before chart.v2.json, so the version
    // picked need not have the lowest number.
    std::ranges::sort(names, {}, [](const auto& n) -> const std::string& { return n.first; });
    const auto first_where = [&names](auto accept) {
        return std::ranges::find_if(names, [&](const auto& n) { return accept(n.first); });
    };
    // Each later search runs only if the one before found nothing, so a numbered version wins
    // wherever it stands in the sorted list.
    auto pick = first_where([](const std::string& n) { return version_number(n).has_value(); });
    if (pick == names.end()) {
        pick = first_where(
            [](const std::string& n) { return n.size() >= 11 && ends_with(n, ".chart.json"); });
    }
    if (pick == names.end()) {
        // The plain name needs its own search, as it has no dot before "chart" and so fails the
        // ".chart.json" test.
        pick = first_where([](const std::string& n) { return n == plain_chart_name; });
    }
    if (pick == names.end()) {
        return std::nullopt;
    }
    return folder / pick->second;
}

std::vector<std::filesystem::path> chart_candidates(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> candidates;
    (void)each_entry(folder, [&](const std::filesystem::directory_entry& entry) {
        if (is_chart_candidate(name_text(entry))) {
            candidates.push_back(folder / entry.path().filename());
        }
    });
    return candidates;
}

std::string ContextWriteError::message() const {
    // What stands in the way at the temporary name is named itself: the
    // chart is no link for all the message would say otherwise.
    const bool in_the_way = error.kind == core::OsError::Kind::Link ||
                            error.kind == core::OsError::Kind::NotRegular || error.code == EISDIR;
    // The kind of error alone does not say which file it concerns, so its path must also equal the
    // temporary name derived from `version`.
    if (in_the_way && error.path == context_temporary(version)) {
        return fmt::format("cannot write beside `{}`: the temporary file `{}`: {}",
                           core::display(version), core::display(error.path), error.message());
    }
    return fmt::format("cannot write beside `{}`: {}", core::display(version), error.message());
}

std::expected<ContextsWritten, ContextWriteError>
save_version_contexts(const std::filesystem::path& chart, const std::filesystem::path& folder,
                      const core::SongAnalysis& analysis) {
    // A bare chart name lies in the working folder: its versions are listed
    // there and named as bare names too, so the given chart is found among
    // them and not written twice.
    std::vector<std::filesystem::path> versions =
        charts_in(folder.empty() ? std::filesystem::path(".") : folder);
    // Listing "." yields paths such as ./chart.v1.json, which would not compare equal to a bare
    // chart.v1.json.
    if (folder.empty()) {
        for (std::filesystem::path& version : versions) {
            version = version.filename();
        }
    }
    std::ranges::sort(versions);
    // Paths are compared as spelled, not by the file they lead to. `folder` must therefore be
    // written as it is in `chart`, or the same chart is processed twice.
    if (std::ranges::find(versions, chart) == versions.end()) {
        versions.push_back(chart);
    }

    ContextsWritten written;
    for (const std::filesystem::path& version : versions) {
        auto version_chart = load_chart_file(version);
        // This also applies to the given chart itself, so success with zero versions written is
        // possible.
        if (!version_chart) {
            continue;
        }
        const ChartContext context = context_for(*version_chart, analysis);
        for (const auto& [difficulty, records] : context.tracks) {
            // Counts one per chord event and difficulty: tracks of 100 and 150 events add 250.
            // Adding before the save does no harm, because a failure returns the error without
            // these totals.
            written.notes += records.size();
        }
        if (auto saved = save_context(version, context); !saved) {
            return std::unexpected(ContextWriteError{version, std::move(saved.error())});
        }
        ++written.versions;
    }
    return written;
}

std::vector<LibraryChart> load_library(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> candidates = chart_candidates(folder);
    // Listing order depends on the file system; sorting makes the result repeatable.
    std::ranges::sort(candidates);
    std::vector<LibraryChart> charts;
    for (std::filesystem::path& path : candidates) {
        const auto chart = load_chart_file(path);
        if (!chart) {
            continue;
        }
        if (auto context = load_context(path, *chart)) {
            // The path is moved only now, after both loads have used it, and the candidate list is
            // not read again.
            charts.push_back({std::move(path), std::move(*context)});
        }
    }
    return charts;
}

} // namespace tavelark::chart
