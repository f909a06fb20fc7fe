/*
 * Checks how a player's career, meaning the roster in `players.json` and the runs in
 * `history.jsonl`, is read from a data folder and changed by adding a player. The loading tests
 * come first, then the file helpers an add relies on (temporary names, whole writes, the sweep of
 * leftovers), then the add itself and the settling of an add that was stopped. Most tests walk a
 * table of cases and give each case a fresh temporary folder, so files and permissions do not
 * carry over between them. Files are built with the program's own `render_roster` and
 * `render_entry`, and an add is judged both by its answer and by what the folder holds afterwards.
 */
#include "core/career.hpp"

#include "core/history.hpp"
#include "core/os_error.hpp"
#include "core/player.hpp"
#include "support/data_folder.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(CareerPaths, NameTheFilesInTheGivenDataFolder) {
    EXPECT_EQ(roster_path("/data"), fs::path("/data/players.json"));
    EXPECT_EQ(history_path("/data"), fs::path("/data/history.jsonl"));
}

// Only a missing roster is no players: one that is there but does not
// read says why, so that nobody takes it for an empty roster and adds a
// first player over the game's own.
TEST(LoadRoster, ReadsTheRosterOrSaysWhyItCannot) {
    // Rendering a real roster keeps the good case in step with the format the program writes, and
    // gives the cut case bytes that were valid up to the cut.
    Roster one;
    ASSERT_TRUE(one.add("Ann", 1700000000000));
    const std::string whole = render_roster(one);
    const std::string cut = whole.substr(0, whole.size() / 2);
    struct Case {
        std::string name;
        // An absent value and an empty string are different cases: the first leaves no file and
        // expects no error, the second writes a file of zero bytes and expects a parse error.
        std::optional<std::string> file; // none: no file
        bool folder = false;             // a folder in the file's place
        std::size_t players;
        std::string error; // the message, "" for none
    };
    // The expected text for the cut roster is asked of `parse_roster` itself, because the place
    // where reading stops depends on the rendered bytes. The last case is one byte over: 16777216
    // + 1 = 16777217 spaces, and it has to be refused for its size, not as bad JSON.
    const std::vector<Case> cases = {
        {"a roster", whole, false, 1, ""},
        {"no file", std::nullopt, false, 0, ""},
        {"not UTF-8", "{\"players\":[\xff]}", false, 0,
         "cannot read the roster at {}: stream did not contain valid UTF-8"},
        // The reader's own words, where it stopped.
        {"cut in half", cut, false, 0,
         "cannot read the roster at {}: " + parse_roster(cut).error().message()},
        {"empty", "", false, 0,
         "cannot read the roster at {}: EOF while parsing a value at line 1 column 0"},
        {"a folder", std::nullopt, true, 0,
         "cannot read the roster at {}: Is a directory (os error 21)"},
        {"past the limit", std::string(roster_size_limit + 1, ' '), false, 0,
         "cannot read the roster at {}: the file is 16777217 bytes, larger than the 16777216 "
         "byte limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "players.json";
        if (c.file) {
            test::write_file(file, *c.file);
        }
        // Folder cases leave `file` unset, so the name is still free when the directory is made.
        if (c.folder) {
            fs::create_directory(file);
        }
        const LoadedRoster loaded = load_roster(dir.path());
        // Fatal on purpose: the index into `players` below is valid only when the count is right.
        ASSERT_EQ(loaded.roster.players.size(), c.players);
        if (c.players == 1) {
            EXPECT_EQ(loaded.roster.players[0].name, "Ann");
        }
        std::string want = c.error;
        // The temporary folder does not exist yet when the table is built, so `{}` holds the place
        // of the file's path. A message without it is compared as it stands.
        if (const auto at = want.find("{}"); at != std::string::npos) {
            want.replace(at, 2, file.string());
        }
        // No error compares as the empty string, so a case that expects "" also fails when an
        // error is reported.
        EXPECT_EQ(loaded.error ? loaded.error->message() : "", want);
    }
}

TEST(LoadHistory, ReadsTheRunsInFileOrderOrNoneAndSaysWhyNone) {
    PlayEntry first;
    first.title = "First";
    PlayEntry second;
    second.title = "Second";
    // The middle line is not an entry. The first case expects both titles around it and no error,
    // so a bad line is passed over without ending the read or being reported.
    const std::string text = render_entry(first) + "\nnot a run\n" + render_entry(second) + "\n";
    struct Case {
        std::string name;
        std::optional<std::string> file; // none: no file
        bool folder = false;             // a folder in the file's place
        std::vector<std::string> titles;
        std::string error; // the message, "" for none
    };
    // Bad text is treated differently from a bad line: the `\xff` case starts with the same two
    // good runs, yet expects no titles at all, because one byte that is not UTF-8 gives up the
    // whole file.
    const std::vector<Case> cases = {
        {"a history", text, false, {"First", "Second"}, ""},
        // A fresh installation has no history: nothing to say.
        {"no file", std::nullopt, false, {}, ""},
        {"one byte that is not UTF-8",
         text + "\xff\n",
         false,
         {},
         "cannot read the history at {}: stream did not contain valid UTF-8"},
        {"a folder",
         std::nullopt,
         true,
         {},
         "cannot read the history at {}: Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "history.jsonl";
        if (c.file) {
            test::write_file(file, *c.file);
        }
        if (c.folder) {
            fs::create_directory(file);
        }
        const LoadedHistory loaded = load_history(dir.path());
        // Comparing the titles as a vector checks the order of the runs as well as which ones were
        // read.
        std::vector<std::string> titles;
        for (const PlayEntry& run : loaded.runs) {
            titles.push_back(run.title);
        }
        EXPECT_EQ(titles, c.titles);
        std::string want = c.error;
        if (const auto at = want.find("{}"); at != std::string::npos) {
            want.replace(at, 2, file.string());
        }
        EXPECT_EQ(loaded.error ? loaded.error->message() : "", want);
    }
}

// The two files are loaded independently: an unreadable history sets `history.error` and leaves
// the roster's player in place.
TEST(LoadCareer, ReadsBothFilesOfTheDataFolderOrNothingWithoutOne) {
    Roster one;
    ASSERT_TRUE(one.add("Ann", 1700000000000));
    PlayEntry run;
    run.title = "First";
    struct Case {
        std::string name;
        bool data_dir;
        std::optional<std::string> history; // none: no file
        std::size_t players;
        std::vector<std::string> titles;
        bool error;
    };
    // In the last case both files are written, but `load_career` is given no folder. It must
    // answer with an empty career and no error, since having no folder is not a failed read.
    const std::vector<Case> cases = {
        {"both files", true, render_entry(run) + "\n", 1, {"First"}, false},
        {"a roster and no history", true, std::nullopt, 1, {}, false},
        // The roster still counts when the runs cannot be read.
        {"a history that is not UTF-8", true, "\xff\n", 1, {}, true},
        {"no data folder", false, render_entry(run) + "\n", 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::write_file(dir / "players.json", render_roster(one));
        if (c.history) {
            test::write_file(dir / "history.jsonl", *c.history);
        }
        // The test passes `nullopt` rather than an empty path, so "no data folder" stays distinct
        // from a folder that happens to have no files.
        const Career career =
            load_career(c.data_dir ? std::optional<fs::path>(dir.path()) : std::nullopt);
        EXPECT_EQ(career.roster.players.size(), c.players);
        std::vector<std::string> titles;
        for (const PlayEntry& each : career.history.runs) {
            titles.push_back(each.title);
        }
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(career.history.error.has_value(), c.error);
    }
}

// The id of a process that has ended and been waited for.
pid_t gone_pid() {
    // The child leaves through `_exit`, which skips the exit handlers and the flushing of stdio
    // buffers it inherited from the test runner.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // The status is not looked at. The wait matters because an ended child keeps its process id
    // until it is waited for, and until then it would still count as an existing process.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Names of the direct entries only, hidden ones included, so a temporary file left behind shows up
// in the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order. Sorting lets callers compare with a fixed list.
    std::ranges::sort(names);
    return names;
}

// The name is a dot, the target's file name, `.add-`, the process id and `.tmp`, in the target's
// own folder. A target without a folder gives a temporary without one. The sweep of abandoned
// files depends on this pattern to find the id again.
TEST(AddTemporary, IsAHiddenNameBesideTheTargetCarryingTheProcessId) {
    EXPECT_EQ(add_temporary("/data/players.json", 42), fs::path("/data/.players.json.add-42.tmp"));
    EXPECT_EQ(add_temporary("history.pre-roster.17.jsonl", 7),
              fs::path(".history.pre-roster.17.jsonl.add-7.tmp"));
}

TEST(WriteNewWhole, PutsTheWholeTextUnderANameThatIsFreeAndNeverOverAnother) {
    TempDir dir;
    const fs::path target = dir / "history.pre-roster.17.jsonl";
    ASSERT_TRUE(write_new_whole(target, "all of it\n", 42));
    EXPECT_EQ(test::read_file(target), "all of it\n");
    // Only the target is left, so the temporary name used on the way is gone after a success.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"history.pre-roster.17.jsonl"});

    // The same process id and the same target: the second call must fail on the target's name,
    // report the target rather than the temporary, keep the first text and leave no temporary
    // behind.
    const auto again = write_new_whole(target, "other", 42);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, OsError::Kind::Exists);
    EXPECT_EQ(again.error().path, target);
    EXPECT_EQ(test::read_file(target), "all of it\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"history.pre-roster.17.jsonl"});

    // The parent folder is not made on the way; its absence comes back as `NotFound`.
    const auto nowhere = write_new_whole(dir / "missing" / "copy.jsonl", "x", 42);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, OsError::Kind::NotFound);
}

TEST(RemoveAbandonedAddTemporaries, RemovesOnlyTheFilesOfAddsWhoseProcessIsGone) {
    // One id that no longer belongs to a process and one that does, the test's own. The same file
    // names are tried with both, so the id alone decides between removed and kept.
    const std::string gone = std::to_string(gone_pid());
    const std::string live = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    // A name must match in full to be removed: leading dot, one of the add's targets, a positive
    // process id, and `.tmp` at the very end. The `x` case fails because a copy's name carries
    // digits there, and 0 and -1 fail because neither is the id of a single process.
    const std::vector<Case> cases = {
        {".players.json.add-" + gone + ".tmp", true},
        {".history.jsonl.add-" + gone + ".tmp", true},
        {".history.pre-roster.1740800000.jsonl.add-" + gone + ".tmp", true},
        {".players.adding.json.add-" + gone + ".tmp", true},
        // A running add's files.
        {".players.json.add-" + live + ".tmp", false},
        {".history.jsonl.add-" + live + ".tmp", false},
        // Names an add never gives.
        {".notes.txt.add-" + gone + ".tmp", false},
        {".history.pre-roster.x.jsonl.add-" + gone + ".tmp", false},
        {".players.json.add-.tmp", false},
        {".players.json.add-0.tmp", false},
        {".players.json.add--1.tmp", false},
        {".players.json.add-" + gone + ".tmp.keep", false},
        {"players.json.add-" + gone + ".tmp", false},
        {".chart.json.tmp-" + gone, false},
        {"players.json", false},
        {"history.jsonl", false},
    };
    // All the cases share one folder, so a single sweep has to tell them apart.
    TempDir dir;
    std::vector<std::string> kept;
    for (const Case& c : cases) {
        test::write_file(dir / c.name, "x");
        if (!c.removed) {
            kept.push_back(c.name);
        }
    }
    // Sorted to match the order `names_in` returns.
    std::ranges::sort(kept);
    remove_abandoned_add_temporaries(dir.path());
    EXPECT_EQ(names_in(dir.path()), kept);
    // A data folder that is not there is no matter.
    remove_abandoned_add_temporaries(dir / "missing");
}

// Every file under `dir` by name, with its bytes ("<folder>" for a folder).
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    // Keys are paths relative to `dir`, so entries in subfolders are covered too and two snapshots
    // can be compared directly.
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        contents[fs::relative(entry.path(), dir).string()] =
            entry.is_directory() ? "<folder>" : test::read_file(entry.path());
    }
    return contents;
}

