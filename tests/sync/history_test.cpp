/*
 * Pins down how histories of one JSON object per line are read, keyed, weighed, counted and
 * merged. Tables of small inputs first fix the results of `key`, `richness`, `read`, `count` and
 * `merge` by hand. A plain second merge and count, built here from `read`, `key` and `richness`,
 * then serve as the yardstick for `merge` and `count` on awkward and randomly damaged lines. A
 * mistake in those three functions would shift the yardstick too, so when several tests fail,
 * start with the tables.
 */
#include "sync/history.hpp"

#include "sync/value.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tavelark::sync::history {
namespace {

using core::json::Value;

// For inputs that are known to be JSON: the parse result is unwrapped unchecked, so a typing error
// in a table shows up here and not as a failed comparison.
Value json(std::string_view text) {
    return core::json::parse<Value>(text).value();
}

// Starts at 100, later than `run_b` at 50, so a merge that sorts by key must put `run_b` first
// even where the input has `run_a` first.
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
    // Expected values are optionals, so a refused key is compared like a found one. A repeated
    // name takes its last value before the type is looked at: a last `null` spoils the key
    // although the first title was a text.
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
    // The start is compared as a number: as text, "10" would come before "2".
    EXPECT_LT((Key{2, "z", "z", "z"}), (Key{10, "a", "a", "a"}));
    // Capitals sort first, as byte 0x42 is below 0x61; an order that ignores case would turn this
    // round.
    EXPECT_LT((Key{1, "B", "a", "a"}), (Key{1, "a", "a", "a"}));
    // A text that is the beginning of another sorts before it.
    EXPECT_LT((Key{1, "a", "a", "a"}), (Key{1, "a\xC3\xA9", "a", "a"}));
    EXPECT_LT((Key{1, "a", "a", "easy"}), (Key{1, "a", "a", "hard"}));
}

TEST(HistoryRichness, CountsMembersAndScalars) {
    struct Case {
        const char* input;
        std::uint64_t want;
    };
    // One for each member plus one for each scalar that is not null; containers weigh nothing
    // themselves. `{"a":1,"b":{"c":2,"d":[]}}` has the members a, b, c and d and the scalars 1 and
    // 2, which makes 6. A repeated name is one member, so `{"a":1,"a":2}` weighs 2.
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
    // 8 maps to itself on purpose: finding a player in the remap must not be enough to rewrite the
    // line, its id has to change.
    const Remap remap{{7, 70}, {8, 8}};
    struct Case {
        const char* name;
        std::string line;
        std::string want_text;
        bool has_value;
    };
    // A line in which some id changed comes back compact with its names sorted, at each level; one
    // without a change keeps its own spacing and order. Text that does not parse is still returned
    // as a line, just without a value.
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
        // Has to be an ASSERT: the checks below index the first line.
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
    // The remap goes one level into `co_players`: an object directly in the array is changed from
    // 1 to 2, while the same object in an inner array stays. The text "1" is no id either.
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
    // Six pieces, three of them blank: the empty one, the one of spaces and a tab, and the one
    // holding U+3000, a blank outside ASCII. The carriage return before a line feed goes with it,
    // and the last line counts without a line feed.
    const std::vector<Line> lines = read("a\r\n\n  \t\n\xE3\x80\x80\r\n{}\nb", {});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "a");
    EXPECT_EQ(lines[1].text, "{}");
    EXPECT_EQ(lines[2].text, "b");
}

TEST(HistoryCount, CountsKeyedLines) {
    // The third line is well-formed JSON but has no title, so it has no key and is not counted.
    const std::string text = std::string(run_a) + "\n" + run_b + "\n" +
                             R"({"started_ms":1,"artist":"a","difficulty":"d"})" + "\n";
    EXPECT_EQ(count(text), 2u);
    EXPECT_EQ(count(""), 0u);
    EXPECT_EQ(count("junk\n\n" + std::string(run_a)), 1u);
}

