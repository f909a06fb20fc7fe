/*
 * Builds a dossier for one chart, serialises it to JSON and writes it to a file. Control runs
 * straight down: build, judge the output path against the chart, the audio and the session data
 * behind the dossier, write, then print a summary. A failure at one of these steps puts a message
 * on the error stream and ends the run, so the summary appears only after the write has succeeded.
 */
#include "cli/commands.hpp"
#include "cli/output_guard.hpp"
#include "core/data_stores.hpp"
#include "core/difficulty.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "telemetry/dossier.hpp"

#include <fmt/format.h>

#include <ostream>
#include <string>

namespace tavelark::cli {

std::uint8_t run_dossier(const DossierArgs& args, const Env& env) {
    namespace dossier = tavelark::telemetry::dossier;
    std::ostream& out = env.out;
    std::ostream& err = env.err;

    dossier::DossierRequest request{
        .chart = args.chart,
        .difficulty = args.difficulty,
        .telemetry_dir = args.telemetry_dir,
        .include_autopilot = args.include_autopilot,
        .settings = {},
        .out = args.out,
    };
    // Just this setting comes from the command line; the others keep what the empty braces above
    // gave them.
    request.settings.min_sessions = args.min_sessions;
    const auto built = dossier::build(request, env.models.registry, env.model_store, env.data_dir);
    if (!built) {
        err << core::Outside{built.error().message()} << '\n';
        using Kind = dossier::DossierError::Kind;
        // Status 2 covers a missing folder, an unreadable chart and an unknown difficulty; the
        // other three kinds give 1. With no default case, a compiler can warn about a kind added
        // later, which would return 1 until it is sorted here.
        switch (built.error().kind) {
        case Kind::NoFolder:
        case Kind::UnreadableChart:
        case Kind::UnknownDifficulty:
            return 2;
        case Kind::NotAChart:
        case Kind::NoTrack:
        case Kind::Undecodable:
            break;
        }
        return 1;
    }
    // A note on the analysis is not a failure: it is shown and the run goes on to the write.
    if (built->analysis_note) {
        err << core::Outside{*built->analysis_note} << '\n';
    }

    const dossier::Dossier& made = built->dossier;
    const std::string body = dossier::dossier_json(made);
    chart::RunInputs inputs{.stores = core::DataStores::of(env.data_dir),
                            .chart = built->chart_path,
                            .files = {{.path = built->audio, .what = "the song's audio"}}};
    // Has to run before `check`, which can compare the output only with what `inputs` holds by
    // then.
    add_session_sources(inputs, built->session_store, built->session_logs);
    const auto checked = built->output.check(inputs);
    if (!checked) {
        err << core::Outside{checked.error().message()} << '\n';
        return 2;
    }
    // The default name is the dossier's own choice inside a folder it does
    // not own: a link planted there is refused, never written through.
    const core::Links links = built->is_default_output ? core::Links::Refuse : core::Links::Follow;
    if (auto written = checked->replace(body, env.pid, links); !written) {
        err << fmt::format("cannot write `{}`: {}\n", core::Outside{checked->path()},
                           core::Outside{written.error().message()});
        return 2;
    }
    out << fmt::format("dossier: \"{}\" <{}>  active {}  {} bars, {} melody notes, {} "
                       "directive(s)\n",
                       core::Outside{made.chart.song.title}, core::name(made.difficulty),
                       core::Outside{built->active}, made.bars.size(), made.melody.size(),
                       made.directives.size());
    out << fmt::format("written to {}\n", core::Outside{checked->path()});
    out << fmt::format("next version: {}  parent: {}\n", made.next_version_file, made.chart_hash);
    return 0;
}

} // namespace tavelark::cli
