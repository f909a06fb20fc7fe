// One branch per `Command` variant; each yields the status byte that
// becomes the process exit status, unchanged.

#include "cli/commands.hpp"

#include "core/overloaded.hpp"

#include <ostream>

namespace tavelark::cli {

std::uint8_t not_available(std::string_view name, std::ostream& err) {
    err << '`' << name << "` is not available in this build\n";
    return 70;
}

std::uint8_t dispatch(const Command& command, std::ostream& out, std::ostream& err) {
    return std::visit(
        core::Overloaded{
            [&](const AnalyzeArgs& a) { return run_analyze(a, out, err); },
            [&](const GenerateArgs&) { return run_disabled(err); },
            [&](const ValidateArgs& a) { return run_validate(a, out, err); },
            [&](const InspectArgs& a) { return run_inspect(a, out, err); },
            [&](const StudyArgs&) { return run_disabled(err); },
            [&](const ChartCheckArgs& a) { return run_chart_check(a, out, err); },
            [&](const ShotsArgs& a) { return run_shots(a, out, err); },
            [&](const TelemetryArgs& a) { return run_telemetry(a, out, err); },
            [&](const LibraryArgs& a) { return run_library(a, out, err); },
            [&](const ContextArgs& a) { return run_context(a, out, err); },
            [&](const ReviewArgs& a) { return run_review(a, out, err); },
            [&](const DossierArgs& a) { return run_dossier(a, out, err); },
            [&](const BridgeArgs&) { return run_disabled(err); },
            [&](const ClassicArgs&) { return run_disabled(err); },
            [&](const RedesignArgs&) { return run_disabled(err); },
            [&](const LoudnessArgs& a) { return run_loudness(a, out, err); },
            [&](const VocalsArgs& a) { return run_vocals(a, out, err); },
            [&](const RenameFoldersArgs& a) { return run_rename_folders(a, out, err); },
            [&](const SetGenreArgs& a) { return run_set_genre(a, out, err); },
            [&](const HistoryArgs& a) { return run_history(a, out, err); },
            [&](const SyncArgs& a) { return run_sync(a, out, err); },
            [&](const PlayersArgs& a) { return run_players(a, out, err); },
            [&](const StatsArgs& a) { return run_stats(a, out, err); },
            [&](const AwardsArgs& a) { return run_awards(a, out, err); },
            [&](const DemoArgs& a) { return run_demo(a, out, err); },
            [&](const DecodeArgs& a) { return run_decode(a, out, err); },
            [&](const ModelsArgs& a) { return run_models(a, out, err); },
            [&](const PolyArgs& a) { return run_poly(a, out, err); },
            [&](const AlignArgs& a) { return run_align(a, out, err); },
            [&](const LyricsCheckArgs& a) { return run_lyrics_check(a, out, err); },
            [&](const LyricsEvalArgs& a) { return run_lyrics_eval(a, out, err); },
        },
        command.value);
}

} // namespace tavelark::cli
