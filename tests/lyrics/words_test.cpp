/*
 * Checks the JSON form of an alignment in both directions. Fixed texts pin the exact bytes
 * `to_json` writes; small helpers then build compact files around one varied part to test what
 * `from_json` accepts, what it refuses and where it places the error. `RandomAlignments` supplies
 * finite random values for a round trip through both, and its output is also cut and damaged to
 * try the readers on broken text. One test passes the written text to the chart's lyrics reader,
 * which has to understand the same files.
 */
#include "lyrics/words.hpp"

#include "chart/lyrics.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::lyrics {
namespace {

// Appears again as plain text in `golden_header`; the two must stay equal.
const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// An alignment with its header filled in but no lines and no report. Its values must agree with
// `golden_header`, which spells out the same header as text.
Alignment header_only() {
    Alignment a;
    // Taken from the chart's constant while the expected text spells the name out, so a change to
    // the constant shows up as a failed comparison.
    a.schema = std::string(chart::words_schema);
    a.audio_sha256 = digest;
    a.pipeline_version = 1;
    a.language = "en";
    a.source = Source{.text = "file:song.lrc",
                      .separator = "none",
                      .aligner = "wav2vec2-base-960h@sha256:abc onnxruntime 1.20"};
    return a;
}

// Stops just before "offset_ms", the first key whose value the cases vary. Each expected text
// appends that key and everything after it, so this text must end in a comma and a line feed.
const std::string golden_header = R"({
  "schema": "tavelark.lyrics/1",
  "audio_sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "pipeline_version": 1,
  "language": "en",
  "source": {
    "text": "file:song.lrc",
    "separator": "none",
    "aligner": "wav2vec2-base-960h@sha256:abc onnxruntime 1.20"
  },
)";

// Keys that would say nothing are left out: "chars" when there are no spans and "estimated" when
// it is false. An empty word list, in contrast, is still written as `[]`.
TEST(AlignmentToJson, WritesLinesAndWordsWithTheirOmissions) {
    Alignment a = header_only();
    // Three lines for three shapes: a word with spans beside one without, an estimated word, and a
    // line without words. The quotes in the text check escaping, and 0.1F must come out as 0.1,
    // not as the longer decimal it would have once widened to a double.
    a.lines = {
        AlignedLine{.start_s = 12.0,
                    .end_s = 12.5,
                    .text = "Hold \"on\"",
                    .words = {AlignedWord{.text = "Hold",
                                          .start_s = 12.0,
                                          .end_s = 12.2,
                                          .conf = 0.1F,
                                          .estimated = false,
                                          .chars = {{12.0, 12.1}, {12.1, 12.2}}},
                              AlignedWord{.text = "\"on\"",
                                          .start_s = 12.3,
                                          .end_s = 12.5,
                                          .conf = 0.85F,
                                          .estimated = false,
                                          .chars = {}}}},
        AlignedLine{.start_s = 12.5,
                    .end_s = 12.8,
                    .text = "1999",
                    .words = {AlignedWord{.text = "1999",
                                          .start_s = 12.5,
                                          .end_s = 12.8,
                                          .conf = 0.0F,
                                          .estimated = true,
                                          .chars = {}}}},
        AlignedLine{.start_s = 0.0, .end_s = 0.0, .text = "", .words = {}},
    };
    const std::string want = golden_header + R"(  "offset_ms": 0,
  "lines": [
    {
      "start": 12.0,
      "end": 12.5,
      "text": "Hold \"on\"",
      "words": [
        {
          "text": "Hold",
          "start": 12.0,
          "end": 12.2,
          "conf": 0.1,
          "chars": [
            [
              12.0,
              12.1
            ],
            [
              12.1,
              12.2
            ]
          ]
        },
        {
          "text": "\"on\"",
          "start": 12.3,
          "end": 12.5,
          "conf": 0.85
        }
      ]
    },
    {
      "start": 12.5,
      "end": 12.8,
      "text": "1999",
      "words": [
        {
          "text": "1999",
          "start": 12.5,
          "end": 12.8,
          "conf": 0.0,
          "estimated": true
        }
      ]
    },
    {
      "start": 0.0,
      "end": 0.0,
      "text": "",
      "words": []
    }
  ]
})";
    // Compares every byte, so key order, indentation and the ".0" of whole numbers are all part of
    // what is checked.
    EXPECT_EQ(a.to_json(), want);
}