TEST(AddPlayer, RefusesWithTheKindAndMessageAndLeavesTheFolderAsItWas) {
    // Milliseconds, while the copy of the history is named by whole seconds: 1'740'800'000'250 /
    // 1000 gives 1740800000, the number in `history.pre-roster.1740800000.jsonl` below.
    constexpr std::uint64_t now_ms = 1'740'800'000'250;
    // The process id passed to `add_player` also goes into its temporary names, so a case can
    // block the exact name the add will use.
    const std::int64_t pid = ::getpid();
    // A default entry credits no player. Such a run is what the first player adopts, and so what
    // makes the add copy and rewrite the history.
    const std::string free_run = render_entry(PlayEntry{}) + "\n";
    using Kind = AddPlayerError::Kind;
    struct Case {
        std::string name;
        // Sets up the folder before the add. It is left empty by cases that need no files, and is
        // tested before the call because calling an empty `std::function` throws.
        std::function<void(const fs::path& dir)> make;
        bool has_data_dir = true;
        std::string player = "Ann";
        Kind kind;
        std::string message; // "{}" stands for the data folder
    };
    const std::vector<Case> cases = {
        // Without a folder the name is still judged before the add gives up.
        {"blank name and no data folder", {}, false, " ", Kind::Refused, "a name cannot be blank"},
        {"no data folder",
         {},
         false,
         "Ann",
         Kind::NoDataDirectory,
         "no data directory on this platform"},
        {"a folder in the roster's place",
         [](const fs::path& dir) { fs::create_directory(dir / "players.json"); }, true, "Ann",
         Kind::RosterUnreadable, "cannot read `{}/players.json`: Is a directory (os error 21)"},
        {"a roster that is not one",
         [](const fs::path& dir) { test::write_file(dir / "players.json", "[]"); }, true, "Ann",
         Kind::NotARoster,
         "cannot read `{}/players.json`: invalid length 0, expected struct Roster with 4 "
         "elements at line 1 column 2"},
        {"a history that is not text when adopting",
         [](const fs::path& dir) { test::write_file(dir / "history.jsonl", "\xff\n"); }, true,
         "Ann", Kind::HistoryUnreadable,
         "cannot read `{}/history.jsonl`: stream did not contain valid UTF-8"},
        {"an earlier copy under the copy's name",
         [&](const fs::path& dir) {
             // Both files are needed: without a history to adopt there is no copy to make, and so
             // no clash with the older one.
             test::write_file(dir / "history.jsonl", free_run);
             test::write_file(dir / "history.pre-roster.1740800000.jsonl", "older");
         },
         true, "Ann", Kind::CopyExists, "`{}/history.pre-roster.1740800000.jsonl` already exists"},
        {"a folder in the place of the roster's temporary file",
         [&](const fs::path& dir) {
             // The folder carries the id of this running process, so it is not taken for the
             // leftover of a dead add. It is still there when the add comes to open its temporary.
             fs::create_directory(dir / (".players.json.add-" + std::to_string(pid) + ".tmp"));
         },
         true, "Ann", Kind::WriteFailed, "Is a directory (os error 21)"},
        // Refused also for the superuser, before anything is written.
        {"a roster made read-only",
         [](const fs::path& dir) {
             test::write_file(dir / "players.json", render_roster(Roster{}));
             // Only the write bits go: the file can still be read, by the add and by
             // `contents_of`. Replacing a file by a rename needs write permission on the folder,
             // not on the file, so the refusal has to come from looking at the file itself.
             fs::permissions(dir / "players.json", fs::perms::owner_read);
         },
         true, "Ann", Kind::NotWritable,
         "cannot write `{}/players.json`: Permission denied (os error 13)"},
        // Named, and refused before the history is copied.
        {"a history made read-only when adopting",
         [&](const fs::path& dir) {
             test::write_file(dir / "history.jsonl", free_run);
             fs::permissions(dir / "history.jsonl", fs::perms::owner_read);
         },
         true, "Ann", Kind::NotWritable,
         "cannot write `{}/history.jsonl`: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.make) {
            c.make(dir.path());
        }
        // Taken after the setup and before the folder is held, so anything left behind by the
        // holding, the temporaries or the copy would make the last comparison fail.
        const auto before = contents_of(dir.path());
        // Without a folder there is nothing to hold, and the separate function returns just the
        // error. Wrapping it in `std::unexpected` gives both branches the same result type.
        const auto added =
            c.has_data_dir ? add_player(test::hold_data_folder(dir.path()), c.player, now_ms, pid)
                           : std::unexpected(add_player_without_data_folder(c.player, now_ms));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().kind, c.kind);
        std::string want = c.message;
        if (const auto at = want.find("{}"); at != std::string::npos) {
            want.replace(at, 2, dir.path().string());
        }
        EXPECT_EQ(added.error().message(), want);
        EXPECT_EQ(contents_of(dir.path()), before);
    }
}

