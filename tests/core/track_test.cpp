/*
 * Checks how tempo changes and note events become validated, time-ordered data. TempoMap::indexed
 * takes changes as given and leaves the beat index empty when they are out of order, while
 * TempoMap::from_changes sorts them and refuses bad values with an error kind. Track::create takes
 * such a map with events and phrases and returns either a sorted track or an error whose message
 * is compared word for word.
 */
#include "core/note.hpp"
#include "core/timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavelark::core {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TempoMap one_tempo() {
    return TempoMap::indexed({{0.0, 120.0}});
}

TEST(TempoMap, IndexesBeatsAtEachChange) {
    // 120 bpm is 2 beats a second, so the 2 s before the second change put it at beat 4.
    const TempoMap map = TempoMap::indexed({{0.0, 120.0}, {2.0, 60.0}});
    EXPECT_EQ(map.change_beats(), (std::vector<double>{0.0, 4.0}));
}

TEST(TempoMap, SortsChangesByTime) {
    // Sorted, 2 s at 120 bpm make 4 beats and 2 s at 90 bpm add 3, which gives the beats 0, 4 and
    // 7.
    auto map = TempoMap::from_changes({{4.0, 60.0}, {0.0, 120.0}, {2.0, 90.0}});
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->changes().size(), 3u);
    EXPECT_EQ(map->changes()[0].time, 0.0);
    EXPECT_EQ(map->changes()[1].time, 2.0);
    EXPECT_EQ(map->changes()[2].time, 4.0);
    EXPECT_EQ(map->change_beats(), (std::vector<double>{0.0, 4.0, 7.0}));
}

TEST(TempoMap, RefusesBadChanges) {
    using Kind = TempoMapError::Kind;
    struct Case {
        std::string name;
        std::vector<TempoChange> changes;
        Kind want;
    };
    // The first case is bad in both fields and pins that the tempo is checked before the time.
    const std::vector<Case> cases = {
        {"empty", {}, Kind::Empty},
        {"bpm before time", {{nan, 0.0}}, Kind::InvalidBpm},
        {"negative bpm", {{0.0, -1.0}}, Kind::InvalidBpm},
        {"infinite bpm", {{0.0, inf}}, Kind::InvalidBpm},
        {"infinite time", {{0.0, 120.0}, {inf, 120.0}}, Kind::InvalidChangeTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto map = TempoMap::from_changes(c.changes);
        ASSERT_FALSE(map.has_value());
        EXPECT_EQ(map.error().kind, c.want);
    }
    EXPECT_TRUE(TempoMap::from_changes({{-3.0, 120.0}}).has_value());
}

TEST(TempoMap, IndexedLeavesBeatsEmptyWhenOutOfOrder) {
    EXPECT_TRUE(TempoMap::indexed({{2.0, 120.0}, {1.0, 120.0}}).change_beats().empty());
    EXPECT_TRUE(TempoMap::indexed({{nan, 120.0}, {1.0, 120.0}}).change_beats().empty());
    // A single change has no neighbour to be out of order with, so even a NaN time gets beat 0.
    EXPECT_EQ(TempoMap::indexed({{nan, 120.0}}).change_beats(), std::vector<double>{0.0});
    EXPECT_TRUE(TempoMap::indexed({}).change_beats().empty());
}

TEST(Track, EmptyTrackIsValid) {
    const auto track = Track::create(Difficulty::Easy, one_tempo(), {}, {});
    ASSERT_TRUE(track.has_value());
    EXPECT_TRUE(track->events().empty());
    EXPECT_EQ(track->strum_grace_s(), 0.0);
}

TEST(Track, RefusesWhatTheGameCannotPlay) {
    struct Case {
        std::string name;
        std::vector<NoteEvent> events;
        std::vector<Phrase> phrases;
        std::string want;
    };
    // Indexes in messages count positions in the input, not after sorting. The simultaneous pair
    // is 0.0000005 s apart and is reported at the earlier time, 2 s. Phrases that share an
    // endpoint already count as overlapping.
    const std::vector<Case> cases = {
        {"negative time", {{-0.001, 0, 1, false}}, {}, "event 0: invalid time -0.001"},
        {"index is the input position",
         {{5.0, 0, 1, false}, {1.0, 0, 1, false}, {nan, 0, 1, false}},
         {},
         "event 2: invalid time NaN"},
        {"sustain before lanes", {{1.0, nan, 0, false}}, {}, "event 0: invalid sustain length NaN"},
        {"negative sustain", {{1.0, -inf, 1, false}}, {}, "event 0: invalid sustain length -inf"},
        {"no lanes", {{1.0, 0.0, 1, false}, {2.0, 0.0, 0, false}}, {}, "event 1: no lanes"},
        {"simultaneous",
         {{2.0000005, 0, 2, false}, {2.0, 0, 1, false}},
         {},
         "two events at the same instant (2s); simultaneous notes must form one chord event"},
        {"phrase end before start", {}, {{0, 1}, {3, 2}}, "phrase 1: invalid bounds"},
        {"phrase negative start", {}, {{-1, 2}}, "phrase 0: invalid bounds"},
        {"phrase infinite end", {}, {{1, inf}}, "phrase 0: invalid bounds"},
        {"touching phrases", {}, {{1, 2}, {2, 3}}, "phrases overlap at 2s"},
        {"overlap after sorting", {}, {{5, 6}, {1, 5.5}}, "phrases overlap at 5s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto track = Track::create(Difficulty::Hard, one_tempo(), c.events, c.phrases);
        ASSERT_FALSE(track.has_value());
        EXPECT_EQ(track.error().message(), c.want);
    }
}

TEST(Track, SortsAndAcceptsEdgeValues) {
    // Phrase 2.0001..3 just clears the end of 1..2, and 5..5 shows that a phrase of zero length is
    // allowed. The time -0.0 is not below zero, so it passes the check that refuses -0.001.
    const auto track = Track::create(
        Difficulty::Expert, one_tempo(),
        {{3.0, 0.5, 4, true}, {1e-6, 0.0, 8, false}, {-0.0, 0.0, 1, false}, {1.0, 0.0, 2, false}},
        {{5, 5}, {2.0001, 3}, {1, 2}});
    ASSERT_TRUE(track.has_value()) << track.error().message();
    ASSERT_EQ(track->events().size(), 4u);
    // Comparing with 0.0 would not tell the two zeros apart; the sign bit shows which one was
    // stored.
    EXPECT_TRUE(std::signbit(track->events()[0].time));
    EXPECT_EQ(track->events()[1].time, 1e-6); // exactly 1e-6 apart is not simultaneous
    EXPECT_EQ(track->events()[3].lanes, 4);
    ASSERT_EQ(track->phrases().size(), 3u);
    EXPECT_EQ(track->phrases()[0].start, 1.0);
    EXPECT_EQ(track->phrases()[2].start, 5.0);
    EXPECT_EQ(track->difficulty(), Difficulty::Expert);
}

} // namespace
} // namespace tavelark::core
