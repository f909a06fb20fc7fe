/*
 * Checks how a player is picked from a roster: by a typed name if there is one, otherwise by the
 * selected id. Success leads to the player and failure carries a text for the user. One roster
 * serves all the table's cases, with its selection reset before each.
 */
#include "core/player_choice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavelark::core {
namespace {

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

TEST(ChoosePlayer, FindsByNameIgnoringAsciiCaseOrTakesTheSelectedOne) {
    Roster roster = roster_of_three();
    roster.players.push_back(Player{9, "Émile", 0, 0, {}, {}, {}});
    struct Case {
        const char* name;
        std::optional<std::string> typed;
        std::optional<std::uint64_t> selected;
        std::optional<std::uint64_t> want;
        std::string error;
    };
    // The same text answers for no selection and for a selected id that no player has, such as 77.
    const std::string nobody = "nobody is selected; name a player or pick one in the game";
    // Matching is stricter than same_name, which lowers non-ASCII letters too. Here "ÉMILE" finds
    // "Émile" because only M, I, L and E are folded, while "éMILE" fails on its first letter.
    // Typed names are not trimmed either, and a name that fails does not fall back to the
    // selection.
    const Case cases[] = {
        {"selected", std::nullopt, bob, bob, ""},
        {"nothing selected", std::nullopt, std::nullopt, std::nullopt, nobody},
        {"selected id of nobody", std::nullopt, 77, std::nullopt, nobody},
        {"capitals", "ANN", std::nullopt, ann, ""},
        {"name wins over selection", "cy", ann, cy, ""},
        {"leading space is part of the name", " Ann", ann, std::nullopt, "no player called ` Ann`"},
        {"non-ASCII capitals must match exactly", "éMILE", ann, std::nullopt,
         "no player called `éMILE`"},
        {"non-ASCII in the same case", "ÉMILE", ann, 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        roster.selected = c.selected;
        const auto got = choose_player(roster, c.typed);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ((*got)->id, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_FALSE(choose_player(Roster{}, std::nullopt).has_value());
}

} // namespace
} // namespace tavelark::core
