#include "core/history.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

PlayEntry make_run() {
    PlayEntry run;
    run.title = "Song";
    run.artist = "Band";
    run.difficulty = "hard";
    run.started_ms = 1700000000000;
    run.played_s = 95.27;
    run.completed = true;
    run.players = 1;
    run.score = 123456;
    run.accuracy = 0.95;
    run.source = "library";
    return run;
}

TEST(IsoUtc, WritesUtcDateAndTimeDroppingMilliseconds) {
    struct Case {
        const char* name;
        std::uint64_t stamp_ms;
        const char* want;
    };
    const Case cases[] = {
        {"epoch", 0, "1970-01-01T00:00:00Z"},
        {"known stamp", 1700000000000, "2023-11-14T22:13:20Z"},
        {"leap day 2000", 951782400000, "2000-02-29T00:00:00Z"},
        {"last millisecond of 28 Feb 2024", 1709164799999, "2024-02-28T23:59:59Z"},
        {"leap day 2024 starts", 1709164800000, "2024-02-29T00:00:00Z"},
        {"31 Dec of a leap year", 1704067199000, "2023-12-31T23:59:59Z"},
        {"1 Mar 2100 (no leap day)", 4107542400000, "2100-03-01T00:00:00Z"},
        {"five-digit year", 253402300800000, "10000-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(iso_utc(c.stamp_ms), c.want);
    }
}

TEST(CsvField, QuotesOnlyCommaQuoteAndLineBreaks) {
    struct Case {
        const char* input;
        const char* want;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a, b", "\"a, b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"tab\there", "tab\there"},
        {"semi;colon", "semi;colon"},
        {" leading space", " leading space"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(csv_field(c.input), c.want);
    }
}

TEST(ToCsv, EmptyListGivesTheHeaderAlone) {
    EXPECT_EQ(to_csv({}), "started_utc,title,artist,seconds_played,track_seconds,completed,"
                          "difficulty,players,practice,autopilot,source,score,accuracy\n");
}

TEST(ToCsv, WritesOneRowPerRunWithFixedDecimalsAndQuoting) {
    std::vector<PlayEntry> runs;
    runs.push_back(make_run());
    PlayEntry second = make_run();
    second.title = "Hello, \"World\"";
    second.artist = "A;B";
    second.track_s = 180.05;
    second.completed = false;
    second.practice = true;
    second.autopilot = true;
    second.players = 2;
    second.accuracy = 0.12345;
    second.played_s = 0.25;
    second.started_ms = 0;
    runs.push_back(second);
    PlayEntry odd = make_run();
    odd.played_s = std::numeric_limits<double>::quiet_NaN();
    odd.track_s = std::numeric_limits<double>::infinity();
    odd.accuracy = -std::numeric_limits<double>::infinity();
    runs.push_back(odd);

    const std::string csv = to_csv(runs);
    const std::string header = "started_utc,title,artist,seconds_played,track_seconds,completed,"
                               "difficulty,players,practice,autopilot,source,score,accuracy\n";
    EXPECT_EQ(csv, header +
                       "2023-11-14T22:13:20Z,Song,Band,95.3,,true,hard,1,false,false,library,"
                       "123456,0.9500\n"
                       // 180.05 is stored just above its half; 0.25 is a half and goes to even.
                       "1970-01-01T00:00:00Z,\"Hello, \"\"World\"\"\",A;B,0.2,180.1,false,hard,2,"
                       "true,true,library,123456,0.1235\n"
                       "2023-11-14T22:13:20Z,Song,Band,NaN,inf,true,hard,1,false,false,library,"
                       "123456,-inf\n");
}

TEST(SplitLines, CutsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"one line without end", "a", {"a"}},
        {"one line with end", "a\n", {"a"}},
        {"crlf", "a\r\nb\r\n", {"a", "b"}},
        {"lone cr stays", "a\rb\n", {"a\rb"}},
        {"blank lines kept", "\n\nx", {"", "", "x"}},
        {"cr at the very end stays", "a\r", {"a\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = split_lines(c.text);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.want);
    }
}

TEST(IsBlankLine, CountsUnicodeWhiteSpaceAsBlank) {
    EXPECT_TRUE(is_blank_line(""));
    EXPECT_TRUE(is_blank_line(" \t\r\v\f"));
    EXPECT_TRUE(is_blank_line("\xC2\xA0\xE2\x80\x83")); // no-break space, em space
    EXPECT_FALSE(is_blank_line(" x "));
    EXPECT_FALSE(is_blank_line("\xE2\x80\x8B")); // zero-width space is not White_Space
    EXPECT_FALSE(is_blank_line("\xC2"));         // truncated sequence
}

} // namespace
} // namespace tavelark::core
