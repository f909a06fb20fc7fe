// The command line through the built program: exit statuses, which stream
// carries what, and the texts people rely on.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

// Runs the built command-line program as a child process and compares its exit status and the text
// of both output streams with fixed expectations. One large table drives the argument parser and
// the commands' early refusals, and the later tests look at the help texts and at output to a
// closed pipe. Cases share no state: each run starts a new process, and each row of the large
// table also gets its own working folder. The expected texts are exact substrings, so rewording a
// message in the program means changing it here too.
const std::string no_corpus = "no corpus: pass --corpus <dir> or set TAVELARK_LYRICS_CORPUS to a "
                              "JamendoLyrics MultiLang checkout\n";

// Shared by the rows for `generate`, `study`, `bridge`, `classic` and `redesign`. Arguments are
// still parsed first: `generate` without a song must name `<SONG>`, and only a complete command
// line reaches this notice.
const std::string disabled_notice = "This chart import/generator is disabled. Import an audio "
                                    "file with the installed song-chart pipeline instead.\n";

// Names the stream that has to carry the expected text; the test takes the opposite one as the
// stream that must stay empty.
enum class Stream { Out, Err };

// Rows fill this by position, so a new field belongs at the end with a default, or every row
// shifts. The unnamed namespace keeps it apart from the differently shaped `Case` in
// engine_quiet_test.cpp; the two would clash if both files were built as one translation unit.
struct Case {
    std::string name;
    std::vector<std::string> args;
    // The rows expect 0 for help and versions, and 1 for `sync` without a hub and for the missing
    // catalogue. The value 2 covers more than parse errors: the disabled commands, a missing
    // corpus and an unreadable chart end with it as well.
    int status;
    Stream where;         ///< the stream that must carry `contains`
    std::string contains; ///< empty: anything
    bool other_empty;     ///< whether the other stream must be empty
    // The default initializer lets a row stop after `other_empty`; the empty string then switches
    // the check off.
    std::string lacks{};  ///< empty: nothing; else a text neither stream may hold
};

