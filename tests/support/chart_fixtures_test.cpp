/*
 * Checks that the fixture maker turns its fields into exact JSON text and that the folder writer
 * puts that same text on disk. The first test compares whole strings, so a change in member order,
 * number spelling or spacing fails it. The second uses chart_json as its reference, since the
 * first pins what that returns.
 */
#include "support/chart_fixtures.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::test {
namespace {

// The maker stands in for texts the tests used to type: each case is such a
// text, or one built from their pieces, byte for byte.
TEST(ChartFixture, WritesTheTextsTheTestsTyped) {
    struct Case {
        const char* name;
        ChartFixture chart;
        std::string want;
    };
    // Fields a case leaves unset take the fixture's defaults, which the wanted text spells out: a
    // part with no difficulty is written as expert with 5 lanes. Empty phrases drop their member,
    // while empty notes stay as an empty array. A bpm given as the text "120.0" keeps its trailing
    // zero, where the integer 120 does not gain one.
    const std::vector<Case> cases = {
        {"bare",
         {},
         R"({"format_version":1,"song":{"title":"T","audio":"song.wav","bpm":120},)"
         R"("charts":[]})"},
        {"one note",
         {.charts = {{.difficulty = "easy", .notes = {{1, 0}}}}},
         R"({"format_version":1,"song":{"title":"T","audio":"song.wav","bpm":120},)"
         R"("charts":[{"difficulty":"easy","lanes":5,"notes":[{"time":1,"lane":0}]}]})"},
        {"every note and song field",
         {.title = "Demo",
          .artist = "Band",
          .audio = "song.ogg",
          .bpm = 127.25,
          .offset_s = -0.0125,
          .song_extra = R"(,"duration_s":200.25)",
          .charts = {{.notes = {{.time = 1, .lane = 0, .len = 0.5},
                                {.time = 2, .lane = 1, .hopo = true},
                                {.time = 3, .lane = 2, .len = 1, .hopo = true}},
                      .phrases = {{0, 2.5}}},
                     {.difficulty = "easy", .lanes = 4}},
          .extra = R"(,"grid":{"beats":[1]})"},
         R"({"format_version":1,"song":{"title":"Demo","artist":"Band","audio":"song.ogg",)"
         R"("bpm":127.25,"offset_s":-0.0125,"duration_s":200.25},"charts":[)"
         R"({"difficulty":"expert","lanes":5,"notes":[{"time":1,"lane":0,"len":0.5},)"
         R"({"time":2,"lane":1,"hopo":true},{"time":3,"lane":2,"len":1,"hopo":true}],)"
         R"("phrases":[{"start":0,"end":2.5}]},{"difficulty":"easy","lanes":4,"notes":[]}],)"
         R"("grid":{"beats":[1]}})"},
        {"spelled numbers",
         {.bpm = "120.0", .charts = {{.notes = {{"1.0", 1}, {0.5, 2}}}}},
         R"({"format_version":1,"song":{"title":"T","audio":"song.wav","bpm":120.0},)"
         R"("charts":[{"difficulty":"expert","lanes":5,"notes":[{"time":1.0,"lane":1},)"
         R"({"time":0.5,"lane":2}]}]})"},
        {"typed by hand",
         {.artist = "A", .audio = "v2.ogg", .bpm = "120.0", .offset_s = "0.0", .spaced = true},
         R"({"format_version": 1, "song": {"title": "T", "artist": "A", "audio": "v2.ogg", )"
         R"("bpm": 120.0, "offset_s": 0.0}, "charts": []})"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, as EXPECT_EQ lets the loop go on to the remaining
        // cases.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chart_json(c.chart), c.want);
    }
    // The notes come without enclosing brackets, and a note with no len leaves the member out.
    EXPECT_EQ(notes_json({{0.25, 0}, {.time = 0.5, .lane = 1, .len = 0.25}}),
              R"({"time":0.25,"lane":0},{"time":0.5,"lane":1,"len":0.25})");
}

TEST(ChartFixture, WritesASongFolder) {
    TempDir dir;
    const ChartFixture chart{.title = "Song"};
    // The test makes neither "a" nor "song" itself, so the call has to create both levels.
    const auto path = write_chart(dir / "a" / "song", chart);
    EXPECT_EQ(path, dir / "a" / "song" / "chart.json");
    EXPECT_EQ(read_file(path), chart_json(chart));
    // By now the folder exists, which must not count as an error.
    EXPECT_EQ(write_chart(dir / "a" / "song", chart, "chart.v2.json"),
              dir / "a" / "song" / "chart.v2.json");
}

} // namespace
} // namespace tavelark::test
