/*
 * Checks how lyrics text becomes lines, words and model tokens. `Transcript::parse` splits the
 * text, takes stamps, headings and repetition markers out and keeps each word with its tokens;
 * `tokens()` then joins the words of all lines into one sequence. `tokens_of` and `parse_stamp`
 * are also tested directly, since their edge cases are easier to state without a whole text around
 * them. Fixed tables pin exact results, and a last test feeds random pieces and checks only the
 * rules that must hold for any input.
 */
#include "lyrics/transcript.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::lyrics {
namespace {

// The part of a parsed line the table compares. Tokens are left out, as they have tests of their
// own.
struct WantLine {
    // Seconds from the start; nullopt for a line without a stamp, written as `{}` in the cases.
    std::optional<double> stamp;
    std::string text;
    std::vector<std::string> words;
};

// Reduces a transcript to the comparable form, keeping the order of lines and words.
std::vector<WantLine> lines_of(const Transcript& transcript) {
    std::vector<WantLine> out;
    for (const Line& line : transcript.lines()) {
        WantLine got{.stamp = line.stamp_s, .text = line.text, .words = {}};
        for (const Word& word : line.words) {
            got.words.push_back(word.text);
        }
        out.push_back(got);
    }
    return out;
}

// Leading bracket groups are taken off one after another and the first that reads as a stamp
// counts: "[Chorus][01:02.50]Hold" gives 1 * 60 + 2.5 = 62.5. A line left without words is dropped
// together with its stamp, which does not pass to the next line. Markers go only when they stand
// as a whole, so "x2a" and "x 2" stay.
TEST(TranscriptParse, ReadsLinesStampsHeadingsMarkersAndWords) {
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<WantLine> want;
    };
    const Case cases[] = {
        {"empty text", "", {}},
        {"only blank lines, stamps and headings", "\n  \n[00:01.00]\n[Verse]\n\n", {}},
        {"a second leading stamp is dropped, not a second line",
         "[00:12.00][00:40.00]Hold on",
         {{12.0, "Hold on", {"Hold", "on"}}}},
        {"leading groups separated by blanks",
         "[00:12.00] [00:40.00]  Hold",
         {{12.0, "Hold", {"Hold"}}}},
        {"a heading alone gives no line", "[Chorus]", {}},
        {"a heading before words gives no stamp",
         "[Chorus] Hold on",
         {{{}, "Hold on", {"Hold", "on"}}}},
        {"a heading with a colon is no stamp", "[Verse 2: Name] Hold", {{{}, "Hold", {"Hold"}}}},
        {"tags go like headings", "[ar:Artist][offset:+120]Hold", {{{}, "Hold", {"Hold"}}}},
        {"a heading before a stamp: the stamp still counts",
         "[Chorus][01:02.50]Hold",
         {{62.5, "Hold", {"Hold"}}}},
        {"a lone stamp is not carried to the next line",
         "[00:05.00]\nHold on",
         {{{}, "Hold on", {"Hold", "on"}}}},
        {"a bracket inside the line is no group", "Hold [on", {{{}, "Hold [on", {"Hold", "[on"}}}},
        {"an unclosed leading bracket stays text",
         "[unclosed Hold",
         {{{}, "[unclosed Hold", {"[unclosed", "Hold"}}}},
        {"inline stamps leave nothing",
         "<00:12.34>Hold <00:12.90>on",
         {{{}, "Hold on", {"Hold", "on"}}}},
        {"angle groups that are no stamps stay", "<3> <b>", {{{}, "<3> <b>", {"<3>", "<b>"}}}},
        {"a lone angle bracket is a word", "say <", {{{}, "say <", {"say", "<"}}}},
        {"an unclosed inline stamp stays",
         "go <00:01.00",
         {{{}, "go <00:01.00", {"go", "<00:01.00"}}}},
        {"a repetition marker in brackets", "Hold on (x2)", {{{}, "Hold on", {"Hold", "on"}}}},
        {"a split marker stays", "x 2", {{{}, "x 2", {"x", "2"}}}},
        {"markers of every form", "(x3) [×4] X10 x2 Hold", {{{}, "Hold", {"Hold"}}}},
        {"near-markers stay with their brackets",
         "x2a 2x x () (x2a)",
         {{{}, "x2a 2x x () (x2a)", {"x2a", "2x", "x", "()", "(x2a)"}}}},
        {"a line of markers only", "(x2)", {}},
        {"runs of blanks become one space",
         "Hold   on\t now",
         {{{}, "Hold on now", {"Hold", "on", "now"}}}},
        {"a final line feed adds no line", "a\nb\n", {{{}, "a", {"a"}}, {{}, "b", {"b"}}}},
        {"text after the last line feed is a line", "a\nb", {{{}, "a", {"a"}}, {{}, "b", {"b"}}}},
        {"carriage returns before line feeds go with them",
         "[00:01.00]Hold on\r\nlet go\r\n",
         {{1.0, "Hold on", {"Hold", "on"}}, {{}, "let go", {"let", "go"}}}},
        {"Unicode white space trims and splits",
         "\u00A0Hold\u00A0on\u3000now\u2003\u2028later\u0085",
         {{{}, "Hold on now later", {"Hold", "on", "now", "later"}}}},
        {"white space after a group may be Unicode",
         "[00:02.00]\u3000Hold",
         {{2.0, "Hold", {"Hold"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<WantLine> got = lines_of(Transcript::parse(c.text));
        // Stops on a different number of lines, because the loop indexes both lists by the same
        // `i`.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].stamp, c.want[i].stamp) << i;
            EXPECT_EQ(got[i].text, c.want[i].text) << i;
            EXPECT_EQ(got[i].words, c.want[i].words) << i;
        }
    }
}

// The text puts a line end after each thing it could disturb: a stamped line, an empty line, a
// heading and a marker. A carriage return left in place would make "(x2)" no longer end its line.
// The last line has no line end at all.
TEST(TranscriptParse, ReadsCrLfTextAsLfText) {
    const std::string_view lf = "[00:01.00]Hold on\n\n[Chorus]\nlet 2024 go (x2)\nend";
    const std::string_view crlf = "[00:01.00]Hold on\r\n\r\n[Chorus]\r\nlet 2024 go (x2)\r\nend";
    EXPECT_EQ(Transcript::parse(crlf), Transcript::parse(lf));
}

// One letter can give two tokens: "ä" gives 7 and 5, the tokens of "a" and "e", so the seven
// letters of "Mädchen" give eight tokens, and "ß" gives 12 twice. Four apostrophe-like signs share
// token 27. Digits, dashes and letters outside the table give nothing, so a word can end up with
// no tokens.
TEST(TokensOf, FoldsOnlyTheTableAndMapsLettersAndTheApostrophe) {
    struct Case {
        const char* word;
        std::vector<std::uint8_t> want;
    };
    const Case cases[] = {
        {"Don’t", {14, 8, 9, 27, 6}},
        {"Mädchen", {17, 7, 5, 14, 19, 11, 5, 9}},
        {"ça", {19, 7}},
        {"2x", {28}},
        {"rock'n'roll", {13, 8, 19, 26, 27, 9, 27, 13, 8, 15, 15}},
        {"straße", {12, 6, 13, 7, 12, 12, 5}},
        {"ÖÜÅØÝÿÑÉÌÙ", {8, 5, 16, 5, 7, 8, 22, 22, 9, 5, 10, 16}},
        {"`´‘’", {27, 27, 27, 27}},
        {"qu'il-jazz!", {30, 16, 27, 10, 15, 29, 7, 31, 31}},
        // Not in the table: no token.
        {"ÆŒŸ", {}},
        {"да", {}},
        {"2024", {}},
        {"—", {}},
        // Ill-formed UTF-8 reads as U+FFFD, which gives nothing.
        {"a\xFF"
         "b\xC3",
         {7, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(tokens_of(c.word), c.want);
    }
}

// A word without tokens must not leave two separators in a row, nor one at either end. "go 2024
// now" gives 21, 8 for "go", one separator 4, then 9, 8, 18 for "now". A line break separates
// words just as a blank does.
TEST(TranscriptTokens, PutsOneSeparatorBetweenWordsWithTokensOnly) {
    struct Case {
        const char* text;
        std::vector<std::uint8_t> want;
    };
    const Case cases[] = {
        {"go 2024 now", {21, 8, 4, 9, 8, 18}},
        {"go\n2024\nnow", {21, 8, 4, 9, 8, 18}},
        {"2024 go -- now 1999", {21, 8, 4, 9, 8, 18}},
        {"go go", {21, 8, 4, 21, 8}},
        {"1999 2000", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Transcript::parse(c.text).tokens(), c.want);
    }
    // The number adds nothing to the sequence but remains a word of its line, so word positions
    // still match the text.
    const Transcript numbers = Transcript::parse("go 2024 now");
    EXPECT_TRUE(numbers.lines()[0].words[1].tokens.empty());
}

TEST(ParseStamp, ReadsMinutesAndSecondsInRange) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    const Case cases[] = {
        {"01:02.50", 62.5},
        {" 3 : 05 ", 185.0},
        {"\u00A01:05\u3000", 65.0},
        {"+1:+5", 65.0},
        {"0:5e1", 50.0},
        {"999:59.5", 59999.5},
        {"0:0", 0.0},
        {"1:60", std::nullopt},
        {"1:2:3", std::nullopt},
        {"ar:Artist", std::nullopt},
        {"12.5", std::nullopt},
        {"-1:00", std::nullopt},
        {"0:-0.5", std::nullopt},
        {"1000:00", std::nullopt},
        {"nan:00", std::nullopt},
        {"0:inf", std::nullopt},
        {"1:", std::nullopt},
        {":5", std::nullopt},
        {"1:05 x", std::nullopt},
        {"++1:05", std::nullopt},
        {"0x1:05", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_stamp(c.text), c.want);
    }
}

// Random and cut texts: parsing never fails, and what it gives keeps its
// promises (every line has words, the text is the words joined by spaces).
TEST(TranscriptParse, HoldsItsShapeOnRandomAndTruncatedText) {
    // Besides whole stamps, headings and markers there are lone brackets and broken UTF-8, so
    // random joins give unclosed groups and characters cut in half.
    const std::string pieces[] = {"[",        "]",        "<",       ">", ":",  "00:12.5",
                                  "x2",       "(",        ")",       " ", "\n", "\r",
                                  "\t",       "\u00A0",   "Hold",    "ä", "’",  "\xFF",
                                  "\xE2\x80", "[Chorus]", "<00:01>", "×", "2",  "ß"};
    // A fixed seed, so a failure comes up again on the next run.
    std::mt19937_64 random(2207);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 60);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int n = length(random);
        for (int i = 0; i < n; ++i) {
            text += pieces[pick(random)];
        }
        // The 1 keeps the step above zero for short texts. A text of 10 bytes has a step of 3 and
        // is cut at 0, 3, 6 and 9; a cut may fall inside a character.
        for (std::size_t cut = 0; cut <= text.size(); cut += 1 + text.size() / 4) {
            const Transcript transcript = Transcript::parse(std::string_view(text).substr(0, cut));
            for (const Line& line : transcript.lines()) {
                ASSERT_FALSE(line.words.empty()) << text;
                std::string joined;
                for (const Word& word : line.words) {
                    ASSERT_FALSE(word.text.empty()) << text;
                    // An empty `joined` marks the first word only because the assertion before it
                    // rules out empty words.
                    joined += (joined.empty() ? "" : " ") + word.text;
                    for (const std::uint8_t token : word.tokens) {
                        // Token 4 is the separator, which `tokens()` puts between words, so a
                        // word's own tokens start at 5.
                        ASSERT_TRUE(token >= 5 && token < alphabet_size) << text;
                    }
                }
                ASSERT_EQ(line.text, joined) << text;
            }
        }
    }
}

} // namespace
} // namespace tavelark::lyrics