// Two kinds of missing value are written differently. The statistics "consensus", "median_delta_s"
// and "mad_s" stay as null, while "lines_unsung" at zero and an absent "letters_per_s" are left
// out. That is how the failed report comes to exactly seven keys.
TEST(AlignmentToJson, WritesTheGateReportByItsVerdict) {
    struct Case {
        const char* name;
        std::int32_t offset_ms;
        // With nullopt the "gate" key is not written at all, rather than written as null.
        std::optional<GateReport> gate;
        // The whole file as text. A verdict's own numbers follow directly after "verdict" and come
        // before the counts: scale and offset for a stretched one, just the offset for a shifted
        // one.
        std::string want;
    };
    const Case cases[] = {
        {"no report, no gate key", 0, std::nullopt, golden_header + R"(  "offset_ms": 0,
  "lines": []
})"},
        {"failed: exactly seven keys", -250,
         GateReport{.verdict = verdict::Failed{}, .words_estimated = 3, .lines_fallen_back = 1},
         golden_header + R"(  "offset_ms": -250,
  "gate": {
    "verdict": "failed",
    "lines_compared": 0,
    "consensus": null,
    "median_delta_s": null,
    "mad_s": null,
    "words_estimated": 3,
    "lines_fallen_back": 1
  },
  "lines": []
})"},
        {"stretched: scale and offset after the verdict, every optional key", 0,
         GateReport{.verdict = verdict::Stretched{.scale = 1.05, .offset_s = -0.5},
                    .lines_compared = 12,
                    .consensus = 0.75F,
                    .median_delta_s = 0.04,
                    .mad_s = 0.125,
                    .words_estimated = 0,
                    .lines_fallen_back = 0,
                    .lines_unsung = 2,
                    .letters_per_s = 11.3F},
         golden_header + R"(  "offset_ms": 0,
  "gate": {
    "verdict": "stretched",
    "scale": 1.05,
    "offset_s": -0.5,
    "lines_compared": 12,
    "consensus": 0.75,
    "median_delta_s": 0.04,
    "mad_s": 0.125,
    "words_estimated": 0,
    "lines_fallen_back": 0,
    "lines_unsung": 2,
    "letters_per_s": 11.3
  },
  "lines": []
})"},
        {"shifted master: its offset, then the rest", 0,
         GateReport{.verdict = verdict::ShiftedMaster{.offset_s = 3.0},
                    .lines_compared = 4,
                    .consensus = 1.0F,
                    .median_delta_s = 3.0,
                    .mad_s = 0.0,
                    .words_estimated = 0,
                    .lines_fallen_back = 0},
         golden_header + R"(  "offset_ms": 0,
  "gate": {
    "verdict": "shifted_master",
    "offset_s": 3.0,
    "lines_compared": 4,
    "consensus": 1.0,
    "median_delta_s": 3.0,
    "mad_s": 0.0,
    "words_estimated": 0,
    "lines_fallen_back": 0
  },
  "lines": []
})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Alignment a = header_only();
        a.offset_ms = c.offset_ms;
        a.gate = c.gate;
        EXPECT_EQ(a.to_json(), c.want);
    }
}

// `to_json` itself does not refuse such numbers, so whoever stores the text has to check them
// first, as `write_alignment` does in the job's tests.
TEST(AlignmentToJson, WritesNonFiniteNumbersAsNull) {
    Alignment a = header_only();
    a.lines = {AlignedLine{.start_s = std::numeric_limits<double>::quiet_NaN(),
                           .end_s = std::numeric_limits<double>::infinity(),
                           .text = "go",
                           .words = {}}};
    const std::string text = a.to_json();
    // The comma in the searched text makes sure that null is the entire value and that another key
    // follows.
    EXPECT_NE(text.find(R"("start": null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("end": null,)"), std::string::npos) << text;
    // Such a file does not read back: null is refused where a number is due.
    EXPECT_FALSE(Alignment::from_json(text));
}

// A compact file, its report and its lines given as texts.
std::string file(std::string_view gate, std::string_view lines) {
    std::string text =
        R"({"schema":"tavelark.lyrics/1","audio_sha256":"h","pipeline_version":1,"language":"en",)"
        R"("source":{"text":"t","separator":"none","aligner":"a"},"offset_ms":0,)";
    // An empty `gate` leaves the key out, while the text "null" writes the key with a null value;
    // the reader has to treat both as no report. The texts are pasted in unchanged, so a case can
    // pass broken or mistyped JSON.
    if (!gate.empty()) {
        text += R"("gate":)" + std::string(gate) + ",";
    }
    return text + R"("lines":)" + std::string(lines) + "}";
}

// The same line as the one in `go_alignment`, as JSON. Change both together, or the reading tests
// compare different things.
constexpr std::string_view go_line =
    R"([{"start":1.0,"end":2.0,"text":"go","words":[{"text":"go","start":1.0,"end":2.0,"conf":0.5,"chars":[[1.0,1.5],[1.5,2.0]]}]}])";

