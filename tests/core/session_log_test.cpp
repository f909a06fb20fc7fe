/*
 * Checks how the text of a session log becomes a header and a list of notes. The first line must
 * be a usable header, or the whole parse fails; each later line stands alone and is dropped
 * without an error when it fits no kind of note. The tests build their input with with_lines
 * around one shared header, and describe_all turns the parsed notes into short strings, so one
 * comparison covers kind, values and order.
 */
#include "core/session_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::core {
namespace {

// The two literals join into one line without a break, as the header has to fit on the first line.
// Other tests edit this text by searching for exact pieces such as `"player":1,`, so a change of
// spacing or values here must be carried over to them.
const std::string header_line =
    R"({"schema":2,"title":"Song","artist":"Band","difficulty":"hard","chart_hash":"f661018a0413e08b",)"
    R"("generator":"gen-3","started_ms":1700000000000,"player":1,"autopilot":false,"notes_total":420})";

// The ending follows every line, the last one included; a test that wants an unterminated last
// line has to cut it off itself.
std::string with_lines(const std::vector<std::string>& lines, const char* end = "\n") {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += end;
    }
    return text;
}

// A compact description of a note line, for comparing lists.
std::string describe(const NoteLine& line) {
    // std::visit needs a call operator for each alternative of the variant, so a new kind of note
    // without one here stops the build.
    struct Visitor {
        std::string operator()(const NoteLine::Hit& h) const {
            // std::to_string writes six decimals, which is why an offset of -12.5 is expected as
            // `-12.500000`.
            return "hit " + std::to_string(h.i) + " " + h.j + " " + std::to_string(h.off_ms);
        }
        std::string operator()(const NoteLine::Miss& m) const {
            return "miss " + std::to_string(m.i) + " " + m.j;
        }
        std::string operator()(const NoteLine::Sustain& s) const {
            return "sustain " + std::to_string(s.s) + (s.done ? " done" : " dropped");
        }
        // Tests whether near is present, not its value: a near of 0 would still be printed, while
        // an absent one adds nothing.
        std::string operator()(const NoteLine::Overstrum& o) const {
            return "overstrum " + std::to_string(o.o) +
                   (o.near ? " near " + std::to_string(*o.near) : "");
        }
        std::string operator()(const NoteLine::Fun& f) const {
            return "fun " + std::to_string(f.fun);
        }
        std::string operator()(const NoteLine::Comment& c) const { return "comment " + c.comment; }
        std::string operator()(const NoteLine::Versus& v) const {
            return "versus " + v.versus + " " + v.parent;
        }
    };
    return std::visit(Visitor{}, line.value);
}

std::vector<std::string> describe_all(const Session& session) {
    std::vector<std::string> out;
    for (const NoteLine& line : session.notes) {
        out.push_back(describe(line));
    }
    return out;
}

TEST(ParseSession, ReadsTheHeaderInBothForms) {
    const auto object = parse_session(header_line + "\n");
    ASSERT_TRUE(object);
    const SessionHeader& h = object->header;
    EXPECT_EQ(h.schema, 2U);
    EXPECT_EQ(h.title, "Song");
    EXPECT_EQ(h.artist, "Band");
    EXPECT_EQ(h.difficulty, "hard");
    EXPECT_EQ(h.chart_hash, "f661018a0413e08b");
    EXPECT_EQ(h.generator, "gen-3");
    EXPECT_EQ(h.started_ms, 1700000000000U);
    EXPECT_EQ(h.player, 1U);
    EXPECT_FALSE(h.autopilot);
    EXPECT_EQ(h.notes_total, 420U);
    EXPECT_TRUE(object->notes.empty());

    // The array form is read by position and is as strict about types: here the schema is a string
    // and eight values are missing.
    const auto array = parse_session(R"(["2","Song"])"
                                     "\n");
    EXPECT_FALSE(array);
    // Also shows that a header needs no line end when nothing follows it.
    const auto as_array = parse_session(
        R"([2,"Song","Band","hard","f661018a0413e08b","gen-3",1700000000000,1,true,420])");
    ASSERT_TRUE(as_array);
    EXPECT_EQ(as_array->header.title, "Song");
    EXPECT_TRUE(as_array->header.autopilot);
    EXPECT_EQ(as_array->header.notes_total, 420U);
}

