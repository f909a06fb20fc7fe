#include "sync/players.hpp"

#include "sync/printers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavelark::sync::players {
namespace {

using core::Player;
using core::Roster;

Player player(std::uint64_t id, std::string name, std::uint64_t created_ms,
              std::optional<std::uint64_t> updated_ms = std::nullopt, std::uint64_t colour = 0) {
    Player p;
    p.id = id;
    p.name = std::move(name);
    p.created_ms = created_ms;
    p.updated_ms = updated_ms;
    p.colour = colour;
    return p;
}

Roster roster(std::vector<Player> players, std::optional<std::uint64_t> selected = std::nullopt,
              std::uint64_t next_id = 0) {
    Roster r;
    r.players = std::move(players);
    r.selected = selected;
    r.next_id = next_id;
    return r;
}

std::vector<std::uint64_t> ids_of(const Roster& r) {
    std::vector<std::uint64_t> ids;
    for (const Player& p : r.players) {
        ids.push_back(p.id);
    }
    return ids;
}

// The player-id rule written out for lower-case ASCII names.
std::uint64_t id_rule(std::string_view lower_name, std::uint64_t stamp_ms) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : lower_name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    }
    return ((stamp_ms & ((std::uint64_t{1} << 51) - 1)) << 10) | (hash & 1023);
}

TEST(PlayersNewer, TakesTheLaterStampThenTheSmallerCompactText) {
    struct Case {
        const char* name;
        Player a;
        Player b;
        bool want_a;
    };
    const Case cases[] = {
        {"later updated stamp wins", player(1, "Zed", 10, 50), player(1, "Amy", 10, 40), true},
        {"updated beats created", player(1, "Zed", 10), player(1, "Amy", 10, 11), false},
        {"created counts without updated", player(1, "Zed", 30), player(1, "Amy", 10, 20), true},
        {"equal stamps: smaller text", player(1, "Zed", 10), player(1, "Amy", 10), false},
        {"equal stamps: colour decides the text", player(1, "Amy", 10, 20, 3),
         player(1, "Amy", 10, 20, 1), false},
        {"identical texts: the first", player(1, "Amy", 10, 20), player(1, "Amy", 10, 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newer(c.a, c.b), c.want_a ? c.a : c.b);
    }
}

TEST(PlayersMerge, TwoEmptyRostersGiveAnEmptyOne) {
    Roster local = roster({}, std::nullopt, 5);
    Roster remote = roster({}, std::nullopt, 9);
    const Merged m = merge(local, remote);
    EXPECT_TRUE(m.roster.players.empty());
    EXPECT_EQ(m.roster.next_id, 9u);
    EXPECT_EQ(m.roster.selected, std::nullopt);
    EXPECT_FALSE(m.roster.adopted);
    EXPECT_TRUE(m.notes.empty());
    EXPECT_TRUE(m.local_remap.empty());
    EXPECT_TRUE(m.remote_remap.empty());
}

TEST(PlayersMerge, AnEmptyLocalRosterTakesTheFirstRemotePlayerAsSelected) {
    const Roster remote =
        roster({player(30, "Cy", 300), player(20, "Bo", 100), player(10, "Al", 100)}, 30);
    const Merged m = merge(roster({}), remote);
    EXPECT_EQ(ids_of(m.roster), (std::vector<std::uint64_t>{10, 20, 30}));
    EXPECT_EQ(m.roster.selected, 10u);
    EXPECT_EQ(m.roster.next_id, 31u);
    EXPECT_TRUE(m.notes.empty());
}

TEST(PlayersMerge, TheSelectionIsThisDevicesRemapped) {
    struct Case {
        const char* name;
        Roster local;
        Roster remote;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"players but no selection stay without one", roster({player(1, "Al", 5)}),
         roster({player(2, "Bo", 1)}, 2), std::nullopt},
        {"the other device's selection is never used", roster({player(1, "Al", 5)}, 1),
         roster({player(2, "Bo", 1)}, 2), 1u},
        {"a re-numbered selection follows its player", roster({player(7, "Al", 9)}, 7),
         roster({player(7, "Bo", 1)}), id_rule("al", 9)},
        {"an absorbed selection follows to the survivor", roster({player(8, "al", 9)}, 8),
         roster({player(2, "AL", 1)}), 2u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge(c.local, c.remote).roster.selected, c.want);
    }
}

