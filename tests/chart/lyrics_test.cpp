/*
 * Checks how lyrics are read from two kinds of source: LRC text with bracketed stamps, and JSON
 * that also times words and characters. Small tables of input and wanted output drive the building
 * blocks first, then both parsers, then the loaders, which read real files in a temporary folder.
 * expect_lines compares parsed lines with a table row, and words_file wraps line objects in the
 * JSON envelope the parser accepts. The wanted line ends in the parser tables follow the rule
 * tested on resolve_ends, so a change to that rule moves numbers in many rows at once.
 */
#include "chart/lyrics.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

// Stands for a word end that is not known yet; resolve_ends has to replace it with a finite time.
constexpr double inf = std::numeric_limits<double>::infinity();

// Holds no character spans: expect_lines does not compare them, so a test that cares about spans
// checks them itself.
struct WantWord {
    std::string text;
    double start;
    double end;
};

struct WantLine {
    std::string text;
    double start;
    double end;
    std::vector<WantWord> words;
};

// The size assertions come before the indexing they protect. A failed ASSERT leaves only this
// helper, not the calling test, so a table loop goes on to its next row. Times are compared with
// EXPECT_DOUBLE_EQ because wanted values such as 13.6 are sums (5.6 + 8) that may differ in the
// last bits.
void expect_lines(const Lyrics& got, const std::vector<WantLine>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_DOUBLE_EQ(got[i].start_s, want[i].start);
        EXPECT_DOUBLE_EQ(got[i].end_s, want[i].end);
        ASSERT_EQ(got[i].words.size(), want[i].words.size());
        for (std::size_t k = 0; k < want[i].words.size(); ++k) {
            SCOPED_TRACE("word " + std::to_string(k));
            EXPECT_EQ(got[i].words[k].text, want[i].words[k].text);
            EXPECT_DOUBLE_EQ(got[i].words[k].start_s, want[i].words[k].start);
            EXPECT_DOUBLE_EQ(got[i].words[k].end_s, want[i].words[k].end);
        }
    }
}

// The result is minutes times 60 plus seconds, so "1:05.25" gives 65.25. Minutes must be whole,
// seconds may be any finite decimal from 0 to below 60, and either may carry one plus sign.
TEST(ParseTimestamp, ReadsMinutesAndSecondsWithinOneDay) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // The upper limit is inclusive: 1440 minutes are 86400 s and pass, half a second more does
    // not. 4294967296 is one more than 32 unsigned bits hold, so a parser that wrapped would take
    // it for minute 0. Seconds too small for a double, as in 1e-400, count as 0 and are not
    // refused, while an exponent without digits is.
    const Case cases[] = {
        {"1:05.25", 65.25},
        {"1:5", 65.0},
        {"0:7", 7.0},
        {"00:12.00", 12.0},
        {" 2 : 3.5 ", 123.5},
        {"+1:00", 60.0},
        {"0:+5", 5.0},
        {"0:5.", 5.0},
        {"0:.5", 0.5},
        {"0:1e1", 10.0},
        {"0:59.999", 59.999},
        {"1440:00", 86400.0},
        {"1440:00.5", std::nullopt},
        {"1:60", std::nullopt},
        {"1:02:03", std::nullopt},
        {"-1:00", std::nullopt},
        {"++1:00", std::nullopt},
        {":30", std::nullopt},
        {"1:", std::nullopt},
        {"1:-0.5", std::nullopt},
        {"1:inf", std::nullopt},
        {"1:NaN", std::nullopt},
        {"1.5:00", std::nullopt},
        {"4294967296:00", std::nullopt},
        {"130", std::nullopt},
        {"ar:Someone", std::nullopt},
        {"0:0x10", std::nullopt},
        {"0:1e", std::nullopt},
        {"0:1e-400", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<double> got = parse_timestamp(c.text);
        // Both sides must agree on whether there is a value before either is dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_DOUBLE_EQ(*got, *c.want);
        }
    }
}

