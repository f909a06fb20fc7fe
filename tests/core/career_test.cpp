#include "core/career.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

TEST(LoadRoster, ReadsTheRosterOrNothingWithoutComplaint) {
    Roster one;
    ASSERT_TRUE(one.add("Ann", 1700000000000));
    struct Case {
        std::string name;
        std::optional<std::string> file; // none: no file
        std::size_t players;
    };
    const std::vector<Case> cases = {
        {"a roster", render_roster(one), 1},
        {"no file", std::nullopt, 0},
        {"not UTF-8", "{\"players\":[\xff]}", 0},
        {"not a roster", "not a roster", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) {
            test::write_file(dir / "players.json", *c.file);
        }
        const Roster roster = load_roster(dir.path());
        ASSERT_EQ(roster.players.size(), c.players);
        if (c.players == 1) {
            EXPECT_EQ(roster.players[0].name, "Ann");
        }
    }
    TempDir dir;
    fs::create_directory(dir / "players.json"); // unreadable as a file
    EXPECT_TRUE(load_roster(dir.path()).players.empty());
}

TEST(LoadHistory, ReadsTheRunsInFileOrderOrNone) {
    PlayEntry first;
    first.title = "First";
    PlayEntry second;
    second.title = "Second";
    const std::string text = render_entry(first) + "\nnot a run\n" + render_entry(second) + "\n";
    {
        TempDir dir;
        test::write_file(dir / "history.jsonl", text);
        const auto runs = load_history(dir.path());
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].title, "First");
        EXPECT_EQ(runs[1].title, "Second");
    }
    {
        TempDir dir;
        EXPECT_TRUE(load_history(dir.path()).empty());
        test::write_file(dir / "history.jsonl", text + "\xff\n");
        EXPECT_TRUE(load_history(dir.path()).empty());
    }
}

} // namespace
} // namespace tavelark::core
