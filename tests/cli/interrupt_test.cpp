// The program as a process, interrupted or killed while it writes: Ctrl-C
// (SIGINT to its process group), SIGTERM and SIGHUP end a run with 128 plus
// the signal's number and leave nothing it made half-done (an output's
// temporary, a model download's ".part", the separation's scratch folder);
// a run killed outright leaves its temporary, which the next run that
// writes in that folder removes. And an output in a folder the user cannot
// add to is reported as the folder's failure.

#include "core/interrupt.hpp"

#include "audio/wav.hpp"
#include "core/file_descriptor.hpp"
#include "core/sha256.hpp"
#include "support/accountless.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/env.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

std::string digest_of(const std::string& bytes) {
    core::Hashing hashing;
    hashing.update(bytes);
    return hashing.finish();
}

// What a run may leave half-done under `dir`: a temporary (a name ending
// in ".part", holding ".tmp-", or an add's ".add-{pid}.tmp") anywhere, the
// record of the data folder's holder, and anything inside a private scratch
// folder of the separation.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        const std::string parent = it->path().parent_path().filename().string();
        if (name.ends_with(".part") || name.find(".tmp-") != std::string::npos ||
            (name.find(".add-") != std::string::npos && name.ends_with(".tmp")) ||
            name == ".tavelark-cli.holder" || parent.starts_with("tavelark-vocals-")) {
            found.push_back(fs::relative(it->path(), dir).string());
        }
    }
    return found;
}

// A folder with a song, a chart naming it and a data folder with a play
// history, and the commands that write outputs from them.
class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = write_kill_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        std::vector<float> samples;
        for (int i = 0; i < 44100 * 3; ++i) {
            const double t = i / 44100.0;
            samples.push_back(
                static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t)));
        }
        const auto wav = audio::wav_bytes16(samples, 1, 44100);
        write_file(song() / "song.wav", std::string(wav.begin(), wav.end()));
        reset_chart();
        reset_career();
        fs::create_directories(out());
        fs::create_directories(tmp());
    }

    void reset_chart() const {
        write_file(song() / "chart.json", chart_json({.artist = "A",
                                                      .audio = "song.wav",
                                                      .bpm = "120.0",
                                                      .offset_s = "0.0",
                                                      .spaced = true}));
    }

    // The data folder as every run starts with it, also after a run that a
    // signal stopped half-way through an add.
    void reset_career() const {
        fs::remove_all(data_dir_under(home()));
        write_file(data_dir_under(home()) / "players.json",
                   R"({"players":[{"id":7,"name":"Ann","created_ms":0,"colour":0}],)"
                   R"("selected":7,"next_id":8,"adopted":true})");
        write_file(data_dir_under(home()) / "history.jsonl",
                   R"({"title":"One","artist":"Band","difficulty":"hard","started_ms":1000,)"
                   R"("played_s":60.0,"completed":true,"players":1,"practice":false,)"
                   R"("autopilot":false,"score":10,"accuracy":0.5,"source":"library",)"
                   R"("player":7})"
                   "\n");
    }

    [[nodiscard]] fs::path song() const { return dir_ / "song"; }
    [[nodiscard]] fs::path out() const { return dir_ / "out"; }
    [[nodiscard]] fs::path home() const { return dir_ / "home"; }
    [[nodiscard]] fs::path tmp() const { return dir_ / "tmp"; }

    [[nodiscard]] ProcessOptions options() const {
        ProcessOptions options;
        options.env["HOME"] = home().string();
        options.env["TMPDIR"] = tmp().string();
        options.env["PATH"] = path_with_standin();
        return options;
    }

    TempDir dir_;
};

struct Command {
    std::string name;
    std::vector<std::string> args;
    std::vector<int> signals;
    bool sweep_writes; // also at the writes, not only at the renames
    // Each run sees what the clean run saw: kept stems would spare a
    // separation.
    std::function<void()> reset = [] {};
};

