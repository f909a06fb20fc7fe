// Every option that names a file to write, run in-process on a song folder
// made by the test: an output that lands under a chart name of a song
// folder (existing or not, through a link to it, through a linked folder,
// where a chart name of the real folder of a linked chart argument leads)
// or on a file the run reads is refused, and nothing in the folder changes.
// The command table declares every such option as an output, so none of
// them can reach a writer without the guard.

#include "chart/io.hpp"
#include "cli/argparse.hpp"
#include "cli/commands.hpp"
#include "lyrics/corpus_maker.hpp"
#include "lyrics/tone_speech.hpp"
#include "lyrics/words.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> verses = {"hold the line now", "sing it loud and clear",
                                         "each road leads home", "under the morning sun"};

/// A song folder with two chart versions, its audio (tone-coded speech the
/// stand-in acoustic model hears), lyrics and an empty word timing; three
/// logs that hit every note of the chart (so review has a directive to
/// write); a play history; a closed telemetry store; a one-song corpus; a
/// link to a chart version and a linked song folder; and a second song
/// folder, reached by a chart link from a third folder, whose chart name
/// "chart.v5.json" is a link leading out of it.
class Scene {
public:
    Scene() {
        world_.data_dir = data_dir_under(dir_ / "home");
        install_standin(world_.models.registry, *world_.data_dir, "wav2vec2-base-960h",
                        "acoustic.onnx");
        std::vector<lyrics::test::SungLine> lines;
        std::string text;
        for (std::size_t i = 0; i < 2; ++i) {
            lines.push_back({1.0 + 3.0 * static_cast<double>(i), verses[i]});
            text += verses[i] + "\n";
        }
        const lyrics::test::ToneSong song = lyrics::test::tone_song(lines, 6.0);
        fs::create_directories(path("song"));
        lyrics::test::write_wav(path("song/song.wav"), song.samples, song.rate);
        write_file(path("song/lyrics.txt"), text);
        lyrics::Alignment none;
        none.schema = "tavelark.lyrics/1";
        none.audio_sha256 = std::string(64, '0');
        none.pipeline_version = 1;
        none.language = "en";
        none.source = {.text = "file:lyrics.txt", .separator = "none", .aligner = "test"};
        write_file(path("song/song.words.json"), none.to_json());

        std::vector<ChartNote> notes;
        for (int i = 0; i < 8; ++i) {
            notes.push_back({0.5 * i, i % 4});
        }
        const ChartFixture chart{.title = "Song",
                                 .artist = "Band",
                                 .offset_s = 0,
                                 .charts = {{.difficulty = "medium", .notes = notes}}};
        write_chart(path("song"), chart);
        write_chart(path("song"), chart, "chart.v2.json");
        const auto loaded = chart::load_chart_file(path("song/chart.json"));
        EXPECT_TRUE(loaded) << loaded.error().message();
        const std::string hash = loaded ? chart::chart_hash(*loaded) : std::string();
        for (int s = 1; s <= 3; ++s) {
            std::string log =
                fmt::format(R"({{"player":1,"title":"Song","artist":"Band","difficulty":"medium",)"
                            R"("started_ms":{},"autopilot":false,"chart_hash":"{}","schema":1,)"
                            R"("generator":"g","notes_total":8}})",
                            s, hash);
            for (int i = 0; i < 8; ++i) {
                log += fmt::format("\n{{\"i\":{},\"j\":\"perfect\",\"off_ms\":0}}", i);
            }
            write_file(path(fmt::format("logs/s{}.jsonl", s)), log + "\n");
        }
        write_file(path("history.jsonl"), "");
        {
            auto store = telemetry::Store::open(path("t.db"));
            EXPECT_TRUE(store) << store.error().message();
        }
        lyrics::test::write_corpus(path("corpus"), {{.name = "one",
                                                     .language = "en",
                                                     .mix = song.samples,
                                                     .rate = song.rate,
                                                     .lyrics = text,
                                                     .words = {"hold", "the", "line", "now"},
                                                     .word_starts = {1.0, 1.3, 1.6, 1.9},
                                                     .line_starts = {1.0}}});
        fs::create_directories(path("other"));
        fs::create_symlink("song/chart.v2.json", path("to version.wav"));
        fs::create_symlink("song", path("song link"));

        write_chart(path("real"), chart);
        fs::copy_file(path("song/song.wav"), path("real/song.wav"));
        fs::create_directories(path("outside"));
        fs::create_symlink("../outside/x.wav", path("real/chart.v5.json"));
        fs::create_directories(path("elsewhere"));
        fs::create_symlink("../real/chart.json", path("elsewhere/c.json"));
    }

