// Song folders and stores that hold what no program should read or write
// through: FIFOs, links to endless devices, links out of the folder, and
// the temporary files of runs that were killed.

#include "audio/wav.hpp"
#include "support/cli_env.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Long enough for the sanitizer build; a run that blocks never ends.
constexpr double deadline_s = 60.0;
// 500 MiB, in the unit of max_rss_kib. A program that gathered /dev/zero into a buffer would keep
// growing, so the limit catches such a read even if it is stopped before the deadline.
constexpr long memory_limit_kib = 500L * 1024;

// Two adjacent raw literals that the compiler joins into one line of JSON. The audio name is
// relative and matches the song.wav that Scene writes beside the chart.
const std::string chart_json =
    R"({"format_version":1,"song":{"title":"T","audio":"song.wav","bpm":120},"charts":[)"
    R"({"difficulty":"medium","lanes":5,"notes":[{"time":0.5,"lane":0},{"time":1,"lane":1}]}]})";

// A song folder (chart.json, a 1.5 s tone in song.wav), the game's data
// folder under its own home, and a folder outside both.
class Scene {
public:
    // Builds a song folder that works as it stands, so what a case plants afterwards is the one
    // thing out of order. The order matters for cases that reuse a name: song.wav already exists
    // when they run.
    Scene() {
        fs::create_directories(data());
        fs::create_directories(outside());
        write_file(song() / "chart.json", chart_json);
        audio::Channels tone;
        tone.channels = 1;
        tone.sample_rate = 44100;
        // 66150 samples at 44100 a second make the 1.5 seconds. A tone of 440 Hz is MIDI note 69,
        // the number the vocals run reports further down.
        for (int i = 0; i < 44100 * 3 / 2; ++i) {
            tone.samples.push_back(
                static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0)));
        }
        // GoogleTest's ASSERT macros return from the function, which a constructor does not allow,
        // so a failed write is recorded with EXPECT.
        EXPECT_TRUE(audio::write_wav16(song() / "song.wav", tone, ::getpid()));
        // A marker file: a write that follows a link out of the song folder changes these bytes,
        // and outside_now() shows it.
        write_file(outside() / "precious.json", "precious");
    }

    fs::path home() const { return root_.path() / "home"; }
    fs::path data() const { return data_dir_under(home()); }
    fs::path song() const { return root_.path() / "song"; }
    fs::path outside() const { return root_.path() / "outside"; }

    // Opening a FIFO to read normally waits until some process opens it to write, and here none
    // does, so a plain open would hang. The function returns void because ASSERT_EQ needs that; a
    // failure leaves this helper but not the test that called it.
    static void fifo(const fs::path& at) {
        fs::create_directories(at.parent_path());
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
    }
    // Reading /dev/zero never reaches an end of file, so reading to the end through this link
    // would not finish.
    static void endless(const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink("/dev/zero", at);
    }

    // HOME and TMPDIR point into the scene, so the child finds the planted stores instead of the
    // real user's. The entries of `env` are applied last and win over both.
    ProcessResult run(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) const {
        ProcessOptions options;
        options.env["HOME"] = home().string();
        options.env["TMPDIR"] = root_.path().string();
        for (const auto& [name, value] : env) {
            options.env[name] = value;
        }
        options.deadline_s = deadline_s;
        return run_cli(args, options);
    }

    // Every entry under the outside folder with its bytes or link target.
    std::map<std::string, std::string> outside_now() const {
        // The link test comes first because is_regular_file follows links and would report the
        // target's bytes. Folders get a fixed text, so two maps are equal only if the same names
        // hold the same contents; a file that was added, removed or altered makes them differ.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(outside())) {
            const std::string name = fs::relative(entry.path(), outside()).string();
            files[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                          : entry.is_regular_file() ? read_file(entry.path())
                                                    : "(not a file)";
        }
        return files;
    }

private:
    TempDir root_;
};

