// The players command in-process, with the data folder in a temporary folder
// and a fixed clock: the listing, adding, the first player's adoption of
// earlier runs, and the refusals that protect the game's files.

#include "core/data_folder_lock.hpp"
#include "core/history.hpp"
#include "core/player.hpp"
#include "support/cli_env.hpp"
#include "support/data_folder.hpp"
#include "support/immutable.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Pins what the command prints, returns and leaves on disk by comparing whole outputs and
// directory listings. Most cases write a roster and a history by hand, call the command inside the
// test process, then read the files back through the fixture. Cases that kill an add or need real
// separate processes start the built program instead, with HOME pointing at the fixture's
// temporary folder so both ways reach the same data folder. State passes from one run to the next
// through those files. POSIX leaves the declaration of environ to the program; the kill test
// copies it for its child.
extern char** environ;

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// The bytes E2 80 94 are an em dash in UTF-8. The text ends in its own newline, so a test
// expecting more output appends straight to it.
const std::string no_players = "no players yet \xE2\x80\x94 `tavelark-cli players --add <name>`\n";

// One history line; `extra` is spliced in before the closing brace.
std::string run_line(const std::string& title, const std::string& extra = "", bool practice = false,
                     bool autopilot = false) {
    // The title and `extra` go in unescaped, so a test can plant a bad byte in a title, but a
    // quote or backslash would break the JSON. `extra` has to start with a comma, as in
    // `,"player":7`. No newline is added: callers choose the line ending, which lets one of them
    // write CRLF.
    return R"({"title":")" + title +
           R"(","artist":"Band","difficulty":"hard","started_ms":1000,"played_s":60.0,)"
           R"("completed":true,"players":1,"practice":)" +
           (practice ? "true" : "false") + R"(,"autopilot":)" + (autopilot ? "true" : "false") +
           R"(,"score":10,"accuracy":0.5,"source":"library")" + extra + "}";
}

// GoogleTest builds a new fixture object for each test, so no test sees another's roster or
// history. Nothing creates the data folder up front; a test that writes no file starts with the
// folder absent, and some tests check that it stays so.
class PlayersCommand : public ::testing::Test {
protected:
    fs::path data_dir() const { return data_dir_under(home_.path()); }
    fs::path roster_file() const { return data_dir() / "players.json"; }
    fs::path history() const { return data_dir() / "history.jsonl"; }

    // Takes the arguments by value because it puts the subcommand in front of them. A new World is
    // built for each call with the same fixed time, so two adds in one test share a clock reading
    // and whatever is on disk, nothing else.
    CliOutcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "players");
        World world;
        world.data_dir = data_dir();
        world.now_ms = now_ms;
        return run_in_process(args, world);
    }

    // The name of the history's copy made by an add at the clock's time.
    fs::path history_copy() const {
        // Integer division drops the milliseconds: 1740800000250 / 1000 gives 1740800000, so the
        // name is history.pre-roster.1740800000.jsonl. This fits adds run through the fixture's
        // clock, not those run as a separate program.
        return data_dir() / ("history.pre-roster." + std::to_string(now_ms / 1000) + ".jsonl");
    }

    // 2025-03-01T03:33:20.250Z: not a whole second, so the copy's name shows
    // that it takes the whole seconds.
    static constexpr std::int64_t now_ms = 1'740'800'000'250;

    // A roster that does not parse fails the test but still returns an empty one, since EXPECT
    // does not stop the test. Callers therefore assert the number of players before they index
    // into them.
    core::Roster roster() const {
        auto roster = core::parse_roster(read_file(roster_file()));
        EXPECT_TRUE(roster) << roster.error().message();
        return roster.value_or(core::Roster{});
    }

    // The files of the data directory, by name.
    std::vector<std::string> files() const {
        // A missing folder counts as an empty one. Names starting with a dot are listed too, so
        // leftover temporary files show up in the comparisons.
        std::vector<std::string> names;
        if (fs::exists(data_dir())) {
            for (const auto& entry : fs::directory_iterator(data_dir())) {
                names.push_back(entry.path().filename().string());
            }
        }
        // The order of a directory iteration is unspecified; sorting makes the result comparable
        // with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir home_;
};