    [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

    /// The game's data folder of the scene, inside its home folder.
    [[nodiscard]] fs::path data() const { return *world_.data_dir; }

    [[nodiscard]] CliOutcome run(const std::vector<std::string>& args) const {
        return run_in_process(args, world_);
    }

    /// Every entry of the scene but the home folder, with its bytes, or its
    /// target for a link.
    [[nodiscard]] std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> entries;
        for (auto it = fs::recursive_directory_iterator(dir_.path());
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = fs::relative(it->path(), dir_.path()).string();
            if (name == "home") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_symlink()) {
                entries[name] = "-> " + fs::read_symlink(it->path()).string();
            } else if (it->is_regular_file()) {
                entries[name] = read_file(it->path());
            } else {
                entries[name] = "(folder)";
            }
        }
        return entries;
    }

private:
    TempDir dir_;
    World world_;
};

/// A command line writing at `out`, with the chart argument `chart` where
/// the command takes one.
using Line = std::function<std::vector<std::string>(const Scene&, const std::string& out,
                                                    const std::string& chart)>;

struct Writer {
    std::string option;
    Line line;
    std::uint8_t status; ///< of a refused chart name
    bool bare = false;   ///< the refusal shows the path without backticks
};

const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {"analyze --json",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"analyze", s.path("song/song.wav"), "--json", out};
         },
         2},
        {"chart-check --out",
         [](const Scene& s, const std::string& out, const std::string& chart) {
             return std::vector<std::string>{"chart-check",
                                             s.path("song/song.wav"),
                                             chart,
                                             "--difficulty",
                                             "medium",
                                             "--out",
                                             out};
         },
         2},
        {"decode --out",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"decode", s.path("song/song.wav"), "--out", out};
         },
         2},
        // The alignment job words every refused output as a write error.
        {"align --out",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"align", s.path("song/song.wav"),
                                             s.path("song/lyrics.txt"), "--out", out};
         },
         1},
        {"lyrics-check --out",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"lyrics-check", s.path("song/song.wav"),
                                             "--words",      s.path("song/song.words.json"),
                                             "--out",        out};
         },
         2},
        {"lyrics-eval --out",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"lyrics-eval", "--corpus", s.path("corpus"), "--out",
                                             out};
         },
         2},
        {"history --out",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"history", "--file", s.path("history.jsonl"), "--out",
                                             out};
         },
         2, true},
        {"telemetry export --out",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"telemetry",    "export", "--store",
                                             s.path("t.db"), "--out",  out};
         },
         2},
        {"rename-folders --map",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"rename-folders", s.path(""), "--apply", "--map", out};
         },
         2},
        {"library --index",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"library", s.path(""), "--index", out};
         },
         2},
        // A store is made where it is named, by the commands that read it
        // too, so every one of them guards it.
        {"telemetry status --store",
         [](const Scene&, const std::string& out, const std::string&) {
             return std::vector<std::string>{"telemetry", "status", "--store", out};
         },
         2},
        {"telemetry import --store",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"telemetry", "import", "--store",
                                             out,         "--dir",  s.path("logs")};
         },
         2},
        {"telemetry context --store",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"telemetry", "context", s.path(""), "--store", out};
         },
         2},
        {"telemetry bench --store",
         [](const Scene&, const std::string& out, const std::string&) {
             return std::vector<std::string>{"telemetry", "bench",   "--sessions",
                                             "1",         "--store", out};
         },
         2},
        {"library --backfill",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"library", s.path(""), "--backfill",
                                             out,       "--store",  s.path("t.db")};
         },
         2},
        {"library --store",
         [](const Scene& s, const std::string& out, const std::string&) {
             return std::vector<std::string>{"library",      s.path(""), "--backfill",
                                             s.path("i.db"), "--store",  out};
         },
         2},
        {"review --directives",
         [](const Scene& s, const std::string& out, const std::string& chart) {
             return std::vector<std::string>{
                 "review",          chart,          "--difficulty", "medium",
                 "--telemetry-dir", s.path("logs"), "--directives", out};
         },
         2},
        {"dossier --out",
         [](const Scene& s, const std::string& out, const std::string& chart) {
             return std::vector<std::string>{
                 "dossier",         chart,          "--difficulty", "medium",
                 "--telemetry-dir", s.path("logs"), "--out",        out};
         },
         2},
    };
    return all;
}

