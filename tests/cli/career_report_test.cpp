#include "cli/cmd_awards.hpp"
#include "cli/cmd_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

using core::PlayEntry;
using core::Player;
using core::Roster;

constexpr std::uint64_t ann = 1;
constexpr std::uint64_t bob = 2;
constexpr std::uint64_t cy = 3;

Roster roster_of_three(std::optional<std::uint64_t> selected = ann) {
    Roster roster;
    roster.players = {Player{ann, "Ann", 0, 0, {}, {}, {}}, Player{bob, "Bob", 0, 1, {}, {}, {}},
                      Player{cy, "Cy", 0, 2, {}, {}, {}}};
    roster.selected = selected;
    roster.next_id = 4;
    return roster;
}

// 2024-03-09T18:05:00Z, a Saturday evening.
constexpr std::uint64_t saturday = 1'710'007'500'000;
constexpr std::uint64_t hour = 3'600'000;
constexpr std::uint64_t day = 24 * hour;

PlayEntry entry(std::uint64_t player, std::string title, std::string difficulty,
                std::uint64_t started_ms, double accuracy,
                const std::function<void(PlayEntry&)>& edit = {}) {
    PlayEntry e;
    e.title = std::move(title);
    // A string rather than the bare literal: GCC 12 at -O3 takes the literal's
    // assignment here for an overlapping copy (-Wrestrict), falsely.
    e.artist = std::string("X");
    e.difficulty = std::move(difficulty);
    e.started_ms = started_ms;
    e.played_s = 100.0;
    e.completed = true;
    e.players = 1;
    e.score = 1000;
    e.accuracy = accuracy;
    e.source = "library";
    e.player = player;
    if (edit) {
        edit(e);
    }
    return e;
}

struct Output {
    std::uint8_t status;
    std::string out;
    std::string err;
};

Output stats(const Roster& roster, const std::vector<PlayEntry>& log,
             std::optional<std::string> player = std::nullopt) {
    std::ostringstream out;
    std::ostringstream err;
    const std::uint8_t status = report_stats(roster, log, player, out, err);
    return {status, out.str(), err.str()};
}

