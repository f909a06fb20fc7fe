// The escape table's rows for the career, telemetry, sync and play
// commands: every place they print a text that is not the program's own (a
// folder or file name, a chart's title, a stored comment or session id, a
// device listed on the hub, an argument echoed back). The escape test tries
// each row with every hostile text, beside the other commands' rows.

#include "chart/io.hpp"
#include "cli/sync_fixtures.hpp"
#include "core/text.hpp"
#include "lyrics/words.hpp"
#include "support/audio_fixtures.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/hostile_text.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// A path as the terminal is shown it.
std::string shown(const fs::path& path) {
    return core::Outside{path}.shown();
}

// The text between a JSON string's quotes, controls and quotes escaped;
// none for a text that is not UTF-8, which a JSON file cannot hold.
std::optional<std::string> json_inside(const std::string& raw) {
    if (!core::is_valid_utf8(raw)) {
        return std::nullopt;
    }
    std::string out;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            out += fmt::format("\\u{:04x}", byte);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

bool has_line_feed(const HostileText& text) {
    return text.raw.find('\n') != std::string::npos;
}

// A command line that takes the text as an argument, after `before`: a
// text argument that is not UTF-8 is refused by the parser, which quotes
// it back.
Printed with_argument(const CliOutcome& outcome, const HostileText& text, int status,
                      std::string want, const std::string& before = "") {
    if (!core::is_valid_utf8(text.raw)) {
        return {outcome, 2, "invalid value '" + before + text.shown + "'"};
    }
    return {outcome, status, std::move(want)};
}

// A chart of "Song" by "Band" with a medium part, or with the title and
// artist given.
fs::path write_song_chart(const fs::path& folder, const std::string& title = "Song",
                          const std::string& artist = "Band") {
    return write_chart(
        folder, {.title = title,
                 .artist = artist,
                 .charts = {{.difficulty = "medium",
                             .notes = {{.time = 1.0, .lane = 0}, {.time = 2.0, .lane = 1}}}}});
}

// A telemetry store at `path` with one session of "Song" by "Band" at
// medium, played on `chart_hash`, whose id is `uid`, with one dropped
// event and the player's comment `comment`.
void write_store(const fs::path& path, const std::string& uid, const std::string& chart_hash,
                 const std::string& comment) {
    auto store = telemetry::Store::open(path);
    ASSERT_TRUE(store) << store.error().message();
    telemetry::SessionRow row;
    row.uid = uid;
    row.started_ms = 1000;
    row.title = "Song";
    row.artist = "Band";
    row.chart_hash = chart_hash;
    row.difficulty = 1;
    row.provenance.game_version = "1.4.0";
    const auto id = store->begin(row);
    ASSERT_TRUE(id) << id.error().message();
    telemetry::Event judged;
    judged.event_type = telemetry::EventType::NoteHit;
    judged.note_index = 0;
    judged.delta_us = 1500;
    const std::vector<telemetry::SequencedEvent> events{{0, judged}};
    ASSERT_TRUE(store->append(*id, events));
    ASSERT_TRUE(store->finish(*id, {.ended_ms = 2000, .dropped_events = 1}));
    ASSERT_TRUE(
        store->add_note(*id, 1500, {.value = telemetry::PlayerNote::Comment{.text = comment}}));
}

std::string chart_hash_of(const fs::path& chart) {
    const auto loaded = chart::load_chart_file(chart);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? chart::chart_hash(*loaded) : std::string();
}

World with_data(const fs::path& data_dir) {
    World world;
    world.data_dir = data_dir;
    return world;
}

const std::vector<PrintSite> sites_of_career_and_play = {
    // ------------------------------------------------------------ review
    {"review", "chart title and artist",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const auto inside = json_inside(text.raw);
         if (!inside) {
             return std::nullopt;
         }
         const fs::path chart = write_song_chart(dir / "song", *inside, "Band " + *inside);
         fs::create_directories(dir / "logs");
         return Printed{
             run_in_process({"review", chart.string(), "--telemetry-dir", (dir / "logs").string()}),
             0, "review: \"" + text.shown + "\" \u2014 Band " + text.shown + " <medium>"};
     }},
    {"review", "a player's comment in the telemetry store",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path chart = write_song_chart(dir / "song");
         write_store(dir / "data" / "telemetry.db", "u-1", chart_hash_of(chart), text.raw);
         return Printed{run_in_process({"review", chart.string()}, with_data(dir / "data")), 0,
                        "\n  \u201c" + text.shown + "\u201d\n"};
     }},
    {"review", "difficulty argument",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path chart = write_song_chart(dir / "song");
         return with_argument(run_in_process({"review", chart.string(), "--difficulty", text.raw,
                                              "--telemetry-dir", dir.string()}),
                              text, 2, "unknown difficulty `" + text.shown + "` (easy");
     }},
    {"review", "song folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path chart = dir / ("song " + text.raw) / "chart.json";
         return Printed{run_in_process({"review", chart.string()}), 2,
                        "cannot read `" + shown(chart) + "`: "};
     }},
    // ---------------------------------------------------- rename-folders
    {"rename-folders", "song folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         write_song_chart(dir / "library" / ("x " + text.raw));
         return Printed{run_in_process({"rename-folders", (dir / "library").string()}), 0,
                        "x " + text.shown + "\n     -> "};
     }},
    {"rename-folders", "folder name without a chart",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         fs::create_directories(dir / "library" / ("x " + text.raw));
         return Printed{run_in_process({"rename-folders", (dir / "library").string()}), 0,
                        "skip    x " + text.shown + ": no readable chart.json"};
     }},
    // --------------------------------------------------------- telemetry
    {"telemetry problems", "chart hash argument",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         return with_argument(run_in_process({"telemetry", "problems", text.raw, "--store",
                                              (dir / "t.db").string()}),
                              text, 0, "no note of " + text.shown + " at difficulty ");
     }},
    {"telemetry show", "a player's comment in the store",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         write_store(dir / "t.db", "u-1", "0123456789abcdef", text.raw);
         return Printed{
             run_in_process({"telemetry", "show", "1", "--store", (dir / "t.db").string()}), 0,
             "  said: Comment(\"" + text.shown + "\")\n"};
     }},
    {"telemetry list", "session id in the store",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         write_store(dir / "t.db", "u-" + text.raw, "0123456789abcdef", "");
         return Printed{run_in_process({"telemetry", "list", "--store", (dir / "t.db").string()}),
                        0, "    1  u-" + text.shown + "  Song \u2014 Band <1>"};
     }},
    {"telemetry status", "session id in the store",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         write_store(dir / "t.db", "u-" + text.raw, "0123456789abcdef", "");
         return Printed{run_in_process({"telemetry", "status", "--store", (dir / "t.db").string()}),
                        0, "\n  u-" + text.shown + "  1 event(s) dropped\n"};
     }},
    {"telemetry status", "store file name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path store = dir / ("t " + text.raw + ".db");
         return Printed{run_in_process({"telemetry", "status", "--store", store.string()}), 0,
                        "store: " + shown(store) + "\n"};
     }},
    {"telemetry import", "log folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path logs = dir / ("logs " + text.raw);
         fs::create_directories(logs);
         return Printed{run_in_process({"telemetry", "import", "--dir", logs.string(), "--store",
                                        (dir / "t.db").string()}),
                        0, "importing " + shown(logs) + " into "};
     }},
    {"telemetry context", "library folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path library = dir / ("songs " + text.raw);
         fs::create_directories(library);
         return Printed{run_in_process({"telemetry", "context", library.string(), "--store",
                                        (dir / "t.db").string()}),
                        2, "reading " + shown(library) + " into "};
     }},
    {"telemetry export", "output file name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path out = dir / ("export " + text.raw + ".csv");
         return Printed{run_in_process({"telemetry", "export", "--out", out.string(), "--store",
                                        (dir / "t.db").string()}),
                        0, "wrote " + shown(out) + "\n"};
     }},
    {"telemetry bench", "store file name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path store = dir / ("bench " + text.raw + ".db");
         write_file(store, "taken");
         return Printed{run_in_process({"telemetry", "bench", "--store", store.string()}), 2,
                        "`" + shown(store) + "` already exists"};
     }},
    // ------------------------------------------------ validate, set-genre
    {"validate", "song folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path chart = dir / ("song " + text.raw) / "chart.json";
         return Printed{run_in_process({"validate", chart.string()}), 2, shown(chart)};
     }},
    {"set-genre", "genre argument",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path chart = write_song_chart(dir / "song");
         return with_argument(run_in_process({"set-genre", chart.string(), text.raw}), text, 0,
                              "chart.json: genre = " + text.shown + "\n");
     }},
    {"set-genre", "song folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path folder = dir / ("song " + text.raw);
         fs::create_directories(folder);
         return Printed{run_in_process({"set-genre", (folder / "chart.json").string(), "Rock"}), 1,
                        "no chart files found in `" + shown(folder) + "`"};
     }},
    // ------------------------------------------------------------- shots
    {"shots compare", "picture file name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         write_file(dir / "reference" / (text.raw + ".png"), "not a picture");
         fs::create_directories(dir / "new");
         return Printed{run_in_process({"shots", "compare", (dir / "reference").string(),
                                        (dir / "new").string()}),
                        1, "CHANGED  " + text.shown + ".png: "};
     }},
    {"shots compare", "reference folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path reference = dir / ("shots " + text.raw);
         fs::create_directories(reference);
         return Printed{run_in_process({"shots", "compare", reference.string(), dir.string()}), 1,
                        shown(reference) + ": no PNG to compare against"};
     }},
    // --------------------------------------------------- players, models
    {"players --add", "name argument",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         return with_argument(
             run_in_process({"players", "--add", text.raw}, with_data(dir / "data")), text, 0,
             "added " + text.shown + " (id ");
     }},
    {"models install", "model id argument",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         return with_argument(
             run_in_process({"models", "install", text.raw}, with_data(dir / "data")), text, 2,
             "unknown model `" + text.shown + "`");
     }},
    {"models list", "data folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path data = dir / ("data " + text.raw);
         return Printed{run_in_process({"models", "list"}, with_data(data)), 0,
                        "store: " + shown(data / "models") + "\n"};
     }},
    // ------------------------------------------------------ lyrics-check
    {"lyrics-check", "song folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path song = dir / ("song " + text.raw) / "song.wav";
         return Printed{run_in_process({"lyrics-check", song.string()}), 2,
                        "cannot read `" + shown(song.parent_path() / "song.words.json") + "`: "};
     }},
    {"lyrics-check", "a word of the word-timing file",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         if (!core::is_valid_utf8(text.raw)) {
             return std::nullopt; // the word-timing file is JSON
         }
         const fs::path song = dir / "song.wav";
         write_float_wav(song, std::vector<float>(8000, 0.25F), 1, 8000);
         lyrics::Alignment words;
         words.schema = "tavelark.lyrics/1";
         words.audio_sha256 = std::string(64, '0');
         words.pipeline_version = 1;
         words.language = "en";
         words.source = {.text = "file:song.txt", .separator = "none", .aligner = "test"};
         words.lines = {{.start_s = 0.5,
                         .end_s = 0.8,
                         .text = text.raw,
                         .words = {{.text = text.raw, .start_s = 0.5, .end_s = 0.7}}}};
         write_file(dir / "song.words.json", words.to_json());
         return Printed{run_in_process({"lyrics-check", song.string()}), 0,
                        "  1. [   0.500] " + text.shown + "(0.500)  \n"};
     }},
    // ------------------------------------------------------ vocals, poly
    {"vocals --status", "song folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path song = dir / ("song " + text.raw);
         fs::create_directories(song);
         return Printed{run_in_process({"vocals", "--status", song.string()}), 1,
                        "song " + text.shown + ": "};
     }},
    {"vocals --all", "library folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path library = dir / ("songs " + text.raw);
         fs::create_directories(library);
         return Printed{run_in_process({"vocals", "--all", library.string()}), 1,
                        "no song folders under `" + shown(library) + "`"};
     }},
    {"poly", "song folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         World world = with_data(dir / "data");
         install_standin(world.models.registry, *world.data_dir, "basic-pitch",
                         "transcriber_no_onset.onnx");
         const fs::path song = dir / ("song " + text.raw);
         write_song_chart(song);
         write_float_wav(song / "song.wav", std::vector<float>(800, 0.25F), 1, 8000);
         write_file(song / "song.poly.json", "earlier");
         return Printed{run_in_process({"poly", "--mix", song.string()}, world), 0,
                        "song " + text.shown + ": already has `song.poly.json`\n"};
     }},
    // ------------------------------------------------------- lyrics-eval
    {"lyrics-eval", "song name in the corpus table",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         if (has_line_feed(text) || !core::is_valid_utf8(text.raw)) {
             return std::nullopt; // the table is text, a row of it a line
         }
         write_file(dir / "corpus" / "JamendoLyrics.csv",
                    "Filepath,Language\n" + text.raw + ".mp3,en\n");
         return Printed{run_in_process({"lyrics-eval", "--corpus", (dir / "corpus").string()}), 2,
                        "skipping `" + text.shown + "`: audio `"};
     }},
    {"lyrics-eval", "corpus folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         const fs::path corpus = dir / ("corpus " + text.raw);
         return Printed{run_in_process({"lyrics-eval", "--corpus", corpus.string()}), 2,
                        "cannot read `" + shown(corpus / "JamendoLyrics.csv") + "`: "};
     }},
    // -------------------------------------------------------------- sync
    {"sync", "device name listed on the hub",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         if (has_line_feed(text)) {
             return std::nullopt; // the hub lists its devices one a line
         }
         sync::test::name_device(dir / "data", "alpha");
         fs::create_directories(dir / "hub" / "devices" / text.raw);
         return Printed{run_in_process({"sync", "--data", (dir / "data").string(), "--hub",
                                        (dir / "hub").string()}),
                        1, "sync: the hub lists a device named \"" + text.shown + "\"; refusing\n"};
     }},
    {"sync", "hub argument",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         sync::test::name_device(dir / "data", "alpha");
         return with_argument(
             run_in_process({"sync", "--data", (dir / "data").string(), "--hub=-" + text.raw}),
             text, 1, "sync: refusing the hub -" + text.shown + ": it begins with \"-\"\n", "-");
     }},
    {"sync --dry-run", "hub folder name",
     [](const fs::path& dir, const HostileText& text) -> std::optional<Printed> {
         sync::test::name_device(dir / "data", "alpha");
         const fs::path hub = dir / ("hub " + text.raw);
         return with_argument(run_in_process({"sync", "--data", (dir / "data").string(), "--hub",
                                              hub.string(), "--dry-run"}),
                              text, 0, "device alpha \u00b7 hub " + shown(hub) + "\n",
                              shown(dir / "hub "));
     }},
    // ----------------------------------------------- the command line
    {"(the program)", "subcommand argument",
     [](const fs::path&, const HostileText& text) -> std::optional<Printed> {
         return Printed{run_in_process({text.raw}), 2,
                        "error: unrecognized subcommand '" + text.shown + "'"};
     }},
    {"validate", "an argument too many",
     [](const fs::path&, const HostileText& text) -> std::optional<Printed> {
         return Printed{run_in_process({"validate", "chart.json", text.raw}), 2,
                        "error: unexpected argument '" + text.shown + "' found"};
     }},
    {"validate", "an unknown option",
     [](const fs::path&, const HostileText& text) -> std::optional<Printed> {
         return Printed{run_in_process({"validate", "--" + text.raw}), 2,
                        "error: unexpected argument '--" + text.shown + "' found"};
     }},
    {"telemetry list", "a number argument",
     [](const fs::path&, const HostileText& text) -> std::optional<Printed> {
         return Printed{run_in_process({"telemetry", "list", "--limit", text.raw}), 2,
                        "error: invalid value '" + text.shown + "' for '--limit <LIMIT>'"};
     }},
    {"review", "a flag given a value",
     [](const fs::path&, const HostileText& text) -> std::optional<Printed> {
         return Printed{run_in_process({"review", "c.json", "--include-autopilot=" + text.raw}), 2,
                        "error: unexpected value '" + text.shown + "' for '--include-autopilot'"};
     }},
};

} // namespace

const std::vector<PrintSite>& career_and_play_print_sites() {
    return sites_of_career_and_play;
}

} // namespace tavelark::test