TEST(EveryOutput, IsRefusedUnderAChartNameOrOnAFileTheRunReads) {
    constexpr const char* chart_words = "a chart file of the song";
    struct Case {
        std::string name;
        std::string out;              // relative to the scene
        std::string chart;            // the chart argument, relative to the scene
        std::string what;             // the refusal's words
        std::set<std::string> only{}; // the options it applies to; empty: every one
        int status = -1;              // -1: the option's status for a chart name
        std::set<std::string> except{};
    };
    const std::vector<Case> cases = {
        {"the chart",
         "song/chart.json",
         "song/chart.json",
         chart_words,
         {},
         -1,
         {"chart-check --out"}},
        {"the chart checked",
         "song/chart.json",
         "song/chart.json",
         "the chart being checked",
         {"chart-check --out"},
         1},
        {"another version", "song/chart.v2.json", "song/chart.json", chart_words},
        {"a version that does not exist yet", "song/chart.v7.json", "song/chart.json", chart_words},
        {"the pointer, before there is one", "song/chart-active.json", "song/chart.json",
         chart_words},
        {"the side file", "song/chart.context.json", "song/chart.json", chart_words},
        {"a version's side file, absent", "song/chart.v7.context.json", "song/chart.json",
         chart_words},
        {"a link to a chart version", "to version.wav", "song/chart.json", chart_words},
        {"a version through a linked folder", "song link/chart.v7.json", "song/chart.json",
         chart_words},
        {"a chart name in a folder without a chart", "other/chart.json", "song/chart.json",
         chart_words},
        {"where a chart name of a linked chart's real folder leads",
         "outside/x.wav",
         "elsewhere/c.json",
         chart_words,
         {"chart-check --out", "review --directives"}},
        {"the song analyzed",
         "song/song.wav",
         "",
         "the song being analyzed",
         {"analyze --json"},
         1},
        {"the song decoded", "song/song.wav", "", "the song being decoded", {"decode --out"}, 1},
        {"the song checked",
         "song/song.wav",
         "song/chart.json",
         "the song being checked",
         {"chart-check --out"},
         1},
        {"the lyrics aligned",
         "song/lyrics.txt",
         "",
         "the lyrics being aligned",
         {"align --out"},
         1},
        {"the word timing checked",
         "song/song.words.json",
         "",
         "the word-timing file being checked",
         {"lyrics-check --out"},
         1},
        {"the corpus table",
         "corpus/JamendoLyrics.csv",
         "",
         "the corpus table",
         {"lyrics-eval --out"},
         2},
        {"the history exported",
         "history.jsonl",
         "",
         "the history being exported",
         {"history --out"},
         2},
        {"the store's journal, absent",
         "t.db-journal",
         "",
         "the telemetry store",
         {"telemetry export --out"},
         2},
        {"the reviewed song's audio",
         "song/song.wav",
         "song/chart.json",
         "the song's audio",
         {"review --directives"},
         2},
        {"a log the dossier read",
         "logs/s2.jsonl",
         "song/chart.json",
         "a session log that was read",
         {"dossier --out"},
         2},
    };
    for (const Writer& writer : writers()) {
        for (const Case& c : cases) {
            if ((!c.only.empty() && !c.only.contains(writer.option)) ||
                c.except.contains(writer.option)) {
                continue;
            }
            SCOPED_TRACE(writer.option + " onto " + c.name);
            const Scene scene;
            const auto before = scene.snapshot();
            const std::string out = scene.path(c.out);
            const CliOutcome r = scene.run(writer.line(scene, out, scene.path(c.chart)));
            EXPECT_EQ(r.status, c.status < 0 ? writer.status : c.status) << r.out << r.err;
            const std::string refusal =
                writer.bare ? fmt::format("cannot write {}: it is {}\n", out, c.what)
                            : fmt::format("cannot write `{}`: it is {}\n", out, c.what);
            EXPECT_TRUE(r.err.ends_with(refusal)) << r.err;
            EXPECT_TRUE(scene.snapshot() == before) << "the scene changed";
        }
    }
}