TEST(AddPlayer, ReadsTheHistoryOnlyWhenTheFirstPlayerAdoptsIt) {
    TempDir dir;
    Roster roster;
    // This flag, not the number of players, says that the history has been dealt with. The roster
    // is still empty here, yet Ann must not be treated as the adopting player.
    roster.adopted = true;
    test::write_file(dir / "players.json", render_roster(roster));
    // The same bytes give `HistoryUnreadable` in the table above when the history is adopted. Here
    // the add succeeds, which shows that it did not read them.
    test::write_file(dir / "history.jsonl", "\xff\n");
    const auto added =
        add_player(test::hold_data_folder(dir.path()), "Ann", 1'740'800'000'250, ::getpid());
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_FALSE(added->history_copy);
    EXPECT_EQ(added->claimed, 0U);
    EXPECT_EQ(test::read_file(dir / "history.jsonl"), "\xff\n");
    EXPECT_EQ(load_roster(dir.path()).roster.players.size(), 1U);
}

TEST(AddPlayer, KeepsThePermissionBitsOfTheRosterAndTheHistory) {
    TempDir dir;
    test::write_file(dir / "players.json", render_roster(Roster{}));
    test::write_file(dir / "history.jsonl", render_entry(PlayEntry{}) + "\n");
    // The two modes differ, 0600 and 0640, so mixing them up would be noticed. Both also differ
    // from the 0644 that new files commonly get, so a replacement that did not carry the old bits
    // over would fail.
    const fs::perms roster_mode = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms history_mode = roster_mode | fs::perms::group_read;
    fs::permissions(dir / "players.json", roster_mode);
    fs::permissions(dir / "history.jsonl", history_mode);
    const auto added =
        add_player(test::hold_data_folder(dir.path()), "Ann", 1'740'800'000'250, ::getpid());
    ASSERT_TRUE(added) << added.error().message();
    // A roster file with no players in it does not prevent adoption: the one free run is claimed,
    // which makes the add replace both files and write a copy.
    EXPECT_EQ(added->claimed, 1U);
    EXPECT_EQ(fs::status(dir / "players.json").permissions(), roster_mode);
    EXPECT_EQ(fs::status(dir / "history.jsonl").permissions(), history_mode);
    // The copy of the log is as private as the log.
    ASSERT_TRUE(added->history_copy);
    EXPECT_EQ(fs::status(*added->history_copy).permissions(), history_mode);
}

