// The review's directives file and the design dossier never replace a file
// the run read nor land under a chart name of the song, however links lead
// there, and the dossier's own name in a song folder is never written
// through a link: through the built program and in-process, on a song, its
// logs and the game's store made by the test.

#include "audio/wav.hpp"
#include "chart/io.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/legacy.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

/// A 4 s song with eight medium notes, three logs that hit all of them
/// dead on (a trivially mastered chart: the review has a directive to
/// write) and a HOME of its own.
class Scene {
public:
    Scene() {
        fs::create_directories(dir_ / "home");
        constexpr std::uint32_t rate = 22050;
        const auto bytes = audio::wav_bytes16(synth::click_track(120.0, 4.0, rate), 1, rate);
        write_file(song() / "song.wav", std::string(bytes.begin(), bytes.end()));
        std::vector<ChartNote> notes;
        for (int i = 0; i < 8; ++i) {
            notes.push_back({0.5 * i, i % 4});
        }
        write_chart(song(), {.title = "Song",
                             .artist = "Band",
                             .offset_s = 0,
                             .charts = {{.difficulty = "medium", .notes = notes}}});
        const auto chart = chart::load_chart_file(song() / "chart.json");
        EXPECT_TRUE(chart) << chart.error().message();
        const std::string hash = chart ? chart::chart_hash(*chart) : std::string();
        fs::create_directories(logs());
        for (int s = 1; s <= 3; ++s) {
            std::string text =
                fmt::format(R"({{"player":1,"title":"Song","artist":"Band","difficulty":"medium",)"
                            R"("started_ms":{},"autopilot":false,"chart_hash":"{}","schema":1,)"
                            R"("generator":"g","notes_total":8}})",
                            s, hash);
            for (int i = 0; i < 8; ++i) {
                text += fmt::format("\n{{\"i\":{},\"j\":\"perfect\",\"off_ms\":0}}", i);
            }
            write_file(logs() / fmt::format("s{}.jsonl", s), text + "\n");
        }
    }
    [[nodiscard]] fs::path song() const { return dir_ / "song"; }
    [[nodiscard]] fs::path logs() const { return dir_ / "logs"; }
    [[nodiscard]] fs::path store() const {
        return dir_ / "home/Library/Application Support/tavelark/telemetry.db";
    }
    [[nodiscard]] fs::path outside() const { return dir_ / "outside.json"; }

    [[nodiscard]] ProcessResult run(const std::vector<std::string>& args) const {
        ProcessOptions options;
        options.env["HOME"] = (dir_ / "home").string();
        options.cwd = dir_.path().string();
        options.deadline_s = 120.0;
        auto r = run_cli(args, options);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    [[nodiscard]] fs::path path(const std::string& name) const { return dir_ / name; }

    /// The program in this process, with the game's data folder under this
    /// scene's HOME.
    [[nodiscard]] CliOutcome run_here(const std::vector<std::string>& args) const {
        World world;
        world.data_dir = store().parent_path();
        return run_in_process(args, world);
    }

    /// Imports the logs into the game's store and closes it again, as the
    /// game leaves it between runs: no journal files beside it.
    void fill_store() const {
        fs::create_directories(store().parent_path());
        auto opened = telemetry::Store::open(store());
        ASSERT_TRUE(opened) << opened.error().message();
        const auto imported = telemetry::legacy::import_dir(*opened, logs());
        ASSERT_TRUE(imported);
        ASSERT_EQ(imported->imported, 3U);
    }

private:
    TempDir dir_;
};

/// Every entry under `folder` with its bytes, or its target for a link.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            entries[name] = read_file(entry.path());
        } else {
            entries[name] = "(folder)";
        }
    }
    return entries;
}

