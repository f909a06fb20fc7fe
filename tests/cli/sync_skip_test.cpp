// A sync of devices already in step does only the work a change calls for:
// each case below starts from two devices in step, changes something (or
// nothing), and syncs alpha twice over: once as it stands, once with what
// it remembers of earlier syncs removed. Both must print the same report
// and leave the same data folder; whether the merge ran shows in the
// roster, which every merge replaces with a new file.

#include "cli/sync_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavelark::sync::test {
namespace {

namespace fs = std::filesystem;
using tavelark::test::ProcessResult;
using tavelark::test::read_file;
using tavelark::test::write_file;

// A copy of the tree with every file's modification time, as a backup
// restored in place would leave it.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        if (entry.is_regular_file()) {
            fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
        }
    }
}

// The data folder but for the memo of the copy sent, which holds the copy's
// own time.
Tree merged_tree(const fs::path& data) {
    Tree out = tree(data);
    out.erase("sync/published.json");
    return out;
}

// The file's identity and time: a file replaced or written anew differs.
std::string stamp(const fs::path& file) {
    struct stat entry {};
    if (::stat(file.c_str(), &entry) != 0) {
        return "none";
    }
    return fmt::format("{}:{}.{}", entry.st_ino, entry.st_mtim.tv_sec, entry.st_mtim.tv_nsec);
}

// Rewrites the file in place with `from` replaced by `to` (the same length),
// keeping its size and modification time.
void rewrite_keeping_time(const fs::path& file, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    const auto time = fs::last_write_time(file);
    std::string text = read_file(file);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << file << " holds no " << from;
    text.replace(at, from.size(), to);
    write_file(file, text);
    fs::last_write_time(file, time);
}

class SyncSkip : public ::testing::Test, public SyncWorld {
protected:
    fs::path a = dir / "a";
    fs::path b = dir / "b";
    fs::path a_start = dir / "a-start";
    fs::path hub_start = dir / "hub-start";

    std::string ok(const fs::path& data) {
        const ProcessResult r = sync(data, {"--hub", hub.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // Both devices synced until a sync of alpha changes none of its stores.
    void in_step() {
        fill_alpha(a);
        fill_bravo(b);
        name_device(a, "alpha");
        name_device(b, "bravo");
        (void)ok(a);
        (void)ok(b);
        (void)ok(a);
        (void)ok(a);
        copy_tree(a, a_start);
        copy_tree(hub, hub_start);
    }

    void restart() {
        copy_tree(a_start, a);
        copy_tree(hub_start, hub);
    }
};

TEST_F(SyncSkip, MergesAndSendsOnlyWhatChangedAndReportsAsAFullSync) {
    in_step();
    const fs::path pulled = a / "sync" / "remote" / "bravo" / "snapshot.json";
    const fs::path published = hub / "devices" / "bravo" / "snapshot.json";
    const fs::path hub_copy = hub / "devices" / "alpha" / "telemetry.db";
    struct Case {
        std::string name;
        std::function<void()> change;
        bool merged;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, false, false},
        {"the other device's snapshot changed, same size and time",
         [&] {
             // rsync passes over a file of the same size and time: both
             // copies change, as a pull that had fetched it would leave them.
             for (const fs::path& file : {pulled, published}) {
                 rewrite_keeping_time(file, "\"light\"", "\"cream\"");
                 rewrite_keeping_time(file, "\"theme\": 8", "\"theme\": 9");
             }
         },
         true, false},
        {"a history line changed here, same size and time",
         [&] { rewrite_keeping_time(a / "history.jsonl", "\"title\":\"a\"", "\"title\":\"z\""); },
         true, false},
        {"a session added here",
         [&] {
             auto store = tavelark::telemetry::test::open_store(a / "telemetry.db");
             tavelark::telemetry::test::add_session(store,
                                                    {.uid = "here-2", .events = 2, .player_id = 9});
         },
         true, true},
        {"the hub's copy removed by hand", [&] { fs::remove(hub_copy); }, false, true},
        {"the hub's copy replaced by another store",
         [&] {
             fs::copy_file(a / "sync" / "remote" / "bravo" / "telemetry.db", hub_copy,
                           fs::copy_options::overwrite_existing);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        c.change();
        const std::string roster = stamp(a / "players.json");
        const std::string sent = stamp(hub_copy);
        const std::string remembered = ok(a);
        EXPECT_EQ(stamp(a / "players.json") != roster, c.merged);
        EXPECT_EQ(stamp(hub_copy) != sent, c.sent);
        EXPECT_TRUE(fs::is_regular_file(hub_copy));
        const Tree after = merged_tree(a);

        restart();
        c.change();
        fs::remove(a / "sync" / "merged" / "bravo.json");
        fs::remove(a / "sync" / "published.json");
        EXPECT_EQ(ok(a), remembered);
        EXPECT_EQ(merged_tree(a), after);
    }
    // The changed snapshot's setting arrived.
    restart();
    cases[1].change();
    EXPECT_NE(ok(a).find("settings taken [\"theme\"]"), std::string::npos);
    EXPECT_NE(read_file(a / "settings.json").find("\"cream\""), std::string::npos);
}

TEST_F(SyncSkip, ASecondAndThirdSyncWithoutChangesMergeNothingAndKeepEveryStore) {
    in_step();
    const Tree before = tree(a);
    const std::string roster = stamp(a / "players.json");
    const std::string sent = stamp(hub / "devices" / "alpha" / "telemetry.db");
    const std::string second = ok(a);
    EXPECT_EQ(ok(a), second);
    EXPECT_NE(second.find("\nfrom bravo:\n  history +0 (enriched 0), "), std::string::npos)
        << second;
    EXPECT_EQ(stamp(a / "players.json"), roster);
    EXPECT_EQ(stamp(hub / "devices" / "alpha" / "telemetry.db"), sent);
    EXPECT_EQ(tree(a), before);
}

} // namespace
} // namespace tavelark::sync::test