// Each case puts a valid note after the header, so a refusal is down to the first line and a good
// later line cannot make up for it.
TEST(ParseSession, RejectsTheFileWithoutAUsableHeader) {
    const std::string good_note = R"({"i":1,"j":"perfect","off_ms":3})";
    // Changes the first match only. The piece must occur in the text: otherwise find gives npos
    // and std::string::replace throws.
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string first;
        bool usable;
    };
    // The second case sets the bounds for the rest: unknown keys, nested values, any order and
    // empty strings are fine, and schema may reach 4294967295, the largest 32-bit value. One more,
    // 4294967296, is refused.
    std::vector<Case> cases = {
        {"complete", header_line, true},
        {"extra keys in another order",
         R"({"notes_total":1,"extra":[1,{"x":null}],"autopilot":true,"player":0,"started_ms":0,)"
         R"("generator":"","chart_hash":"","difficulty":"any text","artist":"","title":"","schema":4294967295})",
         true},
        {"empty line", "", false},
        {"blank line", "   \t", false},
        {"autopilot as 0", replace(header_line, R"("autopilot":false)", R"("autopilot":0)"), false},
        {"negative start", replace(header_line, "1700000000000", "-1"), false},
        {"start with a fraction", replace(header_line, "1700000000000", "1700000000000.5"), false},
        {"schema beyond 32 bits", replace(header_line, R"("schema":2)", R"("schema":4294967296)"),
         false},
        {"a key twice", replace(header_line, R"("player":1,)", R"("player":1,"player":1,)"), false},
        {"a second value after it", header_line + " {}", false},
        {"array of nine values", R"([2,"Song","Band","hard","h","g",1,1,true])", false},
        {"array of eleven values", R"([2,"Song","Band","hard","h","g",1,1,true,4,5])", false},
    };
    for (const char* key : {"schema", "title", "artist", "difficulty", "chart_hash", "generator",
                            "started_ms", "player", "autopilot", "notes_total"}) {
        // Rename the key so that it is missing.
        const std::string quoted = fmt::format("\"{}\"", key);
        // An unknown key does no harm by itself, as the case with extra keys shows, so each
        // refusal here comes from the missing key.
        cases.push_back({key, replace(header_line, quoted, "\"other\""), false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = parse_session(with_lines({c.first, good_note}));
        EXPECT_EQ(session.has_value(), c.usable);
    }
    EXPECT_FALSE(parse_session(""));
    // The header is not searched for further down: an empty first line fails even with a complete
    // header right after it.
    EXPECT_FALSE(parse_session("\n" + header_line + "\n"));
}

// A line may fit several kinds, and the first that fits wins: hit before miss, miss before
// sustain, overstrum before fun, fun before comment. Changing that order would change what
// existing lines mean.
TEST(ParseSession, TriesNoteVariantsInTheirOrder) {
    struct Case {
        const char* line;
        std::vector<std::string> want; // empty: the line is dropped
    };
    // A kind looks only at its own keys, which explains the fallbacks. With `"off_ms":"late"` the
    // line is no hit, but a miss needs just i and j, so it reads as `miss 3 great`. A repeated
    // off_ms ends the same way, while a repeated i spoils both kinds and drops the line. A near of
    // null counts as absent; a near of "x" rules out the overstrum and leaves `fun 3`. Numbers are
    // held to their range: fun takes 255 but not 256, and i takes neither -1 nor 2.0.
    const std::vector<Case> cases = {
        {R"({"i":3,"j":"perfect","off_ms":-12.5})", {"hit 3 perfect -12.500000"}},
        {R"({"i":3,"j":"good","off_ms":7})", {"hit 3 good 7.000000"}},
        {R"({"i":3,"j":"miss"})", {"miss 3 miss"}},
        {R"({"i":3,"j":"great","off_ms":"late"})", {"miss 3 great"}},
        {R"({"i":3,"j":"miss","s":4,"done":true})", {"miss 3 miss"}},
        {R"({"i":-1,"j":"miss"})", {}},
        {R"({"i":2.0,"j":"miss"})", {}},
        {R"({"i":1,"i":1,"j":"perfect","off_ms":1})", {}},
        {R"({"i":1,"j":"perfect","off_ms":1,"off_ms":2})", {"miss 1 perfect"}},
        {R"({"s":4,"done":false})", {"sustain 4 dropped"}},
        {R"({"s":4,"done":1})", {}},
        {R"({"o":5})", {"overstrum 5"}},
        {R"({"o":5,"near":null})", {"overstrum 5"}},
        {R"({"o":5,"near":12})", {"overstrum 5 near 12"}},
        {R"({"o":5,"near":-1})", {}},
        {R"({"o":4294967296})", {}},
        {R"({"o":4294967295,"fun":3})", {"overstrum 4294967295"}},
        {R"({"o":5,"near":"x","fun":3})", {"fun 3"}},
        {R"({"fun":255})", {"fun 255"}},
        {R"({"fun":256})", {}},
        {R"({"fun":2,"comment":"nice"})", {"fun 2"}},
        {R"({"comment":"too fast"})", {"comment too fast"}},
        {R"({"versus":"better","parent":"chart.v1.json"})", {"versus better chart.v1.json"}},
        {R"({"versus":"worse"})", {}},
        {R"([1,"perfect",3])", {}},
        {R"({"comment":"a"} {"comment":"b"})", {}},
        {R"({"comment":"a"}x)", {}},
        {R"({"comment":"unterminated)", {}},
        {"", {}},
        {"  ", {}},
        {R"({})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto session = parse_session(with_lines({header_line, c.line}));
        // The header is good in each case, so the parse succeeds even when the note line is
        // dropped.
        ASSERT_TRUE(session);
        EXPECT_EQ(describe_all(*session), c.want);
    }
}

TEST(ParseSession, KeepsGoodLinesInOrderAroundBadOnes) {
    const std::vector<std::string> lines = {
        header_line,
        R"({"i":0,"j":"perfect","off_ms":1})",
        "",
        R"({"unknown":1})",
        R"({"s":0,"done":true})",
        "not json",
        R"({"comment":"ok"})",
    };
    const std::vector<std::string> want = {"hit 0 perfect 1.000000", "sustain 0 done",
                                           "comment ok"};
    const auto lf = parse_session(with_lines(lines));
    // With this ending the header line carries a "\r" too, and the empty line consists of nothing
    // else; neither may change the result.
    const auto crlf = parse_session(with_lines(lines, "\r\n"));
    std::string unterminated = with_lines(lines, "\r\n");
    unterminated.pop_back(); // the last line keeps a bare "\r": white space to JSON
    const auto last_cr = parse_session(unterminated);
    ASSERT_TRUE(lf);
    ASSERT_TRUE(crlf);
    ASSERT_TRUE(last_cr);
    EXPECT_EQ(describe_all(*lf), want);
    EXPECT_EQ(describe_all(*crlf), want);
    EXPECT_EQ(describe_all(*last_cr), want);
    EXPECT_EQ(crlf->header.title, "Song");
}

} // namespace
} // namespace tavelark::core
