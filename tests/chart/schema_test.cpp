/*
 * Pins down the JSON text of a chart and its content hash by running literal charts through the
 * reader, the compact and pretty writers, and chart_hash. parse_ok turns text that should be
 * accepted into a ChartFile, while the refusal tests call from_json directly so that they can look
 * at the error. Output, messages and column numbers are compared exactly, so editing a literal
 * also shifts the expectations derived from it. Each test parses its own chart and shares nothing
 * mutable, so the tests can run in any order.
 */
#include "chart/schema.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

// Two refusal cases depend on the length of this text, 121 characters: appending " x" puts the x
// at column 123, and its first 40 characters end inside the string "Demo". GoldenValues also fixes
// its hash, so no character can change alone.
constexpr std::string_view demo_compact =
    R"({"format_version":1,"song":{"title":"Demo","artist":"Unknown","audio":"song.ogg","bpm":120.0,"offset_s":0.0},"charts":[]})";

// Every block and every optional key, in the writer's own pretty form.
constexpr std::string_view full_pretty = R"({
  "format_version": 1,
  "song": {
    "title": "Qu\"ote\\ \u0001",
    "artist": "Band",
    "audio": "audio/song.ogg",
    "bpm": 128.5,
    "offset_s": -0.0,
    "preview_start_s": 45.0,
    "duration_s": 1e-6,
    "genre": "Rock"
  },
  "charts": [
    {
      "difficulty": "easy",
      "lanes": 5,
      "notes": []
    },
    {
      "difficulty": "expert",
      "lanes": 5,
      "notes": [
        {
          "time": 1.5,
          "lane": 0
        },
        {
          "time": 2.0,
          "lane": 4,
          "len": 0.25,
          "hopo": true
        }
      ],
      "phrases": [
        {
          "start": 0.0,
          "end": 1e16
        }
      ]
    }
  ],
  "provenance": {
    "parent_hash": "f661018a0413e08b",
    "designer": "tavelark",
    "created_ms": 18446744073709551615,
    "directive": "fewer chords"
  },
  "audio_trim": {
    "priming_samples": 2112,
    "sample_rate": 44100
  },
  "grid": {
    "beats": [
      0.5,
      1.0
    ],
    "downbeats": [
      0.5
    ]
  },
  "rules": {
    "strum_grace_ms": 40
  }
})";

// For text that must be accepted. A refusal is recorded with the reader's message and an empty
// ChartFile comes back, because a function that returns a value cannot use the ASSERT macros. The
// caller therefore runs on after a failure.
ChartFile parse_ok(std::string_view text) {
    auto chart = ChartFile::from_json(text);
    EXPECT_TRUE(chart.has_value()) << chart.error().message();
    return chart.value_or(ChartFile{});
}

// Equality of bytes covers key order, indentation, number spelling and string escapes at once. The
// created_ms check uses the largest 64-bit value, which a detour through double would round.
TEST(ChartJson, PrettyFormReadsAndWritesBackToTheSameBytes) {
    const ChartFile chart = parse_ok(full_pretty);
    EXPECT_EQ(chart.to_json_pretty(), full_pretty);
    ASSERT_EQ(chart.charts.size(), 2u);
    EXPECT_EQ(chart.charts[1].difficulty, core::Difficulty::Expert);
    EXPECT_EQ(chart.provenance->created_ms, std::numeric_limits<std::uint64_t>::max());
    // -0.0 compares equal to 0.0, so only the sign bit shows that the reader kept the sign.
    EXPECT_TRUE(std::signbit(chart.song.offset_s));
    // The compact form differs only by whitespace outside strings.
    std::string stripped;
    bool in_string = false;
    // Derives the compact form from the pretty literal, so the two expectations cannot drift
    // apart. Spaces and newlines are dropped outside strings, while the space inside the title
    // survives.
    for (std::size_t i = 0; i < full_pretty.size(); ++i) {
        const char c = full_pretty[i];
        // A quote opens or closes a string unless a single backslash stands before it. In the
        // title, the quote after Qu follows one backslash preceded by u, so it does not toggle.
        // Looking two characters back is in range because the text starts with a brace, so the
        // second test is not reached at index 1.
        if (c == '"' && (i == 0 || full_pretty[i - 1] != '\\' || full_pretty[i - 2] == '\\')) {
            in_string = !in_string;
        }
        if (in_string || (c != ' ' && c != '\n')) {
            stripped += c;
        }
    }
    EXPECT_EQ(chart.to_json_compact(), stripped);
}

