// validate, inspect and set-genre in-process (their output, messages, exit
// statuses and set-genre's write failures), and through the built program
// where a bare chart name is read from the working folder.

#include "audio/loudness.hpp"
#include "audio/quality.hpp"
#include "chart/schema.hpp"
#include "cli/commands.hpp"
#include "core/data_folder_lock.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// The member is kept without outer braces or a trailing comma so that it can be spliced into
// larger JSON text. The duplicate-field test joins two copies of it with a comma.
const std::string song_block = R"("song":{"title":"Demo","audio":"song.ogg","bpm":120})";

// Plain concatenation, nothing escaped or checked, so a caller can build broken charts as easily
// as good ones. `charts` is the inside of the array, its objects already separated by commas, and
// an empty string gives `"charts":[]`. A replacement `song` must bring its own `"song":` key,
// since it takes the place of the whole member.
std::string chart_text(const std::string& charts, const std::string& song = song_block) {
    return R"({"format_version":1,)" + song + R"(,"charts":[)" + charts + "]}";
}

// The inspect tests count on these notes: the first and third carry a length and the second and
// third are hopos, hence "3 notes (2 sustains, 2 hopos), 1 phrases". Changing a note here means
// changing those expected lines too.
const std::string expert_notes =
    R"({"difficulty":"expert","lanes":5,"notes":[{"time":1,"lane":0,"len":0.5},)"
    R"({"time":2,"lane":1,"hopo":true},{"time":3,"lane":2,"len":1,"hopo":true}],)"
    R"("phrases":[{"start":0,"end":2.5}]})";

// Warnings alone leave the status at 0, and only an error raises it to 1. In the last case the
// empty title and the lane count are the two errors in the total, while the empty note list is
// printed as a warning and not counted.
TEST(ValidateCommand, ReportsFindingsAndPlayability) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::string out; // {} is the chart path
    };
    const std::vector<Case> cases = {
        {"clean", chart_text(expert_notes), 0, "`{}` is valid.\n"},
        {"warnings only",
         chart_text(expert_notes + R"(,{"difficulty":"easy","lanes":5,"notes":[]})"), 0,
         "warning: charts[easy]: chart has no notes\nwarnings only \u2014 the chart is "
         "playable.\n"},
        {"errors among warnings",
         chart_text(R"({"difficulty":"easy","lanes":4,"notes":[]})",
                    R"("song":{"title":"","audio":"song.ogg","bpm":120})"),
         1,
         "error: song.title: title must not be empty\n"
         "error: charts[easy]: format v1 requires 5 lanes, found 4\n"
         "warning: charts[easy]: chart has no notes\n"
         "2 error(s) \u2014 the chart is not playable.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".json");
        write_file(path, c.text);
        const CliOutcome r = run_in_process({"validate", path.string()});
        EXPECT_EQ(r.status, c.status);
        // The expected text is picked at run time, so it needs fmt::runtime in place of fmt's
        // compile-time format check. Texts without `{}` ignore the path argument, and a literal
        // brace in an expected text would have to be doubled.
        EXPECT_EQ(r.out, fmt::format(fmt::runtime(c.out), path.string()));
        EXPECT_EQ(r.err, "");
    }
}

