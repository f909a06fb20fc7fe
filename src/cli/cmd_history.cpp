#include "cli/commands.hpp"
#include "core/career.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/history.hpp"
#include "core/replace.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>

namespace tavelark::cli {

namespace {

core::RunFilter filter_of(const HistoryArgs& args) {
    return {
        .from_ms = args.from_ms,
        .until_ms = args.until_ms,
        .min_seconds = args.min_seconds,
        .exclude_practice = args.exclude_practice,
        .exclude_autopilot = args.exclude_autopilot,
        .completed_only = args.completed_only,
    };
}

// The history read: `--file`, else the data folder's; none, and told why,
// without either.
std::optional<std::filesystem::path> history_file(const HistoryArgs& args, const Env& env) {
    if (args.file) {
        return *args.file;
    }
    if (env.data_dir) {
        return core::history_path(*env.data_dir);
    }
    env.err << "no data directory on this platform - pass --file\n";
    return std::nullopt;
}

} // namespace

std::uint8_t run_history(const HistoryArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    const std::optional<std::filesystem::path> file = history_file(args, env);
    if (!file) {
        return 2;
    }
    const std::filesystem::path& path = *file;

    const auto text = core::read_regular_text(path, core::history_size_limit);
    if (!text) {
        err << fmt::format("cannot read the history at {}: {}\n", core::Outside{path},
                           core::Outside{text.error().message()})
            << "(the file appears once a track has been played)\n";
        return 2;
    }

    // Parsing never fails, so the format can be judged before the runs are
    // read without changing what is reported: a read failure still comes
    // first, an unknown format second.
    const bool as_json = args.format == "json";
    if (!as_json && args.format != "csv") {
        err << fmt::format("unknown format `{}` - use csv or json\n", core::Outside{args.format});
        return 2;
    }

    const core::HistoryExport exported = core::export_history(
        *text, filter_of(args), as_json ? core::ExportFormat::Json : core::ExportFormat::Csv);
    if (!args.out) {
        out << exported.text;
        out.flush();
        if (!out) {
            err << "cannot write the export to standard output\n";
            return 2;
        }
        return 0;
    }

    // Writing the export over the history it came from would lose the
    // play history; refuse however the two paths are spelled.
    const auto checked =
        args.out->check({.stores = core::DataStores::of(env.data_dir),
                         .files = {{.path = path, .what = "the history being exported"}}});
    if (!checked) {
        // The history's messages show paths bare, as its other writes do.
        err << fmt::format("cannot write {}: it is {}\n", core::Outside{checked.error().output},
                           checked.error().what);
        return 2;
    }
    if (auto written = checked->replace(exported.text, env.pid); !written) {
        err << fmt::format(
            "cannot write {}: {}\n", core::Outside{checked->path()},
            core::Outside{core::replacement_failure(written.error(), checked->path())});
        return output_not_written;
    }
    err << fmt::format("{} of {} runs written to {}\n", exported.chosen, exported.total,
                       core::Outside{checked->path()});
    return 0;
}

} // namespace tavelark::cli
