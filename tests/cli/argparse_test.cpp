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
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

using namespace argparse;

struct ReadCase {
    std::string name;
    ValueType type;
    std::string raw;
    std::optional<Value> want; ///< none: refused
};

TEST(ReadValue, TakesExactlyTheDecimalFormsOfEachKind) {
    const double inf = std::numeric_limits<double>::infinity();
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
        if (!c.want) {
            EXPECT_TRUE(std::holds_alternative<std::string>(got));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Value>(got)) << std::get<std::string>(got);
        EXPECT_EQ(std::get<Value>(got), *c.want);
    }
    auto nan = read_value(f64(), "nan");
    ASSERT_TRUE(std::holds_alternative<Value>(nan));
    EXPECT_TRUE(std::isnan(std::get<double>(std::get<Value>(nan))));
}

/// Parses and converts a command line in-process.
std::expected<Command, ConversionError> parse_command(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/tavelark-cli");
    std::ostringstream out;
    std::ostringstream err;
    auto parsed = parse(Cli::command(), args, out, err);
    if (!std::holds_alternative<Matches>(parsed)) {
        ADD_FAILURE() << "parse ended: " << out.str() << err.str();
        return std::unexpected(ConversionError{});
    }
    return Command::from_arg_matches_mut(std::get<Matches>(parsed));
}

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

    auto problems = parse_command({"telemetry", "problems", "abc123", "--difficulty", "200",
                                   "--max-hit-rate", "1.5", "--store=/tmp/t.db"});
    ASSERT_TRUE(problems.has_value());
    const auto& tp = std::get<TelemetryProblemsArgs>(
        std::get<TelemetryArgs>(problems->value).command);
    EXPECT_EQ(tp.chart_hash, "abc123");
    EXPECT_EQ(tp.difficulty, 200);
    EXPECT_EQ(tp.min_samples, 5u);
    EXPECT_EQ(tp.max_hit_rate, 1.5);
    EXPECT_EQ(tp.limit, 25u);
    EXPECT_EQ(tp.store, std::optional<Path>("/tmp/t.db"));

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

    auto bench = parse_command({"telemetry", "bench"});
    ASSERT_TRUE(bench.has_value());
    const auto& tb = std::get<TelemetryBenchArgs>(std::get<TelemetryArgs>(bench->value).command);
    EXPECT_EQ(tb.sessions, 1000u);
    EXPECT_EQ(tb.notes, 330u);
    EXPECT_EQ(tb.charts, 100u);
    EXPECT_FALSE(tb.keep);
}

TEST(Conversion, ReportsItsThreeFailuresWithTheirMessages) {
    struct Case {
        std::string name;
        std::function<Matches()> make;
        ConversionError::Kind kind;
        std::string message;
    };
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
        Matches m = c.make();
        auto got = Command::from_arg_matches_mut(m);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().message(), c.message);
    }
}

void check_description(const CommandDef& cmd) {
    SCOPED_TRACE(cmd.name);
    EXPECT_FALSE(cmd.about.empty());
    std::vector<std::string> seen;
    for (const auto& a : cmd.args) {
        SCOPED_TRACE(a.id);
        for (char ch : a.id) {
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << "identifier " << a.id;
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), a.id), 0);
        seen.push_back(a.id);
        EXPECT_FALSE(a.help.empty());
        if (a.default_text) {
            EXPECT_TRUE(std::holds_alternative<Value>(read_value(a.type, *a.default_text)));
        }
    }
    for (const auto& sub : cmd.subcommands) {
        check_description(sub);
    }
}

TEST(CommandTable, DeclaresThe31CommandsAndTheNestedSetsInOrder) {
    CommandDef cli = Cli::command();
    EXPECT_EQ(cli.name, "tavelark-cli");
    EXPECT_EQ(cli.version, "0.19.10");
    EXPECT_EQ(cli.about, "Tavelark song analysis and chart tooling");
    EXPECT_TRUE(cli.args.empty());
    ASSERT_EQ(cli.subcommands.size(), 31u);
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

    for (const char* disabled : {"generate", "study", "bridge", "classic", "redesign"}) {
        EXPECT_TRUE(cli.find_subcommand(disabled)->about.starts_with("Disabled:")) << disabled;
    }
}

TEST(Parse, UsesTheLastComponentOfTheProgramPathInUsage) {
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::string> args = {"/opt/tools/tl", "validate"};
    auto parsed = parse(Cli::command(), args, out, err);
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
    EXPECT_EQ(std::get<Exit>(parsed).status, 2);
    EXPECT_NE(err.str().find("Usage: tl validate <CHART>"), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
}

} // namespace
} // namespace tavelark::cli

namespace tavelark::cli {
namespace {

TEST(CommandTable, EveryCommandIsListedInTheReadme) {
    std::ifstream in(std::string(TAVELARK_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md";
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& sub : Cli::command().subcommands) {
        std::size_t row = readme.find("\n| `" + sub.name + "` |");
        ASSERT_NE(row, std::string::npos) << sub.name;
        std::string line = readme.substr(row + 1, readme.find('\n', row + 1) - row - 1);
        for (const auto& nested : sub.subcommands) {
            EXPECT_NE(line.find("`" + nested.name + "`"), std::string::npos)
                << sub.name << ' ' << nested.name;
        }
    }
}

} // namespace
} // namespace tavelark::cli

namespace tavelark::cli {
namespace {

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
        const auto r = test::run_in_process({c.args.begin() + 1, c.args.end()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
} // namespace tavelark::cli
