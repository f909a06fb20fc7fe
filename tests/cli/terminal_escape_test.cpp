// Texts that come from outside the program (a song folder's name, a session
// title in the telemetry store, a player's name in the roster, a chart's
// title, an argument echoed back) reach the terminal with their control
// characters escaped, so that none of them can retitle or clear the terminal
// or forge a line; ordinary names print as they are.

#include "audio/loudness.hpp"
#include "audio/wav.hpp"
#include "core/text.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/hostile_text.hpp"
#include "support/standin_models.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

using Name = HostileText;

// Each entry carries a raw form that goes in from outside, a shown form expected on the terminal,
// and a label for failure traces. The tests below loop over these entries, or over the sites table
// with them, so a text added there is tried at every site that can hold it.
const std::vector<Name>& names = hostile_texts();

// Each name gets its own temporary folder with a single song under root, so the exit status and
// the message can come only from that song.
TEST(TerminalEscape, FolderNamesInTheLibraryRunAreEscaped) {
    for (const Name& n : names) {
        SCOPED_TRACE(n.label);
        const TempDir dir;
        // A song document that does not read: the run names the folder and
        // counts it as failed.
        const fs::path folder = dir / "root" / ("song " + n.raw);
        write_chart(folder, ChartFixture{});
        // A lone opening brace is an unfinished JSON object, so parsing fails after the folder
        // itself has been found.
        write_file(folder / "song.json", "{");
        const CliOutcome r = run_in_process({"library", (dir / "root").string(), "--dry-run"});
        EXPECT_EQ(r.status, 1) << r.err; // the folder left as it is
        // Both streams are joined before the check, so a raw control character fails the test
        // whichever stream it was printed to.
        EXPECT_FALSE(has_raw_control(r.out + r.err)) << r.err;
        // The fixed words on both sides of the shown form pin it to its place in the message. The
        // escaped name turning up elsewhere in the output would not be enough.
        EXPECT_TRUE(holds(r.err, "song " + n.shown + ": song.json is not a readable")) << r.err;
    }
}