TEST_F(Interrupted, ARunRemovesWhatItMadeAndEndsWith128PlusTheSignal) {
    const std::vector<Command> commands{
        {"decode --out",
         {"decode", (song() / "song.wav").string(), "--out", (out() / "o.wav").string()},
         {SIGINT, SIGTERM, SIGHUP},
         true},
        {"history --out",
         {"history", "--out", (out() / "h.csv").string()},
         {SIGINT, SIGTERM, SIGHUP},
         true},
        {"players --add",
         {"players", "--add", "Bob"},
         {SIGINT, SIGTERM, SIGHUP},
         true,
         [&] { reset_career(); }},
        {"set-genre",
         {"set-genre", (song() / "chart.json").string(), "Rock"},
         {SIGINT, SIGTERM, SIGHUP},
         true,
         [&] { reset_chart(); }},
        {"vocals, separating",
         {"vocals", song().string(), "--force"},
         {SIGINT},
         false,
         [&] {
             fs::remove_all(song() / "song.stems");
             fs::remove(song() / "song.stems.json");
         }},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        c.reset();
        const auto clean = run_under_write_kill(TAVELARK_CLI_PATH, c.args, {}, options());
        ASSERT_TRUE(clean.counts) << clean.process.status << clean.process.err;
        ASSERT_GT(clean.counts->renames, 0U);
        EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
        std::vector<KillAt> points;
        for (const std::uint64_t at : kill_points(clean.counts->renames, 20)) {
            points.push_back({.rename = at});
        }
        if (c.sweep_writes) {
            for (const std::uint64_t at : kill_points(clean.counts->writes, 20)) {
                points.push_back({.write = at});
            }
        }
        for (const int signal : c.signals) {
            for (KillAt at : points) {
                at.signal = signal;
                SCOPED_TRACE(fmt::format("signal {} before write {} or rename {}", signal,
                                         at.write.value_or(0), at.rename.value_or(0)));
                c.reset();
                const auto run = run_under_write_kill(TAVELARK_CLI_PATH, c.args, at, options());
                EXPECT_EQ(run.process.status, 128 + signal) << run.process.err;
                EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
            }
        }
    }
}

