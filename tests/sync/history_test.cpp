#include "sync/history.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::sync::history {
namespace {

using core::json::Value;

Value json(std::string_view text) {
    return core::json::parse<Value>(text).value();
}

constexpr const char* run_a =
    R"({"started_ms":100,"title":"Song","artist":"Band","difficulty":"hard","score":5})";
constexpr const char* run_b =
    R"({"started_ms":50,"title":"Other","artist":"Band","difficulty":"easy","score":1})";

TEST(HistoryKey, NeedsAnIntegerStartAndThreeTexts) {
    struct Case {
        const char* name;
        const char* input;
        std::optional<Key> want;
    };
    const Case cases[] = {
        {"a run", run_a, Key{100, "Song", "Band", "hard"}},
        {"started_ms 1.0", R"({"started_ms":1.0,"title":"t","artist":"a","difficulty":"d"})",
         std::nullopt},
        {"started_ms as text", R"({"started_ms":"1","title":"t","artist":"a","difficulty":"d"})",
         std::nullopt},
        {"started_ms negative", R"({"started_ms":-1,"title":"t","artist":"a","difficulty":"d"})",
         std::nullopt},
        {"no difficulty", R"({"started_ms":1,"title":"t","artist":"a"})", std::nullopt},
        {"title not a text", R"({"started_ms":1,"title":3,"artist":"a","difficulty":"d"})",
         std::nullopt},
        {"repeated title: the last counts",
         R"({"started_ms":1,"title":"first","artist":"a","difficulty":"d","title":"last"})",
         Key{1, "last", "a", "d"}},
        {"repeated title, last not a text",
         R"({"started_ms":1,"title":"first","artist":"a","difficulty":"d","title":null})",
         std::nullopt},
        {"an array", "[1]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key(json(c.input)), c.want);
    }
}

TEST(HistoryKey, OrdersByStartThenTextsInByteOrder) {
    EXPECT_LT((Key{2, "z", "z", "z"}), (Key{10, "a", "a", "a"}));
    EXPECT_LT((Key{1, "B", "a", "a"}), (Key{1, "a", "a", "a"}));
    EXPECT_LT((Key{1, "a", "a", "a"}), (Key{1, "a\xC3\xA9", "a", "a"}));
    EXPECT_LT((Key{1, "a", "a", "easy"}), (Key{1, "a", "a", "hard"}));
}

TEST(HistoryRichness, CountsMembersAndScalars) {
    struct Case {
        const char* input;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"null", 0},
        {"true", 1},
        {"1.5", 1},
        {R"("x")", 1},
        {"{}", 0},
        {"[]", 0},
        {"[null,1,[2]]", 2},
        {R"({"a":null})", 1},
        {R"({"a":1,"b":{"c":2,"d":[]}})", 6},
        {R"({"a":1,"a":2})", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(richness(json(c.input)), c.want);
    }
}

TEST(HistoryRead, RemapsPlayersAndRewritesOnlyChangedLines) {
    const Remap remap{{7, 70}, {8, 8}};
    struct Case {
        const char* name;
        std::string line;
        std::string want_text;
        bool has_value;
    };
    const Case cases[] = {
        {"player remapped, written compact in name order",
         R"({ "player": 7, "title": "t", "b": [1, 2] })", R"({"b":[1,2],"player":70,"title":"t"})",
         true},
        {"co-player remapped", R"({"co_players":[{"player":1},{"x":0,"player":7}],"z":1})",
         R"({"co_players":[{"player":1},{"player":70,"x":0}],"z":1})", true},
        {"a mapping to itself changes nothing", R"({ "player": 8 ,"a":1})",
         R"({ "player": 8 ,"a":1})", true},
        {"unknown player kept byte for byte", R"({"z":1,  "player": 9, "a":1})",
         R"({"z":1,  "player": 9, "a":1})", true},
        {"player written 7.0 is no id", R"({"player":7.0})", R"({"player":7.0})", true},
        {"not JSON", "not json {", "not json {", false},
        {"trailing carriage return of the last line stays", "{\"a\":1}\r", "{\"a\":1}\r", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Line> lines = read(c.line, remap);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.want_text);
        EXPECT_EQ(lines[0].value.has_value(), c.has_value);
    }
}

TEST(HistoryRead, RemapsOnlyCoPlayersThatAreObjectsInAnArray) {
    const Remap remap{{1, 2}};
    struct Case {
        const char* name;
        std::string line;
        std::string want_text;
    };
    const Case cases[] = {
        {"numbers, null, nested arrays and a text player stay",
         R"({"co_players":[3,null,{"player":1},[{"player":1}]],"player":"1"})",
         R"({"co_players":[3,null,{"player":2},[{"player":1}]],"player":"1"})"},
        {"co-players that are no array stay byte for byte", R"({"co_players":{"player":1}})",
         R"({"co_players":{"player":1}})"},
        {"and so with white space", R"({ "co_players": { "player": 1 } })",
         R"({ "co_players": { "player": 1 } })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Line> lines = read(c.line, remap);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.want_text);
    }
}

TEST(HistoryRead, SkipsBlankLinesAndSplitsAtLineFeeds) {
    const std::vector<Line> lines = read("a\r\n\n  \t\n\xE3\x80\x80\r\n{}\nb", {});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "a");
    EXPECT_EQ(lines[1].text, "{}");
    EXPECT_EQ(lines[2].text, "b");
}

TEST(HistoryCount, CountsKeyedLines) {
    const std::string text = std::string(run_a) + "\n" + run_b + "\n" +
                             R"({"started_ms":1,"artist":"a","difficulty":"d"})" + "\n";
    EXPECT_EQ(count(text), 2u);
    EXPECT_EQ(count(""), 0u);
    EXPECT_EQ(count("junk\n\n" + std::string(run_a)), 1u);
}

TEST(HistoryMerge, AHistoryMergedWithItselfAddsNothing) {
    const std::string text = std::string(run_a) + "\n\njunk\n" + run_b + "\n" + run_a + "\n";
    const Merged m = merge(text, {}, text, {});
    EXPECT_EQ(m.text, std::string(run_b) + "\n" + run_a + "\njunk\n");
    EXPECT_EQ(m.added, 0u);
    EXPECT_EQ(m.enriched, 0u);
}

TEST(HistoryMerge, ChoosesByRichnessThenText) {
    const std::string plain =
        R"({"started_ms":1,"title":"t","artist":"a","difficulty":"d","score":5})";
    const std::string detailed =
        R"({"started_ms":1,"title":"t","artist":"a","difficulty":"d","score":5,"detail":{"perfect":3}})";
    // Equally rich: the one with the smaller text wins on either side.
    const std::string low =
        R"({"started_ms":1,"title":"t","artist":"a","difficulty":"d","score":4})";
    const std::string high =
        R"({"started_ms":1,"title":"t","artist":"a","difficulty":"d","score":9})";
    struct Case {
        const char* name;
        std::string local;
        std::string remote;
        std::string want;
        std::uint64_t added;
        std::uint64_t enriched;
    };
    const Case cases[] = {
        {"richer there", plain, detailed, detailed, 0, 1},
        {"richer here", detailed, plain, detailed, 0, 0},
        {"smaller text there", high, low, low, 0, 1},
        {"smaller text here", low, high, low, 0, 0},
        {"only there", "", plain, plain, 1, 0},
        {"only here", plain, "", plain, 0, 0},
        {"this device's lines replacing each other count nothing", plain + "\n" + detailed, "",
         detailed, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Merged m = merge(c.local, {}, c.remote, {});
        EXPECT_EQ(m.text, c.want + "\n");
        EXPECT_EQ(m.added, c.added);
        EXPECT_EQ(m.enriched, c.enriched);
    }
}

TEST(HistoryMerge, LinesWithoutAKeyComeOnceAfterTheKeyedOnes) {
    const std::string no_difficulty = R"({"started_ms":1,"title":"t","artist":"a"})";
    const std::string local = "junk one\n" + no_difficulty + "\n" + run_a + "\n";
    const std::string remote = std::string("junk two\n") + no_difficulty + "\njunk one\n" + run_b;
    const Merged m = merge(local, {}, remote, {});
    EXPECT_EQ(m.text,
              std::string(run_b) + "\n" + run_a + "\njunk one\n" + no_difficulty + "\njunk two\n");
    EXPECT_EQ(m.added, 1u);
}

TEST(HistoryMerge, RemapsEachSideByItsOwnRemap) {
    const std::string local =
        R"({"started_ms":1,"title":"t","artist":"a","difficulty":"d", "player":1})";
    const std::string remote =
        R"({"started_ms":2,"title":"t","artist":"a","difficulty":"d", "player":1})";
    const Merged m = merge(local, {}, remote, {{1, 5}});
    EXPECT_EQ(m.text,
              local + "\n" +
                  R"({"artist":"a","difficulty":"d","player":5,"started_ms":2,"title":"t"})" +
                  "\n");
    EXPECT_EQ(m.added, 1u);
}

TEST(HistoryMerge, NothingGivesEmptyText) {
    EXPECT_EQ(merge("", {}, "\n \n", {}).text, "");
}

} // namespace
} // namespace tavelark::sync::history