Output awards(const Roster& roster, const std::vector<PlayEntry>& log, bool locked = false,
              std::optional<std::string> player = std::nullopt) {
    std::ostringstream out;
    std::ostringstream err;
    const std::uint8_t status = report_awards(roster, log, player, locked, out, err);
    return {status, out.str(), err.str()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(StatsReport, ListsTheTenWidestDuelsAndCutsLongTitles) {
    const std::string title_34 = "Thirty-Four Characters, Exactly!!!";
    const std::string title_35 = "Thirty-Five Characters, Exactly!!!!";
    ASSERT_EQ(title_34.size(), 34U);
    ASSERT_EQ(title_35.size(), 35U);
    std::vector<PlayEntry> log;
    // Twelve shared songs; Ann is ahead on the first six, level on one and
    // behind on the rest, with gaps that grow with the song number.
    for (int i = 0; i < 12; ++i) {
        std::string title = "Song " + std::to_string(i);
        if (i == 11) {
            title = title_35;
        } else if (i == 10) {
            title = title_34;
        }
        const double gap = i == 6 ? 0.0 : 0.01 * (i + 1) * (i < 6 ? 1 : -1);
        log.push_back(
            entry(ann, title, "expert", saturday + static_cast<std::uint64_t>(i), 0.5 + gap));
        log.push_back(entry(bob, title, "expert", saturday + static_cast<std::uint64_t>(i), 0.5));
    }
    Roster roster = roster_of_three();
    roster.players.pop_back();
    const std::vector<std::string> lines = lines_of(stats(roster, log).out);
    const auto head =
        std::find(lines.begin(), lines.end(), "  vs Bob: ahead on 6 of 12 shared songs");
    ASSERT_NE(head, lines.end());
    const std::vector<std::string> duels(head + 1, lines.end());
    ASSERT_EQ(duels.size(), 10U);
    EXPECT_EQ(duels[0], "    Thirty-Five Characters, Exactly!!\u2026 expert   38.0 % vs  50.0 %");
    EXPECT_EQ(duels[1], "    Thirty-Four Characters, Exactly!!! expert   39.0 % vs  50.0 %");
    EXPECT_EQ(duels[9], "    Song 1                             expert   52.0 % vs  50.0 %");
}

TEST(StatsReport, GivesEveryRivalOfAThousandsStrongRosterItsOwnSection) {
    // Ann has played forty songs at two difficulties; each of 3,000 rivals
    // has a few runs, mostly on her songs, some with another rival as
    // co-player, and a fifth of them share nothing with her.
    constexpr std::uint64_t rivals = 3000;
    std::mt19937_64 rng(5);
    const auto below = [&](std::uint64_t n) { return rng() % n; };
    const auto song = [&] { return "Song " + std::to_string(below(50)); };
    const auto difficulty = [&] { return below(2) == 0 ? "hard" : "expert"; };
    const auto accuracy = [&] { return static_cast<double>(below(1001)) / 1000.0; };
    std::vector<PlayEntry> log;
    for (std::uint64_t i = 0; i < 400; ++i) {
        log.push_back(entry(ann, song(), difficulty(), saturday + below(100) * hour, accuracy()));
    }
    std::vector<std::vector<std::size_t>> runs_naming(rivals + 2);
    for (std::uint64_t i = 0; i < 4 * rivals; ++i) {
        const std::uint64_t rival = 2 + below(rivals);
        const std::string title = rival % 5 == 0 ? "Elsewhere" : song();
        log.push_back(entry(rival, title, difficulty(), saturday + below(100) * hour, accuracy()));
        runs_naming[rival].push_back(log.size() - 1);
        if (below(4) == 0) {
            const std::uint64_t other = 2 + below(rivals);
            log.back().co_players.push_back({other, 10, accuracy(), {}});
            if (other != rival) {
                runs_naming[other].push_back(log.size() - 1);
            }
        }
    }
    Roster roster;
    roster.players.push_back(Player{ann, "Ann", 0, 0, {}, {}, {}});
    for (std::uint64_t id = 2; id < rivals + 2; ++id) {
        roster.players.push_back(Player{id, "P" + std::to_string(id), 0, id, {}, {}, {}});
    }
    roster.selected = ann;
    roster.next_id = rivals + 2;

    // The reference: Ann's own part of the report, then for each rival in
    // roster order the section a roster of just the two of them gives over
    // Ann's runs and that rival's.
    const std::vector<PlayEntry> anns(log.begin(), log.begin() + 400);
    Roster alone = roster;
    alone.players.resize(1);
    const std::string own = stats(alone, anns).out;
    std::string want = own;
    for (std::uint64_t id = 2; id < rivals + 2; ++id) {
        std::vector<PlayEntry> pair = anns;
        for (const std::size_t at : runs_naming[id]) {
            pair.push_back(log[at]);
        }
        Roster two = alone;
        two.players.push_back(roster.players[id - 1]);
        const std::string section = stats(two, pair).out;
        ASSERT_EQ(section.substr(0, own.size()), own);
        want += section.substr(own.size());
    }

    const Output got = stats(roster, log);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, want);
    // Both kinds of section are among them.
    EXPECT_NE(got.out.find(" shared songs\n"), std::string::npos);
    EXPECT_NE(got.out.find(": no song both have finished at the same difficulty\n"),
              std::string::npos);
}

// Ann plays "Night Song" late on Saturday and again just after midnight,
// which starts Sunday in UTC; an earlier autopilot run and Bob's run count
// for nothing of hers.
std::vector<PlayEntry> awards_history() {
    return {
        entry(ann, "Night Song", "hard", saturday + 5 * hour + 54 * 60'000, 0.5,
              [](PlayEntry& e) { e.played_s = 1800; }),
        entry(ann, "Night Song", "hard", saturday + 6 * hour + 25 * 60'000, 0.55,
              [](PlayEntry& e) {
                  e.played_s = 1800;
                  e.detail.miss = 0;
              }),
        entry(ann, "Night Song", "hard", saturday - 7 * day, 1.0,
              [](PlayEntry& e) { e.autopilot = true; }),
        entry(bob, "Other", "easy", saturday - 8 * day, 1.0),
    };
}

TEST(AwardsReport, ListsTheWholeCatalogueWhenLocked) {
    const std::vector<std::string> lines =
        lines_of(awards(roster_of_three(), awards_history(), true).out);
    // Name, count, and for each of the ten categories an empty line and its
    // caption, then one line per record.
    ASSERT_EQ(lines.size(), 2U + 10U * 2U + 300U);
    const std::vector<std::string> captions = {"FIRST STEPS", "ENDURANCE", "PRECISION", "COMBO",
                                               "DIFFICULTY",  "DISCOVERY", "HYPE",      "RITUAL",
                                               "CALENDAR",    "ODDITIES"};
    std::vector<std::string> seen;
    int secret_lines = 0;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] != ' ' && line != "Ann") {
            seen.push_back(line);
        }
        secret_lines += line == "  [ ] ? ? ?                  (secret)" ? 1 : 0;
    }
    EXPECT_EQ(seen, captions);
    EXPECT_EQ(secret_lines, 34 - 2);
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("  [x] Exactly Half           2024-03-09"));
    EXPECT_TRUE(has("  [ ] Warmed Up              2 / 10"));
    EXPECT_TRUE(has("  [ ] Five Hours             3600 / 18000"));
    EXPECT_TRUE(has("  [ ] Second Verse           1 / 2"));
    EXPECT_TRUE(has("  [ ] Four Ways Up           1 / 4"));
    EXPECT_TRUE(has("  [ ] Eight Out of Ten       EASY"));
    EXPECT_TRUE(has("  [ ] Off the Training Wheels EASY")) << "a long title pushes the rest";
    EXPECT_TRUE(has("  [ ] Twenty Points Better   MEDIUM"));
    EXPECT_FALSE(has("  [ ] The Study              (secret)"));
}

} // namespace
} // namespace tavelark::cli
