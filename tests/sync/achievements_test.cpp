/*
 * Checks how unlock stamps are counted and merged, on small JSON documents given as text. Merged
 * results are compared in compact form, so member order and key spelling count too. The remaps
 * passed to merge are empty except in the last test.
 */
#include "sync/achievements.hpp"

#include "sync/value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::sync::achievements {
namespace {

using core::json::Value;

Value json(std::string_view text) {
    return core::json::parse<Value>(text).value();
}

TEST(AchievementsCount, CountsUnlockStamps) {
    struct Case {
        const char* input;
        std::uint64_t want;
    };
    // Counting goes by the members under "at", whatever their values: 1.5 and "x" count as two,
    // while an "at" that is no object counts as none. A repeated player reads as its last entry,
    // here an empty one.
    const Case cases[] = {
        {R"({"1":{"at":{"a":1,"b":2}},"2":{"at":5}})", 2},
        {R"({"1":{"at":{"a":1.5,"b":"x"}},"2":[],"3":{"name":"x"}})", 2},
        {R"({"1":{"at":{"a":1}},"1":{"at":{}}})", 0},
        {"[]", 0},
        {"{}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(count(json(c.input)), c.want);
    }
}

TEST(AchievementsMerge, KeepsTheEarliestUnlockAndThisDevicesOtherMembers) {
    struct Case {
        const char* name;
        const char* local;
        const char* remote;
        const char* want;
    };
    // A stamp of -1 is dropped rather than winning as the earliest. "007" and "+7" are both player
    // 7, so their stamps 5 and 4 meet and 4 stays.
    const Case cases[] = {
        {"earliest stamp kept", R"({"1":{"at":{"a":50}}})", R"({"1":{"at":{"a":20}}})",
         R"({"1":{"at":{"a":20}}})"},
        {"earliest stamp here kept", R"({"1":{"at":{"a":10}}})", R"({"1":{"at":{"a":20}}})",
         R"({"1":{"at":{"a":10}}})"},
        {"unlocked only there: added", R"({"1":{"at":{"a":10}}})",
         R"({"1":{"at":{"b":30}},"2":{"at":{"c":1}}})",
         R"({"1":{"at":{"a":10,"b":30}},"2":{"at":{"c":1}}})"},
        {"stamps written 1.5 or as text are ignored", R"({"1":{"at":{"a":1.5,"b":"2"}}})",
         R"({"1":{"at":{"a":-1,"c":3}}})", R"({"1":{"at":{"c":3}}})"},
        {"other members: this device's win", R"({"1":{"name":"here","at":{}}})",
         R"({"1":{"name":"there","level":2}})", R"({"1":{"at":{},"level":2,"name":"here"}})"},
        {"an entry that is no object", R"({"1":5})", R"({"2":{"at":3}})",
         R"({"1":{"at":{}},"2":{"at":{}}})"},
        {"documents that are no objects", "[]", "7", "{}"},
        {"a repeated member reads as its last", R"({"1":{"at":{"a":1}},"1":{"at":{"b":2}}})", "{}",
         R"({"1":{"at":{"b":2}}})"},
        {"canonical keys", R"({"007":{"at":{"a":5}}})", R"({"+7":{"at":{"a":4}}})",
         R"({"7":{"at":{"a":4}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact(merge(json(c.local), {}, json(c.remote), {})), c.want);
    }
}

TEST(AchievementsMerge, RemapsEachSideByItsOwnRemap) {
    // Here 3 becomes 4, while there 4 becomes 9 and 3 stays. One remap used for both sides would
    // mix up these players.
    const Value merged = merge(json(R"({"3":{"at":{"a":5}}})"), {{3, 4}},
                               json(R"({"3":{"at":{"b":6}},"4":{"at":{"a":2}}})"), {{4, 9}});
    EXPECT_EQ(compact(merged), R"({"3":{"at":{"b":6}},"4":{"at":{"a":5}},"9":{"at":{"a":2}}})");
}

} // namespace
} // namespace tavelark::sync::achievements