// Even with no history to take over, the first add marks the roster as adopted. That closes
// adoption for good: the history written afterwards stays byte for byte the same when Bo is added,
// and no copy of it appears.
TEST_F(PlayersCommand, FreshInstallationListsNobodyThenAddsTheFirstPlayer) {
    CliOutcome r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, no_players);
    EXPECT_EQ(r.err, "");

    r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const core::Roster written = roster();
    ASSERT_EQ(written.players.size(), 1u);
    const core::Player& ann = written.players[0];
    EXPECT_EQ(r.out, "added Ann (id " + std::to_string(ann.id) + ")\n");
    EXPECT_EQ(ann.created_ms, static_cast<std::uint64_t>(now_ms));
    // The id can be recomputed from the name and the creation time, so the test derives it again
    // instead of hard-coding a number. The next id is then one above it.
    EXPECT_EQ(ann.id, core::player_id("Ann", ann.created_ms, {}));
    EXPECT_EQ(written.selected, ann.id);
    EXPECT_EQ(written.next_id, ann.id + 1);
    EXPECT_TRUE(written.adopted);
    EXPECT_EQ(files(), std::vector<std::string>{"players.json"}); // no copy without a history
    const std::string text = read_file(roster_file());
    // Rendering the parsed roster again must give the same bytes, so nothing is lost between
    // writing and reading. The last byte is the closing brace: the file has no trailing newline.
    EXPECT_EQ(text, core::render_roster(written));
    EXPECT_EQ(text.back(), '}');

    // A later first-time history is never adopted.
    write_file(history(), run_line("later") + "\n");
    r = run({"--add", "Bo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(history()), run_line("later") + "\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"history.jsonl", "players.json"}));
}

// The history mixes what adoption must tell apart: five free runs with an empty line after the
// third, an autopilot run, and a run already owned by player 99 that ends in CRLF. Seven runs
// parse afterwards, and five of them change hands.
TEST_F(PlayersCommand, FirstPlayerAdoptsEarlierRunsAfterCopyingTheHistory) {
    std::string text;
    for (int i = 0; i < 5; ++i) {
        text += run_line("free" + std::to_string(i)) + "\n";
        if (i == 2) {
            text += "\n";
        }
    }
    text += run_line("robot", "", false, true) + "\n";
    text += run_line("owned", R"(,"player":99)") + "\r\n";
    write_file(history(), text);

    const CliOutcome r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const core::Roster written = roster();
    ASSERT_EQ(written.players.size(), 1u);
    const std::uint64_t id = written.players[0].id;
    EXPECT_EQ(written.selected, id);
    EXPECT_TRUE(written.adopted);

    // The copy is named after the whole seconds of the adding.
    const fs::path copy = history_copy();
    ASSERT_TRUE(fs::exists(copy));
    // The copy keeps the original bytes, including the empty line and the CR, whereas the
    // rewritten history checked below has neither.
    EXPECT_EQ(read_file(copy), text);
    EXPECT_EQ(r.out, "a copy of the log is at " + copy.string() + "\n" +
                         "5 earlier runs are now Ann's\n" + "added Ann (id " + std::to_string(id) +
                         ")\n");

    const std::string claimed = read_file(history());
    const auto runs = core::parse_log(claimed);
    ASSERT_EQ(runs.size(), 7u);
    int credited = 0;
    for (const core::PlayEntry& run : runs) {
        if (run.player == id) {
            ++credited;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: a credited run has to be one of the free ones, not the autopilot or the owned
            // one.
            EXPECT_EQ(run.title.rfind("free", 0), 0u);
        }
    }
    EXPECT_EQ(credited, 5);
    EXPECT_EQ(claimed.find("\n\n"), std::string::npos);
    EXPECT_EQ(claimed.find('\r'), std::string::npos);
    EXPECT_NE(claimed.find(run_line("owned", R"(,"player":99)") + "\n"), std::string::npos);
    // The three are the history, the roster and the copy.
    EXPECT_EQ(files().size(), 3u); // no temporary files left behind
}

