// One branch per `Command` variant; each yields the status byte that
// becomes the process exit status, unchanged.

#include "cli/commands.hpp"
#include "core/overloaded.hpp"

#include <ostream>

namespace tavelark::cli {

// `std::visit` picks the branch by the type of the alternative held, so the order of the branches
// has no effect. The subcommand's record is passed by reference and is not copied. A new `Command`
// alternative needs a branch of its own here, since there is no catch-all to receive it.
std::uint8_t dispatch(const Command& command, const Env& env) {
    // A short name for the error stream, which is all that the disabled branches hand on.
    std::ostream& err = env.err;
    // Every branch has to return the same type, as `std::visit` requires. The branches for
    // `generate`, `study`, `bridge`, `classic` and `redesign` ignore their record and go to
    // `run_disabled`. Their arguments are still converted beforehand, so `generate` without a song
    // fails in `Command::from_arg_matches_mut` as a missing argument and does not get this far.
    // Enabling one of them means naming the parameter and calling its own function with `env`.
    return std::visit(core::Overloaded{
                          [&](const AnalyzeArgs& a) { return run_analyze(a, env); },
                          [&](const GenerateArgs&) { return run_disabled(err); },
                          [&](const ValidateArgs& a) { return run_validate(a, env); },
                          [&](const InspectArgs& a) { return run_inspect(a, env); },
                          [&](const StudyArgs&) { return run_disabled(err); },
                          [&](const ChartCheckArgs& a) { return run_chart_check(a, env); },
                          [&](const ShotsArgs& a) { return run_shots(a, env); },
                          [&](const TelemetryArgs& a) { return run_telemetry(a, env); },
                          [&](const LibraryArgs& a) { return run_library(a, env); },
                          [&](const ContextArgs& a) { return run_context(a, env); },
                          [&](const ReviewArgs& a) { return run_review(a, env); },
                          [&](const DossierArgs& a) { return run_dossier(a, env); },
                          [&](const BridgeArgs&) { return run_disabled(err); },
                          [&](const ClassicArgs&) { return run_disabled(err); },
                          [&](const RedesignArgs&) { return run_disabled(err); },
                          [&](const LoudnessArgs& a) { return run_loudness(a, env); },
                          [&](const VocalsArgs& a) { return run_vocals(a, env); },
                          [&](const RenameFoldersArgs& a) { return run_rename_folders(a, env); },
                          [&](const SetGenreArgs& a) { return run_set_genre(a, env); },
                          [&](const HistoryArgs& a) { return run_history(a, env); },
                          [&](const SyncArgs& a) { return run_sync(a, env); },
                          [&](const PlayersArgs& a) { return run_players(a, env); },
                          [&](const StatsArgs& a) { return run_stats(a, env); },
                          [&](const AwardsArgs& a) { return run_awards(a, env); },
                          [&](const DemoArgs& a) { return run_demo(a, env); },
                          [&](const DecodeArgs& a) { return run_decode(a, env); },
                          [&](const ModelsArgs& a) { return run_models(a, env); },
                          [&](const PolyArgs& a) { return run_poly(a, env); },
                          [&](const AlignArgs& a) { return run_align(a, env); },
                          [&](const LyricsCheckArgs& a) { return run_lyrics_check(a, env); },
                          [&](const LyricsEvalArgs& a) { return run_lyrics_eval(a, env); },
                      },
                      command.value);
}

} // namespace tavelark::cli
