#include "cli/commands.hpp"

#include "cli/analysis.hpp"
#include "core/fs.hpp"

#include <fmt/format.h>

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_analyze(const AnalyzeArgs &args, std::ostream &out, std::ostream &err) {
    auto run = run_analysis(args.song, err);
    if (!run) {
        return run.error();
    }
    if (args.json) {
        const std::string text = analysis_json(run->analysis);
        if (auto written = core::write_file(*args.json, text); !written) {
            err << fmt::format("cannot write `{}`: {}\n", core::display(*args.json),
                               written.error().message());
            return 1;
        }
        out << fmt::format("analysis JSON written to `{}`\n", core::display(*args.json));
    }
    write_summary(args.song, run->analysis, out);
    return 0;
}

} // namespace tavelark::cli
