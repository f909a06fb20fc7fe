// The telemetry questions and the loading of note contexts as the built
// program answers them: every table, closing remark and nothing-found line
// byte for byte over one small designed store, the store made first, and
// a song library holding FIFOs read without hanging.

#include "chart/context.hpp"
#include "chart/io.hpp"
#include "support/chart_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/plays.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::telemetry {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::ProcessResult;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;
using test::concat;
using test::hit;
using test::miss;
using test::open_store;
using test::overstrum;
using test::person;
using test::query;
using test::record;
using test::strum;
using test::times;

// The program with HOME in a folder of the test's own (`run_telemetry`).
class TelemetryQuestions : public ::testing::Test {
protected:
    TempDir dir;

    ProcessResult run(std::vector<std::string> args) {
        return test::run_telemetry(dir.path(), std::move(args));
    }

    // Chart h at difficulty 1, played on a keyboard without a recorded
    // input offset:
    //   note 1: 1 hit at +12 ms, 4 misses;
    //   note 3: 10 hits from -5 to +4 ms, 10 misses, 2 overstrums;
    //   note 7: 30 hits at +1 ms, 30 misses;
    //   note 9: 4 hits without an offset, 1 miss;
    // over three sessions of the generator "gen 7" (two, completed) and
    // none (one, aborted); two strums, the last one answered by nothing;
    // and an autopilot session that would change every answer.
    void fill_designed_store(const fs::path& path) {
        auto store = open_store(path);
        const auto row = [](std::string uid, std::optional<std::string> generator) {
            auto r = person(std::move(uid));
            r.input_device = InputDevice::Keyboard;
            r.genre = "rock";
            r.provenance.generator_version = std::move(generator);
            return r;
        };
        std::vector<Event> note3;
        for (std::int32_t ms = -5; ms <= 4; ++ms) {
            note3.push_back(hit(3, ms * 1000));
        }
        record(store, row("a", "gen 7"),
               concat({{strum(), hit(1, 12000, Rating::Perfect)},
                       times(4, miss(1)),
                       note3,
                       times(10, miss(3)),
                       {overstrum(3), overstrum(3)}}));
        record(store, row("b", "gen 7"),
               concat({times(15, hit(7, 1000)), times(15, miss(7)), {strum()}}));
        record(store, row("c", std::nullopt),
               concat({times(15, hit(7, 1000)),
                       times(15, miss(7)),
                       times(4, hit(9, std::nullopt)),
                       {miss(9)}}),
               Completion::Aborted);
        auto autopilot = row("d", "gen 7");
        autopilot.autopilot = true;
        record(store, autopilot, concat({times(10, hit(1, 0)), times(3, strum())}));
    }
};

constexpr std::string_view music_remark =
    "\n(the groups overlap on purpose — a note is in an onset band AND on or off the beat. A "
    "correlation here is a question to go and listen to, not a verdict on a chart.)\n";
constexpr std::string_view nothing_to_join =
    "nothing to join — import the library's context sidecars first (`telemetry context "
    "--library <songs>`), and play a little\n";

