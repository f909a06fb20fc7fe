/*
 * Carries out the telemetry commands on a SQLite store of play sessions. `run_telemetry` picks the
 * body for the parsed command; the bodies here open the store through `opened_store`, for writing
 * in the import and for reading otherwise, then query it and print the result. A refusal or a
 * store failure is printed on the error stream and gives status 2, while an export file that
 * cannot be written gives `output_not_written`. Export is the one body here that can stream to a
 * file, which it commits as its last step.
 */
#include "cli/cmd_telemetry.hpp"

#include "cli/cmd_telemetry_analytics.hpp"
#include "cli/cmd_telemetry_bench.hpp"
#include "cli/commands.hpp"
#include "cli/output_guard.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/numeric.hpp"
#include "core/overloaded.hpp"
#include "core/replace.hpp"
#include "core/text.hpp"
#include "telemetry/analytics.hpp"
#include "telemetry/export.hpp"
#include "telemetry/legacy.hpp"
#include "telemetry/location.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace tavelark::cli {

std::optional<tavelark::telemetry::OpenStore> opened_store(const std::optional<Output>& store,
                                                           const Env& env,
                                                           tavelark::telemetry::Access access,
                                                           std::string_view doing) {
    // Stays empty without `--store`; `open_store` then has the data folder to find the store by.
    std::optional<chart::CheckedOutput> checked;
    if (store) {
        // The store named may be the game's own, never another of its files.
        auto guarded = checked_database(*store, {.stores = core::DataStores::of(env.data_dir),
                                                 .store_named = core::DataStore::Telemetry});
        if (!guarded) {
            env.err << core::Outside{guarded.error().message()} << '\n';
            return std::nullopt;
        }
        checked = std::move(*guarded);
    }
    auto opened = tavelark::telemetry::open_store(checked, env.data_dir, access, doing);
    if (!opened) {
        env.err << core::Outside{opened.error().message()} << '\n';
        return std::nullopt;
    }
    // Moves the open store out of the result, so that the caller becomes its owner.
    return std::move(*opened);
}

std::uint8_t store_failure(const tavelark::telemetry::Error& error, const Env& env) {
    env.err << core::Outside{error.message()} << '\n';
    return 2;
}

namespace {

std::uint8_t run_telemetry_import(const TelemetryImportArgs& args, const Env& env) {
    // The store comes first, so a run that stops for want of a folder has
    // still created it.
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Write, "import");
    if (!store) {
        return 2;
    }
    // A folder given by the user wins over the default. Either way the result may be empty, so a
    // single test below is enough.
    const auto dir = args.dir ? args.dir : tavelark::telemetry::default_jsonl_dir(env.data_dir);
    if (!dir) {
        env.err << "no telemetry directory on this platform; pass --dir\n";
        return 2;
    }
    // Printed before the work starts, so that both places are named even if the import then fails.
    env.out << fmt::format("importing {} into {}\n", core::Outside{*dir},
                           core::Outside{store->path});
    const auto report = tavelark::telemetry::legacy::import_dir(store->store, *dir);
    if (!report) {
        env.err << core::Outside{report.error().message()} << '\n';
        return 2;
    }
    env.out << fmt::format("{} file(s): {} imported ({} observations), {} already there, {} "
                           "unreadable\n",
                           report->files, report->imported, report->observations, report->already,
                           report->unreadable);
    // Unreadable files do not change the status: 10 files of which 2 are unreadable still end in
    // 0, with this note to explain the count.
    if (report->unreadable > 0) {
        env.out << "(a file without a session header is skipped, not fatal)\n";
    }
    return 0;
}

namespace exports = tavelark::telemetry::exports;

// The status report names at most this many of the sessions that lost
// events, the newest.
constexpr std::size_t incomplete_shown = 20;