// A run of white space becomes one plain space, and runs at the ends vanish, so text made only of
// spaces comes out empty.
TEST(NormalizeSpaces, CollapsesEveryUnicodeSpaceRun) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" a  b\t\tc \n", "a b c"},
        {"a\u00a0\u3000b", "a b"},
        {"\u2003hello\u2003", "hello"},
        {"no-break\u200bhere", "no-break\u200bhere"}, // zero-width space is not white space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_spaces(c.text), c.want);
    }
}

// Text counts as a marker when it has no letter or digit of any script. Empty text therefore
// counts too, and words such as "(instrumental)" do not, whatever they mean.
TEST(IsInstrumentalMarker, TrueWithoutLettersOrDigits) {
    struct Case {
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"", true},        {"\u266a \u266a", true},   {"***", true},
        {"...", true},     {"(instrumental)", false}, {"[Chorus]", false},
        {"2", false},      {"\u00bd", false},         {"\u00e9", false},
        {"\u4e2d", false}, {"\u2167", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_instrumental_marker(c.text), c.want);
    }
}

// A line without words ends at the next line's start or 8 s after its own, whichever comes first.
// From 10 the next start at 12 wins over 18; from 12 the limit of 20 wins over the next start at
// 30; the last line has only the limit, 38.
TEST(ResolveEnds, EndsLinesAtTheNextStartOrEightSecondsLater) {
    std::vector<LyricLine> lines(3);
    lines[0].start_s = 10.0;
    lines[1].start_s = 12.0;
    lines[2].start_s = 30.0;
    lines[2].end_s = 1000.0; // replaced
    resolve_ends(lines);
    EXPECT_DOUBLE_EQ(lines[0].end_s, 12.0);
    EXPECT_DOUBLE_EQ(lines[1].end_s, 20.0);
    EXPECT_DOUBLE_EQ(lines[2].end_s, 38.0);
}

// With words present, the 8 s count from the start of the last word, not of the line. Ends before
// starts are raised to the start, and the last word may not outlast its line.
TEST(ResolveEnds, ClosesTheLastWordAndKeepsSpansInsideTheirWord) {
    std::vector<LyricLine> lines(2);
    lines[0].start_s = 1.0;
    // "ab" starts at 1.0 and ends at 0.9, so it shrinks to a single moment. "cd" has an open end
    // that the line's end has to close.
    lines[0].words = {
        LyricWord{"ab", {{0.5, 1.2}, {1.8, 1.6}}, 1.0, 0.9}, // end before start
        LyricWord{"cd", {{3.0, 9.0}, {12.0, 13.0}}, 3.0, inf},
    };
    lines[1].start_s = 5.0;
    resolve_ends(lines);
    EXPECT_DOUBLE_EQ(lines[0].end_s, 5.0); // next start is nearer than 3 + 8
    const LyricWord& ab = lines[0].words[0];
    EXPECT_DOUBLE_EQ(ab.end_s, 1.0);
    // Both spans are pinned to the word's only moment, 1.0. They are moved and not dropped, so
    // there is still one span for each character.
    EXPECT_EQ(ab.chars, (std::vector<CharSpan>{{1.0, 1.0}, {1.0, 1.0}}));
    const LyricWord& cd = lines[0].words[1];
    EXPECT_DOUBLE_EQ(cd.end_s, 5.0);
    // The word now covers 3.0 to 5.0: the first span loses its tail at 9.0, and the second, which
    // lay wholly after the word, collapses onto 5.0.
    EXPECT_EQ(cd.chars, (std::vector<CharSpan>{{3.0, 5.0}, {5.0, 5.0}}));
    EXPECT_DOUBLE_EQ(lines[1].end_s, 13.0);
}