TEST_F(TelemetryQuestions, AnswerOverADesignedStore) {
    fill_designed_store(dir / "t.db");
    std::string ten_empty_groups = "group                 judged   miss    |off|\n";
    for (const std::string label :
         {"onset: none", "onset: faint", "onset: soft", "onset: firm", "onset: hard", "on a beat",
          "off the beat", "on a downbeat", "in a repeated span", "heard once"}) {
        ten_empty_groups +=
            label + std::string(20 - label.size(), ' ') + "       0   0.0%    0.0ms\n";
    }
    ten_empty_groups += music_remark;

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"problems: the lowest hit rate first, then the more played",
         {"problems", "h", "--store", "t.db"},
         "note   plays  hit    median   spread   over  confidence\n"
         "    1      5    20%   +12.0     0.0     0      22%\n"
         "    7     60    50%    +1.0     0.0     0      95%\n"
         "    3     20    50%    -0.5     8.0     2      63%\n"
         "\n(a single miss means nothing; `confidence` is a saturating curve on the sample "
         "count, not a statistical interval)\n"},
        {"problems at another difficulty",
         {"problems", "h", "--difficulty", "2", "--store", "t.db"},
         "no note of h at difficulty 2 is missed more than 30% of the time with at least 5 "
         "plays behind it\n"},
        {"problems with more plays required and a lower rate",
         {"problems", "h", "--min-samples", "21", "--max-hit-rate", "0.25", "--store", "t.db"},
         "no note of h at difficulty 1 is missed more than 75% of the time with at least 21 "
         "plays behind it\n"},
        {"generators: most sessions first, the sessions without a version by themselves",
         {"generators", "--store", "t.db"},
         "generator             sessions  judged  miss    |off|   in finished runs\n"
         "gen 7                        2      55  52.7%    0.9ms     100%\n"
         "(the import's own)           1      35  45.7%    0.4ms       0%\n"},
        {"generators of another genre",
         {"generators", "--genre", "jazz", "--store", "t.db"},
         "nothing recorded for that genre at difficulty 1\n"},
        {"calibration without a recorded offset centres at the median",
         {"calibration", "--min-hits", "41", "--store", "t.db"},
         "device     offset     hits  median   would centre at\n"
         "keyboard     +0.0ms     41   +1.0ms      +1.0ms\n"
         "\n(a suggestion, never applied: calibration is not changed from a handful of "
         "events)\n"},
        {"calibration one hit short",
         {"calibration", "--min-hits", "42", "--store", "t.db"},
         "not enough hits yet (42 needed per device and offset)\n"},
        {"input",
         {"input", "--store", "t.db"},
         "device     strums  reached the engine and did nothing\n"
         "keyboard        2       1 (50.0%)\n"
         "\n(a high share is a controller, a mapping or an engine problem — not a player one)\n"},
        {"music with nothing required and no contexts",
         {"music", "--min-judged", "0", "--store", "t.db"},
         ten_empty_groups},
        {"music at its default minimum",
         {"music", "--store", "t.db"},
         std::string(nothing_to_join)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

// An offset that does not fit its field is a fault of the store, whichever
// reader meets it: none of them shows it as a mean of billions of hours.
TEST_F(TelemetryQuestions, EveryReaderRefusesAnOffsetPastItsField) {
    fill_designed_store(dir / "t.db");
    {
        auto connection = test::raw(dir / "t.db");
        test::exec(connection, "UPDATE gameplay_event SET delta_us = 16769767343652000 "
                               "WHERE session_id = 1 AND delta_us = 12000");
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"show", "1"}, {"problems", "h"}, {"export", "--what", "dataset"}, {"generators"}}) {
        SCOPED_TRACE(args[0]);
        auto all = args;
        all.insert(all.end(), {"--store", "t.db"});
        const auto result = run(all);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.starts_with("telemetry store: column ")) << result.err;
        EXPECT_TRUE(result.err.ends_with(" (`delta_us`) holds 16769767343652000, out of range\n"))
            << result.err;
    }
}

// The store records the four difficulties by index; a larger one is a
// mistake of the command line, refused before the store is touched.
TEST_F(TelemetryQuestions, RefuseADifficultyPastExpert) {
    struct Case {
        std::vector<std::string> args;
        std::string value;
    };
    const std::vector<Case> cases = {
        {{"problems", "h", "--difficulty", "4"}, "4"},
        {{"generators", "--difficulty", "7"}, "7"},
        {{"generators", "--difficulty", "256"}, "256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.value);
        auto all = c.args;
        all.insert(all.end(), {"--store", "t.db"});
        const auto result = run(all);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("error: invalid value '" + c.value +
                                           "' for '--difficulty <DIFFICULTY>': " + c.value +
                                           " is not in 0..=3\n"))
            << result.err;
        EXPECT_FALSE(fs::exists(dir / "t.db"));
    }
    EXPECT_EQ(run({"generators", "--difficulty", "3", "--store", "t.db"}).status, 0);
}

