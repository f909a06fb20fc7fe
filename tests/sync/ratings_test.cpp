/*
 * Checks how a ratings store is read from JSON, sanitised, counted and merged with another
 * device's. The tests write their stores as JSON text, turn them into Ratings through the helpers
 * below, and mostly compare the result as compact text, so that one string shows players, items,
 * fields, stamps and version together. Members come out in name order there, which is why "at"
 * stands before "value" and "players" before "version" whatever the input had.
 */
#include "sync/ratings.hpp"

#include "sync/value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::sync::ratings {
namespace {

using core::json::Value;

// The Value still holds repeated members and their places in the text, since from_value is what
// reports them by line and column. The result is taken unchecked, so the text must be valid JSON.
Value json(std::string_view text) {
    return core::json::parse<Value>(text).value();
}

// For stores that must read without error; the read test calls from_value itself to see the
// messages.
Ratings ratings(std::string_view text) {
    return from_value(json(text)).value();
}

std::string text_of(const Ratings& r) {
    return core::json::to_compact(r);
}

TEST(RatingsRead, ReadsTheStoreAndRefusesRepeatedKnownMembers) {
    struct Case {
        const char* name;
        const char* input;
        std::string want; // the compact form, or the error message
        bool ok;
    };
    // Columns count from 1 and mark the end of what was refused: in "repeated value" the second
    // "value" closes at column 56, and in "value above 255" the 256 fills columns 48 to 50. A
    // missing member is reported at the closing brace of its object, column 49 for "missing at".
    const Case cases[] = {
        {"a store", R"({"version":1,"players":{"7":{"song:a":{"song":{"value":4,"at":9}}}}})",
         R"({"players":{"7":{"song:a":{"song":{"at":9,"value":4}}}},"version":1})", true},
        {"players may be missing; other members are skipped", R"({"version":2,"x":[1]})",
         R"({"players":{},"version":2})", true},
        {"a stamped value's other members are skipped",
         R"({"version":1,"players":{"1":{"song:a":{"song":{"value":1,"at":2,"by":"me"}}}}})",
         R"({"players":{"1":{"song:a":{"song":{"at":2,"value":1}}}},"version":1})", true},
        {"a repeated player key reads as its last",
         R"({"version":1,"players":{"1":{},"1":{"song:a":{"song":{"value":1,"at":2}}}}})",
         R"({"players":{"1":{"song:a":{"song":{"at":2,"value":1}}}},"version":1})", true},
        {"repeated value",
         R"({"version":1,"players":{"1":{"s":{"f":{"value":1,"value":2,"at":3}}}}})",
         "duplicate field `value` at line 1 column 56", false},
        {"repeated version", R"({"version":1,"version":1})",
         "duplicate field `version` at line 1 column 22", false},
        {"missing at", R"({"version":1,"players":{"1":{"s":{"f":{"value":1}}}}})",
         "missing field `at` at line 1 column 49", false},
        {"missing version", R"({"players":{}})", "missing field `version` at line 1 column 14",
         false},
        {"value above 255", R"({"version":1,"players":{"1":{"s":{"f":{"value":256,"at":1}}}}})",
         "invalid value: integer `256`, expected u8 at line 1 column 50", false},
        {"repeated at",
         R"({"version":1,"players":{"1":{"song:a":{"song":{"at":1,"value":2,"at":3}}}}})",
         "duplicate field `at` at line 1 column 68", false},
        {"a stamped value that is no object",
         R"({"version":1,"players":{"1":{"song:a":{"song":"x"}}}})",
         "invalid type: string \"x\", expected struct Stamped at line 1 column 49", false},
        {"not an object", R"("x")",
         "invalid type: string \"x\", expected struct Ratings at line 1 column 3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = from_value(json(c.input));
        // Ends the test on a mismatch, because the next line takes the value or the error by c.ok
        // alone.
        ASSERT_EQ(read.has_value(), c.ok);
        EXPECT_EQ(c.ok ? text_of(*read) : read.error().message(), c.want);
    }
}

TEST(RatingsSanitized, KeepsOnlyKnownItemsAndFieldsInRange) {
    // For player 1 only two items stay: "song:", whose empty id is accepted, keeps lyrics 5 but
    // loses favorite 2, song 6 and the unknown "stars"; "chart:id:c" keeps both fields, so a chart
    // value of 0 is in range. An item left without fields goes, and so does a player left without
    // items, as player 2 shows. Version 4 becomes 1.
    const Ratings input = ratings(R"({"version":4,"players":{
        "1":{"album:x":{"song":{"value":3,"at":1}},
             "song:":{"favorite":{"value":2,"at":1},"song":{"value":6,"at":1},
                      "stars":{"value":3,"at":1},"lyrics":{"value":5,"at":1}},
             "chart:id:c":{"chart":{"value":0,"at":1},"favorite":{"value":1,"at":1}},
             "chart:name:n":{"song":{"value":9,"at":1}},
             "chart:x":{"song":{"value":1,"at":1}}},
        "2":{"song:a":{"stars":{"value":1,"at":1}}}}})");
    EXPECT_EQ(
        text_of(input.sanitized()),
        R"({"players":{"1":{"chart:id:c":{"chart":{"at":1,"value":0},"favorite":{"at":1,"value":1}},)"
        R"("song:":{"lyrics":{"at":1,"value":5}}}},"version":1})");
}