// One stored session is read back through three commands: the list, its own report and the
// generators' table. The same text is title, artist and generator version, with a different word
// in front of the last two so that each can be told apart in the output.
TEST(TerminalEscape, SessionTitlesInTheTelemetryListAreEscaped) {
    for (const Name& n : names) {
        SCOPED_TRACE(n.label);
        const TempDir dir;
        const fs::path store_path = dir / "t.db";
        {
            // The store lives in its own block, so it is closed before the commands below open the
            // same file by its path.
            auto store = telemetry::Store::open(store_path);
            // ASSERT leaves the whole test function, not just this turn of the loop: with no store
            // the later steps would have nothing to read, and the remaining names are not tried.
            ASSERT_TRUE(store) << store.error().message();
            telemetry::SessionRow row;
            row.uid = "u-1";
            row.started_ms = 1000;
            row.title = n.raw;
            row.artist = "Band " + n.raw;
            row.chart_hash = "0123456789abcdef";
            row.provenance.game_version = "1.4.0";
            row.provenance.generator_version = "gen " + n.raw;
            row.difficulty = 1; // the generators table's own default
            // The id is needed for the append. This is the first session in a fresh store, and the
            // show command below asks for it as 1.
            const auto id = store->begin(row);
            ASSERT_TRUE(id) << id.error().message();
            telemetry::Event judged;
            judged.event_type = telemetry::EventType::NoteHit;
            judged.note_index = 0;
            judged.delta_us = 1500;
            // The event is paired with sequence number 1, the first for this session.
            const std::vector<telemetry::SequencedEvent> events{{1, judged}};
            ASSERT_TRUE(store->append(*id, events));
        }
        const CliOutcome r = run_in_process({"telemetry", "list", "--store", store_path.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(has_raw_control(r.out + r.err)) << r.out;
        // The three hex bytes are the UTF-8 form of an em dash. A hex escape takes in every hex
        // digit that follows it, so the space before "Band" also keeps its B out of the last byte.
        // The uid in front ties the match to the row written above.
        EXPECT_TRUE(holds(r.out, "  u-1  " + n.shown + " \xe2\x80\x94 Band " + n.shown + " <"))
            << r.out;
        // The session's own report and the generators' table show them so too.
        const CliOutcome shown =
            run_in_process({"telemetry", "show", "1", "--store", store_path.string()});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_FALSE(has_raw_control(shown.out + shown.err)) << shown.out;
        // The report prints the same title and artist pair without the uid in front and with an
        // opening bracket after it, so the wanted text differs from the list's.
        EXPECT_TRUE(holds(shown.out, n.shown + " \xe2\x80\x94 Band " + n.shown + "  ("))
            << shown.out;
        // The version was stored with "gen " in front, which is why the wanted text has both the
        // report's own word "generator" and that prefix.
        EXPECT_TRUE(holds(shown.out, "generator gen " + n.shown + "  ")) << shown.out;
        const CliOutcome generators =
            run_in_process({"telemetry", "generators", "--store", store_path.string()});
        EXPECT_EQ(generators.status, 0) << generators.err;
        EXPECT_FALSE(has_raw_control(generators.out + generators.err)) << generators.out;
        EXPECT_TRUE(holds(generators.out, "gen " + n.shown)) << generators.out;
    }
}

// The roster file is written by hand, not through the program, so the name reaches the commands
// just as a stored file would bring it.
TEST(TerminalEscape, PlayerNamesFromTheRosterAreEscaped) {
    for (const Name& n : names) {
        SCOPED_TRACE(n.label);
        if (!core::is_valid_utf8(n.raw)) {
            continue; // a roster is JSON text, which never holds such a byte
        }
        const TempDir home;
        World world;
        // The data folder has to be set before the roster is written, since the path below is
        // taken from it, and the same world is handed to each command so that it reads this
        // roster.
        world.data_dir = data_dir_under(home.path());
        // The roster is JSON: the raw name goes in through its escapes.
        std::string json_name;
        for (const char c : n.raw) {
            // Plain char may be signed, and then a byte such as 0xe2 would be negative and pass
            // for a control character in the comparison below. The cast keeps it at 226.
            const auto byte = static_cast<unsigned char>(c);
            json_name += byte < 0x20 ? fmt::format("\\u{:04x}", byte) : std::string(1, c);
        }
        // The only player has id 7 and is also the selected one, so the commands below can be run
        // without naming a player. The next id is 8, one past the highest in use.
        write_file(*world.data_dir / "players.json",
                   R"({"players":[{"id":7,"name":")" + json_name +
                       R"(","created_ms":0,"colour":0}],"selected":7,"next_id":8})");
        // Each command runs against the same roster, and the second trace names the command, so a
        // failure tells both the text and the command that printed it.
        for (const std::string command : {"players", "stats", "awards"}) {
            SCOPED_TRACE(command);
            const CliOutcome r = run_in_process({command}, world);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(has_raw_control(r.out + r.err)) << r.out;
            EXPECT_TRUE(holds(r.out, n.shown)) << r.out;
        }
    }
}

// ------------------------------------------------------------ every print site

using Shown = std::optional<Printed>;

// Shared by the click track and the WAV header in write_song. The two must agree, or the song
// would play at another speed and length than it was made for.
constexpr std::uint32_t rate = 22050;

