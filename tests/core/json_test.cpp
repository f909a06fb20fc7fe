/*
 * Checks the JSON reader and writer through small records that convert themselves: a read_json
 * overload hands record() a callback that declares the fields, and a write_json overload drives
 * the writer call by call. Texts go through parse() or through a Reader ended by finish(), values
 * through to_compact() or to_pretty(). Expected texts are spelled out to the byte and many errors
 * to the column, so a change of wording or layout shows up here. Round trips, deep nesting and
 * randomly damaged texts go beyond what the tables list.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavelark::core::json {
namespace {

// A small record with every kind of field the file formats use.
struct Inner {
    std::uint8_t lane = 0;
    double len = 0.0;
};

// The initial values double as the defaults: a field declared optional that the text leaves out
// keeps what it holds here, so artist reads as "Unknown".
struct Sample {
    std::string title;
    std::string artist = "Unknown";
    double bpm = 0.0;
    std::optional<double> duration_s;
    std::vector<Inner> notes;
    std::optional<Inner> extra;
    bool flag = false;
};

// The order of the declarations matters: it gives each field its place in the array form, so [2,
// 0.25] reads as lane 2 and len 0.25. "Inner" is the name that error messages would use for the
// record.
bool read_json(Reader& r, Inner& v) {
    return r.record("Inner", [&](Fields& f) {
        f.required("lane", v.lane);
        f.optional("len", v.len);
    });
}

void write_json(Writer& w, const Inner& v) {
    w.begin_object();
    w.field("lane", v.lane);
    // Zero is the default that read_json leaves in place, so leaving the field out still reads
    // back as zero.
    if (v.len != 0.0) {
        w.field("len", v.len);
    }
    w.end_object();
}

// Title, bpm and notes must be given. The declaration order is the order of the array form and
// also decides which missing field is named first, so moving a line here changes both.
bool read_json(Reader& r, Sample& v) {
    return r.record("Sample", [&](Fields& f) {
        f.required("title", v.title);
        f.optional("artist", v.artist);
        f.required("bpm", v.bpm);
        f.optional("duration_s", v.duration_s);
        f.required("notes", v.notes);
        f.optional("extra", v.extra);
        f.optional("flag", v.flag);
    });
}

// Keys come out in the order of these calls. field_if leaves out the key of an empty optional
// instead of writing null, and a false flag is dropped by hand, as it is the default.
void write_json(Writer& w, const Sample& v) {
    w.begin_object();
    w.field("title", v.title);
    w.field("artist", v.artist);
    w.field("bpm", v.bpm);
    w.field_if("duration_s", v.duration_s);
    w.field("notes", v.notes);
    w.field_if("extra", v.extra);
    if (v.flag) {
        w.field("flag", true);
    }
    w.end_object();
}

TEST(JsonNumbers, F64UsesPlainOrExponentNotationByTheDecimalExponent) {
    struct Case {
        double value;
        std::string want;
    };
    // Plain notation covers decimal exponents from -5 to 15: 0.00001 and 1e15 are written out,
    // while 0.000001 and 1e16 take an exponent. A whole number in plain form keeps ".0", which
    // marks it as a float. The digits are the fewest that read back to the same double, hence the
    // long form of 0.1 + 0.2. JSON has no NaN or infinity, so they become null.
    const Case cases[] = {
        {120.0, "120.0"},
        {0.25, "0.25"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {0.000001, "1e-6"},
        {0.00000015, "1.5e-7"},
        {1e16, "1e16"},
        {1.2345e20, "1.2345e20"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_f64(c.value), c.want);
    }
}

TEST(JsonNumbers, F32UsesItsOwnShortestDigits) {
    // Going through double first would give 0.8500000238418579, the nearest double to the float,
    // so the digits have to be found at float width.
    EXPECT_EQ(format_f32(0.85f), "0.85");
    EXPECT_EQ(format_f32(12.0f), "12.0");
    EXPECT_EQ(format_f32(1e-7f), "1e-7");
    EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonNumbers, ShortestFormsReadBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bits rather than random numbers, so that tiny, huge, subnormal and negative
        // values all come up. The seed is fixed, which makes a failure repeatable.
        const double value = std::bit_cast<double>(rng());
        // These are written as null, which does not read back as a number.
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = format_f64(value);
        Reader r(text);
        double back = 0.0;
        ASSERT_TRUE(r.read(back) && r.finish()) << format_f64(value) << " " << r.error().message();
        // Comparing the bits also tells -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value));
    }
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
    Sample s;
    s.title = "Demo";
    s.bpm = 120.0;
    // The first note has the default length, so its "len" is missing from the output below; the
    // second shows it.
    s.notes = {{1, 0.0}, {2, 0.5}};
    EXPECT_EQ(to_pretty(s), R"({
  "title": "Demo",
  "artist": "Unknown",
  "bpm": 120.0,
  "notes": [
    {
      "lane": 1
    },
    {
      "lane": 2,
      "len": 0.5
    }
  ]
})");
    EXPECT_EQ(
        to_compact(s),
        R"({"title":"Demo","artist":"Unknown","bpm":120.0,"notes":[{"lane":1},{"lane":2,"len":0.5}]})");
    s.notes.clear();
    EXPECT_EQ(to_pretty(s), "{\n  \"title\": \"Demo\",\n  \"artist\": \"Unknown\",\n"
                            "  \"bpm\": 120.0,\n  \"notes\": []\n}");
    // Drives the writer by hand to get an empty object inside another one. Like the empty list
    // above, it stays on one line even in the pretty layout.
    Writer w;
    w.begin_object();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.end_object();
    EXPECT_EQ(w.text(), "{\n  \"empty\": {}\n}");
}

TEST(JsonWriter, EscapesOnlyWhatTheFormatEscapes) {
    const std::string text = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "\xC3\xA9";
    EXPECT_EQ(to_compact(text), "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
    const auto back = parse<std::string>(to_compact(text));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
}

TEST(JsonReader, ReadsKeysInAnyOrderSkipsUnknownAndTakesDefaults) {
    // The unknown key "zzz" comes twice without an error, since duplicates are refused only for
    // declared fields. The unknown "x" has nested content that must be skipped as a whole for the
    // reader to find the end of the note. The integers 90 and 2 are accepted for double fields.
    const auto s = parse<Sample>(
        R"( {"notes":[{"len":2,"lane":3,"x":{"deep":[1,{"a":null}]}}],"bpm":90,"zzz":[],"title":"T","zzz":1} )");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->title, "T");
    EXPECT_EQ(s->artist, "Unknown");
    EXPECT_EQ(s->bpm, 90.0);
    EXPECT_FALSE(s->duration_s.has_value());
    ASSERT_EQ(s->notes.size(), 1u);
    EXPECT_EQ(s->notes[0].lane, 3);
    EXPECT_EQ(s->notes[0].len, 2.0);
}

TEST(JsonReader, ReadsTheArrayFormOfRecords) {
    // Values are matched by position: null stands for duration_s, [4] is an Inner in array form,
    // and the seventh value, flag, is left out. Leaving it out works because it is optional and
    // last.
    const auto s = parse<Sample>(R"(["T", "A", 100.5, null, [[1], [2, 0.25]], [4]])");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->artist, "A");
    ASSERT_EQ(s->notes.size(), 2u);
    EXPECT_EQ(s->notes[1].len, 0.25);
    ASSERT_TRUE(s->extra.has_value());
    EXPECT_EQ(s->extra->lane, 4);
    EXPECT_FALSE(s->flag);
}

TEST(JsonReader, ReportsTheFirstProblemWithItsPosition) {
    struct Case {
        std::string name;
        std::string text;
        std::string want;
        // Cases that leave this out hold well-formed JSON that does not fit Sample; the others
        // name their kind.
        ReadError::Kind kind = ReadError::Kind::Data;
    };
    // Columns count from 1 and, in these cases, point at the last byte the reader had looked at:
    // {"notes":[]} lacks its title at column 12, the closing brace, because a field is known to be
    // missing only once the record ends. An integer outside the range of the field is an invalid
    // value, as 300 and -1 are for a u8. Numbers taken as floats are an invalid type instead: 5.0,
    // but also -0, which keeps its sign that way, and an integer too wide for 64 bits.
    const std::vector<Case> cases = {
        {"missing required, in declaration order", R"({"notes":[]})",
         "missing field `title` at line 1 column 12"},
        {"missing inside a nested record", R"({"title":"","bpm":1,"notes":[{"len":1}]})",
         "missing field `lane` at line 1 column 38"},
        {"duplicate known key", "{\"title\":\"a\",\n \"title\" :\"b\"}",
         "duplicate field `title` at line 2 column 9"},
        {"null for a defaulted field", R"({"title":"","artist":null})",
         "invalid type: null, expected a string at line 1 column 25"},
        {"number in a text of the array form", R"(["",1])",
         "invalid type: integer `1`, expected a string at line 1 column 5"},
        {"float lane", R"({"notes":[{"lane":5.0}]})",
         "invalid type: floating point `5.0`, expected u8 at line 1 column 21"},
        {"negative lane", R"({"notes":[{"lane":-1}]})",
         "invalid value: integer `-1`, expected u8 at line 1 column 20"},
        {"too wide lane", R"({"notes":[{"lane":300}]})",
         "invalid value: integer `300`, expected u8 at line 1 column 21"},
        {"minus zero is a float", R"({"notes":[{"lane":-0}]})",
         "invalid type: floating point `-0.0`, expected u8 at line 1 column 20"},
        {"huge integer reads as a float", R"({"notes":[{"lane":100000000000000000000}]})",
         "invalid type: floating point `100000000000000000000.0`, expected u8 at line 1 column "
         "39"},
        {"tiny float shown without exponent", R"({"notes":[{"lane":1e-7}]})",
         "invalid type: floating point `0.0000001`, expected u8 at line 1 column 22"},
        {"list given a map", R"({"notes":{}})",
         "invalid type: map, expected a sequence at line 1 column 9"},
        {"record given a number", "42",
         "invalid type: integer `42`, expected struct Sample at line 1 column 2"},
        {"record given a string", R"("x")",
         "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"bool given text", R"({"flag":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 13"},
        {"array form too short", R"(["T","A"])",
         "invalid length 2, expected struct Sample with 7 elements at line 1 column 9"},
        {"array form too long", R"({"notes":[[1,2,3]]})", "trailing characters at line 1 column 16",
         ReadError::Kind::Syntax},
        {"text after the value", R"(["T","A",1,null,[]] x)",
         "trailing characters at line 1 column 21", ReadError::Kind::Syntax},
        {"empty text", "", "EOF while parsing a value at line 1 column 0", ReadError::Kind::Eof},
        {"truncated object", "{\"title\":\"T\"", "EOF while parsing an object at line 1 column 12",
         ReadError::Kind::Eof},
        {"truncated string", "{\"title\":\"T", "EOF while parsing a string at line 1 column 11",
         ReadError::Kind::Eof},
        {"bare word", "{\"title\":x}", "expected value at line 1 column 10",
         ReadError::Kind::Syntax},
        {"key not a string", "{1:2}", "key must be a string at line 1 column 2",
         ReadError::Kind::Syntax},
        {"trailing comma", "{\"zz\":1,}", "trailing comma at line 1 column 9",
         ReadError::Kind::Syntax},
        {"missing comma", "{\"zz\":1 \"a\":2}", "expected `,` or `}` at line 1 column 9",
         ReadError::Kind::Syntax},
        {"missing colon", "{\"zz\" 1}", "expected `:` at line 1 column 7", ReadError::Kind::Syntax},
        {"leading zero", "{\"zz\":01}", "invalid number at line 1 column 8",
         ReadError::Kind::Syntax},
        {"number out of range", "{\"zz\":1e400}", "number out of range at line 1 column 11",
         ReadError::Kind::Syntax},
        {"bad literal", "{\"zz\":nul}", "expected ident at line 1 column 10",
         ReadError::Kind::Syntax},
        {"control character", "{\"zz\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9",
         ReadError::Kind::Syntax},
        {"bad escape", R"({"zz":"\q"})", "invalid escape at line 1 column 9",
         ReadError::Kind::Syntax},
        {"lone surrogate", R"({"zz":"\udc00"})",
         "lone leading surrogate in hex escape at line 1 column 13", ReadError::Kind::Syntax},
        {"invalid utf-8 in a string", "{\"zz\":\"\xC3\x28\"}",
         "invalid unicode code point at line 1 column 10", ReadError::Kind::Syntax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = parse<Sample>(c.text);
        // Stops on a text that was read after all, as there is then no error to compare.
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message(), c.want);
        EXPECT_EQ(s.error().kind, c.kind);
    }
}

// Records with more fields than most (40 are found through the reader's key
// table, 56 by going through the list), two of them read by callbacks of the
// record's own: f3 (optional) and f35 (required, refusing zero). Every tenth
// field from f9 is required too.
template <std::size_t N> struct Wide { std::array<std::uint8_t, N> v{}; };

template <std::size_t N> bool read_json(Reader& r, Wide<N>& w) {
    // Built once for each N and kept until the program ends, so the names outlive any reader that
    // refers to them. Entry 12 becomes "12" and then "f12".
    static const std::array<std::string, N> names = [] {
        std::array<std::string, N> n;
        for (std::size_t i = 0; i < n.size(); ++i) {
            n[i] = std::to_string(i);
            n[i].insert(n[i].begin(), 'f');
        }
        return n;
    }();
    return r.record("Wide", [&](Fields& f) {
        // Declares the fields in index order, so in the array form f{i} is the element at index i.
        // The required fields chosen here must match the list that check_wide_record builds.
        for (std::size_t i = 0; i < N; ++i) {
            if (i == 3) {
                f.optional_with(names[i], [&](Reader& fr) { return fr.read(w.v[3]); });
            } else if (i == 35) {
                f.required_with(names[i], [&](Reader& fr) {
                    std::uint8_t x = 0;
                    if (!fr.read(x)) {
                        // The failed read has already recorded its error; returning false passes
                        // it on.
                        return false;
                    }
                    w.v[35] = x;
                    // fail() records the message and yields false, so a zero ends the read with
                    // this error at the position of the value.
                    return x != 0 || fr.fail("f35 must not be zero");
                });
            } else if (i % 10 == 9) {
                f.required(names[i], w.v[i]);
            } else {
                f.optional(names[i], w.v[i]);
            }
        }
    });
}

// Runs the same cases on a record of N fields, so that each way the reader has of finding a field
// must give the same results and messages. N must be at least 40: the cases use f38, and the array
// of 36 elements has to end before a required field, f39.
template <std::size_t N> void check_wide_record() {
    SCOPED_TRACE(std::to_string(N) + " fields");
    // Members f{i}: i+1 for each i in `fields`, in that order.
    const auto object = [](std::vector<std::size_t> fields) {
        std::string text = "{";
        for (const std::size_t i : fields) {
            text += text.size() > 1 ? ",\"f" : "\"f";
            text += std::to_string(i);
            text += "\":";
            text += std::to_string(i + 1);
        }
        return text + "}";
    };
    // Follows the same rule, so array(3) is [1,2,3] and f{i} again holds i + 1.
    const auto array = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) {
            text += i > 0 ? "," : "";
            text += std::to_string(i + 1);
        }
        return text + "]";
    };
    std::vector<std::size_t> all(N);
    std::vector<std::size_t> required;
    for (std::size_t i = 0; i < N; ++i) {
        // Descending, so for N = 40 the keys run from f39 down to f0 and the reader cannot succeed
        // by expecting them in the order of declaration.
        all[i] = N - 1 - i;
        // The same condition as in read_json for Wide: for N = 40 it picks 9, 19, 29, 35 and 39.
        if (i % 10 == 9 || i == 35) {
            required.push_back(i);
        }
    }
    std::vector<std::size_t> without_35;
    for (const std::size_t i : required) {
        if (i != 35) {
            without_35.push_back(i);
        }
    }
    struct Case {
        std::string name;
        std::string text;
        std::string error; // empty: reads, every given field i holding i + 1
    };
    // Positions that depend on N are computed from the built texts. array(36) is the same for each
    // N: 9 one-digit and 27 two-digit numbers make 63 bytes, and 35 commas and 2 brackets bring it
    // to 100. One element too many is noticed at its first digit, one past where the bracket of
    // array(N) would stand. The refusal of f35 comes before the missing f9 is noticed, because the
    // callback runs as soon as its value is reached.
    const std::vector<Case> cases = {
        {"every field, last first", object(all), ""},
        {"only the required ones", object(required), ""},
        {"array form with every field", array(N), ""},
        {"repeated field beyond the first 32", object({38, 9, 38}),
         "duplicate field `f38` at line 1 column 23"},
        {"repeated callback field", object({3, 35, 3}), "duplicate field `f3` at line 1 column 21"},
        {"missing callback field", object(without_35),
         "missing field `f35` at line 1 column " + std::to_string(object(without_35).size())},
        {"callback refusal", R"({"f35":0})", "f35 must not be zero at line 1 column 8"},
        {"callback type error", R"([1,2,3,"x"])",
         "invalid type: string \"x\", expected u8 at line 1 column 10"},
        {"array form short of a required field", array(36),
         "invalid length 36, expected struct Wide with " + std::to_string(N) +
             " elements at line 1 column 100"},
        {"array form too long", array(N + 1),
         "trailing characters at line 1 column " + std::to_string(array(N).size() + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = parse<Wide<N>>(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(w.has_value());
            EXPECT_EQ(w.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(w.has_value()) << w.error().message();
        for (std::size_t i = 0; i < N; ++i) {
            // The quotes are part of the search, so "f3" is not found inside "f35". A field that
            // was not given must still hold its initial 0.
            const bool given = c.text.front() == '[' ||
                               c.text.find("\"f" + std::to_string(i) + "\"") != std::string::npos;
            EXPECT_EQ(w->v[i], given ? i + 1 : 0) << "f" << i;
        }
    }
}

TEST(JsonReader, ReadsLongRecordsAndFieldsReadByCallbacks) {
    check_wide_record<40>();
    check_wide_record<56>();
    // Past 64 declarations the seen-flags of the fields no longer fit one word.
    check_wide_record<80>();
}

TEST(JsonReader, NullMeansAbsentOnlyForOptionalValues) {
    const auto s =
        parse<Sample>(R"({"title":"","bpm":1,"notes":[],"duration_s":null,"extra":null})");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_FALSE(s->duration_s.has_value());
    EXPECT_FALSE(s->extra.has_value());
    // A null counts as given: a second one is a duplicate.
    const auto dup = parse<Sample>(R"({"extra":null,"extra":{"lane":1}})");
    // Title is missing here as well, but the duplicate is met first, before the end of the record.
    // The member what holds the message without its position.
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().what, "duplicate field `extra`");
}

TEST(JsonReader, DecodesEscapesInKeysAndValues) {
    const auto s = parse<Sample>(R"({"ti\u0074le":"\u00e9\ud83c\udfb8\/","bpm":1,"notes":[]})");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->title, "\xC3\xA9\xF0\x9F\x8E\xB8/");
}

// Escapes next to each other, at either end of a text, and errors right
// after one: the plain runs between them are copied whole.
TEST(JsonReader, DecodesEscapesBetweenPlainRuns) {
    struct Case {
        const char* text;
        std::string want; // the text read, or the message of its error
    };
    // An escaped quote must not end the text, so the last case runs out of input at column 5. A
    // bad escape is reported at the byte after its backslash, but invalid UTF-8 at the closing
    // quote: column 7 for the stray \xC3 at column 4.
    const Case cases[] = {
        {R"("\"")", "\""},
        {R"("\\\\")", "\\\\"},
        {R"("\"\\\/")", "\"\\/"},
        {R"("a\"b\\c\/d\ne")", "a\"b\\c/d\ne"},
        {R"("{\"k\":\"v\"}\n{\"k\":1}")", "{\"k\":\"v\"}\n{\"k\":1}"},
        {"\"\\\"\xC3\xA9\\\\\xF0\x9F\x8E\xB8\\/\"", "\"\xC3\xA9\\\xF0\x9F\x8E\xB8/"},
        {"\"\\\"\xC3\\\"\"", "invalid unicode code point at line 1 column 7"},
        {R"("ab\"cd\x")", "invalid escape at line 1 column 9"},
        {"\"ab\\\"\tcd\"", "control character (\\u0000-\\u001F) found while parsing a string at "
                           "line 1 column 6"},
        {R"("ab\"cd\)", "EOF while parsing a string at line 1 column 8"},
        {R"("ab\")", "EOF while parsing a string at line 1 column 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse<std::string>(c.text);
        EXPECT_EQ(got ? *got : got.error().message(), c.want);
        if (got) {
            // Whatever was decoded must also survive being escaped again and read once more.
            EXPECT_EQ(parse<std::string>(to_compact(*got)).value(), *got);
        }
    }
}

TEST(JsonReader, RefusesNestingBeyondTheLimitWithoutCrashing) {
    const auto nested = [](int depth) {
        return "{\"zz\":" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    // The record itself is one level: 126 more are allowed.
    EXPECT_TRUE(parse<Value>(nested(126)).has_value());
    // "zz" is unknown to Sample, so the arrays are skipped rather than stored. Getting as far as
    // the missing title shows that the skip went through all 126 levels.
    const auto ok = parse<Sample>(nested(126));
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().what, "missing field `title`");
    // One level more is too many, even for a value that is only skipped. The prefix {"zz": takes 6
    // bytes, so the 127th bracket stands at column 133, where the error is reported.
    const auto deep = parse<Sample>(nested(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 133");
    // A reader that went one call deeper for each bracket without a limit would run out of stack
    // here.
    const auto very_deep = parse<Value>(std::string(1000000, '['));
    ASSERT_FALSE(very_deep.has_value());
    EXPECT_EQ(very_deep.error().what, "recursion limit exceeded");
}

TEST(JsonReader, IntegerWidthsAreStrict) {
    struct Case {
        std::string text;
        bool ok;
    };
    // 65535 is the largest 16-bit value. 1.0 is refused although it is whole, because its spelling
    // makes it a float.
    const Case u16_cases[] = {{"65535", true}, {"65536", false}, {"-1", false}, {"1.0", false}};
    for (const Case& c : u16_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse<std::uint16_t>(c.text).has_value(), c.ok);
    }
    EXPECT_EQ(parse<std::uint64_t>("18446744073709551615").value(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse<std::int64_t>("-9223372036854775808").value(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse<std::int32_t>("2147483648").error().what,
              "invalid value: integer `2147483648`, expected i32");
    // A number too small for a double becomes zero, while one too large, such as 1e400, is an
    // error.
    EXPECT_EQ(parse<double>("1e-400").value(), 0.0);
}

TEST(JsonReader, EnumerationsTakeANameOrAOneMemberObject) {
    static constexpr std::string_view names[] = {"easy", "medium", "hard", "expert"};
    struct Case {
        std::string text;
        std::optional<std::size_t> want;
        std::string error;
    };
    // The result is the index into names, so "hard" gives 2. Names must match in case, and in the
    // object form the member's value must be null.
    const Case cases[] = {
        {R"("hard")", 2, ""},
        {R"({"expert": null})", 3, ""},
        {R"("Easy")", std::nullopt,
         "unknown variant `Easy`, expected one of `easy`, `medium`, `hard`, `expert` at line 1 "
         "column 6"},
        {"3", std::nullopt,
         "invalid type: integer `3`, expected enum Difficulty at line 1 column 1"},
        {R"({"hard": 1})", std::nullopt,
         "invalid type: integer `1`, expected unit at line 1 column 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Reader r(c.text);
        // Outside the range of names, so a read that succeeds without setting the index is caught.
        std::size_t index = 99;
        // The && keeps finish() from running after a failed read, so the error checked below is
        // the one from enumeration().
        const bool ok = r.enumeration(names, "Difficulty", index) && r.finish();
        if (c.want) {
            ASSERT_TRUE(ok) << r.error().message();
            EXPECT_EQ(index, *c.want);
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(JsonValue, KeepsEveryValueAndWritesItBack) {
    // Writing back the same bytes requires the order of the keys, both members named "a", and the
    // difference between integers and floats to be kept. The last number is the largest 64-bit
    // unsigned integer, which a double could not hold exactly.
    const std::string text =
        R"({"a":[1,-2,3.5,-0.0,true,null,"s"],"b":{},"c":[],"a":18446744073709551615})";
    const auto v = parse<Value>(text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(to_compact(*v), text);
    ASSERT_NE(v->find("a"), nullptr);
    // With two members of the same name find() returns the first: the array, not the number.
    EXPECT_EQ(v->find("a")->array[2].as_f64(), 3.5);
    EXPECT_EQ(v->find("zz"), nullptr);
}

TEST(JsonReader, SurvivesRandomAndTruncatedInput) {
    const std::string good =
        R"({"title":"T\u00e9","bpm":120.5,"notes":[{"lane":1,"len":0.5},[2]],"extra":null,"x":[{"y":[1e5,-3,true]}]})";
    ASSERT_TRUE(parse<Sample>(good).has_value());
    // The outer brace closes at the very last byte, so each shorter prefix, the empty one
    // included, has to fail.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const auto s = parse<Sample>(good.substr(0, n));
        EXPECT_FALSE(s.has_value());
    }
    std::mt19937 rng(12345);
    const std::string alphabet = "{}[]\",:0123456789.eE+-tfnrulasx\\ \n";
    for (int i = 0; i < 20000; ++i) {
        // Each round starts again from the good text and makes one to six edits, which keeps the
        // result close enough to JSON to get deep into the reader. The generator has a fixed seed,
        // so the same texts come up on each run.
        std::string text = good;
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < edits; ++k) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0:
                text[at] = alphabet[rng() % alphabet.size()];
                break;
            case 1:
                text.erase(at, 1 + rng() % 3);
                break;
            default:
                // Inserts any byte value, including zero and bytes that are not valid UTF-8, which
                // the alphabet above does not offer.
                text = text.substr(0, at) + static_cast<char>(rng() % 256) + text.substr(at);
                break;
            }
            // The next edit takes a position modulo the size, which must not be zero.
            if (text.empty()) {
                text.push_back('{');
            }
        }
        const auto s = parse<Sample>(text);
        const auto v = parse<Value>(text);
        // An edited text may still be valid, so success is not an error here. What counts is that
        // both reads return, and that a failed Sample read says why.
        if (!s) {
            EXPECT_FALSE(s.error().what.empty());
        }
        (void)v;
    }
}

} // namespace
} // namespace tavelark::core::json
