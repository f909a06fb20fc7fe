// The parser, the command table, the conversion and the entry, in-process.

#include "cli/argparse.hpp"

#include "cli/commands.hpp"
#include "cli/run.hpp"
#include "support/cli_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

using namespace argparse;

// One row for `read_value`. `raw` is passed on byte for byte, blanks included, and `want` fixes
// the stored type as well as the value: even a u8 argument is expected as std::uint64_t, and a
// signed one as std::int64_t.
struct ReadCase {
    std::string name;
    ValueType type;
    std::string raw;
    std::optional<Value> want; ///< none: refused
};

TEST(ReadValue, TakesExactlyTheDecimalFormsOfEachKind) {
    // Infinity is an accepted float, whether spelled out or reached by overflow: 1e400 gives it
    // instead of being refused, just as 1e-400 gives 0.
    const double inf = std::numeric_limits<double>::infinity();
    // Integer limits come as pairs, the last value that fits beside the first that does not, such
    // as 255 and 256. Integers outside their range are refused, unlike floats. Text must be valid
    // UTF-8 but may be empty, while a path takes any bytes but may not be empty. A choice yields
    // the index of the matching entry, so "b" in a, b gives 1.
    const std::vector<ReadCase> cases = {
        {"unsigned", u64(), "42", Value(std::uint64_t{42})},
        {"unsigned plus sign", u64(), "+7", Value(std::uint64_t{7})},
        {"unsigned largest", u64(), "18446744073709551615",
         Value(std::numeric_limits<std::uint64_t>::max())},
        {"unsigned overflow", u64(), "18446744073709551616", std::nullopt},
        {"unsigned minus one", u64(), "-1", std::nullopt},
        {"unsigned minus zero", u64(), "-0", std::nullopt},
        {"unsigned hexadecimal", u64(), "0x10", std::nullopt},
        {"unsigned leading blank", u64(), " 5", std::nullopt},
        {"unsigned trailing blank", u64(), "5 ", std::nullopt},
        {"unsigned empty", u64(), "", std::nullopt},
        {"unsigned fraction", u64(), "1.0", std::nullopt},
        {"unsigned separator", u64(), "1_000", std::nullopt},
        {"u8 top", u8(), "255", Value(std::uint64_t{255})},
        {"u8 past top", u8(), "256", std::nullopt},
        {"u32 top", u32(), "4294967295", Value(std::uint64_t{4294967295})},
        {"u32 past top", u32(), "4294967296", std::nullopt},
        {"signed negative", i64(), "-3", Value(std::int64_t{-3})},
        {"signed smallest", i64(), "-9223372036854775808",
         Value(std::numeric_limits<std::int64_t>::min())},
        {"signed overflow", i64(), "9223372036854775808", std::nullopt},
        {"signed text", i64(), "abc", std::nullopt},
        {"signed bare minus", i64(), "-", std::nullopt},
        {"float", f64(), "0.7", Value(0.7)},
        {"float exponent", f64(), "2.5e-3", Value(0.0025)},
        {"float trailing point", f64(), "1.", Value(1.0)},
        {"float leading point", f64(), ".5", Value(0.5)},
        {"float plus sign", f64(), "+1.5", Value(1.5)},
        {"float negative", f64(), "-0.5", Value(-0.5)},
        {"float infinity", f64(), "inf", Value(inf)},
        {"float negative infinity", f64(), "-Infinity", Value(-inf)},
        {"float past the range", f64(), "1e400", Value(inf)},
        {"float below the range", f64(), "1e-400", Value(0.0)},
        {"float lone point", f64(), ".", std::nullopt},
        {"float lone exponent", f64(), "1e", std::nullopt},
        {"float hexadecimal", f64(), "0x1p3", std::nullopt},
        {"float blank", f64(), " 1", std::nullopt},
        {"float unit", f64(), "1.5s", std::nullopt},
        {"float nan payload", f64(), "nan(1)", std::nullopt},
        {"float empty", f64(), "", std::nullopt},
        {"float without nan refuses nan", f64_not_nan(), "NaN", std::nullopt},
        {"float without nan takes infinity", f64_not_nan(), "inf", Value(inf)},
        {"text", text(), "Rock \xC3\xA9", Value(std::string("Rock \xC3\xA9"))},
        {"text empty", text(), "", Value(std::string())},
        {"text invalid UTF-8", text(), "a\xff", std::nullopt},
        {"text overlong", text(), "\xC0\xAF", std::nullopt},
        {"path bytes", path(), "a\xff/b", Value(std::string("a\xff/b"))},
        {"path empty", path(), "", std::nullopt},
        {"choice", choice({{"a", ""}, {"b", ""}}), "b", Value(std::uint64_t{1})},
        {"choice letter case", choice({{"a", ""}, {"b", ""}}), "B", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_value(c.type, c.raw);
        // A refusal comes back as the string alternative. Only the fact of the refusal is checked
        // here, not its wording.
        if (!c.want) {
            EXPECT_TRUE(std::holds_alternative<std::string>(got));
            continue;
        }
        // std::get would throw on the wrong alternative, so the row must be known to hold a value
        // first. The streamed message is evaluated only when the assertion fails, and then the
        // string is the alternative present.
        ASSERT_TRUE(std::holds_alternative<Value>(got)) << std::get<std::string>(got);
        // Comparing the variants also compares which alternative they hold, so a signed 42 would
        // not pass for an unsigned one.
        EXPECT_EQ(std::get<Value>(got), *c.want);
    }
    // NaN is unequal to itself, so it cannot stand in the table and is tested by its property
    // here.
    auto nan = read_value(f64(), "nan");
    ASSERT_TRUE(std::holds_alternative<Value>(nan));
    EXPECT_TRUE(std::isnan(std::get<double>(std::get<Value>(nan))));
}

/// Parses and converts a command line in-process.
std::expected<Command, ConversionError> parse_command(std::vector<std::string> args) {
    // The parser expects the program path as the first element. The vector is taken by value, so
    // the caller's copy stays without it.
    args.insert(args.begin(), "/usr/local/bin/tavelark-cli");
    std::ostringstream out;
    std::ostringstream err;
    // The same table serves the parse and the conversion, which looks up the matches against it.
    const CommandDef table = Cli::command();
    auto parsed = parse(table, args, out, err);
    if (!std::holds_alternative<Matches>(parsed)) {
        // The ASSERT macros return void and cannot be used in a function with a result. The
        // failure is recorded here with the captured output, and the error returned makes the
        // caller's own check stop the test.
        ADD_FAILURE() << "parse ended: " << out.str() << err.str();
        return std::unexpected(ConversionError{});
    }
    return Command::from_arg_matches_mut(table, std::get<Matches>(parsed));
}

// Each block parses one line, makes sure the conversion succeeded, and then takes the record out
// of the variant. A command with nested subcommands holds a second variant, so its record needs
// two std::get calls. A wrong alternative at either level throws and fails the test.
TEST(Conversion, FillsEveryFieldWithGivenValuesAndDefaults) {
    auto check = parse_command({"chart-check", "s.wav", "c.json"});
    ASSERT_TRUE(check.has_value());
    const auto& cc = std::get<ChartCheckArgs>(check->value);
    EXPECT_EQ(cc.song, "s.wav");
    EXPECT_EQ(cc.chart, "c.json");
    EXPECT_EQ(cc.difficulty, "medium");
    EXPECT_FALSE(cc.from.has_value());
    EXPECT_FALSE(cc.secs.has_value());
    EXPECT_FALSE(cc.out.has_value());

    // Options are given both as two separate words and joined with `=`, and both forms must reach
    // their fields. The sample minimum and the limit are left out, so their defaults of 5 and 25
    // show.
    auto problems = parse_command({"telemetry", "problems", "abc123", "--difficulty", "3",
                                   "--max-hit-rate", "1.5", "--store=/tmp/t.db"});
    ASSERT_TRUE(problems.has_value());
    const auto& tp =
        std::get<TelemetryProblemsArgs>(std::get<TelemetryArgs>(problems->value).command);
    EXPECT_EQ(tp.chart_hash, "abc123");
    EXPECT_EQ(tp.difficulty, 3);
    EXPECT_EQ(tp.min_samples, 5u);
    EXPECT_EQ(tp.max_hit_rate, 1.5);
    EXPECT_EQ(tp.limit, 25u);
    EXPECT_EQ(tp.store, std::optional<Output>(Output("/tmp/t.db")));

    // The -5 after `--session` has to be read as the option's value although it starts with a
    // hyphen, like an option name.
    auto exported = parse_command({"telemetry", "export", "--what", "dataset", "--session", "-5"});
    ASSERT_TRUE(exported.has_value());
    const auto& te =
        std::get<TelemetryExportArgs>(std::get<TelemetryArgs>(exported->value).command);
    EXPECT_EQ(te.what, ExportWhat::Dataset);
    EXPECT_EQ(te.session, std::optional<std::int64_t>(-5));
    EXPECT_EQ(te.limit, 100000u);

    auto compare = parse_command({"shots", "compare", "ref", "new", "--max-share", "0.25"});
    ASSERT_TRUE(compare.has_value());
    const auto& sc = std::get<ShotsCompareArgs>(std::get<ShotsArgs>(compare->value).action);
    EXPECT_EQ(sc.reference, "ref");
    EXPECT_EQ(sc.new_, "new");
    EXPECT_EQ(sc.max_share, 0.25);

    // The list after `--with` stays one string with its comma; the conversion does not split it.
    // Flags that are not given become false.
    auto classic = parse_command({"classic", "f", "--with", "hopo,strum", "--twin"});
    ASSERT_TRUE(classic.has_value());
    const auto& cl = std::get<ClassicArgs>(classic->value);
    EXPECT_EQ(cl.with, std::optional<std::string>("hopo,strum"));
    EXPECT_TRUE(cl.twin);
    EXPECT_FALSE(cl.all);
    EXPECT_FALSE(cl.dry_run);

    auto install = parse_command({"models", "install", "basic-pitch"});
    ASSERT_TRUE(install.has_value());
    EXPECT_EQ(std::get<ModelsInstallArgs>(std::get<ModelsArgs>(install->value).action).id,
              "basic-pitch");

    // This is the largest 64-bit unsigned value. It must arrive exactly, which a detour through a
    // double or a signed type would not allow.
    auto history = parse_command({"history", "--until-ms", "18446744073709551615"});
    ASSERT_TRUE(history.has_value());
    const auto& h = std::get<HistoryArgs>(history->value);
    EXPECT_EQ(h.format, "csv");
    EXPECT_EQ(h.min_seconds, 0.0);
    EXPECT_FALSE(h.from_ms.has_value());
    EXPECT_EQ(h.until_ms, std::optional<std::uint64_t>(18446744073709551615u));

    auto align = parse_command({"align", "a.wav", "l.lrc"});
    ASSERT_TRUE(align.has_value());
    EXPECT_EQ(std::get<AlignArgs>(align->value).separator, "external");

    auto demo = parse_command({"demo"});
    ASSERT_TRUE(demo.has_value());
    EXPECT_EQ(std::get<DemoArgs>(demo->value).out_dir, "songs/builtin");

    // With no options at all, every number in the record comes from the default texts in the
    // command table.
    auto bench = parse_command({"telemetry", "bench"});
    ASSERT_TRUE(bench.has_value());
    const auto& tb = std::get<TelemetryBenchArgs>(std::get<TelemetryArgs>(bench->value).command);
    EXPECT_EQ(tb.sessions, 1000u);
    EXPECT_EQ(tb.notes, 330u);
    EXPECT_EQ(tb.charts, 100u);
    EXPECT_FALSE(tb.keep);
}

// The match trees are built by hand because the parser refuses such lines before any conversion:
// `validate` without its chart already ends with status 2 there.
TEST(Conversion, ReportsItsThreeFailuresWithTheirMessages) {
    struct Case {
        std::string name;
        // A row stores a function instead of a finished tree. Each case then gets a fresh one that
        // the conversion may modify, and the table does not depend on whether `Matches` can be
        // copied.
        std::function<Matches()> make;
        ConversionError::Kind kind;
        std::string message;
    };
    // Wraps a tree one level deeper, so nested commands are built from the inside out: wrapping an
    // empty `install` in `models` gives the tree for `models install` without its id.
    auto with_sub = [](std::string name, Matches sub) {
        Matches m;
        m.subcommand_name = std::move(name);
        m.subcommand = std::make_unique<Matches>(std::move(sub));
        return m;
    };
    const std::vector<Case> cases = {
        {"no subcommand", [] { return Matches{}; }, ConversionError::Kind::MissingSubcommand,
         "a subcommand is required but one was not provided"},
        {"unknown subcommand", [&] { return with_sub("nope", Matches{}); },
         ConversionError::Kind::InvalidSubcommand, "the subcommand 'nope' wasn't recognized"},
        {"names compare exactly", [&] { return with_sub("Validate", Matches{}); },
         ConversionError::Kind::InvalidSubcommand, "the subcommand 'Validate' wasn't recognized"},
        {"missing argument", [&] { return with_sub("validate", Matches{}); },
         ConversionError::Kind::MissingArgument,
         "the following required argument was not provided: chart"},
        {"missing flag",
         [&] {
             // The path is filled in so that the flag is the one thing absent. A flag with no
             // entry is an error and not the same as false, so the parser has to store a value
             // even for flags that were not typed.
             Matches m;
             m.values.emplace("path", Value(std::string("p")));
             return with_sub("context", std::move(m));
         },
         ConversionError::Kind::MissingArgument,
         "the following required argument was not provided: all"},
        {"missing nested action", [&] { return with_sub("models", Matches{}); },
         ConversionError::Kind::MissingSubcommand,
         "a subcommand is required but one was not provided"},
        {"unknown nested action", [&] { return with_sub("models", with_sub("fetch", {})); },
         ConversionError::Kind::InvalidSubcommand, "the subcommand 'fetch' wasn't recognized"},
        {"missing nested argument", [&] { return with_sub("models", with_sub("install", {})); },
         ConversionError::Kind::MissingArgument,
         "the following required argument was not provided: id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The conversion needs a tree it can modify, hence the named variable instead of passing
        // the result of `make` directly.
        Matches m = c.make();
        auto got = Command::from_arg_matches_mut(Cli::command(), m);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        // The message names the argument by its identifier in the table, such as `chart`, and not
        // by the placeholder shown in the usage line.
        EXPECT_EQ(got.error().message(), c.message);
    }
}

// Checks one command and then, by recursion, everything below it. The traces pile up on the way
// down, so a failure shows the whole chain of command names and the argument.
void check_description(const CommandDef& cmd) {
    SCOPED_TRACE(cmd.name);
    EXPECT_FALSE(cmd.about.empty());
    std::vector<std::string> seen;
    for (const auto& a : cmd.args) {
        SCOPED_TRACE(a.id);
        // Only the letters a to z and the underscore are allowed. A capital, a digit or a hyphen
        // fails.
        for (char ch : a.id) {
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << "identifier " << a.id;
        }
        // Parsed values are stored under the identifier, so two arguments of one command with the
        // same one would compete for a single entry. The list starts afresh for each command,
        // which lets different commands share an identifier.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), a.id), 0);
        seen.push_back(a.id);
        EXPECT_FALSE(a.help.empty());
        // A default is kept as text and goes through the same reader as typed input, so one that
        // its own type refuses is caught here and not at the first run that relies on it.
        if (a.default_text) {
            EXPECT_TRUE(std::holds_alternative<Value>(read_value(a.type, *a.default_text)));
        }
    }
    for (const auto& sub : cmd.subcommands) {
        check_description(sub);
    }
}

// The order counts as well as the names, since the lists are compared as vectors. Adding, removing
// or moving a nested command means changing the list here too.
TEST(CommandTable, DeclaresThe31CommandsAndTheNestedSetsInOrder) {
    CommandDef cli = Cli::command();
    EXPECT_EQ(cli.name, "tavelark-cli");
    // The same version text is expected from `--version` in the Run test below, so the two must
    // change together.
    EXPECT_EQ(cli.version, "0.19.10");
    EXPECT_EQ(cli.about, "Tavelark song analysis and chart tooling");
    EXPECT_TRUE(cli.args.empty());
    ASSERT_EQ(cli.subcommands.size(), 31u);
    // A command needs an entry in the table and an alternative in the variant. Checking both
    // against the same number shows when only one of them was added.
    EXPECT_EQ(std::variant_size_v<Command::Variant>, 31u);

    auto names = [](const CommandDef& c) {
        std::vector<std::string> n;
        for (const auto& s : c.subcommands) {
            n.push_back(s.name);
        }
        return n;
    };
    EXPECT_EQ(names(*cli.find_subcommand("telemetry")),
              (std::vector<std::string>{"status", "import", "list", "show", "export", "problems",
                                        "generators", "calibration", "input", "context", "music",
                                        "bench"}));
    EXPECT_EQ(names(*cli.find_subcommand("models")),
              (std::vector<std::string>{"list", "install", "verify", "remove"}));
    EXPECT_EQ(names(*cli.find_subcommand("shots")), (std::vector<std::string>{"compare"}));
    check_description(cli);

    // These commands stay in the table and still parse; their description is what tells the user
    // that they are switched off.
    for (const char* disabled : {"generate", "study", "bridge", "classic", "redesign"}) {
        EXPECT_TRUE(cli.find_subcommand(disabled)->about.starts_with("Disabled:")) << disabled;
    }
}

// The status each command ends with when its results are lost, and whether
// it reports the loss itself: every command of the table has a row, so a
// command added without choosing its rule, or a rule changed by accident,
// shows here.
TEST(CommandTable, GivesEachCommandItsStatusForLostOutput) {
    struct Case {
        std::vector<std::string> line;
        int status;
        // Defaults to false, so a row mentions it only for a command that reports the loss itself.
        // In this table that is `history` alone.
        bool reported_by_command = false;
    };
    // Each line holds just enough arguments to parse. The telemetry commands, `history`, `players`
    // and `stats` end with 2 and the rest with 1.
    const std::vector<Case> cases = {
        {{"analyze", "s.wav"}, 1},
        {{"generate", "s.wav"}, 1},
        {{"validate", "c.json"}, 1},
        {{"inspect", "c.json"}, 1},
        {{"study", "f", "--lead", "l.wav"}, 1},
        {{"chart-check", "s.wav", "c.json"}, 1},
        {{"shots", "compare", "a", "b"}, 1},
        {{"telemetry", "status"}, 2},
        {{"telemetry", "import"}, 2},
        {{"telemetry", "list"}, 2},
        {{"telemetry", "show", "1"}, 2},
        {{"telemetry", "export"}, 2},
        {{"telemetry", "problems", "h"}, 2},
        {{"telemetry", "generators"}, 2},
        {{"telemetry", "calibration"}, 2},
        {{"telemetry", "input"}, 2},
        {{"telemetry", "context", "songs"}, 2},
        {{"telemetry", "music"}, 2},
        {{"telemetry", "bench"}, 2},
        {{"library", "songs"}, 1},
        {{"context", "p"}, 1},
        {{"review", "c.json"}, 1},
        {{"dossier", "c.json"}, 1},
        {{"bridge"}, 1},
        {{"classic", "f"}, 1},
        {{"redesign", "c.json"}, 1},
        {{"loudness", "p"}, 1},
        {{"vocals", "p"}, 1},
        {{"rename-folders", "songs"}, 1},
        {{"set-genre", "c.json", "Rock"}, 1},
        {{"history"}, 2, true},
        {{"sync"}, 1},
        {{"players"}, 2},
        {{"stats"}, 2},
        {{"awards"}, 1},
        {{"demo"}, 1},
        {{"decode", "a.wav"}, 1},
        {{"models", "list"}, 1},
        {{"models", "install", "m"}, 1},
        {{"models", "verify", "m"}, 1},
        {{"models", "remove", "m"}, 1},
        {{"poly", "f"}, 1},
        {{"align", "a.wav", "l.lrc"}, 1},
        {{"lyrics-check", "a.wav"}, 1},
        {{"lyrics-eval"}, 1},
    };
    const CommandDef table = Cli::command();
    // Holds the index of the top-level alternative, so all the telemetry rows together add a
    // single entry.
    std::set<std::size_t> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line[0] + (c.line.size() > 1 ? " " + c.line[1] : ""));
        auto command = parse_command(c.line);
        // The rule is looked up from a converted command, so a line that no longer parses has to
        // end the test before the lookup.
        ASSERT_TRUE(command.has_value()) << command.error().message();
        seen.insert(command->value.index());
        const LostOutput& lost = lost_output_of(table, *command);
        EXPECT_EQ(lost.status, c.status);
        EXPECT_EQ(lost.reported_by_command, c.reported_by_command);
    }
    // The set can reach the size of the variant only if each top-level command had at least one
    // row that converted.
    EXPECT_EQ(seen.size(), std::variant_size_v<Command::Variant>);
}