// Ann's three runs include a practice run, and playing One twice gives two songs. The duet has no
// `player` of its own but counts for player 8 through `co_players`, so it is not uncredited; the
// autopilot run is left out as well, which leaves one run credited to nobody. Ids are
// right-aligned to four places and names padded to 24 characters. Longer ones, like 12345 or the
// 30-character name, are printed whole and push the rest of the row to the right.
TEST_F(PlayersCommand, ListsRunsSongsThePlayingMarkAndUncreditedRuns) {
    write_file(roster_file(), R"({"players":[
        {"id":7,"name":"Ann","created_ms":0,"colour":0},
        {"id":12345,"name":"A name of exactly 24 chr","created_ms":0,"colour":1},
        {"id":8,"name":"A name longer than twenty-four","created_ms":0,"colour":2}],
        "selected":12345,"next_id":12346,"adopted":true})");
    write_file(history(),
               run_line("One", R"(,"player":7)") + "\n" + run_line("One", R"(,"player":7)") + "\n" +
                   run_line("Two", R"(,"player":7)", true) + "\n" +
                   run_line("Duet", R"(,"co_players":[{"player":8,"score":1,"accuracy":1}])") +
                   "\n" + run_line("Free") + "\n" + run_line("Robot", "", false, true) + "\n");
    const CliOutcome r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "   7  Ann                         3 runs    2 songs\n"
                     "12345  A name of exactly 24 chr    0 runs    0 songs (playing)\n"
                     "   8  A name longer than twenty-four    1 runs    1 songs\n"
                     "\n1 runs are credited to nobody\n");
}

TEST_F(PlayersCommand, ListingPadsByCharactersAndMarksOnlyASelectionThatExists) {
    struct Case {
        const char* name;
        std::string selected;
        std::string want;
    };
    // "Zoë" is three characters in four bytes: padded with 21 spaces, not 20.
    const std::string zoe = "   3  Zo\xC3\xAB" + std::string(21, ' ') + "    0 runs    0 songs";
    const Case cases[] = {
        {"selected id names nobody", "999", zoe + "\n"},
        {"no selection", "null", zoe + "\n"},
        {"selected", "3", zoe + " (playing)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(roster_file(), R"({"players":[{"id":3,"name":"Zo\u00eb","created_ms":0,)"
                                  R"("colour":0}],"selected":)" +
                                      c.selected + "}");
        const CliOutcome r = run({});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.want);
    }
}

// With no roster file at all, the advice to add somebody comes first and the count after an empty
// line. Four runs are written and three counted, because the last one is an autopilot run.
TEST_F(PlayersCommand, EmptyRosterListingCountsUncreditedRunsButNotAutopilot) {
    write_file(history(), run_line("a") + "\n" + run_line("b") + "\n" + run_line("c") + "\n" +
                              run_line("d", "", false, true) + "\n");
    const CliOutcome r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, no_players + "\n3 runs are credited to nobody\n");
}

// A roster that is there but does not read is no empty roster: the listing
// and the reports name the file and fail, and never advise an add that
// would then be refused.
TEST_F(PlayersCommand, AnUnreadableRosterIsAnErrorNamingIt) {
    const std::string whole =
        R"({"players":[{"id":3,"name":"Ann","created_ms":0,"colour":0}],"selected":3})";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"cut in half", [&] { write_file(roster_file(), whole.substr(0, 20)); },
         "EOF while parsing a value at line 1 column 20"},
        {"a report written over it", [&] { write_file(roster_file(), "started_utc,title\n"); },
         "expected value at line 1 column 1"},
        {"a folder", [&] { fs::create_directories(roster_file()); },
         "Is a directory (os error 21)"},
    };
    World world;
    world.data_dir = data_dir();
    for (const Case& c : cases) {
        for (const std::string command : {"players", "stats", "awards"}) {
            SCOPED_TRACE(c.name + ", " + command);
            // The folder is cleared before each command because the last case puts a directory
            // where the others write a file. The uncredited run is there to show that nothing
            // about it reaches the output once the roster fails to read.
            fs::remove_all(data_dir());
            write_file(history(), run_line("free") + "\n");
            c.make();
            const CliOutcome r = run_in_process({command}, world);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "cannot read the roster at " + roster_file().string() + ": " +
                                 c.reason + "\n");
        }
    }
}

// Blank names are refused before the data folder even exists. The second half shows that the check
// for a taken name ignores case beyond ASCII: \xC3\x89 and \xC3\xA9 are the capital and small e
// with an acute accent, and both spellings collide with the stored name although that one was
// typed with spaces around it.
TEST_F(PlayersCommand, RefusedNamesWriteNothing) {
    struct Case {
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        {"   ", "a name cannot be blank"},
        {"", "a name cannot be blank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.name + "'");
        const CliOutcome r = run({"--add", c.name});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The refusal quotes the name as typed, so a name of three spaces shows as three spaces
        // between the backticks.
        EXPECT_EQ(r.err, "cannot add `" + c.name + "`: " + c.reason + "\n");
        EXPECT_FALSE(fs::exists(data_dir()));
    }

    ASSERT_EQ(run({"--add", " \xC3\x89mile Zola "}).status, 0);
    const std::string before = read_file(roster_file());
    for (const std::string name : {"\xC3\xA9MILE ZOLA", "\xC3\xA9mile zola"}) {
        SCOPED_TRACE(name);
        const CliOutcome r = run({"--add", name});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "cannot add `" + name + "`: that name is taken\n");
        EXPECT_EQ(read_file(roster_file()), before);
    }
}