// Puts one word, as text, into an otherwise good line, so an error can only come from that word.
std::string with_word(std::string_view word) {
    return file("", R"([{"start":1.0,"end":2.0,"text":"go","words":[)" + std::string(word) + "]}]");
}

// Varies the report alone; the lines are those of `go_alignment`.
std::string with_gate(std::string_view gate) {
    return file(gate, go_line);
}

// The counts that `gate_with` adds to each report. `go_with_gate` expects the same numbers: 2
// compared, 1 estimated and, by the field's default, 0 fallen back.
constexpr std::string_view counts =
    R"("lines_compared":2,"words_estimated":1,"lines_fallen_back":0)";

// `verdict_part` is a run of keys without braces and without a final comma, and it must not be
// empty. Cases that vary the counts themselves go through `with_gate` with a full object instead.
std::string gate_with(std::string_view verdict_part) {
    return with_gate("{" + std::string(verdict_part) + "," + std::string(counts) + "}");
}

// What the compact file without a report must read as.
Alignment go_alignment() {
    Alignment a;
    a.schema = "tavelark.lyrics/1";
    a.audio_sha256 = "h";
    a.pipeline_version = 1;
    a.language = "en";
    a.source = Source{.text = "t", .separator = "none", .aligner = "a"};
    a.lines = {AlignedLine{.start_s = 1.0,
                           .end_s = 2.0,
                           .text = "go",
                           .words = {AlignedWord{.text = "go",
                                                 .start_s = 1.0,
                                                 .end_s = 2.0,
                                                 .conf = 0.5F,
                                                 .estimated = false,
                                                 .chars = {{1.0, 1.5}, {1.5, 2.0}}}}}};
    return a;
}

// What a report made by `gate_with` must read as, for the verdict given. The statistics stay
// unset, so a case that gives them as numbers needs its own expected value.
Alignment go_with_gate(Verdict v) {
    Alignment a = go_alignment();
    a.gate = GateReport{.verdict = v, .lines_compared = 2, .words_estimated = 1};
    return a;
}

