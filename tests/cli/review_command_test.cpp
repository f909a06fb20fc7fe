// The review command through the built program, with HOME in a temporary
// folder: charts and log folders made by the test, the report's lines, the
// directives file and the statuses. Expected figures are worked out from
// the review's rules: bars of 240 / bpm seconds from the offset, sections
// of four bars, at least 6 judged notes and 3 used sessions.

#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "support/chart_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

/// A chart of "Song" by "Band" whose `difficulty` notes lie at `times`.
std::string chart_text(double bpm, double offset_s, const std::vector<double>& times,
                       const std::string& difficulty = "medium") {
    // The second value of a note cycles through 0 to 3, so five notes get 0, 1, 2, 3, 0. No
    // expected figure in these tests is worked out from it.
    std::vector<ChartNote> notes;
    for (std::size_t i = 0; i < times.size(); ++i) {
        notes.push_back({times[i], static_cast<int>(i % 4)});
    }
    // One difficulty is written per chart. That lets the same helper build a chart without a
    // medium track, which the refusal test needs.
    return chart_json({.title = "Song",
                       .artist = "Band",
                       .bpm = bpm,
                       .offset_s = offset_s,
                       .charts = {{.difficulty = difficulty, .notes = notes}}});
}

// Hashes the chart with the program's own loader and hash function, so no test pins a literal hash
// value. The chart file must already be on disk.
std::string hash_of(const fs::path& chart) {
    const auto loaded = chart::load_chart_file(chart);
    EXPECT_TRUE(loaded) << loaded.error().message();
    // EXPECT_TRUE does not stop the function, so a chart that fails to load must not be
    // dereferenced here. The empty string lets the caller go on with the failure already recorded.
    return loaded ? chart::chart_hash(*loaded) : std::string();
}

/// One session log: the header line, then `lines` as given. Each log of a
/// folder starts at its own millisecond, as each play does.
struct Log {
    // The tables fill this struct by position, as in `{hits({0, 1}), false, true}` for an
    // autopilot log. Reordering the two flags would still compile and would swap their meaning in
    // those rows.
    std::vector<std::string> lines;
    // Puts a foreign hash in the header. A log that is both stale and autopilot is counted as
    // stale: two such logs, one also on autopilot, are expected as `2 stale` and `0 autopilot
    // excluded`.
    bool stale = false;
    bool autopilot = false;
    std::string difficulty = "medium";
    // The note count the header claims. With 2 here and two judged lines the session is expected
    // to be complete. At the default 0 the sessions of these tests are reported as not complete.
    std::uint64_t notes_total = 0;
};

// `started_ms` must differ between the logs of one folder, so the fixture passes the log's index
// plus one. The default is for tests that write a single log by hand.
std::string log_text(const Log& log, const std::string& hash, std::size_t started_ms = 1) {
    // Doubled braces are fmt's escape for a literal brace. The raw strings join without a newline,
    // which keeps the header on one line as the line-based log format needs.
    std::string text = fmt::format(
        R"({{"player":1,"title":"Song","artist":"Band","difficulty":"{}","started_ms":{},)"
        R"("autopilot":{},"chart_hash":"{}","schema":1,"generator":"g","notes_total":{}}})",
        log.difficulty, started_ms, log.autopilot, log.stale ? "0123456789abcdef" : hash,
        log.notes_total);
    // The newline goes before each line because the header ends without one. The return adds the
    // last, so a log without lines is still a whole header line.
    for (const std::string& line : log.lines) {
        text += "\n" + line;
    }
    return text + "\n";
}

// `i` is the index of the note in the chart's time order, not a bar or a time. It may lie past the
// last note, as in the completeness case.
std::string hit(int i, double off_ms = 0.0) {
    return fmt::format(R"({{"i":{},"j":"perfect","off_ms":{}}})", i, off_ms);
}
std::string miss(int i) {
    return fmt::format(R"({{"i":{},"j":"miss"}})", i);
}
// `i` is the index of the note that carries the sustain, and this decides the section it is
// counted in. A false `done` is a dropped sustain.
std::string sustain(int i, bool done) {
    return fmt::format(R"({{"s":{},"done":{}}})", i, done);
}
// All the hits get the same offset. A spread above zero therefore needs two calls put together by
// `join`, such as +46 ms for one note and -46 ms for the next.
std::vector<std::string> hits(std::initializer_list<int> notes, double off_ms = 0.0) {
    std::vector<std::string> lines;
    for (const int i : notes) {
        lines.push_back(hit(i, off_ms));
    }
    return lines;
}
// `a` is taken by value and grown in place, so the caller's list is untouched. Lines keep their
// order, which matters for ratings, where the last one of a session counts.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// A song folder `song/` with the chart and a log folder `logs/`, and a
/// HOME of its own, under one temporary folder.
class ReviewFixture {
public:
    // The order of steps matters: the chart is written first because its hash is read back from
    // the file, and the logs come last because their headers carry that hash.
    ReviewFixture(const std::string& chart, const std::vector<Log>& logs) {
        fs::create_directories(dir_ / "home");
        write_file(chart_path(), chart);
        // With an empty `logs` list no file is written below, so the folder has to be made here to
        // exist at all.
        fs::create_directories(logs_path());
        const std::string hash = hash_of(chart_path());
        for (std::size_t i = 0; i < logs.size(); ++i) {
            // Files are named s0.jsonl, s1.jsonl and so on, while their start times count from 1.
            // The first log has `started_ms` 1, the second 2.
            write_file(logs_path() / fmt::format("s{}.jsonl", i), log_text(logs[i], hash, i + 1));
        }
    }
    [[nodiscard]] fs::path chart_path() const { return dir_ / "song" / "chart.json"; }
    [[nodiscard]] fs::path logs_path() const { return dir_ / "logs"; }
    [[nodiscard]] fs::path path(const std::string& name) const { return dir_ / name; }
    /// The game's data folder under this fixture's HOME.
    [[nodiscard]] fs::path data_dir() const {
        // The macOS place for application data. The tests put the store at `telemetry.db` and the
        // game's own logs at `telemetry/` below it.
        return dir_ / "home/Library/Application Support/tavelark";
    }