// A history just under its limit that the claim would push past it is
// refused before anything is copied or written: every later read would
// refuse the career.
TEST(AddPlayer, RefusesAHistoryTheClaimWouldPushPastItsLimit) {
    TempDir dir;
    const std::string entry = render_entry(PlayEntry{}) + "\n";
    std::string history;
    // Fills with whole entries until one more would not fit. The runs credit nobody, so a claim
    // has to write a player into each of them and makes the file longer.
    while (history.size() + entry.size() <= history_size_limit) {
        history += entry;
    }
    // Blank lines bring the file to exactly the limit. That size can still be read: the expected
    // refusal is `WouldPassLimit`, not `HistoryUnreadable`, so the add gets as far as working out
    // the claimed size.
    history.append(history_size_limit - history.size(), '\n');
    ASSERT_EQ(history.size(), history_size_limit);
    test::write_file(dir / "history.jsonl", history);
    const auto added =
        add_player(test::hold_data_folder(dir.path()), "Ann", 1'740'800'000'250, ::getpid());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, AddPlayerError::Kind::WouldPassLimit);
    // The size in the middle of the message depends on how long the player's id is in each claimed
    // run, so only the text around it is fixed.
    EXPECT_TRUE(added.error().message().starts_with(
        fmt::format("`{}` would be ", (dir / "history.jsonl").string())))
        << added.error().message();
    EXPECT_TRUE(added.error().message().ends_with(
        fmt::format(" bytes, larger than the {} byte limit", history_size_limit)));
    // A single name means no roster, no copy, no record and no temporary was left.
    std::vector<std::string> names;
    for (const auto& entry_in : fs::directory_iterator(dir.path())) {
        names.push_back(entry_in.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"history.jsonl"});
    EXPECT_EQ(fs::file_size(dir / "history.jsonl"), history_size_limit);
}

