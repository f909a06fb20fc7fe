/*
 * Covers the player roster from the name a user types to the file it is kept in. A typed name is
 * normalised, compared with the names already there, and hashed together with a time stamp into an
 * id; Roster::add joins these steps and leaves the roster alone when it refuses. The JSON half
 * checks that reading is strict about known keys and lenient about unknown ones, and that what is
 * written reads back as an equal roster.
 */
#include "core/player.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::core {
namespace {

TEST(NormalizeName, TrimsJoinsAndCutsAt24Characters) {
    struct Case {
        const char* name;
        std::string input;
        std::string want;
    };
    // The cut comes last and nothing is trimmed after it: 23 letters, a space and "ccc" keep the
    // space as the 24th character. Some literals are split in two because a hex escape takes in
    // every hex digit that follows, so "\x9B" directly before a B would swallow it.
    const Case cases[] = {
        {"controls and runs of white space", " \tAnn \a Lee  ", "Ann Lee"},
        {"30 letters keep 24", std::string(30, 'a'), std::string(24, 'a')},
        {"cut leaves a trailing space", std::string(23, 'b') + " ccc", std::string(23, 'b') + " "},
        {"C1 controls and NEL",
         "A\xC2\x85\xC2\x9B"
         "B",
         "A B"},
        {"Unicode spaces",
         "\xE3\x80\x80Zo\xC2\xA0\xC2\xA0"
         "e\xE2\x80\xA8",
         "Zo e"},
        {"24 two-byte letters",
         [] {
             std::string s;
             // 26 letters of two bytes each show that characters are counted, not bytes: a cut at
             // 24 bytes would leave 12 letters.
             for (int i = 0; i < 26; ++i) {
                 s += "\xC3\xA9";
             }
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 24; ++i) {
                 s += "\xC3\xA9";
             }
             return s;
         }()},
        {"invalid UTF-8 reads as U+FFFD",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"only blanks", "   ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_name(c.input), c.want);
    }
}

TEST(SameName, ComparesFullLowerCaseForms) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    };
    // The lower-case forms are compared whole, not letter by letter, since one letter may become
    // two characters, as İ does. The names are taken as given, so callers must normalise them
    // first if spacing should not matter.
    const Case cases[] = {
        {"Ann", "ann", true},
        {"\xC3\x89MILE", "\xC3\xA9mile", true},         // ÉMILE, émile
        {"\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6", true}, // ÄÖ, äö
        {"\xC4\xB0", "i\xCC\x87", true},                // İ lower-cases to i + dot above
        {"\xC4\xB0", "i", false},                       // ...not to a plain i
        {"Ann Lee", "ann  lee", false},                 // spaces are not normalised
        {"Stra\xC3\x9F"
         "e",
         "strasse", false}, // no case folding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(same_name(c.a, c.b), c.want);
    }
}

TEST(PlayerId, FollowsTheStampAndNameHashRule) {
    // The stamp is shifted up ten bits and the low ten come from the name's hash: 1700000000000 ×
    // 1024 = 1740800000000000, plus 184. The hash ignores case, so ANN gets the same id.
    EXPECT_EQ(player_id("Ann", 1700000000000, {}), 1740800000000184u);
    EXPECT_EQ(player_id("ANN", 1700000000000, {}), 1740800000000184u);
    // Only the low 51 bits of the stamp count; bits 61 to 63 stay zero.
    const std::uint64_t big = (std::uint64_t{1} << 51) + 5;
    // The stamp 2^51 + 5 is reduced to 5, giving 5 × 1024 = 5120. An empty name leaves the hash at
    // this constant, whose low ten bits are 805, so the id is 5925.
    EXPECT_EQ(player_id("", big, {}), (std::uint64_t{5} << 10) | (0xcbf29ce484222325u & 1023));
    // Ids in use elsewhere do not move the candidate.
    const std::vector<std::uint64_t> used = {1740800000000183, 1740800000000185};
    EXPECT_EQ(player_id("Ann", 1700000000000, used), 1740800000000184u);
    // Counted up while in use, carrying out of the low ten bits.
    const std::uint64_t base = player_id("q", 1, {});
    // With stamp 1 the ids run from 1024 to 2047. Taking everything from the candidate up to 2047
    // forces the result to 2048, which lies in the range of stamp 2. Uniqueness therefore rests on
    // the list of used ids, not on the stamp.
    const std::uint64_t top = (base | 1023);
    std::vector<std::uint64_t> taken;
    for (std::uint64_t id = base; id <= top; ++id) {
        taken.push_back(id);
    }
    EXPECT_EQ(player_id("q", 1, taken), top + 1);
}