// Spawned: a read that blocks or never ends is the fault, and only a child
// can be stopped and measured.
TEST(HostileFiles, FifosAndEndlessDevicesAreRefusedWithinSecondsInLittleMemory) {
    // `plant` runs on a finished Scene, then the `{}` in `args`, `out` and `err` is replaced by
    // the song folder. These texts are fmt format strings, so a literal brace in one would have to
    // be doubled.
    struct Case {
        std::string name;
        std::function<void(const Scene&)> plant;
        std::vector<std::string> args;
        int status;
        std::string out; // a part of standard output; {} is the song folder
        std::string err; // a part of standard error; {} is the song folder
    };
    // Shared by the cases that read the player's stores. stats, awards and players are expected to
    // stop at the roster, while history is expected to name the endless history.
    const auto career = [](const Scene& at) {
        Scene::endless(at.data() / "history.jsonl");
        Scene::fifo(at.data() / "players.json");
    };
    const std::vector<Case> cases = {
        {"set-genre over an endless version and a FIFO version",
         [](const Scene& at) {
             Scene::endless(at.song() / "chart.v1.json");
             Scene::fifo(at.song() / "chart.v2.json");
         },
         {"set-genre", "{}/chart.json", "Rock"},
         0,
         "chart.json: genre = Rock\n",
         // The endless version is a link, passed over as every linked version
         // is: named, without failing the run.
         "cannot write `chart.v1.json`: it is a symbolic link, which is never written through\n"},
        {"inspect beside an endless loudness side file",
         [](const Scene& at) { Scene::endless(at.song() / "song.loudness.json"); },
         {"inspect", "{}/chart.json"},
         0,
         "",
         ""},
        {"inspect a FIFO chart",
         [](const Scene& at) { Scene::fifo(at.song() / "pipe.json"); },
         {"inspect", "{}/pipe.json"},
         2,
         "",
         "io error on `{}/pipe.json`: not a regular file\n"},
        {"vocals --status beside an endless manifest and a FIFO vocal chart",
         [](const Scene& at) {
             Scene::endless(at.song() / "song.stems.json");
             Scene::fifo(at.song() / "song.vocals.json");
         },
         {"vocals", "{}", "--status"},
         0,
         "",
         ""},
        // A roster that cannot be read is said, not taken for nobody.
        {"vocals --status of a song that is a FIFO",
         [](const Scene& at) {
             // The constructor has already written song.wav, and mkfifo fails on a name that
             // exists, so the file must go first.
             fs::remove(at.song() / "song.wav");
             Scene::fifo(at.song() / "song.wav");
         },
         {"vocals", "{}", "--status"},
         1,
         "",
         "song: cannot hash the audio: "},
        {"stats over an endless history and a FIFO roster",
         career,
         {"stats"},
         2,
         "",
         "/home/Library/Application Support/tavelark/players.json: not a regular file\n"},
        {"awards over an endless history and a FIFO roster",
         career,
         {"awards"},
         2,
         "",
         "/home/Library/Application Support/tavelark/players.json: not a regular file\n"},
        {"players over an endless history and a FIFO roster",
         career,
         {"players"},
         2,
         "",
         "/home/Library/Application Support/tavelark/players.json: not a regular file\n"},
        {"history from an endless store",
         career,
         {"history"},
         2,
         "",
         "/history.jsonl: not a regular file\n"},
        {"history --file from a FIFO",
         [](const Scene& at) { Scene::fifo(at.song() / "runs.jsonl"); },
         {"history", "--file", "{}/runs.jsonl"},
         2,
         "",
         "cannot read the history at {}/runs.jsonl: not a regular file\n"},
        {"shots compare folders holding FIFO pictures",
         [](const Scene& at) {
             // fifo() creates the ref and new folders on the way. The unreadable picture counts as
             // a changed one, so the comparison reaches its summary and ends with status 1.
             Scene::fifo(at.song() / "ref" / "menu.png");
             Scene::fifo(at.song() / "new" / "menu.png");
         },
         {"shots", "compare", "{}/ref", "{}/new"},
         1,
         "menu.png: {}/ref/menu.png: not a regular file\n",
         "1 picture(s) changed"},
        {"loudness of a folder whose pointer file is a FIFO",
         [](const Scene& at) { Scene::fifo(at.song() / "chart-active.json"); },
         {"loudness", "{}"},
         0,
         "song",
         "target -16 LUFS"},
        {"loudness --write over a FIFO side file",
         [](const Scene& at) { Scene::fifo(at.song() / "song.loudness.json"); },
         {"loudness", "{}", "--write"},
         1,
         "",
         "cannot write `{}/song.loudness.json`: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene for each case, so nothing planted for one can affect the next.
        const Scene at;
        const std::string s = at.song().string();
        c.plant(at);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            // The format string is known only at run time, so fmt::runtime is needed to get past
            // fmt's compile-time check. Arguments without braces come out unchanged.
            args.push_back(fmt::format(fmt::runtime(arg), s));
        }
        const ProcessResult r = at.run(args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(r.max_rss_kib, memory_limit_kib);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Searching for an empty string succeeds at position 0, so a case with an empty `out` puts
        // no condition on standard output.
        EXPECT_NE(r.out.find(fmt::format(fmt::runtime(c.out), s)), std::string::npos) << r.out;
        // Standard error is stricter: an empty `err` means that nothing at all may be printed
        // there.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(fmt::format(fmt::runtime(c.err), s)), std::string::npos) << r.err;
        }
        EXPECT_EQ(at.outside_now(),
                  (std::map<std::string, std::string>{{"precious.json", "precious"}}));
    }
}

