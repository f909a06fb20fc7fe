/*
 * Checks the play history code from raw text to output. A log is cut into lines, each line is
 * parsed into a PlayEntry, and entries are written back as one-line JSON, indented JSON or CSV.
 * Most tests run a table of cases through one function and compare the exact output text, so key
 * order, number forms and line ends are part of what is fixed here. Later tests build on earlier
 * pieces: claiming and exporting are checked on text made from the same sample lines and with the
 * same renderers. The shared sample strings are constants, and tests edit copies of them.
 */
#include "core/history.hpp"

#include "core/text.hpp"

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
    // The stamps sit on calendar edges. 1709164799999 is 1709164799 whole seconds plus 999 ms;
    // rounding instead of dropping the rest would give 29 Feb, which is what the next millisecond
    // gives. 2000 has a leap day because it divides by 400, while 2100 has none, so 1 Mar 2100
    // catches a plain divide-by-four rule. Years past 9999 simply grow a digit.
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
        // The trace puts the case name into a failure message, and EXPECT rather than ASSERT lets
        // the remaining cases run after a mismatch.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(iso_utc(c.stamp_ms), c.want);
    }
}

TEST(CsvField, QuotesOnlyCommaQuoteAndLineBreaks) {
    struct Case {
        const char* input;
        const char* want;
    };
    // A comma, a double quote, a line feed or a carriage return puts the field in quotes, and
    // quotes inside are doubled: say "hi" becomes "say ""hi""". Tabs, semicolons, leading spaces
    // and the empty string pass through bare.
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
    // The header ends in a line feed even with no rows after it.
    EXPECT_EQ(to_csv({}), "started_utc,title,artist,seconds_played,track_seconds,completed,"
                          "difficulty,players,practice,autopilot,source,score,accuracy\n");
}

TEST(ToCsv, WritesOneRowPerRunWithFixedDecimalsAndQuoting) {
    std::vector<PlayEntry> runs;
    runs.push_back(make_run());
    PlayEntry second = make_run();
    // This title needs both rules at once: its comma forces the outer quotes and its own quotes
    // are doubled. The semicolon in the artist must not trigger quoting.
    second.title = "Hello, \"World\"";
    second.artist = "A;B";
    second.track_s = 180.05;
    second.completed = false;
    second.practice = true;
    second.autopilot = true;
    second.players = 2;
    second.accuracy = 0.12345;
    second.played_s = 0.25;
    // Zero is a real stamp and prints as the epoch; it is not treated as a missing time.
    second.started_ms = 0;
    runs.push_back(second);
    PlayEntry odd = make_run();
    // Non-finite figures appear in CSV as the words NaN, inf and -inf, unlike the JSON line, where
    // they turn into null.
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
    // A line feed ends a line rather than separating two, so "a\n" gives one line and not a second
    // empty one, while "\n\nx" keeps its two empty lines. A carriage return goes only when a line
    // feed follows directly: "a\r" at the end of the text keeps it.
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
        // Copied into strings so the comparison does not depend on the element type that
        // split_lines returns.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.want);
    }
}

TEST(IsBlankLine, CountsUnicodeWhiteSpaceAsBlank) {
    EXPECT_TRUE(is_blank_line(""));
    EXPECT_TRUE(is_blank_line(" \t\r\v\f"));
    // Blankness is judged on decoded UTF-8 characters, here one of two bytes and one of three, not
    // on single bytes.
    EXPECT_TRUE(is_blank_line("\xC2\xA0\xE2\x80\x83")); // no-break space, em space
    EXPECT_FALSE(is_blank_line(" x "));
    EXPECT_FALSE(is_blank_line("\xE2\x80\x8B")); // zero-width space is not White_Space
    EXPECT_FALSE(is_blank_line("\xC2"));         // truncated sequence
}

