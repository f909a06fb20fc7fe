/*
 * Checks which remote sessions `plan` chooses to copy. A uid absent here is inserted; one held
 * here is replaced when the remote alone is complete, or when completeness is equal and the remote
 * has more events.
 */
#include "telemetry/merge.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavelark::telemetry::merge {
namespace {

TEST(TelemetryPlan, CopiesWhatThisDeviceLacksOrHoldsWorse) {
    struct Case {
        const char* name;
        std::vector<Summary> local;
        std::vector<Summary> remote;
        std::vector<Take> want;
    };
    // A summary is uid, complete, event count; a take's flag is true for a replacement. In the
    // mixed case c grows from 2 to 3 events, b is new even with 0 events and a is equal, which
    // leaves c, b.
    const Case cases[] = {
        {"empty remote list", {{"a", true, 3}}, {}, {}},
        {"empty local list: inserts in remote order",
         {},
         {{"b", false, 1}, {"a", true, 2}},
         {{"b", false}, {"a", false}}},
        {"complete here, incomplete there: never replaced",
         {{"a", true, 1}},
         {{"a", false, 999}},
         {}},
        {"incomplete here with 500, complete there with 10: replaced",
         {{"a", false, 500}},
         {{"a", true, 10}},
         {{"a", true}}},
        {"equal completeness, more events there",
         {{"a", false, 5}},
         {{"a", false, 6}},
         {{"a", true}}},
        {"equal completeness and events", {{"a", true, 5}}, {{"a", true, 5}}, {}},
        {"equal completeness, fewer events there", {{"a", true, 5}}, {{"a", true, 4}}, {}},
        {"a uid listed twice here: the later counts",
         {{"a", false, 1}, {"a", true, 9}},
         {{"a", true, 5}},
         {}},
        {"mixed, in remote order",
         {{"a", true, 1}, {"c", false, 2}},
         {{"c", false, 3}, {"b", true, 0}, {"a", true, 1}},
         {{"c", true}, {"b", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan(c.local, c.remote), c.want);
    }
}

} // namespace
} // namespace tavelark::telemetry::merge