TEST_F(PlayersCommand, StoresNormalisedNamesButPrintsThemAsTyped) {
    const std::string typed = "  " + std::string(30, 'z') + " ";
    const CliOutcome r = run({"--add", typed});
    EXPECT_EQ(r.status, 0);
    const core::Roster written = roster();
    ASSERT_EQ(written.players.size(), 1u);
    // Trimming comes before cutting. Cutting the typed text to 24 characters first would keep its
    // two leading spaces and leave only 22 letters; the stored name has all 24.
    EXPECT_EQ(written.players[0].name, std::string(24, 'z'));
    EXPECT_EQ(r.out, "added " + typed + " (id " + std::to_string(written.players[0].id) + ")\n");
}

// This roster has neither `adopted` nor `selected`, but it does have a player, so Ann is not the
// first. She gets no earlier runs, no copy is made and the flag stays false, which the one-line
// output and the unchanged history both show.
TEST_F(PlayersCommand, GameRosterWithPlayersIsNeverAdopted) {
    const std::string game_roster =
        R"({"players":[{"id":1,"name":"Kid","created_ms":5,"colour":3,"handedness":"left",)"
        R"("updated_ms":6,"preferred_difficulty":"easy","mood":"happy"}],"next_id":2,"extra":1})";
    write_file(roster_file(), game_roster);
    const std::string text = run_line("free") + "\n";
    write_file(history(), text);
    const CliOutcome r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 0);
    const core::Roster written = roster();
    ASSERT_EQ(written.players.size(), 2u);
    EXPECT_EQ(r.out, "added Ann (id " + std::to_string(written.players[1].id) + ")\n");
    EXPECT_FALSE(written.adopted);
    EXPECT_EQ(written.selected, written.players[1].id); // nobody was selected before
    EXPECT_EQ(written.players[1].colour, 1u);
    EXPECT_EQ(read_file(history()), text);
    // Known fields pass through; unknown keys are not written back.
    const std::string out = read_file(roster_file());
    // The space after the colon is not in the text written above, so a match proves that the file
    // was rendered anew with the value carried over, not merely left alone.
    EXPECT_NE(out.find(R"("preferred_difficulty": "easy")"), std::string::npos);
    EXPECT_NE(out.find(R"("handedness": "left")"), std::string::npos);
    EXPECT_EQ(out.find("mood"), std::string::npos);
    EXPECT_EQ(out.find("extra"), std::string::npos);
}