// A line with every key, in writing order: the line form gives it back
// byte for byte.
const std::string full_line =
    R"({"title":"Tab\there \"quoted\" \\ \u0001","artist":"Ünïcödé","difficulty":"expert",)"
    R"("started_ms":1700000000000,"played_s":95.0,"track_s":181.25,"completed":true,"players":2,)"
    R"("practice":false,"autopilot":false,"score":18446744073709551615,"accuracy":0.9512,)"
    R"("source":"library","player":7,"detail":{"best_streak":4294967295,"perfect":1,"great":2,)"
    R"("good":3,"miss":4,"overstrums":5,"mean_offset_ms":-1.5e-7,"hype_activations":6,)"
    R"("phrases_completed":7,"sustains_held":8,"sustains_dropped":9,"failed":false},)"
    R"("co_players":[{"player":9,"score":1,"accuracy":1e16,"detail":{}},{"score":2,)"
    R"("accuracy":0.5,"detail":{"miss":1}}],"chart_hash":"abc","genre":"rock","tap_mode":true,)"
    R"("no_fail":false,"speed_percent":4294967295})";

// Holds the required keys and none of the optional ones. Other tests cut, replace or append pieces
// by searching for exact text such as "score":3, so its spelling and spacing matter to them.
const std::string minimal_line =
    R"({"title":"T","artist":"A","difficulty":"hard","started_ms":5,"played_s":1.5,)"
    R"("completed":false,"players":1,"practice":false,"autopilot":false,"score":3,)"
    R"("accuracy":0.25,"source":"s"})";

TEST(RenderEntry, GivesAFullLineBackByteForByte) {
    const auto entry = parse_entry(full_line);
    // Stops here on a parse error, since the lines below read through entry.
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->title, "Tab\there \"quoted\" \\ \x01");
    EXPECT_EQ(entry->co_players.size(), 2u);
    EXPECT_EQ(entry->detail.mean_offset_ms, -1.5e-7);
    // The score is the largest 64-bit unsigned value, which a detour through double would round
    // up. Explicit false values such as "no_fail" and "failed" must survive while the co-player's
    // empty detail stays {}, so an absent key has to be kept apart from false or zero.
    EXPECT_EQ(render_entry(*entry), full_line);
}