// The interrupt stops a child and reaps it as it ends: a separator that
// ends at once on SIGTERM ends the run at once, long before the wait that
// would send SIGKILL to what is left; a run that waited for a group whose
// dead leader nobody reaped would end only after both waits. The scratch
// folder goes with it.
TEST_F(Interrupted, ARunEndsWithTheChildItStops) {
    const fs::path held = dir_ / "held";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    ProcessOptions with_hold = options();
    with_hold.env["STANDIN_DEMUCS"] = "hold=" + held.string();
    PipedProcess run(TAVELARK_CLI_PATH, {"vocals", song().string(), "--force"}, with_hold);
    ASSERT_TRUE(run.started());
    // Opened without waiting for the writer: a run that failed before its
    // separation started shows as the deadline passing, not as a hang.
    core::FileDescriptor reader(::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.is_open());
    pollfd ready{reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << run.kill_and_wait().err;
    char line[32] = {};
    ASSERT_GT(::read(reader.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "separating\n");

    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    const ProcessResult ended = run.wait();
    const auto took = std::chrono::steady_clock::now() - interrupted;
    EXPECT_EQ(ended.status, 128 + SIGINT) << ended.err;
    EXPECT_LT(took, core::child_stop_wait);
    EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
}

// A download interrupted while its ".part" file is written or about to be
// renamed leaves neither the ".part" nor a model.
TEST_F(Interrupted, AModelDownloadTakesItsPartFileWithIt) {
    std::string blob(300000, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) {
        blob[i] = static_cast<char>((i * 40503U) >> 7U);
    }
    fs::create_directories(dir_ / "server");
    HttpsServer server(dir_ / "server", blob, {}, 600);
    ASSERT_TRUE(server.is_running());
    const fs::path model = data_dir_under(home()) / "models" / "t" / "model.onnx";
    const std::vector<std::string> args{"t",
                                        std::to_string(blob.size()),
                                        digest_of(blob),
                                        "MIT",
                                        server.url("/ok"),
                                        server.certificate().string(),
                                        "models",
                                        "install",
                                        "t"};
    const std::string program = std::string(TAVELARK_TEST_BIN_DIR) + "/models_cli";
    const auto clean = run_under_write_kill(program, args, {}, options());
    ASSERT_TRUE(clean.counts) << clean.process.status << clean.process.err;
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(fs::exists(model));
    std::vector<KillAt> points{{.rename = clean.counts->renames}};
    for (const std::uint64_t at : kill_points(clean.counts->writes, 20)) {
        points.push_back({.write = at});
    }
    for (const int signal : {SIGINT, SIGTERM}) {
        for (KillAt at : points) {
            at.signal = signal;
            SCOPED_TRACE(fmt::format("signal {} before write {} or rename {}", signal,
                                     at.write.value_or(0), at.rename.value_or(0)));
            fs::remove(model);
            const auto run = run_under_write_kill(program, args, at, options());
            EXPECT_EQ(run.process.status, 128 + signal) << run.process.err;
            EXPECT_FALSE(fs::exists(model));
            EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
        }
    }
}

// A run killed outright cannot clean up: its temporary stays, and the next
// run that writes the same file, whichever command it is, removes it. A run
// that writes another file leaves it: a name alike may be the user's own.
TEST_F(Interrupted, TheTemporaryOfAKilledRunGoesWithTheNextWriteOfItsFile) {
    const std::vector<std::string> decode{"decode", (song() / "song.wav").string(), "--out",
                                          (out() / "o.wav").string()};
    const std::vector<std::string> history{"history", "--out", (out() / "h.csv").string()};
    const std::vector<std::string> history_to_wav{"history", "--out", (out() / "o.wav").string()};
    struct Case {
        std::string name;
        std::vector<std::string> killed;
        std::vector<std::string> next;
        std::string left; // the temporary's name up to the process id
        bool removed = true;
    };
    const std::vector<Case> cases{
        {"decode, then decode", decode, decode, ".o.wav."},
        {"history, then history", history, history, ".h.csv."},
        {"decode, then history to its file", decode, history_to_wav, ".o.wav."},
        {"decode, then history to another file", decode, history, ".o.wav.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clean = run_under_write_kill(TAVELARK_CLI_PATH, c.killed, {}, options());
        ASSERT_TRUE(clean.counts) << clean.process.err;
        const auto killed = run_under_write_kill(TAVELARK_CLI_PATH, c.killed,
                                                 {.rename = clean.counts->renames}, options());
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        const std::vector<std::string> left = leftovers(dir_.path());
        ASSERT_EQ(left.size(), 1U);
        EXPECT_TRUE(fs::path(left[0]).filename().string().starts_with(c.left)) << left[0];

        const auto next = run_process(TAVELARK_CLI_PATH, c.next, options());
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(leftovers(dir_.path()), c.removed ? std::vector<std::string>{} : left);
        fs::remove(dir_.path() / left[0]);
    }
}

// In a folder the user may not add to, a file the user may write still
// cannot be replaced: the message names the folder, and each command ends
// with its own status for an output it could not write.
TEST_F(Interrupted, AFolderThatRefusesTheTemporaryIsNamed) {
    if (const std::string why = accountless_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path program = dir_ / "tavelark-cli";
    fs::copy_file(TAVELARK_CLI_PATH, program);
    for (const fs::path& folder : {dir_.path(), song(), out(), home(), data_dir_under(home()),
                                   data_dir_under(home()).parent_path(),
                                   data_dir_under(home()).parent_path().parent_path()}) {
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    }
    if (const std::string why = accountless_cannot_start(program); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The data folder is the user's own; `out` stays root's, its files open.
    give_to_accountless(data_dir_under(home()));
    for (const char* name : {"o.wav", "h.csv"}) {
        write_file(out() / name, "earlier");
        fs::permissions(out() / name, fs::perms::all & ~fs::perms::owner_exec &
                                          ~fs::perms::group_exec & ~fs::perms::others_exec);
    }
    const std::string denied = fmt::format(
        "cannot create a file in the folder `{}`: Permission denied (os error 13)", out().string());
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;
        int status = 2;
    };
    // decode ends every failure with 1; the exports with 2.
    const std::vector<Case> cases{
        {"decode",
         {"decode", (song() / "song.wav").string(), "--out", (out() / "o.wav").string()},
         fmt::format("cannot write `{}`: {}\n", (out() / "o.wav").string(), denied),
         1},
        {"history",
         {"history", "--out", (out() / "h.csv").string()},
         fmt::format("cannot write {}: {}\n", (out() / "h.csv").string(), denied)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.env["HOME"] = home().string();
        const auto r = run_as_accountless(program.string(), c.args, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_file(out() / "o.wav"), "earlier");
    EXPECT_EQ(read_file(out() / "h.csv"), "earlier");
}

} // namespace
} // namespace tavelark::test