// A question asked of a missing store is answered as of an empty one, and
// makes no file; loading contexts is a write, and makes the store.
TEST_F(TelemetryQuestions, EachAnswersAMissingStoreAsAnEmptyOneAndOnlyAWriteMakesIt) {
    fs::create_directories(dir / "songs");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"problems", "h"},
         0,
         "no note of h at difficulty 1 is missed more than 30% of the time with at least 5 "
         "plays behind it\n",
         ""},
        {{"generators"}, 0, "nothing recorded for that genre at difficulty 1\n", ""},
        {{"calibration"}, 0, "not enough hits yet (200 needed per device and offset)\n", ""},
        {{"input"},
         0,
         "no strum recorded — the action stream needs the TELEMETRY setting at ACTIONS or "
         "above\n",
         ""},
        {{"music"}, 0, std::string(nothing_to_join), ""},
        {{"context", "songs"},
         2,
         "reading songs into new/t.db\n"
         "0 of 0 chart version(s) have a session to join to (`--all` for the rest)\n",
         "nothing to import — run `tavelark-cli context --all songs` first, and play something "
         "(or pass `--all` to import charts nobody has played)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        fs::remove_all(dir / "new");
        auto args = c.args;
        args.insert(args.end(), {"--store", "new/t.db"});
        const auto result = run(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        if (c.args[0] == "context") {
            EXPECT_EQ(test::integrity(dir / "new/t.db"), "ok");
        } else {
            EXPECT_FALSE(fs::exists(dir / "new"));
        }
    }
}

TEST_F(TelemetryQuestions, EachReportsAStoreThatCannotBeOpened) {
    write_file(dir / "noise.db", std::string(4096, 'x'));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"problems", "h"},
                                               {"generators"},
                                               {"calibration"},
                                               {"input"},
                                               {"music"},
                                               {"context", "songs", "--all"}}) {
        SCOPED_TRACE(args[0]);
        auto all = args;
        all.insert(all.end(), {"--store", "noise.db"});
        const auto result = run(all);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "telemetry store: file is not a database\n");
    }
}

// A chart of one easy note titled `title`.
std::string chart_text(std::string_view title) {
    return ::tavelark::test::chart_json(
        {.title = std::string(title), .charts = {{.difficulty = "easy", .notes = {{1, 0}}}}});
}

std::string hash_of(const fs::path& chart) {
    const auto loaded = chart::load_chart_file(chart);
    EXPECT_TRUE(loaded);
    return loaded ? chart::chart_hash(*loaded) : std::string();
}

// A note-context side file for `hash` with `counts[name]` records per
// track, record i of each track holding the onset i + 1.
std::string context_text(const std::string& hash,
                         const std::vector<std::pair<std::string, int>>& counts) {
    chart::ChartContext context{std::string(chart::context_format), hash, {}};
    for (const auto& [name, count] : counts) {
        auto& records = context.tracks[name];
        for (int i = 0; i < count; ++i) {
            records.push_back({static_cast<std::uint8_t>(i + 1), 0, 0, 0, 0, 0});
        }
    }
    return chart::context_json(context);
}

// A songs directory of five folders:
//   a: chart X with a side file for easy (2 notes), expert (3) and a track
//      of no difficulty;
//   b: chart Y beside a side file made for X, an older version;
//   c: chart Z twice, as chart.json and chart.v1.json, each with its side
//      file for medium (4 notes);
//   d: a FIFO named chart.json;
//   e: chart W beside a FIFO named chart.context.json;
// and a file that is no song folder. Four items, 13 notes.
struct Library {
    std::string x;
    std::string z;
};

