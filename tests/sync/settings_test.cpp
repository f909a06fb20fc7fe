/*
 * Checks settings sync as two functions from JSON to JSON: `shared_part` reduces a device's
 * settings to the shared keys and their `changed_ms` stamps, and `merge` applies such a part to
 * another device's settings. Tables of small documents pin down the edge cases by comparing
 * compact text, whose members come out in byte order, so that whole results can be written as
 * literals. The last tests chain the two calls as two devices would, feeding a published part, or
 * the result of an earlier merge, into the next merge.
 */
#include "sync/settings.hpp"

#include "sync/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::sync::settings {
namespace {

using core::json::Value;

// Takes the parsed value without looking for an error, so a literal in a test must be valid JSON.
// Documents that are not objects, such as `[1]`, `7` or `null`, still parse and reach the
// functions under test.
Value json(std::string_view text) {
    return core::json::parse<Value>(text).value();
}

// In the first case `volume` has to go from the settings and from the stamps, while the stamp "x"
// of `lyrics` is passed on although it is no number: publishing copies a stamp as it finds it. The
// object inputs all give a `changed_ms`, if only an empty one, and the array gives a bare `{}`.
TEST(SettingsSharedPart, PublishesOnlySharedKeysWithTheirStamps) {
    struct Case {
        const char* name;
        const char* input;
        const char* want;
    };
    const Case cases[] = {
        {"shared and private settings",
         R"({"theme":"dark","volume":3,"lyrics":true,"changed_ms":{"theme":5,"volume":6,"lyrics":"x"}})",
         R"({"changed_ms":{"lyrics":"x","theme":5},"lyrics":true,"theme":"dark"})"},
        {"no stamps", R"({"theme":"dark"})", R"({"changed_ms":{},"theme":"dark"})"},
        {"stamps not an object", R"({"theme":"dark","changed_ms":4})",
         R"({"changed_ms":{},"theme":"dark"})"},
        {"a stamp without its setting", R"({"changed_ms":{"menu_volume":1}})",
         R"({"changed_ms":{"menu_volume":1}})"},
        {"repeated member reads as its last", R"({"theme":"dark","theme":"light"})",
         R"({"changed_ms":{},"theme":"light"})"},
        {"not an object", "[1]", "{}"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure, which would otherwise point at the same line for
        // every case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact(shared_part(json(c.input))), c.want);
    }
}

// `merge` reports the taken keys in the order of its key table, so one comparison of `taken` with
// this list checks the names, their number and their order.
TEST(SettingsSharedPart, PublishesExactlyThe32SharedKeysWhichMergeInTheirOrder) {
    // Written out here rather than taken from `shared_keys`, so that a key
    // missing, misspelt or out of place there shows.
    const std::vector<std::string> keys = {
        "scroll_speed",
        "screen_shake",
        "beat_pulse",
        "backdrop_motion",
        "hit_labels",
        "no_fail",
        "reduced_flashing",
        "ai_search",
        "flash_sync",
        "high_contrast",
        "lyrics",
        "lyrics_size",
        "lyrics_lead_in_ms",
        "song_preview",
        "normalize_loudness",
        "guitar_study_twins",
        "vocal_charts",
        "vocal_pitch_mode",
        "original_vocals",
        "tap_mode",
        "perspective",
        "theme",
        "browser_sort",
        "browser_sort_reversed",
        "telemetry",
        "miss_effect",
        "miss_color",
        "miss_intensity",
        "miss_sound",
        "miss_volume",
        "menu_sound",
        "menu_volume",
    };
    ASSERT_EQ(keys.size(), 32u);
    Value all = object_value();
    Value stamps = object_value();
    // Stamp 1 is enough to have each key taken: the empty local object counts as stamp 0 for it,
    // and 1 is later. Without stamps both sides would be at 0, and a setting found only in the
    // part is then not taken.
    for (const std::string& key : keys) {
        set_member(all, key, count_value(1));
        set_member(stamps, key, count_value(1));
    }
    // A key outside the list goes into both objects, because the settings and the stamp table are
    // filtered separately and either could let it through.
    set_member(all, "window_size", count_value(1));
    set_member(stamps, "window_size", count_value(1));
    set_member(all, "changed_ms", std::move(stamps));

    const Value part = shared_part(all);
    EXPECT_EQ(part.object.size(), 33u); // the 32 and "changed_ms"
    EXPECT_EQ(member(part, "window_size"), nullptr);
    // Asserted, as the next check dereferences this pointer.
    ASSERT_NE(member(part, "changed_ms"), nullptr);
    EXPECT_EQ(member(*member(part, "changed_ms"), "window_size"), nullptr);

    const Merged m = merge(object_value(), part);
    EXPECT_EQ(m.taken, keys);
    EXPECT_EQ(member(m.settings, "window_size"), nullptr);
    ASSERT_NE(member(m.settings, "changed_ms"), nullptr);
    // One stamp per shared key: the 33rd member of `part` was the stamp table itself.
    EXPECT_EQ(member(m.settings, "changed_ms")->object.size(), 32u);
    EXPECT_EQ(member(*member(m.settings, "changed_ms"), "window_size"), nullptr);
}

// The later stamp decides: 5 here against 9 there takes "light", 9 against 5 keeps "dark". On
// equal stamps both devices must settle on the same value whichever of them merges, so the smaller
// compact text wins; the two cases at stamp 5 swap the sides and both end with "dark". A stamp
// that is absent, or written like 1.5, counts as 0. `taken` names the keys whose value changed
// here, so a later stamp on an equal value is stored without being listed.
TEST(SettingsMerge, TakesWhatChangedLaterAndAgreesOnTies) {
    struct Case {
        const char* name;
        const char* local;
        const char* remote; // a shared part
        const char* want;
        std::vector<std::string> taken;
    };
    // Values are compared by their compact text: 1.50 becomes 1.5 and equals it, while 1 and 1.0
    // remain two values. With a repeated `changed_ms` the second table counts, so the local stamp
    // is 1 and not 9, and the remote 5 wins.
    const Case cases[] = {
        {"changed later there: taken with its stamp",
         R"({"theme":"dark","changed_ms":{"theme":5}})",
         R"({"theme":"light","changed_ms":{"theme":9}})",
         R"({"changed_ms":{"theme":9},"theme":"light"})",
         {"theme"}},
        {"changed earlier there: left",
         R"({"theme":"dark","changed_ms":{"theme":9}})",
         R"({"theme":"light","changed_ms":{"theme":5}})",
         R"({"changed_ms":{"theme":9},"theme":"dark"})",
         {}},
        {"same value later there: only the stamp",
         R"({"scroll_speed":1.5,"changed_ms":{"scroll_speed":1}})",
         R"({"scroll_speed":1.50,"changed_ms":{"scroll_speed":2}})",
         R"({"changed_ms":{"scroll_speed":2},"scroll_speed":1.5})",
         {}},
        {"equal stamps: the smaller compact text wins, no stamp written",
         R"({"theme":"light","changed_ms":{"theme":5}})",
         R"({"theme":"dark","changed_ms":{"theme":5}})",
         R"({"changed_ms":{"theme":5},"theme":"dark"})",
         {"theme"}},
        {"equal stamps: the smaller text here stays",
         R"({"theme":"dark","changed_ms":{"theme":5}})",
         R"({"theme":"light","changed_ms":{"theme":5}})",
         R"({"changed_ms":{"theme":5},"theme":"dark"})",
         {}},
        {"1 and 1.0 differ: equal stamps, \"1\" sorts first",
         R"({"menu_volume":1.0})",
         R"({"menu_volume":1})",
         R"({"menu_volume":1})",
         {"menu_volume"}},
        {"only there, unstamped on both: not taken", R"({})", R"({"theme":"dark"})", R"({})", {}},
        {"only there, stamp above 0: taken and a stamp table made",
         R"({})",
         R"({"theme":"dark","changed_ms":{"theme":1}})",
         R"({"changed_ms":{"theme":1},"theme":"dark"})",
         {"theme"}},
        {"stamps here not an object: value taken, no stamp written",
         R"({"theme":"a","changed_ms":[]})",
         R"({"theme":"b","changed_ms":{"theme":3}})",
         R"({"changed_ms":[],"theme":"b"})",
         {"theme"}},
        {"a stamp written 1.5 counts as 0",
         R"({"theme":"b"})",
         R"({"theme":"a","changed_ms":{"theme":1.5}})",
         R"({"theme":"a"})",
         {"theme"}},
        {"a setting outside the shared keys is not changed",
         R"({"volume":1})",
         R"({"volume":2,"changed_ms":{"volume":9}})",
         R"({"volume":1})",
         {}},
        {"taken in table order",
         R"({})",
         R"({"theme":1,"scroll_speed":2,"changed_ms":{"theme":1,"scroll_speed":1}})",
         R"({"changed_ms":{"scroll_speed":1,"theme":1},"scroll_speed":2,"theme":1})",
         {"scroll_speed", "theme"}},
        {"taken in table order, not in byte order",
         R"({})",
         R"({"theme":1,"beat_pulse":2,"scroll_speed":3,)"
         R"("changed_ms":{"theme":1,"beat_pulse":1,"scroll_speed":1}})",
         R"({"beat_pulse":2,"changed_ms":{"beat_pulse":1,"scroll_speed":1,"theme":1},)"
         R"("scroll_speed":3,"theme":1})",
         {"scroll_speed", "beat_pulse", "theme"}},
        {"a repeated member reads as its last",
         R"({"theme":"x","changed_ms":{"theme":9},"changed_ms":{"theme":1}})",
         R"({"theme":"y","changed_ms":{"theme":5}})",
         R"({"changed_ms":{"theme":5},"theme":"y"})",
         {"theme"}},
        {"local not an object",
         "7",
         R"({"theme":"y","changed_ms":{"theme":5}})",
         R"({"changed_ms":{"theme":5},"theme":"y"})",
         {"theme"}},
        {"remote not an object", R"({"b":1,"a":2})", "null", R"({"a":2,"b":1})", {}},
        {"far in the future wins for good",
         R"({"theme":"mine","changed_ms":{"theme":1700000000000}})",
         R"({"theme":"skewed","changed_ms":{"theme":99999999999999}})",
         R"({"changed_ms":{"theme":99999999999999},"theme":"skewed"})",
         {"theme"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The remote document goes in directly, not through `shared_part`, so that a case can hold
        // what that function would have dropped, such as a stamped `volume`.
        const Merged m = merge(json(c.local), json(c.remote));
        EXPECT_EQ(compact(m.settings), c.want);
        EXPECT_EQ(m.taken, c.taken);
    }
}

TEST(SettingsMerge, AFutureStampKeepsWinningAgainstLaterChanges) {
    // A device whose clock ran far ahead: its change stays until someone
    // changes the setting at a later stamp still.
    Value here = json(R"({"theme":"dark","changed_ms":{"theme":1700000000000}})");
    const Value skewed = json(R"({"theme":"neon","changed_ms":{"theme":4000000000000}})");
    // This merge stores the stamp 4000000000000 on this device too, which from now on passes it to
    // others.
    here = merge(here, shared_part(skewed)).settings;
    // Changed 900000 ms, or 15 minutes, after the first stamp, which is still far below the skewed
    // one.
    const Value changed_later_here =
        json(R"({"theme":"dark","changed_ms":{"theme":1700000900000}})");
    const Merged again = merge(changed_later_here, shared_part(here));
    EXPECT_EQ(compact(again.settings), R"({"changed_ms":{"theme":4000000000000},"theme":"neon"})");
}

TEST(SettingsMerge, AStampWithoutItsSettingKeepsTheOtherDevicesValueAway) {
    // This device has no theme but a later stamp for it; the other device's
    // theme, stamped earlier, is not taken, and this device has none to give.
    const Value here = json(R"({"changed_ms":{"theme":9}})");
    const Value there = json(R"({"theme":"dark","changed_ms":{"theme":5}})");
    // Both directions are merged from the same starting documents. Here 9 beats 5 and nothing is
    // taken; there the stamp 9 arrives without a value, so the theme and its own stamp 5 stay. The
    // two devices keep differing.
    const Merged mine = merge(here, shared_part(there));
    const Merged theirs = merge(there, shared_part(here));
    EXPECT_EQ(member(mine.settings, "theme"), nullptr);
    EXPECT_EQ(compact(theirs.settings), R"({"changed_ms":{"theme":5},"theme":"dark"})");
}

} // namespace
} // namespace tavelark::sync::settings