TEST(RenderEntry, WritesDefaultsInTheirPlaces) {
    struct Case {
        const char* name;
        std::string line;
        std::string want;
    };
    // Split where "track_s" belongs, so each expected line can put null between the halves. The
    // second half has no closing brace, which leaves room for each case's own ending.
    const std::string head =
        R"({"title":"T","artist":"A","difficulty":"hard","started_ms":5,"played_s":1.5,)";
    const std::string rest = R"("completed":false,"players":1,"practice":false,"autopilot":)"
                             R"(false,"score":3,"accuracy":0.25,"source":"s")";
    // An absent track_s is written as null and an absent detail as {}, but absent or null genre
    // and an empty co_players list are left out. The unknown key "extra" appears twice and is
    // still accepted, whereas repeating a known key is refused in a later test. An integer 95 is
    // read for a float key and written as 95.0.
    const Case cases[] = {
        {"no player: detail after source, track_s null", minimal_line,
         head + R"("track_s":null,)" + rest + R"(,"detail":{}})"},
        {"player: detail right after it", head + rest + R"(,"player":4})",
         head + R"("track_s":null,)" + rest + R"(,"player":4,"detail":{}})"},
        {"keys in any order, unknown keys and nulls dropped",
         R"({"source":"s","extra":[1,{"x":2}],"accuracy":0.25,"score":3,"autopilot":false,)"
         R"("practice":false,"players":1,"completed":false,"played_s":1.5,"started_ms":5,)"
         R"("difficulty":"hard","artist":"A","title":"T","genre":null,"extra":1,)"
         R"("detail":{"perfect":null,"zzz":true},"co_players":[]})",
         head + R"("track_s":null,)" + rest + R"(,"detail":{}})"},
        {"integer for a float key, float forms",
         R"({"title":"T","artist":"A","difficulty":"hard","started_ms":5,"played_s":95,)"
         R"("track_s":1e300,"completed":false,"players":1,"practice":false,"autopilot":false,)"
         R"("score":3,"accuracy":0.00001,"source":"s"})",
         R"({"title":"T","artist":"A","difficulty":"hard","started_ms":5,"played_s":95.0,)"
         R"("track_s":1e300,"completed":false,"players":1,"practice":false,"autopilot":false,)"
         R"("score":3,"accuracy":0.00001,"source":"s","detail":{}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = parse_entry(c.line);
        // Unlike EXPECT, this ends the whole test at the first line that does not parse.
        ASSERT_TRUE(entry) << entry.error().message();
        EXPECT_EQ(render_entry(*entry), c.want);
    }
}

TEST(RenderEntry, WritesNonFiniteFloatsAsNull) {
    auto entry = parse_entry(minimal_line);
    ASSERT_TRUE(entry);
    // Set on the parsed entry because JSON has no way to write NaN or infinity in the input line.
    entry->played_s = std::numeric_limits<double>::quiet_NaN();
    entry->accuracy = std::numeric_limits<double>::infinity();
    const std::string line = render_entry(*entry);
    EXPECT_NE(line.find(R"("played_s":null,)"), std::string::npos);
    EXPECT_NE(line.find(R"("accuracy":null,)"), std::string::npos);
}

TEST(ParseEntry, RefusesWhatTheLineRulesForbid) {
    // Replaces the first match in a copy of the minimal line. The check must be EXPECT, as ASSERT
    // returns without a value and this lambda returns a string; if the text is absent, replace
    // then throws std::out_of_range. The return type deduces to a string by value, so the local is
    // not handed out by reference.
    const auto with = [](const std::string& from, const std::string& to) {
        std::string line = minimal_line;
        const auto at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return line.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string line;
    };
    // Integer keys go by how the number is written, not by its value: 3.0 and 3e0 are refused
    // although both equal 3. The figure 4294967296 is 2^32, one more than the largest accepted in
    // the full sample line. Null is refused for detail and co_players, although it is dropped
    // quietly for genre.
    const Case cases[] = {
        {"missing source", with(R"(,"source":"s")", "")},
        {"two objects", minimal_line + minimal_line},
        {"negative players", with(R"("players":1)", R"("players":-1)")},
        {"fractional score", with(R"("score":3)", R"("score":3.0)")},
        {"exponent score", with(R"("score":3)", R"("score":3e0)")},
        {"required key null", with(R"("title":"T")", R"("title":null)")},
        {"detail null", with(R"("source":"s")", R"("source":"s","detail":null)")},
        {"co_players null", with(R"("source":"s")", R"("source":"s","co_players":null)")},
        {"duplicate key", with(R"("score":3)", R"("score":3,"score":3)")},
        {"speed above 32 bits",
         with(R"("source":"s")", R"("source":"s","speed_percent":4294967296)")},
        {"detail figure above 32 bits",
         with(R"("source":"s")", R"("source":"s","detail":{"miss":4294967296})")},
        {"co-player without score",
         with(R"("source":"s")", R"("source":"s","co_players":[{"accuracy":1.0}])")},
        {"text after the object", minimal_line + " x"},
        {"not an object", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_entry(c.line));
    }
    // White space after the object is allowed, including a carriage return, while the " x" case
    // above is refused.
    EXPECT_TRUE(parse_entry(minimal_line + " \t\r "));
}

TEST(ParseLog, SkipsBlankAndUnreadableLinesKeepingFileOrder) {
    EXPECT_TRUE(parse_log("").empty());
    EXPECT_TRUE(parse_log("\n  \n\t\r\n").empty());

    std::string second = minimal_line;
    // The length 3 covers the letter and both quotes; the first "T" in the line is the title's
    // value.
    second.replace(second.find(R"("T")"), 3, R"("U")");
    // Dropping the last character removes the closing brace so another key can be added. The text
    // then mixes a blank line, a CRLF end, a broken object, a line of spaces and a last line
    // without an end; two runs should remain.
    const std::string text = "\n" + minimal_line.substr(0, minimal_line.size() - 1) +
                             R"(,"unknown":1})" + "\r\n" + R"({"title":"broken")" + "\n" + "   \n" +
                             second;
    const auto runs = parse_log(text);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].title, "T");
    EXPECT_EQ(runs[1].title, "U");
}