// A later player's add is held to the roster's limit as the first one is:
// past it every later read would refuse the roster.
TEST(AddPlayer, RefusesARosterTheAddWouldPushPastItsLimit) {
    TempDir dir;
    Roster roster;
    ASSERT_TRUE(roster.add("Ann", 1'740'800'000'000));
    roster.adopted = true;
    // The size with the short name, from which the padding is worked out. Each added `n` is one
    // byte, so the text ends at bare + (limit - bare - 8) = limit - 8. Eight bytes cannot hold
    // another player, whose `"name":"Bo"` alone takes eleven.
    const std::size_t bare = render_roster(roster).size();
    // A roster of the game's with a long name, a few bytes under the limit.
    roster.players[0].name.append(roster_size_limit - bare - 8, 'n');
    const std::string text = render_roster(roster);
    // Guards the arithmetic: a roster already past the limit would be refused on reading, and the
    // test would no longer reach the check on the new size.
    ASSERT_LE(text.size(), roster_size_limit);
    test::write_file(dir / "players.json", text);
    const auto added =
        add_player(test::hold_data_folder(dir.path()), "Bo", 1'740'800'000'250, ::getpid());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, AddPlayerError::Kind::WouldPassLimit);
    EXPECT_EQ(added.error().path, dir / "players.json");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"players.json"});
    EXPECT_EQ(test::read_file(dir / "players.json"), text);
}

