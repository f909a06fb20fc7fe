// `stats` and `awards` in-process, with the data folder in a temporary
// folder holding the game's roster and play history.

#include "support/cli_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Ann (selected), Bob and Cy.
const char* const roster_json = R"({
  "players": [
    {"id": 1, "name": "Ann", "created_ms": 1700000000000, "colour": 0},
    {"id": 2, "name": "Bob", "created_ms": 1700000000001, "colour": 1},
    {"id": 3, "name": "Cy", "created_ms": 1700000000002, "colour": 2}
  ],
  "selected": 1,
  "next_id": 4,
  "adopted": true
})";

// 2024-03-09T18:05:00Z, a Saturday evening.
constexpr std::uint64_t saturday = 1'710'007'500'000;
// The log keeps start times in milliseconds since the Unix epoch, so these units are milliseconds
// too and can be added straight to `saturday`.
constexpr std::uint64_t minute = 60'000;
constexpr std::uint64_t hour = 60 * minute;
constexpr std::uint64_t day = 24 * hour;

// One run as a row of the play history. The defaults describe a finished hard run by Ann, so a
// test names just the fields it cares about. The tests fill it with designated initialisers, which
// need it to stay an aggregate and the initialisers to follow the order of the fields here; moving
// a field breaks those lists.
struct Line {
    std::uint64_t player = 1;
    std::string title;
    // Spelled in lower case, because the report matches it exactly: a run marked "Hard" lands in
    // no difficulty row.
    std::string difficulty = "hard";
    std::uint64_t started_ms = saturday;
    double accuracy = 0.9;
    double played_s = 100.0;
    bool completed = true;
    bool autopilot = false;
    std::uint64_t score = 1000;
    // Raw JSON pasted in as it stands, so it must itself be a valid value, such as `{"miss":0}`.
    std::string detail = "{}";
};

// Builds one JSON object ended by a newline, as the history holds one run per line. The title is
// not escaped: a quote or backslash in it would break the line, while a stray byte passes through
// untouched, which the test of an unreadable history relies on. Doubles go out with the stream's
// default six significant digits, enough for the values used here.
std::string history_line(const Line& l) {
    std::ostringstream out;
    out << R"({"title":")" << l.title << R"(","artist":"X","difficulty":")" << l.difficulty
        << R"(","started_ms":)" << l.started_ms << R"(,"played_s":)" << l.played_s
        << R"(,"track_s":null,"completed":)" << (l.completed ? "true" : "false")
        << R"(,"players":1,"practice":false,"autopilot":)" << (l.autopilot ? "true" : "false")
        << R"(,"score":)" << l.score << R"(,"accuracy":)" << l.accuracy
        << R"(,"source":"library","player":)" << l.player << R"(,"detail":)" << l.detail << "}\n";
    return out.str();
}

// Gives each test its own temporary folder, since GoogleTest builds a new fixture object per test.
// A test that needs players calls `write_career` before `run`; without it there is neither a
// roster nor a history to find.
class CareerCommands : public ::testing::Test {
protected:
    // Writes the roster along with the history. An empty list still leaves a history file, holding
    // just the unusable line, so a test that wants the file missing has to remove it afterwards.
    void write_career(const std::vector<Line>& lines) {
        const auto data = data_dir_under(home_.path());
        write_file(data / "players.json", roster_json);
        std::string history;
        for (const Line& l : lines) {
            history += history_line(l);
        }
        // A line the reader cannot use is skipped without a word.
        history += "{not a run}\n";
        write_file(data / "history.jsonl", history);
    }

    // Runs a command line, subcommand first, in this process. The data folder is derived from
    // `home_` just as in `write_career`, so the command reads what the test wrote.
    CliOutcome run(const std::vector<std::string>& args) const {
        World world;
        world.data_dir = data_dir_under(home_.path());
        return run_in_process(args, world);
    }

    TempDir home_;
};