TEST_F(PlayersCommand, RefusesToReplaceARosterItCannotRead) {
    // An empty `reason` means that only the start of the message is checked; the wording for a bad
    // handedness is not pinned. The column in the first case is the length of its text, 13 bytes.
    struct Case {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"not JSON", "{\"players\": [", "EOF while parsing a list at line 1 column 13"},
        {"bad handedness",
         R"({"players":[{"id":1,"name":"K","created_ms":0,"colour":0,"handedness":"up"}]})", ""},
        {"not UTF-8", "{\"players\":[{\"id\":1,\"name\":\"\xFF\",\"created_ms\":0,\"colour\":0}]}",
         "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(roster_file(), c.bytes);
        write_file(history(), run_line("free") + "\n");
        const CliOutcome r = run({"--add", "Ann"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string prefix =
            "cannot add `Ann`: cannot read `" + roster_file().string() + "`: ";
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        if (!c.reason.empty()) {
            EXPECT_EQ(r.err, prefix + c.reason + "\n");
        }
        EXPECT_EQ(read_file(roster_file()), c.bytes);
        EXPECT_EQ(read_file(history()), run_line("free") + "\n");
        // No copy of the history may appear either: the roster has to be read successfully before
        // anything is written.
        EXPECT_EQ(files(), (std::vector<std::string>{"history.jsonl", "players.json"}));
    }

    // The loop leaves a regular file at this path, and create_directories cannot make a directory
    // over it.
    fs::remove(roster_file());
    fs::create_directories(roster_file());
    const CliOutcome r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot add `Ann`: cannot read `" + roster_file().string() +
                         "`: Is a directory (os error 21)\n");
}

TEST_F(PlayersCommand, RefusesToAdoptFromAHistoryItCannotRead) {
    // A lone \xE9 announces a three-byte UTF-8 sequence, but a quote follows it, so the line is
    // invalid as UTF-8.
    write_file(history(), run_line("Caf\xE9") + "\n");
    CliOutcome r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot add `Ann`: cannot read `" + history().string() +
                         "`: stream did not contain valid UTF-8\n");
    // The history is read before the roster is created, so a failure here leaves no roster, and
    // the next add still counts as the first.
    EXPECT_EQ(files(), std::vector<std::string>{"history.jsonl"});

    fs::remove(history());
    fs::create_directories(history());
    r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot add `Ann`: cannot read `" + history().string() +
                         "`: Is a directory (os error 21)\n");
    EXPECT_FALSE(fs::exists(roster_file()));
}

TEST_F(PlayersCommand, RefusesAHistoryItCannotReplaceBeforeCopyingIt) {
    struct Case {
        const char* name;
        // Both cases lead to an adoption, so both need to replace the history. The second also
        // carries an unknown key, `theme`; finding the bytes unchanged afterwards shows that the
        // roster was not even rewritten.
        std::optional<std::string> roster; // the roster file before the add
    };
    const Case cases[] = {
        {"no roster before", std::nullopt},
        {"an empty roster of the game's",
         R"({"players":[],"selected":null,"next_id":0,"adopted":false,"theme":"dark"})"},
    };
    const std::string text = run_line("free") + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        write_file(history(), text);
        if (c.roster) {
            write_file(roster_file(), *c.roster);
        }
        // Declared inside the loop so that its hold ends with each turn: the next turn starts by
        // deleting this very file. Where the mark cannot be set, the skip ends the whole test,
        // since the add would simply succeed.
        const Immutable frozen(history());
        if (!frozen.held()) {
            GTEST_SKIP() << "cannot mark files immutable here";
        }
        const CliOutcome r = run({"--add", "Ann"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "cannot add `Ann`: cannot write `" + history().string() +
                             "`: Operation not permitted (os error 1)\n");
        EXPECT_EQ(read_file(history()), text);
        if (c.roster) {
            EXPECT_EQ(read_file(roster_file()), *c.roster);
        } else {
            EXPECT_FALSE(fs::exists(roster_file()));
        }
        // Nothing beside them: no copy of the history, no temporary file.
        std::vector<std::string> names = files();
        // std::erase removes by value and does nothing if the name is absent, so one comparison
        // serves both cases and prints whatever else was left.
        std::erase(names, "history.jsonl");
        std::erase(names, "players.json");
        EXPECT_EQ(names, std::vector<std::string>{});
    }
}

// An occupied name stops the add; it neither overwrites the file nor picks another name. The
// history and the roster are untouched at that point, so no run has been credited without a copy.
TEST_F(PlayersCommand, NeverWritesOverAnEarlierCopy) {
    const std::string text = run_line("free") + "\n";
    write_file(history(), text);
    // Take the name the copy gets at the clock's time.
    write_file(history_copy(), "older");
    const CliOutcome r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot add `Ann`: `" + history_copy().string() + "` already exists\n");
    EXPECT_EQ(read_file(history()), text);
    EXPECT_FALSE(fs::exists(roster_file()));
    EXPECT_EQ(read_file(history_copy()), "older");
}

// The id of a process that has ended and been waited for.
pid_t gone_pid() {
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips exit handlers and does not flush the output
    // buffers it inherited from the test process.
    if (child == 0) {
        ::_exit(0);
    }
    // Waiting matters: until it is reaped, an ended child remains as a zombie and its id still
    // counts as an existing process.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(PlayersCommand, AddRemovesWhatAKilledAddLeftBehind) {
    const std::string text = run_line("free") + "\n";
    write_file(history(), text);
    const std::string gone = std::to_string(gone_pid());
    const std::string live = std::to_string(::getpid());
    // The names carry the process id of the add that wrote them, and that decides whether they are
    // removed. The third one holds another second than the fixed clock's, so the cleanup cannot
    // depend on the name of the copy being made now.
    const std::vector<std::string> abandoned = {
        ".history.jsonl.add-" + gone + ".tmp",
        ".players.json.add-" + gone + ".tmp",
        ".history.pre-roster.1700000000.jsonl.add-" + gone + ".tmp",
    };
    // Those of an add still running are its own business.
    const std::vector<std::string> running = {
        ".history.jsonl.add-" + live + ".tmp",
        ".players.json.add-" + live + ".tmp",
    };
    for (const auto& name : abandoned) {
        write_file(data_dir() / name, "half of it");
    }
    for (const auto& name : running) {
        write_file(data_dir() / name, "being written");
    }
    const CliOutcome r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"history.jsonl", "players.json",
                                     history_copy().filename().string()};
    want.insert(want.end(), running.begin(), running.end());
    std::ranges::sort(want);
    EXPECT_EQ(files(), want);
    EXPECT_EQ(read_file(history_copy()), text);
}

// A copy of the history shows under its name only once whole, whenever the
// add is killed; the next add clears what the killed one left.
TEST_F(PlayersCommand, KilledAddNeverLeavesAPartialCopy) {
    std::string text;
    // 48U << 20U is 50331648 bytes, or 48 MiB. The size makes copying and rewriting slow enough
    // for the polling loop below to catch the temporary file.
    while (text.size() < (48U << 20U)) {
        text += run_line("a song with a long enough title to fill the history quickly") + "\n";
    }
    struct Case {
        std::string name;
        std::string kill_on; // the kill comes once a name holding this appears
    };
    const std::vector<Case> cases = {
        {"while copying", "pre-roster"},
        {"while writing the claimed history", ".history.jsonl.add-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        std::vector<std::string> env_store;
        for (char** e = environ; *e != nullptr; ++e) {
            // The inherited HOME is dropped, not just followed by a second one, so the child finds
            // a single value and works in the temporary folder.
            if (std::string_view(*e).rfind("HOME=", 0) != 0) {
                env_store.emplace_back(*e);
            }
        }
        env_store.push_back("HOME=" + home_.path().string());
        // These pointers lead into the strings of `env_store`, so that vector must not grow or
        // change once they are taken. The null pointer ends the list, as posix_spawn requires.
        std::vector<char*> envp;
        for (std::string& e : env_store) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = TAVELARK_CLI_PATH;
        std::string players = "players";
        std::string add = "--add";
        std::string name = "Ann";
        char* argv[] = {program.data(), players.data(), add.data(), name.data(), nullptr};
        // On a loaded machine the add can finish before this loop sees its
        // file; it then starts again from the same history, a few times.
        int status = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            fs::remove_all(data_dir());
            write_file(history(), text);
            pid_t child = 0;
            ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()),
                      0);
            bool ended = false;
            while (!ended) {
                // With WNOHANG the call returns 0 while the child runs and its id once it has
                // ended, so the loop goes back to looking at the folder without blocking.
                if (::waitpid(child, &status, WNOHANG) == child) {
                    ended = true;
                    break;
                }
                // The add creates and renames files while this loop reads the folder. The
                // error_code forms turn a failure into an early end of this pass instead of an
                // exception, and the outer loop tries again.
                std::error_code ec;
                for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end;
                     it.increment(ec)) {
                    if (it->path().filename().string().find(c.kill_on) != std::string::npos) {
                        ::kill(child, SIGKILL);
                        // The child may have exited just before the signal. The status collected
                        // here tells the two apart: WIFSIGNALED is false for a normal exit, and
                        // the attempt is repeated.
                        ASSERT_EQ(::waitpid(child, &status, 0), child);
                        ended = true;
                        break;
                    }
                }
            }
            if (WIFSIGNALED(status)) {
                break;
            }
        }
        if (!WIFSIGNALED(status)) {
            ADD_FAILURE() << "the add ended before it could be killed";
        }
        for (const std::string& file : files()) {
            // Temporary names start with a dot and so fall outside this check. A kill during
            // copying may leave no finished copy at all, which is fine; one that is there must
            // have the full length.
            if (file.starts_with("history.pre-roster.")) {
                EXPECT_EQ(fs::file_size(data_dir() / file), text.size()) << file;
            }
        }
        const CliOutcome r = run({"--add", "Bo"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& file : files()) {
            EXPECT_EQ(file.find(".add-"), std::string::npos) << file << " left behind";
        }
    }
}

