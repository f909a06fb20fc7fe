/*
 * Pins how numbers, durations, paths and text from elsewhere are turned into what the program
 * prints. Most tests run a table of inputs and expected strings, and trace each case so that a
 * failure tells which row it was. The text functions build on one another's rules: ill-formed
 * UTF-8 is replaced per maximal subpart, control and bidirectional characters become visible
 * escapes, and the printing wrapper applies both. Expected values are spelled as raw bytes, so the
 * results do not depend on the encoding of a terminal.
 */
#include "core/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

TEST(DisplayF64, IsShortestWithoutExponent) {
    struct Case {
        double value;
        std::string want;
    };
    // The shortest digits that read back as the same double are written out in full, however long:
    // 1e21 gets all its zeros, and 5e-324 has 323 zeros between the point and the 5. The sign of
    // -0 is kept.
    const Case cases[] = {
        {2.0, "2"},
        {0.005, "0.005"},
        {-1.5, "-1.5"},
        {1.5e-3, "0.0015"},
        {1e21, "1000000000000000000000"},
        {-0.0, "-0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {7300.0, "7300"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(display_f64(c.value), c.want);
    }
    // The shortest form depends on the type. 0.1f needs only "0.1" to be told from other floats,
    // but widened to double it is a different number from 0.1 and needs 17 digits.
    EXPECT_EQ(display_f32(0.1f), "0.1");
    EXPECT_EQ(display_f64(static_cast<double>(0.1f)), "0.10000000149011612");
    // ".0" is added only where the plain form would look like an integer, so 0.25 and NaN stay as
    // they are.
    EXPECT_EQ(display_f64_with_point(5.0), "5.0");
    EXPECT_EQ(display_f64_with_point(0.25), "0.25");
    EXPECT_EQ(display_f64_with_point(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(Utf8, ValidatesAndReplacesIllFormedSequences) {
    struct Case {
        std::string name;
        std::string text;
        bool valid;
        std::string lossy;
    };
    // The number of replacement characters follows the maximal subparts. E2 82 is a valid
    // beginning cut short and gives one; in ED A0 80 the second byte is not allowed after ED, so
    // each of the three bytes gives its own, and F4 90 80 80 gives four in the same way.
    const Case cases[] = {
        {"ascii", "abc", true, "abc"},
        {"two-byte", "\xC3\xA9", true, "\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x8E\xB8", true, "\xF0\x9F\x8E\xB8"},
        {"lone continuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
        {"overlong", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated", "\xE2\x82", false, "\xEF\xBF\xBD"},
        {"above max", "\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Long ASCII runs are checked eight bytes at a time: faults right
        // after a whole word, inside the next one and in the short tail.
        {"bad byte after eight ASCII", "abcdefgh\x80", false, "abcdefgh\xEF\xBF\xBD"},
        {"bad byte inside the second word", "abcdefghij\xFFklmnop", false,
         "abcdefghij\xEF\xBF\xBDklmnop"},
        {"letter across a word edge", "abcdefg\xC3\xA9hijklmnopq", true,
         "abcdefg\xC3\xA9hijklmnopq"},
        {"truncated in the tail", "abcdefghijklmnopqrs\xE2\x82", false,
         "abcdefghijklmnopqrs\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(lossy_utf8(c.text), c.lossy);
    }
}

TEST(Utf8, StepsThroughCodePointsAndEncodesThemBack) {
    // Each maximal ill-formed subpart reads as one U+FFFD, as lossy_utf8 shows it.
    const std::string text = "a\xC3\xA9\xE2\x82\xF0\x9F\x8E\xB8\xFFz";
    // E2 82 collapses into one U+FFFD and the stray FF gives another, so eleven bytes read as six
    // code points.
    const std::u32string want = {U'a', U'\u00E9', U'\uFFFD', U'\U0001F3B8', U'\uFFFD', U'z'};
    std::u32string got;
    std::string encoded;
    // The loop has no increment because next_code_point moves i itself. It must advance on
    // ill-formed bytes as well, or the loop would never end.
    for (std::size_t i = 0; i < text.size();) {
        got.push_back(next_code_point(text, i));
        append_utf8(encoded, got.back());
    }
    EXPECT_EQ(got, want);
    // Encoding the code points again gives the lossy text and not the input, since each U+FFFD is
    // written as its own three bytes.
    EXPECT_EQ(encoded, lossy_utf8(text));
}

TEST(Display, ShowsInvalidUtf8AsReplacement) {
    // The literal is split because a hex escape takes in every hex digit that follows: "\xff"
    // directly before "b" would be read as one escape.
    EXPECT_EQ(display(std::filesystem::path("a\xff"
                                            "b\xc3.m4a")),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd.m4a");
    EXPECT_EQ(display(std::filesystem::path("caf\xc3\xa9.m4a")), "caf\xc3\xa9.m4a");
    // The whole path is shown, folders included, unlike the labels tested below.
    EXPECT_EQ(display(std::filesystem::path("dir/sub/x.json")), "dir/sub/x.json");
}

TEST(PathLabel, EachRuleLabelsThePathsEdgesItsOwnWay) {
    using Rule = PathLabelRule;
    // The rules the program's labels follow: a job's folder and side file,
    // a song named on the command line, a reference image, and a name kept
    // as data (a copied store's field, a chart's file name).
    const Rule job{Rule::Dot::PassedOver, Rule::Unnamed::WholePath, Rule::Bytes::Replaced};
    // Differs from job only in its treatment of a final dot: "a/." names nothing here and is shown
    // whole, while job passes over the dot and gives "a".
    const Rule song{Rule::Dot::NamesNothing, Rule::Unnamed::WholePath, Rule::Bytes::Replaced};
    // Differs from job when nothing is named: "a/.." gives an empty label instead of the whole
    // path.
    const Rule image{Rule::Dot::PassedOver, Rule::Unnamed::Empty, Rule::Bytes::Replaced};
    // Like image, but the bytes stay as they are: a name starting with the byte FF keeps it, where
    // the other rules show U+FFFD.
    const Rule data{Rule::Dot::PassedOver, Rule::Unnamed::Empty, Rule::Bytes::Kept};
    struct Case {
        std::string path;
        std::string job;
        std::string song;
        std::string image;
        std::string data;
    };
    // Trailing slashes are ignored under every rule, and ".." is never resolved: "x/../a" is
    // labelled by its last part, and "a/.." counts as unnamed.
    const std::vector<Case> cases = {
        {"a", "a", "a", "a", "a"},
        {"x/y/a", "a", "a", "a", "a"},
        {"a/", "a", "a", "a", "a"},
        {"/m/a//", "a", "a", "a", "a"},
        {"./a", "a", "a", "a", "a"},
        {"x/../a", "a", "a", "a", "a"},
        {"a/.", "a", "a/.", "a", "a"},
        {"a/./", "a", "a/./", "a", "a"},
        {".", ".", ".", "", ""},
        {"./", "./", "./", "", ""},
        {"..", "..", "..", "", ""},
        {"a/..", "a/..", "a/..", "", ""},
        {"a/../", "a/../", "a/../", "", ""},
        {"/", "/", "/", "", ""},
        {"//", "//", "//", "", ""},
        {"/.", "/.", "/.", "", ""},
        {"", "", "", "", ""},
        {"x/\xff.json", "\xef\xbf\xbd.json", "\xef\xbf\xbd.json", "\xef\xbf\xbd.json", "\xff.json"},
        {"\xff/..", "\xef\xbf\xbd/..", "\xef\xbf\xbd/..", "", ""},
    };
    for (const Case& c : cases) {
        // The quoted form keeps the trace readable for the empty path, which would otherwise leave
        // no mark.
        SCOPED_TRACE(debug_string(c.path));
        EXPECT_EQ(path_label(c.path, job), c.job);
        EXPECT_EQ(path_label(c.path, song), c.song);
        EXPECT_EQ(path_label(c.path, image), c.image);
        EXPECT_EQ(path_label(c.path, data), c.data);
    }
}

TEST(CodePoints, CountPadAndCutByCharacterNotByte) {
    const std::string e_acute = "\xC3\xA9";
    // Five bytes but three characters, as each accented letter takes two bytes.
    EXPECT_EQ(code_points(e_acute + e_acute + "x"), 3u);
    // Three spaces bring one character up to a width of four; counting bytes would add only two
    // and misalign columns. Text already wider than the field is returned uncut.
    EXPECT_EQ(pad_right(e_acute, 4), e_acute + "   ");
    EXPECT_EQ(pad_left(e_acute, 3), "  " + e_acute);
    EXPECT_EQ(pad_right("toolong", 3), "toolong");
    EXPECT_EQ(first_code_points(e_acute + "ab", 2), e_acute + "a");
    EXPECT_EQ(first_code_points("ab", 5), "ab");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  Rock \t\n"), "Rock");
    EXPECT_EQ(trim("\xE3\x80\x80Jazz\xC2\xA0"), "Jazz"); // ideographic space, no-break space
    EXPECT_EQ(trim("   "), "");
    // The last byte of a multi-byte letter must not be mistaken for white space once the real
    // space behind it is gone.
    EXPECT_EQ(trim("\xC3\xA9 "), "\xC3\xA9");
    EXPECT_EQ(trim("a b"), "a b");
}

TEST(EscapeControls, ReplacesControlCharactersOnly) {
    struct Case {
        const char* name;
        std::string input;
        std::string want;
    };
    // Line feed, return and tab have short escapes, other controls a hex number without leading
    // zeros. C1 controls are the two-byte forms C2 80 to C2 9F, so C2 A0 is the first to stay.
    // Backslash and quote are not escaped. The input with a NUL is given its length, because the
    // constructor from a plain literal would stop there.
    const Case cases[] = {
        {"plain text", "Ann Lee", "Ann Lee"},
        {"line feed, return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"escape", "\x1b[31mred", "\\u{1b}[31mred"},
        {"nul and unit separator", std::string("a\0b\x1f", 4), "a\\u{0}b\\u{1f}"},
        {"delete", "x\x7fy", "x\\u{7f}y"},
        {"backspace, form feed, vertical tab, start of heading", "\b\f\v\x01 ~\xC2\xA0",
         "\\u{8}\\u{c}\\u{b}\\u{1} ~\xC2\xA0"},
        {"next line and C1 bounds", "\xC2\x85\xC2\x80\xC2\x9F", "\\u{85}\\u{80}\\u{9f}"},
        {"no-break space stays",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"backslash and quote stay", "a\\\"b", "a\\\"b"},
        {"other letters stay", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8"},
        {"lone lead byte at the end", "a\xC2", "a\xC2"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_controls(c.input), c.want);
    }
}

// A bidirectional override or isolate reorders the rest of the terminal
// line, so a title could make a message read backwards; the characters
// around them are text and stay, the joiner that emoji need above all.
TEST(EscapeControls, EscapesTheBidirectionalFormattingCharactersOnly) {
    const char32_t escaped[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    for (const char32_t cp : escaped) {
        std::string text = "a";
        append_utf8(text, cp);
        text += "b";
        SCOPED_TRACE(debug_string(text));
        const std::string want = fmt::format("a\\u{{{:x}}}b", static_cast<unsigned>(cp));
        EXPECT_EQ(escape_controls(text), want);
        EXPECT_EQ(terminal_text(text), want);
        EXPECT_EQ(debug_string(text), "\"" + want + "\"");
    }
    // Mostly the direct neighbours of the escaped ranges, such as U+2065 before U+2066 and U+206A
    // after U+2069, to catch a bound that is off by one. U+20AE and U+0E2E end in the same UTF-8
    // byte as U+202E, so matching on the last byte alone would fail here.
    const char32_t kept[] = {0x061B, 0x061D, 0x200D, 0x2010, 0x2029,
                             0x202F, 0x2065, 0x206A, 0x20AE, 0x0E2E};
    for (const char32_t cp : kept) {
        std::string text;
        append_utf8(text, cp);
        SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<unsigned>(cp)));
        EXPECT_EQ(escape_controls(text), text);
        EXPECT_EQ(terminal_text(text), text);
    }
    // Among ill-formed bytes an override is still one whole character, and
    // a sequence cut short is no override.
    EXPECT_EQ(escape_controls("\xff\xE2\x80\xAE!"), "\xff\\u{202e}!");
    // The same input tells the two functions apart: terminal_text also replaces the stray FF,
    // which escape_controls passes through.
    EXPECT_EQ(terminal_text("\xff\xE2\x80\xAE!"), "\xEF\xBF\xBD\\u{202e}!");
    EXPECT_EQ(escape_controls("a\xE2\x80"), "a\xE2\x80");
}

TEST(Outside, PrintsAsTheTerminalIsShownItAndKeepsItsBytes) {
    // A lone 9B byte is a C1 control in single-byte encodings but ill-formed in UTF-8, so it is
    // shown as U+FFFD and not as an escape. The literal is split so that "B" is not read as
    // another hex digit of it.
    const std::string raw = "A\x1b]0;X\x07\r\n\x9b"
                            "B";
    const std::string shown = "A\\u{1b}]0;X\\u{7}\\r\\n\xef\xbf\xbd"
                              "B";
    const Outside text{raw};
    EXPECT_EQ(text.raw(), raw);
    EXPECT_EQ(text.shown(), shown);
    // Formatting and streaming must both give shown(), so that neither way of printing lets the
    // raw bytes through to the terminal.
    EXPECT_EQ(fmt::format("[{}]", text), fmt::format("[{}]", shown));
    std::ostringstream out;
    out << text;
    EXPECT_EQ(out.str(), shown);
    // A path holds its display form, so a stray byte of its name is shown
    // replaced, and a well-formed name prints as it is.
    const Outside path{std::filesystem::path("songs/\xff\x1b[2J")};
    EXPECT_EQ(fmt::format("{}", path), "songs/\xef\xbf\xbd\\u{1b}[2J");
    EXPECT_EQ(fmt::format("{}", Outside{std::filesystem::path("Sigur R\xc3\xb3s")}),
              "Sigur R\xc3\xb3s");
}

TEST(DebugString, QuotesAndEscapesEveryControlCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // Quote and backslash are escaped here, unlike in escape_controls, because the result stands
    // in quotes and must stay unambiguous; NUL gets the short \0 too. Ill-formed bytes are left in
    // place, so this form alone does not make text valid UTF-8.
    const Case cases[] = {
        {"plain", "abc", "\"abc\""},
        {"empty", "", "\"\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"named escapes", std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
        {"other C0 controls", "\x01\x1b\x1f", "\"\\u{1}\\u{1b}\\u{1f}\""},
        {"delete", "\x7f", "\"\\u{7f}\""},
        {"C1 controls", "\xC2\x80x\xC2\x9F", "\"\\u{80}x\\u{9f}\""},
        {"printable beyond ASCII", "\xC2\xA0\xC3\xA9\xE2\x80\x94",
         "\"\xC2\xA0\xC3\xA9\xE2\x80\x94\""},
        {"a lone lead byte", "\xC2", "\"\xC2\""},
        {"ill-formed bytes", "\xff\xfe", "\"\xff\xfe\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(debug_string(c.text), c.want);
    }
}

TEST(Fixed, WritesExactDecimalsAndTheNonFiniteWords) {
    struct Case {
        double value;
        int decimals;
        bool sign;
        const char* want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 90.5 and 0.125 are exact in binary, so they are true ties and go to the even digit: 90 and
    // 0.12. The flag adds a plus to zero, positive numbers and infinity but not to NaN; a minus
    // appears with or without it.
    const Case cases[] = {
        {90.5, 0, false, "90"}, {0.125, 2, false, "0.12"}, {-0.5, 1, true, "-0.5"},
        {0.0, 1, true, "+0.0"}, {1800, 0, false, "1800"},  {std::nan(""), 1, true, "NaN"},
        {inf, 0, false, "inf"}, {-inf, 1, false, "-inf"},  {inf, 2, true, "+inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(fixed(c.value, c.decimals, c.sign), c.want);
    }
}

TEST(DisplayDuration, TakesOneDecimalAndTheLargestUnitThatFits) {
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::nanoseconds duration;
        const char* want;
    };
    // The unit is chosen before rounding, so 999999999 ns stays in milliseconds and shows as
    // 1000.0ms rather than 1.0s. 1.25 ms is a tie and goes to the even digit, 1.2. Seconds are the
    // largest unit, hence 3725.0s.
    const Case cases[] = {
        {12'345ms, "12.3s"},         {1s, "1.0s"},       {850ms, "850.0ms"},
        {999'999'999ns, "1000.0ms"}, {1'250us, "1.2ms"}, {12'340ns, "12.3µs"},
        {999ns, "999.0ns"},          {0ns, "0.0ns"},     {3'725s, "3725.0s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(display_duration(c.duration), c.want);
    }
}

TEST(DisplayDurationExact, KeepsEverySignificantDecimalOfTheLargestUnitThatFits) {
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::nanoseconds duration;
        const char* want;
    };
    // Nothing is rounded and trailing zeros are dropped, along with the point when no decimals
    // remain: 3s, but 850.125ms. The size picks the unit whatever the sign, so -2250 ms reads
    // -2.25s. The smallest nanosecond count has no positive counterpart in 64 signed bits, so
    // simply negating it would overflow.
    const Case cases[] = {
        {12'500ms, "12.5s"},
        {3s, "3s"},
        {850'125us, "850.125ms"},
        {1'000'000'001ns, "1.000000001s"},
        {999'999'999ns, "999.999999ms"},
        {1'500ns, "1.5µs"},
        {1'000ns, "1µs"},
        {999ns, "999ns"},
        {0ns, "0ns"},
        {-2'250ms, "-2.25s"},
        {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(display_duration_exact(c.duration), c.want);
    }
}

} // namespace
} // namespace tavelark::core