/// Two seconds of clicks at 120 BPM: enough for every analysis, and quick.
void write_song(const fs::path& path) {
    // Two seconds at this rate are 44100 samples, and at 120 BPM the beats fall half a second
    // apart.
    const auto bytes = audio::wav_bytes16(synth::click_track(120.0, 2.0, rate), 1, rate);
    // The string is built from a pair of iterators, so zero bytes in the audio are kept and do not
    // end it early.
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

/// `raw` as it stands between the quotes of a JSON string: the characters
/// JSON does not take as they are through their escapes, every other byte
/// unchanged (a stray byte stays one, and the reader refuses it).
std::string json_string(const std::string& raw) {
    std::string out;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\') {
            out += fmt::format("\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

/// A chart of `title` by `artist` naming `audio`, with two medium notes.
std::string chart_of(const std::string& title, const std::string& artist = "Band",
                     const std::string& audio = "song.wav") {
    // Callers pass plain text, which is escaped once here. Text escaped beforehand would have its
    // own backslashes escaped again and would read back as the escape's letters, not as the
    // character.
    return chart_json({.title = json_string(title),
                       .artist = json_string(artist),
                       .audio = json_string(audio),
                       .charts = {{.difficulty = "medium", .notes = {{0.5, 0}, {1, 1}}}}});
}

/// A song folder: its audio and the chart of `title`. Returns the chart.
fs::path song_folder(const fs::path& folder, const std::string& title = "Song") {
    // The file name must stay the same as the default audio name in chart_of, since the chart
    // written next refers to its audio by that name.
    write_song(folder / "song.wav");
    write_file(folder / "chart.json", chart_of(title));
    return folder / "chart.json";
}

/// A song document of `title` whose audio has the fingerprint `hash`.
std::string song_document(const std::string& id, const std::string& title,
                          const std::string& hash) {
    // Doubled braces print as single ones in a format string, and the three plain pairs take the
    // id, the title and the hash in that order. Only the title is escaped, so the id and the hash
    // must already be fit to stand in a JSON string.
    return fmt::format(R"({{"schema_version": 1, "identity": {{"song_id": "{}", "title": )"
                       R"({{"value": "{}", "source": "embedded"}}, "artists": ["Band"]}}, )"
                       R"("source": {{"kind": "local_file"}}, "file": {{"filename": "a.ogg", )"
                       R"("content_hash": "{}"}}, "lifecycle": {{"imported_at": 1, )"
                       R"("updated_at": 2}}}})",
                       id, json_string(title), hash);
}

/// `dir` as a printed path starts, up to the name made from the text.
std::string in(const fs::path& dir) {
    // The folder's path goes into the wanted text unescaped. This works because a temporary
    // folder's path holds only characters that print as they are.
    return dir.string() + "/";
}

// Wraps a finished run with the status and text it should have. The result is an optional that
// holds a value, which sets it apart from the empty one a site returns when a text cannot be used
// there.
Shown printed(CliOutcome outcome, int status, std::string want) {
    return Printed{std::move(outcome), status, std::move(want)};
}

/// Whether the text can stand where only UTF-8 is taken: in JSON (a chart,
/// a side file, a song document) or in an argument that the parser reads as
/// text, which it refuses before the command runs.
bool is_utf8(const Name& t) {
    // Sites that put the text only into a file name do not ask this, because a path can carry
    // bytes that are not UTF-8.
    return core::is_valid_utf8(t.raw);
}

/// `align` of a short song and one line of lyrics in `dir` with `options`,
/// against the stand-in acoustic model; a `--vocals` file named in them is
/// written first.
CliOutcome aligned(const fs::path& dir, const std::vector<std::string>& options) {
    World world;
    world.data_dir = data_dir_under(dir / "home");
    install_standin(world.models.registry, *world.data_dir, "wav2vec2-base-960h", "acoustic.onnx");
    write_song(dir / "song.wav");
    write_file(dir / "lyrics.txt", "hold the line now\n");
    std::vector<std::string> args{"align", (dir / "song.wav").string(),
                                  (dir / "lyrics.txt").string()};
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--vocals") {
            // If --vocals came last with no file after it, at() would throw instead of reading
            // past the end.
            write_song(options.at(i + 1));
        }
        // Every option is passed on, --vocals included, and its file name follows on the next turn
        // of the loop. The order the site gave is kept.
        args.push_back(options[i]);
    }
    return run_in_process(args, world);
}

// Each entry names a command and the source of the text, then gives a function that sets up the
// folder, runs the command and returns the outcome with the wanted status and text. The folder is
// new for each call, so entries may reuse file names. The wanted text is a fragment, and the shown
// form stands in it where the raw one went in. An empty result means the text cannot be tried at
// that site.
const std::vector<PrintSite> sites = {
    {"analyze", "song file name",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path song = dir / ("song " + t.raw + ".wav");
         write_song(song);
         return printed(run_in_process({"analyze", song.string()}), 0,
                        "Analysis of `" + in(dir) + "song " + t.shown + ".wav`\n");
     }},
    {"analyze", "song path that does not open",
     [](const fs::path& dir, const Name& t) -> Shown {
         // The song is not written, so opening it fails. The wanted text stops after the colon,
         // since the reason that follows is not part of what is checked.
         const fs::path song = dir / ("missing " + t.raw + ".wav");
         return printed(run_in_process({"analyze", song.string()}), 2,
                        "cannot open `" + in(dir) + "missing " + t.shown + ".wav`: ");
     }},
    {"analyze --json", "JSON file name",
     [](const fs::path& dir, const Name& t) -> Shown {
         write_song(dir / "song.wav");
         const fs::path json = dir / ("analysis " + t.raw + ".json");
         return printed(
             run_in_process({"analyze", (dir / "song.wav").string(), "--json", json.string()}), 0,
             "analysis JSON written to `" + in(dir) + "analysis " + t.shown + ".json`\n");
     }},
    {"decode", "song file name",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path song = dir / ("song " + t.raw + ".wav");
         write_song(song);
         // The output name is derived from the song's: "song X.wav" gives "song X.decoded.wav".
         // The outside text thus reaches the terminal through a path the program made itself.
         return printed(run_in_process({"decode", song.string()}), 0,
                        "wrote " + in(dir) + "song " + t.shown + ".decoded.wav \u2014 ");
     }},
    {"context", "song folder name",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path chart = song_folder(dir / ("song " + t.raw));
         return printed(run_in_process({"context", chart.string()}), 0,
                        in(dir) + "song " + t.shown + "/chart.json: 1 version(s)");
     }},
    {"context --all", "song folder name",
     [](const fs::path& dir, const Name& t) -> Shown {
         (void)song_folder(dir / "songs" / ("song " + t.raw));
         return printed(run_in_process({"context", "--all", (dir / "songs").string()}), 0,
                        in(dir) + "songs/song " + t.shown + ": 1 version(s)");
     }},
    {"chart-check", "chart title",
     [](const fs::path& dir, const Name& t) -> Shown {
         // A chart is JSON, so a text that is not UTF-8 would make the chart unreadable, and the
         // title would not get as far as the line under test.
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         const fs::path chart = song_folder(dir / "song", "Song " + t.raw);
         // The title is followed by "medium" because that is the only difficulty chart_of writes.
         return printed(
             run_in_process({"chart-check", (dir / "song/song.wav").string(), chart.string()}), 0,
             "Chart check `Song " + t.shown + "` \u2014 medium\n");
     }},
    {"chart-check", "song folder name",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path folder = dir / ("song " + t.raw);
         const fs::path chart = song_folder(folder);
         // Here the title is the plain default and the folder carries the text, which comes back
         // in the path of the audio written beside the chart.
         return printed(
             run_in_process({"chart-check", (folder / "song.wav").string(), chart.string()}), 0,
             "wrote " + in(dir) + "song " + t.shown + "/chart.chart-check.wav \u2014 ");
     }},
    {"chart-check", "difficulty argument",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         // The song and chart are in order, so the difficulty is the only thing left for the
         // command to refuse.
         const fs::path chart = song_folder(dir / "song");
         return printed(run_in_process({"chart-check", (dir / "song/song.wav").string(),
                                        chart.string(), "--difficulty", t.raw}),
                        2, "unknown difficulty `" + t.shown + "`\n");
     }},
    {"demo", "output folder name",
     [](const fs::path& dir, const Name& t) -> Shown {
         // Under a file: the folder cannot be made, and nothing is rendered.
         write_file(dir / "file", "x");
         const fs::path out = dir / "file" / ("songs " + t.raw);
         return printed(run_in_process({"demo", "--out-dir", out.string()}), 2,
                        "cannot create `" + in(dir) + "file/songs " + t.shown + "`: ");
     }},
    {"align", "lyrics file name",
     [](const fs::path& dir, const Name& t) -> Shown {
         // The song exists and the lyrics do not, so the error has to be about the lyrics file.
         write_song(dir / "song.wav");
         const fs::path lyrics = dir / ("lyrics " + t.raw + ".lrc");
         return printed(run_in_process({"align", (dir / "song.wav").string(), lyrics.string()}), 2,
                        "cannot read `" + in(dir) + "lyrics " + t.shown + ".lrc`: ");
     }},
    {"align --out --vocals", "output and vocal stem file names",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path out = dir / ("words " + t.raw + ".json");
         const fs::path vocals = dir / ("vocals " + t.raw + ".wav");
         // One wanted text covers both names and the line break between them, so the two lines
         // must follow each other directly.
         return printed(aligned(dir, {"--out", out.string(), "--vocals", vocals.string()}), 0,
                        "wrote " + in(dir) + "words " + t.shown + ".json\n  listened to " +
                            in(dir) + "vocals " + t.shown + ".wav (");
     }},
    {"align --separator", "separator argument",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         // The stem has a plain name here, so the separator argument is the only outside text in
         // the line.
         const fs::path vocals = dir / "vocals.wav";
         return printed(
             aligned(dir, {"--vocals", vocals.string(), "--separator", "split " + t.raw}), 0,
             "  listened to " + in(dir) + "vocals.wav (split " + t.shown + ")\n");
     }},
    {"awards", "player argument",
     [](const fs::path&, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         // An unknown player ends with status 1, unlike the unknown difficulty or format in other
         // entries, which ends with 2.
         return printed(run_in_process({"awards", "--player", t.raw}), 1,
                        "error: no player called `" + t.shown + "`\n");
     }},
    {"dossier", "chart title",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         const fs::path chart = song_folder(dir / "song", "Song " + t.raw);
         return printed(run_in_process({"dossier", chart.string()}), 0,
                        "dossier: \"Song " + t.shown + "\" <medium>  active chart.json  ");
     }},
    {"dossier --out", "output file name",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path chart = song_folder(dir / "song");
         const fs::path out = dir / ("dossier " + t.raw + ".json");
         return printed(run_in_process({"dossier", chart.string(), "--out", out.string()}), 0,
                        "written to " + in(dir) + "dossier " + t.shown + ".json\n");
     }},
    {"dossier", "song folder that does not read",
     [](const fs::path& dir, const Name& t) -> Shown {
         // Neither the folder nor the chart is made, so the command fails on reading and prints
         // the path it was given.
         const fs::path chart = dir / ("song " + t.raw) / "chart.json";
         return printed(run_in_process({"dossier", chart.string()}), 2,
                        "cannot read `" + in(dir) + "song " + t.shown + "/chart.json`: ");
     }},
    {"dossier", "difficulty argument",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         const fs::path chart = song_folder(dir / "song");
         return printed(run_in_process({"dossier", chart.string(), "--difficulty", t.raw}), 2,
                        "unknown difficulty `" + t.shown + "` (easy/medium/hard/expert)\n");
     }},
    {"history", "history file path",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path file = dir / ("history " + t.raw + ".jsonl");
         return printed(run_in_process({"history", "--file", file.string()}), 2,
                        "cannot read the history at " + in(dir) + "history " + t.shown +
                            ".jsonl: ");
     }},
    {"history", "format argument",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         // An empty history file exists, so the run is not stopped by a missing file and the
         // format is what gets refused.
         write_file(dir / "history.jsonl", "");
         return printed(run_in_process({"history", "--file", (dir / "history.jsonl").string(),
                                        "--format", t.raw}),
                        2, "unknown format `" + t.shown + "` - use csv or json\n");
     }},
    {"history --out", "output file name",
     [](const fs::path& dir, const Name& t) -> Shown {
         write_file(dir / "history.jsonl", "");
         const fs::path out = dir / ("export " + t.raw + ".csv");
         // The history is empty, which counts as a success: the count is "0 of 0" and the status
         // 0, and the output path is still printed.
         return printed(run_in_process({"history", "--file", (dir / "history.jsonl").string(),
                                        "--out", out.string()}),
                        0, "0 of 0 runs written to " + in(dir) + "export " + t.shown + ".csv\n");
     }},
    {"inspect", "song folder name",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path chart = song_folder(dir / ("song " + t.raw));
         return printed(run_in_process({"inspect", chart.string()}), 0,
                        "`" + in(dir) + "song " + t.shown + "/chart.json`\n");
     }},
    {"inspect", "chart title",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         const fs::path chart = song_folder(dir / "song", "Song " + t.raw);
         return printed(run_in_process({"inspect", chart.string()}), 0,
                        "  title       Song " + t.shown + "\n");
     }},
    {"inspect", "chart artist",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         // Only the chart is written, without its audio. The command is still expected to succeed,
         // and the artist's line comes from the chart alone.
         write_file(dir / "chart.json", chart_of("Song", "Band " + t.raw));
         return printed(run_in_process({"inspect", (dir / "chart.json").string()}), 0,
                        "  artist      Band " + t.shown + "\n");
     }},
    {"inspect", "chart audio name",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         write_file(dir / "chart.json", chart_of("Song", "Band", "song " + t.raw + ".wav"));
         return printed(run_in_process({"inspect", (dir / "chart.json").string()}), 0,
                        "  audio       song " + t.shown + ".wav\n");
     }},
    {"inspect", "loudness side file",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt; // the side file is JSON too
         }
         const fs::path chart = song_folder(dir / "song");
         const fs::path song = dir / "song/song.wav";
         // A real measurement fills the report, and only the verdict and the issues are then
         // replaced, so the side file is otherwise what the program would have measured for this
         // song.
         auto report = audio::measure_file(song, "tavelark test");
         // ASSERT cannot be used in a function that returns a value, so the failure is recorded
         // here and the next check leaves the site before the report is used.
         EXPECT_TRUE(report) << report.error().message();
         if (!report) {
             return std::nullopt;
         }
         // The verdict and its single issue are both set to poor, as the wanted line shows the
         // verdict's word followed by the issue's text.
         report->quality.verdict = audio::Verdict::Poor;
         report->quality.issues = {{audio::Verdict::Poor, "hiss " + t.raw}};
         // The report is written after the song and before the run, because inspect has to find it
         // beside the audio.
         EXPECT_TRUE(audio::write_report(song, *report, ::getpid()));
         return printed(run_in_process({"inspect", chart.string()}), 0,
                        "; audio poor \u2014 hiss " + t.shown + "\n");
     }},
    {"library", "songs folder that cannot be read",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path root = dir / ("songs " + t.raw);
         return printed(run_in_process({"library", root.string()}), 2,
                        "cannot read " + in(dir) + "songs " + t.shown + "\n");
     }},
    {"library --index", "index file name",
     [](const fs::path& dir, const Name& t) -> Shown {
         // The songs folder exists but is empty, so the count is 0 and the index file's name is
         // the only outside text printed.
         fs::create_directories(dir / "songs");
         const fs::path index = dir / ("index " + t.raw + ".db");
         return printed(
             run_in_process({"library", (dir / "songs").string(), "--index", index.string()}), 0,
             "0 song(s) indexed into " + in(dir) + "index " + t.shown + ".db (schema v1)\n");
     }},
    {"library --duplicates", "song title",
     [](const fs::path& dir, const Name& t) -> Shown {
         if (!is_utf8(t)) {
             return std::nullopt;
         }
         // Both documents carry the same fingerprint, which is what makes them a pair of
         // duplicates. Their titles start with different words, so the wanted line can belong only
         // to the first.
         const std::string hash = "fnv1a64:00000000000000a1:100";
         write_file(dir / "songs/a/song.json", song_document("tl_a", "First " + t.raw, hash));
         write_file(dir / "songs/b/song.json", song_document("tl_b", "Second " + t.raw, hash));
         return printed(run_in_process({"library", (dir / "songs").string(), "--duplicates"}), 0,
                        "    First " + t.shown + "\n");
     }},
    {"loudness", "song file name",
     [](const fs::path& dir, const Name& t) -> Shown {
         const fs::path song = dir / ("song " + t.raw + ".wav");
         write_song(song);
         // The table shows the name without its extension, padded to 34 after escaping. A shown
         // form of 10 plain characters makes 15 with "song " and is followed by 19 spaces. Padding
         // counted on the raw text would give a different number and miss the match.
         return printed(run_in_process({"loudness", song.string()}), 0,
                        "| " + core::pad_right("song " + t.shown, 34) + " | ");
     }},
    {"loudness --all", "song folder name",
     [](const fs::path& dir, const Name& t) -> Shown {
         // A folder without a song: measured by no one, and named.
         fs::create_directories(dir / "songs" / ("song " + t.raw));
         return printed(run_in_process({"loudness", "--all", (dir / "songs").string()}), 1,
                        in(dir) + "songs/song " + t.shown + ": ");
     }},
    {"loudness --all", "songs folder that cannot be listed",
     [](const fs::path& dir, const Name& t) -> Shown {
         // The folder is not made, so listing it fails and the command ends with status 2, not the
         // 1 of a folder that lists but holds a song it could not measure.
         const fs::path songs = dir / ("songs " + t.raw);
         return printed(run_in_process({"loudness", "--all", songs.string()}), 2,
                        "cannot list `" + in(dir) + "songs " + t.shown + "`: ");
     }},
};

