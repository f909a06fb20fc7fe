/*
 * Checks which file names count as numbered chart versions and which chart file is taken as
 * active. version_number turns a name into a number or nothing; resolve_active reads a pointer
 * text and matches it against the folder's entries, falling back to chart.json. Both work on plain
 * values here, without touching the disk.
 */
#include "chart/versions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

TEST(VersionNumber, AcceptsOnlyCanonicalNumbersBelowTheMarker) {
    struct Case {
        std::string name;
        std::optional<std::uint32_t> want;
    };
    // 4294967295, the largest 32-bit value, is refused, so 4294967294 is the highest version.
    // Refusing signs and leading zeros leaves each version with one spelling.
    const std::vector<Case> cases = {
        {"chart.v1.json", 1},
        {"chart.v12.json", 12},
        {"chart.v4294967294.json", 4294967294u},
        {"chart.v4294967295.json", std::nullopt},
        {"chart.v99999999999999999999.json", std::nullopt},
        {"chart.v0.json", std::nullopt},
        {"chart.v01.json", std::nullopt},
        {"chart.v.json", std::nullopt},
        {"chart.v+1.json", std::nullopt},
        {"chart.v1.JSON", std::nullopt},
        {"Chart.v1.json", std::nullopt},
        {"chart.v1.json.bak", std::nullopt},
        {"chart.v1a.json", std::nullopt},
        {"chart.json", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(version_number(c.name), c.want);
    }
}

TEST(ResolveActive, HonoursOnlyAListedChartName) {
    // notes.json is listed but is no chart name, so it shows that presence alone is not enough.
    const std::vector<std::string> entries = {"chart.json", "chart.v2.json", "notes.json",
                                              "chart-active.json"};
    struct Case {
        const char* name;
        std::optional<std::string_view> pointer;
        std::string want;
    };
    // The text must be one JSON object with a single active member holding a string. Even a repeat
    // with the same value is refused, and each refusal silently gives the plain chart.
    const std::vector<Case> cases = {
        {"no pointer", std::nullopt, "chart.json"},
        {"listed version", R"( {"active":"chart.v2.json"} )", "chart.v2.json"},
        {"other members ignored", R"({"by":"me","active":"chart.v2.json","n":[1]})",
         "chart.v2.json"},
        {"plain chart", R"({"active":"chart.json"})", "chart.json"},
        {"version not listed", R"({"active":"chart.v3.json"})", "chart.json"},
        {"listed but not a chart name", R"({"active":"notes.json"})", "chart.json"},
        {"repeated member", R"({"active":"chart.v2.json","active":"chart.v2.json"})", "chart.json"},
        {"not a string", R"({"active":2})", "chart.json"},
        {"missing member", R"({})", "chart.json"},
        {"array", R"(["chart.v2.json"])", "chart.json"},
        {"trailing text", R"({"active":"chart.v2.json"} x)", "chart.json"},
        {"not json", "chart.v2.json", "chart.json"},
        {"empty", "", "chart.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_active(c.pointer, entries), c.want);
    }
}

} // namespace
} // namespace tavelark::chart