    /// `review <chart> --telemetry-dir <logs>` and `extra`.
    [[nodiscard]] ProcessResult run(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"review", chart_path().string(), "--telemetry-dir",
                                      logs_path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_raw(args);
    }
    [[nodiscard]] ProcessResult run_raw(const std::vector<std::string>& args) const {
        ProcessOptions options;
        // Points the program at the fixture's empty home, so that neither the developer's real
        // store nor real logs can reach a test.
        options.env["HOME"] = (dir_ / "home").string();
        // A relative path given to the program lands in the temporary folder. This is why
        // `unwritten.json` on the command line and `path("unwritten.json")` name the same file.
        options.cwd = dir_.path().string();
        // Ends a review that hangs. The FIFO test leans on it: a review that opened the pipe and
        // waited for a writer would run into this limit and fail the check below.
        options.deadline_s = 60.0;
        auto r = run_cli(args, options);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

private:
    TempDir dir_;
};

// Splits at newlines without making an empty last line: "a\n\nb\n" gives "a", "" and "b". Blank
// lines inside the report are kept, so fixed indexes can count them. Empty text gives an empty
// vector, so callers check the size before they use `back()` or an index.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // When no newline is left, `end` is npos and the count is huge. `substr` cuts it at the
        // end of the text, so an unfinished last line is kept whole.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The spacing is part of the expectation, since tests compare this line whole. A change of column
// width in the report has to be made here and in the expected rows.
const std::string header_line =
    "bars      time          judged   acc     mean     spread  sustains  overstrums";

// At 120 BPM a bar is 240 / 120 = 2 s and a section 8 s, hence the `0.0-8.0` rows. With an offset
// of 5 s the first section is 5.0-13.0, and a note at 1.0 s, before it, is still put there. The
// row names bars `0-4` with the end excluded.
TEST(ReviewCommand, MeasuresSectionsAndDrawsDirectivesByTheRules) {
    // Eight notes half a second apart at 120 BPM: all in bars 0-3 (section 0).
    const std::vector<double> eight{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
    // One row is one chart, its logs and the report they must give. Cases come in pairs around a
    // limit: 6 judged notes against 5, a spread of 45 ms against 46 ms, 1 dropped sustain of 2
    // against 1 of 1.
    struct Case {
        std::string name;
        // The tempo cases place their second note where a missing clamp would show. At 10 BPM
        // taken as 20, bars last 12 s and sections 48 s, so 50.0 s is in bars 4-8; unclamped,
        // sections of 96 s would put it in bars 0-4. At 1000 taken as 400, sections last 2.4 s and
        // 2.5 s is in bars 4-8; unclamped, 0.96 s sections would put it in bars 8-12.
        std::string chart;
        // Figures add up over the used sessions. One hit and five misses spread over three logs
        // give 6 judged notes and 1 / 6 = 16.7%. Six hits and two misses give 6 / 8 = 75.0%, which
        // must not count as low.
        std::vector<Log> logs;
        // Extra arguments after `review <chart> --telemetry-dir <logs>`, not a whole command line
        // as in the refusal test.
        std::vector<std::string> args;
        // The sustains column is dropped / total, so `1/2` is one dropped of two. The spread
        // divides by the number of hits: six hits at +45 and -45 ms have mean 0 and give exactly
        // 45.0, while dividing by five would give about 49.3.
        std::vector<std::string> want; ///< lines that must all be in the report
        // Carries the verdict of the case: a directive, or the reason there is none. The two
        // endings without directives differ: `no observations` when no session is used, `no
        // directives` when sessions were used but nothing was drawn from them.
        std::string last;              ///< the report's last line
    };
    // Some rows test a rule by what is left out. In the player's notes the first session rates 1
    // and then 3, so the mean is (3 + 4) / 2 = 3.5 over 2 ratings, and the verdicts better, same
    // and worse come out as 1 better / 2 worse. In the expert row the option's capital is
    // accepted, but a log whose own difficulty reads `Expert` appears in none of the three session
    // counts.
    const std::vector<Case> cases = {
        {"tempo 10 counts as 20: bars of 12 s",
         chart_text(10.0, 0.0, {0.0, 50.0}),
         {{hits({1})}, {hits({1})}, {hits({1})}},
         {},
         {"  4-8      48.0-96.0  s      3  100.0%    +0.0ms    0.0ms    0/0       0"},
         "no directives (3 sessions of this version; 3 required)."},
        {"tempo 1000 counts as 400: bars of 0.6 s",
         chart_text(1000.0, 0.0, {0.0, 2.5}),
         {{hits({1})}, {hits({1})}, {hits({1})}},
         {},
         {"  4-8       2.4-4.8   s      3  100.0%    +0.0ms    0.0ms    0/0       0"},
         "no directives (3 sessions of this version; 3 required)."},
        {"a note before the offset is in bar 0",
         chart_text(120.0, 5.0, {1.0}),
         {{hits({0}, 2.5)}, {hits({0}, 2.5)}, {hits({0}, 2.5)}},
         {},
         {"  0-4       5.0-13.0  s      3  100.0%    +2.5ms    0.0ms    0/0       0"},
         "no directives (3 sessions of this version; 3 required)."},
        {"a line past the last note counts only for completeness",
         chart_text(120.0, 0.0, {0.0}),
         {{{hit(0), hit(5)}, false, false, "medium", 2}},
         {"--min-sessions", "1"},
         {"sessions: 1 used (1 complete), 0 stale (other chart version), 0 autopilot excluded",
          "  0-4       0.0-8.0   s      1  100.0%    +0.0ms    0.0ms    0/0       0"},
         "no directives (1 sessions of this version; 1 required)."},
        {"a section with 6 judged notes is judged",
         chart_text(120.0, 0.0, eight),
         {{{hit(0), miss(1)}}, {{miss(2), miss(3)}}, {{miss(4), miss(5)}}},
         {},
         {"  0-4       0.0-8.0   s      6   16.7%    +0.0ms    0.0ms    0/0       0"},
         "directive: low_accuracy at bars 0-4 — recommend [\"reduce_density\", "
         "\"simplify_movement\"] (acc 16.7%, spread 0.0 ms, 3 sessions)"},
        {"a section with 5 judged notes is not",
         chart_text(120.0, 0.0, eight),
         {{{hit(0), miss(1)}}, {{miss(2), miss(3)}}, {{miss(4)}}},
         {},
         {"  0-4       0.0-8.0   s      5   20.0%    +0.0ms    0.0ms    0/0       0"},
         "no directives (3 sessions of this version; 3 required)."},
        {"accuracy of exactly 0.75 is not low",
         chart_text(120.0, 0.0, eight),
         {{hits({0, 1})}, {hits({2, 3})}, {join(hits({4, 5}), {miss(6), miss(7)})}},
         {},
         {"  0-4       0.0-8.0   s      8   75.0%    +0.0ms    0.0ms    0/0       0"},
         "no directives (3 sessions of this version; 3 required)."},
        {"2 sustains with 1 dropped are dropped sustains",
         chart_text(120.0, 0.0, eight),
         {{join(hits({0, 1}), {sustain(0, true)})},
          {join(hits({2, 3}), {sustain(1, false)})},
          {hits({4, 5})}},
         {},
         {"  0-4       0.0-8.0   s      6  100.0%    +0.0ms    0.0ms    1/2       0"},
         "directive: dropped_sustains at bars 0-4 — recommend [\"revisit_sustains\"] (acc "
         "100.0%, spread 0.0 ms, 3 sessions)"},
        {"1 dropped out of 1 is not, and the perfect play is trivially mastered",
         chart_text(120.0, 0.0, eight),
         {{join(hits({0, 1}), {sustain(1, false)})}, {hits({2, 3})}, {hits({4, 5})}},
         {},
         {"  0-4       0.0-8.0   s      6  100.0%    +0.0ms    0.0ms    1/1       0"},
         "directive: trivially_mastered at whole chart — recommend [\"raise_challenge\"] (acc "
         "100.0%, spread 0.0 ms, 3 sessions)"},
        {"a spread of exactly 45 ms is not sloppy",
         chart_text(120.0, 0.0, eight),
         {{join(hits({0}, 45.0), hits({1}, -45.0))},
          {join(hits({2}, 45.0), hits({3}, -45.0))},
          {join(hits({4}, 45.0), hits({5}, -45.0))}},
         {},
         {"  0-4       0.0-8.0   s      6  100.0%    +0.0ms   45.0ms    0/0       0"},
         "no directives (3 sessions of this version; 3 required)."},
        {"a spread of 46 ms is sloppy",
         chart_text(120.0, 0.0, eight),
         {{join(hits({0}, 46.0), hits({1}, -46.0))},
          {join(hits({2}, 46.0), hits({3}, -46.0))},
          {join(hits({4}, 46.0), hits({5}, -46.0))}},
         {},
         {"  0-4       0.0-8.0   s      6  100.0%    +0.0ms   46.0ms    0/0       0"},
         "directive: sloppy_timing at bars 0-4 — recommend [\"steady_the_rhythm\", "
         "\"simplify_movement\"] (acc 100.0%, spread 46.0 ms, 3 sessions)"},
        {"fewer used sessions than required: the table, then no directives",
         chart_text(120.0, 0.0, eight),
         {{hits({0, 1, 2})}, {{miss(3), miss(4), miss(5)}}},
         {"--directives", "unwritten.json"},
         {header_line, "  0-4       0.0-8.0   s      6   50.0%    +0.0ms    0.0ms    0/0       0"},
         "no directives (2 sessions of this version; 3 required)."},
        {"only other versions' sessions: no observations",
         chart_text(120.0, 0.0, eight),
         {{hits({0, 1, 2}), true, false, "medium", 3}, {hits({0}), true, true}},
         {"--directives", "unwritten.json"},
         {"sessions: 0 used (1 complete), 2 stale (other chart version), 0 autopilot excluded"},
         "no observations for this chart version yet."},
        {"autopilot sessions are left out",
         chart_text(120.0, 0.0, eight),
         {{hits({0, 1}), false, true}, {hits({2, 3}), false, true}, {hits({4, 5}), false, true}},
         {},
         {"sessions: 0 used (0 complete), 0 stale (other chart version), 3 autopilot excluded"},
         "no observations for this chart version yet."},
        {"--include-autopilot counts them",
         chart_text(120.0, 0.0, eight),
         {{hits({0, 1}), false, true}, {hits({2, 3}), false, true}, {hits({4, 5}), false, true}},
         {"--include-autopilot"},
         {"sessions: 3 used (0 complete), 0 stale (other chart version), 0 autopilot excluded"},
         "directive: trivially_mastered at whole chart — recommend [\"raise_challenge\"] (acc "
         "100.0%, spread 0.0 ms, 3 sessions)"},
        {"the player's notes: each session's last rating and verdict, every comment",
         chart_text(120.0, 0.0, eight),
         {{{hit(0), R"({"fun":1})", R"({"fun":3})", R"({"versus":"better","parent":"p"})"}},
          {{hit(1), R"({"fun":4})", R"({"versus":"same","parent":"p"})",
            R"({"comment":"too fast"})"}},
          {{hit(2), R"({"versus":"worse","parent":"p"})", R"({"comment":"fun chorus"})"}}},
         {},
         {"fun: 3.5/5 over 2 rating(s)", "versus parent version: 1 better / 2 worse",
          "what the player said:", "  “too fast”", "  “fun chorus”"},
         "no directives (3 sessions of this version; 3 required)."},
        {"--difficulty Expert matches logs of \"expert\" only",
         chart_text(120.0, 0.0, eight, "expert"),
         {{hits({0, 1}), false, false, "expert"},
          {hits({2, 3}), false, false, "Expert"},
          {hits({4, 5}), false, false, "expert"}},
         {"--difficulty", "Expert", "--min-sessions", "2"},
         {"sessions: 2 used (0 complete), 0 stale (other chart version), 0 autopilot excluded",
          "  0-4       0.0-8.0   s      4  100.0%    +0.0ms    0.0ms    0/0       0"},
         "no directives (2 sessions of this version; 2 required)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case gives a new temporary folder and HOME, so no log or file is left
        // over from the case before.
        const ReviewFixture fixture(c.chart, c.logs);
        const auto r = fixture.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const auto lines = lines_of(r.out);
        // Guards the indexes and `back()` below. The shortest report here has four lines:
        // evidence, review, sessions and `no observations`.
        ASSERT_GE(lines.size(), 3U) << r.out;
        EXPECT_EQ(lines[0], "evidence: " + fixture.logs_path().string());
        // Stops before the difficulty and the hash because one case reviews an expert chart. The
        // whole line is compared in the next test.
        EXPECT_TRUE(lines[1].starts_with("review: \"Song\" — Band <")) << lines[1];
        // Looks for equal lines, not substrings, so column spacing counts. The order of the lines
        // is not checked here.
        for (const std::string& want : c.want) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
                << want << "\nnot in\n"
                << r.out;
        }
        EXPECT_EQ(lines.back(), c.last) << r.out;
        // Matters for the two rows that pass `--directives unwritten.json`: with too few sessions,
        // or none used, the file must not be created.
        EXPECT_FALSE(fs::exists(fixture.path("unwritten.json")));
    }
}

TEST(ReviewCommand, WholeChartAtExactlyTheMasteredLimitsWritesTheDirectivesFile) {
    // 398 hits alternating +15 and -15 ms (mean 0, spread exactly 15) and
    // 2 misses: accuracy 398 / 400 = 0.995, both limits met exactly.
    std::vector<std::string> first;
    // Half the offsets in each list are positive, 100 of 200 and 99 of 198, so the mean is exactly
    // zero. An odd count would move the mean and push the spread off 15.
    std::vector<std::string> second;
    for (int k = 0; k < 200; ++k) {
        first.push_back(hit(0, k % 2 == 0 ? 15.0 : -15.0));
    }
    for (int k = 0; k < 198; ++k) {
        second.push_back(hit(1, k % 2 == 0 ? 15.0 : -15.0));
    }
    // The chart has two notes, yet 400 judgements are counted: repeated lines for one note in one
    // log each count. The third log brings the two misses and also the third session that a
    // directive needs.
    const ReviewFixture fixture(chart_text(120.0, 0.0, {0.0, 1.0}),
                                {{first}, {second}, {{miss(0), miss(1)}}});
    const std::string out = fixture.path("directives.json").string();
    const auto r = fixture.run({"--directives", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Taken after the run, so it also shows that the review left the chart's hash as the logs were
    // written with.
    const std::string hash = hash_of(fixture.chart_path());
    // The full output is compared here, blank lines included, which the table test leaves open.
    // The confirmation comes after the directive and repeats the path as it was given.
    EXPECT_EQ(r.out,
              "evidence: " + fixture.logs_path().string() + "\n" +
                  "review: \"Song\" — Band <medium>  chart " + hash + "\n" +
                  "sessions: 3 used (0 complete), 0 stale (other chart version), 0 "
                  "autopilot excluded\n"
                  "\n" +
                  header_line +
                  "\n"
                  "  0-4       0.0-8.0   s    400   99.5%    +0.0ms   15.0ms    0/0       0\n"
                  "\n"
                  "directive: trivially_mastered at whole chart — recommend "
                  "[\"raise_challenge\"] (acc 99.5%, spread 15.0 ms, 3 sessions)\n"
                  "directives written to " +
                  out + "\n");
    // A directive for the whole chart has neither `bars` nor `dropped_sustains`. The accuracy is a
    // fraction, 0.995, where the report prints 99.5%, and the file ends at the bracket without a
    // newline.
    EXPECT_EQ(read_file(out), "[\n"
                              "  {\n"
                              "    \"title\": \"Song\",\n"
                              "    \"artist\": \"Band\",\n"
                              "    \"difficulty\": \"medium\",\n"
                              "    \"chart_hash\": \"" +
                                  hash +
                                  "\",\n"
                                  "    \"problem\": \"trivially_mastered\",\n"
                                  "    \"evidence\": {\n"
                                  "      \"sessions\": 3,\n"
                                  "      \"accuracy\": 0.995,\n"
                                  "      \"stddev_ms\": 15.0\n"
                                  "    },\n"
                                  "    \"recommend\": [\n"
                                  "      \"raise_challenge\"\n"
                                  "    ],\n"
                                  "    \"constraints\": [\n"
                                  "      \"preserve_musical_identity\",\n"
                                  "      \"stay_playable\"\n"
                                  "    ]\n"
                                  "  }\n"
                                  "]");
}

TEST(ReviewCommand, OneDirectivePerRowInRuleOrderWrittenByteForByte) {
    // Section 0 (notes 0-3, bars 0-3) has low accuracy and dropped
    // sustains: only low accuracy. Section 1 (notes 4-7 at 8-11.5 s, bars
    // 4-7) has dropped sustains and a 50 ms spread: only dropped sustains.
    const ReviewFixture fixture(
        chart_text(120.0, 0.0, {0.0, 1.0, 2.0, 3.0, 8.0, 9.0, 10.0, 11.5}),
        {
            {{hit(0), miss(1), sustain(0, false), hit(4, 50.0), hit(5, -50.0), sustain(4, false)}},
            {{miss(2), miss(3), sustain(1, false), hit(6, 50.0), hit(7, -50.0), sustain(5, true)}},
            {{miss(0),
              miss(1),
              hit(4, 50.0),
              hit(5, -50.0),
              {R"({"o":2,"near":6})"},
              {R"({"o":1})"}}},
        });
    const std::string out = fixture.path("directives.json").string();
    const auto r = fixture.run({"--directives", out});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // The indexes below count blank lines: 0 to 2 are evidence, review and sessions, 3 is blank, 4
    // the header, 5 and 6 the rows, 7 blank, 8 and 9 the directives.
    ASSERT_GE(lines.size(), 10U) << r.out;
    EXPECT_EQ(lines[4], header_line);
    // Judged are notes 0 and 1, then 2 and 3, then 0 and 1 again: one hit in six. Both sustains
    // were dropped, which would be a directive of its own if low accuracy did not come first.
    EXPECT_EQ(lines[5], "  0-4       0.0-8.0   s      6   16.7%    +0.0ms    0.0ms    2/2       0");
    // The one overstrum is the line with `"near":6`, as note 6 lies in this section. Its `"o":2`
    // is not an amount, and the line without `near` is counted in neither row.
    EXPECT_EQ(lines[6], "  4-8       8.0-16.0  s      6  100.0%    +0.0ms   50.0ms    1/2       1");
    EXPECT_EQ(lines[8], "directive: low_accuracy at bars 0-4 — recommend [\"reduce_density\", "
                        "\"simplify_movement\"] (acc 16.7%, spread 0.0 ms, 3 sessions)");
    EXPECT_EQ(lines[9], "directive: dropped_sustains at bars 4-8 — recommend "
                        "[\"revisit_sustains\"] (acc 100.0%, spread 50.0 ms, 3 sessions)");
    EXPECT_EQ(lines.back(), "directives written to " + out);
    const std::string hash = hash_of(fixture.chart_path());
    const std::string name = "    \"title\": \"Song\",\n"
                             "    \"artist\": \"Band\",\n"
                             "    \"difficulty\": \"medium\",\n"
                             "    \"chart_hash\": \"" +
                             hash + "\",\n";
    const std::string constraints = "    \"constraints\": [\n"
                                    "      \"preserve_musical_identity\",\n"
                                    "      \"stay_playable\"\n"
                                    "    ]\n";
    // `bars` excludes its end, so [0, 4] is bars 0 to 3. `dropped_sustains` is written total
    // first: the row's `1/2` becomes [2, 1] here. The accuracy 1 / 6 keeps its full digits, where
    // the report rounds to 16.7%.
    EXPECT_EQ(read_file(out), "[\n  {\n" + name +
                                  "    \"bars\": [\n      0,\n      4\n    ],\n"
                                  "    \"problem\": \"low_accuracy\",\n"
                                  "    \"evidence\": {\n"
                                  "      \"sessions\": 3,\n"
                                  "      \"accuracy\": 0.16666666666666666,\n"
                                  "      \"stddev_ms\": 0.0,\n"
                                  "      \"dropped_sustains\": [\n        2,\n        2\n      ]\n"
                                  "    },\n"
                                  "    \"recommend\": [\n"
                                  "      \"reduce_density\",\n"
                                  "      \"simplify_movement\"\n"
                                  "    ],\n" +
                                  constraints + "  },\n  {\n" + name +
                                  "    \"bars\": [\n      4,\n      8\n    ],\n"
                                  "    \"problem\": \"dropped_sustains\",\n"
                                  "    \"evidence\": {\n"
                                  "      \"sessions\": 3,\n"
                                  "      \"accuracy\": 1.0,\n"
                                  "      \"stddev_ms\": 50.0,\n"
                                  "      \"dropped_sustains\": [\n        2,\n        1\n      ]\n"
                                  "    },\n"
                                  "    \"recommend\": [\n"
                                  "      \"revisit_sustains\"\n"
                                  "    ],\n" +
                                  constraints + "  }\n]");
}

// Checks which refusal wins when several apply. The chart is read and parsed before the difficulty
// is looked at, so a missing or broken chart is reported even with `--difficulty nope`. Status 1
// stands for a chart that was read but cannot be used, and 2 for an unreadable path or a bad
// argument.
TEST(ReviewCommand, RefusesWhatItCannotReview) {
    TempDir dir;
    // Must be on disk before the table is built, because the row for the empty log folder hashes
    // this file.
    write_file(dir / "song/chart.json", chart_text(120.0, 0.0, {0.0}));
    write_file(dir / "song/hard.json", chart_text(120.0, 0.0, {0.0}, "hard"));
    // Cut off in the middle of the object, so it fails in the JSON parser and not in a later check
    // of the chart's fields.
    write_file(dir / "song/broken.json", "{\"format_version\": 1,");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "empty");
    const std::string chart = (dir / "song/chart.json").string();
    const std::string broken = (dir / "song/broken.json").string();
    const std::string missing = (dir / "song/missing.json").string();
    struct Case {
        std::string name;
        // The whole command line after the program's name, since some rows give no log folder at
        // all.
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; ///< the start of standard error
    };
    const std::vector<Case> cases = {
        {"missing chart",
         {"review", missing, "--difficulty", "nope"},
         2,
         "",
         "cannot read `" + missing + "`: No such file or directory (os error 2)\n"},
        {"not JSON", {"review", broken}, 1, "", "`" + broken + "` is not a chart: "},
        {"not JSON, with a bad difficulty",
         {"review", broken, "--difficulty", "nope"},
         1,
         "",
         "`" + broken + "` is not a chart: "},
        {"unknown difficulty",
         {"review", chart, "--difficulty", "3"},
         2,
         "",
         "unknown difficulty `3` (easy/medium/hard/expert)\n"},
        {"no medium chart",
         {"review", (dir / "song/hard.json").string()},
         1,
         "",
         "chart has no playable medium track: chart has no `Medium` difficulty\n"},
        {"a log folder that does not exist",
         {"review", chart, "--telemetry-dir", "/nonexist"},
         2,
         "",
         "cannot read `/nonexist`: No such file or directory (os error 2)\n"
         "(no sessions recorded yet? play the song first)\n"},
        {"an empty log folder",
         {"review", chart, "--telemetry-dir", (dir / "empty").string()},
         0,
         "evidence: " + (dir / "empty").string() + "\nreview: \"Song\" — Band <medium>  chart " +
             hash_of(dir / "song/chart.json") +
             "\nsessions: 0 used (0 complete), 0 stale (other chart version), 0 autopilot "
             "excluded\nno observations for this chart version yet.\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.env["HOME"] = (dir / "home").string();
        const auto r = run_cli(c.args, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // An expectation that ends in a newline is a full message and must match exactly. One that
        // does not, such as `is not a chart: `, leaves the parser's own wording open.
        if (c.err.ends_with('\n')) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// Every target is tried with and without a directive to write. The refusal belongs to the writing:
// with too few sessions nothing is written, so the same target gives status 0 and no error.
TEST(ReviewCommand, NeverWritesTheDirectivesOverAChartFileOfTheSong) {
    const std::vector<double> eight{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
    // Three sessions of two hits make 6 judged notes at 100.0% with no spread, just enough for the
    // whole-chart directive.
    const std::vector<Log> mastered{{hits({0, 1})}, {hits({2, 3})}, {hits({4, 5})}};
    // One session is below the required three, so no directive can come out whatever its hits are.
    const std::vector<Log> too_few{{hits({0, 1})}};
    struct Case {
        std::string name;
        std::string target; ///< inside the song folder
    };
    const Case cases[] = {
        {"the chart itself", "chart.json"},
        {"another version", "chart.v2.json"},
        {"the pointer", "chart-active.json"},
        {"a link to the chart", "link.json"},
    };
    for (const Case& c : cases) {
        for (const bool has_directive : {true, false}) {
            SCOPED_TRACE(c.name + (has_directive ? ", with a directive" : ", without"));
            const ReviewFixture fixture(chart_text(120.0, 0.0, eight),
                                        has_directive ? mastered : too_few);
            const fs::path song = fixture.chart_path().parent_path();
            write_file(song / "chart.v2.json", "{\"version\": 2}");
            write_file(song / "chart-active.json", "{\"active\": \"chart.json\"}");
            // The link's target is relative and resolves inside the song folder. Its own name is
            // not that of a chart, so a check by name alone would miss it.
            fs::create_symlink("chart.json", song / "link.json");
            // For the link this reads the chart behind it, so the comparison after the run covers
            // the file that a write through the link would change.
            const std::string before = read_file(song / c.target);
            const std::string target = (song / c.target).string();
            const auto r = fixture.run({"--directives", target});
            const auto lines = lines_of(r.out);
            ASSERT_FALSE(lines.empty());
            if (has_directive) {
                EXPECT_EQ(r.status, 2);
                // The report is printed in full before the write is refused. Its last line is then
                // the directive, without the `directives written to` line.
                EXPECT_TRUE(lines.back().starts_with("directive: trivially_mastered")) << r.out;
                EXPECT_EQ(r.err, "cannot write `" + target + "`: it is a chart file of the song\n");
            } else {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(lines.back(), "no directives (1 sessions of this version; 3 required).");
                EXPECT_EQ(r.err, "");
            }
            EXPECT_EQ(read_file(song / c.target), before);
            // Equal contents would not show a link replaced by a plain file with the same text, so
            // the link itself is checked too.
            EXPECT_TRUE(fs::is_symlink(song / "link.json"));
        }
    }
}

// A bare `chart.json` has an empty parent path, so the song folder has to be taken from the
// working folder. Without that, `chart.v2.json` beside it would not be recognised and would be
// overwritten.
TEST(ReviewCommand, ProtectsTheWorkingFoldersChartsForABareChartName) {
    const std::vector<double> eight{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
    const ReviewFixture fixture(chart_text(120.0, 0.0, eight),
                                {{hits({0, 1})}, {hits({2, 3})}, {hits({4, 5})}});
    const fs::path song = fixture.chart_path().parent_path();
    write_file(song / "chart.v2.json", "{\"version\": 2}");
    ProcessOptions options;
    options.env["HOME"] = fixture.path("home").string();
    // `run` would start in the temporary folder and pass the chart's full path, so this test sets
    // up its own process to start inside the song folder.
    options.cwd = song.string();
    options.deadline_s = 60.0;
    const auto r = run_cli({"review", "chart.json", "--telemetry-dir", fixture.logs_path().string(),
                            "--directives", "chart.v2.json"},
                           options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot write `chart.v2.json`: it is a chart file of the song\n");
    EXPECT_EQ(read_file(song / "chart.v2.json"), "{\"version\": 2}");
}

TEST(ReviewCommand, ReportsADirectivesFileItCannotWrite) {
    const std::vector<double> eight{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
    const ReviewFixture fixture(chart_text(120.0, 0.0, eight),
                                {{hits({0, 1})}, {hits({2, 3})}, {hits({4, 5})}});
    // Two folder levels are missing. The review must report this and not create them, which the
    // last check of the test confirms.
    const std::string target = fixture.path("no/such/d.json").string();
    const auto r = fixture.run({"--directives", target});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(lines_of(r.out).back().starts_with("directive: trivially_mastered")) << r.out;
    EXPECT_EQ(r.err, "cannot write `" + target + "`: No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(fixture.path("no")));
}

/// Runs `sql` on the database at `path` with the sqlite3 tool.
void run_sql(const fs::path& path, const std::string& sql) {
    const auto r = run_process("sqlite3", {path.string(), sql});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Returns the tool's raw output with its newline, so callers compare with "1\n" and not "1".
std::string user_version(const fs::path& path) {
    const auto r = run_process("sqlite3", {path.string(), "PRAGMA user_version"});
    return r.out;
}

// The three scopes share one store and build on each other: as imported, then taken back to
// version 1 and migrated by the review, then with a trigger added to the migrated store. The
// report from the log files is the yardstick for all of them.
TEST(ReviewCommand, ReadsTheGamesStoreLikeTheLogsItWasImportedFrom) {
    // The logs of the rule-order case, imported into the game's store.
    const ReviewFixture fixture(
        chart_text(120.0, 0.0, {0.0, 1.0, 2.0, 3.0, 8.0, 9.0, 10.0, 11.5}),
        {
            {{hit(0), miss(1), sustain(0, false), hit(4, 50.0), hit(5, -50.0), sustain(4, false)}},
            {{miss(2), miss(3), sustain(1, false), hit(6, 50.0), hit(7, -50.0), sustain(5, true)}},
            {{miss(0),
              miss(1),
              hit(4, 50.0),
              hit(5, -50.0),
              {R"({"o":2,"near":6})"},
              {R"({"o":1})"}}},
        });
    // Runs under the fixture's HOME, so the import fills the same store that a review without
    // `--telemetry-dir` reads.
    const auto imported =
        fixture.run_raw({"telemetry", "import", "--dir", fixture.logs_path().string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const fs::path store = fixture.data_dir() / "telemetry.db";
    ASSERT_TRUE(fs::is_regular_file(store));

    const auto from_logs = fixture.run({"--directives", fixture.path("logs.json").string()});
    ASSERT_EQ(from_logs.status, 0) << from_logs.err;
    // Drops the first line, which names the source and must differ between logs and store.
    // Everything after it has to be equal.
    const auto report_after_source = [](const std::string& out) {
        return out.substr(out.find('\n') + 1);
    };
    // Reviews without a log folder, so the store is read, and checks both the report and the
    // directives file against those made from the logs.
    const auto review_store = [&](const std::string& name) {
        const auto r = fixture.run_raw(
            {"review", fixture.chart_path().string(), "--directives", fixture.path(name).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with("evidence: " + store.string() + "\n")) << r.out;
        // The confirmation line names the output file, so `logs.json`, 9 characters, is replaced
        // by this run's name before the two are compared.
        EXPECT_EQ(report_after_source(r.out),
                  report_after_source(from_logs.out)
                      .replace(report_after_source(from_logs.out).find("logs.json"), 9, name));
        EXPECT_EQ(read_file(fixture.path(name)), read_file(fixture.path("logs.json")));
    };
    {
        SCOPED_TRACE("the store as imported");
        review_store("store.json");
    }
    {
        SCOPED_TRACE("the store taken back to version 1, migrated by the review");
        // The index has to go first, because SQLite refuses to drop a column that an index uses.
        // Setting `user_version` back is what marks the store as old.
        run_sql(store, "DROP INDEX ix_sess_song_id; ALTER TABLE gameplay_session DROP COLUMN "
                       "song_id; DROP TABLE note_context; PRAGMA user_version = 1;");
        ASSERT_EQ(user_version(store), "1\n");
        review_store("v1.json");
        // Shows that the review migrated the store on disk, since the version is read by a
        // separate process after it has ended.
        EXPECT_EQ(user_version(store), "3\n");
    }
    {
        SCOPED_TRACE("the store with a trigger of the user's, read as it is");
        run_sql(store, "CREATE TRIGGER my_t AFTER INSERT ON gameplay_session BEGIN SELECT 1; END");
        review_store("trigger.json");
    }
}

// A folder at the store's path counts as no store, so the review goes on to the game's logs. A
// regular file there that is no database stops it instead, as the next test shows.
TEST(ReviewCommand, TakesTheGamesLogsWhenTheStoreIsAFolder) {
    const ReviewFixture fixture(chart_text(120.0, 0.0, {0.0}), {});
    fs::create_directories(fixture.data_dir() / "telemetry.db");
    write_file(fixture.data_dir() / "telemetry/a.jsonl",
               log_text({hits({0})}, hash_of(fixture.chart_path())));
    const auto r = fixture.run_raw({"review", fixture.chart_path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The evidence line tells which source was taken, so it must name the log folder and not
    // `telemetry.db`.
    EXPECT_TRUE(
        r.out.starts_with("evidence: " + (fixture.data_dir() / "telemetry").string() + "\n"))
        << r.out;
    EXPECT_NE(r.out.find("sessions: 1 used"), std::string::npos) << r.out;
}

TEST(ReviewCommand, AStoreThatIsNoDatabaseStopsItUntouched) {
    const ReviewFixture fixture(chart_text(120.0, 0.0, {0.0}), {});
    // The file is not empty because SQLite takes an empty file for a new, valid database, and the
    // error would not appear.
    std::string bytes(4096, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A fixed formula gives the same bytes on every run. The first is 0, while a SQLite file
        // begins with the text `SQLite format 3`, so the header check fails.
        bytes[i] = static_cast<char>((i * 2654435761U) >> 13U);
    }
    write_file(fixture.data_dir() / "telemetry.db", bytes);
    // The game's logs are not tried after a store that fails.
    write_file(fixture.data_dir() / "telemetry/a.jsonl",
               log_text({hits({0})}, hash_of(fixture.chart_path())));
    const auto r = fixture.run_raw({"review", fixture.chart_path().string()});
    EXPECT_EQ(r.status, 2);
    // Not even the evidence line is printed. The log written above would have given one used
    // session if the review had gone on to it.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "telemetry store: file is not a database\n"
                     "(no sessions recorded yet? play the song first)\n");
    // Compares every byte, so a review that recreated or repaired the store would fail here.
    EXPECT_EQ(read_file(fixture.data_dir() / "telemetry.db"), bytes);
}

// Opening a FIFO for reading blocks until a writer comes, and none does here. The name ends in
// `.jsonl` like a log's, so the review has to look at the kind of file and not just the name.
TEST(ReviewCommand, PassesOverAFifoAmongTheLogs) {
    const ReviewFixture fixture(chart_text(120.0, 0.0, {0.0}), {{hits({0})}});
    // Fatal on failure: without the pipe the review would pass and show nothing.
    ASSERT_EQ(::mkfifo((fixture.logs_path() / "x.jsonl").c_str(), 0600), 0);
    const auto r = fixture.run();
    EXPECT_EQ(r.status, 0) << r.err;
    // The regular log beside the pipe must still be counted. It is not complete because its header
    // has `notes_total` 0.
    EXPECT_NE(r.out.find("sessions: 1 used (0 complete)"), std::string::npos) << r.out;
}

} // namespace
} // namespace tavelark::test