// Another writer of the data folder (a sync, another add) holding it keeps
// the add waiting its whole time, then out with nothing written; once it is
// gone the add goes ahead. The clock only moves with the add's own pauses.
TEST_F(PlayersCommand, WaitsForAnotherWriterOfTheDataFolderThenRefusesWritingNothing) {
    const std::string text = run_line("free") + "\n";
    write_file(history(), text);
    // Kept in an optional so that the test can let go of the folder half-way through with reset().
    std::optional<core::DataFolderLock> other(hold_data_folder(data_dir()));

    StillClock still;
    World world;
    world.data_dir = data_dir();
    world.now_ms = now_ms;
    world.monotonic = still.clock();
    world.sleep = still.sleep();
    const CliOutcome r = run_in_process({"players", "--add", "Ann"}, world);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "waiting for the data folder (another tavelark-cli is writing it)\n"
                     "the data folder is busy (another tavelark-cli is writing it)\n");
    // The limit is at least 30 seconds on the still clock. Its sleep only moves the reading
    // forward, so the test does not spend that time.
    EXPECT_GE(still.now, std::chrono::nanoseconds(std::chrono::seconds(30)));
    EXPECT_EQ(files(), std::vector<std::string>{"history.jsonl"});
    EXPECT_EQ(read_file(history()), text);

    other.reset();
    const CliOutcome later = run_in_process({"players", "--add", "Ann"}, world);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(roster().players.size(), 1U);
}