// Leaving out the chart makes the parser print its usage, where the directory part of the program
// path must be gone: `/opt/tools/tl` shows as `tl`. The text goes to standard error with status 2
// and standard output stays empty.
TEST(Parse, UsesTheLastComponentOfTheProgramPathInUsage) {
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> args = {"/opt/tools/tl", "validate"};
    auto parsed = parse(Cli::command(), args, out, err);
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
    EXPECT_EQ(std::get<Exit>(parsed).status, 2);
    // Only the usage line is searched for, so the rest of the error text may change without
    // breaking this test.
    EXPECT_NE(err.str().find("Usage: tl validate <CHART>"), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
}

} // namespace
} // namespace tavelark::cli

namespace tavelark::cli {
namespace {

TEST(CommandTable, EveryCommandIsListedInTheReadme) {
    // The source directory is a string macro that the build has to define, so the test reads the
    // README of the source tree wherever it is run from.
    std::ifstream in(std::string(TAVELARK_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md";
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& sub : Cli::command().subcommands) {
        // The leading newline ties the match to the start of a table row, so a mention of the
        // command in running text does not count. A row on the very first line of the file would
        // not be found.
        std::size_t row = readme.find("\n| `" + sub.name + "` |");
        // The search must have succeeded before the next line: npos plus one wraps to 0, and the
        // first line of the file would be taken for the row.
        ASSERT_NE(row, std::string::npos) << sub.name;
        // Cuts out the row without its newlines. With `row` at 100 and the next newline at 140, it
        // takes 39 characters starting at 101. If no newline follows, the length becomes huge and
        // substr stops at the end of the text.
        std::string line = readme.substr(row + 1, readme.find('\n', row + 1) - row - 1);
        for (const auto& nested : sub.subcommands) {
            // Nested commands have no rows of their own; each must appear in backticks within the
            // row of its parent.
            EXPECT_NE(line.find("`" + nested.name + "`"), std::string::npos)
                << sub.name << ' ' << nested.name;
        }
    }
}

} // namespace
} // namespace tavelark::cli

namespace tavelark::cli {
namespace {

// Each row fixes the complete text of both streams, so an extra line on either one fails. The
// unknown difficulty is refused by the command and not by the parser, which takes any text there,
// and the answer names the difficulty although neither file was created.
TEST(Run, AnswersInProcessWithTheBranchStatusAndItsStreams) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"tavelark-cli", "--version"}, 0, "tavelark-cli 0.19.10\n", ""},
        {{"tavelark-cli", "library", "songs", "--catalogue"},
         1,
         "",
         "this build has no catalogue: rebuild with `--features catalogue`.\nIt is off by "
         "default because it is the only part that talks to a network, and a song is fully "
         "playable without it.\n"},
        {{"tavelark-cli", "bridge", "downloads"},
         2,
         "",
         "This chart import/generator is disabled. Import an audio file with the installed "
         "song-chart pipeline instead.\n"},
        {{"tavelark-cli", "chart-check", "s.wav", "c.json", "--difficulty", "insane"},
         2,
         "",
         "unknown difficulty `insane`\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // The rows begin with the program name, as a typed command line would, but the helper
        // takes only what follows it, so the first element is skipped.
        const auto r = test::run_in_process({c.args.begin() + 1, c.args.end()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
} // namespace tavelark::cli

namespace tavelark::cli {
namespace {

// Every record's fields in declaration order, so two records compare field by
// field.
auto fields(const AnalyzeArgs& a) {
    // std::tie makes a tuple of references, so nothing is copied and the result must not outlive
    // the record. A field left out here would not be compared, and a wrong binding for it would
    // pass unnoticed. A new field therefore has to be added to its tuple as well.
    return std::tie(a.song, a.json);
}
auto fields(const GenerateArgs& a) {
    return std::tie(a.song, a.title, a.artist, a.out);
}
auto fields(const ValidateArgs& a) {
    return std::tie(a.chart);
}
auto fields(const InspectArgs& a) {
    return std::tie(a.chart);
}
auto fields(const StudyArgs& a) {
    return std::tie(a.folder, a.lead);
}
auto fields(const ChartCheckArgs& a) {
    return std::tie(a.song, a.chart, a.difficulty, a.from, a.secs, a.out);
}
// The trailing underscore is there because `new` is a keyword in C++.
auto fields(const ShotsCompareArgs& a) {
    return std::tie(a.reference, a.new_, a.max_share);
}
auto fields(const TelemetryStatusArgs& a) {
    return std::tie(a.store);
}
auto fields(const TelemetryImportArgs& a) {
    return std::tie(a.store, a.dir);
}
auto fields(const TelemetryListArgs& a) {
    return std::tie(a.store, a.limit);
}
// The session may be a number or a text, such as -4 or a name starting with `legacy-`. The
// comparison relies on the field's own equality, so the two kinds stay distinct.
auto fields(const TelemetryShowArgs& a) {
    return std::tie(a.session, a.store);
}
auto fields(const TelemetryExportArgs& a) {
    return std::tie(a.what, a.session, a.limit, a.out, a.store);
}
auto fields(const TelemetryProblemsArgs& a) {
    return std::tie(a.chart_hash, a.difficulty, a.min_samples, a.max_hit_rate, a.limit, a.store);
}
auto fields(const TelemetryGeneratorsArgs& a) {
    return std::tie(a.genre, a.difficulty, a.store);
}
auto fields(const TelemetryCalibrationArgs& a) {
    return std::tie(a.player, a.min_hits, a.store);
}
auto fields(const TelemetryInputArgs& a) {
    return std::tie(a.store);
}
auto fields(const TelemetryContextArgs& a) {
    return std::tie(a.library, a.all, a.store);
}
auto fields(const TelemetryMusicArgs& a) {
    return std::tie(a.min_judged, a.store);
}
auto fields(const TelemetryBenchArgs& a) {
    return std::tie(a.sessions, a.notes, a.charts, a.store, a.keep);
}
// The index, the backfill and the store are all optional output files. The compiler would accept
// them swapped, so only distinct values in the table of cases can show a mix-up.
auto fields(const LibraryArgs& a) {
    return std::tie(a.root, a.dry_run, a.index, a.backfill, a.store, a.duplicates, a.catalogue);
}
auto fields(const ContextArgs& a) {
    return std::tie(a.path, a.all);
}
// Shares its first five fields with the dossier record below and differs in the name of the last
// one, so a change to the common options usually concerns both tuples.
auto fields(const ReviewArgs& a) {
    return std::tie(a.chart, a.difficulty, a.telemetry_dir, a.min_sessions, a.include_autopilot,
                    a.directives);
}
auto fields(const DossierArgs& a) {
    return std::tie(a.chart, a.difficulty, a.telemetry_dir, a.min_sessions, a.include_autopilot,
                    a.out);
}
auto fields(const BridgeArgs& a) {
    return std::tie(a.source, a.library);
}
auto fields(const ClassicArgs& a) {
    return std::tie(a.folder, a.all, a.dry_run, a.twin, a.with);
}
auto fields(const RedesignArgs& a) {
    return std::tie(a.chart, a.all);
}
auto fields(const LoudnessArgs& a) {
    return std::tie(a.path, a.all, a.write);
}
auto fields(const VocalsArgs& a) {
    return std::tie(a.path, a.all, a.force, a.status);
}
auto fields(const RenameFoldersArgs& a) {
    return std::tie(a.library, a.apply, a.map);
}
auto fields(const SetGenreArgs& a) {
    return std::tie(a.chart, a.genre);
}
// Two optional times and three flags sit next to each other here, so their order has to be checked
// with care when a field is added.
auto fields(const HistoryArgs& a) {
    return std::tie(a.format, a.out, a.file, a.from_ms, a.until_ms, a.min_seconds,
                    a.exclude_practice, a.exclude_autopilot, a.completed_only);
}
auto fields(const SyncArgs& a) {
    return std::tie(a.hub, a.dry_run, a.no_models, a.data);
}
auto fields(const PlayersArgs& a) {
    return std::tie(a.add);
}
auto fields(const StatsArgs& a) {
    return std::tie(a.player);
}
auto fields(const AwardsArgs& a) {
    return std::tie(a.player, a.locked);
}
auto fields(const DemoArgs& a) {
    return std::tie(a.out_dir);
}
auto fields(const DecodeArgs& a) {
    return std::tie(a.audio, a.out);
}
// The record has no fields, so its tuple is empty and two of them always compare equal. Only the
// variant index can tell this command from its neighbours.
auto fields(const ModelsListArgs&) {
    return std::tie();
}
auto fields(const ModelsInstallArgs& a) {
    return std::tie(a.id);
}
auto fields(const ModelsVerifyArgs& a) {
    return std::tie(a.id);
}
auto fields(const ModelsRemoveArgs& a) {
    return std::tie(a.id);
}
auto fields(const PolyArgs& a) {
    return std::tie(a.folder, a.all, a.force, a.mix);
}
auto fields(const AlignArgs& a) {
    return std::tie(a.audio, a.lyrics, a.out, a.raw, a.vocals, a.separator, a.keep_better,
                    a.no_anchors);
}
auto fields(const LyricsCheckArgs& a) {
    return std::tie(a.audio, a.words, a.out);
}
// The jitter, the shift and the tolerance are neighbouring optional numbers, and the cases below
// give them 0.5, -1.5 and 2.5 to keep them apart.
auto fields(const LyricsEvalArgs& a) {
    return std::tie(a.corpus, a.out, a.limit, a.language, a.raw, a.anchors, a.jitter, a.shift,
                    a.tolerance, a.vocals_dir);
}

// Declared ahead because the three overloads below call it on their variants, while its own body
// calls back into them. An ordinary function sees only what was declared before it, so without
// this line those calls would find no match.
template <class... Ts> bool same(const std::variant<Ts...>& a, const std::variant<Ts...>& b);
// A command with nested subcommands holds just a variant and has no field tuple, so it is compared
// by passing that variant on to the overload for variants.
bool same(const ShotsArgs& a, const ShotsArgs& b) {
    return same(a.action, b.action);
}
bool same(const TelemetryArgs& a, const TelemetryArgs& b) {
    return same(a.command, b.command);
}
bool same(const ModelsArgs& a, const ModelsArgs& b) {
    return same(a.action, b.action);
}
// The fallback for plain records. The non-template overloads above win for their own types, and
// the more specialized variant template wins for variants, so only records with a `fields`
// overload should end up here.
template <class T> bool same(const T& a, const T& b) {
    return fields(a) == fields(b);
}

// The indices are compared first, and `&&` stops there when they differ. That order matters,
// because std::get in the visitor would throw if `b` held another alternative.
template <class... Ts> bool same(const std::variant<Ts...>& a, const std::variant<Ts...>& b) {
    return a.index() == b.index() && std::visit(
                                         [&](const auto& x) {
                                             using T = std::decay_t<decltype(x)>;
                                             // The type comes from the alternative held by `a`.
                                             // With equal indices `b` holds the same one, and
                                             // overload resolution picks the nested or the plain
                                             // comparison for it.
                                             return same(x, std::get<T>(b));
                                         },
                                         a);
}

// One command line without the program name, and the complete record it must produce. A bare
// record converts to the variant, so rows can name the record type directly.
struct BindingCase {
    std::vector<std::string> args;
    Command::Variant want;
};

// Each command once with every argument given, a value of its own per field
// (so two bindings of the same type swapped show), and once with only what
// it requires, so the defaults show. Flags are set in the two rows in
// different patterns, so no two flags of a command are set alike in both.
TEST(CommandTable, BindsEveryArgumentToItsOwnField) {
    // Two rows are enough for three flags: in `library` the dry run is set in the first only, the
    // duplicates in the second only and the catalogue in both. Swapping any two changes at least
    // one row. Negative values such as the session -4 and the shift -1.5 also check that a leading
    // hyphen does not turn a value into an option.
    const std::vector<BindingCase> cases = {
        {{"analyze", "S", "--json", "J"}, AnalyzeArgs{"S", Output("J")}},
        {{"analyze", "S"}, AnalyzeArgs{"S", std::nullopt}},
        {{"generate", "S", "--title", "T", "--artist", "A", "--out", "O"},
         GenerateArgs{"S", "T", "A", Output("O")}},
        {{"generate", "S"}, GenerateArgs{"S", std::nullopt, "Unknown", std::nullopt}},
        {{"validate", "C"}, ValidateArgs{"C"}},
        {{"inspect", "C"}, InspectArgs{"C"}},
        {{"study", "F", "--lead", "L"}, StudyArgs{"F", "L"}},
        {{"chart-check", "S", "C", "--difficulty", "D", "--from", "1.5", "--secs", "2.5", "--out",
          "O"},
         ChartCheckArgs{"S", "C", "D", 1.5, 2.5, Output("O")}},
        {{"shots", "compare", "R", "N", "--max-share", "0.5"},
         ShotsArgs{ShotsCompareArgs{"R", "N", 0.5}}},
        {{"shots", "compare", "R", "N"}, ShotsArgs{ShotsCompareArgs{"R", "N", 0.0}}},
        {{"telemetry", "status", "--store", "S"}, TelemetryArgs{TelemetryStatusArgs{Output("S")}}},
        {{"telemetry", "import", "--store", "S", "--dir", "D"},
         TelemetryArgs{TelemetryImportArgs{Output("S"), Path("D")}}},
        {{"telemetry", "list", "--store", "S", "--limit", "7"},
         TelemetryArgs{TelemetryListArgs{Output("S"), 7}}},
        {{"telemetry", "list"}, TelemetryArgs{TelemetryListArgs{std::nullopt, 30}}},
        {{"telemetry", "show", "-4", "--store", "S"},
         TelemetryArgs{TelemetryShowArgs{-4, Output("S")}}},
        {{"telemetry", "show", "legacy-00000000000003e8-0001"},
         TelemetryArgs{
             TelemetryShowArgs{std::string("legacy-00000000000003e8-0001"), std::nullopt}}},
        {{"telemetry", "export", "--what", "session", "--session", "9", "--limit", "8", "--out",
          "O", "--store", "S"},
         TelemetryArgs{TelemetryExportArgs{ExportWhat::Session, 9, 8, Output("O"), Output("S")}}},
        {{"telemetry", "export"},
         TelemetryArgs{TelemetryExportArgs{ExportWhat::Sessions, std::nullopt, 100000, std::nullopt,
                                           std::nullopt}}},
        {{"telemetry", "problems", "H", "--difficulty", "3", "--min-samples", "4", "--max-hit-rate",
          "0.25", "--limit", "6", "--store", "S"},
         TelemetryArgs{TelemetryProblemsArgs{"H", 3, 4, 0.25, 6, Output("S")}}},
        {{"telemetry", "problems", "H"},
         TelemetryArgs{TelemetryProblemsArgs{"H", 1, 5, 0.7, 25, std::nullopt}}},
        {{"telemetry", "generators", "--genre", "G", "--difficulty", "2", "--store", "S"},
         TelemetryArgs{TelemetryGeneratorsArgs{"G", 2, Output("S")}}},
        {{"telemetry", "generators"},
         TelemetryArgs{TelemetryGeneratorsArgs{std::nullopt, 1, std::nullopt}}},
        {{"telemetry", "calibration", "--player", "3", "--min-hits", "4", "--store", "S"},
         TelemetryArgs{TelemetryCalibrationArgs{3, 4, Output("S")}}},
        {{"telemetry", "calibration"},
         TelemetryArgs{TelemetryCalibrationArgs{std::nullopt, 200, std::nullopt}}},
        {{"telemetry", "input", "--store", "S"}, TelemetryArgs{TelemetryInputArgs{Output("S")}}},
        {{"telemetry", "context", "L", "--all", "--store", "S"},
         TelemetryArgs{TelemetryContextArgs{"L", true, Output("S")}}},
        {{"telemetry", "context", "L"},
         TelemetryArgs{TelemetryContextArgs{"L", false, std::nullopt}}},
        {{"telemetry", "music", "--min-judged", "4", "--store", "S"},
         TelemetryArgs{TelemetryMusicArgs{4, Output("S")}}},
        {{"telemetry", "music"}, TelemetryArgs{TelemetryMusicArgs{50, std::nullopt}}},
        {{"telemetry", "bench", "--sessions", "2", "--notes", "3", "--charts", "4", "--store", "S",
          "--keep"},
         TelemetryArgs{TelemetryBenchArgs{2, 3, 4, Output("S"), true}}},
        {{"telemetry", "bench"},
         TelemetryArgs{TelemetryBenchArgs{1000, 330, 100, std::nullopt, false}}},
        {{"library", "R", "--dry-run", "--index", "I", "--backfill", "B", "--store", "S",
          "--catalogue"},
         LibraryArgs{"R", true, Output("I"), Output("B"), Output("S"), false, true}},
        {{"library", "R", "--duplicates", "--catalogue"},
         LibraryArgs{"R", false, std::nullopt, std::nullopt, std::nullopt, true, true}},
        {{"context", "P", "--all"}, ContextArgs{"P", true}},
        {{"context", "P"}, ContextArgs{"P", false}},
        {{"review", "C", "--difficulty", "D", "--telemetry-dir", "T", "--min-sessions", "4",
          "--include-autopilot", "--directives", "X"},
         ReviewArgs{"C", "D", Path("T"), 4, true, Output("X")}},
        {{"review", "C"}, ReviewArgs{"C", "medium", std::nullopt, 3, false, std::nullopt}},
        {{"dossier", "C", "--difficulty", "D", "--telemetry-dir", "T", "--min-sessions", "4",
          "--include-autopilot", "--out", "O"},
         DossierArgs{"C", "D", Path("T"), 4, true, Output("O")}},
        {{"dossier", "C"}, DossierArgs{"C", "medium", std::nullopt, 3, false, std::nullopt}},
        {{"bridge", "S", "--library", "L"}, BridgeArgs{Path("S"), Path("L")}},
        {{"bridge"}, BridgeArgs{std::nullopt, std::nullopt}},
        {{"classic", "F", "--all", "--twin", "--with", "W"},
         ClassicArgs{"F", true, false, true, "W"}},
        {{"classic", "F", "--dry-run", "--twin"},
         ClassicArgs{"F", false, true, true, std::nullopt}},
        {{"redesign", "C", "--all"}, RedesignArgs{"C", true}},
        {{"redesign", "C"}, RedesignArgs{"C", false}},
        {{"loudness", "P", "--all"}, LoudnessArgs{"P", true, false}},
        {{"loudness", "P", "--write"}, LoudnessArgs{"P", false, true}},
        {{"vocals", "P", "--all", "--status"}, VocalsArgs{"P", true, false, true}},
        {{"vocals", "P", "--force", "--status"}, VocalsArgs{"P", false, true, true}},
        {{"rename-folders", "L", "--apply", "--map", "M"},
         RenameFoldersArgs{"L", true, Output("M")}},
        {{"rename-folders", "L"}, RenameFoldersArgs{"L", false, std::nullopt}},
        {{"set-genre", "C", "G"}, SetGenreArgs{"C", "G"}},
        {{"history", "--format", "json", "--out", "O", "--file", "F", "--from-ms", "1",
          "--until-ms", "2", "--min-seconds", "3.5", "--exclude-practice", "--completed-only"},
         HistoryArgs{"json", Output("O"), Path("F"), 1, 2, 3.5, true, false, true}},
        {{"history", "--exclude-autopilot", "--completed-only"},
         HistoryArgs{"csv", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0, false,
                     true, true}},
        {{"sync", "--hub", "H", "--dry-run", "--data", "D"}, SyncArgs{"H", true, false, Path("D")}},
        {{"sync", "--no-models"}, SyncArgs{std::nullopt, false, true, std::nullopt}},
        {{"players", "--add", "A"}, PlayersArgs{"A"}},
        {{"players"}, PlayersArgs{std::nullopt}},
        {{"stats", "--player", "P"}, StatsArgs{"P"}},
        {{"awards", "--player", "P", "--locked"}, AwardsArgs{"P", true}},
        {{"awards"}, AwardsArgs{std::nullopt, false}},
        {{"demo", "--out-dir", "D"}, DemoArgs{"D"}},
        {{"demo"}, DemoArgs{"songs/builtin"}},
        {{"decode", "A", "--out", "O"}, DecodeArgs{"A", Output("O")}},
        {{"models", "list"}, ModelsArgs{ModelsListArgs{}}},
        {{"models", "install", "I"}, ModelsArgs{ModelsInstallArgs{"I"}}},
        {{"models", "verify", "V"}, ModelsArgs{ModelsVerifyArgs{"V"}}},
        {{"models", "remove", "R"}, ModelsArgs{ModelsRemoveArgs{"R"}}},
        {{"poly", "F", "--all", "--mix"}, PolyArgs{"F", true, false, true}},
        {{"poly", "F", "--force", "--mix"}, PolyArgs{"F", false, true, true}},
        {{"align", "A", "L", "--out", "O", "--raw", "--vocals", "V", "--separator", "S",
          "--no-anchors"},
         AlignArgs{"A", "L", Output("O"), true, Path("V"), "S", false, true}},
        {{"align", "A", "L", "--keep-better", "--no-anchors"},
         AlignArgs{"A", "L", std::nullopt, false, std::nullopt, "external", true, true}},
        {{"lyrics-check", "A", "--words", "W", "--out", "O"},
         LyricsCheckArgs{"A", Path("W"), Output("O")}},
        {{"lyrics-eval", "--corpus", "C", "--out", "O", "--limit", "3", "--language", "L", "--raw",
          "--jitter", "0.5", "--shift", "-1.5", "--tolerance", "2.5", "--vocals-dir", "V"},
         LyricsEvalArgs{Path("C"), Output("O"), 3, "L", true, false, 0.5, -1.5, 2.5, Path("V")}},
        {{"lyrics-eval", "--anchors"},
         LyricsEvalArgs{std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    // One entry per top-level command, all false at the start.
    std::vector<bool> covered(std::variant_size_v<Command::Variant>);
    for (const auto& c : cases) {
        // The whole argument list goes into the trace because the comparison below yields only
        // true or false and would not say which line failed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto got = parse_command(c.args);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_TRUE(same(got->value, c.want));
        // Marked from the expected record, so the coverage describes the table of cases and does
        // not depend on what the parser returned.
        covered[c.want.index()] = true;
    }
    // No entry may still be false, so a new top-level command fails here until it has a row of its
    // own.
    EXPECT_EQ(std::count(covered.begin(), covered.end(), false), 0);
}

// Each line is valid and parses normally; then one stored value is swapped for something its field
// cannot take. The conversion must report that argument as missing instead of forcing the value
// in: a plain cast of 256 to eight bits, for example, would silently give 0.
TEST(Conversion, TreatsAValueItsFieldCannotHoldAsMissing) {
    struct Case {
        std::string name;
        // Starts with the program name, since these lines go straight to the parser and not
        // through `parse_command`.
        std::vector<std::string> line;
        std::string id; ///< the argument whose parsed value is replaced
        Value value;
    };
    const std::vector<Case> cases = {
        {"a number for a path", {"tl", "validate", "c.json"}, "chart", Value(std::uint64_t{1})},
        {"an index past the choices",
         {"tl", "telemetry", "export"},
         "what",
         Value(std::uint64_t{3})},
        {"a number past a u8 field",
         {"tl", "telemetry", "generators"},
         "difficulty",
         Value(std::uint64_t{256})},
        {"a text for a flag", {"tl", "context", "p"}, "all", Value(std::string("yes"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        std::ostringstream err;
        const CommandDef table = Cli::command();
        auto parsed = parse(table, c.line, out, err);
        ASSERT_TRUE(std::holds_alternative<Matches>(parsed));
        Matches& top = std::get<Matches>(parsed);
        // Arguments are stored at the level of the command that declares them. For `telemetry
        // export` the loop steps from the top through `telemetry` to `export`, whose values are
        // the ones to change. The pointers lead into `parsed`, which must stay in place meanwhile.
        Matches* leaf = &top;
        while (leaf->subcommand) {
            leaf = leaf->subcommand.get();
        }
        // The argument already has a typed or default value, and a plain insert would leave that
        // one in place, so it has to be overwritten.
        leaf->values.insert_or_assign(c.id, c.value);
        // The conversion starts from the top again and not from the leaf, because it finds the
        // command by walking the subcommand names.
        auto got = Command::from_arg_matches_mut(table, top);
        ASSERT_FALSE(got.has_value());
        // The kind is the same as for an argument that is not there at all, so callers cannot tell
        // the two situations apart.
        EXPECT_EQ(got.error().kind, ConversionError::Kind::MissingArgument);
        EXPECT_EQ(got.error().message(),
                  "the following required argument was not provided: " + c.id);
    }
}

// What the bindings refuse to compile: a value type that is not the field's,
// a required argument on an optional field and back, a flag on a non-bool
// field, an argument of another command's record, and subcommands out of
// their variant's order.
template <auto Field, class Type>
concept BindsPositional = requires(Type t) {
    positional(Field, "x", t, "h");
};
template <auto Field, class Type>
concept BindsOption = requires(Type t) {
    option(Field, "x", t, "h");
};
template <auto Field, class Type>
concept BindsDefault = requires(Type t) {
    option_default(Field, "x", t, "0", "h");
};
template <auto Field>
concept BindsFlag = requires {
    flag(Field, "x", "h");
};
template <class Record, class Arg>
concept TakesArg = requires(BoundCommand<Record> c, Arg a) {
    std::move(c).arg(std::move(a));
};
template <class... Subs>
concept BindsModels = requires(Subs... subs) {
    command<ModelsArgs>("m", "h").subcommands(&ModelsArgs::action, std::move(subs)...);
};

using PathValue = TypedValue<Path>;
using U64Value = TypedValue<std::uint64_t>;
// A required path takes a positional binding and refuses an optional one two lines below, while
// the optional JSON target behaves the other way round.
static_assert(BindsPositional<&AnalyzeArgs::song, PathValue>);
static_assert(!BindsPositional<&AnalyzeArgs::json, PathValue>);
static_assert(!BindsOption<&AnalyzeArgs::song, PathValue>);
static_assert(BindsOption<&AnalyzeArgs::json, TypedValue<Output>>);
// A file to write is never bound as a plain path: its field holds it only
// in the form that goes through the output guard.
static_assert(!BindsOption<&AnalyzeArgs::json, PathValue>);
// The reverse holds too: this field names a plain path, so it cannot be bound as an output.
static_assert(!BindsOption<&AlignArgs::vocals, TypedValue<Output>>);
static_assert(!BindsOption<&AnalyzeArgs::json, TypedValue<std::string>>);
static_assert(BindsDefault<&HistoryArgs::min_seconds, TypedValue<double>>);
// A whole number would convert to double without a cast, yet it is refused: the value type has to
// be the field's own type.
static_assert(!BindsDefault<&HistoryArgs::min_seconds, U64Value>);
// The difficulty is an eight-bit field, and a 64-bit value type could deliver numbers that it
// cannot hold.
static_assert(!BindsDefault<&TelemetryProblemsArgs::difficulty, U64Value>);
// The narrower type is refused as well, so the rule asks for the same type and not merely for one
// that fits.
static_assert(!BindsDefault<&TelemetryProblemsArgs::min_samples, TypedValue<std::uint8_t>>);
static_assert(BindsDefault<&TelemetryExportArgs::what, TypedValue<ExportWhat>>);
// Choices are parsed to an index, but the field is an enumeration, so a bare number type must not
// be bound to it.
static_assert(!BindsDefault<&TelemetryExportArgs::what, U64Value>);
static_assert(BindsFlag<&HistoryArgs::completed_only>);
// The format is a text field, and a flag can only fill a bool.
static_assert(!BindsFlag<&HistoryArgs::format>);
static_assert(TakesArg<ValidateArgs, BoundArg<ValidateArgs>>);
// Both records consist of a single chart path, so nothing but the record type carried by the
// argument keeps the two commands apart.
static_assert(!TakesArg<ValidateArgs, BoundArg<InspectArgs>>);
static_assert(BindsModels<BoundCommand<ModelsListArgs>, BoundCommand<ModelsInstallArgs>,
                          BoundCommand<ModelsVerifyArgs>, BoundCommand<ModelsRemoveArgs>>);
// Here the first two subcommands have changed places. All four are present, so the order alone is
// the reason for the refusal.
static_assert(!BindsModels<BoundCommand<ModelsInstallArgs>, BoundCommand<ModelsListArgs>,
                           BoundCommand<ModelsVerifyArgs>, BoundCommand<ModelsRemoveArgs>>);
// The order is right but two alternatives are missing, so a partial list is refused just like a
// shuffled one.
static_assert(!BindsModels<BoundCommand<ModelsListArgs>, BoundCommand<ModelsInstallArgs>>);

} // namespace
} // namespace tavelark::cli
