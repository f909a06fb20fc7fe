// The built program on input that is damaged or a disk that refuses the
// write: every command ends by its own exit status, never by a signal,
// within a bounded amount of memory, and leaves no file of its own making
// behind when a write fails.

#include "audio/wav.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's shadow memory and quarantine distort the resident
// size, so the memory bound is only checked in the plain build.
constexpr bool rss_is_meaningful = false;
#else
constexpr bool rss_is_meaningful = true;
#endif

// A hang ends the child by this alarm, which the test then reports as a signal.
constexpr unsigned watchdog_s = 120;

struct Outcome {
    /// The exit status, or none when a signal ended the process.
    std::optional<int> status;
    int signal = 0;
    long max_rss_kb = 0;
    std::string out;
    std::string err;
};

/// Runs the built program with `args` in the folder `work` (standard output
/// and error go to files there, HOME is `work`), limiting the size of any
/// file it writes to `file_size_limit` bytes when given, and reports how it
/// ended and its peak resident size.
Outcome run_measured(const std::vector<std::string>& args, const fs::path& work,
                     std::optional<rlim_t> file_size_limit = std::nullopt) {
    const fs::path out_path = work / "stdout.txt";
    const fs::path err_path = work / "stderr.txt";
    std::vector<std::string> all{TAVELARK_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string home = work.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        if (file_size_limit) {
            // Ignored, the signal lets the write fail with EFBIG instead.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*file_size_limit, *file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::alarm(watchdog_s);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Outcome outcome;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return outcome;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        ADD_FAILURE() << "wait4 failed";
        return outcome;
    }
    if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    outcome.max_rss_kb = usage.ru_maxrss;
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    return outcome;
}

/// A chart naming `audio`, with one medium note.
std::string chart_naming(const std::string& audio) {
    return R"({"format_version":1,"song":{"title":"T","artist":"A","audio":")" + audio +
           R"(","bpm":120.0},"charts":[{"difficulty":"medium","lanes":5,"notes":[)"
           R"({"time":0.5,"lane":0}]}]})";
}

/// Two seconds of a 440 Hz tone at 22050 Hz, mono.
void write_tone(const fs::path& path) {
    audio::Channels tone;
    tone.sample_rate = 22050;
    for (std::size_t i = 0; i < 2 * 22050; ++i) {
        tone.samples.push_back(static_cast<float>(
            0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 22050.0)));
    }
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(audio::write_wav16(path, tone, ::getpid()));
}

void expect_ended_normally(const Outcome& r, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(r.signal, 0) << r.err;
    ASSERT_TRUE(r.status.has_value());
    EXPECT_LE(*r.status, 2) << r.err;
    if (rss_is_meaningful) {
        EXPECT_LT(r.max_rss_kb, 500 * 1024);
    }
}

// An M4A whose damaged packet is stated to last 2^31 ticks once made the
// decoder allocate that silence whole: 8 GB, or std::bad_alloc and an abort.
TEST(DamagedInput, AnM4aStatingHoursForADamagedPacketEndsEveryCommandNormally) {
    TempDir dir;
    struct Case {
        std::string name;
        M4aDamage damage;
    };
    const std::vector<Case> kinds{
        {"decodes-then-damaged", {.after_good_packet = true, .timescale_one = false}},
        {"timescale-1", {.after_good_packet = true, .timescale_one = true}},
        {"nothing-decodes", {.after_good_packet = false, .timescale_one = false}},
        {"nothing-decodes-timescale-1", {.after_good_packet = false, .timescale_one = true}},
    };
    for (const Case& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const fs::path folder = dir / kind.name;
        fs::create_directories(folder);
        const fs::path song = folder / "song.m4a";
        make_damaged_m4a(song, kind.damage);
        write_file(folder / "chart.json", chart_naming("song.m4a"));
        const std::string s = song.string();
        const std::string chart = (folder / "chart.json").string();
        const std::vector<std::vector<std::string>> commands{
            {"decode", s},
            {"analyze", s, "--json", (folder / "analysis.json").string()},
            {"chart-check", s, chart},
            {"loudness", s},
            {"context", chart},
        };
        for (const auto& args : commands) {
            expect_ended_normally(run_measured(args, dir.path()), args.front());
        }
        // Twenty minutes of silence, or nothing: never the stated hours.
        const fs::path decoded = folder / "song.decoded.wav";
        if (kind.damage.after_good_packet) {
            EXPECT_EQ(fs::file_size(decoded), 44U + 2U * 1200U * 8000U);
        } else {
            EXPECT_FALSE(fs::exists(decoded));
        }
    }
}