TEST(RosterAdd, AppendsSelectsAndKeepsNextIdAboveEveryId) {
    Roster roster;
    const auto first = roster.add("  Ann ", 1700000000000);
    ASSERT_TRUE(first);
    // The id equals that of plain "Ann", so the name is normalised before it is hashed.
    EXPECT_EQ(*first, 1740800000000184u);
    ASSERT_EQ(roster.players.size(), 1u);
    // A reference into the player list; the adds further down may move the players, so it must not
    // be used after them.
    const Player& ann = roster.players[0];
    EXPECT_EQ(ann.name, "Ann");
    EXPECT_EQ(ann.created_ms, 1700000000000u);
    EXPECT_EQ(ann.colour, 0u);
    EXPECT_FALSE(ann.preferred_difficulty);
    EXPECT_FALSE(ann.updated_ms);
    EXPECT_EQ(ann.handedness, Handedness::Right);
    EXPECT_EQ(roster.selected, *first);
    EXPECT_EQ(roster.next_id, *first + 1);
    EXPECT_FALSE(roster.adopted);

    std::vector<std::uint64_t> colours;
    for (const char* name : {"Bo", "Cy", "Di", "Ed"}) {
        // Stamp 1000 gives ids a little above 1024000, far below the first one. That is what lets
        // the last check show that next_id does not drop.
        ASSERT_TRUE(roster.add(name, 1000));
        colours.push_back(roster.players.back().colour);
    }
    // Colours go round in fours by position: the first player had 0, the next three get 1 to 3,
    // and the fifth starts again at 0.
    EXPECT_EQ(colours, (std::vector<std::uint64_t>{1, 2, 3, 0}));
    EXPECT_EQ(roster.selected, *first);    // kept
    EXPECT_EQ(roster.next_id, *first + 1); // later, smaller ids do not lower it
}

TEST(RosterAdd, NamesWhoseHashesShareTheLowBitsGetIdsOneApart) {
    Roster roster;
    // Both names get the same candidate from the same stamp, so the second is counted up by one,
    // and next_id has to follow the id really given.
    const auto a = roster.add("xbz", 5000);
    const auto b = roster.add("xka", 5000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*b, *a + 1);
    EXPECT_EQ(roster.next_id, *b + 1);
}

TEST(RosterAdd, RefusesBlankAndTakenNamesWithoutChange) {
    Roster roster;
    ASSERT_TRUE(roster.add("Ann", 1));
    ASSERT_TRUE(roster.add("\xC3\x89mile", 2));
    // With no selection, a refused add that still selected somebody would show up in the
    // comparison with the copy below.
    roster.selected = std::nullopt;
    const Roster before = roster;
    struct Case {
        const char* name;
        AddError want;
    };
    // " ANN  " is taken only because add normalises before it compares, and "éMILE" because it
    // compares with same_name rather than by ASCII case.
    const Case cases[] = {
        {"   ", AddError::Blank}, {"", AddError::Blank},       {"\t\a", AddError::Blank},
        {"ann", AddError::Taken}, {" ANN  ", AddError::Taken}, {"\xC3\xA9MILE", AddError::Taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = roster.add(c.name, 3);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(roster, before);
    }
    EXPECT_EQ(message(AddError::Blank), "A NAME CANNOT BE BLANK");
    EXPECT_EQ(message(AddError::Taken), "THAT NAME IS TAKEN");

    // An add to a roster without a selection selects the new player.
    const auto cy = roster.add("Cy", 4);
    ASSERT_TRUE(cy);
    EXPECT_EQ(roster.selected, *cy);
}

TEST(RosterJson, ReadsDefaultsAndSkipsUnknownKeys) {
    // Keys may come in any order, white space may follow the object, and an unknown key may even
    // appear twice.
    const auto roster = parse_roster(R"({
  "players": [
    {"name": "Ann", "id": 5, "colour": 2, "created_ms": 10, "future": {"a": [1]}, "future": 2}
  ],
  "theme": "dark"
} )"
                                     "\n\t\r");
    ASSERT_TRUE(roster) << roster.error().message();
    ASSERT_EQ(roster->players.size(), 1u);
    const Player& ann = roster->players[0];
    EXPECT_EQ(ann.id, 5u);
    EXPECT_EQ(ann.handedness, Handedness::Right);
    EXPECT_FALSE(ann.updated_ms);
    EXPECT_FALSE(ann.preferred_difficulty);
    EXPECT_FALSE(roster->selected);
    // A missing next_id reads as 0 although a player has id 5: the parser does not work it out
    // from the players.
    EXPECT_EQ(roster->next_id, 0u);
    EXPECT_FALSE(roster->adopted);

    // For the optional fields and the selection, null means the same as leaving the key out.
    // Handedness and adopted do not allow null.
    const auto with_nulls = parse_roster(
        R"({"players":[{"id":1,"name":"B","created_ms":0,"colour":0,"preferred_difficulty":null,)"
        R"("updated_ms":null,"handedness":"left"}],"selected":null,"next_id":2,"adopted":true})");
    ASSERT_TRUE(with_nulls) << with_nulls.error().message();
    EXPECT_EQ(with_nulls->players[0].handedness, Handedness::Left);
    EXPECT_FALSE(with_nulls->players[0].preferred_difficulty);
    EXPECT_TRUE(with_nulls->adopted);
}

