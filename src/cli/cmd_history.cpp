#include "cli/commands.hpp"
#include "core/career.hpp"
#include "core/fs.hpp"
#include "core/history.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ostream>
#include <string>
#include <string_view>

namespace tavelark::cli {

namespace {

// The run filter of the export. The bounds are half-open so that two
// adjacent periods never report the same run; a played time that is not a
// number fails the minimum and drops the run.
bool selected(const core::PlayEntry& run, const HistoryArgs& args) {
    if (args.from_ms && run.started_ms < *args.from_ms) {
        return false;
    }
    if (args.until_ms && run.started_ms >= *args.until_ms) {
        return false;
    }
    if (!(run.played_s >= args.min_seconds)) {
        return false;
    }
    if (args.exclude_practice && run.practice) {
        return false;
    }
    if (args.exclude_autopilot && run.autopilot) {
        return false;
    }
    return !(args.completed_only && !run.completed);
}

} // namespace

std::uint8_t run_history(const HistoryArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    std::filesystem::path path;
    if (args.file) {
        path = *args.file;
    } else if (env.data_dir) {
        path = core::history_path(*env.data_dir);
    } else {
        err << "no data directory on this platform - pass --file\n";
        return 2;
    }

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

    // The runs are read and exported one line at a time, in file order, so
    // that a long history is never held as records as well as text.
    std::size_t total = 0;
    std::size_t chosen = 0;
    std::string export_text;
    core::json::Writer writer(core::json::Style::Pretty);
    if (as_json) {
        // A run's pretty form is under twice its line: room for every run
        // at once spares copying the whole export each time it would grow.
        writer.reserve(text->size() * 2 + 2);
        writer.begin_array();
    } else {
        export_text.reserve(text->size() / 3); // a row is about a third of its line
        export_text = core::csv_header;
    }
    for (const std::string_view line : core::split_lines(*text)) {
        if (core::is_blank_line(line)) {
            continue;
        }
        const auto run = core::parse_entry(line);
        if (!run) {
            continue;
        }
        ++total;
        if (!selected(*run, args)) {
            continue;
        }
        ++chosen;
        if (as_json) {
            core::write_json(writer, *run);
        } else {
            core::append_csv_row(export_text, *run);
        }
    }
    if (as_json) {
        writer.end_array();
        export_text = writer.take();
    }

    if (!args.out) {
        out << export_text;
        out.flush();
        if (!out) {
            err << "cannot write the export to standard output\n";
            return 2;
        }
        return 0;
    }

    // Writing the export over the history it came from would lose the
    // play history; refuse however the two paths are spelled.
    if (core::same_file(*args.out, path)) {
        err << fmt::format("cannot write {}: it is the history being exported\n",
                           core::Outside{*args.out});
        return 2;
    }
    if (auto written = core::write_file(*args.out, export_text); !written) {
        err << fmt::format("cannot write {}: {}\n", core::Outside{*args.out},
                           core::Outside{written.error().message()});
        return 2;
    }
    err << fmt::format("{} of {} runs written to {}\n", chosen, total, core::Outside{*args.out});
    return 0;
}

} // namespace tavelark::cli
