// The sync command through the built program, on a local hub, with the
// programs it runs wrapped by the test's shims.

#include "cli/sync_fixtures.hpp"
#include "support/accountless.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"
#include "sync/files.hpp"
#include "sync/shims.hpp"
#include "telemetry/fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::sync::test {
namespace {

namespace fs = std::filesystem;
using tavelark::test::ProcessResult;
using tavelark::test::read_file;
using tavelark::test::write_file;

// The system clock in milliseconds since the epoch, the unit of the stamp in a new device's name.
// The test of that name takes one reading before the run and one after it and expects the stamp
// between them.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test plays up to three devices that share one local hub. `ok` runs a sync that has to
// succeed and returns its report; tests of a refusal call `sync` directly and check the status and
// the error text themselves.
class SyncCommand : public ::testing::Test, public SyncWorld {
protected:
    // Paths only: nothing here creates the folders, and a refused run is later checked by its data
    // folder still not existing. They are built from `dir`, which comes from the base class and so
    // exists before these members.
    fs::path a = dir / "a";
    fs::path b = dir / "b";
    fs::path c = dir / "c";

    // A sync that must succeed.
    std::string ok(const fs::path& data, const std::vector<std::string>& extra = {},
                   ShimRun run = {}) {
        const ProcessResult r = sync(data, extra, std::move(run));
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // stand in a function that returns a string. After a failure the caller still gets the
        // output and goes on.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // A device's first sync needs this, unless the test wants the run without a hub. Later syncs
    // can leave it out, since the hub is remembered in device.json.
    std::vector<std::string> hub_arg() const { return {"--hub", hub.string()}; }
};

// The run fails for want of a hub, yet it must already have written the device's name, and no
// shell, rsync or ssh may have been started.
TEST_F(SyncCommand, AFirstRunNamesTheDeviceBeforeTouchingTheHub) {
    struct Case {
        std::optional<std::string> host;
        std::string base;
    };
    // The base comes from the host name in lower case, with a dash for what cannot stand in a
    // device name: in "Mäc Box" both the umlaut and the space become one dash each, giving
    // "m-c-box". A missing or blank host name falls back to "device".
    const Case cases[] = {
        {"Media-Box", "media-box"},
        {std::nullopt, "device"},
        {"  ", "device"},
        {"Mäc Box", "m-c-box"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.base);
        // A device that has a name keeps it, so without this the second case would still find the
        // name made from "Media-Box".
        fs::remove_all(a);
        const std::int64_t before = wall_ms();
        const ProcessResult r = sync(a, {}, {.hostname = k.host});
        const std::int64_t after = wall_ms();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "sync: no hub yet — pass --hub (e.g. studio:tavelark-hub)\n");
        const auto config = parse_config(read_file(a / "sync" / "device.json"));
        ASSERT_TRUE(config) << config.error().message();
        // "<base>-<stamp in hexadecimal>"
        const std::string prefix = k.base + "-";
        ASSERT_TRUE(config->device.starts_with(prefix)) << config->device;
        const std::string hex = config->device.substr(prefix.size());
        // Must come before the conversion: std::stoll throws on text without digits and silently
        // stops at the first character it cannot read.
        ASSERT_TRUE(!hex.empty() && hex.find_first_not_of("0123456789abcdef") == std::string::npos)
            << config->device;
        const auto stamp = std::stoll(hex, nullptr, 16);
        // The stamp is the time of naming, so it has to lie between the two clock readings taken
        // around the run.
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(config->hub, std::nullopt);
        EXPECT_EQ(shims.count(last_tag, "sh") + shims.count(last_tag, "rsync") +
                      shims.count(last_tag, "ssh"),
                  0);
        EXPECT_EQ(tree(a).size(), 2U); // sync/ and sync/device.json
    }
    // Named once, the device keeps its name.
    const std::string name = parse_config(read_file(a / "sync" / "device.json"))->device;
    (void)sync(a, {}, {.hostname = "Other"});
    EXPECT_EQ(parse_config(read_file(a / "sync" / "device.json"))->device, name);
}

// The command line names no data folder and the child is started through run_as_accountless, so
// the program must give up before it writes anything or runs pgrep or hostname. The test is
// skipped where such a child cannot be started.
TEST_F(SyncCommand, WithoutAHomeFolderNeedsTheDataFolder) {
    if (const std::string why = tavelark::test::accountless_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The child is not the owner of these folders, so it goes by the permissions for others: read
    // and enter here, and writing too in `work`. That gives the later check its meaning: `work`
    // stays empty because the program wrote nothing, not because it was not allowed to.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(work, fs::perms::owner_all | fs::perms::others_all);
    if (const std::string why = tavelark::test::accountless_cannot_start(TAVELARK_CLI_PATH);
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    tavelark::test::ProcessOptions o = shims.options({}, work);
    const ProcessResult r = tavelark::test::run_as_accountless(TAVELARK_CLI_PATH, {"sync"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sync: no data directory on this platform\n");
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ(shims.count("run", "pgrep") + shims.count("run", "hostname"), 0);
}

// Two rounds are needed. In the first, alpha finds an empty hub and bravo takes what alpha
// published; in the second, alpha takes bravo's part and bravo finds no new history.
TEST_F(SyncCommand, TwoDevicesComeIntoStep) {
    fill_alpha(a);
    fill_bravo(b);
    name_device(a, "alpha");
    name_device(b, "bravo");
    (void)ok(a, hub_arg());
    (void)ok(b, hub_arg());
    (void)ok(a);
    const std::string last = ok(b);
    EXPECT_EQ(symmetric_parts(a), symmetric_parts(b));
    EXPECT_NE(last.find("\nfrom alpha:\n  history +0 (enriched 0), scores improved 0, "),
              std::string::npos)
        << last;
    // A finished sync leaves neither its lock on the hub nor its publishing folder on the device.
    EXPECT_FALSE(fs::exists(hub / "lock"));
    EXPECT_FALSE(fs::exists(a / "sync" / "publish"));
    expect_whole(a);
    expect_whole(b);
}

// Checks the whole report, line by line, for a device alone on the hub and for one that merges
// another's data.
TEST_F(SyncCommand, ReportsEachStepInOnePieceAtTheEnd) {
    fill_alpha(a);
    fill_bravo(b);
    name_device(a, "alpha");
    name_device(b, "bravo");
    const std::string first = ok(a, hub_arg());
    const std::string counts_a = "players 1 · history 1 · scores 1 · achievements 1 · sessions 2 "
                                 "· events 4 · library 1 files, 0.00 GB";
    // With no other device there is nothing to merge, so the counts before and after are the same
    // text.
    EXPECT_EQ(first, "device alpha · hub " + hub.string() + "\nbefore: " + counts_a +
                         "\nno other device on the hub yet\n"
                         "models: carried (existing files kept)\n"
                         "published: the track list (1 songs), no song files\n"
                         "after:  " +
                         counts_a + "\n");
    // Ann (5 here) was created after ann (9 on bravo): one player, 9.
    const std::string second = ok(b, hub_arg());
    // The counts must add up: one run from alpha makes the history 1 + 1 = 2, and one inserted
    // session with 3 events makes 2 + 1 = 3 sessions and 10 + 3 = 13 events. Players stays at 1
    // because the two are merged.
    EXPECT_EQ(second,
              "device bravo · hub " + hub.string() +
                  "\nbefore: players 1 · history 1 · scores 1 · achievements 2 · sessions 2 · "
                  "events 10 · library 1 files, 0.00 GB\n"
                  "from alpha:\n"
                  "  players: \"Ann\" exists on both devices; 5 merged into 9\n"
                  "  history +1 (enriched 0), scores improved 0, favourites 1 / stars 1, settings "
                  "taken []\n"
                  "  telemetry: 1 inserted, 0 replaced, 3 events\n"
                  "models: carried (existing files kept)\n"
                  "published: the track list (1 songs), no song files\n"
                  "after:  players 1 · history 2 · scores 1 · achievements 2 · sessions 3 · "
                  "events 13 · library 1 files, 0.00 GB\n");
}

// Bravo publishes first, so that the dry run has something to pull and report. Both trees are
// recorded after that and before the dry run.
TEST_F(SyncCommand, ADryRunPullsAndReportsAndChangesNothingElse) {
    fill_alpha(a);
    fill_bravo(b);
    name_device(a, "alpha");
    name_device(b, "bravo");
    (void)ok(b, hub_arg());
    const Tree hub_before = tree(hub);
    const Tree a_before = tree(a);
    const std::string out = ok(a, {"--hub", hub.string(), "--dry-run"});
    EXPECT_TRUE(out.starts_with("device alpha · hub " + hub.string() + "\nbefore: ")) << out;
    EXPECT_NE(out.find("\nfrom bravo:\n  players: "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(", settings taken [\"theme\"]\ndry run: nothing written\n")) << out;
    EXPECT_EQ(tree(hub), hub_before);
    Tree a_after = tree(a);
    // Takes out the pulled copies, the one thing a dry run may add. Each erase must find its
    // entry, which shows that the pull took place; whatever else differs fails the comparison
    // after the loop.
    for (const char* pulled :
         {"sync/remote", "sync/remote/bravo", "sync/remote/bravo/snapshot.json",
          "sync/remote/bravo/telemetry.db", "sync/remote/bravo/tracklist.csv"}) {
        EXPECT_EQ(a_after.erase(pulled), 1U) << pulled;
    }
    EXPECT_EQ(a_after, a_before);
    // The listings of the devices and of their files, and the pull of each
    // of bravo's three files run in its folder, were the only hub commands:
    // no lock was taken.
    EXPECT_EQ(shims.count(last_tag, "sh"), 5);
    // The recorded calls hold the arguments without the program's name, as the pgrep check further
    // down shows, so index 1 is the second argument, here searched for the taking of the lock.
    for (const auto& call : shims.calls(last_tag, "sh")) {
        EXPECT_EQ(call.at(1).find("hub_take '"), std::string::npos) << call.at(1);
    }
}

TEST_F(SyncCommand, ReportsAnEmptyHubAndDevicesThatPublishedNothing) {
    name_device(a, "alpha");
    // A device folder with nothing in it, as the hub lists a device that has not published. It
    // must be reported and passed over without stopping the sync.
    fs::create_directories(hub / "devices" / "ghost");
    const std::string out = ok(a, hub_arg());
    EXPECT_NE(out.find("\nghost: nothing published yet\nmodels: "), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "snapshot.json"));
    // Passed over as listed: no pull, no folder for it here.
    EXPECT_FALSE(fs::exists(a / "sync" / "remote" / "ghost"));
}

// One bad name refuses the whole run, although a usable device is listed beside it. The refusal
// comes before any rsync call and leaves this device's folder as it was and no lock on the hub.
TEST_F(SyncCommand, RefusesAListingWithAnUnusableNameBeforeAnyPull) {
    name_device(a, "alpha");
    fill_alpha(a);
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"Bravo", "\"Bravo\""},
        {"x.y", "\"x.y\""},
        {std::string(81, 'b'), fmt::format("\"{}\"", std::string(81, 'b'))},
        {"e\x1b[31m\"\\", "\"e\\u{1b}[31m\\\"\\\\\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shown);
        // The hub starts over for each case; otherwise a bad name left by an earlier one would
        // still be listed and could be the one reported.
        fs::remove_all(hub);
        fs::create_directories(hub / "devices" / "good");
        fs::create_directories(hub / "devices" / k.name);
        const Tree before = tree(a);
        const ProcessResult r = sync(a, hub_arg());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "sync: the hub lists a device named " + k.shown + "; refusing\n");
        EXPECT_EQ(shims.count(last_tag, "rsync"), 0);
        EXPECT_EQ(tree(a), before);
        EXPECT_FALSE(fs::exists(hub / "lock"));
    }
}

// A model folder that is not in the program's registry must not travel in either direction: m1 and
// the notes stay off the hub, and m2 on the hub reaches neither device. The device's own file is
// left as it is.
TEST_F(SyncCommand, CarriesNoFileThatIsNoRegisteredModelsAndNothingWithNoModels) {
    name_device(a, "alpha");
    name_device(b, "bravo");
    name_device(c, "charlie");
    write_file(a / "models" / "m1" / "model.onnx", "a1");
    write_file(a / "models" / "notes.txt", "a");
    write_file(hub / "models" / "m2" / "model.onnx", "hub");
    (void)ok(a, hub_arg());
    (void)ok(b, hub_arg());
    EXPECT_FALSE(fs::exists(hub / "models" / "m1"));
    EXPECT_FALSE(fs::exists(hub / "models" / "notes.txt"));
    EXPECT_FALSE(fs::exists(a / "models" / "m2"));
    EXPECT_FALSE(fs::exists(b / "models" / "m2"));
    EXPECT_EQ(read_file(a / "models" / "m1" / "model.onnx"), "a1");

    // With --no-models the report has no models line at all, and no models folder is made.
    const std::string out = ok(c, {"--hub", hub.string(), "--no-models"});
    EXPECT_EQ(out.find("models:"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(c / "models"));
}

// The second sync is given no hub and must find the one kept in device.json.
TEST_F(SyncCommand, UsesTheRememberedHubAndPublishesExactlyWhatTheDeviceHas) {
    fill_alpha(a);
    name_device(a, "alpha");
    (void)ok(a, hub_arg());
    EXPECT_EQ(parse_config(read_file(a / "sync" / "device.json"))->hub, hub.string());
    EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "telemetry.db"));
    // Publishing mirrors the device and does not just add to the hub: once the database is gone
    // here, the next sync must remove the hub's copy as well and keep the snapshot and the track
    // list.
    fs::remove(a / "telemetry.db");
    const std::string out = ok(a);
    EXPECT_TRUE(out.starts_with("device alpha · hub " + hub.string() + "\n")) << out;
    EXPECT_FALSE(fs::exists(hub / "devices" / "alpha" / "telemetry.db"));
    EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "snapshot.json"));
    EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "tracklist.csv"));
}

