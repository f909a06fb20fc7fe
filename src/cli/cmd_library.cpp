#include "cli/commands.hpp"
#include "cli/output_guard.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "library/run.hpp"
#include "telemetry/backfill.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <ostream>

namespace tavelark::cli {
namespace {

namespace lib = tavelark::library;

std::uint8_t run_duplicates(const LibraryArgs& args, const Env& env) {
    const auto report = lib::duplicate_report(args.root);
    if (!report) {
        env.err << core::Outside{report.error().message()} << '\n';
        return 1;
    }
    std::ostream& out = env.out;
    fmt::print(out, "{} song(s), {} fingerprinted, {} study twin(s)\n", report->songs,
               report->fingerprinted, report->twins);
    if (report->fingerprinted < report->songs) {
        fmt::print(out, "{} song(s) have not been fingerprinted yet and cannot be compared\n",
                   report->songs - report->fingerprinted);
    }
    if (report->groups.empty()) {
        out << "no duplicates\n";
        return 0;
    }
    for (const auto& group : report->groups) {
        fmt::print(out, "{}\n", core::Outside{group.content_hash});
        for (const std::string& title : group.titles) {
            fmt::print(out, "    {}\n", core::Outside{title});
        }
    }
    fmt::print(out, "{} duplicate(s) — nothing was deleted\n", report->groups.size());
    return 0;
}

std::uint8_t run_backfill(const LibraryArgs& args, const Env& env) {
    // The index is opened (and made when missing) and the store written:
    // neither may land under a chart's name or on another file of the data
    // folder; the store may be the game's own.
    const auto refused = [&](const chart::OutputRefusal& refusal) {
        env.err << core::Outside{refusal.message()} << '\n';
        return std::uint8_t{2};
    };
    const core::DataStores stores = core::DataStores::of(env.data_dir);
    const auto index = checked_database(*args.backfill, {.stores = stores});
    if (!index) {
        return refused(index.error());
    }
    std::optional<chart::CheckedOutput> store;
    if (args.store) {
        auto checked = checked_database(
            *args.store, {.stores = stores, .store_named = core::DataStore::Telemetry});
        if (!checked) {
            return refused(checked.error());
        }
        store = std::move(*checked);
    }
    const auto summary = tavelark::telemetry::backfill(*index, store, env.data_dir, env.err);
    if (!summary) {
        env.err << core::Outside{summary.error().message()} << '\n';
        return 2;
    }
    fmt::print(env.out,
               "{} session(s) had no song: {} matched by chart, {} by name, {} left "
               "unattached\n",
               summary->unattached, summary->by_chart, summary->by_name, summary->left);
    fmt::print(env.out, "sessions naming a song: {} → {} of {}\n", summary->before, summary->after,
               summary->total);
    return 0;
}

std::uint8_t run_index(const LibraryArgs& args, const Env& env) {
    // The index is kept up to date in place, so it reads as no input; it
    // must still never land under a chart's name or on a store of the data
    // folder.
    const auto index =
        checked_database(*args.index, {.stores = core::DataStores::of(env.data_dir)});
    if (!index) {
        env.err << core::Outside{index.error().message()} << '\n';
        return 2;
    }
    const auto summary = lib::rebuild_index(args.root, index->path());
    if (!summary) {
        env.err << core::Outside{summary.error().message()} << '\n';
        return 2;
    }
    fmt::print(env.out, "{} song(s) indexed into {} (schema v{})\n", summary->songs,
               core::Outside{index->path()}, summary->version);
    return 0;
}

std::uint8_t run_refresh(const LibraryArgs& args, const Env& env) {
    // One reading of the clock for the whole run: every id made in it shares
    // its stamp, and every stamp written is the same.
    const std::int64_t clock = env.now_ms();
    const std::uint64_t now_ms = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
    const auto summary = lib::refresh_songs(args.root, args.dry_run, now_ms, env.err);
    if (!summary) {
        env.err << core::Outside{summary.error().message()} << '\n';
        return 2;
    }
    fmt::print(env.out,
               "{} song folder(s): {} created, {} updated, {} already current, {} skipped{}\n",
               summary->folders, summary->created, summary->updated, summary->current,
               summary->skipped, args.dry_run ? "  (dry run — nothing written)" : "");
    return summary->failed ? 1 : 0;
}

} // namespace

std::uint8_t run_library(const LibraryArgs& args, const Env& env) {
    std::ostream& err = env.err;
    // The first rule that applies decides; the catalogue refusal comes first
    // because this build carries no network catalogue client at all.
    if (args.catalogue) {
        err << "this build has no catalogue: rebuild with `--features catalogue`.\n"
               "It is off by default because it is the only part that talks to a network, and "
               "a song is fully playable without it.\n";
        return 1;
    }
    if (args.duplicates) {
        return run_duplicates(args, env);
    }
    if (args.backfill) {
        return run_backfill(args, env);
    }
    if (args.index) {
        return run_index(args, env);
    }
    return run_refresh(args, env);
}

} // namespace tavelark::cli