// Where the audio lies is judged in the chart's own folder: a folder that a
// link leads out of is an error, as is a NUL that would cut the name short.
TEST(ValidateCommand, ReportsAudioThatNoCommandWouldOpen) {
    TempDir dir;
    const fs::path song = dir / "song";
    write_file(dir / "collection" / "song.ogg", "OggS");
    fs::create_directories(song);
    // A relative link target is resolved from the folder holding the link, so `../collection`
    // means the folder beside `song`, outside the chart's own folder.
    fs::create_directory_symlink("../collection", song / "sub");
    // This link reaches the same audio file as `sub/song.ogg` does, yet the chart is expected to
    // be valid: a link as the last part of the path is accepted, a linked folder on the way is
    // not.
    fs::create_symlink("../collection/song.ogg", song / "linked.ogg");
    const std::string not_playable = "1 error(s) \u2014 the chart is not playable.\n";
    struct Case {
        const char* name;
        std::string audio; // as written in the JSON text
        int status;
        std::string out; // {} is the chart path
    };
    const std::vector<Case> cases = {
        {"a linked folder leading out", "sub/song.ogg", 1,
         "error: song.audio: audio path `sub/song.ogg` leads out of the chart's folder\n" +
             not_playable},
        {"a linked file", "linked.ogg", 0, "`{}` is valid.\n"},
        {"a NUL", "song.ogg\\u0000x.ogg", 1,
         "error: song.audio: audio path must not contain a NUL character\n" + not_playable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = song / "chart.json";
        write_file(path, chart_text(expert_notes, R"("song":{"title":"Demo","audio":")" + c.audio +
                                                      R"(","bpm":120})"));
        const CliOutcome r = run_in_process({"validate", path.string()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, fmt::format(fmt::runtime(c.out), path.string()));
        EXPECT_EQ(r.err, "");
    }
}

TEST(ValidateAndInspect, RefuseUnreadableChartsWithStatus2) {
    TempDir dir;
    std::string big = chart_text(expert_notes);
    // One byte over the limit of 32 * 1024 * 1024 = 33554432. Padding with spaces keeps the JSON
    // valid, so the size is the only ground for refusing it.
    big.resize(33554433, ' ');
    write_file(dir / "big.json", big);
    // The byte stands in an ordinary literal of its own because a raw string would keep `\xE9` as
    // four characters. In UTF-8 0xE9 opens a three-byte sequence, and the quote that follows
    // cannot continue it, so the file is not valid UTF-8.
    write_file(dir / "latin1.json", chart_text("", R"("song":{"title":"Caf)"
                                                   "\xE9"
                                                   R"(","audio":"a","bpm":120})"));
    // The expected column follows from the text: 20 characters up to the first `song`, 52 for the
    // block and 1 for the comma put the second key's opening quote at column 74 and its closing
    // quote at column 79. Editing `song_block` moves that number.
    write_file(dir / "dup.json",
               R"({"format_version":1,)" + song_block + "," + song_block + R"(,"charts":[]})");
    const std::string d = dir.path().string();
    struct Case {
        const char* file;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"big.json",
         fmt::format("`{}/big.json` is 33554433 bytes, larger than the 33554432 byte limit\n", d)},
        {"latin1.json",
         fmt::format("io error on `{}/latin1.json`: stream did not contain valid UTF-8\n", d)},
        {"dup.json",
         fmt::format("`{}/dup.json` is not a valid chart file: duplicate field `song` at line 1 "
                     "column 79\n",
                     d)},
        {"missing.json",
         fmt::format("io error on `{}/missing.json`: No such file or directory (os error 2)\n", d)},
    };
    for (const Case& c : cases) {
        // Both commands must give the same message and status for an unreadable chart. Status 2
        // keeps that case apart from the 1 with which validate answers a chart it could read but
        // found errors in.
        for (const char* command : {"validate", "inspect"}) {
            SCOPED_TRACE(std::string(command) + " " + c.file);
            const CliOutcome r = run_in_process({command, (dir / c.file).string()});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST(InspectCommand, SummarisesTheSongAndEachChart) {
    TempDir dir;
    // The numbers sit on rounding edges. 127.25 and 200.25 are exact in binary, so one decimal
    // rounds the tie to the even digit: 127.2 and 200.2. The double nearest 0.0125 lies slightly
    // above it, so three decimals give -0.013.
    write_file(
        dir / "song" / "chart.json",
        chart_text(expert_notes + R"(,{"difficulty":"easy","lanes":5,"notes":[]})",
                   R"("song":{"title":"Demo","artist":"Band","audio":"/abs/song.ogg","bpm":127.25,)"
                   R"("offset_s":-0.0125,"duration_s":200.25})"));
    // With neither artist, duration nor charts, the artist is shown as `Unknown`, while the
    // duration and chart lines are left out altogether.
    write_file(dir / "song" / "bare.json", chart_text(""));
    const std::string chart = (dir / "song" / "chart.json").string();
    CliOutcome r = run_in_process({"inspect", chart});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "`" + chart +
                         "`\n"
                         "  format      v1\n"
                         "  title       Demo\n"
                         "  artist      Band\n"
                         "  audio       /abs/song.ogg\n"
                         "  bpm         127.2\n"
                         "  offset      -0.013 s\n"
                         "  duration    200.2 s\n"
                         "  expert        3 notes (2 sustains, 2 hopos), 1 phrases\n"
                         "  easy          0 notes (0 sustains, 0 hopos), 0 phrases\n");
    // No duration line, no charts: the song lines only.
    r = run_in_process({"inspect", (dir / "song" / "bare.json").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              fmt::format("`{}`\n  format      v1\n  title       Demo\n  artist      Unknown\n"
                          "  audio       song.ogg\n  bpm         120.0\n  offset      0.000 s\n",
                          (dir / "song" / "bare.json").string()));
}

TEST(InspectCommand, LoudnessLineFromTheSideFileBesideTheAudio) {
    TempDir dir;
    // In JSON `\\` is one backslash, so the audio path reads `mix\song.ogg`. The report is stored
    // beside `mix/song.ogg`, so the line appears only if the backslash is taken as a folder
    // separator. The empty chart list makes the loudness line the last one of the output.
    write_file(dir / "song" / "chart.json",
               chart_text("", R"("song":{"title":"Demo","audio":"mix\\song.ogg","bpm":120})"));
    struct Case {
        const char* name;
        std::optional<double> lufs;
        double peak;
        std::vector<audio::Issue> issues;
        audio::Verdict verdict;
        std::string want;
    };
    // The expected gains fit a target of -16 LUFS and a peak ceiling of -1 dBTP. At -10 LUFS the
    // gain is -6. At -20 it would be +4, but a peak of -2 leaves room for +1 only. At -50 it would
    // be +34, the peak allows +29 and the range stops it at +24. At 10 LUFS the -26 needed stops
    // at -24. Without a loudness value the gain is 0. Of several issues only the first is printed.
    const std::vector<Case> cases = {
        {"loud song turned down",
         -10.0,
         -0.5,
         {},
         audio::Verdict::Good,
         "-10.0 LUFS, -0.5 dBTP, gain -6.0 dB; audio good"},
        {"quiet song held by its peak",
         -20.0,
         -2.0,
         {{audio::Verdict::Fair, "low bitrate"}, {audio::Verdict::Fair, "dc"}},
         audio::Verdict::Fair,
         "-20.0 LUFS, -2.0 dBTP, gain +1.0 dB (peak-limited); audio fair \u2014 low bitrate"},
        {"no integrated loudness",
         std::nullopt,
         -3.0,
         {},
         audio::Verdict::Poor,
         "n/a LUFS, -3.0 dBTP, gain +0.0 dB; audio poor"},
        {"gain limited to +24",
         -50.0,
         -30.0,
         {},
         audio::Verdict::Good,
         "-50.0 LUFS, -30.0 dBTP, gain +24.0 dB (peak-limited); audio good"},
        {"gain limited to -24",
         10.0,
         0.0,
         {},
         audio::Verdict::Good,
         "10.0 LUFS, 0.0 dBTP, gain -24.0 dB; audio good"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio::Report report;
        report.measured_by = "tavelark 0.19.10";
        report.measurement.integrated_lufs = c.lufs;
        report.measurement.true_peak_dbtp = c.peak;
        report.quality.verdict = c.verdict;
        report.quality.issues = c.issues;
        fs::create_directories(dir / "song" / "mix");
        // Each case overwrites the same report, so the one from the last case is still on disk
        // after the loop, and the spawned run below reads it. The audio file itself is never
        // created here.
        ASSERT_TRUE(
            audio::write_report(dir / "song" / "mix" / "song.ogg", report, ::getpid()).has_value());
        const CliOutcome r = run_in_process({"inspect", (dir / "song" / "chart.json").string()});
        EXPECT_EQ(r.status, 0);
        const std::size_t at = r.out.find("  loudness    ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // Comparing from the label to the end of the output also proves that nothing follows the
        // loudness line.
        EXPECT_EQ(r.out.substr(at), "  loudness    " + c.want + "\n");
    }
    // The line sits between the song lines and the chart lines. Spawned: the
    // bare chart name puts the audio in the working folder.
    write_file(
        dir / "song" / "chart.json",
        chart_text(expert_notes, R"("song":{"title":"Demo","audio":"mix/song.ogg","bpm":120})"));
    // The working folder is set for the child process alone, so the test process keeps its own.
    ProcessOptions in_song;
    in_song.cwd = (dir / "song").string();
    const ProcessResult spawned = run_cli({"inspect", "chart.json"}, in_song);
    EXPECT_TRUE(spawned.out.starts_with("`chart.json`\n")) << spawned.out; // as typed
    // 10.0 LUFS and the gain of -24.0 dB come from the last entry of `cases`. Reordering or adding
    // cases changes what these two checks must expect.
    EXPECT_NE(spawned.out.find("  offset      0.000 s\n  loudness    10.0 LUFS"), std::string::npos)
        << spawned.out;
    EXPECT_TRUE(spawned.out.ends_with(
        "24.0 dB; audio good\n  expert        3 notes (2 sustains, 2 hopos), 1 phrases\n"));

    // An absolute audio path, or no side file: no line and no message.
    for (const char* song : {R"("song":{"title":"D","audio":"/mix/song.ogg","bpm":120})",
                             R"("song":{"title":"D","audio":"other.ogg","bpm":120})"}) {
        write_file(dir / "song" / "chart.json", chart_text("", song));
        const CliOutcome r = run_in_process({"inspect", (dir / "song" / "chart.json").string()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("loudness"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// Each test gets a fresh fixture and so its own folder. `song()` only names a path: the folder
// comes into being with the first `write`, and a test that needs it without any file has to create
// it itself.
class SetGenreCommand : public ::testing::Test {
protected:
    fs::path song() const { return dir_.path() / "song"; }

    void write(const std::string& name, const std::string& text) const {
        write_file(song() / name, text);
    }
    std::string read(const std::string& name) const { return read_file(song() / name); }

    TempDir dir_;
};

TEST_F(SetGenreCommand, RewritesEveryChartVersionCompactAndHashNeutral) {
    // The starting text differs from the wanted result in two ways, the genre `Old` and the pretty
    // layout, so a run that changed only one of them would fail the checks below.
    const std::string pretty = [] {
        // The variable may share its name with the namespace: a name before `::` is looked up
        // among namespaces and types only, so `chart::` still means the namespace here and in the
        // loop below.
        auto chart = chart::ChartFile::from_json(chart_text(expert_notes));
        chart->song.genre = "Old";
        return chart->to_json_pretty();
    }();
    const std::string others = chart_text(expert_notes);
    for (const char* name : {"chart.json", "chart.v2.json", "chart.v10.json"}) {
        write(name, pretty);
    }
    // These files hold a perfectly valid chart, so their names alone must keep them from being
    // rewritten: a leading zero, version 0, a capital letter, a suffix after `.json`, and a name
    // that is no chart version.
    for (const char* name :
         {"chart.v01.json", "chart.v0.json", "Chart.v1.json", "chart.v1.json.bak", "notes.json"}) {
        write(name, others);
    }
    // The name is right but the content does not parse. Such a version is passed over without a
    // line on either stream and must keep its bytes. With this file and the next one the folder
    // holds 3 + 5 + 2 = 10 entries, the number checked after the run.
    write("chart.v3.json", "{not json");
    write("chart-active.json", R"({"active":"chart.v2.json"})");
    // Taken while the genre is still `Old`. Finding the same hash after the rewrite shows that
    // neither genre nor layout enters it.
    const std::string hash_before = chart::chart_hash(*chart::ChartFile::from_json(pretty));

    // The chart named need not exist: only its folder counts.
    const CliOutcome r =
        run_in_process({"set-genre", (song() / "gone.json").string(), "  Synth Pop \t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    // Directory iteration has no specified order, so the lines are sorted before they are
    // compared.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"chart.json: genre = Synth Pop",
                                               "chart.v10.json: genre = Synth Pop",
                                               "chart.v2.json: genre = Synth Pop"}));
    for (const char* name : {"chart.json", "chart.v2.json", "chart.v10.json"}) {
        SCOPED_TRACE(name);
        const std::string text = read(name);
        auto chart = chart::ChartFile::from_json(text);
        ASSERT_TRUE(chart.has_value());
        EXPECT_EQ(chart->song.genre, std::optional<std::string>("Synth Pop"));
        // Serializing the parsed chart again must give the very bytes in the file, which pins the
        // compact form without spelling it out.
        EXPECT_EQ(text, chart->to_json_compact());
        EXPECT_EQ(chart::chart_hash(*chart), hash_before);
    }
    for (const char* name :
         {"chart.v01.json", "chart.v0.json", "Chart.v1.json", "chart.v1.json.bak", "notes.json"}) {
        EXPECT_EQ(read(name), others) << name;
    }
    EXPECT_EQ(read("chart.v3.json"), "{not json");
    // No temporary file is left beside the charts.
    EXPECT_EQ(std::distance(fs::directory_iterator(song()), fs::directory_iterator{}), 10);

    // A second run leaves the same bytes.
    const std::string once = read("chart.json");
    EXPECT_EQ(run_in_process({"set-genre", (song() / "chart.json").string(), "Synth Pop"}).status,
              0);
    EXPECT_EQ(read("chart.json"), once);
}

// Spawned: the working folder is the subject.
TEST_F(SetGenreCommand, BareChartNameMeansTheWorkingFolder) {
    write("chart.json", chart_text(expert_notes));
    ProcessOptions in_song;
    // The parent path of a bare `chart.json` is empty, so the command has to read it as the
    // current folder. Setting that folder on the child avoids changing it for the whole test
    // process.
    in_song.cwd = song().string();
    const ProcessResult r = run_cli({"set-genre", "chart.json", "Rock"}, in_song);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "chart.json: genre = Rock\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(read("chart.json").find(R"("genre":"Rock")"), std::string::npos);
}

TEST_F(SetGenreCommand, RefusalsAndTheirStatuses) {
    write("notes.json", "{}");
    // Broken on purpose: `chart.json` exists by name but never counts as a chart, which leads the
    // last case to "no chart files found" with status 1 instead of 2.
    write("chart.json", "[1,2");
    // 48 characters but 96 bytes, so a limit counted in bytes would refuse it. The string is used
    // twice: with no usable chart, where it must get past the length check, and then in a run that
    // succeeds.
    std::string two_byte_48;
    for (int i = 0; i < 48; ++i) {
        two_byte_48 += "\xC3\xA9";
    }
    const std::string chart = (song() / "chart.json").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The order of the checks matters. The 49-character case names a missing folder too, yet must
    // report the genre, so the genre is judged before the folder is listed. A blank genre is one
    // that is empty after trimming.
    const std::vector<Case> cases = {
        {"root", {"/", "Rock"}, 2, "`/` has no parent folder\n"},
        {"blank genre", {chart, " \t "}, 2, "genre must be 1-48 characters\n"},
        {"49 characters before the listing",
         {(dir_.path() / "nope" / "c.json").string(), std::string(49, 'g')},
         2,
         "genre must be 1-48 characters\n"},
        {"folder missing",
         {(dir_.path() / "nope" / "c.json").string(), "Rock"},
         2,
         fmt::format("cannot list `{}`\n", (dir_.path() / "nope").string())},
        {"only unparsable charts",
         {chart, two_byte_48},
         1,
         fmt::format("no chart files found in `{}`\n", song().string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "set-genre");
        const CliOutcome r = run_in_process(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // 48 two-byte characters are accepted.
    write("chart.v1.json", chart_text(expert_notes));
    // `chart.json` is still unparsable, so the version just added is the only one rewritten and
    // named, and the broken neighbour does not spoil the status.
    const CliOutcome r = run_in_process({"set-genre", chart, two_byte_48});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "chart.v1.json: genre = " + two_byte_48 + "\n");
}

// The id of a process that has ended and been waited for.
pid_t gone_pid() {
    const pid_t child = ::fork();
    // The child leaves through `_exit`, which runs no exit handlers and flushes no stdio buffers
    // copied from the test process, so no output can appear twice.
    if (child == 0) {
        ::_exit(0);
    }
    // An ended child stays in the process table as a zombie, its id still in use, until its parent
    // waits for it. Only after the wait does the id belong to no process.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A run killed between a version's write and its rename leaves its
// temporary file; the next run clears every such file of a process that is
// gone, whichever version it was for, and nothing else: not a running
// writer's, not a folder or a link under such a name, not another file's.
TEST_F(SetGenreCommand, ClearsWhatKilledRunsLeftAndNothingElse) {
    const std::string original = chart_text(expert_notes);
    write("chart.json", original);
    write_file(dir_.path() / "outside.json", original);
    const std::string gone = std::to_string(gone_pid());
    const std::string live = std::to_string(::getpid());
    enum class Kind { File, Folder, Link };
    struct Case {
        std::string name;
        Kind kind;
        bool removed;
    };
    // Two name patterns are cleared, `.<version>.tmp-<pid>` and `.<version>.<pid>.part`. The
    // entries that stay each break one condition: a live process, a folder, a link, a zero before
    // the id, a tail after it, a base name that is no chart version, or a missing leading dot.
    const std::vector<Case> cases = {
        {".chart.json.tmp-" + gone, Kind::File, true},
        {".chart.v3.json.tmp-" + gone, Kind::File, true}, // no chart.v3.json now
        {".chart.v3.json.tmp-" + live, Kind::File, false},
        {".chart.v4.json.tmp-" + gone, Kind::Folder, false},
        {".chart.v5.json.tmp-" + gone, Kind::Link, false},
        {".chart.v3.json.tmp-0" + gone, Kind::File, false},
        {".chart.v3.json.tmp-" + gone + ".keep", Kind::File, false},
        {".notes.json.tmp-" + gone, Kind::File, false},
        {".notes.json." + gone + ".part", Kind::File, false},
        {".chart.v2.json." + gone + ".part", Kind::File, true},
        {"chart.v3.json.tmp-" + gone, Kind::File, false},
    };
    for (const Case& c : cases) {
        switch (c.kind) {
        case Kind::File:
            write(c.name, "half of it");
            break;
        case Kind::Folder:
            fs::create_directory(song() / c.name);
            break;
        case Kind::Link:
            fs::create_symlink(dir_.path() / "outside.json", song() / c.name);
            break;
        }
    }
    const CliOutcome r = run_in_process({"set-genre", (song() / "chart.json").string(), "Rock"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "chart.json: genre = Rock\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `symlink_status` looks at the entry itself, so the answer for the link does not depend
        // on the file it leads to.
        EXPECT_EQ(fs::exists(fs::symlink_status(song() / c.name)), !c.removed);
    }
    EXPECT_EQ(read_file(dir_.path() / "outside.json"), original);
}

// Another run holding the song folder keeps this one waiting its whole
// time, then out with no version touched.
TEST_F(SetGenreCommand, WaitsForAnotherRunOnTheSongThenRefusesWritingNothing) {
    const std::string original = chart_text(expert_notes);
    write("chart.json", original);
    write("chart.v2.json", original);
    StillClock still;
    // Taken with no waiting time, as nobody else holds the folder yet. The result stays in scope
    // until the test ends, so the folder is still held while the command runs.
    auto other =
        core::lock_folder(song(), std::chrono::milliseconds(0), still.clock(), still.sleep());
    ASSERT_TRUE(other) << other.error().message();
    World world;
    // The command gets the clock and sleep of the same `still`, so the time it spends waiting can
    // be read from `still.now` afterwards instead of being timed for real.
    world.monotonic = still.clock();
    world.sleep = still.sleep();
    const CliOutcome r =
        run_in_process({"set-genre", (song() / "chart.json").string(), "Rock"}, world);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              fmt::format("`{}` is busy (another tavelark-cli is writing it)\n", song().string()));
    // The command must have used up at least 30 seconds of that clock before giving up, so
    // refusing at once would fail here.
    EXPECT_GE(still.now, std::chrono::nanoseconds(std::chrono::seconds(30)));
    EXPECT_EQ(read("chart.json"), original);
    EXPECT_EQ(read("chart.v2.json"), original);
}

TEST_F(SetGenreCommand, AFailedWriteIsReportedAndLeavesTheChartWhole) {
    const std::string original = chart_text(expert_notes);
    write("chart.json", original);
    write("chart.v1.json", original);
    // The temporary name of chart.json for this writer is taken by a folder,
    // so its replacement cannot be created.
    World world;
    // The id becomes part of the temporary name, so fixing it lets the test occupy
    // `.chart.json.tmp-4711` in advance. The file `x` inside makes that entry a folder, and one
    // that is not empty, which a plain rmdir cannot remove.
    world.pid = 4711;
    write(fmt::format(".chart.json.tmp-{}/x", world.pid), "");
    const auto r = run_in_process({"set-genre", (song() / "chart.json").string(), "Rock"}, world);
    // One failed version makes the status 1 but does not stop the run: `chart.v1.json` is still
    // rewritten and reported.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "chart.v1.json: genre = Rock\n");
    EXPECT_EQ(r.err, "cannot write `chart.json`: Is a directory (os error 21)\n");
    EXPECT_EQ(read("chart.json"), original);
}

// A rewrite keeps what the user set on each version: its permission bits,
// its being read-only, and its being a link, which is passed over since the
// file it leads to may lie outside the song folder.
// A linked version is named but does not fail the run by itself: with a
// version rewritten beside it the run succeeds, and with none the line
// naming the link stands for the "no chart files" report.
TEST_F(SetGenreCommand, ALinkedVersionIsNamedWithoutFailingTheRun) {
    struct Case {
        std::string name;
        bool with_plain_chart;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"beside a rewritten chart", true, 0, "chart.json: genre = Rock\n"},
        {"alone", false, 1, ""},
    };
    const std::string original = chart_text(expert_notes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so the folder is rebuilt for each. Otherwise the plain
        // chart and the link of the first case would still be there in the second.
        fs::remove_all(song());
        fs::create_directories(song());
        write_file(dir_.path() / "outside.json", original);
        if (c.with_plain_chart) {
            write("chart.json", original);
        }
        fs::create_symlink(dir_.path() / "outside.json", song() / "chart.v2.json");

        const CliOutcome r =
            run_in_process({"set-genre", (song() / "chart.json").string(), "Rock"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // The line is the same in both cases, and the exact comparison also shows that no "no
        // chart files found" message is added when the link stands alone.
        EXPECT_EQ(r.err, "cannot write `chart.v2.json`: it is a symbolic link, which is never "
                         "written through\n");
        EXPECT_TRUE(fs::is_symlink(song() / "chart.v2.json"));
        EXPECT_EQ(read_file(dir_.path() / "outside.json"), original);
    }
}

TEST_F(SetGenreCommand, KeepsModesAndRefusesReadOnlyAndLinkedVersions) {
    const std::string original = chart_text(expert_notes);
    const fs::path outside = dir_.path() / "outside";
    write_file(outside / "shared.json", original);
    write("chart.json", original);
    write("chart.v1.json", original);
    write("chart.v2.json", original);
    write("chart.v3.json", original);
    fs::create_symlink(outside / "shared.json", song() / "chart.v4.json");
    // The target does not exist. Writing through this link would create it, which the later checks
    // on `gone.json` and on the number of entries in `outside` would catch.
    fs::create_symlink(outside / "gone.json", song() / "chart.v5.json");
    // `fs::status` follows links, so this is meant for the plain versions. Masking with
    // `perms::all` keeps the nine read, write and execute bits and drops the set-id and sticky
    // bits.
    const auto mode_of = [&](const std::string& name) {
        return fs::status(song() / name).permissions() & fs::perms::all;
    };
    using fs::perms;
    fs::permissions(song() / "chart.json", perms::owner_read | perms::owner_write);
    fs::permissions(song() / "chart.v1.json",
                    perms::owner_read | perms::owner_write | perms::group_read);
    // Mode 0444. Renaming a new file over this one would need write permission on the folder only,
    // so the refusal expected below has to come from the command looking at the file's own mode.
    fs::permissions(song() / "chart.v2.json",
                    perms::owner_read | perms::group_read | perms::others_read);
    // The shared file is writable by its owner, so its mode cannot be what stops the write: the
    // refusal must rest on the version being a link.
    fs::permissions(outside / "shared.json", perms::owner_read | perms::owner_write);

    const CliOutcome r = run_in_process({"set-genre", (song() / "chart.json").string(), "Rock"});
    // The read-only version accounts for the failure. Links beside rewritten charts would by
    // themselves leave the status at 0.
    EXPECT_EQ(r.status, 1);
    const auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sorted_lines(r.out),
              (std::vector<std::string>{"chart.json: genre = Rock", "chart.v1.json: genre = Rock",
                                        "chart.v3.json: genre = Rock"}));
    const std::string linked = "it is a symbolic link, which is never written through";
    EXPECT_EQ(
        sorted_lines(r.err),
        (std::vector<std::string>{"cannot write `chart.v2.json`: Permission denied (os error 13)",
                                  "cannot write `chart.v4.json`: " + linked,
                                  "cannot write `chart.v5.json`: " + linked}));

    // The replacement is a new file under the old name, so its mode has to be carried over. 0600
    // and 0640 are narrower than the usual default of 0644 and would show it if that step were
    // lost.
    EXPECT_EQ(mode_of("chart.json"), perms::owner_read | perms::owner_write);
    EXPECT_EQ(mode_of("chart.v1.json"), perms::owner_read | perms::owner_write | perms::group_read);
    EXPECT_EQ(mode_of("chart.v2.json"), perms::owner_read | perms::group_read | perms::others_read);
    for (const char* name : {"chart.json", "chart.v1.json", "chart.v3.json"}) {
        EXPECT_NE(read(name).find(R"("genre":"Rock")"), std::string::npos) << name;
    }
    fs::permissions(song() / "chart.v2.json", perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(read("chart.v2.json"), original);
    // The links stay links, and what they lead to is as it was.
    EXPECT_TRUE(fs::is_symlink(song() / "chart.v4.json"));
    EXPECT_TRUE(fs::is_symlink(song() / "chart.v5.json"));
    EXPECT_EQ(read_file(outside / "shared.json"), original);
    EXPECT_FALSE(fs::exists(outside / "gone.json"));
    // Only `shared.json` may be here. The count below for the song folder is 6: `chart.json` and
    // versions 1 to 5, the two links included.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
    // No temporary file is left beside the charts.
    EXPECT_EQ(std::distance(fs::directory_iterator(song()), fs::directory_iterator{}), 6);
}

} // namespace
} // namespace tavelark::test
