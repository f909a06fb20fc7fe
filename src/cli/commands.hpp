#pragma once

// The parsed command line: one record per subcommand holding exactly its
// arguments (field names are the argument identifiers), the `Command` set in
// its fixed order, and the body of every command.
//
// Every command body has the same shape and lives in its own file,
// src/cli/cmd_<name>.cpp (nested sets may use cmd_<name>_<action>.cpp):
//
//     std::uint8_t run_<name>(const <Name>Args& args, const Env& env);
//
// It reads its arguments, calls the component that owns the work, writes
// results to `env.out` and messages to `env.err` and returns the exit status
// byte. A body never ends the process. A body's work lives in the lowest
// component that sees everything it needs; what stays here is reading the
// arguments, printing and choosing the status.

#include "chart/output_guard.hpp"
#include "cli/env.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavelark::cli {

namespace argparse {
struct CommandDef;
struct LostOutput;
struct Matches;
} // namespace argparse

using Path = std::filesystem::path;
/// A path naming a file the command writes: reached only through the guard.
using Output = chart::OutputArg;

/// The status of an export whose output file could not be written
/// (`history` and `telemetry export`). `decode` keeps its own rule: 1 for
/// every failure.
inline constexpr std::uint8_t output_not_written = 2;

// ---- top-level commands, in table order ----

struct AnalyzeArgs {
    Path song;
    std::optional<Output> json;
};

struct GenerateArgs {
    Path song;
    std::optional<std::string> title;
    std::string artist;
    std::optional<Output> out;
};

struct ValidateArgs {
    Path chart;
};

struct InspectArgs {
    Path chart;
};

struct StudyArgs {
    Path folder;
    Path lead;
};

struct ChartCheckArgs {
    Path song;
    Path chart;
    std::string difficulty;
    std::optional<double> from;
    std::optional<double> secs;
    std::optional<Output> out;
};

struct ShotsCompareArgs {
    Path reference;
    Path new_; ///< the argument `new`
    double max_share = 0.0;
};

/// The actions of `shots`.
using ShotsAction = std::variant<ShotsCompareArgs>;

struct ShotsArgs {
    ShotsAction action;
};

/// What `telemetry export` writes.
enum class ExportWhat { Sessions, Dataset, Session };

struct TelemetryStatusArgs {
    std::optional<Output> store;
};

struct TelemetryImportArgs {
    std::optional<Output> store;
    std::optional<Path> dir;
};

struct TelemetryListArgs {
    std::optional<Output> store;
    std::uint64_t limit = 30;
};

struct TelemetryShowArgs {
    /// The session's number, or the uid of an imported log ("legacy-…"),
    /// as `list` prints them.
    std::variant<std::int64_t, std::string> session;
    std::optional<Output> store;
};

struct TelemetryExportArgs {
    ExportWhat what = ExportWhat::Sessions;
    std::optional<std::int64_t> session;
    std::uint64_t limit = 100000;
    std::optional<Output> out;
    std::optional<Output> store;
};

struct TelemetryProblemsArgs {
    std::string chart_hash;
    std::uint8_t difficulty = 1; ///< index: 0 easy … 3 expert
    std::uint32_t min_samples = 5;
    double max_hit_rate = 0.7;
    std::uint64_t limit = 25;
    std::optional<Output> store;
};

struct TelemetryGeneratorsArgs {
    std::optional<std::string> genre;
    std::uint8_t difficulty = 1; ///< index: 0 easy … 3 expert
    std::optional<Output> store;
};

struct TelemetryCalibrationArgs {
    std::optional<std::uint64_t> player;
    std::uint32_t min_hits = 200;
    std::optional<Output> store;
};

struct TelemetryInputArgs {
    std::optional<Output> store;
};

struct TelemetryContextArgs {
    Path library;
    bool all = false;
    std::optional<Output> store;
};

struct TelemetryMusicArgs {
    std::uint32_t min_judged = 50;
    std::optional<Output> store;
};

