/*
 * Runs the polyphonic transcription over one or more song folders and reports how each one ended.
 * The settings are packed into job options, and a callback prints each folder's result while the
 * job goes on. Skipped and written folders go to standard output, failed ones to standard error.
 */
#include "cli/commands.hpp"
#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "poly/job.hpp"

#include <fmt/format.h>

#include <atomic>
#include <ostream>

namespace tavelark::cli {

std::uint8_t run_poly(const PolyArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    const poly::JobOptions options{
        .all = args.all,
        .mix = args.mix,
        .force = args.force,
        .temp_base = temporary_folder(env),
        .pid = env.pid,
    };
    // Nothing sets it: the command runs each folder to its end.
    const std::atomic<bool> cancel{false};
    // Only each folder's end is shown, and out is flushed after it.
    const auto progress = [&](const poly::Progress& report) {
        // The last handler takes every event that has none of its own, so a new kind of progress
        // compiles and stays silent until it is given one here.
        std::visit(core::Overloaded{
                       [&](const poly::job_progress::Skipped& skipped) {
                           out << core::Outside{skipped.line()} << '\n';
                           out.flush();
                       },
                       [&](const poly::job_progress::Written& written) {
                           out << core::Outside{written.line()} << '\n';
                           out.flush();
                       },
                       [&](const poly::job_progress::Failed& failed) {
                           err << fmt::format("{}: {}\n", core::Outside{failed.folder},
                                              core::Outside{failed.error.message()});
                           out.flush();
                       },
                       [](const auto&) {},
                   },
                   report.event);
    };
    const auto outcome =
        poly::transcribe_folders(args.folder, options, env.models.registry.basic_pitch,
                                 env.model_store, progress, cancel, env.monotonic);
    if (!outcome) {
        err << core::Outside{outcome.error().message()} << '\n';
        // This is the job as a whole failing to run, apart from folders that fail inside it: 1
        // when cancelled, otherwise 2.
        return outcome.error().kind == poly::JobError::Kind::Cancelled ? 1 : 2;
    }
    // With a single folder its own line has already said everything.
    if (outcome->folders > 1) {
        out << fmt::format("{} folder(s), {} failed\n", outcome->folders, outcome->failed);
    }
    // One failed folder is enough for 1, even when the others were written.
    return outcome->failed > 0 ? 1 : 0;
}

} // namespace tavelark::cli