// A record may be an object with its keys in any order, or an array in a fixed order; the report
// is only read as an object. A verdict may be a name or an index, such as 1 for the same master or
// 5 for a stretched one. Its offset and scale can come before it, so the reader has to hold them
// until the verdict is known, and ignores them if the verdict has no use for them.
TEST(AlignmentFromJson, ReadsObjectsInAnyOrderAndTheArrayForm) {
    // In array form a word may stop after its confidence. It then has no spans and is not
    // estimated.
    Alignment without_chars = go_alignment();
    without_chars.lines[0].words[0].chars.clear();
    // Every optional field has a value different from its default, so a key the reader skipped
    // would show up as a difference.
    Alignment full_report = go_alignment();
    full_report.gate = GateReport{.verdict = verdict::NoReference{},
                                  .lines_compared = 0,
                                  .consensus = 0.5F,
                                  .median_delta_s = -1.25,
                                  .mad_s = 0.5,
                                  .words_estimated = 0,
                                  .lines_fallen_back = 3,
                                  .lines_unsung = 4,
                                  .letters_per_s = 9.5F};
    struct Case {
        const char* name;
        std::string text;
        Alignment want;
    };
    const Case cases[] = {
        {"the plain file", file("", go_line), go_alignment()},
        {"a null gate is no report", with_gate("null"), go_alignment()},
        {"a trailing newline and white space", file("", go_line) + " \r\n\t\n", go_alignment()},
        {"the verdict by its index", gate_with(R"("verdict":1)"),
         go_with_gate(verdict::SameMaster{})},
        {"the verdict by its name", gate_with(R"("verdict":"different_edit")"),
         go_with_gate(verdict::DifferentEdit{})},
        {"a shifted master with its offset",
         gate_with(R"("offset_s":3,"verdict":"shifted_master")"),
         go_with_gate(verdict::ShiftedMaster{.offset_s = 3.0})},
        {"a stretched master by index, its data before it",
         gate_with(R"("offset_s":-0.5,"scale":1.05,"verdict":5)"),
         go_with_gate(verdict::Stretched{.scale = 1.05, .offset_s = -0.5})},
        {"verdict data that does not belong is ignored",
         gate_with(R"("verdict":"failed","offset_s":"x","scale":null)"),
         go_with_gate(verdict::Failed{})},
        {"every optional key of the report",
         with_gate(R"({"verdict":0,"lines_compared":0,"consensus":0.5,"median_delta_s":-1.25,)"
                   R"("mad_s":0.5,"words_estimated":0,"lines_fallen_back":3,"lines_unsung":4,)"
                   R"("letters_per_s":9.5})"),
         full_report},
        {"null statistics are none",
         gate_with(R"("verdict":1,"consensus":null,"median_delta_s":null,"mad_s":null,)"
                   R"("letters_per_s":null)"),
         go_with_gate(verdict::SameMaster{})},
        {"an extra key at every level",
         R"({"x":1,"schema":"tavelark.lyrics/1","audio_sha256":"h","pipeline_version":1,)"
         R"("language":"en","source":{"text":"t","y":[1,{"z":null}],"separator":"none",)"
         R"("aligner":"a"},"offset_ms":0,"gate":{"verdict":1,"extra":{},"lines_compared":2,)"
         R"("words_estimated":1,"lines_fallen_back":0},"lines":[{"start":1.0,"end":2.0,)"
         R"("more":"text","text":"go","words":[{"text":"go","start":1.0,"end":2.0,"conf":0.5,)"
         R"("syllables":2,"chars":[[1.0,1.5],[1.5,2.0]]}]}],"tail":true})",
         go_with_gate(verdict::SameMaster{})},
        {"keys in reverse order",
         R"({"lines":[{"words":[{"chars":[[1.0,1.5],[1.5,2.0]],"conf":0.5,"end":2,"start":1,)"
         R"("text":"go"}],"text":"go","end":2.0,"start":1.0}],"offset_ms":0,)"
         R"("source":{"aligner":"a","separator":"none","text":"t"},"language":"en",)"
         R"("pipeline_version":1,"audio_sha256":"h","schema":"tavelark.lyrics/1"})",
         go_alignment()},
        {"a word without its last two", with_word(R"(["go",1.0,2.0,0.5])"), without_chars},
        {"every record in array form",
         R"(["tavelark.lyrics/1","h",1,"en",["t","none","a"],0,null,)"
         R"([[1.0,2.0,"go",[["go",1.0,2.0,0.5,false,[[1.0,1.5],[1.5,2.0]]]]]]])",
         go_alignment()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Alignment::from_json(c.text);
        // Ends the test with the reader's message on a refusal, since the next line takes the
        // value out of the result.
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

// Pins the exact wording for each way a file can be wrong: type, range, missing or repeated key,
// and array length.
TEST(AlignmentFromJson, RefusesWhatTheFormatDoesNotAllow) {
    struct Case {
        const char* name;
        std::string text;
        // The message without its position, which is checked separately from the error's own line
        // and column.
        std::string want;
    };
    // Some texts are only a fragment, such as an object with nothing but "offset_ms". They still
    // give the error of that value, because a bad value or a repeated key is reported where it is
    // met, before the check for missing keys at the end of the object. The range cases lie one
    // step outside the type: 4294967296 for 32 unsigned bits, -2147483649 and 2147483648 for
    // signed ones. An array that is too short is reported with its actual length, so a word of
    // three elements fails where one of four is accepted.
    const Case cases[] = {
        {"a verdict in another spelling", gate_with(R"("verdict":"SameMaster")"),
         "unknown variant `SameMaster`, expected one of `no_reference`, `same_master`, "
         "`shifted_master`, `different_edit`, `failed`, `stretched`"},
        {"a verdict index beyond the cases", gate_with(R"("verdict":6)"),
         "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {"a boolean verdict", gate_with(R"("verdict":true)"),
         "invalid type: boolean `true`, expected variant identifier"},
        {"a negative verdict", gate_with(R"("verdict":-1)"),
         "invalid type: integer `-1`, expected variant identifier"},
        {"a fractional verdict", gate_with(R"("verdict":1.5)"),
         "invalid type: floating point `1.5`, expected variant identifier"},
        {"a verdict object", gate_with(R"("verdict":{"failed":null})"),
         "invalid type: map, expected variant identifier"},
        {"a report as an array", with_gate("[]"),
         "invalid type: sequence, expected struct GateReport"},
        {"a report as a number", with_gate("1"),
         "invalid type: integer `1`, expected struct GateReport"},
        {"a shifted master without its offset", gate_with(R"("verdict":"shifted_master")"),
         "missing field `offset_s`"},
        {"a stretched master without its scale", gate_with(R"("verdict":"stretched","offset_s":1)"),
         "missing field `scale`"},
        {"a null offset of a shifted master",
         gate_with(R"("verdict":"shifted_master","offset_s":null)"),
         "invalid type: null, expected f64"},
        {"a textual scale of a stretched master",
         gate_with(R"("verdict":"stretched","offset_s":1,"scale":"1")"),
         "invalid type: string \"1\", expected f64"},
        {"a report without its count",
         with_gate(R"({"verdict":1,"words_estimated":1,"lines_fallen_back":0})"),
         "missing field `lines_compared`"},
        {"a null count of unsung lines", gate_with(R"("verdict":1,"lines_unsung":null)"),
         "invalid type: null, expected u64"},
        {"a negative count",
         with_gate(
             R"({"verdict":1,"lines_compared":-1,"words_estimated":1,"lines_fallen_back":0})"),
         "invalid value: integer `-1`, expected u64"},
        {"a duplicate key", R"({"schema":"a","schema":"b"})", "duplicate field `schema`"},
        {"a duplicate key in a word",
         with_word(R"({"text":"go","start":1.0,"end":2.0,"conf":0.5,"conf":0.5})"),
         "duplicate field `conf`"},
        {"a missing key",
         R"({"schema":"s","audio_sha256":"h","pipeline_version":1,"language":"en",)"
         R"("source":{"text":"t","separator":"none","aligner":"a"},"offset_ms":0})",
         "missing field `lines`"},
        {"a word without its confidence", with_word(R"({"text":"go","start":1.0,"end":2.0})"),
         "missing field `conf`"},
        {"a short source array",
         R"({"schema":"s","audio_sha256":"h","pipeline_version":1,"language":"en","source":["t","none"]})",
         "invalid length 2, expected struct Source with 3 elements"},
        {"a short line array", file("", R"([[1.0,2.0,"go"]])"),
         "invalid length 3, expected struct AlignedLine with 4 elements"},
        {"a short word array", with_word(R"(["go",1.0,2.0])"),
         "invalid length 3, expected struct AlignedWord with 6 elements"},
        {"a short alignment array", R"(["s","h",1,"en",["t","none","a"],0,null])",
         "invalid length 7, expected struct Alignment with 8 elements"},
        {"a negative pipeline version",
         R"({"schema":"s","audio_sha256":"h","pipeline_version":-1})",
         "invalid value: integer `-1`, expected u32"},
        {"a pipeline version beyond 32 bits",
         R"({"schema":"s","audio_sha256":"h","pipeline_version":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"a fractional pipeline version",
         R"({"schema":"s","audio_sha256":"h","pipeline_version":1.0})",
         "invalid type: floating point `1.0`, expected u32"},
        {"an offset below 32 bits", R"({"offset_ms":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32"},
        {"an offset above 32 bits", R"({"offset_ms":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {"a number as the estimated mark",
         with_word(R"({"text":"go","start":1.0,"end":2.0,"conf":0.5,"estimated":1})"),
         "invalid type: integer `1`, expected a boolean"},
        {"a letter span of three",
         with_word(R"({"text":"go","start":1.0,"end":2.0,"conf":0.5,"chars":[[1.0,1.5,2.0]]})"),
         "invalid length 3, expected an array of length 2"},
        {"a letter span of one",
         with_word(R"({"text":"go","start":1.0,"end":2.0,"conf":0.5,"chars":[[1.0]]})"),
         "invalid length 1, expected an array of length 2"},
        {"a letter span that is a number",
         with_word(R"({"text":"go","start":1.0,"end":2.0,"conf":0.5,"chars":[1.0]})"),
         "invalid type: floating point `1.0`, expected an array of length 2"},
        {"a null time", with_word(R"({"text":"go","start":null,"end":2.0,"conf":0.5})"),
         "invalid type: null, expected f64"},
        {"a null confidence", with_word(R"({"text":"go","start":1.0,"end":2.0,"conf":null})"),
         "invalid type: null, expected f32"},
        {"a number as a text", with_word(R"({"text":5,"start":1.0,"end":2.0,"conf":0.5})"),
         "invalid type: integer `5`, expected a string"},
        {"a source that is a text", R"({"source":"x"})",
         "invalid type: string \"x\", expected struct Source"},
        {"a line that is null", file("", "[null]"),
         "invalid type: null, expected struct AlignedLine"},
        {"a word that is true", with_word("true"),
         "invalid type: boolean `true`, expected struct AlignedWord"},
        {"a file that is a number", "12", "invalid type: integer `12`, expected struct Alignment"},
        {"a second object", file("", go_line) + "\n{}", "trailing characters"},
        {"nothing at all", "", "EOF while parsing a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Alignment::from_json(c.text);
        ASSERT_FALSE(got);
        // `what` holds the bare reason; `message()` adds the place to it.
        EXPECT_EQ(got.error().what, c.want);
        // Lines count from 1, even for the empty text, which has no characters to point at.
        EXPECT_GE(got.error().line, 1U);
        EXPECT_EQ(got.error().message(), c.want + " at line " + std::to_string(got.error().line) +
                                             " column " + std::to_string(got.error().column));
    }
}

// Columns count from 1 and point at the last character read when the error was noticed. In the
// repeated key that is the closing quote of the second "schema": two blanks, then eight
// characters, so column 10. For text after the end it is the first character that does not belong.
TEST(AlignmentFromJson, PlacesErrorsAtTheirLineAndColumn) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"a duplicate key", "{\n  \"schema\": \"a\",\n  \"schema\": \"b\"\n}",
         "duplicate field `schema` at line 3 column 10"},
        {"a record of the wrong type", "{\"source\": 1\n}",
         "invalid type: integer `1`, expected struct "
         "Source at line 1 column 12"},
        {"a second object", file("", "[]") + "\n\n  {}", "trailing characters at line 3 column 3"},
        {"a bad verdict on its own line", "{\n  \"gate\": {\n    \"verdict\": \"Failed\"\n  }\n}",
         "unknown variant `Failed`, expected one of `no_reference`, `same_master`, "
         "`shifted_master`, `different_edit`, `failed`, `stretched` at line 3 column 23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Alignment::from_json(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
    }
}

// ------------------------------------------------------------ round trip

class RandomAlignments {
public:
    // Makes random alignments whose numbers are all finite. Every value is drawn from one engine
    // in turn, so an added or moved draw changes everything generated after it for the same seed.
    explicit RandomAlignments(std::uint64_t seed) : random_(seed) {}

    // Builds one alignment with up to four lines, three words per line and three spans per word;
    // each of these lists can also be empty. The parts are not made to fit together: an end may
    // lie before its start, and a line's text need not match its words. That is enough for a round
    // trip, which is about values and not their meaning.
    Alignment next() {
        Alignment a;
        a.schema = text();
        a.audio_sha256 = text();
        // Keeps the low 32 bits, so the whole range of the field occurs, including values above
        // the signed limit.
        a.pipeline_version = static_cast<std::uint32_t>(random_());
        a.language = text();
        a.source = Source{.text = text(), .separator = text(), .aligner = text()};
        // Goes through the unsigned type to take 32 bits and then reads them as signed, so about
        // half of the offsets are negative.
        a.offset_ms = static_cast<std::int32_t>(static_cast<std::uint32_t>(random_()));
        // Half of the alignments have no report, so both forms of the file are covered.
        if (chance(2)) {
            a.gate = gate();
        }
        const std::size_t lines = below(5);
        for (std::size_t i = 0; i < lines; ++i) {
            AlignedLine line{.start_s = f64(), .end_s = f64(), .text = text(), .words = {}};
            const std::size_t words = below(4);
            for (std::size_t k = 0; k < words; ++k) {
                // A word is marked as estimated one time in three, whether or not it has spans.
                AlignedWord word{.text = text(),
                                 .start_s = f64(),
                                 .end_s = f64(),
                                 .conf = f32(),
                                 .estimated = chance(3),
                                 .chars = {}};
                const std::size_t chars = below(4);
                for (std::size_t j = 0; j < chars; ++j) {
                    word.chars.emplace_back(f64(), f64());
                }
                line.words.push_back(std::move(word));
            }
            a.lines.push_back(std::move(line));
        }
        return a;
    }

private:
    // A number from 0 to n - 1. `n` must not be zero, as the remainder would then be undefined.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
    // True about once in `one_in` calls, so `chance(2)` is an even draw and a larger number makes
    // it rarer.
    bool chance(std::size_t one_in) { return below(one_in) == 0; }

    // Whole numbers, short decimals, tiny and huge ones, and any finite bit
    // pattern.
    double f64() {
        switch (below(4)) {
        case 0:
            // Gives -1000 to 999. The cast to a signed type has to come before the subtraction,
            // because `below` returns an unsigned number and 5 - 1000 would wrap around to a huge
            // one.
            return static_cast<double>(static_cast<std::int64_t>(below(2000)) - 1000);
        case 1:
            // Gives 0 to 99.999 in steps of a thousandth, the kind of number real times look like.
            return static_cast<double>(below(100000)) / 1000.0;
        case 2:
            // A whole number from 1 to 1000 times a power of two between -60 and 59, which reaches
            // very small and very large sizes with few significant digits.
            return std::ldexp(static_cast<double>(below(1000) + 1),
                              static_cast<int>(below(120)) - 60);
        default:
            while (true) {
                // Takes 64 random bits as a double. Patterns for NaN and infinity are drawn again;
                // they make up one in 2048, so the loop ends quickly.
                const double value = std::bit_cast<double>(random_());
                if (std::isfinite(value)) {
                    return value;
                }
            }
        }
    }
    float f32() {
        // Half of the values are thousandths from 0 to 1, as confidences are. The 1001 makes 1.0
        // itself possible.
        if (chance(2)) {
            return static_cast<float>(below(1001)) / 1000.0F;
        }
        while (true) {
            // The same draw of bits as for doubles, on 32 bits. Here one pattern in 256 is not
            // finite and is drawn again.
            const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random_()));
            if (std::isfinite(value)) {
                return value;
            }
        }
    }
    // Gives no value one time in three, so the key is both present and absent over the rounds.
    std::optional<float> maybe_f32() {
        return chance(3) ? std::nullopt : std::optional<float>(f32());
    }
    std::string text() {
        // Characters that JSON has to escape, such as quotes, backslashes and control characters,
        // stand beside brackets, characters of several bytes and plain words. Each piece is
        // complete UTF-8, so any join of them is too; a broken piece here could make the round
        // trip fail for a reason it is not meant to test.
        static const std::string pieces[] = {"a",  "Hold", " ",    "\"", "\\",     "\n",
                                             "\t", "\x01", "\x1f", "é",  "’",      "\u2028",
                                             "😀",  "/",    "}",    "[",  "\u00A0", "\x7f"};
        std::string out;
        // Up to five pieces, and none one time in six, so empty strings are covered as well.
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
            out += pieces[below(std::size(pieces))];
        }
        return out;
    }
    // Picks each of the six verdicts equally often and fills in the numbers that belong to it. A
    // new verdict needs a case here and a larger bound in the switch, or the round trip does not
    // cover it.
    GateReport gate() {
        GateReport g;
        switch (below(6)) {
        case 0:
            g.verdict = verdict::NoReference{};
            break;
        case 1:
            g.verdict = verdict::SameMaster{};
            break;
        case 2:
            g.verdict = verdict::ShiftedMaster{.offset_s = f64()};
            break;
        case 3:
            g.verdict = verdict::DifferentEdit{};
            break;
        case 4:
            g.verdict = verdict::Failed{};
            break;
        default:
            g.verdict = verdict::Stretched{.scale = f64(), .offset_s = f64()};
            break;
        }
        // Uses all 64 bits, so counts beyond what a double can hold exactly must survive as
        // integers.
        g.lines_compared = random_();
        // The three statistics are set together or left unset together.
        if (chance(2)) {
            g.consensus = f32();
            g.median_delta_s = f64();
            g.mad_s = f64();
        }
        g.words_estimated = below(100);
        g.lines_fallen_back = random_();
        // Zero is forced half of the time because the writer leaves the key out for it, and a
        // 64-bit draw would hardly ever give it.
        g.lines_unsung = chance(2) ? 0 : random_();
        g.letters_per_s = maybe_f32();
        return g;
    }

    // The only state: each call to `next` continues the sequence, so two calls give different
    // alignments.
    std::mt19937_64 random_;
};

