// The lyrics-eval command from end to end, and the evaluation job under it:
// in process with the tone-coded stand-in of the acoustic model on corpora
// the tests write, and through the built program on a fresh home without
// the model.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "lyrics/corpus_maker.hpp"
#include "lyrics/eval.hpp"
#include "lyrics/gate.hpp"
#include "lyrics/tone_speech.hpp"
#include "lyrics/words.hpp"
#include "ml/registry.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/scoped_cwd.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavelark::lyrics {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using tavelark::test::CliOutcome;
using tavelark::test::read_file;
using tavelark::test::TempDir;
using tavelark::test::World;
using tavelark::test::write_file;
using test::CorpusEntry;
using test::SungLine;
using test::tone_song;
using test::ToneSong;

constexpr const char* model_name = "wav2vec2-base-960h";
// Stands for a JSON null when a report is read back, so that an expected line prints `inf` just as
// the command does.
constexpr double inf = std::numeric_limits<double>::infinity();

// Compared as a whole line, so a changed threshold or a changed verdict fails the tests. It is the
// last line of standard output, unless --out adds a `wrote` line after it.
const std::string pass_line =
    "gates (plan §2): AAE < 0.30 s, PCO@0.3 > 0.80, PCO@0.1 > 0.55 — PASS";
const std::string fail_line =
    "gates (plan §2): AAE < 0.30 s, PCO@0.3 > 0.80, PCO@0.1 > 0.55 — FAIL";

// Picked by index modulo their number, so a corpus may run past the end: a song of four lines that
// starts at verse 9 sings verses 9, 10, 11 and 0.
const std::vector<std::string> verses = {
    "hold the line now",     "sing it loud and clear", "each road leads home",
    "under the morning sun", "walk along the shore",   "find the light again",
    "call my name tonight",  "dream of golden fields", "fade into the night",
    "carry me there",        "over the hill we ride",  "stand by the door",
};

// Splits at spaces and newlines. Neighbouring separators give no empty word, because a piece is
// kept only when it ends after it starts: "by the\n\ndoor" gives three words.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = text.find_first_of(" \n", at);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        if (end > at) {
            words.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return words;
}

// How a tone-coded song of the corpus is made.
struct ToneSpec {
    std::string name;
    std::string language;
    /// Where its lines are sung, seconds.
    std::vector<double> starts = {1.0, 4.0, 7.5, 11.0};
    // Has to leave room after the last start for that line to be sung. The default leaves 3 s
    // after the line at 11.0; a song with later starts needs its own value, as the one with a line
    // at 81 s does.
    double seconds = 14.0;
    /// The verse of the first line; the others follow.
    std::size_t first_verse = 0;
    /// Verses sung on one line.
    std::size_t verses_per_line = 1;
    /// Seconds added to every annotation.
    double annotation_shift_s = 0.0;
};

// A song sung in tone-coded speech, annotated where its words and lines
// truly start (moved by its `annotation_shift_s`). Each letter sounds for three
// frames, lines at most a few seconds apart, so the gate keeps every word.
CorpusEntry tone_entry(const ToneSpec& spec) {
    std::vector<SungLine> lines;
    std::string lyrics;
    for (std::size_t i = 0; i < spec.starts.size(); ++i) {
        std::string text;
        for (std::size_t k = 0; k < spec.verses_per_line; ++k) {
            const std::size_t verse = spec.first_verse + i * spec.verses_per_line + k;
            text += (k > 0 ? " " : "") + verses[verse % verses.size()];
        }
        // The same text goes to the singer and, with a newline, to the lyrics file, so what is
        // sung and what the aligner is asked to find cannot drift apart.
        lines.push_back({spec.starts[i], text});
        lyrics += text + "\n";
    }
    const ToneSong song = tone_song(lines, spec.seconds);
    // The word list is cut from the very lyrics that were sung, which keeps words and word starts
    // in step. The line starts come from the spec, where the song was told to sing them.
    CorpusEntry entry{.name = spec.name,
                      .language = spec.language,
                      .mix = song.samples,
                      .rate = song.rate,
                      .lyrics = lyrics,
                      .words = words_of(lyrics),
                      .word_starts = song.word_starts,
                      .line_starts = spec.starts};
    // The shift is applied after the audio was made, so only the annotations move. With a shift of
    // 1.0 a line sung at 4.0 s is annotated at 5.0 s, and a right alignment then measures about
    // one second off.
    for (double& start : entry.word_starts) {
        start += spec.annotation_shift_s;
    }
    for (double& start : entry.line_starts) {
        start += spec.annotation_shift_s;
    }
    return entry;
}

// Four songs that align, in the languages en, fr, FR and fr.
std::vector<CorpusEntry> pass_corpus(double annotation_shift_s = 0.0) {
    std::vector<CorpusEntry> songs;
    // `fr` and `FR` differ in case on purpose: the report must keep them as two groups, while the
    // --language option must take them as one.
    const char* const languages[] = {"en", "fr", "FR", "fr"};
    const char* const names[] = {"alpha", "bravo", "charlie", "delta"};
    // Songs begin three verses apart and sing four lines, so neighbours share one verse but no two
    // songs have the same lyrics: alpha sings verses 0 to 3, bravo 3 to 6.
    for (std::size_t i = 0; i < 4; ++i) {
        songs.push_back(tone_entry({.name = names[i],
                                    .language = languages[i],
                                    .first_verse = 3 * i,
                                    .annotation_shift_s = annotation_shift_s}));
    }
    return songs;
}

// Longer than the 40-character name column, so its song line must show a cut name.
const std::string long_name = "a-song-whose-name-runs-well-past-forty-chars!";

// Songs that fail or match no word: lyrics of numbers only, a word list
// the aligned words never meet, and a song that aligns under a long name.
std::vector<CorpusEntry> odd_corpus() {
    // Digits alone leave the aligner nothing to align, so this song fails with an error instead of
    // getting a bad score. Its audio is plain silence, which therefore plays no part in the
    // outcome.
    CorpusEntry numbers{.name = "numbers",
                        .language = "en",
                        .mix = std::vector<float>(3 * 16000, 0.0F),
                        .lyrics = "2024\n1999\n",
                        .words = {"2024", "1999"},
                        .word_starts = {1.0, 2.0},
                        .line_starts = {1.0, 2.0}};
    // The song itself aligns as usual. Only its truth is replaced, by words that are never sung,
    // so it is scored with zero matches and an infinite error. Words and starts are replaced
    // together to keep both lists at three entries.
    CorpusEntry elsewhere = tone_entry({.name = "elsewhere", .language = "de"});
    elsewhere.words = {"xylophone", "quartz", "jumbo"};
    elsewhere.word_starts = {1.0, 2.0, 3.0};
    // Tests rely on this order: the failing song is 1/3, the unmatched one 2/3 and the long name
    // 3/3.
    return {numbers, elsewhere,
            tone_entry({.name = long_name, .language = "de", .first_verse = 4})};
}