// Runs each site with each text and applies the same three checks: the status, no raw control
// character, and the wanted fragment. The sites for career and play come from a shared list and
// are joined to the table above, so they go through the same checks.
TEST(TerminalEscape, EveryPrintSiteShowsOutsideTextEscaped) {
    // The table is constant, so the two lists are joined in a copy.
    std::vector<PrintSite> every_site = sites;
    const std::vector<PrintSite>& career_and_play = career_and_play_print_sites();
    every_site.insert(every_site.end(), career_and_play.begin(), career_and_play.end());
    for (const PrintSite& site : every_site) {
        SCOPED_TRACE(fmt::format("{}: {}", site.command, site.source));
        for (const Name& n : names) {
            SCOPED_TRACE(n.label);
            // A new folder for each pair keeps one run's output files from being found by the
            // next.
            const TempDir dir;
            const std::optional<Printed> p = site.run(dir.path(), n);
            // Moves on to the next text only; the site's other texts are still tried.
            if (!p) {
                continue;
            }
            // Shown in its debugging form, so that a failure cannot act on
            // the terminal that reads it.
            const std::string all = p->outcome.out + p->outcome.err;
            EXPECT_EQ(p->outcome.status, p->status) << core::debug_string(all);
            EXPECT_FALSE(has_raw_control(all)) << core::debug_string(all);
            EXPECT_TRUE(holds(all, p->want))
                << "wants " << core::debug_string(p->want) << "\n in " << core::debug_string(all);
        }
    }
}

