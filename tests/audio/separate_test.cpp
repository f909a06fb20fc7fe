#include "audio/separate.hpp"

#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace tavelark::audio {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// One second of stereo at 22.05 kHz: a tone on the left, quieter on the right.
Channels song() {
    Channels c;
    c.channels = 2;
    c.sample_rate = 22050;
    // Samples are interleaved, left before right. The left channel flips sign every 50 frames, a
    // square wave of 22050 / 100 = 220.5 Hz, and the right one holds 0.1.
    for (int i = 0; i < 22050; ++i) {
        c.samples.push_back(0.3F * static_cast<float>((i / 50) % 2 == 0 ? 1 : -1));
        c.samples.push_back(0.1F);
    }
    return c;
}

// A log that does not exist yields no lines, so a program that was never started reads as zero
// runs instead of an error.
std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(log) ? test::read_file(log) : "");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs with the stand-in first on the search path and the given switches.
struct StandIn {
    // Must stay the first member: `log` builds its path from it during initialisation, and reverse
    // destruction ends the environment settings before the folder object goes.
    TempDir dir;
    ScopedEnv path{"PATH", test::path_with_standin()};
    ScopedEnv switches;
    ScopedEnv log{"STANDIN_DEMUCS_LOG", (dir / "runs.log").string()};
    // Several switches are joined with commas, as in "flood,exit1".
    explicit StandIn(const std::string& on = "") : switches("STANDIN_DEMUCS", on) {}
    [[nodiscard]] std::vector<std::string> runs() const { return log_lines(dir / "runs.log"); }
};

TEST(Separate, BuildsTheArgumentListAndTheStemFolder) {
    EXPECT_EQ(
        demucs_args("/s/mix.wav", "/s/stems", "mps", std::nullopt),
        (std::vector<std::string>{"-n", "htdemucs", "-d", "mps", "-o", "/s/stems", "/s/mix.wav"}));
    EXPECT_EQ(demucs_args("/s/mix.wav", "/s/stems", "cpu", "other"),
              (std::vector<std::string>{"--two-stems=other", "-n", "htdemucs", "-d", "cpu", "-o",
                                        "/s/stems", "/s/mix.wav"}));
    struct Case {
        fs::path input;
        fs::path want;
    };
    // Only the last extension is dropped, so "take.2.flac" becomes "take.2". A path ending in a
    // slash has an empty file name, and the expected path keeps its trailing slash because path
    // comparison treats it as an extra, empty element.
    const Case cases[] = {
        {"/s/mix.wav", "/o/htdemucs/mix"}, {"/s/take.2.flac", "/o/htdemucs/take.2"},
        {"/s/plain", "/o/htdemucs/plain"}, {"/s/..", "/o/htdemucs/.."},
        {"/s/", "/o/htdemucs/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.string());
        EXPECT_EQ(output_dir("/o", c.input, "htdemucs"), c.want);
    }
}

TEST(Separate, WithoutTheProgramTouchesNothing) {
    TempDir dir;
    // The search path names a folder that was never created, so no program can be found.
    ScopedEnv path("PATH", (dir / "empty").string());
    EXPECT_FALSE(available());
    test::write_file(dir / "scratch" / "old.txt", "x");
    // The check for the program must come before the scratch folder is cleared or created: the old
    // file survives here, and the fresh folder below never appears.
    const auto kept = separate(song(), dir / "scratch", std::nullopt, ::getpid());
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().kind, SeparateError::Kind::NotInstalled);
    EXPECT_EQ(kept.error().message(), "demucs is not installed - `pipx install demucs`");
    EXPECT_TRUE(fs::exists(dir / "scratch" / "old.txt"));
    EXPECT_FALSE(separate(song(), dir / "fresh", std::nullopt, ::getpid()));
    EXPECT_FALSE(fs::exists(dir / "fresh"));
}

TEST(Separate, AProgramFailingItsHelpIsNotInstalled) {
    StandIn standin("help-fails");
    // Finding the program is not enough; it must also answer its help request successfully.
    EXPECT_FALSE(available());
    const auto got = separate(song(), standin.dir / "scratch", std::nullopt, ::getpid());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, SeparateError::Kind::NotInstalled);
}