// What is written must read back equal, over 500 random alignments. The values have to be finite
// for this: the writer turns others into null, which the reader refuses, and NaN does not equal
// itself.
TEST(AlignmentJson, ReadsBackEveryFiniteAlignmentItWrote) {
    RandomAlignments random(20240522);
    for (int i = 0; i < 500; ++i) {
        const Alignment a = random.next();
        const std::string text = a.to_json();
        const auto back = Alignment::from_json(text);
        ASSERT_TRUE(back) << back.error().message() << "\n" << text;
        // Prints the file on failure, since an alignment made at random is hard to recover from
        // the seed alone.
        ASSERT_EQ(*back, a) << text;
    }
}

// ------------------------------------------------ the lyrics reader beside

TEST(AlignmentToJson, IsReadByTheLyricsReaderBesideTheAudio) {
    // Every line has a heard word and a letter, and the starts ascend.
    Alignment a = header_only();
    // The first line has one span per letter, the second a word whose spans do not match its
    // letters and an estimated word without any, and the third is a plain line after them, which
    // shows that reading goes on past the odd one.
    a.lines = {
        AlignedLine{
            .start_s = 12.0,
            .end_s = 12.5,
            .text = "Hold on",
            .words = {AlignedWord{
                          .text = "Hold",
                          .start_s = 12.0,
                          .end_s = 12.2,
                          .conf = 0.9F,
                          .chars = {{12.0, 12.05}, {12.05, 12.1}, {12.1, 12.15}, {12.15, 12.2}}},
                      AlignedWord{.text = "on",
                                  .start_s = 12.3,
                                  .end_s = 12.5,
                                  .conf = 0.8F,
                                  .chars = {{12.3, 12.4}, {12.4, 12.5}}}}},
        // Seven characters, eight letter tokens: the reader drops the spans.
        AlignedLine{.start_s = 20.0,
                    .end_s = 21.3,
                    .text = "Mädchen 1999",
                    .words = {AlignedWord{.text = "Mädchen",
                                          .start_s = 20.0,
                                          .end_s = 20.8,
                                          .conf = 0.7F,
                                          .chars = {{20.0, 20.1},
                                                    {20.1, 20.2},
                                                    {20.2, 20.3},
                                                    {20.3, 20.4},
                                                    {20.4, 20.5},
                                                    {20.5, 20.6},
                                                    {20.6, 20.7},
                                                    {20.7, 20.8}}},
                              AlignedWord{.text = "1999",
                                          .start_s = 20.8,
                                          .end_s = 21.1,
                                          .conf = 0.0F,
                                          .estimated = true}}},
        AlignedLine{.start_s = 30.0,
                    .end_s = 30.4,
                    .text = "go",
                    .words = {AlignedWord{.text = "go",
                                          .start_s = 30.0,
                                          .end_s = 30.4,
                                          .conf = 0.6F,
                                          .chars = {{30.0, 30.2}, {30.2, 30.4}}}}},
    };
    // Takes the writer's own output rather than a text typed here, so a change of format on one
    // side alone makes this test fail.
    const std::optional<chart::Lyrics> lyrics = chart::parse_words_json(a.to_json());
    ASSERT_TRUE(lyrics);
    // The counts must match before the loop, which indexes both lists with the same `i`.
    ASSERT_EQ(lyrics->size(), a.lines.size());
    for (std::size_t i = 0; i < a.lines.size(); ++i) {
        SCOPED_TRACE(i);
        const chart::LyricLine& got = (*lyrics)[i];
        const AlignedLine& want = a.lines[i];
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.start_s, want.start_s);
        ASSERT_EQ(got.words.size(), want.words.size());
        // Covers the estimated "1999" too: its text and start must arrive like those of a heard
        // word. The times are compared exactly, although they went through decimal text.
        for (std::size_t k = 0; k < want.words.size(); ++k) {
            EXPECT_EQ(got.words[k].text, want.words[k].text);
            EXPECT_EQ(got.words[k].start_s, want.words[k].start_s);
        }
    }
    // "Hold" has four letters and four spans, so its spans are kept, and the second runs from
    // 12.05 to 12.1. "Mädchen" has eight spans for seven characters, so its word arrives with
    // none.
    ASSERT_EQ((*lyrics)[0].words[0].chars.size(), 4U);
    EXPECT_EQ((*lyrics)[0].words[0].chars[1], (chart::CharSpan{12.05, 12.1}));
    EXPECT_TRUE((*lyrics)[1].words[0].chars.empty());
}