TEST(ReadInputs, ReviewAndDossierRefuseToWriteOverAnythingTheyRead) {
    enum class Source { Logs, Store };
    struct Case {
        std::string name;
        Source source;
        std::string target; // {song}, {logs} and {store} are replaced
        std::string refusal;
    };
    const Case cases[] = {
        {"the audio", Source::Logs, "{song}/song.wav", "the song's audio"},
        {"a log read", Source::Logs, "{logs}/s2.jsonl", "a session log that was read"},
        {"the store", Source::Store, "{store}", "a file of the telemetry store"},
        {"the store's write-ahead log", Source::Store, "{store}-wal",
         "a file of the telemetry store"},
        {"the store's shared memory", Source::Store, "{store}-shm",
         "a file of the telemetry store"},
        {"the chart", Source::Store, "{song}/chart.json", "a chart file of the song"},
    };
    for (const std::string command : {"review", "dossier"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(command + " over " + c.name);
            const Scene scene;
            // Held open in WAL mode, so that its -wal and -shm files exist
            // while the program runs.
            std::optional<telemetry::Store> held;
            if (c.source == Source::Store) {
                fs::create_directories(scene.store().parent_path());
                auto store = telemetry::Store::open(scene.store());
                ASSERT_TRUE(store) << store.error().message();
                const auto imported = telemetry::legacy::import_dir(*store, scene.logs());
                ASSERT_TRUE(imported);
                ASSERT_EQ(imported->imported, 3U);
                held.emplace(std::move(*store));
                ASSERT_TRUE(fs::exists(scene.store().string() + "-wal"));
                ASSERT_TRUE(fs::exists(scene.store().string() + "-shm"));
            }
            std::string target = c.target;
            for (const auto& [key, value] : {std::pair{"{song}", scene.song().string()},
                                             std::pair{"{logs}", scene.logs().string()},
                                             std::pair{"{store}", scene.store().string()}}) {
                if (const auto at = target.find(key); at != std::string::npos) {
                    target.replace(at, std::string(key).size(), value);
                }
            }
            const std::string before = read_file(target);
            std::vector<std::string> args{command, (scene.song() / "chart.json").string(),
                                          command == "review" ? "--directives" : "--out", target};
            if (c.source == Source::Logs) {
                args.insert(args.end(), {"--telemetry-dir", scene.logs().string()});
            }
            const ProcessResult r = scene.run(args);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_EQ(r.err, fmt::format("cannot write `{}`: it is {}\n", target, c.refusal));
            if (command == "review") {
                // The report is out before the file is refused.
                EXPECT_NE(r.out.find("directive: trivially_mastered"), std::string::npos) << r.out;
            }
            if (c.source == Source::Logs || c.target == "{song}/chart.json") {
                EXPECT_TRUE(read_file(target) == before) << "the bytes changed";
            } else {
                // SQLite itself may move pages between the store and its
                // journal files: what counts is that no output landed there
                // and the sessions are all still stored.
                const std::string now = read_file(target);
                EXPECT_EQ(now.find("trivially_mastered"), std::string::npos);
                EXPECT_EQ(now.find("design dossier"), std::string::npos);
                const auto sessions = held->sessions(-1);
                ASSERT_TRUE(sessions) << sessions.error().message();
                EXPECT_EQ(sessions->size(), 3U);
            }
        }
    }
}

TEST(ReadInputs, ReviewAndDossierRefuseThroughLinksAndUnderChartNamesThatDoNotExistYet) {
    struct Case {
        std::string name;
        std::string command;
        std::string output; ///< under the scene's folder
        /// The link made at `output`, or at its first component when
        /// `output` has two; none when empty. {store} is replaced by the
        /// store's path.
        std::string link_target;
        std::string refusal;
    };
    const Case cases[] = {
        {"the absent -wal through a link", "review", "d.json", "{store}-wal",
         "a file of the telemetry store"},
        {"the absent -journal through a link", "dossier", "d.json", "{store}-journal",
         "a file of the telemetry store"},
        {"the absent -shm through a relative link", "dossier", "d.json",
         "home/Library/Application Support/tavelark/telemetry.db-shm",
         "a file of the telemetry store"},
        {"the absent -wal through a linked folder", "review", "data/telemetry.db-wal",
         "home/Library/Application Support/tavelark", "a file of the telemetry store"},
        {"a version that does not exist yet", "dossier", "song/chart.v3.json", "",
         "a chart file of the song"},
        {"the pointer, before there is one", "review", "song/chart-active.json", "",
         "a chart file of the song"},
        {"a dangling link to a version", "review", "d.json", "song/chart.v2.json",
         "a chart file of the song"},
        {"the chart's side file through a link", "dossier", "d.json", "song/chart.context.json",
         "a chart file of the song"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " over " + c.name);
        const Scene scene;
        scene.fill_store();
        ASSERT_FALSE(fs::exists(scene.store().string() + "-wal"));
        if (!c.link_target.empty()) {
            std::string target = c.link_target;
            if (target.starts_with("{store}")) {
                target.replace(0, 7, scene.store().string());
            }
            fs::create_symlink(target, scene.path(fs::path(c.output).begin()->string()));
        }
        const auto store_before = snapshot(scene.store().parent_path());
        const auto song_before = snapshot(scene.song());
        const std::string output = scene.path(c.output).string();
        const CliOutcome r =
            scene.run_here({c.command, (scene.song() / "chart.json").string(),
                            c.command == "review" ? "--directives" : "--out", output});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.err, fmt::format("cannot write `{}`: it is {}\n", output, c.refusal));
        if (c.command == "review") {
            // The report, from the store's sessions, is out before the
            // file is refused.
            EXPECT_NE(r.out.find("directive: trivially_mastered"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(snapshot(scene.store().parent_path()), store_before);
        EXPECT_EQ(snapshot(scene.song()), song_before);
    }
}

TEST(ReadInputs, DossierNeverWritesThroughALinkAtItsDefaultName) {
    const Scene scene;
    write_file(scene.outside(), "precious");
    fs::create_symlink(scene.outside(), scene.song() / "dossier-medium.json");
    const ProcessResult r = scene.run({"dossier", (scene.song() / "chart.json").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("cannot write `{}`: it is a symbolic link, which is never "
                                 "written through\n",
                                 (scene.song() / "dossier-medium.json").string()));
    EXPECT_EQ(read_file(scene.outside()), "precious");
    EXPECT_TRUE(fs::is_symlink(scene.song() / "dossier-medium.json"));

    // A link the user names with --out is the user's choice, and followed.
    const ProcessResult named =
        scene.run({"dossier", (scene.song() / "chart.json").string(), "--out",
                   (scene.song() / "dossier-medium.json").string()});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(read_file(scene.outside()).starts_with("{"));
}

} // namespace
} // namespace tavelark::test