TEST(Separate, TriesMpsThenCpu) {
    struct Case {
        const char* switches;
        std::vector<std::string> devices_run;
        std::string device; // empty: the run fails
    };
    // The cpu run happens only after mps fails, so "mps-ok" logs one device and the others log
    // two. An overall failure is reported only once both have failed.
    const Case cases[] = {
        {"", {"mps", "cpu"}, "cpu"},         {"mps-ok", {"mps"}, "mps"},
        {"exit1", {"mps", "cpu"}, ""},       {"flood", {"mps", "cpu"}, "cpu"},
        {"flood,exit1", {"mps", "cpu"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        StandIn standin(c.switches);
        const fs::path scratch = standin.dir / "scratch";
        // Once the program has been found, a run starts from a cleared folder, so files from an
        // earlier run cannot be mistaken for new output.
        test::write_file(scratch / "left-over.wav", "old");
        const auto got = separate(song(), scratch, std::nullopt, ::getpid());
        auto runs = standin.runs();
        // A fatal check, because the loop below indexes the log by the expected count.
        ASSERT_EQ(runs.size(), c.devices_run.size() + 1); // the --help probe first
        EXPECT_EQ(runs[0], "--help");
        for (std::size_t i = 0; i < c.devices_run.size(); ++i) {
            EXPECT_EQ(runs[i + 1], "-n htdemucs -d " + c.devices_run[i] + " -o " +
                                       (scratch / "stems").string() + " " +
                                       (scratch / "mix.wav").string());
        }
        EXPECT_FALSE(fs::exists(scratch / "left-over.wav"));
        EXPECT_TRUE(fs::is_regular_file(scratch / "mix.wav"));
        // The scratch checks above hold for success and failure alike. A failed result has no
        // value, so the loop moves on before anything reads `got->`.
        if (c.device.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "demucs could not separate the song (tried mps, cpu)");
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->device, c.device);
        EXPECT_EQ(got->dir, scratch / "stems" / "htdemucs" / "mix");
        for (const auto stem : separator_stems) {
            EXPECT_TRUE(fs::is_regular_file(got->dir / (std::string(stem) + ".wav"))) << stem;
        }
    }
}

TEST(Separate, ChecksTheStemFilesInOrder) {
    struct Case {
        const char* switches;
        std::optional<std::string_view> two_stems;
        std::string error; // empty: success
    };
    // The cases pin down the order: vocals is named before other, and drums before bass and other.
    // The `folder=vocals` cases expect the same error as an absent vocals file. With two stems
    // requested, only the requested one is checked, so a missing bass passes.
    const Case cases[] = {
        {"missing=bass", std::nullopt, "demucs reported success but `bass` is missing"},
        // With several stems absent the first in the fixed order is named.
        {"missing=bass,missing=drums,missing=other", std::nullopt,
         "demucs reported success but `drums` is missing"},
        {"missing=other,folder=vocals", std::nullopt,
         "demucs reported success but `vocals` is missing"},
        {"folder=vocals", std::nullopt, "demucs reported success but `vocals` is missing"},
        {"missing=other", std::nullopt, "demucs reported success but `other` is missing"},
        {"missing=bass", "other", ""},
        {"missing=other", "other", "demucs reported success but `other` is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        StandIn standin(c.switches);
        const auto got = separate(song(), standin.dir / "s", c.two_stems, ::getpid());
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            // Entry 0 is the help probe and entry 1 the separation. at() throws if the second run
            // never happened, instead of reading past the end.
            EXPECT_TRUE(standin.runs().at(1).starts_with("--two-stems=other -n htdemucs"));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, SeparateError::Kind::Missing);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(Separate, ReportsScratchFolderFailures) {
    StandIn standin;
    test::write_file(standin.dir / "file", "not a folder");
    // The scratch path runs through a regular file, so the directory cannot be created.
    const auto got = separate(song(), standin.dir / "file" / "scratch", std::nullopt, ::getpid());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, SeparateError::Kind::Io);
    EXPECT_TRUE(got.error().message().starts_with("creating the scratch directory: "))
        << got.error().message();
    // Only the probe is logged: a scratch failure stops the work before any separation starts.
    EXPECT_EQ(standin.runs().size(), 1u);
}

TEST(SeparationScratch, IsARunsOwnFolderInsideThePrivateOneAndGoesWithAllItHolds) {
    TempDir tmp;
    // The effective user id in the name gives each user a private folder of their own under the
    // shared temporary one.
    const fs::path root = tmp / ("tavelark-test-" + std::to_string(::geteuid()));
    struct Case {
        std::string label;
        std::string prefix; // of the run's folder's name
    };
    // Dots, slashes and spaces each become a dash, so the label cannot add a path component: the
    // six leading characters of "../../etc" give six dashes. An empty label falls back to "song".
    const std::vector<Case> cases = {
        {"My Song", "My-Song-"},
        {"../../etc", "------etc-"}, // kept inside the private folder
        {"/", "--"},
        {"", "song-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto first = SeparationScratch::create(tmp.path(), "tavelark-test", c.label);
        auto second = SeparationScratch::create(tmp.path(), "tavelark-test", c.label);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(first->dir().parent_path(), root);
        EXPECT_TRUE(first->dir().filename().string().starts_with(c.prefix))
            << first->dir().filename();
        EXPECT_NE(first->dir(), second->dir()) << "two runs of one song share nothing";
        EXPECT_EQ(first->separation_dir().parent_path(), first->dir());

        // Gives the folder nested content, so removing it has to be recursive.
        test::write_file(first->separation_dir() / "stems" / "vocals.wav", "x");
        const fs::path made = first->dir();
        {
            // The new object now owns the folder and deletes it when this block ends. `first`
            // lives until the end of the iteration, and its destructor must then have nothing to
            // do.
            const SeparationScratch moved = std::move(*first);
            EXPECT_TRUE(fs::exists(made)) << "a move hands the folder on";
        }
        EXPECT_FALSE(fs::exists(made));
        const fs::path other = second->dir();
        // Removes the folder early; the destructor still runs afterwards and must cope with its
        // absence.
        second->remove();
        EXPECT_FALSE(fs::exists(other));
    }
    // Only the run folders go. The private folder stays for later runs, and it must be empty,
    // which also shows that no case left anything behind.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST(SeparationScratch, SaysWhyNoFolderCouldBeMade) {
    TempDir tmp;
    test::write_file(tmp / "file", "x");
    const auto got = SeparationScratch::create(tmp / "file", "tavelark-test", "song");
    ASSERT_FALSE(got);
    // The text comes from the system error for using a file as a directory, ENOTDIR, whose number
    // is 20 on Linux and macOS.
    EXPECT_EQ(got.error(), "no temporary folder: Not a directory (os error 20)");
}

} // namespace
} // namespace tavelark::audio
