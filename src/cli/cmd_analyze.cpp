#include "cli/commands.hpp"

#include "cli/analysis.hpp"
#include "cli/career_files.hpp"

#include <fmt/format.h>

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_analyze(const AnalyzeArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    auto run = run_analysis(args.song, err);
    if (!run) {
        return run.error();
    }
    if (args.json) {
        const std::string text = analysis_json(run->analysis);
        if (auto written = write_whole(*args.json, text); !written) {
            err << fmt::format("cannot write `{}`: {}\n", display(*args.json),
                               written.error().message());
            return 1;
        }
        out << fmt::format("analysis JSON written to `{}`\n", display(*args.json));
    }
    write_summary(args.song, run->analysis, out);
    return 0;
}

} // namespace tavelark::cli
