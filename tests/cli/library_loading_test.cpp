// The libraries a command loads, watched from outside: commands that
// neither decode nor infer nor download leave FFmpeg, the inference engine
// and the download client unloaded, and a command that decodes still loads
// FFmpeg and works.

#include "audio/wav.hpp"
#include "support/chart_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* strace_path = "/usr/bin/strace";

// The libraries only decoding, inference and downloads need, by the start
// of their file names.
const std::vector<std::string> heavy_libraries{"libavformat.", "libavcodec.", "libavutil.",
                                               "libonnxruntime.", "libcurl."};

struct Case {
    const char* name;
    std::vector<std::string> args;
    /// What the command prints on standard output when it worked.
    std::string says;
    /// The heavy libraries the command loads; every other one stays unloaded.
    std::set<std::string> loads;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"validate", {"validate", "chart.json"}, "is valid", {}},
        {"players", {"players"}, "no players yet", {}},
        {"loudness decodes",
         {"loudness", "song.wav"},
         "mono",
         {"libavformat.", "libavcodec.", "libavutil."}},
    };
    return all;
}

// Two seconds of a 440 Hz tone at 22.05 kHz, mono.
std::string tone_wav() {
    constexpr std::uint32_t rate = 22050;
    std::vector<float> samples(2 * rate);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
    }
    const auto bytes = audio::wav_bytes16(samples, 1, rate);
    return {bytes.begin(), bytes.end()};
}

// The file names (without their folders) of every file the tracer saw the
// program open successfully.
std::set<std::string> opened_files(const std::string& trace) {
    std::set<std::string> found;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("open") == std::string::npos || line.find(" = -1 ") != std::string::npos) {
            continue;
        }
        const auto quote = line.find('"');
        const auto end = quote == std::string::npos ? quote : line.find('"', quote + 1);
        if (end != std::string::npos) {
            found.insert(fs::path(line.substr(quote + 1, end - quote - 1)).filename().string());
        }
    }
    return found;
}

// The heavy libraries among `files`, by the starts of their names.
std::set<std::string> heavy_among(const std::set<std::string>& files) {
    std::set<std::string> found;
    for (const std::string& name : files) {
        for (const std::string& start : heavy_libraries) {
            if (name.starts_with(start)) {
                found.insert(start);
            }
        }
    }
    return found;
}

// Runs the program under the tracer in `work` with `home`; returns the
// result and the trace.
struct Traced {
    ProcessResult result;
    std::string trace;
};

Traced run_traced(const fs::path& dir, const std::vector<std::string>& command,
                  ProcessOptions options) {
    const fs::path trace = dir / (command.front() + ".trace");
    std::vector<std::string> args{"-f", "-e",           "trace=openat,open",
                                  "-o", trace.string(), TAVELARK_CLI_PATH};
    args.insert(args.end(), command.begin(), command.end());
    options.deadline_s = 300;
    // The leak checker cannot run under a tracer and would fail the
    // process; what is traced here is the files opened, not the leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    Traced traced{.result = run_process(strace_path, args, options), .trace = {}};
    traced.trace = read_file(trace);
    return traced;
}

// A home, a working folder with a short song and a chart.
struct World {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path work = dir / "work";

    World() {
        fs::create_directories(home);
        write_file(work / "song.wav", tone_wav());
        write_file(
            work / "chart.json",
            chart_json({.charts = {{.difficulty = "expert", .notes = {{0.5, 0}, {1.0, 1}}}}}));
    }

    [[nodiscard]] ProcessOptions options() const {
        ProcessOptions o;
        o.env["HOME"] = home.string();
        o.cwd = work.string();
        return o;
    }
};

TEST(LibraryLoading, CommandsLoadOnlyTheLibrariesTheyUse) {
    if (::access(strace_path, X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const World world;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Traced traced = run_traced(world.dir.path(), c.args, world.options());
        ASSERT_EQ(traced.result.status, 0) << traced.result.err;
        EXPECT_NE(traced.result.out.find(c.says), std::string::npos) << traced.result.out;
        // The tracer must have followed the program, or an empty trace
        // would prove nothing.
        ASSERT_NE(traced.trace.find("+++ exited with"), std::string::npos) << traced.trace;
        EXPECT_EQ(heavy_among(opened_files(traced.trace)), c.loads);
    }
}

// FFmpeg's first library, as the program finds it, replaced by a file that
// is no library: decoding fails with the decoder's message naming it, and
// nothing is written.
TEST(LibraryLoading, ADecoderThatCannotBeLoadedIsReported) {
    if (::access(strace_path, X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const World world;
    const Traced found = run_traced(world.dir.path(), {"loudness", "song.wav"}, world.options());
    ASSERT_EQ(found.result.status, 0) << found.result.err;
    std::string avutil;
    for (const std::string& name : opened_files(found.trace)) {
        if (name.starts_with("libavutil.")) {
            avutil = name;
        }
    }
    ASSERT_FALSE(avutil.empty()) << found.trace;

    const fs::path fake = world.dir / "fake";
    write_file(fake / avutil, "not a library\n");
    ProcessOptions options = world.options();
    options.env["LD_LIBRARY_PATH"] = fake.string();
    options.env["DYLD_LIBRARY_PATH"] = fake.string();
    const ProcessResult r =
        run_process(TAVELARK_CLI_PATH, {"decode", "song.wav", "--out", "out.wav"}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("cannot decode `song.wav`: cannot load `" + avutil + "`: "))
        << r.err;
    EXPECT_FALSE(fs::exists(world.work / "out.wav"));
}

} // namespace
} // namespace tavelark::test