// What a kill between the roster's rename and the history's leaves: the
// roster names the new player and is adopted, the history still credits
// nobody, and the record says whose add it was. The next add credits the
// runs first, and the same add run again answers as the stopped one would
// have. A record whose roster never reached its place is dropped, and the
// add starts over, the history's copy of the same second kept as it is.
TEST(AddPlayer, CompletesAnAddThatAKillStoppedHalfWay) {
    constexpr std::uint64_t now_ms = 1'740'800'000'250;
    // Two runs that credit nobody, matching the `claimed` count of 2 in the record below.
    const std::string history = render_entry(PlayEntry{}) + "\n" + render_entry(PlayEntry{}) + "\n";
    // The name an add at `now_ms` gives its copy, so running the add again in the same second
    // meets a copy that is already there.
    const std::string copy = "history.pre-roster.1740800000.jsonl";
    struct Case {
        std::string name;
        bool roster_in_place;
        std::string player; // the name added on the next run
        std::size_t players;
    };
    const std::vector<Case> cases = {
        {"the same add again", true, "Ann", 1},
        {"the same add again, typed in another case", true, "  ANN ", 1},
        {"another player's add", true, "Bo", 2},
        {"the roster never in place", false, "Ann", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Roster roster;
        // Adding to a roster in memory yields the id that the stopped add would have given Ann.
        // The record has to carry the same one.
        const std::uint64_t ann = roster.add("Ann", now_ms).value();
        roster.adopted = true;
        if (c.roster_in_place) {
            test::write_file(dir / "players.json", render_roster(roster));
        }
        test::write_file(dir / "history.jsonl", history);
        test::write_file(dir / copy, history);
        // Writes by hand the record a stopped add leaves. The doubled braces are fmt's escape for
        // literal ones; the two single pairs take the id and the name of the copy.
        test::write_file(
            add_record_path(dir.path()),
            fmt::format(R"({{"id":{},"name":"Ann","claimed":2,"copy":"{}"}})", ann, copy));

        const auto added =
            add_player(test::hold_data_folder(dir.path()), c.player, now_ms, ::getpid());
        ASSERT_TRUE(added) << added.error().message();
        const Roster after = load_roster(dir.path()).roster;
        ASSERT_EQ(after.players.size(), c.players);
        // Holds in the last case as well, where no roster was on disk: adding Ann to an empty
        // roster at the same `now_ms` gives the same id again.
        EXPECT_EQ(after.players[0].id, ann);
        // One player means the call was taken as the stopped add itself, so it reports that add's
        // id, its two runs and its copy. `"  ANN "` counts as Ann: outer spaces and case do not
        // matter. Bo is a new player and claims 0, because both runs went to Ann before he was
        // added.
        if (c.players == 1) {
            EXPECT_EQ(added->id, ann);
            EXPECT_EQ(added->claimed, 2U);
            EXPECT_EQ(added->history_copy, dir / copy);
        } else {
            EXPECT_NE(added->id, ann);
            EXPECT_EQ(added->claimed, 0U);
        }
        // In all four cases both runs end with Ann, whichever name was typed.
        const LoadedHistory runs = load_history(dir.path());
        ASSERT_EQ(runs.runs.size(), 2U);
        for (const PlayEntry& run : runs.runs) {
            EXPECT_EQ(run.player, ann);
        }
        EXPECT_EQ(test::read_file(dir / copy), history);
        // The record is gone once the add is settled. Left in place, it would be weighed again the
        // next time the folder is taken.
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{"history.jsonl", copy, "players.json"}));
    }
}