TEST(ClaimUnattributed, CreditsOnlyPlainRunsWithoutAPlayer) {
    const std::string owned = minimal_line.substr(0, minimal_line.size() - 1) + R"(,"player":7})";
    std::string autopilot = minimal_line;
    // 17 is the length of "autopilot":false with its quotes: 11 for the key, 1 for the colon, 5
    // for the value.
    autopilot.replace(autopilot.find(R"("autopilot":false)"), 17, R"("autopilot":true)");
    const std::string plain = minimal_line.substr(0, minimal_line.size() - 1) +
                              R"(,"unknown":true,"co_players":[{"score":1,"accuracy":0.5}]})";
    const std::string broken = R"({"title":)";
    const std::string text =
        owned + "\r\n" + autopilot + "\n\n  \n" + broken + "\n" + plain; // no final line end

    const Claim claim = claim_unattributed(text, 42);
    EXPECT_EQ(claim.claimed, 1u);
    // A claimed run is parsed and rendered anew, so it differs by more than the player: the
    // unknown key is gone, track_s appears as null, and the co-player gains an empty detail.
    const std::string claimed_line =
        R"({"title":"T","artist":"A","difficulty":"hard","started_ms":5,"played_s":1.5,)"
        R"("track_s":null,"completed":false,"players":1,"practice":false,"autopilot":false,)"
        R"("score":3,"accuracy":0.25,"source":"s","player":42,"detail":{},)"
        R"("co_players":[{"score":1,"accuracy":0.5,"detail":{}}]})";
    // Lines that are not claimed keep their own text, even the broken one, and the owned line
    // gains no track_s. Blank lines disappear, CRLF becomes a plain line feed, and the last line
    // gets an end.
    EXPECT_EQ(claim.text, owned + "\n" + autopilot + "\n" + broken + "\n" + claimed_line + "\n");

    const Claim nothing = claim_unattributed("", 42);
    EXPECT_EQ(nothing.claimed, 0u);
    // Empty input stays empty; no line end is added.
    EXPECT_EQ(nothing.text, "");
}

TEST(RenderPretty, LaysOutAnArrayOfRuns) {
    EXPECT_EQ(render_pretty({}), "[]");
    const auto entry = parse_entry(minimal_line);
    ASSERT_TRUE(entry);
    std::vector<PlayEntry> runs{*entry};
    // The co-player has no player number, so that key must be missing from the output rather than
    // null.
    runs[0].co_players.push_back(RunPart{std::nullopt, 1, 0.5, RunDetail{}});
    runs[0].co_players[0].detail.miss = 2;
    // Each level indents by two spaces, an empty object stays on its line as {}, and no line feed
    // follows the closing bracket.
    EXPECT_EQ(render_pretty(runs), R"([
  {
    "title": "T",
    "artist": "A",
    "difficulty": "hard",
    "started_ms": 5,
    "played_s": 1.5,
    "track_s": null,
    "completed": false,
    "players": 1,
    "practice": false,
    "autopilot": false,
    "score": 3,
    "accuracy": 0.25,
    "source": "s",
    "detail": {},
    "co_players": [
      {
        "score": 1,
        "accuracy": 0.5,
        "detail": {
          "miss": 2
        }
      }
    ]
  }
])");
}