// Every entry under `root` with its bytes, or its target for a link.
std::map<std::string, std::string> entries_under(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            entries[name] = read_file(it->path());
        } else {
            entries[name] = "(folder)";
        }
    }
    return entries;
}

// The stores of a scene's data folder: most of them there, some not yet,
// and the songs folder chosen elsewhere, where the import index lies.
struct Stores {
    fs::path data;
    fs::path songs;

    explicit Stores(const Scene& scene)
        : data(scene.data()), songs(fs::path(scene.path("songs elsewhere"))) {
        for (const char* name :
             {"players.json", "history.jsonl", "history.pre-roster.1700000000.jsonl", "scores.json",
              "ratings.json", "settings.json", "telemetry.db", "sync/device.json",
              "telemetry/s1.jsonl", ".tavelark-cli.holder"}) {
            write_file(data / name, std::string("the game's ") + name);
        }
        write_file(data / "library-location.json",
                   fmt::format(R"({{"root":"{}"}})", songs.string()));
        write_file(songs / "imported-hashes.json", "[]");
    }
};

struct StoreCase {
    std::string name;
    fs::path base; // the folder the store is named in
    std::string file;
    std::string words;
};

std::vector<StoreCase> store_cases(const Stores& s) {
    return {
        {"the roster", s.data, "players.json", "the player roster of the data folder"},
        {"the record of an add, absent", s.data, "players.adding.json",
         "the record of a player's add in the data folder"},
        {"the history", s.data, "history.jsonl", "the play history of the data folder"},
        {"a copy of the history", s.data, "history.pre-roster.1700000000.jsonl",
         "a copy of the play history in the data folder"},
        {"a copy of the history, absent", s.data, "history.pre-roster.1800000000.jsonl",
         "a copy of the play history in the data folder"},
        {"the scores", s.data, "scores.json", "the scores of the data folder"},
        {"the achievements, absent", s.data, "achievements.json",
         "the achievements of the data folder"},
        {"the ratings", s.data, "ratings.json", "the song ratings of the data folder"},
        {"the settings", s.data, "settings.json", "the settings of the data folder"},
        {"the telemetry store", s.data, "telemetry.db",
         "a file of the telemetry store of the data folder"},
        {"the telemetry store's log, absent", s.data, "telemetry.db-wal",
         "a file of the telemetry store of the data folder"},
        {"the library location", s.data, "library-location.json",
         "the library location of the data folder"},
        {"the record of the data folder's holder", s.data, ".tavelark-cli.holder",
         "the record of the data folder's holder"},
        {"the import index of the chosen songs folder", s.songs, "imported-hashes.json",
         "the import index of the data folder's songs"},
        {"a file of the sync state", s.data, "sync/device.json",
         "inside the sync state of the data folder"},
        {"a new file in the sync state", s.data, "sync/new.json",
         "inside the sync state of the data folder"},
        {"a model", s.data, "models/wav2vec2-base-960h/model.onnx",
         "inside the model store of the data folder"},
        {"the model store itself", s.data, "models", "inside the model store of the data folder"},
        {"a session log", s.data, "telemetry/s1.jsonl",
         "inside the session logs of the data folder"},
    };
}

// A spelling of the store `file` in `base`: the path to write at, made by
// the test where it needs a link; none where it does not apply.
using Spelling = std::function<std::optional<std::string>(const Scene&, const fs::path& base,
                                                          const std::string& file)>;