// A record of a stopped add that a power cut left empty or torn never
// locks the roster: the files it names say the add never took effect, and
// the next add goes ahead.
TEST_F(PlayersCommand, ARecordLeftEmptyOrTornNeverLocksTheRoster) {
    const std::string text = run_line("free") + "\n";
    ProcessOptions options;
    options.env["HOME"] = home_.path().string();
    // One record is empty and the other, `{"id":17408`, breaks off before its closing brace. In
    // both cases the add must finish as a first add does: the run goes to Ann and the record is
    // gone.
    for (const std::string& record : {std::string(), std::string(R"({"id":17408)")}) {
        SCOPED_TRACE("record: " + record);
        fs::remove_all(data_dir());
        write_file(history(), text);
        write_file(data_dir() / "players.adding.json", record);
        const ProcessResult r =
            run_process(TAVELARK_CLI_PATH, {"players", "--add", "Ann"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(roster().players.size(), 1U);
        const auto runs = core::parse_log(read_file(history()));
        ASSERT_EQ(runs.size(), 1U);
        EXPECT_EQ(runs[0].player, roster().players[0].id);
        EXPECT_FALSE(fs::exists(data_dir() / "players.adding.json"));
    }
}

// An empty record of an add proves no add: taking the folder removes it
// and credits nobody's runs to nobody, even where the roster has one
// adopted player; the add asked for goes ahead on its own.
TEST_F(PlayersCommand, AnEmptyRecordCreditsNoRuns) {
    write_file(roster_file(), R"({"players":[{"id":3,"name":"Ann","created_ms":0,"colour":0}],)"
                              R"("next_id":4,"adopted":true})");
    std::string runs;
    for (int i = 0; i < 8; ++i) {
        runs += run_line("free") + "\n";
    }
    write_file(history(), runs);
    write_file(data_dir() / "players.adding.json", "");
    const CliOutcome r = run({"--add", "Bo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("added Bo (id ")) << r.out;
    EXPECT_EQ(read_file(history()), runs);
    EXPECT_EQ(files(), (std::vector<std::string>{"history.jsonl", "players.json"}));
}

// What stands where the add's record or its files go is said: an entry that
// is no record, and a data folder the add may not write in, named.
TEST_F(PlayersCommand, SaysWhatKeepsAnAddFromTheDataFolder) {
    write_file(history(), run_line("free") + "\n");
    // The link's target does not exist, yet the message speaks of a symbolic link and not of a
    // missing file: the entry itself is examined, not what it points to.
    fs::create_symlink("gone.json", data_dir() / "players.adding.json");
    CliOutcome r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "a player's add that was stopped half-way cannot be settled: cannot read `" +
                         (data_dir() / "players.adding.json").string() +
                         "`: it is a symbolic link, not a regular file\n");
    // Removed so that the second half meets only the sealed folder, and before the sealing, after
    // which no entry could be deleted.
    fs::remove(data_dir() / "players.adding.json");

    const Immutable sealed(data_dir());
    if (!sealed.held()) {
        GTEST_SKIP() << "the file system here cannot seal a folder";
    }
    r = run({"--add", "Ann"});
    EXPECT_EQ(r.status, 2);
    // Only the start of the message is compared; the system's reason after the colon is left open.
    EXPECT_TRUE(r.err.starts_with("cannot add `Ann`: cannot write in the folder `" +
                                  data_dir().string() + "`: "))
        << r.err;
}

// Adds started together each wait their turn: every one is in the roster.
TEST_F(PlayersCommand, AddsRunAtOnceAllReachTheRoster) {
    write_file(history(), run_line("free") + "\n");
    ProcessOptions options;
    options.env["HOME"] = home_.path().string();
    constexpr int adds = 8;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates; no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    std::vector<ProcessResult> results(adds);
    {
        std::vector<std::thread> running;
        for (int i = 0; i < adds; ++i) {
            running.emplace_back([&, i] {
                results[static_cast<std::size_t>(i)] = run_process(
                    TAVELARK_CLI_PATH, {"players", "--add", "P" + std::to_string(i)}, options);
            });
        }
        for (std::thread& add : running) {
            add.join();
        }
    }
    for (const ProcessResult& r : results) {
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const core::Roster after = roster();
    EXPECT_EQ(after.players.size(), static_cast<std::size_t>(adds));
    // The first of them adopted the run, once.
    const auto runs = core::parse_log(read_file(history()));
    ASSERT_EQ(runs.size(), 1U);
    // Which of the eight gets the run depends on who takes the folder first, so the test asks only
    // that it has an owner.
    EXPECT_TRUE(runs[0].player.has_value());
}

// An add killed at any write or rename, then run again a second later,
// ends with the earlier runs credited to the new player and one copy of
// the history, whichever second the killed add named its copy after, and
// nothing of the killed add left beside the files.
TEST_F(PlayersCommand, AnAddKilledAnywhereEndsCreditingTheRunsWhenRunAgain) {
    if (const std::string why = write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += run_line("song " + std::to_string(i)) + "\n";
    }
    ProcessOptions options;
    options.env["HOME"] = home_.path().string();
    const std::vector<std::string> args = {"players", "--add", "Ann"};
    const auto fresh = [&] {
        fs::remove_all(data_dir());
        write_file(history(), text);
    };
    fresh();
    // The empty kill point lets this run finish. Its counts of writes and renames then supply the
    // places at which the later runs are killed.
    const WriteKillRun clean = run_under_write_kill(TAVELARK_CLI_PATH, args, {}, options);
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    std::vector<KillAt> points;
    for (const std::uint64_t n : kill_points(clean.counts->writes)) {
        points.push_back({.write = n});
    }
    for (const std::uint64_t n : kill_points(clean.counts->renames)) {
        points.push_back({.rename = n});
    }
    // Guards against a loop that passes because it had hardly anything to try.
    ASSERT_GE(points.size(), 3U);
    for (const KillAt& at : points) {
        SCOPED_TRACE(at.write ? "write " + std::to_string(*at.write)
                              : "rename " + std::to_string(*at.rename));
        fresh();
        const WriteKillRun killed = run_under_write_kill(TAVELARK_CLI_PATH, args, at, options);
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;

        // Shifting the clock by one second gives this add a different copy name from the killed
        // one's. A second copy made without regard to the first would therefore show up in the
        // count below.
        const ProcessResult again =
            run_under_write_kill(TAVELARK_CLI_PATH, args, {}, options, std::chrono::seconds(1))
                .process;
        EXPECT_EQ(again.status, 0) << again.err;
        const core::Roster after = roster();
        ASSERT_EQ(after.players.size(), 1U);
        EXPECT_TRUE(after.adopted);
        // Only the end is fixed, because the lines before it depend on how far the killed add got.
        EXPECT_TRUE(
            again.out.ends_with("added Ann (id " + std::to_string(after.players[0].id) + ")\n"))
            << again.out;
        const auto runs = core::parse_log(read_file(history()));
        ASSERT_EQ(runs.size(), 3U);
        for (const core::PlayEntry& run : runs) {
            EXPECT_EQ(run.player, after.players[0].id);
        }
        std::size_t copies = 0;
        for (const std::string& file : files()) {
            if (file != "history.jsonl" && file != "players.json") {
                EXPECT_TRUE(file.starts_with("history.pre-roster.")) << file << " left behind";
                // The copy has to match the original history even when the kill came after the
                // runs were credited, so it cannot have been taken from the rewritten file.
                EXPECT_EQ(read_file(data_dir() / file), text) << file;
                ++copies;
            }
        }
        EXPECT_EQ(copies, 1U);
    }
}

} // namespace
} // namespace tavelark::test