// The checks inside the loop are all EXPECT, so one failing row is reported and the remaining rows
// still run.
TEST(Entry, AnswersEachCommandLineWithItsStatusAndStream) {
    // Numeric rows sit just past a limit: 256 for u8, 4294967296 (2^32) for u32,
    // 18446744073709551616 (2^64) for u64. Others use forms that C's own number parsing would
    // take, such as a leading blank, `0x10` or `0x1p3`. A difficulty of 4 fits a u8 but must still
    // be refused, because the option accepts 0 to 3.
    const std::vector<Case> cases = {
        {"no arguments shows help as an error",
         {},
         2,
         Stream::Err,
         "Usage: tavelark-cli <COMMAND>",
         true},
        {"version", {"--version"}, 0, Stream::Out, "0.19.10", true},
        {"short version", {"-V"}, 0, Stream::Out, "0.19.10", true},
        {"subcommand version", {"validate", "--version"}, 0, Stream::Out, "0.19.10", true},
        {"nested telemetry version",
         {"telemetry", "status", "--version"},
         0,
         Stream::Out,
         "0.19.10",
         true},
        {"nested models version",
         {"models", "install", "--version"},
         0,
         Stream::Out,
         "0.19.10",
         true},
        {"help", {"--help"}, 0, Stream::Out, "Tavelark song analysis and chart tooling", true},
        {"short help", {"-h"}, 0, Stream::Out, "Usage: tavelark-cli <COMMAND>", true},
        {"help subcommand", {"help"}, 0, Stream::Out, "Commands:", true},
        {"help telemetry",
         {"help", "telemetry"},
         0,
         Stream::Out,
         "Usage: tavelark-cli telemetry <COMMAND>",
         true},
        {"help of a nested command",
         {"help", "telemetry", "problems"},
         0,
         Stream::Out,
         "[default: 0.7]",
         true},
        {"help of an unknown command", {"help", "nope"}, 2, Stream::Err, "nope", true},
        {"subcommand help",
         {"telemetry", "status", "--help"},
         0,
         Stream::Out,
         "--store <STORE>",
         true},
        {"telemetry alone", {"telemetry"}, 2, Stream::Err, "Usage: tavelark-cli telemetry", true},
        {"models alone", {"models"}, 2, Stream::Err, "Usage: tavelark-cli models", true},
        {"shots alone", {"shots"}, 2, Stream::Err, "Usage: tavelark-cli shots", true},
        {"unknown subcommand", {"valdate", "x"}, 2, Stream::Err, "'valdate'", true},
        {"unknown nested subcommand", {"telemetry", "statos"}, 2, Stream::Err, "'statos'", true},
        {"missing positional", {"validate"}, 2, Stream::Err, "<CHART>", true},
        {"missing nested positional", {"models", "install"}, 2, Stream::Err, "<ID>", true},
        {"missing session", {"telemetry", "show"}, 2, Stream::Err, "<SESSION>", true},
        {"unknown option", {"validate", "c.json", "--fast"}, 2, Stream::Err, "--fast", true},
        {"extra positional", {"validate", "a.json", "b.json"}, 2, Stream::Err, "b.json", true},
        {"value on a flag", {"context", "x", "--all=yes"}, 2, Stream::Err, "yes", true},
        {"missing option value",
         {"analyze", "s.wav", "--json"},
         2,
         Stream::Err,
         "--json <JSON>",
         true},
        {"option given twice",
         {"analyze", "s.wav", "--json", "a", "--json", "b"},
         2,
         Stream::Err,
         "--json",
         true},
        {"unsigned refuses minus one",
         {"telemetry", "list", "--limit", "-1"},
         2,
         Stream::Err,
         "-1",
         true},
        {"unsigned refuses hexadecimal",
         {"telemetry", "list", "--limit", "0x10"},
         2,
         Stream::Err,
         "0x10",
         true},
        {"unsigned refuses blanks",
         {"telemetry", "list", "--limit", " 5"},
         2,
         Stream::Err,
         "",
         true},
        {"unsigned refuses trailing blank",
         {"telemetry", "list", "--limit=5 "},
         2,
         Stream::Err,
         "",
         true},
        {"unsigned refuses empty", {"telemetry", "list", "--limit="}, 2, Stream::Err, "", true},
        {"u64 refuses overflow",
         {"history", "--from-ms", "18446744073709551616"},
         2,
         Stream::Err,
         "",
         true},
        {"u8 refuses 256",
         {"telemetry", "problems", "h", "--difficulty", "256"},
         2,
         Stream::Err,
         "256",
         true},
        {"u8 refuses minus one",
         {"telemetry", "problems", "h", "--difficulty", "-1"},
         2,
         Stream::Err,
         "",
         true},
        {"u32 refuses past its range",
         {"telemetry", "music", "--min-judged", "4294967296"},
         2,
         Stream::Err,
         "",
         true},
        {"player id refuses negative",
         {"telemetry", "calibration", "--player", "-3"},
         2,
         Stream::Err,
         "",
         true},
        {"signed refuses text", {"telemetry", "show", "abc"}, 2, Stream::Err, "abc", true},
        {"float refuses garbage",
         {"chart-check", "s", "c", "--from", "1.5s"},
         2,
         Stream::Err,
         "1.5s",
         true},
        {"float refuses hexadecimal",
         {"history", "--min-seconds", "0x1p3"},
         2,
         Stream::Err,
         "",
         true},
        {"float refuses blank", {"history", "--min-seconds", " 1"}, 2, Stream::Err, "", true},
        {"max share refuses nan",
         {"shots", "compare", "a", "b", "--max-share", "nan"},
         2,
         Stream::Err,
         "nan",
         true},
        {"enumeration is exact",
         {"telemetry", "export", "--what", "Session"},
         2,
         Stream::Err,
         "possible values: sessions, dataset, session",
         true},
        {"text refuses invalid UTF-8",
         {"set-genre", "c.json", "\xff\xfe"},
         2,
         Stream::Err,
         "",
         true},
        {"empty path", {"validate", ""}, 2, Stream::Err, "", true},
        {"disabled generate", {"generate", "song.wav"}, 2, Stream::Err, disabled_notice, true},
        {"disabled generate needs its song", {"generate"}, 2, Stream::Err, "<SONG>", true},
        {"disabled study",
         {"study", "folder", "--lead", "stem.wav"},
         2,
         Stream::Err,
         disabled_notice,
         true},
        {"disabled study needs --lead", {"study", "folder"}, 2, Stream::Err, "--lead <LEAD>", true},
        {"disabled bridge with nothing", {"bridge"}, 2, Stream::Err, disabled_notice, true},
        {"disabled classic",
         {"classic", "folder", "--with", "hopo,strum", "--twin", "--dry-run"},
         2,
         Stream::Err,
         disabled_notice,
         true},
        {"disabled redesign",
         {"redesign", "--all", "songs"},
         2,
         Stream::Err,
         disabled_notice,
         true},
        {"disabled help prints no notice",
         {"classic", "--help"},
         0,
         Stream::Out,
         "The blind test (`T` in the browser)",
         true},
        // A data folder of the test's own: never the machine's.
        {"sync before any hub is known",
         {"sync", "--dry-run", "--data", "data"},
         1,
         Stream::Err,
         "sync: no hub yet — pass --hub (e.g. studio:tavelark-hub)\n",
         true},
        {"a difficulty index past expert is refused",
         {"telemetry", "problems", "h", "--difficulty", "4", "--store", "t.db"},
         2,
         Stream::Err,
         "error: invalid value '4' for '--difficulty <DIFFICULTY>': 4 is not in 0..=3\n",
         true},
        // With no corpus named anywhere the body answers, so the values
        // got past the parser.
        {"negative number as a value",
         {"lyrics-eval", "--shift", "-0.5"},
         2,
         Stream::Err,
         no_corpus,
         true,
         "invalid value"},
        {"float takes exponent and inf",
         {"lyrics-eval", "--jitter", "1e-3", "--shift", "-inf"},
         2,
         Stream::Err,
         no_corpus,
         true,
         "invalid value"},
        // A bare chart name lies in the working folder, which has no chart.
        {"double dash ends the options",
         {"dossier", "--", "--odd-name.json"},
         2,
         Stream::Err,
         "cannot read `chart.json`: No such file or directory (os error 2)\n",
         true},
        {"chart-check refuses a difficulty by number",
         {"chart-check", "no.wav", "no.json", "--difficulty", "3"},
         2,
         Stream::Err,
         "unknown difficulty `3`\n",
         true},
        {"chart-check refuses a padded difficulty",
         {"chart-check", "no.wav", "no.json", "--difficulty", " expert"},
         2,
         Stream::Err,
         "unknown difficulty ` expert`\n",
         true},
        {"library catalogue refusal",
         {"library", "root", "--catalogue", "--duplicates"},
         1,
         Stream::Err,
         "this build has no catalogue: rebuild with `--features catalogue`.\n",
         true},
    };
    for (const auto& c : cases) {
        // Adds the row's name to every failure reported until the end of this iteration; without
        // it a failed check would not tell which row it belongs to.
        SCOPED_TRACE(c.name);
        // An empty working folder, so that no row reads a file by chance.
        const TempDir dir;
        ProcessOptions options;
        // Relative names in the rows, such as `data` for `sync` or `t.db` for `telemetry`, resolve
        // in this folder. `dir` is declared inside the loop so that no row sees files left by an
        // earlier one.
        options.cwd = dir.path().string();
        // The `no_corpus` rows hold only while neither an option nor this variable names a corpus,
        // so a value set in the developer's shell must not reach the program.
        options.env["TAVELARK_LYRICS_CORPUS"] = std::nullopt;
        auto r = run_cli(c.args, options);
        EXPECT_EQ(r.status, c.status);
        // Both arms are lvalues of the same type, so the reference binds to the string inside `r`
        // without a copy; `r` has to outlive it.
        const std::string& carrier = c.where == Stream::Out ? r.out : r.err;
        const std::string& other = c.where == Stream::Out ? r.err : r.out;
        // An empty `contains` is found at position 0, so this check passes for such a row, and the
        // status and the silent other stream are what remain to be tested.
        EXPECT_NE(carrier.find(c.contains), std::string::npos) << carrier;
        if (c.other_empty) {
            // For refusals this keeps error text out of standard output. For `classic --help` it
            // is the check that no disabled notice appears on standard error beside the help.
            EXPECT_EQ(other, "");
        }
        // The guard is needed because an empty string is found at position 0 in any text, which
        // would fail each row that leaves `lacks` out.
        if (!c.lacks.empty()) {
            // `--shift -0.5` shows the use: `no_corpus` proves that the command's body ran, and
            // the absence of "invalid value", the parser's wording for a bad value, is checked on
            // both streams.
            EXPECT_EQ(r.out.find(c.lacks), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(c.lacks), std::string::npos) << r.err;
        }
    }
}

