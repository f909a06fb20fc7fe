// The commands that start the inference engine, run as a user runs them,
// with a home and a temporary folder of their own: afterwards the home holds
// only what the command writes itself, the temporary folder is empty, and no
// internet socket was opened. The engine's own usage reporting would
// otherwise keep an id of the machine and a queue of events in the home's
// cache folder and debug logs in the temporary folder.

#include "audio/wav.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/shared_models.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// The program, or the one with the stand-in beat trackers registered.
enum class Program { Cli, StandinTrackers };

// The models a case puts in the store before it runs.
enum class Models { None, BasicPitch, StandinTrackers };

struct Case {
    const char* name;
    Program program;
    Models models;
    std::vector<std::string> args;
    int status;
    /// What the command writes in its working folder, relative to it.
    std::set<std::string> written;
    /// A text its output or its messages hold when the model ran.
    std::string says;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"align without its model",
         Program::Cli,
         Models::None,
         {"align", "song/song.wav", "lyrics.txt"},
         2,
         {},
         "is not installed"},
        {"poly on the mix with the real network",
         Program::Cli,
         Models::BasicPitch,
         {"poly", "--mix", "song"},
         0,
         {"song/song.poly.json"},
         "notes from the mix"},
        {"analyze with the beat trackers installed",
         Program::StandinTrackers,
         Models::StandinTrackers,
         {"analyze", "song/song.wav", "--json", "analysis.json"},
         0,
         {"analysis.json"},
         // The tracker's report; a tracker that failed is reported on a
         // "meter:" line too, as what it "returned".
         "meter: `beat-this` heard "},
        {"lyrics-eval without a corpus",
         Program::Cli,
         Models::None,
         {"lyrics-eval"},
         2,
         {},
         "no corpus"},
    };
    return all;
}

// Eight seconds of 22.05 kHz mono: a short tone on every half second, a
// chord of three on every second one.
std::string song_bytes() {
    constexpr std::uint32_t rate = 22050;
    std::vector<float> samples(8 * rate, 0.0F);
    for (std::size_t beat = 0; beat < 16; ++beat) {
        const std::size_t start = beat * rate / 2;
        const std::vector<double> tones_hz =
            beat % 2 == 0 ? std::vector<double>{261.63, 329.63, 392.0} : std::vector{440.0};
        for (std::size_t i = 0; i < rate / 4; ++i) {
            const double t = static_cast<double>(i) / rate;
            double value = 0.0;
            for (const double hz : tones_hz) {
                value += 0.25 * std::sin(2.0 * std::numbers::pi * hz * t);
            }
            samples[start + i] = static_cast<float>(value);
        }
    }
    const auto bytes = audio::wav_bytes16(samples, 1, rate);
    return {bytes.begin(), bytes.end()};
}

// Every entry under `root`, relative to it, links not followed.
std::set<std::string> entries(const fs::path& root) {
    std::set<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        found.insert(it->path().lexically_relative(root).generic_string());
    }
    EXPECT_FALSE(ec) << root << ": " << ec.message();
    return found;
}

std::set<std::string> added(const std::set<std::string>& before,
                            const std::set<std::string>& after) {
    std::set<std::string> more;
    std::ranges::set_difference(after, before, std::inserter(more, more.end()));
    return more;
}

// One run's world: a fresh home, temporary folder and working folder,
// with the song, the lyrics and the case's models in place.
struct Fresh {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path tmp = dir / "tmp";
    fs::path work = dir / "work";

    // Why the case cannot run here; empty when it can.
    std::string prepare(Models models) {
        fs::create_directories(home);
        fs::create_directories(tmp);
        write_file(work / "song" / "song.wav", song_bytes());
        std::vector<ChartNote> notes;
        for (int beat = 0; beat < 16; ++beat) {
            notes.push_back({0.5 * beat, beat % 5});
        }
        write_file(work / "song" / "chart.json",
                   chart_json({.charts = {{.difficulty = "expert", .notes = notes}}}));
        write_file(work / "lyrics.txt", "la la la\n");
        const fs::path store = data_dir_under(home) / "models";
        switch (models) {
        case Models::None:
            break;
        case Models::BasicPitch: {
            const auto file = basic_pitch_file();
            if (!file) {
                return std::string(basic_pitch_absent);
            }
            fs::create_directories(store / "basic-pitch");
            fs::copy_file(*file, store / "basic-pitch" / "model.onnx");
            break;
        }
        case Models::StandinTrackers:
            (void)install_standin(data_dir_under(home), "beat-this-mel", "mel.onnx");
            (void)install_standin(data_dir_under(home), "beat-this", "tracker.onnx");
            break;
        }
        return "";
    }

    [[nodiscard]] ProcessOptions options() const {
        ProcessOptions o;
        o.env["HOME"] = home.string();
        o.env["TMPDIR"] = tmp.string();
        for (const char* name :
             {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMP", "TEMP", "TEMPDIR",
              "TAVELARK_LYRICS_CORPUS", "ORT_DISABLE_TELEMETRY"}) {
            o.env[name] = std::nullopt;
        }
        o.cwd = work.string();
        o.deadline_s = 600;
        return o;
    }
};

std::string program_path(Program program) {
    return program == Program::Cli ? std::string(TAVELARK_CLI_PATH)
                                   : std::string(TAVELARK_TEST_BIN_DIR) + "/standin_cli";
}

TEST(ModelCommands, LeaveOnlyTheirOwnOutputsBehind) {
    std::string skipped;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Fresh fresh;
        if (const std::string why = fresh.prepare(c.models); !why.empty()) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + why;
            continue;
        }
        const auto home_before = entries(fresh.home);
        const auto work_before = entries(fresh.work);

        const ProcessResult r = run_process(program_path(c.program), c.args, fresh.options());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;

        EXPECT_EQ(added(home_before, entries(fresh.home)), std::set<std::string>{});
        EXPECT_EQ(entries(fresh.tmp), std::set<std::string>{});
        EXPECT_EQ(added(work_before, entries(fresh.work)), c.written);
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "not run: " << skipped;
    }
}

// The system-call tracer's lines that create a socket of an internet
// family.
std::vector<std::string> internet_sockets(const std::string& trace) {
    std::vector<std::string> found;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("socket(AF_INET") != std::string::npos ||
            line.find("socket(PF_INET") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(ModelCommands, OpenNoInternetSocket) {
    const char* const strace = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    std::string skipped;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Fresh fresh;
        if (const std::string why = fresh.prepare(c.models); !why.empty()) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + why;
            continue;
        }
        const fs::path trace = fresh.dir / "trace.txt";
        std::vector<std::string> args{"-f", "-e",           "trace=socket",
                                      "-o", trace.string(), program_path(c.program)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto options = fresh.options();
        // The leak checker cannot run under a tracer and would fail the
        // process; what is traced here is the sockets, not the leaks.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        const ProcessResult r = run_process(strace, args, options);
        ASSERT_EQ(r.status, c.status) << r.err;
        const std::string traced = read_file(trace);
        // The tracer must have followed the program, or an empty trace
        // would prove nothing.
        ASSERT_NE(traced.find("+++ exited with"), std::string::npos) << traced;
        EXPECT_EQ(internet_sockets(traced), std::vector<std::string>{}) << traced;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "not run: " << skipped;
    }
}

} // namespace
} // namespace tavelark::test
