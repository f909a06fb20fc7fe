// Which read file an output names, with the output and the read files
// spelled through every kind of link, and chart names that do not exist
// yet: the guard alone, on files and links made by the test.

#include "chart/output_guard.hpp"

#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

namespace fs = std::filesystem;

// These phrases end up in the refusal message word for word. Three of them are handed to the guard
// with the files they describe, while chart_words has to match the guard's own wording.
constexpr const char* chart_words = "a chart file of the song";
constexpr const char* audio_words = "the song's audio";
constexpr const char* store_words = "a file of the telemetry store";
constexpr const char* log_words = "a session log that was read";

// One folder tree serves all the cases: the checks only look and write nothing, so the order of
// the cases does not matter.
TEST(OutputGuard, RefusesReadFilesThroughLinksAndChartNamesInAnyFolder) {
    const test::TempDir dir;
    // The temporary folder may itself be reached through a link on some systems. Resolving it
    // first leaves only the links this test makes.
    const fs::path base = fs::canonical(dir.path());
    test::write_file(base / "song" / "chart.json", "{}");
    test::write_file(base / "song" / "chart.v2.json", "{}");
    test::write_file(base / "song" / "song.wav", "RIFF");
    test::write_file(base / "store" / "telemetry.db", "SQLite");
    test::write_file(base / "logs" / "s1.jsonl", "{}");
    test::write_file(base / "other" / "chart.v3.json", "{}");
    fs::create_directory(base / "outside");
    fs::create_directory(base / "elsewhere");
    // The target does not exist, and a link may be made to it all the same. The guard has to
    // recognise such a path by where it leads, since there is no file to compare.
    fs::create_symlink(base / "store" / "telemetry.db-wal", base / "to wal");
    // A relative target is resolved from the folder that holds the link, not from the working
    // folder. That is why links inside "song" below begin with "..".
    fs::create_symlink("store/telemetry.db-shm", base / "to shm");
    // The first link of the chain is made before the second exists, which is allowed because a
    // target is not looked up at creation.
    fs::create_symlink("chain b", base / "chain a");
    fs::create_symlink("store/telemetry.db-journal", base / "chain b");
    fs::create_symlink("store", base / "store link");
    fs::create_symlink("store/telemetry.db", base / "db link");
    fs::create_symlink("song/chart.v9.json", base / "to version");
    fs::create_symlink("song", base / "song link");
    fs::create_symlink("song link/chart-active.json", base / "to pointer");
    // A chart name that is itself a link: both the name and the place it leads to have to be
    // refused.
    fs::create_symlink("../outside/x.json", base / "song" / "chart.v5.json");
    fs::create_symlink("../outside/y.json", base / "other" / "chart.v6.json");
    fs::create_symlink("../other/chart.v3.json", base / "song" / "linked.json");
    fs::create_symlink("elsewhere", base / "elsewhere link");
    fs::create_symlink("song/song.wav", base / "to audio");
    fs::create_symlink("logs/s1.jsonl", base / "to log");
    // Following this link, or the pair below, never reaches a file, so the guard must give up on
    // its own. Such an output is let through.
    fs::create_symlink("loop", base / "loop");
    fs::create_symlink("ping", base / "pong");
    fs::create_symlink("pong", base / "ping");

    struct Case {
        std::string name;
        fs::path output;
        std::optional<std::string> want; // the refusal's words; none: let through
        // An empty path in a case means that the run read no chart at all.
        fs::path chart = "song/chart.json";
        // Hands the store to the guard as "db link", so the files beside the database must be
        // worked out from the link's target.
        bool store_through_link = false;
    };
    // Chart names are refused by name in any folder, even with no chart read, while v0 is not
    // taken for a version. Links are followed from the folder where the chart really lies:
    // "outside/y.json" is the target of other/chart.v6.json, so it is refused when the chart is
    // song/linked.json, which leads into "other", and let through when the chart is
    // song/chart.json.
    const std::vector<Case> cases = {
        {"a new file elsewhere", "out.json", std::nullopt},
        {"a new file in the song folder", "song/dossier-medium.json", std::nullopt},
        {"the chart", "song/chart.json", chart_words},
        {"another version", "song/chart.v2.json", chart_words},
        {"a version that does not exist yet", "song/chart.v7.json", chart_words},
        {"the pointer, before there is one", "song/chart-active.json", chart_words},
        {"the chart's side file", "song/chart.context.json", chart_words},
        {"a version's side file", "song/chart.v2.context.json", chart_words},
        {"no version name", "song/chart.v0.json", std::nullopt},
        {"the side file of no chart", "song/notes.context.json", std::nullopt},
        {"a version spelled with .", "song/./chart.v4.json", chart_words},
        {"a dangling link to a version", "to version", chart_words},
        {"a version through a linked song folder", "song link/chart.v3.json", chart_words},
        {"a link to a linked folder's pointer", "to pointer", chart_words},
        {"a chart name's link", "song/chart.v5.json", chart_words},
        {"where a chart name's link leads", "outside/x.json", chart_words},
        {"a chart name in a folder the run did not read", "elsewhere/chart.v7.json", chart_words},
        {"a chart name through a linked folder elsewhere", "elsewhere link/chart.json",
         chart_words},
        {"a chart name one folder up", "chart.v8.json", chart_words},
        // A file system that folds letter case opens the chart under these.
        {"the chart in other letter case", "elsewhere/Chart.JSON", chart_words},
        {"a version in capitals", "elsewhere/CHART.V7.JSON", chart_words},
        {"a side file in mixed case", "elsewhere/Chart.V2.Context.Json", chart_words},
        {"a chart name without a chart read", "elsewhere/chart-active.json", chart_words,
         fs::path()},
        {"the chart read through a link into another folder", "other/chart.v3.json", chart_words,
         "song/linked.json"},
        {"where a chart name of the linked chart's folder leads", "outside/y.json", chart_words,
         "song/linked.json"},
        {"that place, when the chart is read where it lies", "outside/y.json", std::nullopt},
        {"the store", "store/telemetry.db", store_words},
        {"a link to the absent -wal", "to wal", store_words},
        {"a relative link to the absent -shm", "to shm", store_words},
        {"a chain to the absent -journal", "chain a", store_words},
        {"-wal through a linked folder", "store link/telemetry.db-wal", store_words},
        {"another database's -wal", "store/other.db-wal", std::nullopt},
        {"-wal beside the store a link names", "store/telemetry.db-wal", store_words,
         "song/chart.json", true},
        {"the store a link names", "store/telemetry.db", store_words, "song/chart.json", true},
        {"a link to the audio", "to audio", audio_words},
        {"a link to a log read", "to log", log_words},
        {"a log not read", "logs/s2.jsonl", std::nullopt},
        {"a link to itself", "loop", std::nullopt},
        {"links to each other", "ping", std::nullopt},
    };
    // The outputs and charts in the table are relative and resolve against this folder. Being
    // declared after the temporary folder, this object is destroyed before it.
    const test::ScopedCwd cwd(base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The is_database flag extends the guard to the -wal, -shm and -journal names that SQLite
        // puts beside a database. The audio and the log are guarded only as themselves.
        RunInputs inputs{
            .stores = core::DataStores::of(std::nullopt),
            .files = {{.path = base / "song" / "song.wav", .what = audio_words},
                      {.path = c.store_through_link ? base / "db link"
                                                    : base / "store" / "telemetry.db",
                       .what = store_words,
                       .is_database = true},
                      {.path = base / "logs" / "s1.jsonl", .what = log_words}},
        };
        // The field stays unset for an empty path, which is how a run without a chart is passed
        // on.
        if (!c.chart.empty()) {
            inputs.chart = c.chart;
        }
        const auto checked = OutputArg(c.output).check(inputs);
        if (c.want) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().what, *c.want);
            // The flag must be set for chart files and for nothing else, so it is compared with
            // the phrase in both directions.
            EXPECT_EQ(checked.error().chart_file, *c.want == chart_words);
            EXPECT_EQ(checked.error().message(),
                      "cannot write `" + c.output.string() + "`: it is " + *c.want);
        } else {
            ASSERT_TRUE(checked) << checked.error().message();
            // An accepted output comes back as it was spelled, not resolved, so later messages and
            // writes use the caller's own path.
            EXPECT_EQ(checked->path(), c.output);
        }
    }
    // Looking changed nothing.
    EXPECT_FALSE(fs::exists(base / "store" / "telemetry.db-wal"));
    // These are the targets of dangling links; opening one of the links for writing would have
    // created them.
    EXPECT_FALSE(fs::exists(base / "song" / "chart.v9.json"));
    EXPECT_FALSE(fs::exists(base / "outside" / "x.json"));
    EXPECT_FALSE(fs::exists(base / "outside" / "y.json"));
}

// A bare file name has an empty parent path, which must be taken as the working folder. Otherwise
// the links of the chart's folder would not be looked at.
TEST(OutputGuard, ABareChartNameGuardsTheWorkingFolder) {
    const test::TempDir dir;
    test::write_file(dir / "song" / "chart.json", "{}");
    test::write_file(dir / "kept.json", "{}");
    // The only tie between kept.json and the chart is this link, so refusing kept.json proves that
    // the folder was searched.
    fs::create_symlink("../kept.json", dir / "song" / "chart.v2.json");
    const test::ScopedCwd cwd(dir / "song");
    const RunInputs inputs{.stores = core::DataStores::of(std::nullopt), .chart = "chart.json"};
    EXPECT_FALSE(OutputArg("../kept.json").check(inputs));
    // A neighbour of kept.json that no chart name leads to, and below it a plain name in the
    // chart's own folder, show that the guard does not refuse whole folders.
    EXPECT_TRUE(OutputArg("../other.json").check(inputs));
    EXPECT_TRUE(OutputArg("dossier-medium.json").check(inputs));
}

} // namespace
} // namespace tavelark::chart
