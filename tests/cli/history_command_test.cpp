// The history command in-process, with the data folder in a temporary
// folder: the export, its filters, and every refusal with its status.

#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Ends with the newline, so an export that selects no run must equal this string exactly, and one
// with rows must start with it.
const std::string csv_header = "started_utc,title,artist,seconds_played,track_seconds,completed,"
                               "difficulty,players,practice,autopilot,source,score,accuracy\n";
const std::string read_hint = "(the file appears once a track has been played)\n";

// One history line; `extra` is spliced in before the closing brace.
std::string line(const std::string& title, std::uint64_t started_ms, double played_s,
                 bool completed, bool practice, bool autopilot, const std::string& extra = "") {
    // The title goes in unescaped, so a caller that wants quotes in it must pass them already
    // escaped for JSON. std::to_string gives a double six decimals, so 95.27 is stored as
    // 95.270000. `extra` has to begin with its own comma, and `track_s` is missing unless it is
    // passed that way.
    return R"({"title":")" + title + R"(","artist":"Band","difficulty":"hard","started_ms":)" +
           std::to_string(started_ms) + R"(,"played_s":)" + std::to_string(played_s) +
           R"(,"completed":)" + (completed ? "true" : "false") + R"(,"players":1,"practice":)" +
           (practice ? "true" : "false") + R"(,"autopilot":)" + (autopilot ? "true" : "false") +
           R"(,"score":10,"accuracy":0.5,"source":"library")" + extra + "}";
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty temporary folder
// and plants its own history. In-process runs are handed the data folder through World, while
// spawned runs have to find it from HOME. Both must arrive at the same folder, because the tests
// plant and check the file through history() either way.
class HistoryCommand : public ::testing::Test {
protected:
    fs::path data_dir() const { return data_dir_under(home_.path()); }
    fs::path history() const { return data_dir() / "history.jsonl"; }

    // The arguments are taken by value so that the subcommand can be put in front without changing
    // the caller's list.
    CliOutcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "history");
        World world;
        world.data_dir = data_dir();
        return run_in_process(args, world);
    }

    // The built program with HOME and the working folder in the temporary
    // folder, for paths given relative to the working folder.
    ProcessResult run_in_home(std::vector<std::string> args) const {
        args.insert(args.begin(), "history");
        ProcessOptions options;
        options.env["HOME"] = home_.path().string();
        options.cwd = home_.path().string();
        return run_cli(args, options);
    }

    std::string in_home(const std::string& name) const { return (home_.path() / name).string(); }

    // Runs listed by title from a CSV export (second column).
    static std::vector<std::string> titles(const std::string& csv) {
        // Takes the text between the first and second comma of each row after the header:
        // `...Z,at-from,Band,...` gives `at-from`. It knows nothing of CSV quoting, so it suits
        // just titles without a comma, and it relies on each row ending in a newline.
        std::vector<std::string> out;
        std::size_t start = csv.find('\n') + 1;
        while (start < csv.size()) {
            const std::size_t end = csv.find('\n', start);
            const std::string row = csv.substr(start, end - start);
            const std::size_t a = row.find(',');
            out.push_back(row.substr(a + 1, row.find(',', a + 1) - a - 1));
            start = end + 1;
        }
        return out;
    }

    TempDir home_;
};

TEST_F(HistoryCommand, MissingHistoryIsAReadFailureWhateverTheFormat) {
    // The `xml` case shows the order of the checks: the missing file is reported before the bad
    // format is looked at. The `--out` case shows that a failed read leaves no export file behind.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--format", "xml"},
                                                 {"--format", "json", "--out", in_home("x")}}) {
        // args[1] is the format value, which names the case in a failure; the empty list has no
        // such element and needs its own label.
        SCOPED_TRACE(args.empty() ? "plain" : args[1]);
        const CliOutcome r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "cannot read the history at " + history().string() +
                             ": No such file or directory (os error 2)\n" + read_hint);
        EXPECT_FALSE(fs::exists(home_.path() / "x"));
    }
}