// A record that does not read as one (empty, or torn) proves no add: it
// goes when the folder is taken, and no run is credited by it, even to the
// only player of an adopted roster. A whole record's player claims the
// runs of nobody only while the history is not yet the add's. The roster
// is never locked: the next add goes ahead.
TEST(SettleStoppedAdd, DecidesByTheFilesWhatARecordMeans) {
    constexpr std::uint64_t now_ms = 1'740'800'000'250;
    Roster roster;
    const std::uint64_t ann = roster.add("Ann", now_ms).value();
    roster.adopted = true;
    // With two players a record without an id gives no ground to pick one of them, so the runs
    // must stay with nobody.
    Roster two = roster;
    ASSERT_TRUE(two.add("Bo", now_ms));
    PlayEntry annes;
    annes.player = ann;
    const std::string free_run = render_entry(PlayEntry{}) + "\n";
    const std::string ann_run = render_entry(annes) + "\n";
    // A complete record. Its first nine characters, used as the torn one, are the six of `{"id":`
    // and three more, so the JSON breaks off before any other field.
    const std::string whole = fmt::format(
        R"({{"id":{},"name":"Ann","claimed":2,"copy":"history.pre-roster.1.jsonl"}})", ann);
    struct Case {
        std::string name;
        std::string record;
        std::optional<Roster> roster; // none: never in place
        std::string history;
        // The leftover temporary is what separates the two states: while it is there, the claimed
        // history has not been renamed into place; once it is gone, the history is already the
        // add's.
        bool staged; // the claimed history still beside the history
        std::map<std::string, std::size_t> runs_after; // by player name, "" for nobody
    };
    // Cy is the name added in each case. With no roster on disk Cy is the first player and adopts
    // both runs; with an adopted roster Cy claims nothing, so a credit to Ann can come only from
    // settling the record. In the last case the file holds two runs of Ann's and a later free one,
    // and the free one must not be swept up with them.
    const std::vector<Case> cases = {
        {"an empty record, the roster never in place",
         "",
         std::nullopt,
         free_run + free_run,
         true,
         {{"Cy", 2}}},
        {"an empty record, the history still staged",
         "",
         roster,
         free_run + free_run,
         true,
         {{"", 2}}},
        {"a torn record, the history still staged",
         whole.substr(0, 9),
         roster,
         free_run + free_run,
         true,
         {{"", 2}}},
        {"a whole record, the history still staged",
         whole,
         roster,
         free_run + free_run,
         true,
         {{"Ann", 2}}},
        {"a torn record, the history in place",
         whole.substr(0, 9),
         roster,
         ann_run + ann_run + free_run,
         false,
         {{"Ann", 2}, {"", 1}}},
        {"a record of no fields, a roster of two players",
         "{}",
         two,
         free_run + free_run,
         true,
         {{"", 2}}},
        // Runs that came to nobody after the add was done stay with nobody.
        {"a whole record, the history in place",
         whole,
         roster,
         ann_run + ann_run + free_run,
         false,
         {{"Ann", 2}, {"", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.roster) {
            test::write_file(dir / "players.json", render_roster(*c.roster));
        }
        test::write_file(dir / "history.jsonl", c.history);
        // The staged file holds one run while the history holds two. Ann's expected count of 2
        // therefore shows that the runs are claimed from the history itself, not by putting the
        // leftover in its place. The process id 999999999 is far above those Linux gives out, so
        // its owner counts as gone.
        if (c.staged) {
            PlayEntry claimed;
            claimed.player = ann;
            test::write_file(dir / ".history.jsonl.add-999999999.tmp", render_entry(claimed));
        }
        test::write_file(add_record_path(dir.path()), c.record);

        const auto added =
            add_player(test::hold_data_folder(dir.path()), "Cy", now_ms + 1000, ::getpid());
        ASSERT_TRUE(added) << added.error().message();
        // The record and the staged file go in every case, whether the record was believed or not.
        EXPECT_FALSE(fs::exists(add_record_path(dir.path())));
        EXPECT_FALSE(fs::exists(dir / ".history.jsonl.add-999999999.tmp"));
        const Roster after = load_roster(dir.path()).roster;
        std::map<std::string, std::size_t> runs_after;
        for (const PlayEntry& run : load_history(dir.path()).runs) {
            // Stays empty when the run credits none of the roster's players, which is how such
            // runs land under "" in the expected map.
            std::string name;
            for (const Player& player : after.players) {
                if (run.player == player.id) {
                    name = player.name;
                }
            }
            ++runs_after[name];
        }
        // Comparing the whole map also catches runs credited to a player the case does not
        // mention.
        EXPECT_EQ(runs_after, c.runs_after);
    }
}

// A record in the way that cannot be read at all, or that is no file the
// add writes, keeps the folder from being taken, and says what stands
// there: nothing can tell what the add had done.
TEST(SettleStoppedAdd, SaysWhatStandsWhereTheRecordCannotBeRead) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    // What stands at the path is judged by its own type. A link is refused without being followed,
    // even when it leads to a good record. The FIFO has no writer, so a plain blocking open for
    // reading would hang instead of reporting anything.
    const std::vector<Case> cases = {
        {"a folder", [](const fs::path& at) { fs::create_directory(at); },
         "it is a folder, not a regular file"},
        {"a dangling link", [](const fs::path& at) { fs::create_symlink("gone.json", at); },
         "it is a symbolic link, not a regular file"},
        {"a link to a whole record",
         [](const fs::path& at) {
             // The target is a complete record, so the link itself is the only possible ground for
             // the refusal.
             test::write_file(at.parent_path() / "elsewhere.json",
                              R"({"id":1,"name":"Ann","claimed":0,"copy":"c"})");
             fs::create_symlink("elsewhere.json", at);
         },
         "it is a symbolic link, not a regular file"},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(add_record_path(dir.path()));
        // Calls the lock directly because the failure to take the folder is what is being tested.
        // With a wait of zero, the answer must come on the first attempt.
        const auto held = lock_data_folder(dir.path(), std::chrono::milliseconds(0),
                                           test::steady_clock(), test::thread_sleep(), ::getpid());
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().kind, FolderLockError::Kind::StoppedAdd);
        EXPECT_EQ(held.error().message(),
                  fmt::format("a player's add that was stopped half-way cannot be settled: cannot "
                              "read `{}`: {}",
                              add_record_path(dir.path()).string(), c.reason));
        // Left for the user to look at.
        EXPECT_TRUE(fs::exists(fs::symlink_status(add_record_path(dir.path()))));
    }
}

TEST(AddPlayerError, SaysWhenTheRosterCouldNotBePutBack) {
    AddPlayerError error;
    error.kind = AddPlayerError::Kind::RosterNotPutBack;
    error.path = "/data/players.json";
    // The system error concerns the history while `path` names the roster. The message gives the
    // system's reason without the history's path, so the only path shown is that of the roster
    // that could not be restored.
    error.os = OsError::from_errno(EPERM, "/data/history.jsonl");
    error.name = "Ann";
    EXPECT_EQ(error.message(), "Operation not permitted (os error 1); the roster at "
                               "/data/players.json now names Ann but the history does not "
                               "credit them");
}

} // namespace
} // namespace tavelark::core
