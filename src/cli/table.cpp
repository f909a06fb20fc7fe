// The command table: every subcommand with its arguments, value types,
// defaults, help and about texts and its rule for lost output, in the order
// of `Command`, each argument bound to its field of the command's record and
// each set of subcommands to its variant, so the parse result converts
// without naming anything twice.
// Edit here to change what the command line offers; the parser itself is
// argparse.cpp.

#include "cli/argparse.hpp"
#include "cli/commands.hpp"
#include "core/difficulty.hpp"
#include "core/version.hpp"

#include <any>
#include <cassert>
#include <expected>
#include <utility>
#include <variant>

namespace tavelark::cli {

namespace {

using namespace argparse;

// Shared by the commands that declare their option through store() below. It is built during this
// file's static initialisation, so Cli::command() must not be called from another file's static
// initialiser: this text and the two about texts further down might not exist yet.
const std::string store_help = "The database (defaults to the game's own)";

// A command that uses 2 for every failure keeps to it when its results are
// lost; the others end with 1 (the default), their status for a result they
// could not write.
constexpr LostOutput fails_with_two{.status = 2};

// Declares `--store` for a telemetry subcommand. Record is deduced from the member pointer, so
// store(&TelemetryListArgs::store) gives a BoundArg<TelemetryListArgs> without naming the type.
// The option has no default: when it is not given, the choice of the game's own database falls to
// the code that opens the store. `telemetry bench` must not use this helper, because it builds a
// temporary file instead and its help has to say so; `library` also declares its own, with a text
// that names the telemetry database.
template <class Record> BoundArg<Record> store(std::optional<Output> Record::*field) {
    return option(field, "store", output<Output>(), store_help);
}

// Both pictures are positionals, so their order on the command line carries the meaning: the first
// is the reference, the second the candidate. No lost-output rule is set, so `shots` keeps the
// default. Although there is just one subcommand, it still has to be named, because convert
// demands one wherever a command lists any.
BoundCommand<ShotsArgs> shots() {
    // The field is called new_ because `new` is a C++ keyword; the argument's id is still "new",
    // and that id is what convert looks up. The default share of 0 allows no changed pixel at all.
    // NaN needs its own value type because each ordered comparison with it is false: neither
    // "share > max" nor "share <= max" would hold, so a check could fall through both ways.
    return command<ShotsArgs>(
               "shots",
               "Compare harness screenshots (`TAVELARK_SHOT_DIR`): two files, or two folders "
               "by file name. Fails when a picture changed — how a refactor of a screen proves "
               "it left the screen alone (`tools/shot-check.sh`)")
        .subcommands(
            &ShotsArgs::action,
            command<ShotsCompareArgs>("compare",
                                      "Compare a reference picture (or folder) with a new one")
                .arg(positional(&ShotsCompareArgs::reference, "reference", path(),
                                "The reference PNG, or a folder of them"))
                .arg(positional(&ShotsCompareArgs::new_, "new", path(),
                                "The new PNG, or the folder holding pictures of the same names"))
                // A NaN share would give no verdict at all, so it is refused here.
                .arg(option_default(&ShotsCompareArgs::max_share, "max_share", f64_not_nan(), "0",
                                    "The share of pixels allowed to change, 0..1")));
}

// A difficulty by its index, 0 easy to 3 expert: the game records no
// other, so a larger one could only ever find nothing.
TypedValue<std::uint8_t> difficulty_index() {
    // Starts from the general u8 type and changes only the upper limit, on a local object, so u8()
    // itself stays general for other arguments.
    TypedValue<std::uint8_t> t = u8();
    // Taken from the list in core so that the two cannot drift apart: four difficulties give 4 - 1
    // = 3, the index of the last one. A fifth would raise the limit to 4 by itself, but the range
    // in the help text of telemetry() is written by hand and has to follow. The list must not be
    // empty, since size() is unsigned and 0 - 1 would wrap round to a huge limit.
    t.max = core::all_difficulties.size() - 1;
    return t;
}

// The lost-output rule is set on the parent because lost_output_of looks only at top-level
// entries; it therefore covers all twelve subcommands, and a rule set on one of them would not be
// seen by that lookup. Its status 2 is also what store_failure returns, so a lost result and a
// failed store end alike. Eleven of the subcommands take the database through store(); `bench`
// declares its own option.
BoundCommand<TelemetryArgs> telemetry() {
    // Shared by `problems` and `generators`, which both use difficulty_index() with the default
    // "1". The bounds in this text repeat the limit computed there, so the two have to change
    // together.
    const std::string difficulty_help = "Difficulty index (0 easy … 3 expert)";
    // Some rules between arguments cannot be seen from the bindings. In `export`, `--session` is a
    // plain option because only `--what session` needs it, so code that reads the record cannot
    // count on its being set. The default "sessions" has to remain one of the three listed
    // choices. A session id is declared in two ways: `show` uses a value type that knows the
    // `legacy-` prefix, while `export --session` is a plain i64, so a change to the form of ids
    // has to look at both. Subcommand order counts here as well, since convert passes the position
    // on to the variant.
    return command<TelemetryArgs>("telemetry", "Read the gameplay telemetry store (ADR-0018)")
        .on_lost_output(fails_with_two)
        .subcommands(
            &TelemetryArgs::command,
            command<TelemetryStatusArgs>(
                "status", "What is in the store, and whether any of it has a hole in it")
                .arg(store(&TelemetryStatusArgs::store)),
            command<TelemetryImportArgs>("import",
                                         "Import the older per-session JSONL files. Idempotent: a "
                                         "second run imports nothing")
                .arg(store(&TelemetryImportArgs::store))
                .arg(option(&TelemetryImportArgs::dir, "dir", path(),
                            "The directory of `*.jsonl` files (defaults to the game's)")),
            command<TelemetryListArgs>("list", "List sessions, newest first")
                .arg(store(&TelemetryListArgs::store))
                .arg(option_default(&TelemetryListArgs::limit, "limit", u64(), "30", "How many")),
            command<TelemetryShowArgs>("show", "Print one session the way a person reads one")
                .arg(positional(&TelemetryShowArgs::session, "session", i64_or_prefixed("legacy-"),
                                "The session id, as `list` prints it"))
                .arg(store(&TelemetryShowArgs::store)),
            command<TelemetryExportArgs>("export", "Hand the store to another tool")
                .arg(option_default(
                    &TelemetryExportArgs::what, "what",
                    choice<ExportWhat>(
                        {{"sessions", "One row per session"},
                         {"dataset", "One row per judged note, with the session context joined on"},
                         {"session", "One session, as JSON"}}),
                    "sessions", "What to write"))
                .arg(option(&TelemetryExportArgs::session, "session", i64(),
                            "The session, for `--what session`"))
                .arg(option_default(&TelemetryExportArgs::limit, "limit", u64(), "100000",
                                    "How many rows at most"))
                .arg(option(&TelemetryExportArgs::out, "out", output<Output>(),
                            "Write here instead of to standard output"))
                .arg(store(&TelemetryExportArgs::store)),
            command<TelemetryProblemsArgs>(
                "problems", "Notes of one chart version that are missed far more than the "
                            "rest — candidates, never verdicts")
                .arg(positional(&TelemetryProblemsArgs::chart_hash, "chart_hash", text(),
                                "The chart's content hash, as a session row names it"))
                .arg(option_default(&TelemetryProblemsArgs::difficulty, "difficulty",
                                    difficulty_index(), "1", difficulty_help))
                .arg(option_default(&TelemetryProblemsArgs::min_samples, "min_samples", u32(), "5",
                                    "Plays a note needs before it is reported at all"))
                .arg(option_default(&TelemetryProblemsArgs::max_hit_rate, "max_hit_rate", f64(),
                                    "0.7", "Report notes hit at most this often (0.0–1.0)"))
                .arg(option_default(&TelemetryProblemsArgs::limit, "limit", u64(), "25",
                                    "How many to list"))
                .arg(store(&TelemetryProblemsArgs::store)),
            command<TelemetryGeneratorsArgs>("generators",
                                             "Compare generator versions on comparable material")
                .arg(option(&TelemetryGeneratorsArgs::genre, "genre", text(),
                            "Restrict to one genre (the comparison measures the songs "
                            "otherwise, not the generator)"))
                .arg(option_default(&TelemetryGeneratorsArgs::difficulty, "difficulty",
                                    difficulty_index(), "1", difficulty_help))
                .arg(store(&TelemetryGeneratorsArgs::store)),
            command<TelemetryCalibrationArgs>("calibration",
                                              "Whether a player lands consistently early or late")
                .arg(option(&TelemetryCalibrationArgs::player, "player", u64(),
                            "Restrict to one roster player"))
                .arg(option_default(&TelemetryCalibrationArgs::min_hits, "min_hits", u32(), "200",
                                    "Hits needed per device and offset before anything "
                                    "is said"))
                .arg(store(&TelemetryCalibrationArgs::store)),
            command<TelemetryInputArgs>("input",
                                        "Strums that reached the engine and produced nothing")
                .arg(store(&TelemetryInputArgs::store)),
            command<TelemetryContextArgs>("context",
                                          "Load a library's context sidecars into the store")
                .arg(positional(&TelemetryContextArgs::library, "library", path(),
                                "The songs directory"))
                .arg(flag(&TelemetryContextArgs::all, "all",
                          "Import every chart version, not only the ones a session can "
                          "join to. Most of a library has never been played, and a "
                          "context nothing joins to costs space and answers nothing"))
                .arg(store(&TelemetryContextArgs::store)),
            command<TelemetryMusicArgs>("music",
                                        "What the missed notes have in common musically (needs "
                                        "`telemetry context` first)")
                .arg(option_default(&TelemetryMusicArgs::min_judged, "min_judged", u32(), "50",
                                    "Notes a group needs before it is reported"))
                .arg(store(&TelemetryMusicArgs::store)),
            command<TelemetryBenchArgs>(
                "bench", "Fill a throwaway store with a lifetime of playing and time it")
                .arg(option_default(&TelemetryBenchArgs::sessions, "sessions", u64(), "1000",
                                    "How many sessions"))
                // 330, not the 328 of the help text: the benchmark rounds up.
                .arg(option_default(&TelemetryBenchArgs::notes, "notes", u64(), "330",
                                    "Note events per session (the library's median is 328)"))
                .arg(option_default(&TelemetryBenchArgs::charts, "charts", u64(), "100",
                                    "How many distinct charts they are spread over"))
                .arg(option(&TelemetryBenchArgs::store, "store", output<Output>(),
                            "Where to build it (a temporary file by default — never the game's "
                            "own store)"))
                .arg(flag(&TelemetryBenchArgs::keep, "keep",
                          "Leave the database behind instead of deleting it")));
}

// The model id is declared as plain text in three subcommands, not as a choice among known models,
// so whether such a model exists is left to the command that runs. Renaming the id "id" in one
// entry changes the name that a missing-argument error prints for it.
BoundCommand<ModelsArgs> models() {
    // `list` declares no arguments. Its record is still needed, because the alternative it fills
    // in ModelsArgs::action is what tells the caller that `list` was chosen: convert makes the
    // record, runs its argument loop zero times and returns it as it is. Counted from 0, the
    // positions are `list` 0, `install` 1, `verify` 2 and `remove` 3.
    return command<ModelsArgs>("models",
                               "Local ML models: list, install, verify, remove (built with "
                               "`--features ml`). `install` is the one command here that reaches "
                               "the network — once, to the URL this build pins")
        .subcommands(
            &ModelsArgs::action,
            command<ModelsListArgs>("list",
                                    "Every model this build knows, and whether it is installed"),
            command<ModelsInstallArgs>("install", "Download and verify a model")
                .arg(positional(&ModelsInstallArgs::id, "id", text(),
                                "The model's id (see `list`)")),
            command<ModelsVerifyArgs>("verify", "Re-hash an installed model against the registry")
                .arg(positional(&ModelsVerifyArgs::id, "id", text(), "The model's id")),
            command<ModelsRemoveArgs>("remove", "Delete an installed model")
                .arg(positional(&ModelsRemoveArgs::id, "id", text(), "The model's id")));
}

// Has no closing full stop because program() uses it twice: alone as the short text, and as the
// start of the long one, where ".\n\nThe blind test" is appended. A stop added here would appear
// doubled in the long help. The ingredient names are spelled out again in the help of `--with`, so
// adding or renaming one means editing both places.
const std::string classic_about =
    "Disabled: Apply the classic ingredients — the rules the early guitar games played by — as "
    "a NEW version whose parent is the one active now (or, with `--twin`, as a `[CL]` twin "
    "folder). `hopo`: hammer-ons tempo-relative and exclusive, so straight eighths are strummed "
    "and triplets hammered. `strum`: a strum under the wrong fret waits 60 ms for the fret. "
    "`hard`: Hard is Expert with a ninth taken away. `medium`: Medium is Hard thinned to their "
    "density, on four frets. `chords`: chords where the song's polyphony sidecar heard notes "
    "struck together";

// Left without a full stop for the same reason as classic_about: the long help of `vocals` is this
// text plus ".\n\nSeparation costs". Building one from the other keeps the first paragraph of the
// long help equal to the short help. `players` writes its opening sentence out in both texts, so
// there the match has to be kept by hand.
const std::string vocals_about =
    "Make a song's vocal chart: separate the stems, read the sung line off the vocal one and "
    "write `<audio>.vocals.json` beside the song";

// Sets the long help of a command and hands the command back, so that a chain of .arg() calls can
// go on from the result; `classic`, `vocals` and `players` are built this way. Record is deduced
// from the command passed in, which keeps the bindings that follow typed to the same record.
template <class Record>
BoundCommand<Record> with_long_about(BoundCommand<Record> c, std::string long_about) {
    // Both parameters are this function's own objects and are not used again, so they are given up
    // to the builder call instead of being copied.
    return std::move(c).long_about(std::move(long_about));
}

/// The program with its 31 subcommands, each bound to its alternative of
/// `Command`.
BoundCommand<Command> program() {
    // This and the next four texts are wording that several entries share, so an edit shows up in
    // the help of each of them. This one serves `analyze`, `generate` and `chart-check`. `decode`
    // and `align` list the same five formats in texts of their own, which have to be edited along
    // with it when a format is added.
    const std::string song_help = "Path to the audio file (wav/ogg/flac/mp3/m4a)";
    // Serves `validate`, `inspect` and `chart-check`. `dossier`, `redesign` and `set-genre` also
    // take a chart path but word it themselves, because for them the path leads to other versions
    // in the same folder, not just to the one file.
    const std::string chart_help = "Path to the chart JSON file";
    // Serves `review` and `dossier`. The table holds no default for the option, so the fallback
    // promised here has to be supplied by the code that finds the field empty.
    const std::string telemetry_dir_help = "Telemetry directory (defaults to the game's own)";
    // Serves the `--all` flag of `classic`, `redesign`, `loudness` and `poly`; `vocals` and
    // `context` word theirs differently. The flag changes what the positional path means but not
    // how it is bound: the same field receives a single song or a whole directory, so a command
    // has to look at the flag before it uses the path.
    const std::string dirs_help = "Treat the path as a directory of song folders";
    // Serves `stats` and `awards`, where the player is given as text. `telemetry calibration` also
    // has a `--player`, but there it is a u64, so the two options do not take the same values in
    // spite of the shared name.
    const std::string whose_help = "Whose. Defaults to whoever is selected in the game";

    // A command's place in this list is data. convert passes it on as the number of the variant
    // alternative to fill, and lost_output_of goes the other way, from alternative to entry, so a
    // new command needs the same place here as in Command::Variant. Counted from 0, shots() stands
    // at 6, telemetry() at 7 and models() at 26. The five entries whose text begins with
    // "Disabled:" are bound and converted like the rest, since that word is only help text; taking
    // one out would shift all the entries after it.
    return command<Command>("tavelark-cli", "Tavelark song analysis and chart tooling")
        .version(std::string(core::version))
        .subcommands(
            &Command::value,
            command<AnalyzeArgs>("analyze", "Analyze a song: BPM, beat grid, onsets, energy")
                .arg(positional(&AnalyzeArgs::song, "song", path(), song_help))
                .arg(option(&AnalyzeArgs::json, "json", output<Output>(),
                            "Dump the full analysis as JSON to this path")),
            command<GenerateArgs>("generate",
                                  "Disabled: Archived standard generator; use tools/song-chart "
                                  "instead")
                .arg(positional(&GenerateArgs::song, "song", path(), song_help))
                .arg(option(&GenerateArgs::title, "title", text(),
                            "Song title (defaults to the file name)"))
                .arg(option_default(&GenerateArgs::artist, "artist", text(), "Unknown",
                                    "Artist name"))
                .arg(option(&GenerateArgs::out, "out", output<Output>(),
                            "Output chart path (defaults to `<song>.chart.json`)")),
            command<ValidateArgs>("validate", "Validate a chart file")
                .arg(positional(&ValidateArgs::chart, "chart", path(), chart_help)),
            command<InspectArgs>("inspect", "Summarize the contents of a chart file")
                .arg(positional(&InspectArgs::chart, "chart", path(), chart_help)),
            command<StudyArgs>(
                "study",
                "Disabled: Build the `[GS]` twin of a song folder from an instrument stem: a "
                "new folder beside the original with the same audio and one stem-charted "
                "`chart.json`, so both play in the browser. The original is never touched")
                .arg(positional(&StudyArgs::folder, "folder", path(),
                                "The song folder (holds the audio, the charts and the pointer)"))
                .arg(required_option(&StudyArgs::lead, "lead", path(),
                                     "The instrument stem, full length, on the DECODED song "
                                     "timeline (`tavelark-cli decode` first, then separate)")),
            command<ChartCheckArgs>(
                "chart-check",
                "The song with a click on every chart note, so a chart's RHYTHM can be judged "
                "by ear — plus the share of notes that sit on the grid and on an audible "
                "attack. `--secs` cuts a slice (from the chart's preview anchor unless "
                "`--from` says otherwise), which is what makes two variants comparable in "
                "half a minute.")
                .arg(positional(&ChartCheckArgs::song, "song", path(), song_help))
                .arg(positional(&ChartCheckArgs::chart, "chart", path(), chart_help))
                .arg(option_default(&ChartCheckArgs::difficulty, "difficulty", text(), "medium",
                                    "Difficulty to check (defaults to medium, the tuning anchor)"))
                .arg(
                    option(&ChartCheckArgs::from, "from", f64_not_nan(), "Window start in seconds"))
                .arg(option(&ChartCheckArgs::secs, "secs", f64_not_nan(),
                            "Window length in seconds (default: to the end of the song)"))
                .arg(option(&ChartCheckArgs::out, "out", output<Output>(),
                            "Where to write the click track (defaults to "
                            "`<chart>.chart-check.wav`)")),
            shots(), telemetry(),
            command<LibraryArgs>(
                "library",
                "Give every song folder the document it should carry (ADR-0019): identity, "
                "provenance and what is already known, read from the files that are already "
                "there. Writes exactly one new file per song and touches nothing else; a "
                "second run writes nothing")
                .arg(positional(&LibraryArgs::root, "root", path(), "The songs directory"))
                .arg(flag(&LibraryArgs::dry_run, "dry_run",
                          "Report what would change without writing anything"))
                .arg(option(&LibraryArgs::index, "index", output<Output>(),
                            "Instead of writing documents, build the queryable index from the "
                            "documents that are already there. The index is a projection: "
                            "deleting it loses nothing"))
                .arg(option(&LibraryArgs::backfill, "backfill", output<Output>(),
                            "Give every recorded session the song it belongs to, using the index "
                            "at this path. Additive: an unmatched session keeps its gap rather "
                            "than gaining a guess"))
                .arg(option(&LibraryArgs::store, "store", output<Output>(),
                            "The telemetry database (defaults to the game's own)"))
                .arg(flag(&LibraryArgs::duplicates, "duplicates",
                          "Report songs whose files are the same recording. Reports only — "
                          "nothing here deletes anything. A study twin shares its song's audio on "
                          "purpose and is not a duplicate"))
                .arg(flag(&LibraryArgs::catalogue, "catalogue",
                          "Ask MusicBrainz about the songs whose records are thin. The only thing "
                          "in this tool that talks to a network, at one request a second, and it "
                          "never overwrites what the file said or what you edited. Needs "
                          "`--features catalogue`")),
            command<ContextArgs>(
                "context",
                "Write the musical context sidecar beside a chart: what the analysis says at "
                "each note, so a miss recorded later can be asked what the song was doing "
                "there (ADR-0018)")
                .arg(positional(&ContextArgs::path, "path", path(),
                                "A chart file, or a songs directory with `--all`"))
                .arg(flag(&ContextArgs::all, "all", "Walk every song folder under `path`")),
            command<ReviewArgs>("review",
                                "Review a chart against recorded play sessions (ADR-0011)")
                .arg(positional(&ReviewArgs::chart, "chart", path(),
                                "Path to the chart JSON file the sessions were played on"))
                .arg(option_default(&ReviewArgs::difficulty, "difficulty", text(), "medium",
                                    "Difficulty to review (defaults to medium, the tuning anchor)"))
                .arg(
                    option(&ReviewArgs::telemetry_dir, "telemetry_dir", path(), telemetry_dir_help))
                .arg(option_default(&ReviewArgs::min_sessions, "min_sessions", u64(), "3",
                                    "Sessions of the current chart version required before any "
                                    "directive is emitted"))
                .arg(flag(&ReviewArgs::include_autopilot, "include_autopilot",
                          "Include autopilot sessions (excluded by default — a perfect player "
                          "makes every chart look too easy)"))
                .arg(option(&ReviewArgs::directives, "directives", output<Output>(),
                            "Write the directives as JSON to this path")),
            command<DossierArgs>(
                "dossier",
                "Write a design dossier: chart + analysis + evidence in one file (ADR-0011)")
                .arg(positional(&DossierArgs::chart, "chart", path(),
                                "Path to the song's chart (the ACTIVE version is resolved from "
                                "the folder's pointer, so this can always be `chart.json`)"))
                .arg(option_default(&DossierArgs::difficulty, "difficulty", text(), "medium",
                                    "Difficulty under design"))
                .arg(option(&DossierArgs::telemetry_dir, "telemetry_dir", path(),
                            telemetry_dir_help))
                .arg(option_default(&DossierArgs::min_sessions, "min_sessions", u64(), "3",
                                    "Sessions required before directives are included"))
                .arg(flag(&DossierArgs::include_autopilot, "include_autopilot",
                          "Include autopilot sessions in the evidence"))
                .arg(option(&DossierArgs::out, "out", output<Output>(),
                            "Output path (defaults to `dossier-<difficulty>.json` next to the "
                            "chart)")),
            command<BridgeArgs>(
                "bridge",
                "Disabled: Convert charts the Bridge downloader fetched into BG versions "
                "(`[BG-01]`, `[BG-02]`, …) of the library's songs. A download of a song "
                "already in the library goes under it; any other becomes a song of its own. "
                "A download converted before is recognised and skipped. Needs ffmpeg for the "
                "audio")
                .arg(optional_positional(&BridgeArgs::source, "source", path(),
                                         "A download folder, or a folder of them. Default: the "
                                         "download folder in Bridge's settings"))
                .arg(option(&BridgeArgs::library, "library", path(),
                            "The library's song directory. Default: this machine's "
                            "`songs/imported`")),
            with_long_about(command<ClassicArgs>("classic", classic_about),
                            classic_about +
                                ".\n\nThe blind test (`T` in the browser) then plays the two "
                                "against each other, differing by this and nothing else.")
                .arg(positional(&ClassicArgs::folder, "folder", path(),
                                "A song folder — or, with `--all`, a directory of them"))
                .arg(flag(&ClassicArgs::all, "all", dirs_help))
                .arg(flag(&ClassicArgs::dry_run, "dry_run",
                          "Only count what would change, per difficulty and inside "
                          "the window the blind test plays. Writes nothing"))
                .arg(flag(&ClassicArgs::twin, "twin",
                          "Write a `[CL]` TWIN folder beside the song instead of a new version "
                          "inside it: both charts then stand in the library at once and can be "
                          "chosen in the browser. Nothing in the song's own folder is touched"))
                .arg(option(&ClassicArgs::with, "with", text(),
                            "Which ingredients, comma-separated (`hopo`, `strum`, `hard`, "
                            "`medium`, `chords`, or `all`). Without it: the ones that have passed "
                            "a blind test. `chords` needs the song's polyphony sidecar (`poly`). "
                            "To blind-test one more, apply it alone as a new version on a `[CL]` "
                            "twin and press `T` on it in the browser")
                         .with_value_name("INGREDIENTS")),
            command<RedesignArgs>(
                "redesign",
                "Disabled: Regenerate hard + expert as a new sibling version, keeping easy + "
                "medium from the active version (the difficulty redesign rollout; "
                "docs/difficulty-redesign-plan.md)")
                .arg(positional(&RedesignArgs::chart, "chart", path(),
                                "Path to the song's chart (the folder's ACTIVE version is "
                                "resolved from the pointer) — or, with `--all`, the directory of "
                                "song folders to roll over"))
                .arg(flag(&RedesignArgs::all, "all", dirs_help)),
            command<LoudnessArgs>(
                "loudness",
                "Measure a song's loudness and audio quality the way the game levels it (EBU "
                "R128 integrated loudness, true peak, loudness range; bandwidth, clipping, "
                "bitrate) and, with `--write`, put the sidecar beside the audio so the game "
                "applies the gain")
                .arg(positional(&LoudnessArgs::path, "path", path(),
                                "A chart, a song folder, an audio file — or, with `--all`, a "
                                "directory of song folders"))
                .arg(flag(&LoudnessArgs::all, "all", dirs_help))
                .arg(flag(&LoudnessArgs::write, "write",
                          "Write `<audio>.loudness.json` beside each audio file")),
            with_long_about(command<VocalsArgs>("vocals", vocals_about),
                            vocals_about +
                                ".\n\nSeparation costs minutes of a saturated machine, so a song "
                                "that already has a current chart — or a settled answer such as "
                                "\"instrumental\" — is skipped unless `--force` says otherwise. "
                                "Needs a local `demucs`; without one nothing is analysed and the "
                                "songs stay exactly as playable as they were.")
                .arg(positional(&VocalsArgs::path, "path", path(),
                                "A song folder, a chart file, or an audio file"))
                .arg(flag(&VocalsArgs::all, "all",
                          "Treat the path as a library and work every song folder in it"))
                .arg(flag(&VocalsArgs::force, "force",
                          "Analyse even where a current chart or a settled state already exists"))
                .arg(flag(&VocalsArgs::status, "status", "Report what is there; run nothing")),
            command<RenameFoldersArgs>("rename-folders",
                                       "Give every song folder this build's name "
                                       "(`artist--title--bg01`). A dry run unless `--apply`")
                .arg(positional(&RenameFoldersArgs::library, "library", path(),
                                "The library: the folder that holds the song folders"))
                .arg(flag(&RenameFoldersArgs::apply, "apply", "Rename for real"))
                .arg(option(&RenameFoldersArgs::map, "map", output<Output>(),
                            "Append every rename to this file (`old<TAB>new`), to rename a "
                            "mirror (the off-site backup) the same way")),
            command<SetGenreArgs>("set-genre",
                                  "Set a song's genre (display metadata; hash-neutral, so "
                                  "recorded sessions survive)")
                .arg(positional(&SetGenreArgs::chart, "chart", path(),
                                "Path to the song's chart; the genre is written into every "
                                "version in the folder, so switching versions keeps it"))
                .arg(positional(&SetGenreArgs::genre, "genre", text(),
                                "The genre, 1-48 characters")),
            command<HistoryArgs>("history",
                                 "Export the play history (every track this installation played) "
                                 "for reporting or analysis")
                // The export says itself that its result could not be written.
                .on_lost_output({.status = 2, .reported_by_command = true})
                .arg(option_default(&HistoryArgs::format, "format", text(), "csv",
                                    "Output format: `csv` for reporting, `json` for analysis"))
                .arg(option(&HistoryArgs::out, "out", output<Output>(),
                            "Write here instead of standard output"))
                .arg(option(&HistoryArgs::file, "file", path(),
                            "History file (defaults to the game's own)"))
                .arg(option(&HistoryArgs::from_ms, "from_ms", u64(),
                            "Keep only runs started at or after this unix millisecond stamp"))
                .arg(option(&HistoryArgs::until_ms, "until_ms", u64(),
                            "Keep only runs started before this unix millisecond stamp "
                            "(half-open, so two periods cannot report the same run)"))
                .arg(option_default(&HistoryArgs::min_seconds, "min_seconds", f64(), "0",
                                    "Drop runs shorter than this many seconds"))
                .arg(flag(&HistoryArgs::exclude_practice, "exclude_practice",
                          "Drop runs that used practice speed or a section loop"))
                .arg(flag(&HistoryArgs::exclude_autopilot, "exclude_autopilot",
                          "Drop autopilot runs (test runs, not performances)"))
                .arg(flag(&HistoryArgs::completed_only, "completed_only",
                          "Keep only runs that reached the end of the song")),
            command<SyncArgs>(
                "sync",
                "Sync this device's career with the others through a hub (ADR-0021): play "
                "log, scores, achievements, players, shared settings, telemetry and the song "
                "library, each merged by its own rule. Refuses while the game runs. The API "
                "key, the calibration and the machine's own settings never leave it")
                .arg(option(&SyncArgs::hub, "hub", text(),
                            "The hub: `host:path` over SSH (e.g. `studio:tavelark-hub`) or a "
                            "local directory. Remembered after the first sync"))
                .arg(flag(&SyncArgs::dry_run, "dry_run",
                          "Show what would change; write nothing here or on the hub"))
                .arg(flag(&SyncArgs::no_models, "no_models",
                          "Leave the ML models out (by default they are carried "
                          "once; files a side already has are never copied again)"))
                .arg(option(&SyncArgs::data, "data", path(),
                            "The data directory to sync (default: the game's own)")),
            with_long_about(
                command<PlayersArgs>("players", "The local roster: who plays on this machine"),
                "The local roster: who plays on this machine.\n\nAdding the FIRST "
                "player credits them with every run the log already holds that "
                "nobody is on — the log predates the roster, and those runs belong "
                "to somebody. A copy of the log is kept beside it first.")
                .on_lost_output(fails_with_two)
                .arg(option(&PlayersArgs::add, "add", text(),
                            "Add a player under this name instead of listing them")),
            command<StatsArgs>("stats", "One player's statistics — the same numbers the game plots")
                .on_lost_output(fails_with_two)
                .arg(option(&StatsArgs::player, "player", text(), whose_help)),
            command<AwardsArgs>("awards",
                                "One player's achievements — the same evaluation the game "
                                "runs")
                .arg(option(&AwardsArgs::player, "player", text(), whose_help))
                .arg(flag(&AwardsArgs::locked, "locked", "Also list what has not been earned yet")),
            command<DemoArgs>("demo", "Render the built-in songs and generate their charts")
                .arg(option_default(&DemoArgs::out_dir, "out_dir", path(), "songs/builtin",
                                    "Directory to write the songs' WAV + chart files "
                                    "into")),
            command<DecodeArgs>(
                "decode",
                "Decode a song exactly as the game hears it — mono, 16-bit, the container's "
                "encoder priming skipped so sample 0 is the master's — and write it as WAV. "
                "The reference for any external tool that must stay on the game's timeline "
                "(a vocal separator, a DAW), and the way to measure whether it did")
                .arg(positional(&DecodeArgs::audio, "audio", path(),
                                "The song (wav/ogg/flac/mp3/m4a)"))
                .arg(option(&DecodeArgs::out, "out", output<Output>(),
                            "Where to write the WAV (default: `<audio stem>.decoded.wav` beside "
                            "the audio)")),
            models(),
            command<PolyArgs>(
                "poly",
                "Hear which notes a song strikes together and write them beside the audio as "
                "`<audio stem>.poly.json` — the evidence the classic `chords` ingredient "
                "reads (built with `--features ml`; needs `models install basic-pitch`). The "
                "song is separated first (a local `demucs`) and its `other` stem "
                "transcribed, so bass, keys and voice do not read as chord tones; minutes per "
                "song, so a song that has its sidecar is skipped unless `--force`")
                .arg(positional(&PolyArgs::folder, "folder", path(),
                                "A song folder — or, with `--all`, a directory of them"))
                .arg(flag(&PolyArgs::all, "all", dirs_help))
                .arg(flag(&PolyArgs::force, "force", "Transcribe again where a sidecar exists"))
                .arg(flag(&PolyArgs::mix, "mix",
                          "Transcribe the mix instead of the separated stem")),
            command<AlignArgs>(
                "align",
                "Word- and letter-level timing for known lyrics, force-aligned against the "
                "song's own audio (built with `--features ml`; needs `models install "
                "wav2vec2-base-960h`). Writes `<audio stem>.words.json` beside the audio")
                .arg(positional(&AlignArgs::audio, "audio", path(),
                                "The song (wav/ogg/flac/mp3/m4a)"))
                .arg(positional(&AlignArgs::lyrics, "lyrics", path(),
                                "The lyrics: an `.lrc` (stamps are stripped and, if present, "
                                "compared against) or plain text"))
                .arg(option(&AlignArgs::out, "out", output<Output>(),
                            "Where to write the alignment instead of beside the audio"))
                .arg(flag(&AlignArgs::raw, "raw",
                          "Skip the confidence gate: write what the aligner produced, "
                          "with no word marked estimated and no line-level fallback"))
                .arg(option(&AlignArgs::vocals, "vocals", path(),
                            "Listen to this file instead of the song: a vocal stem an external "
                            "separator wrote from the song, on the song's own timeline "
                            "(`tavelark-cli decode` is the reference for it). The song itself "
                            "still supplies the hash and the length the result is checked "
                            "against"))
                .arg(option_default(&AlignArgs::separator, "separator", text(), "external",
                                    "With `--vocals`: what produced the stem, recorded as the "
                                    "result's provenance (e.g. `demucs:htdemucs`)"))
                .arg(flag(&AlignArgs::keep_better, "keep_better",
                          "Write only when the new alignment outranks the one already beside the "
                          "audio (verdict first, then how much of the song the model heard); "
                          "otherwise keep the file and say so"))
                .arg(flag(&AlignArgs::no_anchors, "no_anchors",
                          "The plain forced alignment: do not confine the words to the source's "
                          "line stamps. A diagnostic — the game always anchors — for when the "
                          "stamps themselves are in question")),
            command<LyricsCheckArgs>(
                "lyrics-check",
                "A song with a click on every aligned word, so an alignment can be judged by "
                "ear: writes `<audio stem>.check.wav` and prints the word sheet (built with "
                "`--features ml`)")
                .arg(positional(&LyricsCheckArgs::audio, "audio", path(), "The song"))
                .arg(option(&LyricsCheckArgs::words, "words", path(),
                            "Its alignment (default: `<audio stem>.words.json`)"))
                .arg(option(&LyricsCheckArgs::out, "out", output<Output>(),
                            "Where to write the check track")),
            command<LyricsEvalArgs>(
                "lyrics-eval",
                "Measure the aligner against word-level ground truth (the JamendoLyrics "
                "MultiLang layout): AAE, PCO@0.1, PCO@0.3 per song, per language and over "
                "all; `--out` writes the JSON report the regression test reads (built with "
                "`--features ml`)")
                .arg(option(&LyricsEvalArgs::corpus, "corpus", path(),
                            "The corpus root (default: `TAVELARK_LYRICS_CORPUS`)"))
                .arg(option(&LyricsEvalArgs::out, "out", output<Output>(),
                            "Where to write the JSON report"))
                .arg(option(&LyricsEvalArgs::limit, "limit", u64(),
                            "Evaluate at most this many songs"))
                .arg(option(&LyricsEvalArgs::language, "language", text(),
                            "Only songs of this language (as the corpus names it)"))
                .arg(flag(&LyricsEvalArgs::raw, "raw",
                          "Measure the raw aligner instead of the gated pipeline"))
                .arg(flag(&LyricsEvalArgs::anchors, "anchors",
                          "Hand the corpus's line annotations to the aligner as a source's line "
                          "stamps — the game's real case, which the corpus itself does not "
                          "present"))
                .arg(option(&LyricsEvalArgs::jitter, "jitter", f64(),
                            "With `--anchors`: wobble each stamp by up to this many seconds, so "
                            "the measurement is about a real source rather than about ground "
                            "truth handed in through the back door"))
                .arg(option(&LyricsEvalArgs::shift, "shift", f64(),
                            "With `--anchors`: put every stamp on another master by this many "
                            "seconds"))
                .arg(option(&LyricsEvalArgs::tolerance, "tolerance", f64(),
                            "With `--anchors`: how far outside its own line a word may still "
                            "land (default 4 s)"))
                .arg(option(&LyricsEvalArgs::vocals_dir, "vocals_dir", path(),
                            "Listen to vocal stems instead of the mixes: for each song "
                            "`<dir>/<song>/vocals.wav` (the layout a separator writes per "
                            "input). A song without a stem is skipped, and said")));
}

/// The record of `cmd` filled from `matches` through its bindings.
std::expected<std::any, ConversionError> convert(const CommandDef& cmd, Matches& matches) {
    // Each command has a record type of its own, while this function is a single recursion over
    // all of them, so the record travels as std::any. Only the bindings stored in cmd know the
    // type inside: make_record creates it here, and fill and fill_subcommand write into it in
    // place.
    std::any record = cmd.make_record();
    // The command's own arguments come before its subcommand, in table order, and the first one
    // that cannot be filled ends the conversion. The partly filled record is then destroyed on
    // return, so a caller sees either a complete record or an error.
    for (const auto& a : cmd.args) {
        // The value is taken out of matches, not just read, which is why matches is a non-const
        // reference and one set of matches serves one conversion. Ids need to be unique only
        // within one command, because each level has its own Matches: the "limit" of `telemetry
        // list` and that of `telemetry export` do not meet.
        if (!a.fill(record, matches.remove(a.id))) {
            // The error carries the id as the table spells it. If the hash of `telemetry problems`
            // is missing, the name is "chart_hash", and message() prints it in that form.
            return std::unexpected(ConversionError{ConversionError::Kind::MissingArgument, a.id});
        }
    }
    // The recursion ends here. A command without subcommands, such as `validate`, is complete once
    // its arguments are in, and matches.subcommand is not looked at.
    if (cmd.subcommands.empty()) {
        return record;
    }
    // Has to come before the loop, which dereferences matches.subcommand. It also keeps an
    // unfilled variant from being returned: a default-constructed std::variant holds its first
    // alternative, so at the top level a forgotten subcommand could pass for `analyze`.
    if (!matches.subcommand) {
        // No name goes with this error, as there is none to report; message() does not use the
        // field for this kind.
        return std::unexpected(ConversionError{ConversionError::Kind::MissingSubcommand, {}});
    }
    // The search goes by index because the position is needed below as well as the entry. Names
    // need to be unique only among the children of one command: `context` exists both at the top
    // level and under `telemetry`, and `list` under both `telemetry` and `models`, and each is
    // looked up only in its own parent's list.
    for (std::size_t i = 0; i < cmd.subcommands.size(); ++i) {
        if (cmd.subcommands[i].name == matches.subcommand_name) {
            // For `telemetry list --limit 5`, the root finds "telemetry" at 7 and calls convert on
            // it. That call has no arguments of its own, finds "list" at 2 and calls convert once
            // more, which fills the store and limit fields and returns a TelemetryListArgs. On the
            // way back this record becomes alternative 2 of TelemetryArgs::command, and the
            // TelemetryArgs then becomes alternative 7 of Command::value.
            auto sub = convert(cmd.subcommands[i], *matches.subcommand);
            // An error passes up through all levels unchanged, so it names what failed but not the
            // commands above it: a missing "id" reads the same for `models install` and `models
            // remove`.
            if (!sub) {
                return sub;
            }
            // Passes the position, not the name, so the binding's alternatives have to be in the
            // same order as cmd.subcommands. The nested record is complete by now and is moved,
            // not copied; a failure further down has already returned, so the parent is never
            // given half a subcommand.
            cmd.fill_subcommand(record, i, std::move(*sub));
            return record;
        }
    }
    // Reached when no entry bears the name in matches, as can happen when matches were not
    // produced from this same table. The name goes into the error so that the message can quote
    // it.
    return std::unexpected(
        ConversionError{ConversionError::Kind::InvalidSubcommand, matches.subcommand_name});
}

} // namespace

// Builds the whole table afresh on each call and returns it by value. Callers do best to keep one
// result for parsing, for Command::from_arg_matches_mut and for lost_output_of, because the rule
// that lost_output_of returns is a reference into the table it was given.
argparse::CommandDef Cli::command() {
    // Up to this point the record type is part of the C++ type, BoundCommand<Command>. done()
    // gives the plain CommandDef, which is the same type for each command and can therefore nest;
    // from here on the record types are known only to the stored bindings, and that is why convert
    // and from_arg_matches_mut have to go through std::any.
    return program().done();
}

// Gives one line without a line feed, so the caller decides where and how it is printed. What name
// holds depends on kind: the unknown subcommand, the id of the missing argument, or nothing. For
// example, kind MissingArgument with name "chart" gives "the following required argument was not
// provided: chart".
std::string ConversionError::message() const {
    // There is no default case, so a compiler that checks switches over enumerations can warn when
    // a new kind is added without a text.
    switch (kind) {
    case Kind::MissingSubcommand:
        return "a subcommand is required but one was not provided";
    case Kind::InvalidSubcommand:
        return "the subcommand '" + name + "' wasn't recognized";
    case Kind::MissingArgument:
        return "the following required argument was not provided: " + name;
    }
    // Reached only when kind equals none of the cases above; the function must still return a
    // string then, and it is empty.
    return {};
}

// Turns the parser's matches into a typed Command. The table has to be the one the matches were
// parsed with, and its root has to be the Command entry that Cli::command() builds, because ids
// and subcommand names are looked up from one in the other. The matches are used up on the way,
// even when the conversion fails, so a second call with the same object cannot be expected to give
// the same result.
std::expected<Command, ConversionError>
Command::from_arg_matches_mut(const argparse::CommandDef& table, argparse::Matches& matches) {
    // The root entry declares no arguments, only subcommands, so a failure here concerns either
    // the subcommand itself or something inside it.
    auto record = convert(table, matches);
    if (!record) {
        // The two functions share the error type but not the value type, std::any there and
        // Command here, so the error is moved into a new std::unexpected instead of being returned
        // as it stands.
        return std::unexpected(std::move(record.error()));
    }
    // The root was declared as command<Command>, so Command is the type to ask the std::any for.
    // The record is local and about to go away, so its content is moved out, which spares a copy
    // of the strings and paths held in the chosen alternative.
    return std::move(argparse::detail::record_of<Command>(*record));
}

// Finds what should happen when the chosen command's output cannot be written. Four entries set a
// rule of their own: `telemetry`, `history`, `players` and `stats`, each with status 2, and
// `history` also notes that it reports the loss itself. The other 27 keep the default. The result
// refers into table, so the table has to outlive it; a temporary passed straight from
// Cli::command() would leave it dangling after the full expression.
const argparse::LostOutput& lost_output_of(const argparse::CommandDef& table,
                                           const Command& command) {
    // The table lists the commands in the order of `Command`'s alternatives.
    assert(table.subcommands.size() == std::variant_size_v<Command::Variant>);
    // Uses the number of the active alternative as the index of the entry, with no name lookup: a
    // Command holding `history` has index 19, and entry 19 of the table is "history". The
    // assertion compares only the two counts, so keeping the order equal is up to whoever edits
    // the table or the variant. The variant must hold a value, since the index of a valueless one
    // is std::variant_npos, far beyond the list.
    return table.subcommands[command.value.index()].lost_output;
}

} // namespace tavelark::cli