TEST(HistoryMerge, AHistoryMergedWithItselfAddsNothing) {
    const std::string text = std::string(run_a) + "\n\njunk\n" + run_b + "\n" + run_a + "\n";
    const Merged m = merge(text, {}, text, {});
    // Sorted by start, 50 before 100, with the second `run_a` folded into the first. The line
    // without a key follows, and the blank line is gone.
    EXPECT_EQ(m.text, std::string(run_b) + "\n" + run_a + "\njunk\n");
    EXPECT_EQ(m.added, 0u);
    EXPECT_EQ(m.enriched, 0u);
}

TEST(HistoryMerge, ChoosesByRichnessThenText) {
    // Weighs 10, from 5 members and 5 scalars. `detailed` adds the members `detail` and `perfect`
    // and the scalar 3, which makes 13.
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
    // `enriched` counts keys this device already had whose line gave way to the remote one, by
    // weight or by text. The same result reached from the local side counts 0, so the numbers
    // differ between the two sides although the text does not.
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
    // Parses, but yields no key, so it must be treated like the junk: kept as it is, and once
    // although both sides have it.
    const std::string no_difficulty = R"({"started_ms":1,"title":"t","artist":"a"})";
    const std::string local = "junk one\n" + no_difficulty + "\n" + run_a + "\n";
    // The last line has no line feed here; the merged text must still end each line with one.
    const std::string remote = std::string("junk two\n") + no_difficulty + "\njunk one\n" + run_b;
    const Merged m = merge(local, {}, remote, {});
    EXPECT_EQ(m.text,
              std::string(run_b) + "\n" + run_a + "\njunk one\n" + no_difficulty + "\njunk two\n");
    // Just `run_b` counts. "junk two" is new as well, but lines without a key are left out of the
    // number.
    EXPECT_EQ(m.added, 1u);
}