// What the program writes as data keeps the text's bytes: the history's
// export as CSV or JSON on standard output and in a file, and the dossier.
TEST(TerminalEscape, DataKeepsTheBytesOfOutsideText) {
    // The counterpart of the tests above: escaping belongs to the terminal's messages, and
    // exported data that was escaped in the same way would no longer match its source.
    const TempDir dir;
    const std::string raw = "A\x1b]0;owned\x07";
    // A single record on one line, closed by a line feed, as the history holds one JSON object per
    // line. The pieces of the string are joined by the compiler, and only the last is an ordinary
    // literal, so that its \n is a real line feed.
    write_file(dir / "history.jsonl",
               R"({"title":")" + json_string(raw) +
                   R"(","artist":"Band","difficulty":"hard","started_ms":1000,"played_s":10.0,)"
                   R"("completed":true,"players":1,"practice":false,"autopilot":false,)"
                   R"("score":10,"accuracy":0.5,"source":"library"})"
                   "\n");
    const std::string history = (dir / "history.jsonl").string();
    const CliOutcome csv = run_in_process({"history", "--file", history});
    EXPECT_EQ(csv.status, 0) << csv.err;
    // The title holds no comma, quote or line break, so CSV needs no quotes around it and the raw
    // bytes stand directly between the commas.
    EXPECT_TRUE(holds(csv.out, "," + raw + ",Band,")) << core::debug_string(csv.out);
    const CliOutcome json = run_in_process({"history", "--file", history, "--format", "json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(holds(json.out, "\"title\": \"" + json_string(raw) + "\""))
        << core::debug_string(json.out);
    const CliOutcome file =
        run_in_process({"history", "--file", history, "--out", (dir / "export.csv").string()});
    EXPECT_EQ(file.status, 0) << file.err;
    // The same row is looked for in the file, so the export with --out is held to the same rule as
    // the one on standard output.
    EXPECT_TRUE(holds(read_file(dir / "export.csv"), "," + raw + ",Band,"));

    const fs::path chart = song_folder(dir / "song", raw);
    const CliOutcome dossier = run_in_process({"dossier", chart.string()});
    EXPECT_EQ(dossier.status, 0) << dossier.err;
    // Without --out the dossier is written beside the chart, under a name that carries the chart's
    // only difficulty, medium. The title is expected in the same escaped JSON form as in the
    // history's export.
    EXPECT_TRUE(holds(read_file(dir / "song/dossier-medium.json"),
                      "\"title\": \"" + json_string(raw) + "\""));
}

} // namespace
} // namespace tavelark::test