TEST(RosterJson, RefusesTheWholeRosterOnAnyError) {
    // Stops right after the colon of the colour, so a case begins with the colour's value and goes
    // on to close the player, the list and the object.
    const std::string player_head = R"({"players":[{"id":1,"name":"B","created_ms":0,"colour":)";
    struct Case {
        const char* name;
        std::string text;
    };
    // One bad field refuses everything, so no roster is returned with a player left out. Numbers
    // must be written as integers, which rules out 1.0 as well as 1.5, and 18446744073709551616 is
    // 2^64, one past the largest id.
    const Case cases[] = {
        {"handedness text", player_head + R"(0,"handedness":"ambi"}]})"},
        {"handedness null", player_head + R"(0,"handedness":null}]})"},
        {"difficulty display name", player_head + R"(0,"preferred_difficulty":"Hard"}]})"},
        {"fractional colour", player_head + R"(1.5}]})"},
        {"whole float colour", player_head + R"(1.0}]})"},
        {"negative id", R"({"players":[{"id":-1,"name":"B","created_ms":0,"colour":0}]})"},
        {"id above 64 bits",
         R"({"players":[{"id":18446744073709551616,"name":"B","created_ms":0,"colour":0}]})"},
        {"player without name", R"({"players":[{"id":1,"created_ms":0,"colour":0}]})"},
        {"no players key", R"({"selected":null})"},
        {"duplicate known key", R"({"players":[],"adopted":true,"adopted":false})"},
        {"second value", R"({"players":[]} {"players":[]})"},
        {"adopted null", R"({"players":[],"adopted":null})"},
        {"empty text", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_roster(c.text));
    }
}

TEST(RosterJson, WritesThePrettyFileAndTheCompactPlayer) {
    Roster roster;
    Player lefty;
    lefty.id = 1740800000000184;
    lefty.name = "Ann \"A\"";
    lefty.created_ms = 1700000000000;
    lefty.colour = 0;
    lefty.handedness = Handedness::Left;
    roster.players.push_back(lefty);
    roster.selected = lefty.id;
    roster.next_id = lefty.id + 1;
    // Unset optional fields of a player are left out, whereas an empty selection is written as
    // null. The text ends at the brace, without a newline.
    EXPECT_EQ(render_roster(roster), R"({
  "players": [
    {
      "id": 1740800000000184,
      "name": "Ann \"A\"",
      "created_ms": 1700000000000,
      "colour": 0,
      "handedness": "left"
    }
  ],
  "selected": 1740800000000184,
  "next_id": 1740800000000185,
  "adopted": false
})");
    EXPECT_EQ(render_roster(Roster{}), R"({
  "players": [],
  "selected": null,
  "next_id": 0,
  "adopted": false
})");

    Player plain;
    plain.id = 3;
    plain.name = "Bo";
    plain.created_ms = 4;
    plain.colour = 1;
    // Right-handedness is the default and is not written; the parser supplies it when the key is
    // absent.
    EXPECT_EQ(render_player(plain), R"({"id":3,"name":"Bo","created_ms":4,"colour":1})");
    plain.preferred_difficulty = Difficulty::Expert;
    plain.updated_ms = 9;
    EXPECT_EQ(render_player(plain), R"({"id":3,"name":"Bo","created_ms":4,"colour":1,)"
                                    R"("preferred_difficulty":"expert","updated_ms":9})");

    // The text and the generic value read back as the same roster.
    roster.players.push_back(plain);
    // The two players cover both forms, fields written and fields left out, so each default must
    // be read back as the value that caused the omission.
    EXPECT_EQ(parse_roster(render_roster(roster)), roster);
    EXPECT_EQ(roster_from_value(roster_to_value(roster)), roster);
}

TEST(RosterJson, GenericValueRefusesARepeatedKey) {
    // The generic value accepts the repeated key, so the refusal has to come from
    // roster_from_value.
    auto value = json::parse<json::Value>(R"({"players":[],"next_id":1,"next_id":2})");
    ASSERT_TRUE(value);
    EXPECT_FALSE(roster_from_value(*value));
}

} // namespace
} // namespace tavelark::core