Library make_library(const fs::path& songs) {
    Library lib;
    write_file(songs / "a/chart.json", chart_text("X"));
    lib.x = hash_of(songs / "a/chart.json");
    write_file(songs / "a/chart.context.json",
               context_text(lib.x, {{"easy", 2}, {"expert", 3}, {"bonus", 1}}));
    write_file(songs / "b/chart.v2.json", chart_text("Y"));
    write_file(songs / "b/chart.v2.context.json", context_text(lib.x, {{"easy", 2}}));
    write_file(songs / "c/chart.json", chart_text("Z"));
    write_file(songs / "c/chart.v1.json", chart_text("Z"));
    lib.z = hash_of(songs / "c/chart.json");
    write_file(songs / "c/chart.context.json", context_text(lib.z, {{"medium", 4}}));
    write_file(songs / "c/chart.v1.context.json", context_text(lib.z, {{"medium", 4}}));
    fs::create_directories(songs / "d");
    EXPECT_EQ(::mkfifo((songs / "d/chart.json").c_str(), 0600), 0);
    write_file(songs / "e/chart.json", chart_text("W"));
    EXPECT_EQ(::mkfifo((songs / "e/chart.context.json").c_str(), 0600), 0);
    write_file(songs / "notes.json", chart_text("N"));
    return lib;
}

constexpr std::string_view count_contexts = "SELECT COUNT(*) FROM note_context";
constexpr std::string_view listed_contexts =
    "SELECT group_concat(chart_hash || '/' || difficulty || '/' || note_index || '/' || onset, "
    "' ') FROM (SELECT * FROM note_context ORDER BY chart_hash, difficulty, note_index)";

TEST_F(TelemetryQuestions, ContextKeepsOnlyWhatASessionJoinsToUnlessAll) {
    const Library lib = make_library(dir / "songs");
    const std::string nothing = "nothing to import — run `tavelark-cli context --all songs` "
                                "first, and play something (or pass `--all` to import charts "
                                "nobody has played)\n";

    // Nobody played any of it.
    const auto unplayed = run({"context", "songs", "--store", "unplayed.db"});
    EXPECT_EQ(unplayed.status, 2);
    EXPECT_EQ(unplayed.out,
              "reading songs into unplayed.db\n"
              "0 of 4 chart version(s) have a session to join to (`--all` for the rest)\n");
    EXPECT_EQ(unplayed.err, nothing);
    EXPECT_EQ(query(dir / "unplayed.db", count_contexts), "0");

    // Everything: Z's medium twice over the same rows.
    const auto all = run({"context", "songs", "--all", "--store", "all.db"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out, "reading songs into all.db\n"
                       "4 chart version(s) × difficulty, 13 note(s)\n");
    EXPECT_EQ(all.err, "");
    const auto x = [&](int difficulty, int note, int onset) {
        return fmt::format("{}/{}/{}/{}", lib.x, difficulty, note, onset);
    };
    const auto z = [&](int note, int onset) {
        return fmt::format("{}/1/{}/{}", lib.z, note, onset);
    };
    std::vector<std::string> rows = {x(0, 0, 1), x(0, 1, 2), x(3, 0, 1), x(3, 1, 2), x(3, 2, 3),
                                     z(0, 1),    z(1, 2),    z(2, 3),    z(3, 4)};
    std::ranges::sort(rows);
    std::string want;
    for (const auto& r : rows) {
        want += (want.empty() ? "" : " ") + r;
    }
    EXPECT_EQ(query(dir / "all.db", listed_contexts), want);

    // Sessions of X at expert and medium (X has no medium) and of Z at
    // medium.
    {
        auto store = open_store(dir / "played.db");
        record(store, person("x expert", lib.x, 3), {miss(0)});
        record(store, person("x medium", lib.x, 1), {miss(0)});
        record(store, person("z medium", lib.z, 1), {miss(0)});
    }
    const auto played = run({"context", "songs", "--store", "played.db"});
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.out,
              "reading songs into played.db\n"
              "3 of 4 chart version(s) have a session to join to (`--all` for the rest)\n"
              "3 chart version(s) × difficulty, 11 note(s)\n");
    EXPECT_EQ(played.err, "");
    EXPECT_EQ(query(dir / "played.db", count_contexts), "7");
}

} // namespace
} // namespace tavelark::telemetry
