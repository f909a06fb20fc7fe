// The sync command against hubs where one device's entry is damaged, too
// large or a link, and with a second sync of the same data folder running:
// that device is left out and named, every other one is merged, and this
// device still publishes.

#include "cli/sync_fixtures.hpp"
#include "support/clock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/device_files.hpp"
#include "sync/history.hpp"
#include "sync/lock.hpp"
#include "sync/run.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::sync::test {
namespace {

namespace fs = std::filesystem;
using tavelark::test::ProcessResult;
using tavelark::test::read_file;
using tavelark::test::write_file;

// The `SyncWorld` base is constructed before these members, which take their paths from its `dir`
// and `hub`. The tests write the entry `evil` straight into the hub; no sync publishes it.
class SyncHostileHub : public ::testing::Test, public SyncWorld {
protected:
    fs::path a = dir / "a";
    fs::path b = dir / "b";
    fs::path evil = hub / "devices" / "evil";

    // Needed on each command run, since `name_device` records no hub.
    std::vector<std::string> hub_arg() const { return {"--hub", hub.string()}; }

    // Bravo has published a career; alpha has not synced yet.
    void publish_bravo() {
        fill_alpha(a);
        fill_bravo(b);
        name_device(a, "alpha");
        name_device(b, "bravo");
        // An ASSERT that fails here returns from this helper only, not from the test that called
        // it.
        const ProcessResult r = sync(b, hub_arg());
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// Runs one sync of alpha per kind of damage, against a hub where bravo's entry stays good. Status
// 1 reports the device left out, while the output must still show bravo merged and alpha
// published.
TEST_F(SyncHostileHub, ADamagedDeviceIsLeftOutAndEveryOtherOneMerged) {
    publish_bravo();
    // Most of the expected messages name the pulled copy in alpha's data folder. The size case
    // names the hub's own file instead.
    const std::string pulled = (a / "sync" / "remote" / "evil").string();
    const auto snapshot = [&](const std::string& text) {
        write_file(evil / "snapshot.json", text);
    };
    // `make` runs only when its case is reached, after the previous entry has been removed, so no
    // damage carries over from one case to the next.
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string reason; ///< the line before the one that names the device
    };
    // A store of this build's tables that says it is of an earlier schema:
    // bringing it up to date fails.
    const auto telemetry_at_version = [&](int version) {
        // The snapshot is a valid one, which leaves the telemetry copy as the only thing to object
        // to.
        snapshot(R"({"format": 1})");
        {
            // The inner scope closes the store before the raw connection opens the same file to
            // change its version.
            auto store = tavelark::telemetry::test::open_store(evil / "telemetry.db");
            tavelark::telemetry::test::add_session(store, {.uid = "evil-1", .events = 2});
        }
        auto connection = tavelark::telemetry::test::raw(evil / "telemetry.db");
        tavelark::telemetry::test::exec(connection,
                                        fmt::format("PRAGMA user_version = {}", version));
    };
    // Reasons that end in a colon and a space are prefixes: the detail after them is left open.
    // The truncated snapshot is 30 characters long, which is where the column 30 in its message
    // comes from.
    const Case cases[] = {
        {"a truncated snapshot", [&] { snapshot(R"({"format": 1, "players": {"pla)"); },
         pulled + "/snapshot.json: EOF while parsing a string at line 1 column 30"},
        {"a snapshot of another format", [&] { snapshot(R"({"format": 2})"); },
         pulled + ": snapshot format Some(Number(2)), this build knows 1 — update this device"},
        {"ratings without a version",
         [&] { snapshot(R"({"format": 1, "ratings": {"players": {}}})"); },
         pulled + ": ratings: missing field `version`"},
        {"a telemetry copy that is not a store",
         [&] {
             snapshot(R"({"format": 1})");
             write_file(evil / "telemetry.db", "not a database, only text");
         },
         pulled + "/telemetry.db: not a usable telemetry copy: "},
        {"a telemetry copy whose version is behind its tables", [&] { telemetry_at_version(1); },
         pulled + "/telemetry.db: not a usable telemetry copy: "},
        {"a history of millions of one-number lines",
         [&] {
             std::string lines;
             // Counting up to and including `max_lines` gives one line more than is allowed. The
             // doubled backslash puts a JSON escape into the text, so the newlines appear only
             // once the string is decoded. Each line is valid JSON by itself, so only their number
             // is wrong.
             for (std::uint64_t i = 0; i <= history::max_lines; ++i) {
                 lines += "0\\n";
             }
             snapshot(R"({"format": 1, "history": ")" + lines + "\"}");
         },
         pulled + "/snapshot.json: its history holds more than " +
             std::to_string(history::max_lines) + " lines, more than any career"},
        {"a snapshot past the size bound",
         [&] {
             snapshot("");
             // Growing the empty file by resizing reaches one byte past the bound without building
             // that much text in memory. The content is no JSON either, so a message about the
             // size shows that the size was judged before any parsing.
             fs::resize_file(evil / "snapshot.json", snapshot_max_bytes + 1);
         },
         (evil / "snapshot.json").string() + ": the file is " +
             std::to_string(snapshot_max_bytes + 1) + " bytes, larger than the " +
             std::to_string(snapshot_max_bytes) + " byte limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(evil);
        // Alpha's published folder goes as well, so the snapshot found after the run must come
        // from this run. Alpha's own data folder is kept, and from the second case on bravo's
        // career has been merged before.
        fs::remove_all(hub / "devices" / "alpha");
        c.make();
        const ProcessResult r = sync(a, hub_arg());
        EXPECT_EQ(r.status, 1) << r.err;
        // The reason has to be the very first thing on the error stream; the line that names the
        // device is looked for after it.
        EXPECT_TRUE(r.err.starts_with("sync: " + c.reason)) << r.err;
        EXPECT_NE(r.err.find("\nsync: the device \"evil\" is left out: its published files "
                             "cannot be merged\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("from evil:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\npublished: the track list"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_regular_file(hub / "devices" / "alpha" / "snapshot.json"));
        // The hub's lock must be gone even though the run ended with status 1.
        EXPECT_FALSE(fs::exists(hub / "lock"));
        expect_whole(a);
    }
}

// The text is valid JSON of an accepted format, so what is refused is the number of values. The
// peak memory then shows whether they were built before being refused.
TEST_F(SyncHostileHub, ASnapshotOfFiftyMegabytesOfZerosIsLeftOutWithoutReadingItAsValues) {
    publish_bravo();
    std::string zeros = R"({"format": 1, "padding": [0)";
    zeros.reserve(50'000'000);
    // The opening text is 27 bytes and each step adds two, so the loop ends at 50,000,001 bytes
    // with about 25 million zeros, over twelve times the 2,000,000 values named in the message.
    while (zeros.size() < 50'000'000) {
        zeros += ",0";
    }
    write_file(evil / "snapshot.json", zeros + "]}");
    zeros = {};
    const ProcessResult r = sync(a, hub_arg());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("/snapshot.json: holds more than 2000000 values, more than any "
                         "career\nsync: the device \"evil\" is left out"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
#if defined(__SANITIZE_ADDRESS__)
    // Only the memory check is given up here: the expectations above have already run.
    GTEST_SKIP() << "the address sanitizer's shadow memory distorts the peak memory";
#else
    // 500 MiB for some 25 million zeros is about 21 bytes each, the whole process included.
    EXPECT_LT(r.max_rss_kib, 500L * 1024) << "peak resident memory in KiB";
#endif
}

TEST_F(SyncHostileHub, ADeviceEntryThatIsALinkIsNeitherPulledNorMerged) {
    publish_bravo();
    // A device's published tree outside the hub, reached through a link.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    // The linked tree is a copy of bravo's good entry, so nothing but the link itself can be the
    // reason to leave it out.
    fs::copy(hub / "devices" / "bravo", outside / "tree", fs::copy_options::recursive);
    fs::create_directory_symlink(outside / "tree", evil);

    const ProcessResult r = sync(a, hub_arg());
    EXPECT_EQ(r.status, 1) << r.err;
    // Compared in full, so any further message would fail the test.
    EXPECT_EQ(r.err, "sync: the hub's device entry \"evil\" is a symbolic link; left out\n");
    EXPECT_FALSE(fs::exists(a / "sync" / "remote" / "evil"));
    EXPECT_EQ(r.out.find("evil"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(hub / "devices" / "alpha" / "snapshot.json"));
    // The link is left in place: the sync passes over the entry and does not tidy the hub.
    EXPECT_TRUE(fs::is_symlink(evil));
}

// The store as a whole is good and five rows are added to it, told apart by the index in their
// third column. Rows 0 and 4 are well formed and must arrive, while the other three must be
// dropped one by one without costing the device its merge.
TEST_F(SyncHostileHub, NoteContextsOfAnotherDeviceAreCopiedOnlyWhenTheyReadAsDeclared) {
    publish_bravo();
    write_file(evil / "snapshot.json", R"({"format": 1})");
    {
        auto store = tavelark::telemetry::test::open_store(evil / "telemetry.db");
        tavelark::telemetry::test::add_session(store, {.uid = "evil-1", .events = 1});
    }
    {
        auto connection = tavelark::telemetry::test::raw(evil / "telemetry.db");
        // Row 1 has text in place of a number, row 2 a blob in place of text, and row 3 has 300
        // where the good rows hold 6 and 7. SQLite stores a value that does not fit a column's
        // declared type instead of refusing it, so such rows can exist in a real file.
        tavelark::telemetry::test::exec(
            connection, "INSERT INTO note_context VALUES ('good', 1, 0, 1, 2, 3, 4, 5, 6);"
                        "INSERT INTO note_context VALUES ('good', 1, 1, 'loud', 2, 3, 4, 5, 6);"
                        "INSERT INTO note_context VALUES (X'00ff', 1, 2, 1, 2, 3, 4, 5, 6);"
                        "INSERT INTO note_context VALUES ('good', 1, 3, 1, 2, 3, 4, 5, 300);"
                        "INSERT INTO note_context VALUES ('good', 1, 4, 1, 2, 3, 4, 5, 7);");
    }

    const ProcessResult r = sync(a, hub_arg());
    // Bad rows do not count as a damaged device: the status is 0, unlike for a copy that cannot be
    // opened as a store.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nfrom evil:\n"), std::string::npos) << r.out;
    // The inner query sorts the rows so that the joined list comes out in index order.
    EXPECT_EQ(tavelark::telemetry::test::query(
                  a / "telemetry.db",
                  "SELECT group_concat(note_index, ',') FROM (SELECT note_index FROM "
                  "note_context ORDER BY note_index)"),
              "0,4");
    EXPECT_EQ(tavelark::telemetry::test::seen_by_uid(a / "telemetry.db").count("evil-1"), 1U);
}

// The pull takes 40 minutes by the sync's clock; at the next reading of the
// clock, another device tries to take the hub. A lock last renewed before
// the pull would look stale to it.
TEST_F(SyncHostileHub, ALongPullKeepsTheLockFromAnotherDevice) {
    // The sync runs in process here, because the test has to supply its clock.
    publish_bravo();
    const std::int64_t start = 1'700'000'000'000;
    std::int64_t now = start;
    bool pulled = false;
    // Empty until the other device has tried, which keeps "not tried yet" apart from "tried and
    // refused".
    std::optional<std::expected<Lock, SyncError>> other;
    std::ostringstream other_err;
    const auto clock = [&] {
        // Bravo's snapshot in the pulled folder is the sign that the pull has got that far. The
        // first reading after it moves the time on by 40 * 60,000 = 2,400,000 ms; the reading
        // after that makes the attempt, so the sync has one reading in between with which to renew
        // its lock.
        if (!pulled && fs::exists(a / "sync" / "remote" / "bravo" / "snapshot.json")) {
            pulled = true;
            now += 40 * 60'000;
        } else if (pulled && !other) {
            // The attempt gets a plain clock of its own. Given `clock`, it would come back here
            // while `other` is still empty and try again without end.
            other.emplace(take_lock(
                Hub{LocalHub{hub}}, "charlie", 2, [&] { return now; }, other_err));
        }
        return now;
    };
    std::ostringstream err;
    const Surroundings around{.clock = clock,
                              .pid = 1,
                              .monotonic = tavelark::test::steady_clock(),
                              .sleep = tavelark::test::thread_sleep(),
                              .err = err};
    const Options options{.data = a,
                          .settings = a / "settings.json",
                          .hub = hub.string(),
                          .models = false,
                          .model_store = a / "models",
                          .check_game = false};
    const auto synced = sync::sync(options, around);
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_NE(synced->report.find("\nfrom bravo:\n"), std::string::npos) << synced->report;
    // Without this check, a sync that read its clock too seldom would leave the attempt unmade and
    // there would be no result to look at.
    ASSERT_TRUE(other.has_value());
    // The refusal must quote the lock's time as 1,700,002,400,000, the start plus 40 minutes; a
    // lock not renewed since the pull would show an earlier one.
    ASSERT_FALSE(*other) << "the other device took the hub";
    // Held as renewed after the pull, at the clock's time then.
    EXPECT_TRUE(other->error().message().starts_with(
        fmt::format("another sync holds the hub (alpha {}", now)))
        << other->error().message();
    EXPECT_EQ(other_err.str(), "");
    // The failed attempt must not keep the sync from releasing its own lock at the end.
    EXPECT_FALSE(fs::exists(hub / "lock"));
}

// The lock is held for most of the test while two syncs try in turn, one in process and one
// through the command. Both must give up, and a last run after the release must succeed.
TEST_F(SyncHostileHub, ASecondSyncOfOneDataFolderGivesUpAndChangesNothing) {
    publish_bravo();
    // Held by a sync that names itself, as process 1: the sync run here in
    // process has that id too, and names nobody, since it is not another.
    auto held =
        lock_data_folder(a, std::chrono::milliseconds(0), tavelark::test::steady_clock(),
                         tavelark::test::thread_sleep(), 1, {.command = "sync", .waiting = {}});
    ASSERT_TRUE(held) << held.error().message();
    // Moved into an optional so that the lock can be let go in the middle of the test.
    std::optional<core::DataFolderLock> holder(std::move(*held));
    // Taken once the lock is held, so whatever holding it leaves in the folder is part of both
    // sides of the comparison.
    const Tree before = tree(a);
    const Tree hub_before = tree(hub);

    // In process, with a short wait in place of the command's ten seconds.
    std::ostringstream err;
    const Surroundings around{.clock = [] { return std::int64_t{1'700'000'000'000}; },
                              .pid = 1,
                              .monotonic = tavelark::test::steady_clock(),
                              .sleep = tavelark::test::thread_sleep(),
                              .err = err};
    const Options options{.data = a,
                          .settings = a / "settings.json",
                          .hub = hub.string(),
                          .models = false,
                          .model_store = a / "models",
                          .check_game = false,
                          .data_folder_wait = std::chrono::milliseconds(300)};
    const auto started = std::chrono::steady_clock::now();
    const auto refused = sync::sync(options, around);
    // Only the lower bound is checked: the sync must wait out its 300 ms, while a slow machine may
    // take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the data folder is busy (another tavelark-cli is writing it)");
    EXPECT_EQ(err.str(),
              "sync: waiting for the data folder (another tavelark-cli is writing it)\n");
    // Waiting and giving up must write nothing, neither in the data folder nor in the hub.
    EXPECT_EQ(tree(a), before);
    EXPECT_EQ(tree(hub), hub_before);

    // Through the command: its status and messages, after its own wait.
    const ProcessResult r = sync(a, hub_arg());
    EXPECT_EQ(r.status, 1);
    // The command runs as a process of its own, so the holder recorded as process 1 is another one
    // to it and gets named in the waiting line.
    EXPECT_EQ(r.err, "sync: waiting for the data folder: tavelark-cli sync (process 1) is writing "
                     "it\nsync: the data folder is busy (another tavelark-cli is writing it)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(a), before);

    // With the lock released, the same command goes through, which shows that the lock alone was
    // in its way.
    holder.reset();
    const ProcessResult after = sync(a, hub_arg());
    EXPECT_EQ(after.status, 0) << after.err;
}

} // namespace
} // namespace tavelark::sync::test