TEST(ExportHistory, KeepsTheFilteredRunsInFileOrderInEitherForm) {
    // Goes through render_entry so the export has to parse real log lines, the same way it would
    // read a stored log.
    const auto run_line = [](const char* title, std::uint64_t started_ms, double played_s,
                             bool completed, bool practice, bool autopilot) {
        PlayEntry run = make_run();
        run.title = title;
        run.started_ms = started_ms;
        run.played_s = played_s;
        run.completed = completed;
        run.practice = practice;
        run.autopilot = autopilot;
        return render_entry(run);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Six readable runs, with a blank line, a CRLF end and one broken line between them. The
    // stamps 1000 and 2000 sit exactly on the period bounds used below, and 4.5 seconds sits
    // exactly on the minimum.
    const std::string history =
        run_line("at-from", 1000, 30, true, false, false) + "\n\n" +
        run_line("at-until", 2000, 30, true, false, false) + "\r\n" + R"({"title":)" + "\n" +
        run_line("short", 1500, 4.5, true, false, false) + "\n" +
        run_line("practice", 1500, 30, true, true, false) + "\n" +
        run_line("autopilot", 1500, 30, true, false, true) + "\n" +
        run_line("unfinished", 1500, 30, false, false, false); // no final line end
    struct Case {
        const char* name;
        RunFilter filter;
        std::vector<std::string> want;
    };
    // Each case names only the filter fields it tests and leaves the rest at their defaults, which
    // keep all six runs. With from 1000 and until 2000, the run at 1000 stays and the one at 2000
    // goes; equal bounds therefore keep nothing.
    const Case cases[] = {
        {"no filter keeps every run",
         {},
         {"at-from", "at-until", "short", "practice", "autopilot", "unfinished"}},
        {"the period holds its start but not its end",
         {.from_ms = 1000, .until_ms = 2000},
         {"at-from", "short", "practice", "autopilot", "unfinished"}},
        {"an empty period", {.from_ms = 1500, .until_ms = 1500}, {}},
        {"the minimum is inclusive",
         {.min_seconds = 4.5},
         {"at-from", "at-until", "short", "practice", "autopilot", "unfinished"}},
        {"above the minimum",
         {.min_seconds = 4.6},
         {"at-from", "at-until", "practice", "autopilot", "unfinished"}},
        {"the three flags",
         {.exclude_practice = true, .exclude_autopilot = true, .completed_only = true},
         {"at-from", "at-until", "short"}},
    };
    const std::vector<PlayEntry> all = parse_log(history);
    ASSERT_EQ(all.size(), 6u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PlayEntry> kept;
        std::vector<std::string> titles;
        // Filters by hand with keeps, preserving order, to build the list that both exports must
        // match.
        for (const PlayEntry& run : all) {
            if (keeps(c.filter, run)) {
                kept.push_back(run);
                titles.push_back(run.title);
            }
        }
        EXPECT_EQ(titles, c.want);
        const HistoryExport csv = export_history(history, c.filter, ExportFormat::Csv);
        EXPECT_EQ(csv.text, to_csv(kept));
        // The total counts readable runs before filtering, so it stays 6 even when none is chosen;
        // the broken line is not counted.
        EXPECT_EQ(csv.total, 6u);
        EXPECT_EQ(csv.chosen, c.want.size());
        const HistoryExport json = export_history(history, c.filter, ExportFormat::Json);
        EXPECT_EQ(json.text, render_pretty(kept));
        EXPECT_EQ(json.chosen, c.want.size());
    }
    // A played time that is not a number fails any minimum, even none.
    PlayEntry no_time = make_run();
    no_time.played_s = nan;
    EXPECT_FALSE(keeps({}, no_time));

    const HistoryExport empty = export_history("", {}, ExportFormat::Json);
    EXPECT_EQ(empty.text, "[]");
    EXPECT_EQ(empty.total, 0u);
    // A log of blank lines has no runs, and CSV still yields its header, where JSON gives an empty
    // array.
    EXPECT_EQ(export_history("\n \n", {}, ExportFormat::Csv).text, csv_header);
}

} // namespace
} // namespace tavelark::core
