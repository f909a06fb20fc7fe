/*
 * Measures the telemetry store on invented sessions in a database of its own: it settles a path,
 * claims it, opens a store there, fills and times it, then prints write figures and a query table.
 * The claim must come before the open, because it refuses a path already in use and so keeps the
 * later removal away from files that were there before.
 */
#include "cli/cmd_telemetry_bench.hpp"

#include "core/data_stores.hpp"
#include "core/text.hpp"
#include "telemetry/bench.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

namespace tavelark::cli {

namespace bench = tavelark::telemetry::bench;

std::uint8_t run_telemetry_bench(const TelemetryBenchArgs& args, const Env& env) {
    const bool is_default = !args.store;
    std::filesystem::path path;
    if (is_default) {
        // The process id in the name keeps two benchmarks that run at the same time from meeting
        // in one file.
        path = temporary_folder(env) / fmt::format("tavelark-telemetry-bench-{}.db", env.pid);
    } else {
        // A benchmark's store is never the game's, which it would fill with
        // invented sessions.
        auto checked = args.store->check({.stores = core::DataStores::of(env.data_dir)});
        if (!checked) {
            env.err << core::Outside{checked.error().message()} << '\n';
            return 2;
        }
        // From here on the checked path, not the typed argument, is what gets claimed, opened and
        // removed.
        path = checked->path();
    }
    if (auto claimed =
            bench::claim(path, is_default ? bench::PathOrigin::Default : bench::PathOrigin::Given);
        !claimed) {
        env.err << core::Outside{claimed.error().message()} << '\n';
        return 2;
    }
    {
        // The enclosing block ends the store's life before the removal further down, so the files
        // are not deleted under an open store.
        auto store = tavelark::telemetry::Store::open(bench::open_name(path));
        if (!store) {
            // The claim made these files and nothing was in them before.
            env.err << core::Outside{store.error().message()} << '\n';
            bench::remove_store(path);
            return 2;
        }
        env.out << fmt::format("filling {}: {} session(s) of {} note(s) over {} chart(s)\n",
                               core::Outside{path}, args.sessions, args.notes, args.charts);
        const auto report =
            bench::run(*store, args.sessions, args.notes, args.charts, bench::command_seed,
                       bench::UidSource{.now_ms = env.now_ms, .pid = env.pid}, env.monotonic);
        if (!report) {
            env.err << core::Outside{report.error().message()} << '\n';
            return 2;
        }
        const auto events = static_cast<double>(report->events);
        const auto size = static_cast<double>(report->size_bytes);
        // A run timed at zero seconds prints 0 events/s instead of dividing by zero.
        env.out << fmt::format(
            "\n{} sessions, {} events in {:.1f}s — {:.0f} events/s, {:.2f} ms per batch commit\n",
            report->sessions, report->events, report->seconds,
            report->seconds > 0.0 ? events / report->seconds : 0.0, report->commit_ms);
        // For example, 10485760 bytes from 100000 events in 1000 sessions print as 10.0 MB, 104.9
        // bytes per event and 10.2 KB per session. The session count is raised to at least 1 so
        // that the last division holds for an empty run.
        env.out << fmt::format(
            "{:.1f} MB on disk — {:.1f} bytes per event, {:.1f} KB per session\n", size / 1048576.0,
            report->events == 0 ? 0.0 : size / events,
            size / static_cast<double>(std::max<std::uint64_t>(report->sessions, 1)) / 1024.0);
        env.out << "\nquery                                    rows        time\n";
        for (const bench::QueryTiming& query : report->queries) {
            env.out << fmt::format("{:<40}  {:>5}  {:>8.2f} ms\n", query.name, query.rows,
                                   query.milliseconds);
        }
    }
    if (args.keep) {
        env.out << fmt::format("\nkept: {}\n", core::Outside{path});
    } else {
        bench::remove_store(path);
    }
    return 0;
}

} // namespace tavelark::cli
