/*
 * Checks how a player key is rewritten: a key that reads as an unsigned 64-bit decimal loses its
 * plus sign and leading zeros and then goes through the remap, while other keys come back
 * unchanged.
 */
#include "sync/remap.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::sync {
namespace {

TEST(CanonicalPlayerKey, RewritesOnlyKeysThatReadAsUnsigned64BitDecimals) {
    // Chosen so that a lax reading would show: " 7" or "7a" taken as 7 would give "70", and
    // 18446744073709551616 clamped to the maximum would give "3".
    const Remap holds_max{{18446744073709551615u, 3}, {7, 70}};
    struct Case {
        const char* key;
        Remap remap;
        const char* want;
    };
    const Case cases[] = {
        {"+", holds_max, "+"},
        {"", holds_max, ""},
        {"++7", holds_max, "++7"},
        {"+-7", holds_max, "+-7"},
        {"-7", holds_max, "-7"},
        {" 7", holds_max, " 7"},
        {"7 ", holds_max, "7 "},
        {"7a", holds_max, "7a"},
        {"+7", holds_max, "70"},
        {"+0", {}, "0"},
        {"000", {}, "0"},
        {"18446744073709551615", {}, "18446744073709551615"},
        {"18446744073709551615", holds_max, "3"},
        {"18446744073709551616", holds_max, "18446744073709551616"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.key + "\"");
        EXPECT_EQ(canonical_player_key(c.key, c.remap), c.want);
    }
}

} // namespace
} // namespace tavelark::sync