// Order is enforced by starting each search just behind the previous match, so a name listed too
// early is not found. A subcommand in the help but not in this list goes unnoticed, so a new one
// has to be added here by hand.
TEST(Entry, HelpListsTheSubcommandsInTableOrder) {
    const std::vector<std::string> names = {
        "analyze",    "generate",  "validate", "inspect",  "study",  "chart-check",
        "shots",      "telemetry", "library",  "context",  "review", "dossier",
        "bridge",     "classic",   "redesign", "loudness", "vocals", "rename-folders",
        "set-genre",  "history",   "sync",     "players",  "stats",  "awards",
        "demo",       "decode",    "models",   "poly",     "align",  "lyrics-check",
        "lyrics-eval"};
    auto r = run_cli({"--help"});
    ASSERT_EQ(r.status, 0);
    // Starting at the heading keeps words in the usage or description above it from matching. The
    // newline that ends the heading also serves as the leading newline of the first entry.
    std::size_t at = r.out.find("Commands:\n");
    ASSERT_NE(at, std::string::npos);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The newline and two blanks tie the match to the start of an entry, and the blank after
        // the name keeps a longer name with the same beginning from matching.
        std::size_t line = r.out.find("\n  " + name + " ", at);
        // This must stop the test: `npos + 1` wraps to 0, and the next search would start again
        // from the top of the output.
        ASSERT_NE(line, std::string::npos);
        EXPECT_GT(line, at);
        // Steps over this entry's leading newline only. The newline at its end stays ahead of
        // `at`, where the next entry's pattern needs it.
        at = line + 1;
    }
}