// ------------------------------------------------------------ hostile text

TEST(AlignmentFromJson, NeverCrashesOnDamagedFiles) {
    // The documents and the damage come from separate engines, so a change to the way texts are
    // damaged leaves the documents as they were.
    RandomAlignments alignments(77);
    std::mt19937_64 random(4242);
    // Mostly characters that mean something in JSON, so an edit tends to change the structure and
    // not just a text. The backslash followed by t, n and u can form escapes, and the last three
    // bytes are one character of two bytes and one byte that is not valid UTF-8.
    const std::string bytes = "{}[]\":,0123456789.-+eE \n\\tnul\xC3\xA9\xFF";
    for (int round = 0; round < 300; ++round) {
        const std::string text = alignments.next().to_json();
        // Every strict prefix lacks its closing brace.
        for (std::size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 40) {
            // The step is one more than a fortieth of the length, which gives at most 40 prefixes
            // per document and is not zero for a short one. A text of 400 bytes is cut at 0, 11,
            // 22 and so on up to 396.
            const std::string_view prefix = std::string_view(text).substr(0, cut);
            // Here a refusal is required. For the chart's reader the test asks only that it
            // returns, so its result is dropped.
            ASSERT_FALSE(Alignment::from_json(prefix)) << prefix;
            (void)chart::parse_words_json(prefix);
        }
        std::string damaged = text;
        // The edits add up: each round changes the text left by the one before, and both readers
        // run after every change. Their results are not checked, because a damaged file may still
        // be valid, for instance when one digit replaces another.
        for (int k = 0; k < 4; ++k) {
            // The text cannot become empty here: four edits remove at most four bytes, and the
            // header's keys alone are far longer.
            const std::size_t at = random() % damaged.size();
            const char b = bytes[random() % bytes.size()];
            switch (random() % 3) {
            case 0:
                damaged[at] = b;
                break;
            case 1:
                // Inserts in front of an existing byte, so nothing is added after the last one.
                damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), b);
                break;
            default:
                damaged.erase(at, 1);
                break;
            }
            (void)Alignment::from_json(damaged);
            (void)chart::parse_words_json(damaged);
        }
    }
}

} // namespace
} // namespace tavelark::lyrics