// Keys arrive out of order here, with song and format_version after charts, and with unknown keys
// at two depths. All of it must parse to the same chart as the tidy form.
TEST(ChartJson, DefaultsOmissionsAndUnknownKeys) {
    const ChartFile chart = parse_ok(
        R"({"extra":{"a":[1,2]},"charts":[{"difficulty":"hard","lanes":5,"phrases":[],)"
        R"("notes":[{"time":2,"lane":1,"len":0,"hopo":false,"velocity":3},{"time":3,"lane":2,"len":-0.0}]}],)"
        R"("song":{"title":"T","audio":"a.ogg","bpm":100,"genre":null,"duration_s":null},)"
        R"("format_version":1,"grid":null,"rules":{"strum_grace_ms":0}})");
    EXPECT_EQ(chart.song.artist, "Unknown");
    EXPECT_EQ(chart.song.offset_s, 0.0);
    EXPECT_FALSE(chart.grid.has_value());
    // A zero grace is still a present Rules in memory, although the writer leaves it out below.
    // Stopping here on failure also protects the dereference of rules further down.
    ASSERT_TRUE(chart.rules.has_value());
    // Whole numbers read into float fields come out with a fraction, so 2 becomes 2.0. A len of 0
    // or -0.0, a false hopo, empty phrases, null options and rules with zero grace are left out.
    EXPECT_EQ(
        chart.to_json_compact(),
        R"({"format_version":1,"song":{"title":"T","artist":"Unknown","audio":"a.ogg","bpm":100.0,"offset_s":0.0},)"
        R"("charts":[{"difficulty":"hard","lanes":5,"notes":[{"time":2.0,"lane":1},{"time":3.0,"lane":2}]}]})");
    ChartFile with_rules = chart;
    with_rules.rules->strum_grace_ms = 40;
    // The second list, downbeats, is empty, so the expected grid holds beats alone.
    with_rules.grid = BeatGrid{{0.0, 0.5}, {}};
    EXPECT_TRUE(with_rules.to_json_compact().ends_with(
        R"(,"grid":{"beats":[0.0,0.5]},"rules":{"strum_grace_ms":40}})"));
}

TEST(ChartJson, NonFiniteFloatsAreWrittenAsNull) {
    ChartFile chart = parse_ok(demo_compact);
    chart.song.bpm = std::numeric_limits<double>::quiet_NaN();
    chart.song.duration_s = std::numeric_limits<double>::infinity();
    const std::string text = chart.to_json_compact();
    EXPECT_NE(text.find(R"("bpm":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("duration_s":null)"), std::string::npos);
    // The reader refuses the null where a number is required.
    const auto back = ChartFile::from_json(text);
    ASSERT_FALSE(back.has_value());
    // The null bpm is what gets reported: it is written before duration_s, and a null duration_s
    // is accepted anyway, as the defaults test shows. The what field carries the message without
    // its position.
    EXPECT_EQ(back.error().what, "invalid type: null, expected f64");
}

