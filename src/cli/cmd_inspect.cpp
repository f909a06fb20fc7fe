#include "cli/commands.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "chart/io.hpp"

namespace tavelark::cli {

std::uint8_t run_inspect(const InspectArgs &args, std::ostream &out, std::ostream &err) {
    const auto chart = chart::load_chart_file(args.chart);
    if (!chart) {
        err << chart.error().message() << '\n';
        return 2;
    }
    const chart::SongMeta &song = chart->song;
    out << fmt::format("`{}`\n", chart::display_path(args.chart));
    out << fmt::format("  format      v{}\n", chart->format_version);
    out << fmt::format("  title       {}\n", song.title);
    out << fmt::format("  artist      {}\n", song.artist);
    out << fmt::format("  audio       {}\n", song.audio);
    out << fmt::format("  bpm         {:.1f}\n", song.bpm);
    out << fmt::format("  offset      {:.3f} s\n", song.offset_s);
    if (song.duration_s) {
        out << fmt::format("  duration    {:.1f} s\n", *song.duration_s);
    }
    for (const chart::ChartDef &def : chart->charts) {
        const auto sustains = std::count_if(def.notes.begin(), def.notes.end(),
                                            [](const chart::ChartNote &n) { return n.len > 0.0; });
        const auto hopos = std::count_if(def.notes.begin(), def.notes.end(),
                                         [](const chart::ChartNote &n) { return n.hopo; });
        out << fmt::format("  {:<8}  {:>5} notes ({} sustains, {} hopos), {} phrases\n",
                           core::name(def.difficulty), def.notes.size(), sustains, hopos,
                           def.phrases.size());
    }
    return 0;
}

} // namespace tavelark::cli