// Each fragment is looked up on its own in the whole output, so neither their order nor which
// option a default such as `[default: 0]` belongs to is checked.
TEST(Entry, HelpShowsValueNamesAndDefaults) {
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> fragments;
    };
    // `telemetry export` appears twice because the forms differ: `--help` describes each possible
    // value on a line of its own, while `-h` puts them in one bracket after the default. Fragments
    // holding a blank line check that the summary and the longer text stay separate paragraphs.
    const std::vector<HelpCase> cases = {
        {{"chart-check", "--help"},
         {"<SONG>", "<CHART>", "--difficulty <DIFFICULTY>", "[default: medium]", "--from <FROM>",
          "--secs <SECS>", "--out <OUT>"}},
        {{"classic", "--help"}, {"--with <INGREDIENTS>", "--dry-run", "--twin", "<FOLDER>"}},
        {{"bridge", "--help"}, {"[SOURCE]", "--library <LIBRARY>"}},
        {{"study", "--help"}, {"Usage: tavelark-cli study --lead <LEAD> <FOLDER>"}},
        {{"shots", "compare", "--help"},
         {"<REFERENCE>", "<NEW>", "--max-share <MAX_SHARE>", "[default: 0]"}},
        {{"history", "--help"},
         {"[default: csv]", "--min-seconds <MIN_SECONDS>", "[default: 0]", "--from-ms <FROM_MS>",
          "--completed-only"}},
        {{"telemetry", "problems", "--help"},
         {"<CHART_HASH>", "[default: 1]", "[default: 5]", "[default: 0.7]", "[default: 25]",
          "Difficulty index (0 easy … 3 expert)"}},
        {{"telemetry", "bench", "--help"},
         {"[default: 1000]", "[default: 330]", "[default: 100]", "--keep"}},
        {{"telemetry", "export", "--help"},
         {"- dataset:  One row per judged note, with the session context joined on",
          "[default: sessions]"}},
        {{"telemetry", "export", "-h"},
         {"[default: sessions] [possible values: sessions, dataset, session]"}},
        {{"demo", "--help"}, {"--out-dir <OUT_DIR>", "[default: songs/builtin]"}},
        {{"align", "--help"}, {"[default: external]", "--keep-better", "--no-anchors"}},
        {{"generate", "--help"}, {"[default: Unknown]"}},
        {{"review", "--help"}, {"--telemetry-dir <TELEMETRY_DIR>", "[default: 3]"}},
        {{"players", "--help"},
         {"The local roster: who plays on this machine.\n\nAdding the FIRST player"}},
        {{"vocals", "--help"}, {"beside the song.\n\nSeparation costs minutes"}},
    };
    for (const auto& c : cases) {
        // Needs at least one argument in each row. The four `telemetry` rows share this label, so
        // the fragment printed on failure is what tells them apart.
        SCOPED_TRACE(c.args[0]);
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 0);
        for (const auto& f : c.fragments) {
            EXPECT_NE(r.out.find(f), std::string::npos) << f << "\n---\n" << r.out;
        }
    }
}