TEST_F(HistoryCommand, ReportsUnreadableHistories) {
    // Creates a folder at the path of the history file itself, so the path exists but cannot be
    // read as a file.
    fs::create_directories(history());
    CliOutcome r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot read the history at " + history().string() +
                         ": Is a directory (os error 21)\n" + read_hint);

    const fs::path latin1 = home_.path() / "latin1.jsonl";
    // A lone E9 byte is a Latin-1 e with an acute accent. In UTF-8 it opens a three-byte sequence,
    // and the quote that follows cannot continue one. Bad encoding refuses the whole file, unlike
    // a line that is not JSON, which is skipped.
    write_file(latin1, line("Caf\xE9", 1, 1.0, true, false, false) + "\n");
    r = run({"--file", latin1.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot read the history at " + latin1.string() +
                         ": stream did not contain valid UTF-8\n" + read_hint);
}

TEST_F(HistoryCommand, SelectsRunsByBoundsLengthAndFlagsInFileOrder) {
    // `late` comes first although it starts last, so a export sorted by time would fail. The start
    // times sit on and around the bounds 1000 and 2000, and the closing lines, one not JSON and
    // one blank, must be dropped without a word on standard error.
    write_file(history(), line("late", 2500, 30, true, false, false) + "\n" +
                              line("at-from", 1000, 30, true, false, false) + "\n" +
                              line("at-until", 2000, 30, true, false, false) + "\n" +
                              line("negative", 1500, -1, true, false, false) + "\n" +
                              line("short", 1500, 4.5, true, false, false) + "\n" +
                              line("practice", 1500, 30, true, true, false) + "\n" +
                              line("autopilot", 1500, 30, true, false, true) + "\n" +
                              line("unfinished", 1500, 30, false, false, false) + "\n" +
                              "not json\n\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    // With bounds 1000 and 2000 the run at 1000 is kept and those at 2000 and 2500 are not. With
    // both bounds at 1500 nothing is kept, even though several runs start at that very moment. The
    // minimum of 4.5 keeps `short`, which lasted exactly 4.5 seconds. `negative` is missing from
    // each list, whatever the filters.
    const Case cases[] = {
        {"defaults drop only a negative played time",
         {},
         {"late", "at-from", "at-until", "short", "practice", "autopilot", "unfinished"}},
        {"half-open period",
         {"--from-ms", "1000", "--until-ms", "2000"},
         {"at-from", "short", "practice", "autopilot", "unfinished"}},
        {"empty period", {"--from-ms", "1500", "--until-ms", "1500"}, {}},
        {"minimum is inclusive",
         {"--min-seconds", "4.5", "--until-ms", "2000"},
         {"at-from", "short", "practice", "autopilot", "unfinished"}},
        {"three flags",
         {"--completed-only", "--exclude-practice", "--exclude-autopilot"},
         {"late", "at-from", "at-until", "short"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliOutcome r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match at the start alone, so this is a starts-with test. It is
        // an ASSERT because titles() skips the first line on the assumption that it is the header.
        ASSERT_EQ(r.out.rfind(csv_header, 0), 0u);
        EXPECT_EQ(titles(r.out), c.want);
    }
}

TEST_F(HistoryCommand, ExportsCsvAndJsonExactly) {
    // The raw string hands over the backslashes as JSON escapes, so the title read back is `A,
    // "quoted"`. The line ends in CRLF, which must not spoil the parse, and it carries a key the
    // export does not know.
    write_file(history(), line(R"(A, \"quoted\")", 1700000000000, 95.27, true, false, false,
                               R"(,"unknown":{"x":1},"player":3,"track_s":180)") +
                              "\r\n");
    CliOutcome r = run({});
    EXPECT_EQ(r.status, 0);
    // The comma and quotes in the title force a quoted field with its quotes doubled. Played and
    // track seconds are rounded to one decimal, 95.27 to 95.3, and accuracy is given four.
    // `player` has no column and does not appear.
    EXPECT_EQ(r.out, csv_header + "2023-11-14T22:13:20Z,\"A, \"\"quoted\"\"\",Band,95.3,180.0,true,"
                                  "hard,1,false,false,library,10,0.5000\n");

    r = run({"--format", "json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // JSON keeps 95.27 unrounded, drops the unknown key and adds an empty `detail` that the input
    // did not have. The text ends at the bracket, without a newline.
    EXPECT_EQ(r.out, R"([
  {
    "title": "A, \"quoted\"",
    "artist": "Band",
    "difficulty": "hard",
    "started_ms": 1700000000000,
    "played_s": 95.27,
    "track_s": 180.0,
    "completed": true,
    "players": 1,
    "practice": false,
    "autopilot": false,
    "score": 10,
    "accuracy": 0.5,
    "source": "library",
    "player": 3,
    "detail": {}
  }
])");

    // One millisecond past the start of the single run excludes it, which shows the empty form of
    // each format.
    r = run({"--format", "json", "--from-ms", "1700000000001"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]");
    r = run({"--from-ms", "1700000000001"});
    EXPECT_EQ(r.out, csv_header);
}

TEST_F(HistoryCommand, RefusesAnUnknownFormatAfterReading) {
    write_file(history(), line("a", 1, 1, true, false, false) + "\n");
    // Format names are case-sensitive, so `CSV` is refused. The history is readable here, which
    // lets the format error come through, and it comes before the output file is created.
    const CliOutcome r = run({"--format", "CSV", "--out", in_home("export.csv")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown format `CSV` - use csv or json\n");
    EXPECT_FALSE(fs::exists(home_.path() / "export.csv"));
}

TEST_F(HistoryCommand, WritesTheExportToOutAndCountsOnStandardError) {
    const fs::path other = home_.path() / "other.jsonl";
    // The broken line is not a run, so the total is 2, and the filter leaves 1 of them.
    write_file(other, line("a", 1, 1, true, false, false) + "\n" +
                          line("b", 2, 1, false, false, false) + "\nbroken\n");
    write_file(home_.path() / "out.json", "old contents that are longer than the export");
    CliOutcome r = run({"--file", other.string(), "--format", "json", "--completed-only", "--out",
                        in_home("out.json")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "1 of 2 runs written to " + in_home("out.json") + "\n");
    const std::string written = read_file(home_.path() / "out.json");
    // The two ends of the file are checked, so old contents left before or after the new export
    // would show.
    EXPECT_EQ(written.rfind("[\n  {\n    \"title\": \"a\",", 0), 0u);
    EXPECT_EQ(written.substr(written.size() - 5), "  }\n]");

    // An empty line, one of spaces and one that is not JSON give no runs at all. That is still a
    // success, and the header is written.
    write_file(home_.path() / "empty.jsonl", "\n  \nnot a run\n");
    r = run({"--file", in_home("empty.jsonl"), "--out", in_home("empty.csv")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "0 of 0 runs written to " + in_home("empty.csv") + "\n");
    EXPECT_EQ(read_file(home_.path() / "empty.csv"), csv_header);

    // The missing parent folders are not created for the export; the open error is reported
    // instead.
    r = run({"--file", in_home("empty.jsonl"), "--out", in_home("no/such/dir/x.csv")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot write " + in_home("no/such/dir/x.csv") +
                         ": No such file or directory (os error 2)\n");
}

// Spawned: two of the spellings are relative to the working folder.
TEST_F(HistoryCommand, RefusesToWriteTheExportOverTheHistory) {
    const std::string text = line("a", 1, 1, true, false, false) + "\n";
    write_file(history(), text);
    fs::create_directories(home_.path() / "links");
    fs::create_symlink(history(), home_.path() / "links" / "alias.jsonl");
    fs::create_hard_link(history(), home_.path() / "hard.jsonl");
    // Each spelling reaches the same file by another route: the plain path, a path with `..` and
    // `.`, a symbolic link and a hard link. A hard link is a full name of its own that resolving
    // links does not turn into the history path, so comparing paths would not catch it.
    const std::vector<std::string> spellings = {
        history().string(),
        (data_dir() / ".." / "tavelark" / "./history.jsonl").string(),
        "links/alias.jsonl",
        "hard.jsonl",
    };
    for (const std::string& out : spellings) {
        SCOPED_TRACE(out);
        const ProcessResult r = run_in_home({"--out", out});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "cannot write " + out + ": it is the history being exported\n");
        // Opening the output for writing would already empty the history, so the refusal must come
        // before that; the byte comparison proves it did.
        EXPECT_EQ(read_file(history()), text);
    }
    // The same refusal when the history was named with --file.
    const ProcessResult r = run_in_home({"--file", "hard.jsonl", "--out", history().string()});
    // Here the roles are swapped: the hard link is read and the usual path is the target, so the
    // check cannot depend on which name is the default one.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(history()), text);
}

} // namespace
} // namespace tavelark::test