// A 90 KB WAV whose tag list holds a comment stated to be 2 GiB long once
// had the demuxer allocate it whole before finding the file too short.
TEST(DamagedInput, AWavWithAGigabyteTagEndsEveryCommandInLittleMemory) {
    TempDir dir;
    const fs::path folder = dir / "song";
    const fs::path tone = folder / "tone.wav";
    write_tone(tone);
    const std::string plain = read_file(tone);
    ASSERT_EQ(plain.substr(36, 4), "data");
    const auto le32 = [](std::uint32_t v) {
        std::string bytes(4, '\0');
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        return bytes;
    };
    const std::string list =
        "LIST" + le32(0x7FFFFF00U) + "INFO" + "ICMT" + le32(0x7FF00000U) + std::string(16, 'x');
    const std::string body = "WAVE" + plain.substr(12, 24) + list + plain.substr(36);
    const fs::path song = folder / "song.wav";
    write_file(song, "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body);
    write_file(folder / "chart.json", chart_naming("song.wav"));

    const std::string s = song.string();
    const std::string chart = (folder / "chart.json").string();
    const std::vector<std::vector<std::string>> commands{
        {"decode", s},
        {"analyze", s, "--json", (folder / "analysis.json").string()},
        {"chart-check", s, chart},
        {"loudness", s},
        {"context", chart},
    };
    for (const auto& args : commands) {
        expect_ended_normally(run_measured(args, dir.path()), args.front());
    }
}

TEST(DamagedInput, LoudnessOverAllSongsGoesOnPastADamagedSong) {
    TempDir dir;
    const fs::path songs = dir / "songs";
    write_tone(songs / "a-first" / "tone.wav");
    write_file(songs / "a-first" / "chart.json", chart_naming("tone.wav"));
    fs::create_directories(songs / "b-damaged");
    make_damaged_m4a(songs / "b-damaged" / "song.m4a",
                     {.after_good_packet = false, .timescale_one = true});
    write_file(songs / "b-damaged" / "chart.json", chart_naming("song.m4a"));
    write_tone(songs / "c-last" / "tone.wav");
    write_file(songs / "c-last" / "chart.json", chart_naming("tone.wav"));

    const auto r = run_measured({"loudness", "--all", songs.string()}, dir.path());
    expect_ended_normally(r, "loudness --all");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find((songs / "b-damaged").string() + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 songs measured, 1 failed\n"), std::string::npos) << r.err;
}

// A file-size limit makes every write past 1 KiB fail after its file was
// created: what the run created goes again, a file that was there stays.
TEST(DamagedInput, AFailedWriteRemovesOnlyAFileTheRunCreated) {
    TempDir dir;
    const fs::path song = dir / "song.wav";
    write_tone(song);
    write_file(dir / "chart.json", chart_naming("song.wav"));
    constexpr rlim_t limit_bytes = 1024;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        fs::path target;
        bool existed = false;
        int status = 1;
    };
    const std::vector<Case> cases{
        {"decode",
         {"decode", song.string(), "--out", (dir / "new.wav").string()},
         dir / "new.wav",
         false,
         1},
        {"decode over a file",
         {"decode", song.string(), "--out", (dir / "old.wav").string()},
         dir / "old.wav",
         true,
         1},
        {"analyze",
         {"analyze", song.string(), "--json", (dir / "new.json").string()},
         dir / "new.json"},
        {"analyze over a file",
         {"analyze", song.string(), "--json", (dir / "old.json").string()},
         dir / "old.json",
         true},
        {"chart-check",
         {"chart-check", song.string(), (dir / "chart.json").string()},
         dir / "chart.chart-check.wav"},
        {"demo",
         {"demo", "--out-dir", (dir / "demo").string()},
         dir / "demo" / "circuit-breaker.wav",
         false,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existed) {
            write_file(c.target, "kept");
        }
        const auto r = run_measured(c.args, dir.path(), limit_bytes);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.ends_with(fmt::format("cannot write `{}`: File too large (os error {})\n",
                                                c.target.string(), EFBIG)))
            << r.err;
        EXPECT_EQ(fs::exists(c.target), c.existed);
    }
}

} // namespace
} // namespace tavelark::test