TEST(PlayersMerge, OnePersonUnderOneIdKeepsTheNewerRecord) {
    struct Case {
        const char* name;
        Player local;
        Player remote;
        Player want;
    };
    const Case cases[] = {
        {"newer stamp there", player(5, "Ann", 10, 20), player(5, "Annie", 10, 30),
         player(5, "Annie", 10, 30)},
        {"newer stamp here", player(5, "Ann", 10, 40), player(5, "Annie", 10, 30),
         player(5, "Ann", 10, 40)},
        {"equal stamps: smaller compact text", player(5, "Bea", 10, 30, 2),
         player(5, "Bea", 10, 30, 1), player(5, "Bea", 10, 30, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Merged m = merge(roster({c.local}), roster({c.remote}));
        ASSERT_EQ(m.roster.players.size(), 1u);
        EXPECT_EQ(m.roster.players[0], c.want);
        EXPECT_TRUE(m.notes.empty());
        EXPECT_TRUE(m.local_remap.empty());
        EXPECT_TRUE(m.remote_remap.empty());
    }
}

TEST(PlayersMerge, OneIdForTwoPeopleRenumbersTheLaterCreated) {
    // The remote Bob came later: he moves, and on his side the old id leads
    // to the new one.
    {
        const Merged m = merge(roster({player(7, "Ann", 100)}), roster({player(7, "bob", 200)}));
        const std::uint64_t moved = id_rule("bob", 200);
        EXPECT_EQ(ids_of(m.roster), (std::vector<std::uint64_t>{7, moved}));
        EXPECT_EQ(m.remote_remap, (Remap{{7, moved}}));
        EXPECT_TRUE(m.local_remap.empty());
        EXPECT_EQ(m.notes, (std::vector<std::string>{fmt::format(
                               "players: id 7 named two people; \"bob\" is now {}", moved)}));
        EXPECT_EQ(m.roster.next_id, moved + 1);
    }
    // Here the local player came later; the candidate is taken by a player
    // of the other roster, so the count goes up by one.
    {
        const std::uint64_t taken = id_rule("ann", 300);
        const Merged m = merge(roster({player(7, "ann", 300)}),
                               roster({player(7, "Bob", 200), player(taken, "Cy", 50)}));
        EXPECT_EQ(m.local_remap, (Remap{{7, taken + 1}}));
        EXPECT_TRUE(m.remote_remap.empty());
        EXPECT_EQ(ids_of(m.roster), (std::vector<std::uint64_t>{taken, 7, taken + 1}));
    }
    // An empty name hashes to 0x325 in the low bits.
    {
        const Merged m = merge(roster({player(7, "", 1)}), roster({player(7, "x", 2)}));
        EXPECT_EQ(m.remote_remap.at(7), (std::uint64_t{2} << 10) | id_rule("x", 0));
        const Merged e = merge(roster({player(7, "x", 1)}), roster({player(7, "", 2)}));
        EXPECT_EQ(e.remote_remap.at(7), (std::uint64_t{2} << 10) | 0x325);
    }
}

TEST(PlayersMerge, TwoRenumberedPlayersNeverShareTheNewId) {
    // Remote "cy" and local "Cy" both move from stamp 50 and so start from
    // one candidate; the second to move takes the next id, then the two fold
    // into one person and both sides lead to the first.
    const Merged m = merge(roster({player(1, "Al", 5), player(2, "Cy", 50)}),
                           roster({player(1, "cy", 50), player(2, "Di", 5)}));
    const std::uint64_t first = id_rule("cy", 50);
    EXPECT_EQ(ids_of(m.roster), (std::vector<std::uint64_t>{1, 2, first}));
    EXPECT_EQ(m.remote_remap, (Remap{{1, first}}));
    EXPECT_EQ(m.local_remap, (Remap{{2, first}}));
    EXPECT_EQ(m.notes,
              (std::vector<std::string>{
                  fmt::format("players: id 1 named two people; \"cy\" is now {}", first),
                  fmt::format("players: id 2 named two people; \"Cy\" is now {}", first + 1),
                  fmt::format("players: \"Cy\" exists on both devices; {} merged into {}",
                              first + 1, first)}));
}

TEST(PlayersMerge, NamesEqualButForCaseFoldIntoTheEarlierRecord) {
    const Merged m =
        merge(roster({player(100, "Ann", 5, 6, 1)}), roster({player(50, "ann", 9, 40, 2)}));
    ASSERT_EQ(m.roster.players.size(), 1u);
    // The id and creation stamp of the first created, the rest of the newer.
    EXPECT_EQ(m.roster.players[0], player(100, "ann", 5, 40, 2));
    EXPECT_EQ(m.remote_remap, (Remap{{50, 100}}));
    EXPECT_TRUE(m.local_remap.empty());
    EXPECT_EQ(m.notes, (std::vector<std::string>{
                           "players: \"ann\" exists on both devices; 50 merged into 100"}));
}

TEST(PlayersMerge, OnEqualCreationTheSmallerIdSurvives) {
    const Merged m = merge(roster({player(9, "Ann", 5)}), roster({player(4, "ANN", 5)}));
    ASSERT_EQ(m.roster.players.size(), 1u);
    EXPECT_EQ(m.roster.players[0].id, 4u);
    EXPECT_EQ(m.local_remap, (Remap{{9, 4}}));
}

TEST(PlayersMerge, ARenumberedPlayerThenAbsorbedMapsStraightToTheSurvivor) {
    const Merged m =
        merge(roster({player(7, "Bob", 10), player(3, "Ann", 1)}), roster({player(7, "ann", 20)}));
    const std::uint64_t moved = id_rule("ann", 20);
    EXPECT_EQ(ids_of(m.roster), (std::vector<std::uint64_t>{3, 7}));
    EXPECT_EQ(m.remote_remap, (Remap{{7, 3}}));
    EXPECT_TRUE(m.local_remap.empty());
    EXPECT_EQ(m.notes, (std::vector<std::string>{
                           fmt::format("players: id 7 named two people; \"ann\" is now {}", moved),
                           fmt::format("players: \"ann\" exists on both devices; {} merged into 3",
                                       moved)}));
}

TEST(PlayersMerge, AdoptedWhenEitherRosterIs) {
    for (const auto& [local, remote] : {std::pair{false, false}, std::pair{true, false},
                                        std::pair{false, true}, std::pair{true, true}}) {
        Roster a = roster({});
        Roster b = roster({});
        a.adopted = local;
        b.adopted = remote;
        EXPECT_EQ(merge(a, b).roster.adopted, local || remote);
    }
}

TEST(PlayersMerge, NextIdStaysAboveEveryIdAndBothCounters) {
    EXPECT_EQ(merge(roster({player(3, "A", 1)}, 3, 100), roster({player(4, "B", 1)}, 4, 7))
                  .roster.next_id,
              100u);
    EXPECT_EQ(
        merge(roster({player(300, "A", 1)}, 300, 100), roster({}, std::nullopt, 7)).roster.next_id,
        301u);
}

TEST(PlayersMerge, NotesShowControlCharactersOfNamesEscaped) {
    struct Case {
        const char* name;
        std::string player_name;
        std::string shown;
    };
    const Case cases[] = {
        {"controls",
         "a\x1b[2Jb\nc\td\x7f"
         "e\xC2\x85"
         "f",
         "a\\u{1b}[2Jb\\nc\\td\\u{7f}e\\u{85}f"},
        {"backslash and quote as they are", "Al \\\"x\"", "Al \\\"x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Merged renumbered =
            merge(roster({player(7, "Ann", 1)}), roster({player(7, c.player_name, 2)}));
        ASSERT_EQ(renumbered.notes.size(), 1u);
        EXPECT_EQ(renumbered.notes[0],
                  fmt::format("players: id 7 named two people; \"{}\" is now {}", c.shown,
                              renumbered.remote_remap.at(7)));
        const Merged folded =
            merge(roster({player(1, c.player_name, 1)}), roster({player(2, c.player_name, 2)}));
        ASSERT_EQ(folded.notes.size(), 1u);
        EXPECT_EQ(folded.notes[0],
                  fmt::format("players: \"{}\" exists on both devices; 2 merged into 1", c.shown));
        // The roster itself keeps the name as it is.
        EXPECT_EQ(folded.roster.players[0].name, c.player_name);
    }
}

// Three outcomes of the merge rules that a second merge, or a merge run on
// the other device, does not repeat.

TEST(PlayersMerge, TwoRenumberedPlayersOfOneCandidateDependOnTheMergingDevice) {
    // Local "Ann" and remote "ANN" are both re-numbered from stamp 30, in the
    // order of the other roster's list; the one that took the candidate
    // survives the fold, with its own name on equal stamps.
    const Roster a = roster({player(4, "Cy", 20), player(5, "Ann", 30)});
    const Roster b = roster({player(5, "Di", 20), player(4, "ANN", 30)});
    const Merged ab = merge(a, b);
    const Merged ba = merge(b, a);
    const std::uint64_t candidate = id_rule("ann", 30);
    ASSERT_NE(candidate % 10, 9u); // so that the candidate's text is the smaller
    EXPECT_EQ(ab.roster.players.back(), player(candidate, "Ann", 30));
    EXPECT_EQ(ba.roster.players.back(), player(candidate, "ANN", 30));
    EXPECT_EQ(ab.local_remap, ba.remote_remap);
    EXPECT_EQ(ab.remote_remap, ba.local_remap);
}

TEST(PlayersMerge, AFoldTakesTheNewerRecordsMissingUpdatedStamp) {
    // The remote "ann" is newer by its creation stamp and lends its fields,
    // without an updated stamp, to the survivor created earlier: merging
    // again with this device's roster brings the updated record back.
    const Roster here = roster({player(2, "ann", 10, 30, 1)});
    const Merged first = merge(here, roster({player(1, "ann", 30)}));
    ASSERT_EQ(first.roster.players.size(), 1u);
    EXPECT_EQ(first.roster.players[0], player(2, "ann", 10));
    const Merged again = merge(first.roster, here);
    EXPECT_EQ(again.roster.players[0], player(2, "ann", 10, 30, 1));
}

TEST(PlayersMerge, ARenumberedPlayerReturnsToAnIdAFoldFreed) {
    // Remote Bob held Cy's id and folds into local bob; Cy keeps its new id
    // in this merge, and the next merge with this device folds it back under
    // its old one.
    const Roster here = roster({player(1, "bob", 20), player(2, "Cy", 30)});
    const Merged first = merge(here, roster({player(2, "Bob", 20)}));
    const std::uint64_t moved = id_rule("cy", 30);
    EXPECT_EQ(ids_of(first.roster), (std::vector<std::uint64_t>{1, moved}));
    EXPECT_EQ(first.local_remap, (Remap{{2, moved}}));
    EXPECT_EQ(first.remote_remap, (Remap{{2, 1}}));
    const Merged again = merge(first.roster, here);
    EXPECT_EQ(ids_of(again.roster), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(again.local_remap, (Remap{{moved, 2}}));
}

TEST(PlayersMerge, ARenamedRecordCanSplitAFoldedPlayerOutAgain) {
    // One id and creation stamp under two names counts as one person. The
    // remote "ann" folds into it and lends its name; merging again with the
    // remote roster, "Dee" wins the equal stamps by its text, and "ann" no
    // longer finds a namesake.
    const Roster there = roster({player(3, "Dee", 10), player(4, "ann", 30)});
    const Merged first = merge(roster({player(3, "Ann", 10)}), there);
    EXPECT_EQ(ids_of(first.roster), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(first.roster.players[0].name, "ann");
    const Merged again = merge(first.roster, there);
    EXPECT_EQ(ids_of(again.roster), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(again.roster.players[0].name, "Dee");
}

} // namespace
} // namespace tavelark::sync::players
