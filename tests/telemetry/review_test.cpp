// The review core on sessions built in memory: which sessions count, the
// figures of each section, the player's notes, and a review that has no
// session to draw a directive from.

#include "telemetry/review.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::test {
namespace {

using core::NoteLine;
using telemetry::review::ReviewSettings;
using telemetry::review::Session;

// Title, artist and difficulty are the same in each session built here, so a difference in a
// review's outcome comes from the chart hash, the autopilot flag or the lines.
Session session(const std::string& hash, bool autopilot, std::vector<NoteLine> lines = {}) {
    Session s;
    s.header.title = "Song";
    s.header.artist = "Band";
    s.header.difficulty = "medium";
    s.header.chart_hash = hash;
    s.header.autopilot = autopilot;
    s.lines = std::move(lines);
    return s;
}

// One plain note per time, in the order given. A note's place in this vector is the number by
// which the hits, misses, sustains and overstrums below refer to it, so inserting a time shifts
// the later references.
std::vector<core::NoteEvent> events_at(const std::vector<double>& times) {
    std::vector<core::NoteEvent> events;
    for (const double t : times) {
        events.push_back(core::NoteEvent{.time = t, .sustain = 0.0, .lanes = 1, .hopo = false});
    }
    return events;
}

TEST(Review, SortsSessionsIntoUsedStaleAndExcluded) {
    // Reviewed against "aaaa", the first and last session are used, the two "bbbb" ones are stale,
    // and the third depends on the flag. That makes 2 used, 2 stale and 1 excluded, or 3, 2 and 0
    // once autopilot is included.
    const std::vector<Session> sessions{
        session("aaaa", false), session("bbbb", true),  session("aaaa", true),
        session("bbbb", false), session("aaaa", false),
    };
    struct Case {
        const char* name;
        bool include_autopilot;
        std::uint64_t used, stale, excluded;
    };
    const Case cases[] = {
        // An autopilot session of another version is stale, never excluded.
        {"autopilot left out", false, 2, 2, 1},
        {"autopilot included", true, 3, 2, 0},
    };
    const auto events = events_at({0.0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = telemetry::review::review(events, "aaaa", sessions, c.include_autopilot,
                                                 120.0, 0.0, ReviewSettings{});
        EXPECT_EQ(r.used, c.used);
        EXPECT_EQ(r.stale, c.stale);
        EXPECT_EQ(r.autopilot_excluded, c.excluded);
        // The sessions carry no lines, so there are no section rows even when sessions are used.
        EXPECT_TRUE(r.sections.empty());
    }
}

TEST(Review, SectionRowsFollowTheBarsFromTheOffset) {
    // 120 BPM: bars of 2 s from 0.5 s, sections of 4 bars. Note 0 lies
    // before the offset (bar 0), note 1 in bar 0, note 2 in bar 4 (section
    // 1), note 3 in bar 49 (section 12).
    const auto events = events_at({0.0, 1.0, 9.0, 100.0});
    const std::vector<Session> sessions{
        session("h", false,
                {
                    {NoteLine::Hit{0, "perfect", 10.0}},
                    {NoteLine::Hit{1, "great", -20.0}},
                    {NoteLine::Miss{2, "miss"}},
                    {NoteLine::Sustain{2, false}},
                    {NoteLine::Sustain{1, true}},
                    {NoteLine::Overstrum{1, 3}},
                    {NoteLine::Overstrum{2, std::nullopt}},
                    {NoteLine::Hit{4, "good", 1000.0}}, // past the last note: counts nowhere
                    {NoteLine::Miss{99, "miss"}},
                    {NoteLine::Fun{3}},
                })};
    const auto r =
        telemetry::review::review(events, "h", sessions, false, 120.0, 0.5, ReviewSettings{});
    // Only sections with something to show get a row: notes 0 to 2 and the overstrum near note 3
    // give sections 0, 1 and 12, and the empty ones between are left out.
    ASSERT_EQ(r.sections.size(), 3U);

    const auto& first = r.sections[0];
    EXPECT_EQ(first.first_bar, 0U);
    EXPECT_EQ(first.end_bar, 4U);
    EXPECT_DOUBLE_EQ(first.start_s, 0.5);
    EXPECT_DOUBLE_EQ(first.end_s, 8.5);
    // Note 0 at 0.0 s lies before the offset but still counts in bar 0, so it is judged here
    // together with note 1.
    EXPECT_EQ(first.judged, 2U);
    EXPECT_DOUBLE_EQ(first.accuracy, 1.0);
    // The mean is signed, (10 - 20) / 2 = -5, so early and late hits offset each other.
    EXPECT_DOUBLE_EQ(first.mean_ms, -5.0);
    EXPECT_DOUBLE_EQ(first.spread_ms, 15.0); // offsets 10 and -20: ±15 around -5
    EXPECT_EQ(first.sustains, 1U);
    EXPECT_EQ(first.dropped, 0U);
    EXPECT_EQ(first.overstrums, 0U);

    const auto& second = r.sections[1];
    EXPECT_EQ(second.first_bar, 4U);
    EXPECT_EQ(second.end_bar, 8U);
    EXPECT_DOUBLE_EQ(second.start_s, 8.5);
    EXPECT_DOUBLE_EQ(second.end_s, 16.5);
    // A miss is judged and lowers the accuracy but has no timing offset, so the mean and spread of
    // a section with misses alone are 0.
    EXPECT_EQ(second.judged, 1U);
    EXPECT_DOUBLE_EQ(second.accuracy, 0.0);
    EXPECT_DOUBLE_EQ(second.mean_ms, 0.0);
    EXPECT_DOUBLE_EQ(second.spread_ms, 0.0);
    // A dropped sustain counts twice: once among the sustains and once among the dropped.
    EXPECT_EQ(second.sustains, 1U);
    EXPECT_EQ(second.dropped, 1U);

    const auto& last = r.sections[2];
    // Note 3 lies (100 - 0.5) / 2 = 49.75 bars in, so in bar 49, and 49 / 4 gives section 12. It
    // starts at bar 48, which is 0.5 + 48 * 2 = 96.5 s.
    EXPECT_EQ(last.first_bar, 48U);
    EXPECT_EQ(last.end_bar, 52U);
    EXPECT_DOUBLE_EQ(last.start_s, 96.5);
    EXPECT_EQ(last.judged, 0U);
    // An overstrum belongs to the section of the note it names. The one that names no note adds
    // nothing here.
    EXPECT_EQ(last.overstrums, 1U);
}

TEST(Review, PlayerNotesTakeEachUsedSessionsLastRatingAndVerdict) {
    const auto events = events_at({0.0});
    const std::vector<Session> sessions{
        session("h", false,
                {{NoteLine::Fun{2}},
                 {NoteLine::Comment{"too fast"}},
                 {NoteLine::Fun{4}},
                 {NoteLine::Versus{"better", "p"}},
                 {NoteLine::Versus{"worse", "p"}},
                 {NoteLine::Comment{"fun chorus"}}}),
        session("h", false, {{NoteLine::Comment{"again"}}}),
        session("old", false, {{NoteLine::Fun{5}}, {NoteLine::Comment{"stale"}}}),
        session("h", true, {{NoteLine::Fun{1}}}),
    };
    // For "h" without autopilot the first two sessions are used. The "old" one is stale and the
    // last is excluded, so neither Fun{5}, "stale" nor Fun{1} may show up.
    const auto r =
        telemetry::review::review(events, "h", sessions, false, 120.0, 0.0, ReviewSettings{});
    // Within a session a later rating replaces an earlier one, so 4 stands for 2 and 4. A used
    // session without a rating adds no entry.
    EXPECT_EQ(r.fun, (std::vector<std::uint8_t>{4}));
    EXPECT_EQ(r.versus, (std::vector<std::string>{"worse"}));
    // Comments are all kept, unlike ratings and verdicts, in the order of the sessions and then of
    // their lines.
    EXPECT_EQ(r.comments, (std::vector<std::string>{"too fast", "fun chorus", "again"}));
}

TEST(Review, NoUsedSessionDrawsNoDirectiveEvenWithoutAMinimum) {
    const auto events = events_at({0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0});
    std::vector<NoteLine> perfect;
    for (std::uint64_t i = 0; i < 7; ++i) {
        perfect.push_back({NoteLine::Hit{i, "perfect", 0.0}});
    }
    ReviewSettings settings;
    // With the minimum at 0 the session count cannot be what holds a directive back, so the empty
    // results below must come from having no used session.
    settings.min_sessions = 0;
    struct Case {
        const char* name;
        std::vector<Session> sessions;
    };
    const Case cases[] = {
        {"no session at all", {}},
        {"only another version's session", {session("old", false, perfect)}},
        {"only an autopilot session", {session("h", true, perfect)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r =
            telemetry::review::review(events, "h", c.sessions, false, 120.0, 0.0, settings);
        EXPECT_EQ(r.used, 0U);
        EXPECT_TRUE(r.sections.empty());
        EXPECT_TRUE(r.directives.empty());
    }
    // The same perfect play, used, is trivially mastered.
    const std::vector<Session> used{session("h", false, perfect)};
    const auto r = telemetry::review::review(events, "h", used, false, 120.0, 0.0, settings);
    ASSERT_EQ(r.directives.size(), 1U);
    EXPECT_EQ(r.directives[0].problem, telemetry::review::Problem::TriviallyMastered);
    EXPECT_EQ(r.directives[0].title, "Song");
}

} // namespace
} // namespace tavelark::test