TEST(RatingsCount, CountsFavouritesAndStarredFields) {
    // The lyrics value 0 is stored but not counted, so song 4 is the one starred field beside the
    // one favourite.
    const Ratings r = ratings(R"({"version":1,"players":{"1":{"song:a":{
        "favorite":{"value":1,"at":1},"song":{"value":4,"at":1},"lyrics":{"value":0,"at":1}}}}})");
    EXPECT_EQ(count(r), (Counts{1, 1}));
    EXPECT_EQ(count(Ratings{}), (Counts{0, 0}));
}

TEST(RatingsMerge, LaterStampThenLargerValueWins) {
    struct Case {
        const char* name;
        const char* local; // one stamped value of player 1, song:a, "song"
        const char* remote;
        const char* want;
    };
    // The stamp is compared first, so value 1 at 20 beats value 2 at 10; the value decides only
    // between equal stamps. The last case uses the largest 64-bit stamp, which is neither capped
    // nor refused.
    const Case cases[] = {
        {"later there", R"({"value":2,"at":10})", R"({"value":1,"at":20})",
         R"({"at":20,"value":1})"},
        {"later here", R"({"value":2,"at":30})", R"({"value":5,"at":20})",
         R"({"at":30,"value":2})"},
        {"equal stamps, larger there", R"({"value":2,"at":10})", R"({"value":3,"at":10})",
         R"({"at":10,"value":3})"},
        {"equal stamps, larger here", R"({"value":4,"at":10})", R"({"value":3,"at":10})",
         R"({"at":10,"value":4})"},
        {"far in the future wins for good", R"({"value":1,"at":18446744073709551615})",
         R"({"value":5,"at":1700000000000})", R"({"at":18446744073709551615,"value":1})"},
    };
    // Closes the four objects opened around the stamped value: the item, the player, "players" and
    // the store.
    const auto wrap = [](const char* stamped) {
        return ratings(std::string(R"({"version":1,"players":{"1":{"song:a":{"song":)") + stamped +
                       "}}}}");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ratings merged = merge(wrap(c.local), {}, wrap(c.remote), {});
        EXPECT_EQ(text_of(merged), std::string(R"({"players":{"1":{"song:a":{"song":)") + c.want +
                                       R"(}}},"version":1})");
    }
}

TEST(RatingsMerge, BringsPlayerKeysToCanonicalForm) {
    const Ratings local = ratings(R"({"version":1,"players":{
        "007":{"song:a":{"song":{"value":2,"at":5}}},
        "3":{"song:b":{"favorite":{"value":1,"at":5}}},
        "guest":{"song:c":{"song":{"value":1,"at":5}}}}})");
    // "007" here and "+7" there both read as 7, so their fields join under one key.
    // 18446744073709551616 is one more than 64 bits hold, and like "-1" and "guest" it stays as
    // written. The output sorts keys as text, which puts "18446744073709551616" before "4".
    const Ratings remote = ratings(R"({"version":9,"players":{
        "+7":{"song:a":{"lyrics":{"value":3,"at":6}}},
        "4":{"song:b":{"song":{"value":5,"at":6}}},
        "18446744073709551616":{"song:d":{"song":{"value":1,"at":1}}},
        "-1":{"song:d":{"song":{"value":1,"at":1}}}}})");
    // Player 3 here and 4 there were found to be one person, now 4.
    const Ratings merged = merge(local, {{3, 4}}, remote, {});
    EXPECT_EQ(text_of(merged),
              R"({"players":{"-1":{"song:d":{"song":{"at":1,"value":1}}},)"
              R"("18446744073709551616":{"song:d":{"song":{"at":1,"value":1}}},)"
              R"("4":{"song:b":{"favorite":{"at":5,"value":1},"song":{"at":6,"value":5}}},)"
              R"("7":{"song:a":{"lyrics":{"at":6,"value":3},"song":{"at":5,"value":2}}},)"
              R"("guest":{"song:c":{"song":{"at":5,"value":1}}}},"version":1})");
}

TEST(RatingsMerge, DropsWhatSanitisingDropsAndAlwaysWritesVersionOne) {
    const Ratings local =
        ratings(R"({"version":7,"players":{"1":{"album:x":{"song":{"value":1,"at":1}}}}})");
    // Even the versions 7 and 0 are accepted by the merge, unlike that of a score board; player 1
    // disappears with its only item.
    const Ratings merged = merge(local, {}, Ratings{0, {}}, {});
    EXPECT_EQ(text_of(merged), R"({"players":{},"version":1})");
}

} // namespace
} // namespace tavelark::sync::ratings