std::uint8_t run_telemetry_status(const TelemetryStatusArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    env.out << fmt::format("store: {}\n", core::Outside{store->path});
    // Counts and a size of a store that is not there would read as those of
    // an empty one.
    if (!store->store.exists()) {
        env.out << "no store there yet\n";
        return 0;
    }
    // The version is only reported: a store whose version cannot be read
    // still has its counts shown.
    if (const auto version = store->store.version()) {
        env.out << fmt::format("schema: v{}\n", *version);
    } else {
        env.out << fmt::format("schema: unreadable ({})\n",
                               core::Outside{version.error().message()});
    }
    const auto overview = exports::overview(store->store);
    if (!overview) {
        return store_failure(overview.error(), env);
    }
    // Goes out before the next query, so a failure there still leaves the counts on the screen,
    // with status 2.
    env.out << *overview;
    const auto incomplete = tavelark::telemetry::analytics::incomplete_sessions(store->store);
    if (!incomplete) {
        return store_failure(incomplete.error(), env);
    }
    if (incomplete->empty()) {
        env.out << "no session lost an event\n";
        return 0;
    }
    std::string text = "sessions with a hole in them:\n";
    // Taken from the front: of 35 sessions the first 20 are named, of 3 all three. Nothing here
    // sorts them, so showing the newest rests on the order `incomplete_sessions` returns.
    const std::size_t shown = std::min(incomplete->size(), incomplete_shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& [uid, dropped] = (*incomplete)[i];
        text += fmt::format("  {}  {} event(s) dropped\n", core::Outside{uid}, dropped);
    }
    env.out << text;
    return 0;
}

std::uint8_t run_telemetry_list(const TelemetryListArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    // A limit past the signed range lists every session.
    const auto limit = core::saturating_cast<std::int64_t>(args.limit);
    const auto sessions = store->store.sessions(limit);
    if (!sessions) {
        return store_failure(sessions.error(), env);
    }
    // Lines are gathered and written once at the end; with no session the output is empty and the
    // status 0.
    std::string text;
    for (const tavelark::telemetry::StoredSession& s : *sessions) {
        // Empty for a complete session, so its line ends at the note count; with 4 events lost it
        // adds `[INCOMPLETE: 4 dropped]`.
        const std::string suffix =
            s.telemetry_complete ? std::string{}
                                 : fmt::format("  [INCOMPLETE: {} dropped]", s.dropped_events);
        text += fmt::format("{:>5}  {}  {} — {} <{}>  {} {} note(s){}\n", s.session_id,
                            core::Outside{s.row.uid}, core::Outside{s.row.title},
                            core::Outside{s.row.artist}, s.row.difficulty,
                            tavelark::telemetry::label(s.completion), s.row.notes_total, suffix);
    }
    env.out << text;
    return 0;
}

std::uint8_t run_telemetry_show(const TelemetryShowArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    // Shared by the two ways a session can turn out not to exist: a uid with no id, and an id with
    // an empty report. It names the session as the user gave it, not the id found for it.
    const auto missing = [&] {
        env.err << std::visit(
            core::Overloaded{
                [](std::int64_t id) { return fmt::format("no session {} in the store\n", id); },
                [](const std::string& uid) {
                    return fmt::format("no session {} in the store\n", core::Outside{uid});
                },
            },
            args.session);
        // Typed so that the lambda returns a status byte; a plain 2 would make it return an int.
        return std::uint8_t{2};
    };
    std::int64_t id = 0;
    if (const auto* uid = std::get_if<std::string>(&args.session)) {
        const auto found = exports::session_id_of(store->store, *uid);
        if (!found) {
            return store_failure(found.error(), env);
        }
        // Two layers are unwrapped: the outer one fails when the query fails, the inner one is
        // empty when no session has this uid. Only with both passed is `**found` valid.
        if (!*found) {
            return missing();
        }
        id = **found;
    } else {
        // A number is taken as it is, without a lookup; an unknown one shows itself by the empty
        // report below.
        id = std::get<std::int64_t>(args.session);
    }
    const auto report = exports::session_report(store->store, id);
    if (!report) {
        return store_failure(report.error(), env);
    }
    if (report->empty()) {
        return missing();
    }
    env.out << *report;
    return 0;
}

