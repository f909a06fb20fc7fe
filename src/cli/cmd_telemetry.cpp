#include "cli/cmd_telemetry_analytics.hpp"
#include "cli/cmd_telemetry_bench.hpp"
#include "cli/commands.hpp"
#include "cli/telemetry.hpp"
#include "core/os_error.hpp"
#include "core/overloaded.hpp"
#include "telemetry/legacy.hpp"

#include <fmt/format.h>

#include <ostream>

namespace tavelark::cli {

namespace telemetry {

namespace {

std::uint8_t run_import(const TelemetryImportArgs& args, const Env& env) {
    // The store comes first, so a run that stops for want of a folder has
    // still created it.
    auto opened = open(args.store, env);
    if (!opened) {
        env.err << opened.error() << '\n';
        return 2;
    }
    const auto dir = args.dir ? args.dir : default_jsonl_dir(env);
    if (!dir) {
        env.err << "no telemetry directory on this platform; pass --dir\n";
        return 2;
    }
    env.out << fmt::format("importing {} into {}\n", core::display(*dir),
                           core::display(opened->path));
    const auto report = tavelark::telemetry::legacy::import_dir(opened->store, *dir);
    if (!report) {
        env.err << report.error().message() << '\n';
        return 2;
    }
    env.out << fmt::format("{} file(s): {} imported ({} observations), {} already there, {} "
                           "unreadable\n",
                           report->files, report->imported, report->observations, report->already,
                           report->unreadable);
    if (report->unreadable > 0) {
        env.out << "(a file without a session header is skipped, not fatal)\n";
    }
    return 0;
}

} // namespace

} // namespace telemetry

std::uint8_t run_telemetry(const TelemetryArgs& args, const Env& env) {
    std::ostream& err = env.err;
    return std::visit(
        core::Overloaded{
            [&](const TelemetryStatusArgs&) { return not_available("telemetry status", err); },
            [&](const TelemetryImportArgs& a) { return telemetry::run_import(a, env); },
            [&](const TelemetryListArgs&) { return not_available("telemetry list", err); },
            [&](const TelemetryShowArgs&) { return not_available("telemetry show", err); },
            [&](const TelemetryExportArgs&) { return not_available("telemetry export", err); },
            [&](const TelemetryProblemsArgs& a) { return telemetry::run_problems(a, env); },
            [&](const TelemetryGeneratorsArgs& a) { return telemetry::run_generators(a, env); },
            [&](const TelemetryCalibrationArgs& a) { return telemetry::run_calibration(a, env); },
            [&](const TelemetryInputArgs& a) { return telemetry::run_input(a, env); },
            [&](const TelemetryContextArgs& a) { return telemetry::run_context(a, env); },
            [&](const TelemetryMusicArgs& a) { return telemetry::run_music(a, env); },
            [&](const TelemetryBenchArgs& a) { return telemetry::run_bench(a, env); },
        },
        args.command);
}

} // namespace tavelark::cli
