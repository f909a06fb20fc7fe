/*
 * Turns stored play telemetry into printed tables, and loads the note contexts that one of those
 * tables joins to. The report commands share one path: open the store for reading, run one
 * analytics query, then print either a line for an empty result or a table that is built whole in
 * a string first. A store that does not open ends the command with status 2, a query error goes
 * through store_failure, and an empty report still counts as success. The context command differs:
 * it opens for writing, gathers its items from the song folders, stores them in one write, and
 * returns 2 when nothing is left to store.
 */
#include "cli/cmd_telemetry_analytics.hpp"

#include "chart/context.hpp"
#include "cli/cmd_telemetry.hpp"
#include "core/difficulty.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"
#include "telemetry/analytics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::cli {

namespace analytics = tavelark::telemetry::analytics;

namespace {

// A saturating curve on the number of plays, in percent: 20 plays give 63,
// 60 give 95. It says how much the sample is worth, not an interval.
double confidence_percent(std::uint32_t plays) {
    // The default minimum of 5 plays gives 1 - exp(-0.25), so the thinnest row of a default run
    // shows about 22%. The cast comes before the minus sign because negating the unsigned count
    // would wrap to a huge positive number.
    return (1.0 - std::exp(-static_cast<double>(plays) / 20.0)) * 100.0;
}

// One chart version and difficulty's note contexts, ready for the store.
struct ContextItem {
    // The hash and the difficulty index together are the key: the pair is matched against the
    // played charts and then names the entry in the store.
    std::string chart_hash;
    std::uint8_t difficulty = 0;
    std::vector<chart::NoteContext> notes;
};

// Every note context of the songs directory: song folders by path, chart
// files by path within each, difficulties easy to expert within each
// chart. Nothing passed over is reported.
std::vector<ContextItem> collect_contexts(const std::filesystem::path& songs) {
    std::vector<ContextItem> items;
    const auto folders = core::song_folders(songs);
    // A songs directory that cannot be listed gives the same empty result as one without contexts,
    // so the caller answers both with its nothing-to-import message.
    if (!folders) {
        return items;
    }
    for (const std::filesystem::path& folder : *folders) {
        for (const chart::LibraryChart& found : chart::load_library(folder)) {
            for (const core::Difficulty d : core::all_difficulties) {
                // Tracks are keyed by difficulty name, while the item carries the numeric index
                // that the store uses. A missing difficulty gives no item, but a track with no
                // records still gives one with an empty note list.
                const auto track = found.context.tracks.find(std::string(core::name(d)));
                if (track == found.context.tracks.end()) {
                    continue;
                }
                ContextItem item{found.context.chart_hash, core::index(d), {}};
                item.notes.reserve(track->second.size());
                for (const chart::ContextRecord& record : track->second) {
                    item.notes.push_back(chart::NoteContext::from_bytes(record));
                }
                items.push_back(std::move(item));
            }
        }
    }
    return items;
}

} // namespace

std::uint8_t run_telemetry_problems(const TelemetryProblemsArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    const auto notes =
        analytics::problem_notes(store->store, args.chart_hash, args.difficulty, args.min_samples,
                                 args.limit, analytics::SessionFilter{}, args.max_hit_rate);
    if (!notes) {
        return store_failure(notes.error(), env);
    }
    // The limit on hits is turned round into a limit on misses for the reader: a maximum hit rate
    // of 0.7 prints as missed more than 30% of the time.
    if (notes->empty()) {
        env.out << fmt::format("no note of {} at difficulty {} is missed more than {:.0f}% of the "
                               "time with at least {} plays behind it\n",
                               core::Outside{args.chart_hash}, args.difficulty,
                               (1.0 - args.max_hit_rate) * 100.0, args.min_samples);
        return 0;
    }
    std::string text = "note   plays  hit    median   spread   over  confidence\n";
    for (const analytics::NoteQuality& n : *notes) {
        // The widths follow the header line above, so a column has to be changed in both places.
        // The hit rate is a fraction and is scaled to percent here; the median prints its sign on
        // both sides of zero, the spread only a minus.
        text += fmt::format("{:>5}  {:>5}  {:>4.0f}%  {:>+6.1f}  {:>6.1f}  {:>4}  {:>6.0f}%\n",
                            n.note_index, n.plays, n.hit_rate * 100.0, n.median_ms, n.spread_ms,
                            n.overstrums, confidence_percent(n.plays));
    }
    text += "\n(a single miss means nothing; `confidence` is a saturating curve on the sample "
            "count, not a statistical interval)\n";
    env.out << text;
    return 0;
}