TEST(HistoryMerge, RemapsEachSideByItsOwnRemap) {
    // The blank before "player" shows whether the line was rewritten: it must survive, since the
    // local side has no remap, while the remote line with the same player comes back compact and
    // sorted.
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

// The merge and the count read most lines without building their values.
// These check them against the meaning of each word of their contracts,
// spelled out over `read`, `key` and `richness`.

Merged merge_by_values(std::string_view local, const Remap& local_remap, std::string_view remote,
                       const Remap& remote_remap) {
    // Holds the weight and text of the best line so far for each key. Being a sorted map, it also
    // gives the output its order.
    std::map<Key, std::pair<std::uint64_t, std::string>> keyed;
    // Keeps lines without a key in the order they were first met; the set beside it only tells
    // whether a text has been seen.
    std::vector<std::string> loose;
    std::set<std::string> loose_seen;
    Merged out;
    // Feeds one side into the shared state above. Both sides go through the same choice of lines;
    // `is_remote` affects the counters alone.
    const auto take = [&](std::string_view text, const Remap& remap, bool is_remote) {
        for (Line& line : read(text, remap)) {
            // Lines that do not parse and lines that parse without a key end up the same way, as
            // loose text.
            const std::optional<Key> k = line.value ? key(*line.value) : std::nullopt;
            if (!k) {
                if (loose_seen.insert(line.text).second) {
                    loose.push_back(line.text);
                }
                continue;
            }
            const std::uint64_t rich = richness(*line.value);
            // `try_emplace` leaves an existing entry alone, so the old weight and text are still
            // there for the comparison below.
            const auto [it, is_new] = keyed.try_emplace(*k, rich, line.text);
            if (is_new) {
                // A key is added once, however often the remote side repeats it. A remote side
                // with a new key at weight 10 and then again at 13 gives one added and one
                // enriched.
                out.added += is_remote ? 1 : 0;
            } else if (rich > it->second.first ||
                       (rich == it->second.first && line.text < it->second.second)) {
                it->second = {rich, line.text};
                out.enriched += is_remote ? 1 : 0;
            }
        }
    };
    // The local side must go first: a remote key is new only if no local line had it, and local
    // loose lines come before remote ones.
    take(local, local_remap, false);
    take(remote, remote_remap, true);
    for (const auto& [k, kept] : keyed) {
        out.text += kept.second + "\n";
    }
    for (const std::string& text : loose) {
        out.text += text + "\n";
    }
    return out;
}

std::uint64_t count_by_values(std::string_view text) {
    std::uint64_t keyed = 0;
    // No remap is needed, as players are no part of the key.
    for (const Line& line : read(text, {})) {
        keyed += line.value && key(*line.value) ? 1 : 0;
    }
    return keyed;
}

// Lines with the key of `line` that weigh one less than it and as much as
// it, written so that they come first in byte order: the merge keeps `line`
// over the first and the second over `line` only when it weighs `line` right.
std::string rivals_of(std::string_view line) {
    const std::vector<Line> lines = read(line, {});
    // Blank input, text that does not parse and values without a key have no rivals. The check
    // also guards the dereferences that follow.
    if (lines.size() != 1 || !lines[0].value || !key(*lines[0].value)) {
        return "";
    }
    const Key k = *key(*lines[0].value);
    const std::uint64_t weight = richness(*lines[0].value);
    std::string rivals;
    // The four key members alone weigh 8, and each filler is counted as one more, for its member.
    // For a line of weight 10 the first rival gets "!8" and the second "!8" and "!9". For weight 8
    // neither gets a filler, so the two are the same. "!" sorts before the letters, which puts the
    // fillers at the front of the compact text.
    for (const std::uint64_t rival_weight : {weight - 1, weight}) {
        Value rival = object_value();
        set_member(rival, "started_ms", count_value(k.started_ms));
        set_member(rival, "title", text_value(k.title));
        set_member(rival, "artist", text_value(k.artist));
        set_member(rival, "difficulty", text_value(k.difficulty));
        for (std::uint64_t filler = richness(rival); filler < rival_weight; ++filler) {
            std::string name = "!";
            name += std::to_string(filler);
            set_member(rival, name, Value{});
        }
        rivals += compact(rival) + "\n";
    }
    return rivals;
}

// `nested(2)` is `[[]]`. Placed as a member of a run, depths 126 and 127 make 127 and 128 levels
// with the object around them.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Lines that each take another turn in reading: repeated and escaped names,
// numbers that are no count, escapes, nesting, players to remap, and lines
// that are no JSON for one byte.
std::vector<std::string> tricky_lines() {
    // Carries no braces so that a case can append members. Whatever follows repeats or extends a
    // complete run: a second "title" replaces the first, and a null one takes the key away.
    const std::string run = R"("started_ms":5,"title":"t","artist":"a","difficulty":"d")";
    // No expected result is given for these lines, since they are judged by agreement with the
    // merge and count by values. A line can therefore be added without working out what it should
    // give.
    return {
        "{" + run + "}",
        "{" + run + R"(,"score":7,"detail":{"perfect":3,"miss":null},"tags":[1,[2,{}],null]})",
        R"( { "difficulty" : "d" , "artist":"a","title" :"t",  "started_ms": 5 } )",
        "{" + run + R"(,"title":"other"})",
        "{" + run + R"(,"title":null})",
        "{" + run + R"(,"started_ms":6})",
        "{" + run + R"(,"detail":{"perfect":1,"perfect":2}})",
        "{" + run + R"(,"detail":{"perfect":1,"great":{"x":[{"y":1,"y":null}]}}})",
        "{" + run + R"(,"ti\u0074le":"escaped name"})",
        R"({"started_ms":5,"ti\u0074le":"t","artist":"a","difficulty":"d"})",
        R"({"ti\u0074le":"x","z":"zzzzz","started_ms":5,"title":"t","artist":"a","difficulty":"d"})",
        "{" + run + R"(,"detail":{"p\u0065rfect":1,"z":"zzzzzzz","perfect":2}})",
        R"({"started_ms":5,"title":"a\"b\\c\/\n\u00e9\ud83c\udfb8","artist":"a","difficulty":"d"})",
        "{\"started_ms\":5,\"title\":\"caf\xC3\xA9\",\"artist\":\"a\",\"difficulty\":\"d\"}",
        R"({"started_ms":5.0,"title":"t","artist":"a","difficulty":"d"})",
        R"({"started_ms":5e0,"title":"t","artist":"a","difficulty":"d"})",
        R"({"started_ms":-0,"title":"t","artist":"a","difficulty":"d"})",
        R"({"started_ms":-5,"title":"t","artist":"a","difficulty":"d"})",
        R"({"started_ms":0,"title":"t","artist":"a","difficulty":"d"})",
        R"({"started_ms":18446744073709551615,"title":"t","artist":"a","difficulty":"d"})",
        R"({"started_ms":18446744073709551616,"title":"t","artist":"a","difficulty":"d"})",
        R"({"started_ms":"5","title":"t","artist":"a","difficulty":"d"})",
        R"({"started_ms":5,"title":["t"],"artist":"a","difficulty":"d"})",
        R"({"started_ms":5,"title":"t","artist":"a"})",
        "{" + run + R"(,"player":7})",
        "{" + run + R"(,"player":7,"player":8})",
        "{" + run + R"(,"player":8,"player":7})",
        "{" + run + R"(,"player":7.0})",
        "{" + run + R"(,"player":"7"})",
        "{" + run + R"(,"player":9})",
        "{" + run + R"(,"co_players":[{"player":7},3,null,[{"player":7}]]})",
        "{" + run + R"(,"co_players":[{"score":1,"player":9}]})",
        "{" + run + R"(,"co_players":[{"player":7,"player":9}]})",
        "{" + run + R"(,"co_players":{"player":7}})",
        "{" + run + R"(,"co_players":[],"co_players":[{"player":7}]})",
        R"({"player":7,"score":1})",
        "{" + run + R"(,"x":)" + nested(126) + "}",
        "{" + run + R"(,"x":)" + nested(127) + "}",
        "{" + run + R"(,"x":1e400})",
        "{" + run + R"(,"x":1e-400})",
        "{" + run + R"(,"x":01})",
        "{" + run + R"(,"x":"\ud83c"})",
        "{" + run + R"(,"x":"\udfb8"})",
        "{" + run + R"(,"x":"\q"})",
        "{" + run + ",\"x\":\"tab\there\"}",
        "{" + run + ",\"x\":\"\xFF\"}",
        "{" + run + ",\"\xC3\":1}",
        "{" + run + ",}",
        "{" + run + "} x",
        "{" + run + "}{}",
        "{" + run,
        "{" + run + R"(,"x":tru})",
        "{}",
        "[1,2]",
        R"("a text")",
        "null",
        "not json",
        "{\"title\":\"t\"}\r",
    };
}

