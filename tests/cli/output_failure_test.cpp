// The program as a process with its standard output on a full device: every
// command that prints a result fails when the result cannot be written, with
// one line on standard error, and a normal run still succeeds.

#include "audio/wav.hpp"
#include "support/chart_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// The lines of `text`, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// A folder with everything the commands below read: a chart with its song,
// a telemetry store with one session, a songs folder for the library, and a
// data folder with a roster and a play history.
class Fixture {
public:
    Fixture() {
        write_chart(dir_ / "song",
                    ChartFixture{.title = "Tone",
                                 .audio = "tone.wav",
                                 .charts = {ChartPart{.notes = {{.time = 1}, {.time = 2}}}}});
        std::vector<float> samples;
        for (int i = 0; i < 44100 * 4; ++i) {
            samples.push_back(
                static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0)));
        }
        const auto wav = audio::wav_bytes16(samples, 1, 44100);
        write_file(song() / "tone.wav", std::string(wav.begin(), wav.end()));
        write_chart(dir_ / "songs" / "one", ChartFixture{.title = "One"});

        auto store = telemetry::Store::open(store_path());
        EXPECT_TRUE(store) << store.error().message();
        telemetry::SessionRow row;
        row.uid = "u-1";
        row.started_ms = 1000;
        row.title = "Song";
        row.artist = "Band";
        row.chart_hash = "0123456789abcdef";
        row.provenance.game_version = "1.4.0";
        EXPECT_TRUE(store && store->begin(row));

        write_file(data_dir() / "players.json",
                   R"({"players":[{"id":7,"name":"Ann","created_ms":0,"colour":0}],)"
                   R"("selected":7,"next_id":8,"adopted":true})");
        write_file(data_dir() / "history.jsonl",
                   R"({"title":"One","artist":"Band","difficulty":"hard","started_ms":1000,)"
                   R"("played_s":60.0,"completed":true,"players":1,"practice":false,)"
                   R"("autopilot":false,"score":10,"accuracy":0.5,"source":"library",)"
                   R"("player":7})"
                   "\n");
    }

    [[nodiscard]] fs::path song() const { return dir_ / "song"; }
    [[nodiscard]] fs::path store_path() const { return dir_ / "t.db"; }
    [[nodiscard]] fs::path songs() const { return dir_ / "songs"; }
    [[nodiscard]] fs::path home() const { return dir_ / "home"; }
    [[nodiscard]] fs::path data_dir() const {
        return home() / "Library/Application Support/tavelark";
    }

    // The program with `args`, HOME in the fixture, its standard output on
    // `out` (a path the shell opens) and its standard error captured.
    [[nodiscard]] ProcessResult run(const std::vector<std::string>& args,
                                    const std::string& out) const {
        std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" >\"$TAVELARK_TEST_OUT\"",
                                     TAVELARK_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        ProcessOptions options;
        options.env["HOME"] = home().string();
        options.env["TAVELARK_TEST_OUT"] = out;
        options.deadline_s = 300;
        return run_process("/bin/sh", all, options);
    }

private:
    TempDir dir_;
};

TEST(OutputFailure, EveryCommandThatPrintsAResultFailsWhenItsOutputIsLost) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this machine to fill standard output";
    }
    const Fixture f;
    const std::string chart = (f.song() / "chart.json").string();
    const std::string wav = (f.song() / "tone.wav").string();
    const std::string store = f.store_path().string();
    struct Case {
        std::vector<std::string> args;
        int status_when_lost;
    };
    const std::vector<Case> cases{
        {{"inspect", chart}, 1},
        {{"validate", chart}, 1},
        {{"loudness", wav}, 1},
        {{"models", "list"}, 1},
        {{"analyze", wav}, 1},
        {{"library", f.songs().string(), "--dry-run"}, 1},
        {{"awards"}, 1},
        {{"players"}, 2},
        {{"stats"}, 2},
        {{"history"}, 2},
        {{"telemetry", "list", "--store", store}, 2},
        {{"telemetry", "export", "--store", store, "--what", "sessions"}, 2},
        {{"--help"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ProcessResult normal = f.run(c.args, "/dev/null");
        EXPECT_EQ(normal.status, 0) << normal.err;

        const ProcessResult lost = f.run(c.args, "/dev/full");
        EXPECT_EQ(lost.status, c.status_when_lost) << lost.err;
        // Progress and notes a command writes before its result stay; the
        // failure is one more line, the last.
        const std::vector<std::string> before = lines_of(normal.err);
        const std::vector<std::string> after = lines_of(lost.err);
        ASSERT_EQ(after.size(), before.size() + 1) << lost.err;
        const std::string& last = after.back();
        if (c.args[0] == "history") {
            EXPECT_EQ(last, "cannot write the export to standard output");
        } else {
            EXPECT_EQ(last,
                      "cannot write to standard output: No space left on device (os error 28)");
        }
    }
}

// A command that fails for its own reasons still has a report to lose: the
// loss is said too, and the command keeps its status.
TEST(OutputFailure, AFailingCommandsLostReportIsSaidAndItsStatusKept) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this machine to fill standard output";
    }
    const Fixture f;
    // A note in a lane the chart does not have: a report of what is wrong.
    const fs::path bad = write_chart(
        f.songs() / "bad",
        ChartFixture{.title = "Bad", .charts = {ChartPart{.notes = {{.time = 1, .lane = 7}}}}});
    const ProcessResult normal = f.run({"validate", bad.string()}, "/dev/null");
    ASSERT_EQ(normal.status, 1) << normal.err;
    const ProcessResult lost = f.run({"validate", bad.string()}, "/dev/full");
    EXPECT_EQ(lost.status, normal.status);
    const std::vector<std::string> before = lines_of(normal.err);
    const std::vector<std::string> after = lines_of(lost.err);
    ASSERT_EQ(after.size(), before.size() + 1) << lost.err;
    EXPECT_EQ(after.back(),
              "cannot write to standard output: No space left on device (os error 28)");
}

// A reader that went away wants nothing more: the command ends quietly,
// with the status it would have had.
TEST(OutputFailure, AClosedPipeEndsACommandQuietly) {
    const Fixture f;
    const std::string chart = (f.song() / "chart.json").string();
    const std::string script =
        "import os, subprocess, sys\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "p = subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.PIPE)\n"
        "sys.stdout.write(str(p.returncode) + '|' + p.stderr.decode())\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"inspect", chart},
                                                 std::vector<std::string>{"validate", chart}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> command{"-c", script, TAVELARK_CLI_PATH};
        command.insert(command.end(), args.begin(), args.end());
        const ProcessResult r = run_process("/usr/bin/python3", command);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "0|");
    }
}

} // namespace
} // namespace tavelark::test