std::uint8_t run_telemetry_export(const TelemetryExportArgs& args, const Env& env) {
    auto store = opened_store(args.store, env, tavelark::telemetry::Access::Read);
    if (!store) {
        return 2;
    }
    // Checked before any output is begun. `produce` dereferences `args.session` for this kind of
    // export and relies on this test.
    if (args.what == ExportWhat::Session && !args.session) {
        env.err << "`--what session` needs `--session <id>`\n";
        return 2;
    }
    // The path as given, and the file SQLite opened for it: a store reached
    // through a symbolic link keeps its -wal and -shm beside the link's
    // target.
    const std::filesystem::path opened_file = store->store.connection().file_name();
    std::optional<chart::CheckedOutput> out;
    if (args.out) {
        chart::RunInputs inputs{
            .stores = core::DataStores::of(env.data_dir),
            .files = {{.path = store->path, .what = "the telemetry store", .is_database = true}}};
        // Both names are listed, even when they are equal; an empty one names no file and is left
        // out.
        if (!opened_file.empty()) {
            inputs.files.push_back(
                {.path = opened_file, .what = "the telemetry store", .is_database = true});
        }
        auto checked = args.out->check(inputs);
        if (!checked) {
            env.err << core::Outside{checked.error().message()} << '\n';
            return 2;
        }
        // From here on, whether `out` holds a value decides between the two ways of writing: a
        // file, or standard output.
        out = std::move(*checked);
    }
    // The export goes out as it is read: no more than a piece of it is
    // ever held, whatever the store's size.
    const auto produce =
        [&](const exports::Sink& sink) -> std::expected<void, tavelark::telemetry::Error> {
        // The two CSV exports take the limit, the single session does not. `Session` leaves the
        // switch for the call after it, so the lambda returns a value on each path.
        switch (args.what) {
        case ExportWhat::Sessions:
            return exports::write_sessions_csv(store->store, args.limit, sink);
        case ExportWhat::Dataset:
            return exports::write_dataset_csv(store->store, args.limit, sink);
        case ExportWhat::Session:
            break;
        }
        return exports::write_session_json(store->store, *args.session, sink);
    };
    if (!out) {
        // A standard output that fails ends the export; the entry reports it.
        auto exported = produce([&](std::string_view piece) {
            // Written by length, as a `string_view` need not end in a null byte.
            env.out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            return static_cast<bool>(env.out);
        });
        if (!exported) {
            return store_failure(exported.error(), env);
        }
        return 0;
    }
    // Dereferences `out`, so it may be called only past the branch for standard output. It returns
    // its own status, apart from the 2 of a store failure.
    const auto cannot_write = [&](const core::OsError& error) {
        env.err << fmt::format("cannot write `{}`: {}\n", core::Outside{out->path()},
                               core::Outside{core::replacement_failure(error, out->path())});
        return output_not_written;
    };
    // The file at --out is replaced only by a whole export: a failure on
    // the way leaves it as it was.
    auto file = out->begin(env.pid);
    if (!file) {
        return cannot_write(file.error());
    }
    // The sink can answer only true or false, so the reason for a failed write is kept here until
    // the export has returned.
    std::optional<core::OsError> write_error;
    auto exported = produce([&](std::string_view piece) {
        if (auto written = file->write(piece); !written) {
            write_error = std::move(written.error());
            return false;
        }
        return true;
    });
    // A store error is reported first; a write error is looked at only if the export itself
    // returned none.
    if (!exported) {
        return store_failure(exported.error(), env);
    }
    // An export stopped by its sink may come back without an error. This test must stand before
    // the commit, or a file cut short would replace the old one.
    if (write_error) {
        return cannot_write(*write_error);
    }
    // Replaces the target as the last step that can fail, so the line "wrote" is printed only once
    // the file is in place.
    if (auto committed = file->commit(); !committed) {
        return cannot_write(committed.error());
    }
    env.out << fmt::format("wrote {}\n", core::Outside{out->path()});
    return 0;
}

} // namespace

// There is no catch-all lambda, so a command type added to the variant does not compile until it
// has a body here. The status of the chosen body is returned unchanged.
std::uint8_t run_telemetry(const TelemetryArgs& args, const Env& env) {
    return std::visit(
        core::Overloaded{
            [&](const TelemetryStatusArgs& a) { return run_telemetry_status(a, env); },
            [&](const TelemetryImportArgs& a) { return run_telemetry_import(a, env); },
            [&](const TelemetryListArgs& a) { return run_telemetry_list(a, env); },
            [&](const TelemetryShowArgs& a) { return run_telemetry_show(a, env); },
            [&](const TelemetryExportArgs& a) { return run_telemetry_export(a, env); },
            [&](const TelemetryProblemsArgs& a) { return run_telemetry_problems(a, env); },
            [&](const TelemetryGeneratorsArgs& a) { return run_telemetry_generators(a, env); },
            [&](const TelemetryCalibrationArgs& a) { return run_telemetry_calibration(a, env); },
            [&](const TelemetryInputArgs& a) { return run_telemetry_input(a, env); },
            [&](const TelemetryContextArgs& a) { return run_telemetry_context(a, env); },
            [&](const TelemetryMusicArgs& a) { return run_telemetry_music(a, env); },
            [&](const TelemetryBenchArgs& a) { return run_telemetry_bench(a, env); },
        },
        args.command);
}

} // namespace tavelark::cli