TEST_F(SyncCommand, RefusesWhileTheGameRunsOrTheLibraryIsAway) {
    // pgrep exits with 0 when it finds a process, so this status makes the game look as if it were
    // running.
    const ProcessResult running = sync(a, hub_arg(), {.pgrep_status = 0});
    EXPECT_EQ(running.status, 1);
    EXPECT_EQ(running.out, "");
    EXPECT_EQ(running.err,
              "sync: the game is running — close it first (it rewrites its files on exit)\n");
    // The -x makes pgrep match the whole name, so a process whose name merely contains it does not
    // block a sync.
    EXPECT_EQ(shims.calls(last_tag, "pgrep"),
              (std::vector<std::vector<std::string>>{{"-x", "tavelark"}}));
    // The check for the game comes before anything is written: not even the data folder was made.
    EXPECT_FALSE(fs::exists(a));

    write_file(dir / "file", "not a folder");
    // The library's root is set to a plain file, which exists but cannot be used as a folder, and
    // so stands for a drive that is away.
    write_file(a / "library-location.json",
               fmt::format(R"({{"root": "{}"}})", (dir / "file").string()));
    const ProcessResult away = sync(a, hub_arg());
    EXPECT_EQ(away.status, 1);
    EXPECT_EQ(away.err, "sync: the library at " + (dir / "file").string() +
                            " is not reachable — connect its drive first\n");
    // Refused before the device was given a name, since that would have made this folder.
    EXPECT_FALSE(fs::exists(a / "sync"));
}