TEST(HistoryMerge, AgreesWithTheMergeOfWholeValuesOnTrickyLines) {
    // `base` shares the key of the plain run, so many lines compete with an existing one instead
    // of just being added. Its second line has a player but no key.
    const std::vector<std::string> lines = tricky_lines();
    const std::string base = "{\"started_ms\":5,\"title\":\"t\",\"artist\":\"a\",\"difficulty\":"
                             "\"d\",\"score\":1}\n{\"player\":7}\n";
    // No remap, one that changes an id, and one that mixes a mapping to itself with a real change.
    const Remap remaps[] = {{}, {{7, 70}}, {{7, 7}, {9, 1}}};
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(count(line), count_by_values(line));
        for (const Remap& remap : remaps) {
            // Each line is tried as the remote side and, further down, as the local one, because
            // the remap and the counters depend on the side.
            const Merged got = merge(base, {}, line, remap);
            const Merged want = merge_by_values(base, {}, line, remap);
            EXPECT_EQ(got.text, want.text);
            EXPECT_EQ(got.added, want.added);
            EXPECT_EQ(got.enriched, want.enriched);
            EXPECT_EQ(merge(line, remap, base, {}).text,
                      merge_by_values(line, remap, base, {}).text);
        }
        // Empty for lines without a key, in which case the line is merged with nothing.
        const std::string rivals = rivals_of(line);
        EXPECT_EQ(merge(rivals, {}, line, {}).text, merge_by_values(rivals, {}, line, {}).text);
    }
    // Together the lines also compete with one another, and repeated loose ones must fold. The
    // line ending in a carriage return now has a line feed after it, so its carriage return is
    // dropped, unlike when it is read alone.
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    EXPECT_EQ(count(all), count_by_values(all));
    // The same lines stand on both sides under different remaps, so a line with player 7 or 9 can
    // differ between the sides and has to be chosen by weight and text.
    const Merged got = merge(all, {{9, 1}}, all + base, {{7, 70}});
    const Merged want = merge_by_values(all, {{9, 1}}, all + base, {{7, 70}});
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.added, want.added);
    EXPECT_EQ(got.enriched, want.enriched);
}