// `write_career` is not called here, so even Ann is unknown. The two commands refuse differently:
// `stats` exits with 2 and the bare message, `awards` with 1 and an "error: " prefix. Nothing may
// reach standard output in either case.
TEST_F(CareerCommands, RefuseWithoutAChosenPlayer) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string nobody = "nobody is selected; name a player or pick one in the game\n";
    const Case cases[] = {
        {{"stats"}, 2, nobody},
        {{"awards"}, 1, "error: " + nobody},
        {{"awards", "--locked"}, 1, "error: " + nobody},
        {{"stats", "--player", "Ann"}, 2, "no player called `Ann`\n"},
        {{"awards", "--player", "Ann"}, 1, "error: no player called `Ann`\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const CliOutcome r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Bob's run keeps the history from being empty, which shows that Ann's zeros come from filtering
// by player. "ANN" also checks that names match whatever their case.
TEST_F(CareerCommands, ShowAPlayerWithoutRuns) {
    write_career({Line{.player = 2, .title = "Bob's Song"}});
    const CliOutcome stats = run({"stats", "--player", "ANN"});
    EXPECT_EQ(stats.status, 0);
    EXPECT_EQ(stats.err, "");
    EXPECT_EQ(stats.out, "Ann\n"
                         "  0 runs, 0 finished, 0 songs, 0 minutes played\n"
                         "  no finished run yet, so no accuracy to report\n"
                         "  timing: not recorded on any counted run\n"
                         "\n"
                         "  by difficulty\n"
                         "    Easy     never played\n"
                         "    Medium   never played\n"
                         "    Hard     never played\n"
                         "    Expert   never played\n"
                         "\n"
                         "  not enough finished runs for a trend\n"
                         "\n"
                         "  vs Bob: no song both have finished at the same difficulty\n"
                         "\n"
                         "  vs Cy: no song both have finished at the same difficulty\n");

    // No `--player` this time, so Ann is found through the roster's `selected` id. With nothing
    // earned, no category caption is printed.
    const CliOutcome awards = run({"awards"});
    EXPECT_EQ(awards.status, 0);
    EXPECT_EQ(awards.err, "");
    EXPECT_EQ(awards.out, "Ann\n  0 of 300 earned, 0 of them secret\n");
}

// A history that is there but cannot be read shows as no runs, as a missing
// one does, and is named on standard error so that nobody takes the zeros
// for the truth.
TEST_F(CareerCommands, SayWhenTheHistoryCannotBeRead) {
    const fs::path history = data_dir_under(home_.path()) / "history.jsonl";
    const std::vector<std::vector<std::string>> commands = {
        {"stats"}, {"stats", "--player", "Bob"}, {"awards"}, {"awards", "--locked"}, {"players"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
        // Each round starts by writing everything afresh and then deletes the history alone. The
        // roster stays, so this run gives the baseline for a missing history that the unreadable
        // one is compared with.
        write_career({});
        fs::remove(history);
        const CliOutcome missing = run(args);
        EXPECT_EQ(missing.err, "");

        // One byte that is not UTF-8 makes the whole file unreadable.
        write_career({Line{.title = "Caf\xE9"}});
        const CliOutcome unreadable = run(args);
        EXPECT_EQ(unreadable.err, "cannot read the history at " + history.string() +
                                      ": stream did not contain valid UTF-8\n");
        EXPECT_EQ(unreadable.out, missing.out);
        EXPECT_EQ(unreadable.status, missing.status);
    }
}

TEST_F(CareerCommands, StatsShowsTotalsDifficultiesTrendAndRivals) {
    // Fields left out take the defaults of `Line`: the second run, for one, lasts 100 seconds, and
    // the first has an accuracy of 0.9.
    write_career({
        {.title = "Song A",
         .started_ms = saturday,
         .played_s = 200,
         .score = 5000,
         .detail = R"({"mean_offset_ms":-2.0})"},
        {.title = "Song A",
         .started_ms = saturday + day,
         .accuracy = 0.95,
         .score = 6000,
         .detail = R"({"mean_offset_ms":1.0})"},
        {.title = "Song B",
         .difficulty = "easy",
         .started_ms = saturday + 2 * day,
         .accuracy = 0.3,
         .played_s = 60,
         .completed = false},
        // Counts in the totals but in no difficulty row.
        {.title = "Song B",
         .difficulty = "Hard",
         .started_ms = saturday + 3 * day,
         .accuracy = 0.8,
         .played_s = 40},
        {.player = 2, .title = "Song A", .started_ms = saturday + hour, .accuracy = 0.92},
        {.title = "Song C",
         .difficulty = "expert",
         .started_ms = saturday + 4 * day,
         .accuracy = 1.0,
         .autopilot = true},
    });
    const CliOutcome r = run({"stats"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Ann's four counted runs last 200 + 100 + 60 + 40 = 400 seconds, rounded to 7 minutes. The
    // mean is over finished runs: (90 + 95 + 80) / 3 = 88.3. Timing averages the two runs that
    // recorded it: (-2.0 + 1.0) / 2 = -0.5. A straight line fitted through 90, 95 and 80 falls 5
    // points per run, hence -50.00 per 10. The autopilot run is the latest of all, yet it moves
    // neither the last-played date nor the Expert row.
    EXPECT_EQ(r.out, "Ann\n"
                     "  4 runs, 3 finished, 2 songs, 7 minutes played\n"
                     "  best 95.0 % accuracy, best score 6000, mean 88.3 % (finished runs)\n"
                     "  timing: -0.5 ms on average (negative is early)\n"
                     "  last played 2024-03-12T18:05:00Z\n"
                     "\n"
                     "  by difficulty\n"
                     "    Easy       1 runs, none finished\n"
                     "    Medium   never played\n"
                     "    Hard       2 runs,   2 finished, best 95.0 %, mean 92.5 %\n"
                     "    Expert   never played\n"
                     "\n"
                     "  trend over 3 finished runs: -50.00 points per 10 runs\n"
                     "\n"
                     "  vs Bob: ahead on 1 of 1 shared songs\n"
                     "    Song A                             hard     95.0 % vs  92.0 %\n"
                     "\n"
                     "  vs Cy: no song both have finished at the same difficulty\n");
}

// Ann plays "Night Song" late on Saturday and again just after midnight,
// which starts Sunday in UTC; an earlier autopilot run and Bob's run count
// for nothing of hers.
const std::vector<Line> night_history = {
    {.title = "Night Song",
     .started_ms = saturday + 5 * hour + 54 * minute,
     .accuracy = 0.5,
     .played_s = 1800},
    {.title = "Night Song",
     .started_ms = saturday + 6 * hour + 25 * minute,
     .accuracy = 0.55,
     .played_s = 1800,
     .detail = R"({"miss":0})"},
    {.title = "Night Song", .started_ms = saturday - 7 * day, .accuracy = 1.0, .autopilot = true},
    {.player = 2, .title = "Other", .started_ms = saturday - 8 * day, .accuracy = 1.0},
};

// The runs start at 23:59 on 9 March and 00:30 on 10 March, so any shift from UTC to local time
// could change the dates expected below.
TEST_F(CareerCommands, AwardsListsEarnedAchievementsByCategoryWithUtcDates) {
    write_career(night_history);
    const CliOutcome r = run({"awards", "--player", "aNN"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each award bears the date of the run that earned it. An Hour In needs both runs, 1800 + 1800
    // = 3600 seconds, so it is dated the 10th. The two awards for missing nothing also fall on the
    // 10th, as the later run alone records `"miss":0`. Exactly Half comes from the first run's
    // accuracy of 0.5. Had the autopilot run counted, dates from a week earlier would show up.
    EXPECT_EQ(r.out, "Ann\n"
                     "  13 of 300 earned, 2 of them secret\n"
                     "\n"
                     "FIRST STEPS\n"
                     "  [x] Plugged In             2024-03-09\n"
                     "  [x] All the Way Through    2024-03-09\n"
                     "  [x] Turning It Up          2024-03-09\n"
                     "  [x] Not One Missed         2024-03-10\n"
                     "\n"
                     "ENDURANCE\n"
                     "  [x] An Hour In             2024-03-10\n"
                     "\n"
                     "COMBO\n"
                     "  [x] Hard No Miss           2024-03-10\n"
                     "\n"
                     "DIFFICULTY\n"
                     "  [x] Hard Cleared           2024-03-09\n"
                     "\n"
                     "CALENDAR\n"
                     "  [x] Night Owl              2024-03-10\n"
                     "  [x] Weekend Warrior        2024-03-10\n"
                     "  [x] Sunday Session         2024-03-10\n"
                     "  [x] After Hours            2024-03-09\n"
                     "\n"
                     "ODDITIES\n"
                     "  [x] Exactly Half           2024-03-09\n"
                     "  [x] Songs of Night         2024-03-09\n");
}

// `--locked` adds the records not yet earned, so the length of the output no longer depends on the
// history.
TEST_F(CareerCommands, AwardsLockedListsTheWholeCatalogue) {
    write_career(night_history);
    const CliOutcome r = run({"awards", "--locked"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Name, count, an empty line and a caption per category, one line per record.
    ASSERT_EQ(lines.size(), 2U + 10U * 2U + 300U);
    // The name, the count and an empty line take indexes 0 to 2, so the first caption is at 3 and
    // its records follow from 4. The size is asserted first because these lookups are unchecked.
    EXPECT_EQ(lines[3], "FIRST STEPS");
    EXPECT_EQ(lines[4], "  [x] Plugged In             2024-03-09");
    EXPECT_EQ(lines[5], "  [ ] Second Verse           1 / 2");
    // Titles are padded to 22 characters and followed by a space. This one has 23, so it is
    // printed whole and pushes the next column along by one.
    EXPECT_EQ(lines[7], "  [ ] Off the Training Wheels EASY");
    // A secret that is still locked must not give away its title, so a placeholder stands in its
    // place.
    EXPECT_EQ(lines.back(), "  [ ] ? ? ?                  (secret)");
}

} // namespace
} // namespace tavelark::test