const std::vector<std::pair<std::string, Spelling>>& spellings() {
    static const std::vector<std::pair<std::string, Spelling>> all = {
        {"as named", [](const Scene&, const fs::path& base,
                        const std::string& file) { return (base / file).string(); }},
        {"through ..",
         [](const Scene&, const fs::path& base, const std::string& file) {
             return (base / ".." / base.filename() / file).string();
         }},
        {"with doubled slashes",
         [](const Scene&, const fs::path& base, const std::string& file) {
             return base.string() + "//" + file;
         }},
        {"through a link to it",
         [](const Scene& scene, const fs::path& base, const std::string& file) {
             const fs::path link = scene.path("a link");
             fs::remove(link);
             fs::create_symlink(base / file, link);
             return link.string();
         }},
        {"through a linked folder",
         [](const Scene& scene, const fs::path& base, const std::string& file) {
             const fs::path link = scene.path("a folder link");
             fs::remove(link);
             fs::create_directory_symlink(base, link);
             return (link / file).string();
         }},
        {"under a second name",
         [](const Scene& scene, const fs::path& base,
            const std::string& file) -> std::optional<std::string> {
             if (!fs::is_regular_file(base / file)) {
                 return std::nullopt;
             }
             const fs::path second = scene.path("second name");
             fs::remove(second);
             fs::create_hard_link(base / file, second);
             return second.string();
         }},
    };
    return all;
}

// No output lands on a store of the data folder, however the path to it is
// spelled, whether or not the store is there yet: refused with status 2
// before anything is written, the stores as they were.
TEST(EveryOutput, IsRefusedOnEveryStoreOfTheDataFolderHoweverSpelled) {
    const std::set<std::string> cheap = {"history --out", "telemetry export --out",
                                         "library --index", "decode --out"};
    for (const Writer& writer : writers()) {
        if (!cheap.contains(writer.option)) {
            continue;
        }
        const Scene scene;
        const Stores stores(scene);
        const auto data_before = entries_under(stores.data);
        const auto songs_before = entries_under(stores.songs);
        for (const StoreCase& store : store_cases(stores)) {
            for (const auto& [spelled, spell] : spellings()) {
                const auto out = spell(scene, store.base, store.file);
                if (!out) {
                    continue;
                }
                SCOPED_TRACE(writer.option + " onto " + store.name + ", " + spelled);
                const CliOutcome r = scene.run(writer.line(scene, *out, ""));
                EXPECT_EQ(r.status, 2) << r.out << r.err;
                const std::string refusal =
                    writer.bare ? fmt::format("cannot write {}: it is {}\n", *out, store.words)
                                : fmt::format("cannot write `{}`: it is {}\n", *out, store.words);
                EXPECT_EQ(r.err, refusal);
                EXPECT_TRUE(entries_under(stores.data) == data_before) << "the data folder changed";
                EXPECT_TRUE(entries_under(stores.songs) == songs_before);
            }
        }
        // Beside the stores, a file of the user's own is written.
        const std::string own = (stores.data / "my export.out").string();
        const CliOutcome r = scene.run(writer.line(scene, own, ""));
        EXPECT_EQ(r.status, 0) << writer.option << ": " << r.err;
    }
}