TEST_F(SyncCommand, CountsSongsByRowsNotLines) {
    name_device(a, "alpha");
    // The line break puts this song's row of the track list on two lines of the file. Counting
    // lines would find more than the two songs.
    add_song(a, "One", "line\nfeed");
    add_song(a, "Two", "plain");
    const std::string out = ok(a, hub_arg());
    EXPECT_NE(out.find("\npublished: the track list (2 songs), no song files\n"), std::string::npos)
        << out;
}

// Texts that rsync would read as a host name stay local folders. A hub
// given relative to the working folder is remembered absolute, so the next
// sync finds it from any folder.
TEST_F(SyncCommand, PathsWithAColonStayLocalAndARelativeHubIsRememberedAbsolute) {
    // Both the data folder and the hub are relative, so they land in `work`, the folder the
    // program runs in.
    const std::string out = ok(fs::path("backup:2024"), {"--hub", ":dir"}, {.hostname = "box"});
    EXPECT_TRUE(out.starts_with("device box-")) << out;
    // This first report shows the hub as it was typed, while device.json, checked next, holds the
    // absolute path.
    EXPECT_NE(out.find(" · hub :dir\n"), std::string::npos) << out;
    const fs::path config_file = work / "backup:2024" / "sync" / "device.json";
    const auto config = parse_config(read_file(config_file));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->hub, (work / ":dir").string());
    // Compares the exact bytes of the file, which has no line break at its end. The doubled braces
    // are fmt's way to write a single one.
    EXPECT_EQ(read_file(config_file),
              fmt::format("{{\n  \"device\": \"{}\",\n  \"hub\": \"{}\"\n}}", config->device,
                          (work / ":dir").string()));
    EXPECT_TRUE(fs::exists(work / ":dir" / "devices" / config->device / "snapshot.json"));
    EXPECT_EQ(shims.count(last_tag, "ssh"), 0);
    // And again, remembered, from another folder.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    // Calls run_cli itself because the child needs another working folder. The data folder is
    // given absolute and the hub not at all.
    const ProcessResult again = tavelark::test::run_cli(
        args(work / "backup:2024", {}), shims.options({.tag = "elsewhere"}, elsewhere));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with(
        fmt::format("device {} · hub {}\n", config->device, (work / ":dir").string())))
        << again.out;
    // A hub remembered as the bare text ":dir" would have been looked for, or made, in this
    // folder.
    EXPECT_FALSE(fs::exists(elsewhere / ":dir"));
    EXPECT_EQ(parse_config(read_file(config_file))->hub, (work / ":dir").string());
    // A ".." is walked when the hub is given, so the text stays true once
    // the folder it passed through is gone.
    fs::create_directories(work / "gone");
    ok(fs::path("second"), {"--hub", "gone/../:dir"}, {.tag = "second", .hostname = "box"});
    // std::filesystem::remove deletes a folder only when it is empty, so this also relies on the
    // sync having put nothing into it.
    fs::remove(work / "gone");
    EXPECT_EQ(parse_config(read_file(work / "second" / "sync" / "device.json"))->hub,
              (work / ":dir").string());
}

} // namespace
} // namespace tavelark::sync::test
