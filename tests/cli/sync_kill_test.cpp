// The sync killed at its own writes and renames (the programs it runs, sh
// and rsync, are not followed), then run again: this device comes to the
// career of a sync never interrupted, whichever store was being replaced,
// and a device merge left half-done is completed first. Every rename is a
// kill point; the writes, most of them the database's pages, are sampled
// (each point costs two syncs; the merge's own sweep kills at every write).

#include "cli/sync_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"
#include "sync/files.hpp"
#include "sync/intent.hpp"
#include "sync/shims.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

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

const std::string completed_line = "completed the merge a stopped sync had begun";

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    if (fs::exists(from)) {
        fs::copy(from, to, fs::copy_options::recursive);
    }
}

// Alpha as in the fixtures, with Bob under the id that bravo's ann holds:
// alpha's Ann 5 → 9 while Bob 9 → another id.
void chained_alpha(const fs::path& data) {
    fill_alpha(data);
    write_file(data / "players.json",
               R"({"players": [{"id": 5, "name": "Ann", "created_ms": 200, "colour": 0},)"
               R"( {"id": 9, "name": "Bob", "created_ms": 300, "colour": 0}],)"
               R"( "next_id": 10, "adopted": false, "selected": null})");
    auto store = tavelark::telemetry::test::open_store(data / "telemetry.db");
    tavelark::telemetry::test::add_session(
        store, {.uid = "bob-play", .events = 2, .ended = true, .player_id = 9});
}

struct Fixture {
    std::string name;
    std::function<void(const fs::path&)> alpha;
};

class SyncKill : public ::testing::Test, public SyncWorld {
protected:
    void SetUp() override {
        if (const std::string why = tavelark::test::write_kill_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    fs::path a = dir / "a";
    fs::path b = dir / "b";
    fs::path a_start = dir / "a-start";
    fs::path hub_start = dir / "hub-start";

    std::vector<std::string> hub_arg() const { return {"--hub", hub.string()}; }

    // Bravo has published; alpha, filled by `fill`, has not synced yet.
    void two_devices(const std::function<void(const fs::path&)>& fill) {
        fs::remove_all(a);
        fs::remove_all(b);
        fs::remove_all(hub);
        fill(a);
        fill_bravo(b);
        name_device(a, "alpha");
        name_device(b, "bravo");
        const ProcessResult r = sync(b, hub_arg());
        ASSERT_EQ(r.status, 0) << r.err;
        copy_tree(a, a_start);
        copy_tree(hub, hub_start);
    }

    void restart() {
        copy_tree(a_start, a);
        copy_tree(hub_start, hub);
    }
};

TEST_F(SyncKill, AKillAtAWriteOrRenameThenASyncGivesTheCleanCareer) {
    const std::vector<Fixture> fixtures = {
        {"chained renumbering", chained_alpha},
    };
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        two_devices(fixture.alpha);
        restart();
        const auto clean = tavelark::test::run_under_write_kill(
            TAVELARK_CLI_PATH, args(a, hub_arg()), {}, shims.options({.tag = "clean"}, work));
        ASSERT_EQ(clean.process.status, 0) << clean.process.err;
        ASSERT_TRUE(clean.counts);
        const std::vector<std::string> want = symmetric_parts(a);

        int completed = 0;
        for (const bool at_rename : {false, true}) {
            const std::uint64_t total = at_rename ? clean.counts->renames : clean.counts->writes;
            const auto points = at_rename ? tavelark::test::kill_points(total, total + 20)
                                          : tavelark::test::kill_points(total, 20);
            for (const std::uint64_t n : points) {
                SCOPED_TRACE(
                    fmt::format("killed at {} {} of {}", at_rename ? "rename" : "write", n, total));
                restart();
                tavelark::test::KillAt at;
                (at_rename ? at.rename : at.write) = n;
                const auto run = tavelark::test::run_under_write_kill(
                    TAVELARK_CLI_PATH, args(a, hub_arg()), at, shims.options({.tag = "k"}, work));
                shims.reset("k");
                EXPECT_TRUE(run.killed()) << run.process.status << run.process.err;
                const bool recorded = fs::exists(intent::record_path(a));
                // The killed sync still holds the hub; its own next run
                // sees that process gone and breaks the lock at once.
                const bool locked = fs::exists(hub / "lock");
                const ProcessResult rerun = sync(a, hub_arg());
                EXPECT_EQ(rerun.status, 0) << rerun.err;
                EXPECT_EQ(rerun.err.find("sync: breaking a stale lock (") != std::string::npos,
                          locked)
                    << rerun.err;
                EXPECT_EQ(rerun.out.find(completed_line) != std::string::npos, recorded)
                    << rerun.out;
                completed += recorded ? 1 : 0;
                EXPECT_EQ(symmetric_parts(a), want);
                expect_whole(a);
                EXPECT_FALSE(fs::exists(intent::record_path(a)));
                EXPECT_FALSE(fs::exists(temporary_path(a / "players.json")));
            }
        }
        // The stores' renames, at least, were made with a record in place.
        EXPECT_GE(completed, 6);
    }
}

} // namespace
} // namespace tavelark::sync::test