std::uint8_t run_telemetry_generators(const TelemetryGeneratorsArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    const auto rows = analytics::generator_comparison(store->store, args.genre, args.difficulty);
    if (!rows) {
        return store_failure(rows.error(), env);
    }
    if (rows->empty()) {
        env.out << fmt::format("nothing recorded for that genre at difficulty {}\n",
                               args.difficulty);
        return 0;
    }
    std::string text = "generator             sessions  judged  miss    |off|   in finished runs\n";
    // A row without a version keeps its place in the table under a label of its own. Miss rate and
    // completed share are fractions until they are scaled here, while the mean offset is already
    // in milliseconds.
    for (const analytics::GeneratorRow& r : *rows) {
        // Versions are recorded text: padded by characters, not bytes.
        text += fmt::format("{}  {:>8}  {:>6}  {:>4.1f}%  {:>5.1f}ms  {:>6.0f}%\n",
                            core::pad_right(r.version ? core::Outside{*r.version}.shown()
                                                      : std::string("(the import's own)"),
                                            20),
                            r.sessions, r.judged, r.miss_rate * 100.0, r.mean_abs_ms,
                            r.completed_share * 100.0);
    }
    env.out << text;
    return 0;
}

std::uint8_t run_telemetry_calibration(const TelemetryCalibrationArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    // A roster id is stored as a signed 64-bit integer; one above that range
    // wraps, as it does when the store writes it.
    const std::optional<std::int64_t> player =
        args.player ? std::optional(static_cast<std::int64_t>(*args.player)) : std::nullopt;
    // An absent player is handed on as an empty optional, never as 0, which would look like a
    // roster id.
    const auto rows = analytics::calibration_bias(store->store, player, args.min_hits);
    if (!rows) {
        return store_failure(rows.error(), env);
    }
    if (rows->empty()) {
        env.out << fmt::format("not enough hits yet ({} needed per device and offset)\n",
                               args.min_hits);
        return 0;
    }
    std::string text = "device     offset     hits  median   would centre at\n";
    for (const analytics::CalibrationRow& r : *rows) {
        // A row without a recorded offset is shown and reckoned as 0 ms. The last column is the
        // offset plus the median: an offset of +10.0 ms with a median of -4.0 ms suggests +6.0 ms.
        const double offset_ms = static_cast<double>(r.input_offset_ms.value_or(0.0F));
        text += fmt::format("{:<9}  {:>+6.1f}ms  {:>5}  {:>+5.1f}ms  {:>+8.1f}ms\n",
                            tavelark::telemetry::label(r.device), offset_ms, r.hits, r.median_ms,
                            offset_ms + r.median_ms);
    }
    text += "\n(a suggestion, never applied: calibration is not changed from a handful of "
            "events)\n";
    env.out << text;
    return 0;
}

std::uint8_t run_telemetry_input(const TelemetryInputArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    const auto rows = analytics::orphan_strums(store->store);
    if (!rows) {
        return store_failure(rows.error(), env);
    }
    // Answering the empty case here keeps "nothing was recorded" apart from a device that has
    // strums and an orphan share of 0%.
    if (rows->empty()) {
        env.out << "no strum recorded — the action stream needs the TELEMETRY setting at ACTIONS "
                   "or above\n";
        return 0;
    }
    std::string text = "device     strums  reached the engine and did nothing\n";
    for (const analytics::OrphanRow& r : *rows) {
        // Without the zero test a device with no strums would divide 0 by 0 and print nan. Both
        // counts are cast first, since integer division would turn a share below one into 0: 12
        // orphans of 480 strums come to 2.5%.
        const double share =
            r.strums == 0 ? 0.0
                          : static_cast<double>(r.orphans) / static_cast<double>(r.strums) * 100.0;
        text += fmt::format("{:<9}  {:>6}  {:>6} ({:.1f}%)\n", tavelark::telemetry::label(r.device),
                            r.strums, r.orphans, share);
    }
    text += "\n(a high share is a controller, a mapping or an engine problem — not a player "
            "one)\n";
    env.out << text;
    return 0;
}