// A temporary home with the stand-in acoustic model installed as the
// registered one, and a corpus folder.
struct Bench {
    // Declared before `root`, which is built from it; members are initialised in the order of
    // declaration, so moving it below would read a folder that does not exist yet.
    TempDir dir;
    World world;
    fs::path root;

    explicit Bench(const std::vector<CorpusEntry>& songs) : root(dir / "corpus") {
        // The data folder has to be set before the install, which dereferences it to know where
        // the model goes.
        world.data_dir = tavelark::test::data_dir_under(dir.path() / "home");
        // Afterwards the registry entry and the installed file agree on their hash. Tests read
        // that hash back from the registry, and one of them changes it in a copy to force a
        // mismatch.
        tavelark::test::install_standin(world.models.registry, *world.data_dir, model_name,
                                        "acoustic.onnx");
        test::write_corpus(root, songs);
    }

    // Runs the command inside the test process with this bench's world. The command name and the
    // corpus go in front, so a test passes only the options it is about.
    CliOutcome eval(std::vector<std::string> args) const {
        args.insert(args.begin(), {"lyrics-eval", "--corpus", root.native()});
        return tavelark::test::run_in_process(args, world);
    }

    // Adds a row naming files that are not there; returns its skip line.
    [[nodiscard]] std::string add_missing_song() const {
        // The index is read and written back with one more row at its end. That makes `ghost` the
        // last song of the corpus, though its skip line is expected ahead of the header.
        write_file(root / "JamendoLyrics.csv",
                   read_file(root / "JamendoLyrics.csv") + "ghost.mp3,en,missing\n");
        const std::string at = root.native();
        return "skipping `ghost`: audio `" + at + "/mp3/ghost.mp3`, lyrics `" + at +
               "/lyrics/ghost.txt`, word list `" + at + "/lyrics/ghost.words.txt`, " +
               "word annotations `" + at + "/annotations/words/ghost.csv`\n";
    }
};

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Tests count on both when they check the number of lines and the blank one before the
// totals.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Without a further newline `end` is npos, and the huge count that results is clamped by
        // substr to the rest of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

// Whether `text` is a duration with its unit: digits, and decimals that do
// not end in 0, then s, ms, µs or ns.
bool is_duration(std::string_view text) {
    // The bare "s" must come last. "12ms" also ends with "s", and trying that first would leave
    // "12m" as the number and reject a good duration.
    for (const std::string_view unit : {"ms", "µs", "ns", "s"}) {
        if (!text.ends_with(unit)) {
            continue;
        }
        const std::string_view number = text.substr(0, text.size() - unit.size());
        const std::size_t point = number.find('.');
        // Without a point the count is npos, so the whole number is taken and the test for
        // decimals is passed by.
        const std::string_view whole = number.substr(0, point);
        const auto digits = [](std::string_view s) {
            return !s.empty() &&
                   std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
        };
        if (point == std::string_view::npos) {
            return digits(whole);
        }
        const std::string_view decimals = number.substr(point + 1);
        // "1.5s" passes while "1.50s" and "1.s" do not. Checking the decimals for digits first
        // also rules out an empty string, on which back() must not be called.
        return digits(whole) && digits(decimals) && decimals.back() != '0';
    }
    return false;
}

// The song line without its "  (duration)" ending, which must be there.
std::string without_duration(const std::string& line) {
    // Searched from the end, so that a song name holding the same characters cannot be mistaken
    // for the duration.
    const std::size_t open = line.rfind("  (");
    EXPECT_NE(open, std::string::npos) << line;
    // EXPECT_NE records the failure but does not stop, so the line is handed back whole instead of
    // being cut at npos.
    if (open == std::string::npos) {
        return line;
    }
    // The offset skips two spaces and the opening bracket, and the length also leaves out the
    // closing one. For "  (5ms)" at position 10 of a 17-character line it takes 17 - 10 - 4 = 3
    // characters, "5ms".
    EXPECT_TRUE(line.ends_with(")") && is_duration(line.substr(open + 3, line.size() - open - 4)))
        << line;
    return line.substr(0, open);
}

// Standard output with every song line's duration taken off.
std::string steady_part(const std::string& out) {
    std::string text;
    for (const std::string& line : lines_of(out)) {
        // A song's number is padded to three characters, so its slash stands at position 3. That
        // tells song lines from totals, gates and blank lines, which pass through untouched.
        text += (line.find("/") == 3 ? without_duration(line) : line) + "\n";
    }
    return text;
}

Value parse_report(const fs::path& path) {
    // A report that does not parse fails the test with the parser's message, and the caller then
    // gets an empty value.
    auto parsed = core::json::parse<Value>(read_file(path));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
    return parsed ? *parsed : Value{};
}

std::vector<std::string> keys_of(const Value& object) {
    // Keys keep the order in which the parsed object holds them, so comparing the result with a
    // list checks the order of the report's fields as well as their presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.object) {
        keys.push_back(key);
    }
    return keys;
}

// A number of the report; null stands for infinity.
double number(const Value& object, std::string_view key) {
    const Value* value = object.find(key);
    // A missing key is recorded as a failure and read as 0.0, so the rest of the comparison still
    // runs and shows what else differs.
    EXPECT_NE(value, nullptr) << key;
    if (value == nullptr) {
        return 0.0;
    }
    // JSON has no infinity, so the report writes null where no error could be measured, while the
    // printed line says `inf`. Turning null back into infinity lets one format string serve both
    // kinds of song.
    return value->kind == Value::Kind::Null ? inf : value->as_f64();
}

