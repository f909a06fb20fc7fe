// An add of the first player killed between its roster's rename and its
// history's, then a sync with a hub where another device published runs
// that credit nobody, then another add: the sync settles the stopped add
// before it reads the career, so the other device's runs stay with nobody
// and the hub gets this device's runs credited as the add meant them.

#include "cli/sync_fixtures.hpp"
#include "core/history.hpp"
#include "core/json.hpp"
#include "core/player.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::sync::test {
namespace {

namespace fs = std::filesystem;
using tavelark::test::ProcessOptions;
using tavelark::test::ProcessResult;
using tavelark::test::read_file;
using tavelark::test::write_file;

// `count` runs that credit nobody, titled after `device`.
std::string free_runs(const std::string& device, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += fmt::format(R"({{"title":"{} {}","artist":"Band","difficulty":"hard",)"
                            R"("started_ms":{},"played_s":60.0,"completed":true,"players":1,)"
                            R"("practice":false,"autopilot":false,"score":10,"accuracy":0.5,)"
                            R"("source":"library"}})",
                            device, i, 1000 + i) +
                "\n";
    }
    return text;
}

// The runs of `history` by the name of the roster player they credit, ""
// for nobody.
std::map<std::string, std::size_t> runs_by_name(const core::Roster& roster,
                                                std::string_view history) {
    std::map<std::string, std::size_t> out;
    for (const core::PlayEntry& run : core::parse_log(history)) {
        std::string name;
        for (const core::Player& player : roster.players) {
            if (run.player == player.id) {
                name = player.name;
            }
        }
        ++out[name];
    }
    return out;
}

class StoppedAddThenSync : public ::testing::Test, public SyncWorld {
protected:
    tavelark::test::TempDir home;
    fs::path a = tavelark::test::data_dir_under(home.path());
    fs::path b = dir / "b";

    ProcessOptions as_user() const {
        ProcessOptions options;
        options.env["HOME"] = home.path().string();
        return options;
    }
    core::Roster roster() const {
        return core::parse_roster(read_file(a / "players.json")).value_or(core::Roster{});
    }
};

TEST_F(StoppedAddThenSync, TheOtherDevicesRunsStayWithNobodyAndTheHubGetsTheCredit) {
    if (const std::string why = tavelark::test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::vector<std::string> hub_arg = {"--hub", hub.string()};
    write_file(b / "history.jsonl", free_runs("bravo", 50));
    name_device(b, "bravo");
    const ProcessResult published = sync(b, hub_arg);
    ASSERT_EQ(published.status, 0) << published.err;

    // The add's last rename is the history's: killed just before it, on a
    // copy of this device first to count them.
    const std::vector<std::string> add_ann = {"players", "--add", "Ann"};
    const std::string history = free_runs("alpha", 300);
    tavelark::test::TempDir counting_home;
    write_file(tavelark::test::data_dir_under(counting_home.path()) / "history.jsonl", history);
    ProcessOptions counting;
    counting.env["HOME"] = counting_home.path().string();
    const auto clean =
        tavelark::test::run_under_write_kill(TAVELARK_CLI_PATH, add_ann, {}, counting);
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);

    write_file(a / "history.jsonl", history);
    name_device(a, "alpha");
    const auto killed = tavelark::test::run_under_write_kill(
        TAVELARK_CLI_PATH, add_ann, {.rename = clean.counts->renames}, as_user());
    ASSERT_TRUE(killed.killed()) << killed.process.err;
    ASSERT_EQ(roster().players.size(), 1U);
    ASSERT_EQ(read_file(a / "history.jsonl"), history) << "the kill came after the history";

    const ProcessResult synced = sync(a, hub_arg);
    EXPECT_EQ(synced.status, 0) << synced.err;
    const ProcessResult add_bo =
        tavelark::test::run_process(TAVELARK_CLI_PATH, {"players", "--add", "Bo"}, as_user());
    EXPECT_EQ(add_bo.status, 0) << add_bo.err;

    const core::Roster after = roster();
    ASSERT_EQ(after.players.size(), 2U);
    const std::map<std::string, std::size_t> want = {{"Ann", 300}, {"", 50}};
    EXPECT_EQ(runs_by_name(after, read_file(a / "history.jsonl")), want);

    // The hub holds this device's runs as Ann's, none of the others'.
    const auto snapshot = core::json::parse<core::json::Value>(
        read_file(hub / "devices" / "alpha" / "snapshot.json"));
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    const core::json::Value* published_history = snapshot->find("history");
    ASSERT_NE(published_history, nullptr);
    const std::map<std::string, std::size_t> on_hub =
        runs_by_name(after, published_history->string);
    EXPECT_EQ(on_hub.count("Ann") == 0 ? 0U : on_hub.at("Ann"), 300U);
}

} // namespace
} // namespace tavelark::sync::test