TEST(ChartJson, RefusesWithTheFirstProblemAndItsPosition) {
    struct Case {
        std::string name;
        std::string text;
        std::string want;
    };
    const std::string song = R"("song":{"title":"T","audio":"a","bpm":1})";
    // Columns count from 1 and point at the last character read. With the 40-character song, the
    // prefix up to its closing brace is 60 long; a comma and the six characters of the repeated
    // "song" key then give column 67. An empty array fails by length rather than type, because
    // arrays are a legal form of a chart.
    const std::vector<Case> cases = {
        {"not an object", "[]",
         "invalid length 0, expected struct ChartFile with 7 elements at line 1 column 2"},
        {"a number", " 7",
         "invalid type: integer `7`, expected struct ChartFile at line 1 column 2"},
        {"missing format_version before song", "{}",
         "missing field `format_version` at line 1 column 2"},
        {"missing song title before audio", R"({"format_version":1,"song":{},"charts":[]})",
         "missing field `title` at line 1 column 29"},
        {"duplicate song", "{\"format_version\":1," + song + "," + song + ",\"charts\":[]}",
         "duplicate field `song` at line 1 column 67"},
        {"null phrases",
         "{\"format_version\":1," + song +
             R"(,"charts":[{"difficulty":"easy","lanes":5,"notes":[],"phrases":null}]})",
         "invalid type: null, expected a sequence at line 1 column 127"},
        {"float lane",
         "{\"format_version\":1," + song +
             R"(,"charts":[{"difficulty":"easy","lanes":5.0,"notes":[]}]})",
         "invalid type: floating point `5.0`, expected u8 at line 1 column 103"},
        {"negative lane",
         "{\"format_version\":1," + song +
             R"(,"charts":[{"difficulty":"easy","lanes":5,"notes":[{"time":1,"lane":-1}]}]})",
         "invalid value: integer `-1`, expected u8 at line 1 column 130"},
        {"capitalised difficulty",
         "{\"format_version\":1," + song + R"(,"charts":[{"difficulty":"Easy"}]})",
         "unknown variant `Easy`, expected one of `easy`, `medium`, `hard`, `expert` at line 1 "
         "column 91"},
        {"short note array", "{\"format_version\":1," + song + R"(,"charts":[["easy",5,[[1.5]]]]})",
         "invalid length 1, expected struct ChartNote with 4 elements at line 1 column 87"},
        {"grace too wide",
         "{\"format_version\":1," + song + R"(,"charts":[],"rules":{"strum_grace_ms":65536}})",
         "invalid value: integer `65536`, expected u16 at line 1 column 104"},
        {"text after the chart", std::string(demo_compact) + " x",
         "trailing characters at line 1 column 123"},
        {"truncated", std::string(demo_compact.substr(0, 40)),
         "EOF while parsing a string at line 1 column 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chart = ChartFile::from_json(c.text);
        ASSERT_FALSE(chart.has_value());
        EXPECT_EQ(chart.error().message(), c.want);
    }
}

// Objects may also be written as arrays in field order. The null stands in the provenance place
// and [0, 48000] in that of audio_trim; trailing fields that are left off, such as the song's
// offset_s or the second note field onwards in other charts, rely on defaults where the type has
// them.
TEST(ChartJson, ArrayFormOfTheWholeChart) {
    const ChartFile chart = parse_ok(
        R"([1, ["T", "A", "a.ogg", 90], [["medium", 5, [[0.5, 3, 0, true]], [[0, 1]]]], null, [0, 48000]])");
    EXPECT_EQ(chart.song.offset_s, 0.0);
    ASSERT_EQ(chart.charts.size(), 1u);
    EXPECT_TRUE(chart.charts[0].notes[0].hopo);
    ASSERT_EQ(chart.charts[0].phrases.size(), 1u);
    EXPECT_EQ(chart.audio_trim->sample_rate, 48000u);
}

TEST(ChartJson, SurvivesRandomAndTruncatedCharts) {
    const std::string good(full_pretty);
    // The last byte is the brace that closes the chart, so every proper prefix is incomplete and
    // must be refused.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(ChartFile::from_json(std::string_view(good).substr(0, n)).has_value());
    }
    // The fixed seed makes a failing text come back on the next run. Adding or removing a draw
    // changes every text after it.
    std::mt19937 rng(2024);
    const std::string alphabet = "{}[]\",:0123456789.eE+-nul \\";
    for (int i = 0; i < 5000; ++i) {
        std::string text = good;
        // The bound is drawn anew before each pass, so a text gets one to four edits: the first
        // always happens, and a fifth never does, since k = 4 is not below the largest bound of 4.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
            const std::size_t at = rng() % text.size();
            if (rng() % 2 == 0) {
                text[at] = alphabet[rng() % alphabet.size()];
            } else {
                // Inserts any byte value, so control characters and invalid UTF-8 reach the reader
                // too. Edits never shorten the text, which keeps the modulo by its size valid.
                text.insert(at, 1, static_cast<char>(rng() % 256));
            }
        }
        const auto chart = ChartFile::from_json(text);
        if (chart) {
            // Whatever was accepted writes, reads back and writes the same bytes.
            const std::string pretty = chart->to_json_pretty();
            const auto again = ChartFile::from_json(pretty);
            ASSERT_TRUE(again.has_value()) << text;
            EXPECT_EQ(again->to_json_pretty(), pretty);
        } else {
            EXPECT_NE(chart.error().message().find(" at line "), std::string::npos);
        }
    }
}

TEST(ChartHash, GoldenValues) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    // Fixes the hash of a whole chart, so a change to the hashed form shows up even if hashes
    // still agree among themselves.
    EXPECT_EQ(chart_hash(parse_ok(demo_compact)), "f661018a0413e08b");
}

TEST(ChartHash, LeavesOutProvenanceTrimAndGenreOnly) {
    const ChartFile base = parse_ok(full_pretty);
    const std::string hash = chart_hash(base);
    ASSERT_EQ(hash.size(), 16u);

    ChartFile decorated = base;
    decorated.song.genre = "Jazz";
    decorated.provenance.reset();
    decorated.audio_trim = AudioTrim{0, 48000};
    EXPECT_EQ(chart_hash(decorated), hash);

    // A zero grace and absent rules mean the same to the hash, matching the writer, which omits
    // both.
    ChartFile no_grace = base;
    no_grace.rules = Rules{0};
    ChartFile no_rules = base;
    no_rules.rules.reset();
    EXPECT_EQ(chart_hash(no_grace), chart_hash(no_rules));

    struct Change {
        std::string name;
        void (*apply)(ChartFile&);
    };
    // The offset case turns -0.0 into 0.0: the values compare equal, yet the hash must differ. The
    // first expert note has no hopo in the literal, so setting it is a real change.
    const std::vector<Change> changes = {
        {"title", [](ChartFile& c) { c.song.title = "Other"; }},
        {"audio", [](ChartFile& c) { c.song.audio = "b.ogg"; }},
        {"offset", [](ChartFile& c) { c.song.offset_s = 0.0; }},
        {"note time", [](ChartFile& c) { c.charts[1].notes[0].time = 1.25; }},
        {"hopo", [](ChartFile& c) { c.charts[1].notes[0].hopo = true; }},
        {"grid", [](ChartFile& c) { c.grid.reset(); }},
        {"grace", [](ChartFile& c) { c.rules->strum_grace_ms = 41; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Each change starts from a fresh copy, so a hash that differs can be blamed on that one
        // field.
        ChartFile changed = base;
        change.apply(changed);
        EXPECT_NE(chart_hash(changed), hash);
    }
    // The hash leaves the chart itself untouched.
    EXPECT_EQ(base.song.genre, std::optional<std::string>("Rock"));
}

} // namespace
} // namespace tavelark::chart
