/*
 * Checks the JSON value helpers against literal texts: each case parses its input, runs one helper
 * and compares the result with the expected text or value. The normal form sorts members by the
 * bytes of their names and keeps the last of repeated ones. Lookup, comparison and both writers
 * must agree with that form even when handed a value that was parsed and never normalised.
 */
#include "sync/value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::sync {
namespace {

using core::json::Value;

Value json(std::string_view text) {
    return core::json::parse<Value>(text).value();
}

TEST(Normalized, KeepsTheLastOfRepeatedMembersAndSortsByBytes) {
    struct Case {
        const char* name;
        const char* input;
        const char* want;
    };
    const Case cases[] = {
        {"repeated member, last wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"byte order, capitals first", R"({"b":1,"B":2,"a":3})", R"({"B":2,"a":3,"b":1})"},
        {"prefix sorts first", R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
        {"bytes above 0x7f after ASCII", "{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
        {"nested in arrays and objects", R"([{"y":1,"x":{"d":1,"c":2,"d":3}}])",
         R"([{"x":{"c":2,"d":3},"y":1}])"},
        {"a repeated object is replaced whole", R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
        {"scalars untouched", "1.0", "1.0"},
        {"sorted outside, unsorted inside", R"({"a":{"d":1,"c":2},"b":[{"f":1,"e":2}]})",
         R"({"a":{"c":2,"d":1},"b":[{"e":2,"f":1}]})"},
        {"sorted but repeated", R"({"a":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From a value that stays, and from one whose parts are taken.
        const Value input = json(c.input);
        EXPECT_EQ(core::json::to_compact(normalized(input)), c.want);
        // Normalising a const value must leave it as parsed, so it is compared with a fresh parse
        // of the same text, repeats and order included.
        EXPECT_EQ(core::json::to_compact(input), core::json::to_compact(json(c.input)));
        EXPECT_EQ(core::json::to_compact(normalized(json(c.input))), c.want);
        EXPECT_EQ(compact(json(c.input)), c.want);
    }
}

TEST(Member, AnswersAsTheNormalFormWouldEvenOnARawValue) {
    const Value raw = json(R"({"title":"first","x":1,"title":"last"})");
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(member(raw, "title"), nullptr);
    EXPECT_EQ(member(raw, "title")->string, "last");
    EXPECT_EQ(member(raw, "missing"), nullptr);
    EXPECT_EQ(member(json("[1]"), "title"), nullptr);
}

// The object starts out sorted, and the four calls cover the middle, the front, a replacement that
// changes the type from number to text, and the end.
TEST(SetMember, InsertsInSortedPlaceOrReplaces) {
    Value v = json(R"({"b":1,"d":2})");
    set_member(v, "c", count_value(3));
    set_member(v, "a", count_value(4));
    set_member(v, "d", text_value("x"));
    set_member(v, "e", count_value(5));
    EXPECT_EQ(core::json::to_compact(v), R"({"a":4,"b":1,"c":3,"d":"x","e":5})");
}

// The limit is 2^64 - 1; one more is refused, not wrapped or rounded. The spelling counts as well
// as the value, so 1.0 and 1e3 are refused.
TEST(AsCount, TakesOnlyPlainNonNegativeIntegers) {
    struct Case {
        const char* input;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"0", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"\"7\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(as_count(json(c.input)), c.want);
    }
}

// An integer spelling that fits 64 bits equals only the same integer. Past that range numbers
// compare as doubles, so 18446744073709551616 and 18446744073709551617 both round to 2^64 and are
// equal. -0 goes with the doubles: it equals 0.0 but not 0.
TEST(SameValue, ComparesNormalFormsAndKeepsIntegersApartFromOtherNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    };
    const Case cases[] = {
        {"1", "1.0", false},
        {"1", "1e0", false},
        {"-1", "-1.0", false},
        {"1.0", "1.00", true},
        {"1e2", "100.0", true},
        {"1", "1", true},
        {"-1", "-1", true},
        {"-1", "-1e0", false},
        {"-0", "0", false},
        {"-0", "0.0", true},
        {"-0", "-0.0", true},
        {"18446744073709551615", "1.8446744073709552e19", false},
        {"18446744073709551616", "1.8446744073709552e19", true},
        {"18446744073709551616", "18446744073709551617", true},
        {"-9223372036854775808", "-9.223372036854775808e18", false},
        {"-9223372036854775809", "-9.223372036854775808e18", true},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})", true},
        {R"({"a":1,"a":2})", R"({"a":2})", true},
        {R"({"a":1,"a":2})", R"({"a":1})", false},
        {R"([1,2])", R"([2,1])", false},
        {R"({"a":[{"y":1,"x":2}]})", R"({"a":[{"x":2,"y":1}]})", true},
        {"null", "false", false},
        {R"("1")", "1", false},
        {"{}", "[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(same_value(json(c.a), json(c.b)), c.want);
    }
}

TEST(WrittenForms, EqualObjectsWriteTheSameBytes) {
    const Value a = json(R"({"b":1,"a":2})");
    const Value b = json(R"({"a":2,"b":1})");
    EXPECT_EQ(compact(a), compact(b));
    // Both writers sort for themselves; neither a nor b is normalised before the calls.
    EXPECT_EQ(pretty(a), pretty(b));
    EXPECT_EQ(pretty(a), "{\n  \"a\": 2,\n  \"b\": 1\n}");
    EXPECT_EQ(pretty(json("{}")), "{}");
}

} // namespace
} // namespace tavelark::sync