std::uint8_t run_telemetry_music(const TelemetryMusicArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    // This query depends on the contexts that run_telemetry_context stores, so playing alone does
    // not fill the table; the empty message below therefore names that command.
    const auto groups =
        analytics::misses_by_context(store->store, args.min_judged, analytics::SessionFilter{});
    if (!groups) {
        return store_failure(groups.error(), env);
    }
    if (groups->empty()) {
        env.out << "nothing to join — import the library's context sidecars first (`telemetry "
                   "context --library <songs>`), and play a little\n";
        return 0;
    }
    std::string text = "group                 judged   miss    |off|\n";
    for (const analytics::ContextBucket& g : *groups) {
        // The label is padded to 20 columns but not cut, so a longer one pushes the rest of its
        // row to the right.
        text += fmt::format("{:<20}  {:>6}  {:>4.1f}%  {:>5.1f}ms\n", g.label, g.judged,
                            g.miss_rate * 100.0, g.mean_abs_ms);
    }
    text += "\n(the groups overlap on purpose — a note is in an onset band AND on or off the "
            "beat. A correlation here is a question to go and listen to, not a verdict on a "
            "chart.)\n";
    env.out << text;
    return 0;
}

std::uint8_t run_telemetry_context(const TelemetryContextArgs& args, const Env& env) {
    auto store =
        opened_store(args.store, env, tavelark::telemetry::Access::Write, "store note contexts");
    if (!store) {
        return 2;
    }
    env.out << fmt::format("reading {} into {}\n", core::Outside{args.library},
                           core::Outside{store->path});
    // The side files are read before the write begins, so the write lasts only for the lookup and
    // the storing. The list is not const because the write prunes it in place, and the messages
    // after it count what is left.
    std::vector<ContextItem> items = collect_contexts(args.library);
    // One write of the whole: a chart that fails to store leaves none of
    // the others stored, and the store as it was.
    std::size_t notes = 0;
    // The lambda changes items and notes by reference. Both describe the store only once the write
    // has succeeded, which is why the failure branch returns before they are printed. A second run
    // of the lambda would add to the same note sum.
    auto written =
        store->store.write_whole([&]() -> std::expected<void, tavelark::telemetry::Error> {
            if (!args.all) {
                // Looked up inside the write, so a failed lookup ends it by the same route as a
                // failed store.
                const auto played = store->store.played_charts();
                if (!played) {
                    return std::unexpected(played.error());
                }
                // The set folds repeated pairs together and makes the membership test for each
                // item logarithmic instead of a walk over the played list.
                const std::set<std::pair<std::string, std::uint8_t>> joined(played->begin(),
                                                                            played->end());
                // Taken before the erase because the line below reports both figures: 40 collected
                // items of which 12 were played print as 12 of 40.
                const std::size_t collected = items.size();
                std::erase_if(items, [&](const ContextItem& item) {
                    return !joined.contains({item.chart_hash, item.difficulty});
                });
                env.out << fmt::format(
                    "{} of {} chart version(s) have a session to join to (`--all` for the rest)\n",
                    items.size(), collected);
            }
            for (const ContextItem& item : items) {
                if (auto set =
                        store->store.set_context(item.chart_hash, item.difficulty, item.notes);
                    !set) {
                    // The first pair that fails stops the loop, and its error is handed out
                    // unchanged for store_failure to report.
                    return set;
                }
                notes += item.notes.size();
            }
            return {};
        });
    if (!written) {
        return store_failure(written.error(), env);
    }
    // Reached when the folders held no contexts, or when none of them belongs to a played chart
    // and --all was not given. The write itself succeeded with nothing in it, so this case needs
    // its own test and status.
    if (items.empty()) {
        env.err << fmt::format("nothing to import — run `tavelark-cli context --all {}` first, "
                               "and play something (or pass `--all` to import charts nobody has "
                               "played)\n",
                               core::Outside{args.library});
        return 2;
    }
    // The first figure counts pairs, not songs: one chart stored at three difficulties adds three.
    env.out << fmt::format("{} chart version(s) × difficulty, {} note(s)\n", items.size(), notes);
    return 0;
}

} // namespace tavelark::cli