// In-process: what matters is which file the bytes went to.
TEST(HostileFiles, NamesTheProgramChoosesInASongFolderAreNeverWrittenThroughLinks) {
    const std::string refused = "it is a symbolic link, which is never written through";
    struct Case {
        std::string name;
        std::function<void(const Scene&)> plant;
        std::vector<std::string> args; // {} is the song folder
        int status;
        std::string err;                               // {} is the song folder
        std::map<std::string, std::string> song_after; // files of the song folder afterwards
    };
    // Returns a `plant` function. The names are captured by value because that function is called
    // long after link_out has returned. The target need not exist: with `new.json` the link
    // dangles, and a write through it would create a file outside that the snapshot reveals.
    const auto link_out = [](const std::string& name, const std::string& to = "precious.json") {
        return [name, to](const Scene& at) {
            fs::create_symlink(at.outside() / to, at.song() / name);
        };
    };
    const std::string other_chart = chart_json;
    // Three outcomes are told apart. A linked output or temporary name is refused with status 1, a
    // linked context file is replaced by a real file, and a linked chart version is reported and
    // skipped with status 0. Where the path occurs twice, `{0}` is used so that both take the one
    // argument.
    const std::vector<Case> cases = {
        {"loudness --write over a link to a file outside",
         link_out("song.loudness.json"),
         {"loudness", "{}", "--write"},
         1,
         "cannot write `{}/song.loudness.json`: " + refused + "\n",
         {}},
        {"loudness --write over a link to a new file outside",
         link_out("song.loudness.json", "new.json"),
         {"loudness", "{}", "--write"},
         1,
         "cannot write `{}/song.loudness.json`: " + refused + "\n",
         {}},
        {"decode to its default name, a link",
         link_out("song.decoded.wav"),
         {"decode", "{}/song.wav"},
         1,
         "cannot write `{}/song.decoded.wav`: " + refused + "\n",
         {}},
        {"chart-check to its default name, a link",
         link_out("chart.chart-check.wav"),
         {"chart-check", "{}/song.wav", "{}/chart.json"},
         1,
         "cannot write `{}/chart.chart-check.wav`: " + refused + "\n",
         {}},
        {"context over a linked side file: the link is replaced",
         link_out("chart.context.json"),
         {"context", "{}/chart.json"},
         0,
         "",
         {{"chart.context.json", "(a file)"}}},
        // The message names the link, which is left where it is.
        {"context through a linked temporary name",
         link_out("chart.context.part"),
         {"context", "{}/chart.json"},
         1,
         "cannot write beside `{0}/chart.json`: the temporary file `{0}/chart.context.part`: " +
             refused + "\n",
         {}},
        {"set-genre with every temporary name a link",
         [&](const Scene& at) {
             // The links are met only if the run gives its temporary files these exact names,
             // including the 4242 suffix. The chart itself is an ordinary file here, so the
             // refusal can come from nothing but its temporary name.
             write_file(at.song() / "chart.v1.json", chart_json);
             link_out(".chart.json.tmp-4242")(at);
             link_out(".chart.v1.json.tmp-4242")(at);
         },
         {"set-genre", "{}/chart.json", "Rock"},
         1,
         "cannot write `chart.json`: " + refused + "\n",
         {}},
        {"set-genre over a version linked to a chart outside: the link is passed over",
         [&](const Scene& at) {
             write_file(at.outside() / "other.json", other_chart);
             link_out("chart.v1.json", "other.json")(at);
         },
         {"set-genre", "{}/chart.json", "Rock"},
         0,
         "cannot write `chart.v1.json`: " + refused + "\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene at;
        const std::string s = at.song().string();
        c.plant(at);
        // Taken after planting, because a plant may itself add a file outside, as the case with
        // other.json does. A snapshot taken earlier would differ even if the run wrote nothing
        // there.
        const auto outside_before = at.outside_now();
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            args.push_back(fmt::format(fmt::runtime(arg), s));
        }
        World world;
        world.data_dir = at.data();
        const CliOutcome r = run_in_process(args, world);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string err = fmt::format(fmt::runtime(c.err), s);
        // Looser than the test above: a successful run may print to standard error, as long as no
        // message there says `cannot`.
        if (err.empty()) {
            EXPECT_EQ(r.err.find("cannot"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
        }
        // Guards against a refusal for the wrong reason, where the command finds no chart and so
        // never gets as far as the write.
        EXPECT_EQ(r.err.find("no chart files found"), std::string::npos) << r.err;
        EXPECT_EQ(at.outside_now(), outside_before);
        for (const auto& [name, what] : c.song_after) {
            // symlink_status looks at the entry itself. A link that still pointed to a regular
            // file would pass a check that follows links, but fails this one.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at.song() / name))) << name;
        }
    }
}

// Spawned: the separator stand-in is found on the search path.
TEST(HostileFiles, TheStemsFolderAndTheVocalChartAreNeverWrittenThroughLinks) {
    const Scene at;
    // Three names the vocals command uses in the song folder are linked outside: the stems folder,
    // the vocal chart and the manifest. The folder link leads to a real folder, so following it
    // would work and leave new files in the snapshot.
    fs::create_directory(at.outside() / "stems");
    fs::create_directory_symlink(at.outside() / "stems", at.song() / "song.stems");
    fs::create_symlink(at.outside() / "precious.json", at.song() / "song.vocals.json");
    fs::create_symlink(at.outside() / "precious.json", at.song() / "song.stems.json");
    const auto before = at.outside_now();
    const ProcessResult r = at.run({"vocals", at.song().string()}, {{"PATH", path_with_standin()}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.err.find("it is a symbolic link, which is never written through"),
              std::string::npos)
        << r.err << r.out;
    EXPECT_EQ(r.status, 1);
    // The whole text is compared, so this refusal must be the one message. It ends in `retryable`,
    // and the second run below does try again.
    EXPECT_EQ(r.err, fmt::format("song: cannot keep the stems: cannot create `{}`: it is a "
                                 "symbolic link, which is never written through, retryable\n",
                                 (at.song() / "song.stems").string()));
    EXPECT_EQ(at.outside_now(), before);
    // The link to the folder is refused and left alone, unlike the link at the manifest's name.
    EXPECT_TRUE(fs::is_symlink(at.song() / "song.stems"));
    // The manifest recording the failure replaced its link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at.song() / "song.stems.json")));

    // Without the linked folder the stems are kept and the vocal chart
    // replaces its link.
    fs::remove(at.song() / "song.stems");
    // This run starts with the manifest of the failed one still in place, so it also shows that a
    // recorded failure does not block another try. Removing the link took away just the link, not
    // the folder it led to.
    const ProcessResult again =
        at.run({"vocals", at.song().string()}, {{"PATH", path_with_standin()}});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "song: 1 notes in 1 phrases, 69-69 MIDI\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at.song() / "song.vocals.json")));
    // A real folder now stands where the link was, and the snapshot from before the first run
    // still holds after both.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(at.song() / "song.stems")));
    EXPECT_EQ(at.outside_now(), before);
}

// The temporary files of a killed set-genre: those of ended processes are
// cleared by the next run, a running writer's are left alone.
TEST(HostileFiles, SetGenreClearsWhatKilledRunsLeftBehind) {
    const Scene at;
    write_file(at.song() / "chart.v1.json", chart_json);
    pid_t ended = 0;
    {
        // Runs `true` to get the process id of a program that has ended. The name is a writable
        // array because posix_spawnp takes its arguments as pointers to non-const char.
        char program[] = "true";
        char* argv[] = {program, nullptr};
        ASSERT_EQ(posix_spawnp(&ended, "true", nullptr, nullptr, argv, environ), 0);
        int status = 0;
        // A signal can interrupt the wait, so it is repeated on EINTR. Waiting is needed: until it
        // is reaped, an ended child still holds its process id and can look alive to a check by
        // id.
        while (::waitpid(ended, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The test process itself plays the running writer; it lives for as long as the child it
    // starts below.
    const std::string live = std::to_string(::getpid());
    // A chart's temporary whose writer ended goes; another file's stays.
    const std::vector<std::string> stale = {fmt::format(".chart.json.tmp-{}", ended),
                                            fmt::format(".chart.v1.json.tmp-{}", ended)};
    // Each name differs from a stale one in one respect: the first two carry a live process id,
    // the third belongs to a file that is not among this song's charts, and the last has text
    // after the id. A match on the prefix alone would wrongly remove that last one.
    const std::vector<std::string> kept = {".chart.json.tmp-" + live, ".chart.v1.json.tmp-" + live,
                                           fmt::format(".notes.json.tmp-{}", ended),
                                           fmt::format(".chart.json.tmp-{}.old", ended)};
    for (const std::string& name : stale) {
        // JSON cut off in the middle of a key, as a write that was stopped halfway would leave it.
        write_file(at.song() / name, R"({"format_version":1,"so)");
    }
    for (const std::string& name : kept) {
        write_file(at.song() / name, "kept");
    }
    const ProcessResult r = at.run({"set-genre", (at.song() / "chart.json").string(), "Rock"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& name : stale) {
        EXPECT_FALSE(fs::exists(at.song() / name)) << name;
    }
    for (const std::string& name : kept) {
        // Comparing the contents also catches a file that was rewritten under the same name, which
        // a check for existence would miss.
        EXPECT_EQ(read_file(at.song() / name), "kept") << name;
    }
}

} // namespace
} // namespace tavelark::test