TEST(Entry, ClassicHelpCarriesItsLongAboutOnlyInTheLongForm) {
    // The `classic --help` row of the table above looks for the opening words of this sentence, so
    // a change to the help text may touch both places.
    const std::string second = "The blind test (`T` in the browser) then plays the two against "
                               "each other, differing by this and nothing else.";
    auto long_help = run_cli({"classic", "--help"});
    // Joining the end of the first paragraph, a blank line and the second paragraph checks their
    // order and the break between them, not just that the text is there.
    EXPECT_NE(long_help.out.find("heard notes struck together.\n\n" + second), std::string::npos);
    auto short_help = run_cli({"classic", "-h"});
    EXPECT_EQ(short_help.out.find(second), std::string::npos);
    // The top-level help also describes `classic` in its command list, which must not take over
    // the long paragraph.
    auto listing = run_cli({"--help"});
    EXPECT_EQ(listing.out.find(second), std::string::npos);
}

} // namespace
} // namespace tavelark::test

namespace tavelark::test {
namespace {

// Python's `subprocess` reports a child ended by a signal as a negative number, so a death by
// SIGPIPE would print -13 instead of 0. By default it also restores that signal's normal action in
// the child; otherwise the child would inherit Python's ignoring of it and the test could not fail
// this way.
TEST(Entry, WritingToAClosedPipeDoesNotKillTheProcess) {
    // The reader's end is closed before the program starts, so its first
    // write fails; the broken-pipe signal must not end it.
    const std::string script =
        "import os, subprocess, sys\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "p = subprocess.run([sys.argv[1], '--help'], stdout=w, stderr=subprocess.DEVNULL)\n"
        "print(p.returncode)\n";
    // With `-c`, `sys.argv[0]` is "-c" itself, so the program's path arrives as `sys.argv[1]`.
    auto r = run_process("/usr/bin/python3", {"-c", script, TAVELARK_CLI_PATH});
    // This is the interpreter's status, not the program's. The script sends the program's own
    // messages to the null device, so `r.err` holds what Python itself reported.
    ASSERT_EQ(r.status, 0) << r.err;
    // The program's status comes through the script's `print`, hence the newline. A failed write
    // of the help must still count as success.
    EXPECT_EQ(r.out, "0\n");
}

} // namespace
} // namespace tavelark::test