// The song line the report's score should print as, up to its duration.
std::string song_line(std::size_t i, std::size_t n, const std::string& label, const Value& score) {
    // The report holds shares from 0 to 1 and the line shows percent, hence the factors of 100.
    // The label is padded but not cut here; a caller with a name over 40 characters has to shorten
    // it first.
    return fmt::format(
        "{:>3}/{} {:<40} {:<8} AAE {:>6.3f} s  PCO@0.1 {:>5.1f}%  PCO@0.3 {:>5.1f}%  cov "
        "{:>5.1f}%  est {:>4.1f}%",
        i, n, label, score.find("language")->string, number(score, "aae_s"),
        100 * number(score, "pco_01"), 100 * number(score, "pco_03"),
        100 * number(score, "coverage"), 100 * number(score, "estimated_rate"));
}

// The totals line the report's aggregate should print as.
std::string totals_line(const std::string& label, const Value& totals) {
    // `lost` prints the report's `derailed` count. Building the line from the report's own numbers
    // ties the two outputs together: a figure that differs between file and terminal fails the
    // test.
    return fmt::format("{:<8} {:>3} song(s)  AAE mean {:>7.3f} s  median {:>6.3f} s  lost {:>2}  "
                       "PCO@0.1 {:>5.1f}%  PCO@0.3 {:>5.1f}%  cov {:>5.1f}%  est {:>4.1f}%",
                       label, totals.find("songs")->unsigned_value, number(totals, "aae_s"),
                       number(totals, "aae_median_s"), totals.find("derailed")->unsigned_value,
                       100 * number(totals, "pco_01"), 100 * number(totals, "pco_03"),
                       100 * number(totals, "coverage"), 100 * number(totals, "estimated_rate"));
}

// The text standing after `"key": ` on each line of `text` that has it.
std::vector<std::string> raw_values(const std::string& text, const std::string& key) {
    std::vector<std::string> values;
    // Works on the raw text because parsing would lose how a number is spelled. It needs the
    // report to hold one key per line with a space after the colon.
    const std::string marker = "\"" + key + "\": ";
    for (const std::string& line : lines_of(text)) {
        if (const std::size_t at = line.find(marker); at != std::string::npos) {
            std::string value = line.substr(at + marker.size());
            // Every field but the last of an object is followed by a comma, which is no part of
            // the value.
            if (value.ends_with(",")) {
                value.pop_back();
            }
            values.push_back(value);
        }
    }
    return values;
}

// The order matters here and in the totals below, since both lists are compared with the keys as
// they stand in the report.
const std::vector<std::string> score_keys = {
    "song",  "language", "words_truth", "words_matched",  "coverage",
    "aae_s", "pco_01",   "pco_03",      "estimated_rate", "letters_per_s"};
const std::vector<std::string> totals_keys = {"songs",  "aae_s",  "aae_median_s", "derailed",
                                              "pco_01", "pco_03", "coverage",     "estimated_rate"};

TEST(EvalCommand, MeasuresACorpusThatAlignsAndPasses) {
    const Bench bench(pass_corpus());
    // The report path below is relative, so the run must start in the temporary folder; otherwise
    // r.json would land wherever the tests were launched. The closing `wrote r.json` line shows
    // the path as it was given.
    const tavelark::test::ScopedCwd cwd(bench.dir.path());
    const CliOutcome run = bench.eval({"--out", "r.json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The whole of standard error is compared, so this also shows that no song was skipped or
    // failed.
    EXPECT_EQ(run.err, "evaluating 4 song(s) from `" + bench.root.native() +
                           "` (gated, on the mix, no line stamps)…\n");

    const std::string text = read_file(bench.dir / "r.json");
    // Checked on the raw text, since parsing would accept the file either way.
    EXPECT_FALSE(text.ends_with("\n"));
    const Value report = parse_report(bench.dir / "r.json");
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"schema", "aligner", "gated", "songs",
                                                         "by_language", "all"}));
    EXPECT_EQ(report.find("schema")->string, "tavelark.lyrics-eval/1");
    // The aligner is named by model, model hash and engine, so scores made with another model file
    // or engine can be told apart.
    EXPECT_EQ(report.find("aligner")->string,
              fmt::format("{}@sha256:{} {}", model_name,
                          bench.world.models.registry.wav2vec2_base_960h.sha256,
                          ml::engine_identifier()));
    EXPECT_TRUE(report.find("gated")->boolean);

    const std::vector<Value>& songs = report.find("songs")->array;
    ASSERT_EQ(songs.size(), 4U);
    // Built a second time from the same arguments, which gives the same names and word counts as
    // the corpus the bench wrote.
    const auto corpus = pass_corpus();
    for (std::size_t i = 0; i < songs.size(); ++i) {
        SCOPED_TRACE(corpus[i].name);
        const Value& song = songs[i];
        EXPECT_EQ(keys_of(song), score_keys);
        EXPECT_EQ(song.find("song")->string, corpus[i].name);
        EXPECT_EQ(song.find("words_truth")->unsigned_value, corpus[i].words.size());
        EXPECT_EQ(song.find("words_matched")->unsigned_value, corpus[i].words.size());
        // The mean error only has to be small, as aligned times need not hit the annotations
        // exactly. The shares below are exact: once each word is matched within 0.1 s they are
        // 1.0, with no rounding involved.
        EXPECT_LT(number(song, "aae_s"), 0.05);
        EXPECT_EQ(number(song, "pco_01"), 1.0);
        EXPECT_EQ(number(song, "pco_03"), 1.0);
        EXPECT_EQ(number(song, "coverage"), 1.0);
        EXPECT_EQ(number(song, "estimated_rate"), 0.0);
        EXPECT_GT(number(song, "letters_per_s"), 1.0);
    }
    for (const std::string& value : raw_values(text, "letters_per_s")) {
        // Reading the value as a 32-bit float and printing it again must give the same text. A
        // float widened to 64 bits first, such as 0.10000000149011612, would come back as 0.1 and
        // fail.
        EXPECT_EQ(value, core::json::format_f32(std::stof(value))) << "shortest 32-bit form";
    }

    const std::vector<Value>& languages = report.find("by_language")->array;
    ASSERT_EQ(languages.size(), 3U);
    // The languages stand in the order the corpus first shows them; plain byte order would put
    // `FR` ahead of `fr`. Bravo and delta share `fr`, hence the count of 2.
    const std::string names[] = {"en", "fr", "FR"};
    const std::uint64_t counts[] = {1, 2, 1};
    for (std::size_t k = 0; k < 3; ++k) {
        // A group is written as a pair, the language and then its totals, not as an object keyed
        // by language.
        ASSERT_EQ(languages[k].array.size(), 2U);
        EXPECT_EQ(languages[k].array[0].string, names[k]);
        EXPECT_EQ(keys_of(languages[k].array[1]), totals_keys);
        EXPECT_EQ(languages[k].array[1].find("songs")->unsigned_value, counts[k]);
    }
    const Value& all = *report.find("all");
    EXPECT_EQ(keys_of(all), totals_keys);
    EXPECT_EQ(all.find("songs")->unsigned_value, 4U);
    EXPECT_EQ(all.find("derailed")->unsigned_value, 0U);

    const auto out = lines_of(run.out);
    // Four songs, a blank line, three languages, ALL, the gates and the `wrote` line make eleven.
    ASSERT_EQ(out.size(), 11U) << run.out;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(without_duration(out[i]), song_line(i + 1, 4, corpus[i].name, songs[i]));
    }
    EXPECT_EQ(out[4], "");
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(out[5 + k], totals_line(names[k], languages[k].array[1]));
    }
    EXPECT_EQ(out[8], totals_line("ALL", all));
    EXPECT_EQ(out[9], pass_line);
    EXPECT_EQ(out[10], "wrote r.json");
}