struct TelemetryBenchArgs {
    std::uint64_t sessions = 1000;
    std::uint64_t notes = 330;
    std::uint64_t charts = 100;
    std::optional<Output> store;
    bool keep = false;
};

/// The subcommands of `telemetry`, in their fixed order.
using TelemetryCommand =
    std::variant<TelemetryStatusArgs, TelemetryImportArgs, TelemetryListArgs, TelemetryShowArgs,
                 TelemetryExportArgs, TelemetryProblemsArgs, TelemetryGeneratorsArgs,
                 TelemetryCalibrationArgs, TelemetryInputArgs, TelemetryContextArgs,
                 TelemetryMusicArgs, TelemetryBenchArgs>;

struct TelemetryArgs {
    TelemetryCommand command;
};

struct LibraryArgs {
    Path root;
    bool dry_run = false;
    std::optional<Output> index;
    std::optional<Output> backfill;
    std::optional<Output> store;
    bool duplicates = false;
    bool catalogue = false;
};

struct ContextArgs {
    Path path;
    bool all = false;
};

struct ReviewArgs {
    Path chart;
    std::string difficulty;
    std::optional<Path> telemetry_dir;
    std::uint64_t min_sessions = 3;
    bool include_autopilot = false;
    std::optional<Output> directives;
};

struct DossierArgs {
    Path chart;
    std::string difficulty;
    std::optional<Path> telemetry_dir;
    std::uint64_t min_sessions = 3;
    bool include_autopilot = false;
    std::optional<Output> out;
};

struct BridgeArgs {
    std::optional<Path> source;
    std::optional<Path> library;
};

struct ClassicArgs {
    Path folder;
    bool all = false;
    bool dry_run = false;
    bool twin = false;
    std::optional<std::string> with; ///< shown as <INGREDIENTS>
};

struct RedesignArgs {
    Path chart;
    bool all = false;
};

struct LoudnessArgs {
    Path path;
    bool all = false;
    bool write = false;
};

struct VocalsArgs {
    Path path;
    bool all = false;
    bool force = false;
    bool status = false;
};

struct RenameFoldersArgs {
    Path library;
    bool apply = false;
    std::optional<Output> map;
};

struct SetGenreArgs {
    Path chart;
    std::string genre;
};

struct HistoryArgs {
    std::string format;
    std::optional<Output> out;
    std::optional<Path> file;
    std::optional<std::uint64_t> from_ms;
    std::optional<std::uint64_t> until_ms;
    double min_seconds = 0.0;
    bool exclude_practice = false;
    bool exclude_autopilot = false;
    bool completed_only = false;
};

struct SyncArgs {
    std::optional<std::string> hub;
    bool dry_run = false;
    bool no_models = false;
    std::optional<Path> data;
};

struct PlayersArgs {
    std::optional<std::string> add;
};

struct StatsArgs {
    std::optional<std::string> player;
};

struct AwardsArgs {
    std::optional<std::string> player;
    bool locked = false;
};

struct DemoArgs {
    Path out_dir;
};

struct DecodeArgs {
    Path audio;
    std::optional<Output> out;
};

struct ModelsListArgs {};

struct ModelsInstallArgs {
    std::string id;
};

struct ModelsVerifyArgs {
    std::string id;
};

struct ModelsRemoveArgs {
    std::string id;
};

/// The actions of `models`, in their fixed order.
using ModelsAction =
    std::variant<ModelsListArgs, ModelsInstallArgs, ModelsVerifyArgs, ModelsRemoveArgs>;

struct ModelsArgs {
    ModelsAction action;
};

struct PolyArgs {
    Path folder;
    bool all = false;
    bool force = false;
    bool mix = false;
};

struct AlignArgs {
    Path audio;
    Path lyrics;
    std::optional<Output> out;
    bool raw = false;
    std::optional<Path> vocals;
    std::string separator;
    bool keep_better = false;
    bool no_anchors = false;
};

struct LyricsCheckArgs {
    Path audio;
    std::optional<Path> words;
    std::optional<Output> out;
};