// Every option that names a file to write, and the demo's folder, refuses
// the stores: a telemetry store named to be opened may be the game's own,
// never its logs nor another store.
TEST(EveryOutput, IsRefusedOnAStoreOfTheDataFolder) {
    struct Case {
        std::string name;
        std::string file; // in the data folder
        std::string words;
        bool opened_store_may_be_it = false;
    };
    const std::vector<Case> cases = {
        {"the roster", "players.json", "the player roster of the data folder"},
        {"the telemetry store's journal", "telemetry.db-journal",
         "a file of the telemetry store of the data folder"},
        {"the model store", "models/x.out", "inside the model store of the data folder"},
        // Last: a store option opens it.
        {"the telemetry store", "telemetry.db", "a file of the telemetry store of the data folder",
         true},
    };
    std::vector<Writer> all = writers();
    all.push_back({"demo --out-dir",
                   [](const Scene&, const std::string& out, const std::string&) {
                       return std::vector<std::string>{"demo", "--out-dir", out};
                   },
                   2});
    for (const Writer& writer : all) {
        const Scene scene;
        const Stores stores(scene);
        const auto before = entries_under(stores.data);
        for (const Case& c : cases) {
            SCOPED_TRACE(writer.option + " onto " + c.name);
            const std::string out = (stores.data / c.file).string();
            const CliOutcome r = scene.run(writer.line(scene, out, scene.path("song/chart.json")));
            if (c.opened_store_may_be_it && writer.option != "telemetry bench --store" &&
                writer.option.ends_with(" --store")) {
                EXPECT_EQ(r.err.find("cannot write"), std::string::npos) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            const std::string refusal =
                writer.bare ? fmt::format("cannot write {}: it is {}\n", out, c.words)
                            : fmt::format("cannot write `{}`: it is {}\n", out, c.words);
            EXPECT_TRUE(r.err.ends_with(refusal)) << r.err;
            EXPECT_TRUE(entries_under(stores.data) == before) << "the data folder changed";
        }
    }
}

// Every option that writes a whole file: the new file takes the place of
// the old one only once complete. A hard link to a chart under the output's
// name leaves the chart's bytes alone, a read-only file there is refused as
// it is, and a run killed at any write or rename leaves the earlier file or
// the whole new one. The map (a log appended to) and the databases (the
// index and the stores, which keep themselves whole) are not files replaced
// this way.
TEST(EveryOutput, ReplacesTheFileAtItsPathOnlyWhenComplete) {
    const std::string why_no_kills = write_kill_unavailable();
    for (const Writer& writer : writers()) {
        if (writer.option == "rename-folders --map" || writer.option == "library --index" ||
            writer.option == "library --backfill" || writer.option.ends_with(" --store")) {
            continue;
        }
        SCOPED_TRACE(writer.option);
        const Scene scene;
        const std::string chart = scene.path("song/chart.json");
        const std::string versions = read_file(scene.path("song/chart.v2.json"));

        // The output's name is a second name of a chart version.
        const std::string linked = scene.path("linked.out");
        fs::create_hard_link(scene.path("song/chart.v2.json"), linked);
        const CliOutcome through_link = scene.run(writer.line(scene, linked, chart));
        EXPECT_EQ(read_file(scene.path("song/chart.v2.json")), versions) << through_link.err;
        if (through_link.status == 0) {
            EXPECT_NE(read_file(linked), versions);
        }

        const std::string sealed = scene.path("sealed.out");
        write_file(sealed, "earlier");
        fs::permissions(sealed,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const CliOutcome refused = scene.run(writer.line(scene, sealed, chart));
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
        EXPECT_EQ(read_file(sealed), "earlier");

        // The kills run the program itself, which has none of the scene's
        // stand-in models.
        if (!why_no_kills.empty() || writer.option == "align --out" ||
            writer.option == "lyrics-eval --out") {
            continue;
        }
        ProcessOptions options;
        options.env["HOME"] = scene.path("home");
        const std::string out = scene.path("killed.out");
        const auto args = writer.line(scene, out, chart);
        write_file(out, "earlier");
        const auto clean = run_under_write_kill(TAVELARK_CLI_PATH, args, {}, options);
        ASSERT_EQ(clean.process.status, 0) << clean.process.err;
        ASSERT_TRUE(clean.counts);
        const std::string complete = read_file(out);
        ASSERT_NE(complete, "earlier");
        std::vector<KillAt> kills;
        for (const std::uint64_t at : kill_points(clean.counts->writes, 20)) {
            kills.push_back({.write = at});
        }
        for (const std::uint64_t at : kill_points(clean.counts->renames, 20)) {
            kills.push_back({.rename = at});
        }
        for (const KillAt& at : kills) {
            SCOPED_TRACE(fmt::format("killed before {} {}", at.write ? "write" : "rename",
                                     at.write ? *at.write : *at.rename));
            write_file(out, "earlier");
            const auto killed = run_under_write_kill(TAVELARK_CLI_PATH, args, at, options);
            ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
            const std::string left = read_file(out);
            EXPECT_TRUE(left == "earlier" || left == complete)
                << left.size() << " of " << complete.size() << " bytes";
        }
    }
}

// Each option of the table that takes a path, with whether it names a file
// the command writes. A new path option fails here until it is placed, so
// no option that writes can be declared as a plain path and skip the guard.
TEST(EveryOutput, IsDeclaredAsAnOutputInTheCommandTable) {
    const std::map<std::string, bool> writes = {
        {"analyze --json", true},
        {"analyze <SONG>", false},
        {"generate --out", true},
        {"generate <SONG>", false},
        {"validate <CHART>", false},
        {"inspect <CHART>", false},
        {"study <FOLDER>", false},
        {"study --lead", false},
        {"chart-check <SONG>", false},
        {"chart-check <CHART>", false},
        {"chart-check --out", true},
        {"shots compare <REFERENCE>", false},
        {"shots compare <NEW>", false},
        {"telemetry status --store", true},
        {"telemetry import --store", true},
        {"telemetry import --dir", false},
        {"telemetry list --store", true},
        {"telemetry show --store", true},
        {"telemetry export --out", true},
        {"telemetry export --store", true},
        {"telemetry problems --store", true},
        {"telemetry generators --store", true},
        {"telemetry calibration --store", true},
        {"telemetry input --store", true},
        {"telemetry context <LIBRARY>", false},
        {"telemetry context --store", true},
        {"telemetry music --store", true},
        {"telemetry bench --store", true},
        {"library <ROOT>", false},
        // The index is a database the command keeps up to date: no input of
        // the run, but still never under a chart's name.
        {"library --index", true},
        // The index the backfill reads is made when missing, and the store
        // it writes is made too: databases kept up to date in place.
        {"library --backfill", true},
        {"library --store", true},
        {"context <PATH>", false},
        {"review <CHART>", false},
        {"review --telemetry-dir", false},
        {"review --directives", true},
        {"dossier <CHART>", false},
        {"dossier --telemetry-dir", false},
        {"dossier --out", true},
        {"bridge [SOURCE]", false},
        {"bridge --library", false},
        {"classic <FOLDER>", false},
        {"redesign <CHART>", false},
        {"loudness <PATH>", false},
        {"vocals <PATH>", false},
        {"rename-folders <LIBRARY>", false},
        {"rename-folders --map", true},
        {"set-genre <CHART>", false},
        {"history --out", true},
        {"history --file", false},
        {"sync --data", false},
        // Its songs go under the names their format gives them in it.
        {"demo --out-dir", false},
        {"decode <AUDIO>", false},
        {"decode --out", true},
        {"poly <FOLDER>", false},
        {"align <AUDIO>", false},
        {"align <LYRICS>", false},
        {"align --out", true},
        {"align --vocals", false},
        {"lyrics-check <AUDIO>", false},
        {"lyrics-check --words", false},
        {"lyrics-check --out", true},
        {"lyrics-eval --corpus", false},
        {"lyrics-eval --out", true},
        {"lyrics-eval --vocals-dir", false},
    };
    std::map<std::string, bool> declared;
    const std::function<void(const cli::argparse::CommandDef&, const std::string&)> walk =
        [&](const cli::argparse::CommandDef& command, const std::string& prefix) {
            for (const cli::argparse::ArgDef& arg : command.args) {
                if (arg.type.kind != cli::argparse::ValueKind::Path) {
                    continue;
                }
                const std::string shown = arg.style == cli::argparse::ArgStyle::Positional
                                              ? arg.display()
                                              : "--" + arg.long_name();
                declared[prefix + shown] = arg.type.names_output;
            }
            for (const cli::argparse::CommandDef& sub : command.subcommands) {
                walk(sub, prefix + sub.name + " ");
            }
        };
    walk(cli::Cli::command(), "");
    EXPECT_EQ(declared, writes);
}

} // namespace
} // namespace tavelark::test