TEST(EvalCommand, NamesTheAlignerAsTheWordTimingFileDoes) {
    const Bench bench(pass_corpus());
    const fs::path report = bench.dir / "r.json";
    // One song is enough, since the aligner string belongs to the whole report. The limit leaves
    // alpha, the first of the corpus, which the align command then takes as well.
    ASSERT_EQ(bench.eval({"--limit", "1", "--out", report.native()}).status, 0);
    const fs::path song = bench.root / "mp3" / "alpha.mp3";
    const fs::path lyrics = bench.root / "lyrics" / "alpha.txt";
    const fs::path words = bench.dir / "alpha.words.json";
    const CliOutcome aligned = tavelark::test::run_in_process(
        {"align", song.native(), lyrics.native(), "--out", words.native()}, bench.world);
    ASSERT_EQ(aligned.status, 0) << aligned.err;
    const auto alignment = Alignment::from_json(read_file(words));
    ASSERT_TRUE(alignment);
    // Both commands ran in the same world with the same model. If they composed the name
    // differently, a report could not be traced to the word timings it judges.
    EXPECT_EQ(parse_report(report).find("aligner")->string, alignment->source.aligner);
}

TEST(EvalCommand, AnnotationsASecondOffFail) {
    const Bench bench(pass_corpus(1.0));
    const fs::path report = bench.dir / "r.json";
    const CliOutcome run = bench.eval({"--out", report.native()});
    // Missing the gates is a result and not an error: the command still ends with status 0, and
    // only the verdict line tells the difference.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 11U) << run.out;
    EXPECT_EQ(out[9], fail_line);
    const Value written = parse_report(report);
    const Value& all = *written.find("all");
    // The alignment is as good as before and the annotations lie one second later, so the mean
    // error is the shift itself, give or take the aligner's own error. No word comes within 0.3 s.
    EXPECT_NEAR(number(all, "aae_s"), 1.0, 0.05);
    EXPECT_EQ(number(all, "pco_03"), 0.0);
}