// The tricky lines with random bytes cut, doubled or put in: most of them are
// no JSON, or JSON of another shape, at some unexpected byte.
TEST(HistoryMerge, AgreesWithTheMergeOfWholeValuesOnDamagedLines) {
    const std::vector<std::string> lines = tricky_lines();
    static constexpr std::string_view bytes = "\"\\{}[],:0123456789-+.eEnu \t\x7F\xC3\xA9";
    // The fixed seed makes a failure come back on the next run. Another standard library may still
    // draw other lines, as the distribution's algorithm is left to it.
    std::mt19937 random(40);
    // Gives 0 to n - 1. `n` must not be 0, since n - 1 would wrap around; hence the loop below
    // stops once a line has been cut down to nothing.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    std::string local;
    std::string remote;
    for (int round = 0; round < 20000; ++round) {
        std::string line = lines[pick(lines.size())];
        // One to three edits, each at a position drawn afresh from the line as the previous edit
        // left it.
        for (std::size_t edits = 1 + pick(3); edits > 0 && !line.empty(); --edits) {
            const std::size_t at = pick(line.size());
            switch (pick(3)) {
            case 0:
                line.erase(at, 1);
                break;
            case 1:
                // The two bytes of the accented letter are drawn separately, so this also produces
                // ill-formed UTF-8.
                line.insert(at, 1, bytes[pick(bytes.size())]);
                break;
            default:
                // Doubles up to 11 bytes, fewer near the end of the line, where `substr` stops. A
                // length of 0 leaves the line as it is.
                line.insert(at, line.substr(at, pick(12)));
                break;
            }
        }
        if (line.find('\n') != std::string::npos) {
            continue;
        }
        SCOPED_TRACE(line);
        // An ASSERT, so that the first disagreement ends the test with its line shown instead of
        // repeating over thousands of rounds.
        ASSERT_EQ(count(line), count_by_values(line));
        (round % 2 == 0 ? local : remote) += line + "\n";
    }
    // The lines are merged once, after the loop, split over the two sides by odd and even rounds.
    // The remote remap turns 9 into 7, an id the local remap changes to 70: each side must use its
    // own map, and once.
    const Merged got = merge(local, {{7, 70}}, remote, {{9, 7}});
    const Merged want = merge_by_values(local, {{7, 70}}, remote, {{9, 7}});
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.added, want.added);
    EXPECT_EQ(got.enriched, want.enriched);
    EXPECT_EQ(count(local + remote), count_by_values(local + remote));
}

} // namespace
} // namespace tavelark::sync::history