// Each leading stamp makes a line of its own with the same text. A word runs to the next word
// stamp that could be read, and the last word to the line's end, so a closing stamp at 6.20 still
// leaves "world" ending at 5.6 + 8 = 13.6.
TEST(ParseLrc, ReadsLinesStampsAndWords) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<WantLine> want;
    };
    // The offset is in milliseconds and is subtracted: +500 turns 10 into 9.5, and -250 turns it
    // into 10.25. It applies to the whole file wherever it stands, and one beyond 60000 is ignored
    // without undoing an earlier valid one. Starts are clamped to 0 and 86400 after the shift, but
    // a line end may pass the day, as 86408 shows. Equal starts keep file order, so the first of
    // two lines at 20 gets no length.
    const std::vector<Case> cases = {
        {"two stamps make two lines, words only on none",
         "[00:12.00][01:30.50]Both times\n",
         {{"Both times", 12.0, 20.0, {}}, {"Both times", 90.5, 98.5, {}}}},
        {"lines sorted by start, stably",
         "[00:20]b\n[00:10]a\n[00:20]c\n",
         {{"a", 10.0, 18.0, {}}, {"b", 20.0, 20.0, {}}, {"c", 20.0, 28.0, {}}}},
        {"stamp alone or with a note sign makes no line",
         "[00:01.00]\n[00:02.00] \u266a\n[00:03.00]Words\n",
         {{"Words", 3.0, 11.0, {}}}},
        {"a blank between stamps ends them",
         "[00:01.00] [00:02.00]Text\n",
         {{"[00:02.00]Text", 1.0, 9.0, {}}}},
        {"plain line keeps inner spaces, trims the ends",
         "  [00:01]  a   b  \n",
         {{"a   b", 1.0, 9.0, {}}}},
        {"tags and unstamped lines are skipped",
         "[ar:Someone]\n[ti:Song]\nno stamp\n\n[00:04]x\n",
         {{"x", 4.0, 12.0, {}}}},
        {"unclosed stamp stops the stamps", "[00:01]a\n[00:02\n", {{"a", 1.0, 9.0, {}}}},
        {"word stamps make words; the closing stamp makes none",
         "[00:05.00]<00:05.00>Hello <00:05.60>world<00:06.20>\n",
         {{"Hello world", 5.0, 13.6, {{"Hello", 5.0, 5.6}, {"world", 5.6, 13.6}}}}},
        {"text before the first word stamp makes no word",
         "[00:05]Oh <00:06>yes\n",
         {{"Oh yes", 5.0, 14.0, {{"yes", 6.0, 14.0}}}}},
        {"a bad word stamp is dropped and its text makes no word",
         "[00:05]<00:05>one <bad>two <00:07>three\n",
         {{"one two three", 5.0, 15.0, {{"one", 5.0, 7.0}, {"three", 7.0, 15.0}}}}},
        {"word-stamped text collapses inner spaces",
         "[00:05]<00:05>a   b <00:06>c\n",
         {{"a b c", 5.0, 14.0, {{"a   b", 5.0, 6.0}, {"c", 6.0, 14.0}}}}},
        {"an unclosed word stamp stays in the text",
         "[00:05]<00:05>go <00:06 on\n",
         {{"go <00:06 on", 5.0, 13.0, {{"go", 5.0, 13.0}}}}},
        {"the next line cuts the last word",
         "[00:05]<00:05>a <00:06>b\n[00:07]c\n",
         {{"a b", 5.0, 7.0, {{"a", 5.0, 6.0}, {"b", 6.0, 7.0}}}, {"c", 7.0, 15.0, {}}}},
        {"words go to the first line of a multi-stamp line only",
         "[00:01][00:03]<00:01>x\n",
         {{"x", 1.0, 3.0, {{"x", 1.0, 3.0}}}, {"x", 3.0, 11.0, {}}}},
        {"positive offset moves times earlier",
         "[offset:+500]\n[00:10]a\n",
         {{"a", 9.5, 17.5, {}}}},
        {"negative offset moves times later",
         "[00:10]a\n[Offset: -250 ]\n",
         {{"a", 10.25, 18.25, {}}}},
        {"an offset beyond a minute is ignored",
         "[offset:60001]\n[00:10]a\n",
         {{"a", 10.0, 18.0, {}}}},
        {"the last valid offset wins",
         "[offset:100]\n[offset:200]\n[offset:99999]\n[00:10]a\n",
         {{"a", 9.8, 17.8, {}}}},
        {"times clamp to the timeline",
         "[offset:1000]\n[00:00.5]early\n",
         {{"early", 0.0, 8.0, {}}}},
        {"times clamp at one day",
         "[offset:-1000]\n[1440:00]late\n",
         {{"late", 86400.0, 86408.0, {}}}},
        {"word times take the offset too",
         "[offset:1000]\n[00:05]<00:05>a <00:06>b\n",
         {{"a b", 4.0, 13.0, {{"a", 4.0, 5.0}, {"b", 5.0, 13.0}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_lines(parse_lrc(c.text), c.want);
    }
}

// The same text with both kinds of line ending must give the same lines, including the offset tag,
// whose value sits right before the line ending.
TEST(ParseLrc, CrLfReadsLikeLf) {
    const std::string lf = "[offset:250]\n[00:01]<00:01>one <00:02>two\n[00:05] three \n";
    std::string crlf;
    for (const char c : lf) {
        if (c == '\n') {
            // The carriage return goes in before the newline that follows it, which gives the CR
            // LF pair.
            crlf += '\r';
        }
        crlf += c;
    }
    const Lyrics a = parse_lrc(lf);
    const Lyrics b = parse_lrc(crlf);
    // Two lines are required here because the last check reads index 1.
    ASSERT_EQ(a.size(), 2U);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(b[i].text, a[i].text);
        // Exact equality is right here, unlike in expect_lines: both inputs go through the same
        // arithmetic, so even the last bit must match.
        EXPECT_EQ(b[i].start_s, a[i].start_s);
        EXPECT_EQ(b[i].end_s, a[i].end_s);
        EXPECT_EQ(b[i].words.size(), a[i].words.size());
    }
    // Comparing the two results would not notice if both kept the spaces around the text, so the
    // trimmed value is also checked directly.
    EXPECT_EQ(b[1].text, "three");
}

// Both limits cut and keep what came before; neither makes the parse fail.
TEST(ParseLrc, CutsLineTextsTo200CharactersAndStopsAt2000Lines) {
    std::string long_text;
    for (int i = 0; i < 250; ++i) {
        long_text += "\u00e9"; // two bytes each
    }
    const Lyrics one = parse_lrc("[00:01]" + long_text + "\n");
    ASSERT_EQ(one.size(), 1U);
    // 200 characters of two bytes each are 400 bytes. A limit counted in bytes would give 200 here
    // and could split a character in other texts.
    EXPECT_EQ(one[0].text.size(), 400U);

    std::string many;
    // The rows would make 3000 lines, so the cap of 2000 is reached after 1000 of them.
    for (int i = 0; i < 1500; ++i) {
        many += "[00:01][00:02]x\n"; // two lines each
    }
    // Its start of 0 would sort it to the front if it were read, which is what makes the check on
    // front() meaningful.
    many += "[00:00]first\n";
    const Lyrics capped = parse_lrc(many);
    ASSERT_EQ(capped.size(), 2000U);
    EXPECT_EQ(capped.front().text, "x"); // the line after the cap was never read
}

// Whatever goes wrong, from a missing file to one without a usable line, the loader answers with
// no value, so a caller cannot receive an empty set of lyrics from these cases.
TEST(LoadLyricsFile, RefusesLargeUnreadableAndEmptyFiles) {
    test::TempDir dir;
    const std::string line = "[00:01]la\n";
    std::string at_limit = line;
    // The padding is blanks after a complete line, so it adds size but no lyrics, and the size
    // alone decides between the first two cases.
    at_limit.resize(max_lrc_file_bytes, ' ');
    struct Case {
        const char* name;
        std::string content;
        bool readable;
    };
    // The limit is inclusive. In the UTF-8 case the byte \xe9 opens a longer sequence that the
    // newline cannot continue, so the whole file is refused although its stamp is readable.
    const std::vector<Case> cases = {
        {"at the size limit", at_limit, true},
        {"one byte over", at_limit + " ", false},
        {"invalid UTF-8", "[00:01]caf\xe9\n", false},
        {"no usable line", "[ar:Someone]\n\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One path serves all the cases, each writing its own content before it loads.
        const auto path = dir.path() / "song.lrc";
        test::write_file(path, c.content);
        const std::optional<Lyrics> got = load_lyrics_file(path);
        EXPECT_EQ(got.has_value(), c.readable);
    }
    EXPECT_FALSE(load_lyrics_file(dir.path() / "missing.lrc"));
    // A folder exists but cannot be read as a file, and must be refused just like a missing one.
    EXPECT_FALSE(load_lyrics_file(dir.path()));
}

// Pass line objects separated by commas, without the outer brackets. Extra fields land in front of
// "lines", so they must end in a comma of their own. Nothing is escaped: the arguments must
// already be valid JSON, unless a test wants it broken.
std::string words_file(const std::string& lines, const std::string& extra = "") {
    return R"({"schema":"tavelark.lyrics/1","audio_sha256":"ab",)" + extra + R"("lines":[)" +
           lines + "]}";
}

// The input is out of order on purpose: lines and words both have to come back sorted by start.
// "Intro" then ends where the next line begins, at 1.0.
TEST(ParseWordsJson, ReadsLinesWordsAndCharacterSpans) {
    // The line's own "end" of 99 has no effect; the line ends at 1.6 + 8 = 9.6. "world" is marked
    // as estimated but stays, because "Hello" beside it is not. The unknown key "conf" is passed
    // over, and a null offset counts as none.
    const std::string text = words_file(
        R"({"text":" Hello   world ","start":1.0,"end":99,"words":[)"
        R"({"text":"world","start":1.6,"end":2.0,"estimated":true,"conf":0.2},)"
        R"({"text":"Hello","start":1.0,"end":1.5,"chars":[[1.0,1.1],[1.1,1.2],[1.2,1.3],[1.3,1.4],[1.4,9.0]]}]},)"
        R"({"start":0.5,"text":"Intro"})",
        R"("offset_ms":null,)");
    const std::optional<Lyrics> got = parse_words_json(text);
    ASSERT_TRUE(got);
    expect_lines(*got, {{"Intro", 0.5, 1.0, {}},
                        {"Hello world", 1.0, 9.6, {{"Hello", 1.0, 1.5}, {"world", 1.6, 2.0}}}});
    // The last span was written as 1.4 to 9.0 and is cut at the word's end, 1.5.
    EXPECT_EQ((*got)[1].words[0].chars,
              (std::vector<CharSpan>{{1.0, 1.1}, {1.1, 1.2}, {1.2, 1.3}, {1.3, 1.4}, {1.4, 1.5}}));
    EXPECT_TRUE((*got)[1].words[1].chars.empty());
}

// The sign works the other way round from the LRC tag: a positive offset_ms moves times later. A
// value beyond a minute is cut to the minute here, where the LRC reader ignores it.
TEST(ParseWordsJson, AppliesTheOffsetClampedToAMinute) {
    struct Case {
        const char* offset;
        double start;
    };
    // Starting from 100 s, 61000 ms adds only 60 s, and the smallest 32-bit integer takes away
    // only 60 s. The base of 100 keeps even that result above 0, so the clamp at the start of the
    // timeline does not hide the one tested here.
    const Case cases[] = {
        {"0", 100.0}, {"-250", 99.75}, {"60000", 160.0}, {"61000", 160.0}, {"-2147483648", 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const std::optional<Lyrics> got = parse_words_json(words_file(
            R"({"text":"a","start":100,"words":[{"text":"a","start":100,"end":101,"chars":[[100,101]]}]})",
            std::string(R"("offset_ms":)") + c.offset + ","));
        ASSERT_TRUE(got);
        // Line, word and character must move together; a shift missing at one level would pull the
        // highlighting apart.
        EXPECT_DOUBLE_EQ((*got)[0].start_s, c.start);
        EXPECT_DOUBLE_EQ((*got)[0].words[0].start_s, c.start);
        EXPECT_DOUBLE_EQ((*got)[0].words[0].chars[0].start_s, c.start);
    }
}

// Faults in the structure, such as a missing required field, a wrong type or a repeated key,
// refuse the whole file. Content that is well formed but of no use is dropped or adjusted, and the
// rest is kept.
TEST(ParseWordsJson, DropsBadPiecesAndRefusesBadFiles) {
    struct Case {
        const char* name;
        std::string text;
        // No value means that the whole file is refused.
        std::optional<std::vector<WantLine>> want;
    };
    // 2147483648 is one above the largest signed 32-bit integer, so that offset is refused where
    // smaller excesses are clamped. In the negative case 0.2 - 0.5 falls below 0, so line and word
    // start at 0 and the line ends at 8. Where "b" starts at 2.5 in a line from 2.0, the line ends
    // at 10.5, which is 8 s after the word.
    const std::vector<Case> cases = {
        {"another schema", R"({"schema":"tavelark.lyrics/2","lines":[{"text":"a","start":1}]})",
         std::nullopt},
        {"no schema", R"({"lines":[{"text":"a","start":1}]})", std::nullopt},
        {"no lines", R"({"schema":"tavelark.lyrics/1"})", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"trailing value", words_file(R"({"text":"a","start":1})") + " 1", std::nullopt},
        {"a repeated key", words_file(R"({"text":"a","start":1,"start":2})"), std::nullopt},
        {"a line without start", words_file(R"({"text":"a"})"), std::nullopt},
        {"a word without end",
         words_file(R"({"text":"a","start":1,"words":[{"text":"a","start":1}]})"), std::nullopt},
        {"a text of the wrong type", words_file(R"({"text":5,"start":1})"), std::nullopt},
        {"offset beyond 32 bits",
         words_file(R"({"text":"a","start":1})", R"("offset_ms":2147483648,)"), std::nullopt},
        {"a character span of three numbers",
         words_file(
             R"({"text":"a","start":1,"words":[{"text":"a","start":1,"end":2,"chars":[[1,2,3]]}]})"),
         std::nullopt},
        {"null optional values", words_file(R"({"text":"a","start":1,"end":null,"words":null})"),
         std::vector<WantLine>{{"a", 1.0, 9.0, {}}}},
        {"instrumental lines and empty words are dropped",
         words_file(R"({"text":"\u266a","start":1},{"text":"b","start":2,"words":[)"
                    R"({"text":"  ","start":2,"end":3},{"text":"b","start":2.5,"end":3}]})"),
         std::vector<WantLine>{{"b", 2.0, 10.5, {{"b", 2.5, 3.0}}}}},
        {"every word estimated keeps no words",
         words_file(
             R"({"text":"a b","start":1,"words":[{"text":"a","start":1,"end":2,"estimated":true},)"
             R"({"text":"b","start":2,"end":3,"estimated":true}]})"),
         std::vector<WantLine>{{"a b", 1.0, 9.0, {}}}},
        {"negative times start at 0",
         words_file(R"({"text":"a","start":0.2,"words":[{"text":"a","start":0.2,"end":0.1}]})",
                    R"("offset_ms":-500,)"),
         std::vector<WantLine>{{"a", 0.0, 8.0, {{"a", 0.0, 0.0}}}}},
        {"a word ending before it starts ends at its start",
         words_file(R"({"text":"a b","start":1,"words":[{"text":"a","start":3,"end":2},)"
                    R"({"text":"b","start":4,"end":5}]})"),
         std::vector<WantLine>{{"a b", 1.0, 12.0, {{"a", 3.0, 3.0}, {"b", 4.0, 5.0}}}}},
        {"the line's end cuts a long last word",
         words_file(R"({"text":"a","start":1,"words":[{"text":"a","start":1,"end":20}]},)"
                    R"({"text":"b","start":5})"),
         std::vector<WantLine>{{"a", 1.0, 5.0, {{"a", 1.0, 5.0}}}, {"b", 5.0, 13.0, {}}}},
        {"lines sorted by start",
         words_file(R"({"text":"late","start":30},{"text":"early","start":10})"),
         std::vector<WantLine>{{"early", 10.0, 18.0, {}}, {"late", 30.0, 38.0, {}}}},
        {"times clamp at one day", words_file(R"({"text":"a","start":90000})"),
         std::vector<WantLine>{{"a", 86400.0, 86408.0, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Lyrics> got = parse_words_json(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            expect_lines(*got, *c.want);
        }
    }
}

// Spans are kept only when there is one for each character of the cleaned text. Otherwise all of
// them go, while the word and its times stay.
TEST(ParseWordsJson, CharacterSpansMustMatchTheWordText) {
    struct Case {
        const char* word;
        const char* chars;
        std::size_t want;
    };
    // The accented word has 3 characters in 5 bytes and keeps its 3 spans. " a  b " is cleaned to
    // "a b", 3 characters counting the space, so 3 spans fit it as well.
    const Case cases[] = {
        {"abcd", "[[1,1.1],[1.1,1.2],[1.2,1.3],[1.3,1.4]]", 4},
        {"abcd", "[[1,1.1],[1.1,1.2],[1.2,1.3]]", 0},
        {"\u00e9t\u00e9", "[[1,1.1],[1.1,1.2],[1.2,1.3]]", 3}, // characters, not bytes
        {" a  b ", "[[1,1.1],[1.1,1.2],[1.2,1.3]]", 3},        // counted after spacing
        {"ab", "[]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::optional<Lyrics> got = parse_words_json(
            words_file(std::string(R"({"text":"x","start":1,"words":[{"text":")") + c.word +
                       R"(","start":1,"end":1.4,"chars":)" + c.chars + "}]}"));
        ASSERT_TRUE(got);
        ASSERT_EQ((*got)[0].words.size(), 1U);
        // The word's own end must survive whether or not its spans were dropped.
        EXPECT_DOUBLE_EQ((*got)[0].words[0].end_s, 1.4);
        EXPECT_EQ((*got)[0].words[0].chars.size(), c.want);
    }
}

// The line limit counts entries as they stand in the file, before instrumental ones are dropped.
TEST(ParseWordsJson, ReadsOnlyTheFirst2000LinesAnd200Words) {
    std::string lines;
    for (int i = 0; i < 2000; ++i) {
        lines += R"({"text":"...","start":1},)";
    }
    // This is entry 2001. If only kept lines were counted it would be the first and the file would
    // load; as it is, no usable line remains and the file is refused.
    lines += R"({"text":"late","start":1})";
    EXPECT_FALSE(parse_words_json(words_file(lines)));

    std::string words;
    for (int i = 0; i < 201; ++i) {
        // Word i runs from i to i + 1 seconds, with a comma before each word but the first. The
        // one starting at 200 is the 201st and must be left out.
        words += std::string(i == 0 ? "" : ",") + R"({"text":"w","start":)" + std::to_string(i) +
                 R"(,"end":)" + std::to_string(i + 1) + "}";
    }
    const std::optional<Lyrics> got =
        parse_words_json(words_file(R"({"text":"many","start":0,"words":[)" + words + "]}"));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0].words.size(), 200U);
}

// The order of preference is song.words.json, song.lrc, chart.lrc. The files are created from last
// to first, so each new one has to take over from the one before.
TEST(LyricsBeside, TakesTheFirstUsableFileOfThree) {
    test::TempDir dir;
    const auto audio = dir.path() / "song.mp3";
    const auto chart = dir.path() / "chart.json";
    const std::string words = words_file(
        R"({"text":"from words","start":1,"words":[{"text":"from","start":1,"end":2}]})");
    EXPECT_FALSE(lyrics_beside(audio, chart));
    EXPECT_FALSE(lyrics_exist_beside(audio, chart));

    test::write_file(dir.path() / "chart.lrc", "[00:03]from chart lrc\n");
    EXPECT_TRUE(lyrics_exist_beside(audio, chart));
    ASSERT_TRUE(lyrics_beside(audio, chart));
    EXPECT_EQ(lyrics_beside(audio, chart)->front().text, "from chart lrc");

    test::write_file(dir.path() / "song.lrc", "[00:02]from song lrc\n");
    EXPECT_EQ(lyrics_beside(audio, chart)->front().text, "from song lrc");

    test::write_file(dir.path() / "song.words.json", words);
    EXPECT_EQ(lyrics_beside(audio, chart)->front().text, "from words");
    EXPECT_TRUE(alignment_is_word_level(dir.path() / "song.words.json"));

    struct Case {
        const char* name;
        std::string words;
    };
    // Trailing blanks keep the JSON valid, so the size is the only reason to refuse this file. The
    // padded copy of exactly the limit, used at the end, shows that the blanks do no harm.
    std::string oversized = words;
    oversized.resize(max_words_file_bytes + 1, ' ');
    std::string at_limit = words;
    at_limit.resize(max_words_file_bytes, ' ');
    // Each of these must make the search fall through to song.lrc instead of ending it, and must
    // not count as word level either.
    const Case unusable[] = {
        {"other schema", R"({"schema":"tavelark.lyrics/0","lines":[{"text":"x","start":1}]})"},
        {"over the size limit", oversized},
        {"invalid UTF-8", words_file("{\"text\":\"caf\xe9\",\"start\":1}")},
    };
    for (const Case& c : unusable) {
        SCOPED_TRACE(c.name);
        test::write_file(dir.path() / "song.words.json", c.words);
        EXPECT_EQ(lyrics_beside(audio, chart)->front().text, "from song lrc");
        EXPECT_FALSE(alignment_is_word_level(dir.path() / "song.words.json"));
    }
    test::write_file(dir.path() / "song.words.json", at_limit);
    EXPECT_EQ(lyrics_beside(audio, chart)->front().text, "from words");
}

// What a reader made of a file, told as text so every reader fits one table.
std::string told(const std::optional<Lyrics>& lyrics) {
    if (!lyrics) {
        return "nothing";
    }
    // The noun stays plural for a single line too, so the table expects "1 lines: [first]".
    std::string out = std::to_string(lyrics->size()) + " lines:";
    for (const LyricLine& line : *lyrics) {
        out += " [" + line.text + "]";
    }
    return out;
}

// Each reader is given the same content with and without the mark and must return the same text
// both times.
TEST(LyricsReaders, EveryReaderSkipsALeadingByteOrderMark) {
    test::TempDir dir;
    const std::string mark = "\xEF\xBB\xBF";
    const auto audio = dir.path() / "song.mp3";
    const auto chart = dir.path() / "chart.json";
    const std::string lrc = "[00:01]first line\n[00:02]second line\n";
    const std::string words =
        words_file(R"({"text":"first","start":1,"words":[{"text":"first","start":1,"end":2}]})");
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string content;
        std::string want;
        // Reading is put off until the loop calls this, because the files do not exist yet when
        // the table is built. The lambdas hold references to locals of the test, so they must not
        // outlive it.
        std::function<std::string()> read;
    };
    // The last row has a mark after the letter: only one at the very start is skipped, even when
    // the loop adds another in front.
    const Case cases[] = {
        {"an LRC file", dir.path() / "a.lrc", lrc, "2 lines: [first line] [second line]",
         [&] { return told(load_lyrics_file(dir.path() / "a.lrc")); }},
        {"a word-timing file", dir.path() / "a.words.json", words, "1 lines: [first]",
         [&] { return told(load_words_file(dir.path() / "a.words.json")); }},
        {"an LRC file beside the audio", dir.path() / "song.lrc", lrc,
         "2 lines: [first line] [second line]", [&] { return told(lyrics_beside(audio, chart)); }},
        {"the word level of a word-timing file", dir.path() / "b.words.json", words, "true",
         [&] {
             return std::string(alignment_is_word_level(dir.path() / "b.words.json") ? "true"
                                                                                     : "false");
         }},
        {"plain lyrics text", dir.path() / "a.txt", "first line\nsecond line\n",
         "first line\nsecond line\n",
         [&] { return read_lyrics_text(dir.path() / "a.txt", max_lrc_file_bytes).value_or("?"); }},
        {"a mark inside the text stays", dir.path() / "b.txt", "a" + mark, "a" + mark,
         [&] { return read_lyrics_text(dir.path() / "b.txt", max_lrc_file_bytes).value_or("?"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool marked : {false, true}) {
            SCOPED_TRACE(marked ? "with the mark" : "without it");
            test::write_file(c.file, (marked ? mark : "") + c.content);
            EXPECT_EQ(c.read(), c.want);
        }
    }
}

// A file can load and still not be word level: its only word is estimated, so the line loses its
// words but keeps its text.
TEST(AlignmentIsWordLevel, FalseWhenEveryLineLostItsWords) {
    test::TempDir dir;
    const auto path = dir.path() / "song.words.json";
    test::write_file(path, words_file(R"({"text":"a","start":1,"words":[)"
                                      R"({"text":"a","start":1,"end":2,"estimated":true}]})"));
    EXPECT_FALSE(alignment_is_word_level(path));
    EXPECT_TRUE(load_words_file(path));
    EXPECT_FALSE(alignment_is_word_level(dir.path() / "missing.words.json"));
}

} // namespace
} // namespace tavelark::chart