TEST(EvalCommand, ChoosesSongsByLanguageAndLimit) {
    std::vector<CorpusEntry> songs = pass_corpus();
    const Bench bench(songs);
    // A row naming files that are not there is skipped, and said first.
    const std::string root = bench.root.native();
    // Called once the bench has written the index, to which it adds a row. The row's language is
    // `en`, yet the skip line is expected in the `FR` and `de` cases too: missing files are
    // reported before songs are chosen.
    const std::string skip = bench.add_missing_song();
    const std::string no_songs = "no songs to evaluate in `" + root + "`\n";
    const auto header = [&](std::size_t n) {
        return fmt::format("evaluating {} song(s) from `{}` (gated, on the mix, no line stamps)…\n",
                           n, root);
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<std::string> evaluated; ///< "  i/N name" of each song line
    };
    // In the first case bravo, charlie and delta match and the limit leaves two. Numbers count the
    // chosen songs, so bravo is 1/2 though it is second in the corpus. `ghost` is `en` but is not
    // counted in the `EN` case.
    const Case cases[] = {
        {"FR takes fr and FR alike, up to the limit",
         {"--limit", "2", "--language", "FR"},
         0,
         skip + header(2),
         {"  1/2 bravo", "  2/2 charlie"}},
        {"EN takes en", {"--language", "EN"}, 0, skip + header(1), {"  1/1 alpha"}},
        {"a language of another length never matches", {"--language", "e"}, 2, skip + no_songs, {}},
        {"no song of the language", {"--language", "de"}, 2, skip + no_songs, {}},
        {"limit 0", {"--limit", "0"}, 2, skip + no_songs, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliOutcome run = bench.eval(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        const auto out = lines_of(run.out);
        // Stops the case before the loop below would index past the end of a short output.
        ASSERT_GE(out.size(), c.evaluated.size());
        for (std::size_t i = 0; i < c.evaluated.size(); ++i) {
            // The added space makes the name end there, so a longer name with the same beginning
            // would not pass.
            EXPECT_TRUE(out[i].starts_with(c.evaluated[i] + " ")) << out[i];
        }
        if (c.evaluated.empty()) {
            EXPECT_EQ(run.out, "");
        }
    }
}

TEST(EvalCommand, CountsFailedAndUnmatchedSongsAsTheyAre) {
    const Bench bench(odd_corpus());
    // Guards the cut expected below: a name of 40 characters or fewer would be printed whole.
    ASSERT_EQ(long_name.size(), 45U);
    const CliOutcome run = bench.eval({"--out", (bench.dir / "r.json").native()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The failed song keeps its number on standard error, and standard output goes on at 2/3. The
    // run still succeeds, because other songs could be scored.
    EXPECT_EQ(run.err, "evaluating 3 song(s) from `" + bench.root.native() +
                           "` (gated, on the mix, no line stamps)…\n  1/3 numbers: no alignable "
                           "words\n");

    const Value report = parse_report(bench.dir / "r.json");
    const std::vector<Value>& songs = report.find("songs")->array;
    // A failed song is left out of the report and the totals, while a song that matched nothing
    // stays in and counts.
    ASSERT_EQ(songs.size(), 2U);
    const Value& elsewhere = songs[0];
    EXPECT_EQ(elsewhere.find("aae_s")->kind, Value::Kind::Null);
    EXPECT_EQ(elsewhere.find("words_matched")->unsigned_value, 0U);
    EXPECT_EQ(number(elsewhere, "coverage"), 0.0);
    const Value& all = *report.find("all");
    // One infinite error makes the mean infinite whatever the other song scores. With only two
    // songs the median is infinite as well, but just one of them counts as derailed.
    EXPECT_EQ(all.find("aae_s")->kind, Value::Kind::Null);
    EXPECT_EQ(all.find("aae_median_s")->kind, Value::Kind::Null);
    EXPECT_EQ(all.find("derailed")->unsigned_value, 1U);

    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 7U) << run.out;
    // The first 39 characters and the ellipsis fill the column of 40 exactly.
    const std::string cut = long_name.substr(0, 39) + "…";
    EXPECT_EQ(without_duration(out[0]), song_line(2, 3, "elsewhere", elsewhere));
    // The line above was built with a format string like the command's own, so this one spells the
    // result out and pins how infinity and zero shares are padded.
    EXPECT_NE(out[0].find(" AAE    inf s  PCO@0.1   0.0%  PCO@0.3   0.0%  cov   0.0%"),
              std::string::npos)
        << out[0];
    EXPECT_TRUE(out[1].starts_with("  3/3 " + cut + " de       AAE ")) << out[1];
    EXPECT_EQ(out[2], "");
    EXPECT_EQ(out[3], totals_line("de", report.find("by_language")->array[0].array[1]));
    EXPECT_TRUE(out[3].starts_with("de         2 song(s)  AAE mean     inf s  median    inf s  "
                                   "lost  1  "))
        << out[3];
    // Dropping three characters removes `de ` from one line and `ALL` from the other. Both labels
    // are padded to the same width, so what remains must be equal.
    EXPECT_EQ(out[4].substr(3), out[3].substr(3)) << "ALL holds the same songs as de";
    EXPECT_TRUE(out[4].starts_with("ALL ")) << out[4];
    EXPECT_EQ(out[5], fail_line);
}

TEST(EvalCommand, ReportsEachSongThatCannotBeMeasuredAndGoesOn) {
    // Both songs are written as good ones and damaged only after the bench has made the corpus, so
    // the single file that is overwritten is what makes each of them fail.
    CorpusEntry garbled = tone_entry({.name = "garbled", .language = "en"});
    CorpusEntry noise = tone_entry({.name = "noise", .language = "en"});
    const Bench bench(
        {garbled, noise, tone_entry({.name = "fine", .language = "en", .first_verse = 5})});
    // The byte 0xFF cannot occur in UTF-8, so reading the lyrics fails before any alignment.
    write_file(bench.root / "lyrics" / "garbled.txt", "hold \xff the line\n");
    write_file(bench.root / "mp3" / "noise.mp3", "these bytes are no sound at all");
    const CliOutcome run = bench.eval({});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto err = lines_of(run.err);
    ASSERT_EQ(err.size(), 3U) << run.err;
    EXPECT_EQ(err[1], "  1/3 garbled: cannot read `" +
                          (bench.root / "lyrics" / "garbled.txt").native() +
                          "`: stream did not contain valid UTF-8");
    const std::string noise_path = (bench.root / "mp3" / "noise.mp3").native();
    // Only the beginning is compared, because the reason after the colon comes from the decoder.
    EXPECT_TRUE(err[2].starts_with("  2/3 noise: cannot decode `" + noise_path + "`: ")) << err[2];
    const auto out = lines_of(run.out);
    // One song, a blank line, `en`, ALL and the gates. The verdict is a pass because the two
    // failed songs do not weigh on the totals.
    ASSERT_EQ(out.size(), 5U) << run.out;
    EXPECT_TRUE(out[0].starts_with("  3/3 fine ")) << out[0];
    EXPECT_EQ(out[4], pass_line);
}

TEST(EvalCommand, HeaderNamesTheSettingsAsGiven) {
    const Bench bench({tone_entry({.name = "song", .language = "en"})});
    const std::string from = "evaluating 1 song(s) from `" + bench.root.native() + "` (";
    struct Case {
        std::vector<std::string> args;
        std::string settings;
        bool gated;
    };
    // Shift, jitter and tolerance have no effect on the header without --anchors. The values
    // -0.125 and 2.25 are exact ties in binary and round to the even digit, giving -0.12 and 2.2.
    // NaN carries no sign, while infinity does.
    const Case cases[] = {
        {{}, "gated, on the mix, no line stamps", true},
        {{"--shift", "2", "--jitter", "1", "--tolerance", "9"},
         "gated, on the mix, no line stamps",
         true},
        {{"--anchors"},
         "gated, on the mix, line stamps shifted +0.00 s jittered ±0.00 s, window ±4.0 s",
         true},
        {{"--anchors", "--shift", "-0.125", "--jitter", "0.5", "--tolerance", "2.25"},
         "gated, on the mix, line stamps shifted -0.12 s jittered ±0.50 s, window ±2.2 s",
         true},
        {{"--anchors", "--shift", "nan", "--jitter", "inf", "--tolerance", "nan"},
         "gated, on the mix, line stamps shifted NaN s jittered ±inf s, window ±NaN s",
         true},
        {{"--anchors", "--shift", "inf"},
         "gated, on the mix, line stamps shifted +inf s jittered ±0.00 s, window ±4.0 s",
         true},
        {{"--anchors", "--shift", "-inf"},
         "gated, on the mix, line stamps shifted -inf s jittered ±0.00 s, window ±4.0 s",
         true},
        {{"--raw"}, "raw aligner, on the mix, no line stamps", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        std::vector<std::string> args = c.args;
        const fs::path report = bench.dir / "r.json";
        args.insert(args.end(), {"--out", report.native()});
        const CliOutcome run = bench.eval(args);
        // Odd values such as NaN or infinity are accepted as settings, so even those runs must
        // finish.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, from + c.settings + ")…\n");
        // Of these options only --raw changes the flag; anchors leave the run gated.
        EXPECT_EQ(parse_report(report).find("gated")->boolean, c.gated);
    }
}

TEST(EvalCommand, AnInfiniteOrNaNWindowRunsToTheEndTheSameEveryTime) {
    // Five lines 20 s apart, two verses each, so that the song keeps more
    // than one letter a second; a jitter of 5 s leaves the stamps without a
    // common shift, so the anchoring uses the window radius as given.
    std::vector<double> starts;
    // The lines start at 1, 21, 41, 61 and 81 s, which the 90 s of the song leave room for.
    for (int i = 0; i < 5; ++i) {
        starts.push_back(1.0 + 20.0 * i);
    }
    const ToneSpec spec{
        .name = "roam", .language = "en", .starts = starts, .seconds = 90.0, .verses_per_line = 2};
    const Bench bench({tone_entry(spec)});
    // These must equal the options given on the command line below, since the stamps computed here
    // stand in for those the command will use.
    EvalOptions jittered;
    jittered.anchors = true;
    jittered.jitter_s = 5.0;
    std::vector<StampPair> pairs;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // A stamp depends on the song's name, the line's index, its true start and the options, so
        // the jitter is repeatable and the test can work out beforehand what the command will see.
        const double stamp = line_stamp(spec.name, i, starts[i], jittered);
        // A pair holds the stamp and how far the singing lies from it. A stamp of 23.0 for a line
        // sung at 21.0 gives an offset of -2.0.
        pairs.push_back({stamp, starts[i] - stamp});
    }
    const Verdict verdict = verdict_of(pairs, GateSettings{}, inf).verdict;
    ASSERT_FALSE(std::holds_alternative<verdict::SameMaster>(verdict) ||
                 std::holds_alternative<verdict::ShiftedMaster>(verdict))
        << "the stamps must give no shift, or the radius would not be used";

    for (const char* tolerance : {"inf", "nan"}) {
        SCOPED_TRACE(tolerance);
        const std::vector<std::string> args = {"--anchors", "--jitter", "5", "--tolerance",
                                               tolerance};
        const CliOutcome first = bench.eval(args);
        const CliOutcome second = bench.eval(args);
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(second.status, 0);
        // Durations differ from run to run, so they are taken off before comparing; the scores and
        // totals must match to the last character.
        EXPECT_EQ(steady_part(first.out), steady_part(second.out));
        EXPECT_EQ(first.err, second.err);
        EXPECT_EQ(lines_of(first.out).size(), 5U) << first.out;
    }
}

TEST(EvalCommand, ListensToStemsUnderAFolder) {
    // The mixes are silent; the speech is in the stems alone.
    std::vector<CorpusEntry> songs = pass_corpus();
    const TempDir stems_dir;
    for (CorpusEntry& song : songs) {
        fs::create_directories(stems_dir / song.name);
        // The stem is written from the mix before the mix is silenced. Swapping the two steps
        // would leave silence in both places.
        test::write_wav(stems_dir / song.name / "vocals.wav", song.mix, song.rate);
        // Filling with zeros keeps the number of samples, so the silent mix lasts as long as its
        // stem.
        std::ranges::fill(song.mix, 0.0F);
    }
    const Bench bench(songs);
    const std::string stems = stems_dir.path().native();

    const CliOutcome plain = bench.eval({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // This run is the control: since the mixes fail on their own, the pass further down can come
    // only from the stems.
    EXPECT_EQ(lines_of(plain.out).back(), fail_line) << "the mixes alone hold nothing";

    const CliOutcome run = bench.eval({"--vocals-dir", stems});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "evaluating 4 song(s) from `" + bench.root.native() +
                           "` (gated, listening to the stems under `" + stems +
                           "`, no line stamps)…\n");
    EXPECT_EQ(lines_of(run.out).back(), pass_line) << run.out;

    // A song without its folder fails alone.
    fs::remove_all(stems_dir / "charlie");
    const CliOutcome missing = bench.eval({"--vocals-dir", stems});
    ASSERT_EQ(missing.status, 0) << missing.err;
    const std::string stem = stems + "/charlie/vocals.wav";
    // The number stays 3/4 and the message names the stem, not the mix; there is no silent fall
    // back to the corpus audio.
    const std::string line = "  3/4 charlie: no stem: cannot decode `" + stem + "`: ";
    const auto err = lines_of(missing.err);
    ASSERT_EQ(err.size(), 2U) << missing.err;
    // Something has to follow the colon, but the decoder's wording is left open.
    EXPECT_TRUE(err[1].starts_with(line) && err[1].size() > line.size()) << err[1];
    const auto out = lines_of(missing.out);
    // No line for FR: its one song failed.
    ASSERT_EQ(out.size(), 8U) << missing.out;
    EXPECT_TRUE(out[2].starts_with("  4/4 delta ")) << out[2];
    EXPECT_TRUE(out[4].starts_with("en ") && out[5].starts_with("fr ")) << missing.out;
    EXPECT_TRUE(out[6].starts_with("ALL        3 song(s)")) << out[6];
}

TEST(EvalCommand, WritesNoReportWhenNothingCouldBeMeasuredOrTheWriteFails) {
    CorpusEntry numbers = odd_corpus().front();
    // A second copy under another name shows that the run goes through the whole list before it
    // gives up.
    CorpusEntry digits = numbers;
    digits.name = "digits";
    const Bench failing({numbers, digits});
    const fs::path report = failing.dir / "r.json";
    const CliOutcome none = failing.eval({"--out", report.native()});
    // Status 1 marks a run that started and came to nothing, where a request that leaves no songs
    // ends with 2.
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.err.ends_with("  1/2 numbers: no alignable words\n  2/2 digits: no alignable "
                                   "words\nnothing could be evaluated\n"))
        << none.err;
    EXPECT_FALSE(fs::exists(report));

    const Bench bench(pass_corpus());
    const fs::path nowhere = bench.dir / "missing" / "r.json";
    const CliOutcome run = bench.eval({"--out", nowhere.native()});
    EXPECT_EQ(run.status, 1);
    const auto out = lines_of(run.out);
    // One line fewer than a full run, as the `wrote` line is missing. The scores were printed
    // before the write was tried, so a bad path does not cost the user the measurement.
    ASSERT_EQ(out.size(), 10U) << run.out;
    EXPECT_EQ(out.back(), pass_line);
    EXPECT_TRUE(run.err.ends_with("cannot write `" + nowhere.native() +
                                  "`: No such file or directory (os error 2)\n"))
        << run.err;
    // The missing parent folder is not created on the way.
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST(EvalCommand, GatesAgainstTheStampsInUseUnlessRaw) {
    // The lyrics carry the stamps a jitter of 5 s gives the line starts,
    // which the gate cannot square with the singing; the line annotations
    // hold where the lines are truly sung.
    EvalOptions wobbly;
    // The same settings as `--anchors --jitter 5`, so the stamps put in the lyrics are drawn the
    // same way as those of the jittered cases below.
    wobbly.anchors = true;
    wobbly.jitter_s = 5.0;
    std::vector<CorpusEntry> songs = pass_corpus();
    for (CorpusEntry& song : songs) {
        std::string stamped;
        const std::vector<std::string> lines = lines_of(song.lyrics);
        // Lyrics lines and line starts run in parallel, so index `i` serves both.
        for (std::size_t i = 0; i < lines.size() && !lines[i].empty(); ++i) {
            const double stamp = line_stamp(song.name, i, song.line_starts[i], wobbly);
            // Seconds are padded to two digits before the point, so 7.5 becomes `[00:07.50]`. The
            // minutes are fixed at 00, which suits songs of 14 s.
            stamped += fmt::format("[00:{:05.2f}]{}\n", stamp, lines[i]);
        }
        // Only the lyrics change. The word list and the annotations were set earlier and still
        // tell the truth the scores are measured against.
        song.lyrics = stamped;
    }
    const Bench bench(songs);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string verdict;
        bool estimates; ///< whether the gate left words without evidence
    };
    // Verdict and estimates go together: where the gate finds the stamps at odds with the singing,
    // words lose their evidence, get estimated times and miss the gates. With --raw the same
    // stamps do no harm, and --anchors without jitter uses the true starts.
    const Case cases[] = {
        {"the lyrics' own stamps, gated", {}, fail_line, true},
        {"the lyrics' own stamps, raw", {"--raw"}, pass_line, false},
        {"the line starts replace the lyrics' stamps", {"--anchors"}, pass_line, false},
        {"jittered line starts, gated", {"--anchors", "--jitter", "5"}, fail_line, true},
        {"jittered line starts, raw", {"--anchors", "--jitter", "5", "--raw"}, pass_line, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        const fs::path report = bench.dir / "r.json";
        args.insert(args.end(), {"--out", report.native()});
        const CliOutcome run = bench.eval(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto out = lines_of(run.out);
        ASSERT_EQ(out.size(), 11U) << run.out;
        EXPECT_EQ(out[9], c.verdict);
        // The share of estimated words shows that a failed verdict comes from the gate and not
        // from a poor alignment.
        EXPECT_EQ(number(*parse_report(report).find("all"), "estimated_rate") > 0.0, c.estimates);
    }
}

TEST(EvalCommand, CutsOnlyNamesWiderThanTheirColumn) {
    // Widths count characters: the 40 characters of this name take 72 bytes.
    std::string forty = "chanson-";
    for (int i = 0; i < 32; ++i) {
        forty += "é";
    }
    // One character over the column, where the name above just fits and must be printed whole.
    const std::string forty_one = forty + "s";
    const Bench bench({tone_entry({.name = forty, .language = "fr"}),
                       tone_entry({.name = forty_one, .language = "fr", .first_verse = 4})});
    const CliOutcome run = bench.eval({});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 6U) << run.out;
    EXPECT_TRUE(out[0].starts_with("  1/2 " + forty + " fr       AAE ")) << out[0];
    // Takes off the last `é` by its size in bytes, since cutting a single byte would leave half a
    // character. That leaves 39 characters, and the ellipsis makes 40.
    const std::string cut = forty.substr(0, forty.size() - std::string("é").size()) + "…";
    EXPECT_TRUE(out[1].starts_with("  2/2 " + cut + " fr       AAE ")) << out[1];
}

TEST(EvalCommand, SettlesTheModelAfterTheSkippedSongsAndBeforeTheChoice) {
    const Bench bench(pass_corpus());
    const std::string root = bench.root.native();
    const std::string skip = bench.add_missing_song();
    const std::string installed = bench.world.models.registry.wav2vec2_base_960h.sha256;
    // As long as a SHA-256 in hex, so it differs from the installed hash in value and not in form.
    const std::string other(64, 'a');

    // The worlds are copies, so changing one leaves the bench intact. The cases hold references to
    // them, so they must be declared out here and outlive the table.
    World no_home = bench.world;
    no_home.data_dir.reset();
    World empty_home = bench.world;
    empty_home.data_dir = tavelark::test::data_dir_under(bench.dir.path() / "empty-home");
    World mismatched = bench.world;
    mismatched.models.registry.wav2vec2_base_960h.sha256 = other;
    struct Case {
        const char* name;
        const World& world;
        std::string err;
        int status;
    };
    // Each message starts with the skip line, which shows that the corpus is read before the model
    // is looked for. A model that cannot be found ends with 2, and one whose file has the wrong
    // hash with 1.
    const Case cases[] = {
        {"no data folder", no_home,
         skip + "no config directory on this platform; models cannot be stored\n", 2},
        {"the model not installed", empty_home,
         skip + "model `wav2vec2-base-960h` is not installed — run `tavelark-cli models install "
                "wav2vec2-base-960h` first\n",
         2},
        {"the model not as registered", mismatched,
         skip + "model `wav2vec2-base-960h` on disk does not match its registered hash (expected " +
             other + ", found " + installed + ")\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 0 would end the run too, but only once the model is in.
        const std::vector<std::string> args = {"lyrics-eval", "--corpus", root, "--limit", "0"};
        // Called directly because the bench's own helper would pass its intact world.
        const CliOutcome run = tavelark::test::run_in_process(args, c.world);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

// An event as one line: its kind and what it carries.
std::string describe(const CorpusEvent& event) {
    namespace progress = corpus_progress;
    // Kinds are tried in turn, and the last is taken with std::get, which throws if a new kind of
    // event was added and not handled here.
    if (const auto* skipped = std::get_if<progress::Skipped>(&event)) {
        return "skipped " + skipped->name;
    }
    if (const auto* starting = std::get_if<progress::Starting>(&event)) {
        return fmt::format("starting {}", starting->songs);
    }
    if (const auto* failure = std::get_if<progress::Failed>(&event)) {
        return fmt::format("failed {}/{} {}: {}", failure->index, failure->songs, failure->song,
                           failure->error.message());
    }
    const auto& scored = std::get<progress::Scored>(event);
    // The cast cuts to whole milliseconds, which loses nothing with the test's clock of 7 ms
    // steps.
    return fmt::format("scored {}/{} {} in {} ms", scored.index, scored.songs, scored.score.song,
                       std::chrono::duration_cast<std::chrono::milliseconds>(scored.took).count());
}

TEST(EvaluateCorpus, TellsEachStepInOrderAndTimesSongsOnTheClockGiven) {
    // The run below asks for `EN`, so `numbers` and `fine` are chosen and `other` is not; that is
    // why the start event says 2 although three songs have their files.
    const Bench bench({odd_corpus().front(), tone_entry({.name = "fine", .language = "en"}),
                       tone_entry({.name = "other", .language = "fr", .first_verse = 4})});
    (void)bench.add_missing_song();
    const auto store = ml::ModelStore::default_location(bench.world.data_dir);
    const ml::ModelSpec& model = bench.world.models.registry.wav2vec2_base_960h;
    // Each reading is 7 ms later than the one before.
    std::int64_t readings = 0;
    const core::MonotonicClock clock = [&readings] {
        // A duration of 7 ms therefore proves that the clock is read once before the song and once
        // after it; one more reading in between would give 14. The count runs on through both
        // cases, as only differences matter.
        return std::chrono::nanoseconds(std::chrono::milliseconds(7 * ++readings));
    };
    struct Case {
        const char* name;
        bool cancelled;
        std::vector<std::string> events;
        std::vector<std::string> scored; ///< the report's songs; none when it failed
    };
    const Case cases[] = {
        {"to the end",
         false,
         {"skipped ghost", "starting 2", "failed 1/2 numbers: no alignable words",
          "scored 2/2 fine in 7 ms"},
         {"fine"}},
        {"cancelled before the first song", true, {"skipped ghost", "starting 2"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        // Set before the call, so the run is cancelled from the outset. The skipped song and the
        // start are still told, and the first song is never tried.
        const std::atomic<bool> cancel{c.cancelled};
        const auto report = evaluate_corpus(
            bench.root, {.language = "EN"}, model, store,
            [&events](const CorpusEvent& event) { events.push_back(describe(event)); }, cancel,
            clock);
        EXPECT_EQ(events, c.events);
        if (c.scored.empty()) {
            ASSERT_FALSE(report);
            // Cancelling is an error of its own kind and yields no partial report.
            EXPECT_EQ(report.error().kind, CorpusEvalError::Kind::Cancelled);
            EXPECT_EQ(report.error().message(), "evaluation cancelled");
            continue;
        }
        ASSERT_TRUE(report) << report.error().message();
        std::vector<std::string> scored;
        for (const SongScore& song : report->songs) {
            scored.push_back(song.song);
        }
        EXPECT_EQ(scored, c.scored);
        // The totals must equal those worked out afresh from the listed songs, so a report cannot
        // contradict itself.
        EXPECT_EQ(report->all, aggregate(report->songs));
        EXPECT_EQ(report->by_language, by_language(report->songs));
        EXPECT_TRUE(report->gated);
    }
}

TEST(EvalProgram, StopsBeforeAnySongOnAFreshHome) {
    const TempDir dir;
    const fs::path root = dir / "corpus";
    std::vector<CorpusEntry> songs = {tone_entry({.name = "song", .language = "en"})};
    test::write_corpus(root, songs);
    write_file(root / "JamendoLyrics.csv",
               read_file(root / "JamendoLyrics.csv") + "lost.mp3,en,missing\n");
    // The working folder of the runs below. It holds no index, so a corpus path that resolves to
    // the current folder must fail there.
    fs::create_directories(dir / "empty");
    const std::string lost = "skipping `lost`: audio `" + root.native() +
                             "/mp3/lost.mp3`, lyrics `" + root.native() +
                             "/lyrics/lost.txt`, word list `" + root.native() +
                             "/lyrics/lost.words.txt`, word "
                             "annotations `" +
                             root.native() + "/annotations/words/lost.csv`\n";
    const std::string not_installed = "model `wav2vec2-base-960h` is not installed — run "
                                      "`tavelark-cli models install wav2vec2-base-960h` first\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> variable; ///< TAVELARK_LYRICS_CORPUS; none: unset
        std::string err;
        int status;
    };
    // A variable that is set but empty still counts as given and leads to a relative path, unlike
    // an unset one, which gives the `no corpus` message. The last two cases reach the model check,
    // so their corpus was found and read.
    const Case cases[] = {
        {"no corpus anywhere",
         {},
         std::nullopt,
         "no corpus: pass --corpus <dir> or set TAVELARK_LYRICS_CORPUS to a JamendoLyrics "
         "MultiLang checkout\n",
         2},
        {"a corpus that is not there",
         {"--corpus", "/nonexist"},
         std::nullopt,
         "cannot read `/nonexist/JamendoLyrics.csv`: No such file or directory (os error 2)\n",
         2},
        {"--corpus wins over the variable",
         {"--corpus", "/nonexist"},
         root.native(),
         "cannot read `/nonexist/JamendoLyrics.csv`: No such file or directory (os error 2)\n",
         2},
        {"an empty variable names the working folder",
         {},
         "",
         "cannot read `JamendoLyrics.csv`: No such file or directory (os error 2)\n",
         2},
        {"the variable names the corpus", {}, root.native(), lost + not_installed, 2},
        {"a corpus without the model", {"--corpus", root.native()}, "", lost + not_installed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavelark::test::ProcessOptions options;
        // This folder is never created by the test, so the program cannot find a model in it.
        options.env["HOME"] = (dir / "home").native();
        options.env["TAVELARK_LYRICS_CORPUS"] = c.variable;
        // Under the sanitizers the engine's one suppressed leak would be
        // listed on the program's standard error.
        const char* lsan = std::getenv("LSAN_OPTIONS");
        // Appended to the caller's options so that those stay in force. Standard error is compared
        // whole, and one extra line would fail every case.
        options.env["LSAN_OPTIONS"] =
            std::string(lsan != nullptr ? lsan : "") + ":print_suppressions=0";
        options.cwd = (dir / "empty").native();
        std::vector<std::string> args = {"lyrics-eval"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = tavelark::test::run_cli(args, options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }

    tavelark::test::ProcessOptions options;
    options.env["HOME"] = (dir / "home").native();
    const auto bad = tavelark::test::run_cli({"lyrics-eval", "--limit", "abc"}, options);
    EXPECT_EQ(bad.status, 2);
    // Only the rejected value is looked for; the rest of the complaint may change freely.
    EXPECT_NE(bad.err.find("abc"), std::string::npos) << bad.err;
}

} // namespace
} // namespace tavelark::lyrics