struct LyricsEvalArgs {
    std::optional<Path> corpus;
    std::optional<Output> out;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> language;
    bool raw = false;
    bool anchors = false;
    std::optional<double> jitter;
    std::optional<double> shift;
    std::optional<double> tolerance;
    std::optional<Path> vocals_dir;
};

/// Why a parse result could not become a `Command`. The parser refuses each
/// of these cases itself, so only a parse result made elsewhere has them.
struct ConversionError {
    enum class Kind { MissingSubcommand, InvalidSubcommand, MissingArgument };
    Kind kind = Kind::MissingSubcommand;
    std::string name; ///< the subcommand or argument identifier concerned

    [[nodiscard]] std::string message() const;
};

/// The 31 subcommands, in their fixed order: the order of the help and the
/// order in which names are compared.
struct Command {
    using Variant =
        std::variant<AnalyzeArgs, GenerateArgs, ValidateArgs, InspectArgs, StudyArgs,
                     ChartCheckArgs, ShotsArgs, TelemetryArgs, LibraryArgs, ContextArgs, ReviewArgs,
                     DossierArgs, BridgeArgs, ClassicArgs, RedesignArgs, LoudnessArgs, VocalsArgs,
                     RenameFoldersArgs, SetGenreArgs, HistoryArgs, SyncArgs, PlayersArgs, StatsArgs,
                     AwardsArgs, DemoArgs, DecodeArgs, ModelsArgs, PolyArgs, AlignArgs,
                     LyricsCheckArgs, LyricsEvalArgs>;
    Variant value;

    /// Turns the top-level parse result into a `Command` through the
    /// bindings of `table` (the one `Cli::command()` built and the parser
    /// read), taking the values out of `matches`: each argument
    /// in declaration order, then the chosen subcommand, found by name in
    /// table order. Errors: a missing subcommand, a subcommand name the
    /// table does not have, and the first argument whose field got no value
    /// that fits it.
    [[nodiscard]] static std::expected<Command, ConversionError>
    from_arg_matches_mut(const argparse::CommandDef& table, argparse::Matches& matches);
};

/// The parsed command line: exactly one command, no options of its own.
struct Cli {
    Command subcommand;

    /// The command table, built fresh on each call: the 31 subcommands with
    /// every argument bound to its field, default, help and about text, and
    /// each command's rule for lost output, in table order. The entry builds
    /// it once per run and hands it to the parser, the help, the conversion
    /// and the rule for lost output.
    [[nodiscard]] static argparse::CommandDef command();
};

/// What the entry does when the results of `command` could not be written:
/// the rule of its entry in `table`.
[[nodiscard]] const argparse::LostOutput& lost_output_of(const argparse::CommandDef& table,
                                                         const Command& command);

/// Runs the branch of `command` and returns its status byte.
[[nodiscard]] std::uint8_t dispatch(const Command& command, const Env& env);

// ---- command bodies, one file each ----

[[nodiscard]] std::uint8_t run_analyze(const AnalyzeArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_validate(const ValidateArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_inspect(const InspectArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_chart_check(const ChartCheckArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_shots(const ShotsArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_telemetry(const TelemetryArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_library(const LibraryArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_context(const ContextArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_review(const ReviewArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_dossier(const DossierArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_loudness(const LoudnessArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_vocals(const VocalsArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_rename_folders(const RenameFoldersArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_set_genre(const SetGenreArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_history(const HistoryArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_sync(const SyncArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_players(const PlayersArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_stats(const StatsArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_awards(const AwardsArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_demo(const DemoArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_decode(const DecodeArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_models(const ModelsArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_poly(const PolyArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_align(const AlignArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_lyrics_check(const LyricsCheckArgs& args, const Env& env);
[[nodiscard]] std::uint8_t run_lyrics_eval(const LyricsEvalArgs& args, const Env& env);

/// The one branch of the five disabled commands (generate, study, bridge,
/// classic, redesign): prints the notice and returns 2.
[[nodiscard]] std::uint8_t run_disabled(std::ostream& err);

} // namespace tavelark::cli
