// The align command from end to end: in process with the tone-coded
// stand-in of the acoustic model installed under a temporary home, and
// through the built program with the registered model absent.

#include "audio/decode.hpp"
#include "chart/lyrics.hpp"
#include "core/sha256.hpp"
#include "lyrics/align.hpp"
#include "lyrics/job.hpp"
#include "lyrics/tone_speech.hpp"
#include "lyrics/words.hpp"
#include "support/audio_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/scoped_cwd.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::lyrics {
namespace {

namespace fs = std::filesystem;
using tavelark::test::CliOutcome;
using tavelark::test::read_file;
using tavelark::test::TempDir;
using tavelark::test::World;
using tavelark::test::write_file;
using test::SungLine;
using test::tone_song;
using test::ToneSong;

// Also names the model's folder under `models`, and is spelled out again in the expected error
// messages further down, so a change here has to be made there too.
constexpr const char* model_name = "wav2vec2-base-960h";

// A temporary home with a stand-in acoustic model installed as the
// registered one.
struct Studio {
    TempDir dir;
    World world;

    // The data folder has to be set before the install, which dereferences it. Passing another
    // model file puts a faulty model in place of the working one, as the failure tests do.
    explicit Studio(std::string_view model = "acoustic.onnx") {
        world.data_dir = tavelark::test::data_dir_under(dir.path() / "home");
        tavelark::test::install_standin(world.models.registry, *world.data_dir, model_name, model);
    }
    fs::path operator/(const std::string& name) const { return dir / name; }

    CliOutcome align(std::vector<std::string> args) const {
        args.insert(args.begin(), "align");
        return tavelark::test::run_in_process(args, world);
    }
};

// sung_at, plain_lyrics and lrc all take line i from this list, starting over after the twelfth.
// That shared index is what makes the written lyrics match the words sung in the generated song.
const std::vector<std::string> verses = {
    "hold the line now",     "sing it loud and clear", "each road leads home",
    "under the morning sun", "walk along the shore",   "find the light again",
    "call my name tonight",  "dream of golden fields", "fade into the night",
    "carry me there",        "over the hill we ride",  "stand by the door",
};

std::vector<SungLine> sung_at(const std::vector<double>& starts) {
    std::vector<SungLine> lines;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        lines.push_back({starts[i], verses[i % verses.size()]});
    }
    return lines;
}

std::string plain_lyrics(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += verses[i % verses.size()] + "\n";
    }
    return text;
}

// Formats seconds as an LRC stamp with hundredths: 64.5 gives 1 minute and 4.5 seconds, so
// `[01:04.50]`. The width of 5 counts the point and the decimals, which yields the leading zero of
// the seconds.
std::string stamp_text(double seconds) {
    const double minutes = std::floor(seconds / 60.0);
    return fmt::format("[{:02.0f}:{:05.2f}]", minutes, seconds - 60.0 * minutes);
}

// Opens with an artist tag, which is no lyric line, so the reader has to pass over it without
// shifting the lines that follow.
std::string lrc(const std::vector<double>& stamps) {
    std::string text = "[ar:Nobody]\n";
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        text += stamp_text(stamps[i]) + verses[i % verses.size()] + "\n";
    }
    return text;
}

std::vector<double> every(std::size_t count, double first, double step) {
    std::vector<double> out;
    for (std::size_t i = 0; i < count; ++i) {
        // Multiplies rather than adding up steps, so rounding errors do not grow along the list.
        // every(8, 4.0, 4.0) gives 4, 8 and so on up to 32.
        out.push_back(first + step * static_cast<double>(i));
    }
    return out;
}

// A newline ends a line rather than separating two, so "a\nb\n" gives two lines and no empty
// third. The tests count report lines and depend on this. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Without a further newline `end` is npos, and the huge length that results makes substr
        // take the rest of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

// The texts standing at each "{}" of `form` in `line` when the rest of the
// line is exactly `form`'s text; none otherwise. A field runs up to the
// next occurrence of the text that follows it in `form`.
std::optional<std::vector<std::string>> fields(std::string_view line, std::string_view form) {
    // The fixed texts around the holes, one more than there are holes. The form "a {} b {}" gives
    // "a ", " b " and an empty last one. An empty literal is kept at either end, so literals[i] is
    // the text that follows field i - 1.
    std::vector<std::string_view> literals;
    for (std::size_t at = 0;;) {
        const std::size_t hole = form.find("{}", at);
        literals.push_back(form.substr(at, hole == std::string_view::npos ? hole : hole - at));
        if (hole == std::string_view::npos) {
            break;
        }
        at = hole + 2;
    }
    if (!line.starts_with(literals.front())) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    std::size_t at = literals.front().size();
    // With the form "a {} b {}" and the line "a 1 b 2", reading starts at 2. " b " is found at 3,
    // so the first field is "1" and reading goes on at 6. The last literal is empty, so the second
    // field runs to the end of the line and is "2".
    for (std::size_t i = 1; i < literals.size(); ++i) {
        // The last field runs up to the line's own ending.
        const std::size_t end = i + 1 == literals.size()
                                    ? line.size() - std::min(line.size(), literals[i].size())
                                    : line.find(literals[i], at);
        // For the last field `end` is counted back from the end of the line without looking at the
        // text there, so the literal still has to be compared. `end < at` catches a line too short
        // to hold both neighbouring literals without overlap. The min above keeps the unsigned
        // subtraction from wrapping when the literal is longer than the line.
        if (end == std::string_view::npos || end < at ||
            line.substr(end, literals[i].size()) != literals[i]) {
            return std::nullopt;
        }
        out.emplace_back(line.substr(at, end - at));
        at = end + literals[i].size();
    }
    // After a last field `at` already equals the line's length; this check decides for a form
    // without holes, which must match the line in full.
    if (at != line.size()) {
        return std::nullopt;
    }
    return out;
}

// Empty text is refused, so a number with nothing before or after its point does not pass
// is_fixed.
bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `text` is a number with exactly `decimals` decimals, led by a
// sign when `sign` is set.
bool is_fixed(std::string_view text, std::size_t decimals, bool sign = false) {
    // With `sign` set the sign is required, not merely allowed. Without it a leading minus fails
    // the digit check below.
    if (sign) {
        if (text.empty() || (text.front() != '+' && text.front() != '-')) {
            return false;
        }
        text.remove_prefix(1);
    }
    // For "0.97" the point is at 1, leaving 4 - 1 - 1 = 2 decimals. A second point would fail the
    // digit check of the part after the first.
    const std::size_t point = text.find('.');
    return point != std::string_view::npos && is_digits(text.substr(0, point)) &&
           text.size() - point - 1 == decimals && is_digits(text.substr(point + 1));
}

// The numbers of the figures line.
struct Figures {
    std::uint64_t words = 0;
    std::uint64_t estimated = 0;
    std::uint64_t frames = 0;
    unsigned passes = 0;
};

// Checks the format of the figures line and returns the numbers that tests can predict; confidence
// and elapsed time are checked for form only. It uses EXPECT because ASSERT returns without a
// value and so cannot stand in a function that returns one.
Figures figures(const std::string& line) {
    const auto f = fields(line, "  {} words ({} estimated), mean confidence {}, {} under 0.5; {} "
                                "frames in {}, {} pass(es)");
    EXPECT_TRUE(f) << line;
    if (!f) {
        return {};
    }
    const std::string& elapsed = (*f)[5];
    // Splits the elapsed time into number and unit: for "12.3ms" the first character that is
    // neither digit nor point is at 4, giving "12.3" and "ms".
    const std::size_t unit = elapsed.find_first_not_of("0123456789.");
    const std::string_view units[] = {"s", "ms", "µs", "ns"};
    EXPECT_TRUE(is_digits((*f)[0]) && is_digits((*f)[1]) && is_fixed((*f)[2], 2) &&
                is_digits((*f)[3]) && is_digits((*f)[4]) && is_digits((*f)[6]))
        << line;
    // The test for npos has to come first, since substr throws when it starts past the end of the
    // string.
    EXPECT_TRUE(unit != std::string::npos && is_fixed(elapsed.substr(0, unit), 1) &&
                std::ranges::find(units, elapsed.substr(unit)) != std::end(units))
        << line;
    return {std::stoull((*f)[0]), std::stoull((*f)[1]), std::stoull((*f)[4]),
            static_cast<unsigned>(std::stoul((*f)[6]))};
}

// Where the song's sound ends, as the report prints it.
std::string sound_end_line(const ToneSong& song) {
    // Measures the end with the same function the tests use elsewhere, so this pins down which
    // audio the report measured and how it prints the value, not the measurement itself.
    audio::AudioData a;
    a.samples = song.samples;
    a.sample_rate = song.rate;
    return fmt::format("  sound ends at {:.2f} s", sound_end_s(a));
}

// After a parse error the test goes on with an empty alignment, so checks on its words fail
// instead of dereferencing a missing value.
Alignment read_alignment(const fs::path& path) {
    auto parsed = Alignment::from_json(read_file(path));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
    return parsed ? *parsed : Alignment{};
}

// Flattens the lines into one list of word starts, in the order sung. An extra or dropped word
// already fails on the count, before the starts are compared by index.
void expect_word_starts(const Alignment& a, const std::vector<double>& truth) {
    std::vector<double> starts;
    for (const AlignedLine& line : a.lines) {
        for (const AlignedWord& word : line.words) {
            starts.push_back(word.start_s);
        }
    }
    ASSERT_EQ(starts.size(), truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) {
        // At 16 kHz a stride of 320 samples is 20 ms, so the tolerance is two and a half frames.
        EXPECT_NEAR(starts[i], truth[i], 0.05) << "word " << i;
    }
}

bool all_finite(const Alignment& a) {
    // Generic so that it takes both float and double; widening to double keeps a NaN or an
    // infinity what it is.
    const auto finite = [](auto v) { return std::isfinite(static_cast<double>(v)); };
    for (const AlignedLine& line : a.lines) {
        if (!finite(line.start_s) || !finite(line.end_s)) {
            return false;
        }
        for (const AlignedWord& w : line.words) {
            if (!finite(w.start_s) || !finite(w.end_s) || !finite(w.conf)) {
                return false;
            }
            for (const auto& [s, e] : w.chars) {
                if (!finite(s) || !finite(e)) {
                    return false;
                }
            }
        }
    }
    // The gate and its measurements are optional, and an absent one passes: only a stored value
    // can be a bad number.
    if (a.gate) {
        for (const auto& v : {a.gate->median_delta_s, a.gate->mad_s}) {
            if (v && !finite(*v)) {
                return false;
            }
        }
        if (a.gate->letters_per_s && !finite(*a.gate->letters_per_s)) {
            return false;
        }
    }
    return true;
}

TEST(AlignCommand, PlainLyricsPrintThreeStagesAndTheReport) {
    struct Case {
        const char* name;
        double seconds;
        std::vector<double> starts;
        // The progress line before the first window is heard. 60 seconds fill one window, so a
        // 61-second song needs a second.
        std::string listening;
    };
    const Case cases[] = {
        {"a 14-second song in one window", 14.0, {1.0, 4.0, 7.5, 11.0}, "listening 0/1…"},
        {"a 61-second song in two windows", 61.0, every(12, 1.0, 5.0), "listening 0/2…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Studio studio;
        const ToneSong song = tone_song(sung_at(c.starts), c.seconds);
        test::write_wav(studio / "song.wav", song.samples, song.rate);
        write_file(studio / "l.txt", plain_lyrics(c.starts.size()));

        const CliOutcome run =
            studio.align({(studio / "song.wav").native(), (studio / "l.txt").native()});
        ASSERT_EQ(run.status, 0) << run.err;
        // Progress goes to standard error and the report to standard output, so each can be
        // compared whole.
        EXPECT_EQ(run.err, "resampling…\n" + c.listening + "\naligning…\n");
        const auto out = lines_of(run.out);
        ASSERT_EQ(out.size(), 4U) << run.out;
        const fs::path written = studio / "song.words.json";
        EXPECT_EQ(out[0], "wrote " + written.native());
        const Figures f = figures(out[1]);
        EXPECT_EQ(f.words, song.word_starts.size());
        EXPECT_EQ(f.estimated, 0U);
        // The first frame takes 400 samples at 16 kHz and each further one 320 more. For 14
        // seconds that is (224000 - 400) / 320 = 698, rounded down, plus 1, so 699 frames. The
        // 61-second song gives 3049, which also shows that its two windows are joined without
        // losing or doubling a frame.
        EXPECT_EQ(f.frames, (static_cast<std::size_t>(c.seconds * 16000) - 400) / 320 + 1);
        // Plain lyrics carry no stamps to anchor to, so one pass is enough.
        EXPECT_EQ(f.passes, 1U);
        EXPECT_EQ(out[2], sound_end_line(song));
        EXPECT_EQ(out[3], "  gate: no line stamps to compare against; 0 words marked "
                          "estimated, 0 lines at line level");

        const Alignment a = read_alignment(written);
        expect_word_starts(a, song.word_starts);
        // Only the file name is recorded, although the command was given the full path.
        EXPECT_EQ(a.source.text, "file:l.txt");
        EXPECT_EQ(a.source.separator, "none");
        EXPECT_EQ(a.audio_sha256,
                  core::sha256_file(studio / "song.wav", audio::audio_file_size_limit).value());
        // The temporary name must be gone once the rename has succeeded.
        EXPECT_FALSE(fs::exists(studio / "song.words.json.part"));
    }
}

// Eight lines four seconds apart from 4 s, in a 36-second song.
const std::vector<double> eight_starts = every(8, 4.0, 4.0);

TEST(AlignCommand, ComparesLineStampsAndNamesTheirRelation) {
    struct Case {
        const char* name;
        std::vector<double> stamps;
        std::vector<std::string> args;
        // Only the start of the gate line. For the shifted stamps it stops at the decimal point,
        // and the decimals are compared with a tolerance below.
        std::string gate_prefix;
        // Whether a further pass anchored to the stamps is expected.
        bool anchored;
    };
    const Case cases[] = {
        {"true line starts", eight_starts, {}, "  gate: same master as the source; 0 words", true},
        {"true line starts without anchors",
         eight_starts,
         {"--no-anchors"},
         "  gate: same master as the source; 0 words",
         false},
        {"stamps 3 s early",
         every(8, 1.0, 4.0),
         {},
         "  gate: same edit, another master: source is +3.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Studio studio;
        const ToneSong song = tone_song(sung_at(eight_starts), 36.0);
        test::write_wav(studio / "song.wav", song.samples, song.rate);
        write_file(studio / "l.lrc", lrc(c.stamps));
        std::vector<std::string> args = {(studio / "song.wav").native(),
                                         (studio / "l.lrc").native()};
        args.insert(args.end(), c.args.begin(), c.args.end());

        const CliOutcome run = studio.align(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto out = lines_of(run.out);
        ASSERT_EQ(out.size(), 5U) << run.out;
        // Compares two truth values, so it also fails when --no-anchors still leads to a second
        // pass.
        EXPECT_EQ(figures(out[1]).passes >= 2, c.anchored) << out[1];
        const auto compared = fields(out[3], "  against the source's 8 line stamps: aligned − "
                                             "source median {} s, spread (MAD) {} s");
        ASSERT_TRUE(compared) << out[3];
        EXPECT_TRUE(is_fixed((*compared)[0], 3, true) && is_fixed((*compared)[1], 3)) << out[3];
        // The report prints aligned minus source: lines sung from 4 s and stamped from 1 s give
        // +3.000, and true stamps give a value near zero. The printed sign is accepted by stod.
        EXPECT_NEAR(std::stod((*compared)[0]), eight_starts[0] - c.stamps[0], 0.05);
        // Searching backwards from position 0 can match only at 0, so this asks whether the line
        // starts with the prefix.
        EXPECT_EQ(out[4].rfind(c.gate_prefix, 0), 0U) << out[4];
        EXPECT_NE(out[4].find("0 lines at line level"), std::string::npos) << out[4];
        if (const auto off = out[4].find("source is "); off != std::string::npos) {
            // "source is " has 10 characters, so the number starts at off + 10. The branch is
            // entered only for a gate line that states an offset.
            EXPECT_NEAR(std::stod(out[4].substr(off + 10)), 3.0, 0.05);
        }

        const fs::path written = studio / "song.words.json";
        const std::string text = read_file(written);
        const Alignment a = read_alignment(written);
        expect_word_starts(a, song.word_starts);
        // Guards the written precision as well: a number rounded differently on a second writing
        // would change the text.
        EXPECT_EQ(a.to_json(), text) << "the file reads back to the alignment it was written from";
        // The chart side has its own reader for this file; it must accept the output and find the
        // eight lines.
        const auto game = chart::parse_words_json(text);
        ASSERT_TRUE(game);
        EXPECT_EQ(game->size(), 8U);
    }
}

TEST(AlignCommand, DropsALineStampedIntoTheSilenceAtTheEnd) {
    Studio studio;
    // The eighth line ends near 33.3 s; the song ends in 3 s of digital
    // silence, and a ninth line, never sung, is stamped 1.2 s into it.
    ToneSong song = tone_song(sung_at(eight_starts), 40.0);
    audio::AudioData a{.samples = song.samples, .sample_rate = song.rate};
    // Measured before the cut below, because both the new length and the ninth stamp are placed
    // relative to it.
    const double sound_end = sound_end_s(a);
    // With the sound ending near 33.3 s the song shrinks from 40 s to about 36.3 s, so the ninth
    // stamp at about 34.5 s lies beyond the sound but still inside the file.
    song.samples.resize(static_cast<std::size_t>(std::lround((sound_end + 3.0) * song.rate)));
    test::write_wav(studio / "song.wav", song.samples, song.rate);
    std::vector<double> stamps = eight_starts;
    stamps.push_back(sound_end + 1.2);
    write_file(studio / "l.lrc", lrc(stamps));

    const CliOutcome run =
        studio.align({(studio / "song.wav").native(), (studio / "l.lrc").native()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = lines_of(run.out);
    // Two lines more than for plain lyrics: what became of the stamps, then the comparison with
    // them, both ahead of the gate line.
    ASSERT_EQ(out.size(), 6U) << run.out;
    EXPECT_EQ(out[3],
              "  the source's stamps agree; 1 line(s) lie beyond the sound and were dropped");
    const std::string tail = "; 1 unsung line(s) dropped; 0 words marked estimated, 0 lines at "
                             "line level";
    EXPECT_EQ(out[5], "  gate: same master as the source" + tail);
    const Alignment written = read_alignment(studio / "song.words.json");
    // The song's word starts cover the eight sung lines only, so a word kept from the ninth would
    // fail the count.
    expect_word_starts(written, song.word_starts);
    ASSERT_TRUE(written.gate);
    EXPECT_EQ(written.gate->lines_unsung, 1U);
}

TEST(AlignCommand, MapsStampsThatRunFivePercentSlow) {
    Studio studio;
    const std::vector<double> stamps = every(9, 0.0, 8.0);
    std::vector<double> starts;
    for (const double s : stamps) {
        // A stamp of 0 is sung at 1.0 s and one of 64 at 68.2 s. The gap grows from 1.0 to 4.2
        // seconds, so no single shift fits and a scale has to be found as well.
        starts.push_back(1.0 + 1.05 * s);
    }
    const ToneSong song = tone_song(sung_at(starts), 72.0);
    test::write_wav(studio / "song.wav", song.samples, song.rate);
    write_file(studio / "l.lrc", lrc(stamps));

    const CliOutcome run =
        studio.align({(studio / "song.wav").native(), (studio / "l.lrc").native()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 6U) << run.out;
    const auto mapped = fields(out[3], "  the source's stamps were mapped by {} · t {} s; 0 "
                                       "line(s) beyond the sound");
    ASSERT_TRUE(mapped) << out[3];
    // Kept as text because the gate line must repeat the mapping digit for digit; the values
    // themselves are checked with a tolerance.
    const std::string scale = (*mapped)[0];
    const std::string offset = (*mapped)[1];
    EXPECT_TRUE(is_fixed(scale, 4) && is_fixed(offset, 2, true)) << out[3];
    EXPECT_NEAR(std::stod(scale), 1.05, 0.002);
    EXPECT_NEAR(std::stod(offset), 1.0, 0.05);
    EXPECT_EQ(out[5], "  gate: another edit of this performance: the source's stamps map by " +
                          scale + " · t " + offset +
                          " s; 0 unsung line(s) dropped; 0 words marked estimated, 0 lines at "
                          "line level");
    expect_word_starts(read_alignment(studio / "song.words.json"), song.word_starts);
}

TEST(AlignCommand, RawVocalsAndSeparatorAreReported) {
    Studio studio;
    const ToneSong stem = tone_song(sung_at({1.0, 4.0, 7.5, 11.0}), 14.0);
    // The song is quieter and falls silent before the stem does.
    ToneSong song = stem;
    for (std::size_t i = 0; i < song.samples.size(); ++i) {
        // Halves the level and silences everything after sample 192,000, while the stem stays as
        // it was. The two files now differ in content and in where their sound ends, so the checks
        // below can tell which one was used.
        song.samples[i] = i < 12 * 16000 ? 0.5F * song.samples[i] : 0.0F;
    }
    test::write_wav(studio / "song.wav", song.samples, song.rate);
    test::write_wav(studio / "stem.wav", stem.samples, stem.rate);
    write_file(studio / "l.txt", plain_lyrics(4));
    const std::string song_path = (studio / "song.wav").native();
    const std::string lyrics_path = (studio / "l.txt").native();
    const std::string stem_path = (studio / "stem.wav").native();

    const CliOutcome raw = studio.align({song_path, lyrics_path, "--raw"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(lines_of(raw.out).back(), "  raw: the confidence gate did not run");
    // A raw run leaves the gate out of the file altogether instead of storing an empty one.
    EXPECT_EQ(read_file(studio / "song.words.json").find("\"gate\""), std::string::npos);

    const CliOutcome vocals = studio.align(
        {song_path, lyrics_path, "--vocals", stem_path, "--separator", "demucs:htdemucs"});
    ASSERT_EQ(vocals.status, 0) << vocals.err;
    const auto out = lines_of(vocals.out);
    ASSERT_EQ(out.size(), 5U) << vocals.out;
    EXPECT_EQ(out[1], "  listened to " + stem_path + " (demucs:htdemucs)");
    // The words come from the stem, but the end of sound is measured on the song; the stem would
    // give a later time.
    EXPECT_EQ(out[3], sound_end_line(song));
    const Alignment a = read_alignment(studio / "song.words.json");
    EXPECT_EQ(a.source.separator, "demucs:htdemucs");
    // The digest also belongs to the song, so the file stays tied to what is played and not to the
    // stem.
    EXPECT_EQ(a.audio_sha256, core::sha256_file(song_path, audio::audio_file_size_limit).value());
    expect_word_starts(a, stem.word_starts);

    // Without --separator the origin of a given stem is unknown, and it is reported as external.
    const CliOutcome external = studio.align({song_path, lyrics_path, "--vocals", stem_path});
    ASSERT_EQ(external.status, 0) << external.err;
    EXPECT_EQ(lines_of(external.out)[1], "  listened to " + stem_path + " (external)");
}

// A word-timing file whose report outranks anything a plain run makes.
std::string outranking_file(const std::string& digest) {
    // Made to win on both counts: the verdict of the same master, which a run without line stamps
    // has nothing to base on, and a rate of 1000 letters per second. The digest is a parameter so
    // that a case can pretend the file belongs to another song.
    Alignment a{.schema = "tavelark.lyrics/1",
                .audio_sha256 = digest,
                .pipeline_version = 1,
                .language = "en",
                .source = {"file:old.lrc", "none", "old"},
                .gate = GateReport{.verdict = verdict::SameMaster{}, .letters_per_s = 1000.0F}};
    return a.to_json();
}

TEST(AlignCommand, KeepsABetterAlignmentOnlyWhenAskedAndGated) {
    Studio studio;
    const ToneSong song = tone_song(sung_at({1.0, 4.0, 7.5, 11.0}), 14.0);
    test::write_wav(studio / "song.wav", song.samples, song.rate);
    write_file(studio / "l.txt", plain_lyrics(4));
    const std::string digest =
        core::sha256_file(studio / "song.wav", audio::audio_file_size_limit).value();
    const fs::path words = studio / "song.words.json";
    struct Case {
        const char* name;
        std::string existing;
        std::vector<std::string> options;
        bool kept;
    };
    const Case cases[] = {
        {"an outranking file of this song", outranking_file(digest), {"--keep-better"}, true},
        {"an outranking file of another song",
         outranking_file(std::string(64, 'f')),
         {"--keep-better"},
         true},
        {"raw: the existing file is never consulted",
         outranking_file(digest),
         {"--raw", "--keep-better"},
         false},
        {"without --keep-better", outranking_file(digest), {}, false},
        {"a file that is not JSON", "not json", {"--keep-better"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, and a run that is not kept overwrites this file, so each
        // case has to put its own back first.
        write_file(words, c.existing);
        std::vector<std::string> args = {(studio / "song.wav").native(),
                                         (studio / "l.txt").native()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliOutcome run = studio.align(args);
        // Keeping the existing file counts as success, so only the first line of the report tells
        // the two outcomes apart.
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string first = lines_of(run.out).front();
        if (c.kept) {
            EXPECT_EQ(first, "kept " + words.native() +
                                 " — the alignment already there outranks this one");
            EXPECT_EQ(read_file(words), c.existing);
        } else {
            EXPECT_EQ(first, "wrote " + words.native());
            EXPECT_NE(read_file(words), c.existing);
        }
    }
}

TEST(AlignCommand, RefusesOutputsThatAreItsInputs) {
    struct Case {
        const char* name;
        // Paths relative to the studio; "{}" stands for its folder.
        std::string song;
        std::string lyrics;
        std::vector<std::string> options;
        // The path as the message must show it. It is the one given to --out, not a resolved form:
        // `./song.wav` and the link are recognised as the song but printed as they were typed.
        std::string out_shown;
        std::string what;
    };
    const Case cases[] = {
        {"--out naming the song",
         "song.wav",
         "l.txt",
         {"--out", "{}/song.wav"},
         "{}/song.wav",
         "it is the song being aligned"},
        {"--out naming the song another way",
         "song.wav",
         "l.txt",
         {"--out", "{}/./song.wav"},
         "{}/./song.wav",
         "it is the song being aligned"},
        {"--out a link to the song",
         "song.wav",
         "l.txt",
         {"--out", "{}/link.wav"},
         "{}/link.wav",
         "it is the song being aligned"},
        {"the song as the temporary file",
         "t.json.part",
         "l.txt",
         {"--out", "{}/t"},
         "{}/t",
         "it is the song being aligned"},
        {"lyrics kept as the default output",
         "song.wav",
         "song.words.json",
         {},
         "{}/song.words.json",
         "it is the lyrics being aligned"},
        {"--out naming the stem",
         "song.wav",
         "l.txt",
         {"--vocals", "{}/stem.wav", "--out", "{}/stem.wav"},
         "{}/stem.wav",
         "it is the vocal stem being listened to"},
    };
    const ToneSong song = tone_song(sung_at({1.0, 4.0}), 6.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Studio studio;
        const std::string dir = studio.dir.path().native();
        // Fills in the folder, which differs from case to case because each has its own temporary
        // home.
        const auto in = [&](std::string text) {
            for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}")) {
                text.replace(at, 2, dir);
            }
            return text;
        };
        test::write_wav(studio / c.song, song.samples, song.rate);
        test::write_wav(studio / "stem.wav", song.samples, song.rate);
        write_file(studio / c.lyrics, plain_lyrics(2));
        // Present in each case, so the folder has the same shape whether or not a case uses the
        // link.
        fs::create_symlink(studio / c.song, studio / "link.wav");
        const std::string song_bytes = read_file(studio / c.song);
        const std::string lyrics_bytes = read_file(studio / c.lyrics);
        const std::string stem_bytes = read_file(studio / "stem.wav");
        // A default-constructed iterator marks the end, so this counts the direct entries of the
        // folder. An unchanged count after the run shows that no temporary file was left.
        const auto before = std::distance(fs::directory_iterator(studio.dir.path()), {});

        std::vector<std::string> args = {(studio / c.song).native(), (studio / c.lyrics).native()};
        for (const std::string& option : c.options) {
            args.push_back(in(option));
        }
        const CliOutcome run = studio.align(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // The three progress lines show that the refusal comes after the alignment, when the
        // output is about to be written. In the case of `t` the clash is with the temporary name
        // `t.json.part`, which writing would have destroyed before any rename.
        EXPECT_EQ(run.err, "resampling…\nlistening 0/1…\naligning…\ncannot write `" +
                               in(c.out_shown) + "`: " + c.what + "\n");
        EXPECT_EQ(read_file(studio / c.song), song_bytes);
        EXPECT_EQ(read_file(studio / c.lyrics), lyrics_bytes);
        EXPECT_EQ(read_file(studio / "stem.wav"), stem_bytes);
        EXPECT_EQ(std::distance(fs::directory_iterator(studio.dir.path()), {}), before);
    }
}

TEST(AlignCommand, FailsWithTheStatusOfEachCause) {
    struct Case {
        const char* name;
        std::string model;
        double seconds; // of the song; 0: the song is not audio
        std::string lyrics;
        std::vector<std::string> options; // "{}" stands for the studio's folder
        // In these cases 2 stands for an input that cannot be decoded and 1 for a failure once the
        // work is under way.
        int status;
        std::string err_start; // after any progress lines
    };
    const Case cases[] = {
        {"a song that cannot be decoded", "acoustic.onnx", 0.0, "hold the line", {}, 2, "cannot "},
        {"a stem that cannot be decoded",
         "acoustic.onnx",
         6.0,
         "hold the line",
         {"--vocals", "{}/l.txt"},
         2,
         "cannot decode the stem `{}/l.txt`: "},
        {"a song too short for its lyrics",
         "acoustic.onnx",
         0.2,
         "hold the line now",
         {},
         1,
         "9 frames cannot carry 17 tokens"},
        {"a model file that is not a model",
         "garbage.onnx",
         6.0,
         "hold the line",
         {},
         1,
         "model `wav2vec2-base-960h` cannot be loaded: "},
        {"a model that loses a frame of a full window",
         "acoustic_short.onnx",
         60.0,
         "hold the line",
         {},
         1,
         "model `wav2vec2-base-960h` failed to run: 2998 frames for 960000 samples; expected "
         "2999 (stride 320)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Studio studio(c.model);
        const std::string dir = studio.dir.path().native();
        const auto in = [&](std::string text) {
            for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}")) {
                text.replace(at, 2, dir);
            }
            return text;
        };
        if (c.seconds > 0.0) {
            const ToneSong song = tone_song(sung_at({0.01, 2.0}), c.seconds);
            test::write_wav(studio / "song.wav", song.samples, song.rate);
        } else {
            write_file(studio / "song.wav", "RIFF this is no audio at all");
        }
        write_file(studio / "l.txt", c.lyrics);
        std::vector<std::string> args = {(studio / "song.wav").native(),
                                         (studio / "l.txt").native()};
        for (const std::string& option : c.options) {
            args.push_back(in(option));
        }
        const CliOutcome run = studio.align(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // Progress lines come first and differ by cause, so only the last line is compared, and
        // only its start, as the rest may hold a decoder's or engine's own wording.
        const std::string last = lines_of(run.err).back();
        EXPECT_EQ(last.rfind(in(c.err_start), 0), 0U) << run.err;
        EXPECT_FALSE(fs::exists(studio / "song.words.json"));
        EXPECT_FALSE(fs::exists(studio / "song.words.json.part"));
    }

    // A model file damaged after it was installed fails its digest check.
    Studio damaged;
    // Replaces the installed file but leaves the registry as it is, so the recorded digest no
    // longer fits.
    write_file(*damaged.world.data_dir / "models" / model_name / "model.onnx", "damaged");
    const ToneSong song = tone_song(sung_at({1.0}), 3.0);
    test::write_wav(damaged / "song.wav", song.samples, song.rate);
    write_file(damaged / "l.txt", "hold the line");
    const CliOutcome run =
        damaged.align({(damaged / "song.wav").native(), (damaged / "l.txt").native()});
    EXPECT_EQ(run.status, 1);
    // The whole error text has to start with this message, so the digest is checked before the
    // first progress line appears.
    EXPECT_EQ(run.err.rfind("model `wav2vec2-base-960h` on disk does not match its registered "
                            "hash (expected " +
                                damaged.world.models.registry.wav2vec2_base_960h.sha256,
                            0),
              0U)
        << run.err;
}

TEST(AlignCommand, WritesThroughItsTemporaryNameAndKeepsItWhenTheRenameFails) {
    struct Case {
        std::string out;
        // The temporary name for each output: a name that ends in .json gains .part, the others
        // gain .json.part. A leading dot does not count as the start of an extension, so .hidden
        // is kept whole.
        std::string temp;
    };
    const Case cases[] = {
        {"outdir", "outdir.json.part"},
        {"x", "x.json.part"},
        {".hidden", ".hidden.json.part"},
        {"a.words.json", "a.words.json.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        Studio studio;
        const ToneSong song = tone_song(sung_at({1.0}), 3.0);
        test::write_wav(studio / "song.wav", song.samples, song.rate);
        write_file(studio / "l.txt", "hold the line");
        // A folder at the output path: the rename onto it fails.
        fs::create_directory(studio / c.out);
        const CliOutcome run =
            studio.align({(studio / "song.wav").native(), (studio / "l.txt").native(), "--out",
                          (studio / c.out).native()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(
            lines_of(run.err).back().rfind("cannot write `" + (studio / c.out).native() + "`: ", 0),
            0U)
            << run.err;
        // The alignment is finished by then, so it is left under the temporary name for the user;
        // the parse below shows it is complete, not cut off.
        ASSERT_TRUE(fs::is_regular_file(studio / c.temp));
        const Alignment kept = read_alignment(studio / c.temp);
        EXPECT_EQ(kept.lines.size(), 1U);
        EXPECT_TRUE(fs::is_directory(studio / c.out));
    }
}

TEST(AlignCommand, NotANumberInTheEmissionsNeverReachesTheFile) {
    struct Case {
        const char* name;
        std::string model;
        double seconds;
        // In the cases that are written the last line starts at 45 s or 21 s, well before the bad
        // values at 65 s or at frame 1500, which is 1500 * 20 ms = 30 s.
        std::vector<double> starts;
        double nan_at_s; // in a 32-bit float WAV at 22050 Hz; negative: none
        bool written;
    };
    const Case cases[] = {
        {"one NaN sample spoils the only window",
         "acoustic.onnx",
         14.0,
         {1.0, 4.0, 7.5, 11.0},
         5.0,
         false},
        {"a NaN sample in the second window after the last word", "acoustic.onnx", 70.0,
         every(12, 1.0, 4.0), 65.0, true},
        {"a model that gives NaN from frame 1500 on, after the last word", "acoustic_nan_tail.onnx",
         40.0, every(6, 1.0, 4.0), -1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Studio studio(c.model);
        // The rate differs from the model's 16 kHz, so the NaN has to pass through the resampler
        // first.
        const ToneSong song = tone_song(sung_at(c.starts), c.seconds, 22050);
        std::vector<float> samples = song.samples;
        if (c.nan_at_s >= 0.0) {
            // Sample 5.0 * 22050 = 110,250 in the first case. The file is written as floats
            // because integer samples cannot hold a NaN.
            samples[static_cast<std::size_t>(c.nan_at_s * 22050)] =
                std::numeric_limits<float>::quiet_NaN();
        }
        ::tavelark::test::write_float_wav(studio / "song.wav", samples, 1, 22050);
        const std::string lyrics = plain_lyrics(c.starts.size());
        write_file(studio / "l.txt", lyrics);
        const std::vector<std::string> args = {(studio / "song.wav").native(),
                                               (studio / "l.txt").native()};
        const fs::path words = studio / "song.words.json";

        std::string first_output;
        // The second run finds the file of the first and must produce the same bytes, so bad
        // values may not make the result vary. A refused song must be refused again in the same
        // words.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const CliOutcome run = studio.align(args);
            if (!c.written) {
                const Transcript t = Transcript::parse(lyrics);
                // One frame for each token, plus one for each pair of equal neighbours, since the
                // model's alignment needs a blank between them: `call` has 4 tokens but needs 5
                // frames.
                std::size_t needed = t.tokens().size();
                const auto tokens = t.tokens();
                for (std::size_t k = 1; k < tokens.size(); ++k) {
                    needed += tokens[k] == tokens[k - 1] ? 1 : 0;
                }
                EXPECT_EQ(run.status, 1);
                // The message states the full 699 frames of the 14-second song. Their number is
                // not the trouble, as the same four lines align in a clean song of that length;
                // the spoiled values are what leaves no way through.
                EXPECT_EQ(lines_of(run.err).back(),
                          fmt::format("{} frames cannot carry {} tokens",
                                      (static_cast<std::size_t>(c.seconds * 16000) - 400) / 320 + 1,
                                      needed));
                EXPECT_FALSE(fs::exists(words));
                EXPECT_FALSE(fs::exists(studio / "song.words.json.part"));
                continue;
            }
            ASSERT_EQ(run.status, 0) << run.err;
            const Alignment a = read_alignment(words);
            // JSON has no way to write NaN or infinity, and one bad confidence or character time
            // would be enough to spoil the file for its readers.
            EXPECT_TRUE(all_finite(a));
            expect_word_starts(a, song.word_starts);
            const std::string text = read_file(words);
            if (attempt == 0) {
                first_output = text;
            } else {
                EXPECT_EQ(text, first_output);
            }
        }
    }
}

// Runs the built program, which uses its real registry and a home that does not exist yet, so no
// model is installed. Lyrics that are unreadable or without words must still be reported as such,
// which shows that they are checked before the model is looked up.
TEST(AlignProgram, RefusesBeforeAnyWorkOnAFreshHome) {
    TempDir dir;
    const ToneSong song = tone_song(sung_at({1.0}), 3.0);
    test::write_wav(dir / "song.wav", song.samples, song.rate);
    // A section heading, digits and a dash: a file with content, but nothing that can be turned
    // into tokens.
    write_file(dir / "none.txt", "[Chorus]\n2024\n—\n");
    write_file(dir / "lyrics.txt", "hold the line\n");
    // The byte FF never occurs in UTF-8, so decoding fails although the rest is plain text.
    write_file(dir / "bad.txt", "hold \xff the line\n");
    // Gigabytes of lyrics on the name, a few bytes on the disk: refused unread.
    write_file(dir / "huge.txt", "");
    fs::resize_file(dir / "huge.txt", 2ULL * 1024 * 1024 * 1024);
    struct Case {
        const char* lyrics;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {"none.txt", "`none.txt` holds no words the model has letters for\n", 2},
        {"lyrics.txt",
         "model `wav2vec2-base-960h` is not installed — run `tavelark-cli models install "
         "wav2vec2-base-960h` first\n",
         2},
        {"missing.txt", "cannot read `missing.txt`: No such file or directory (os error 2)\n", 2},
        {"bad.txt", "cannot read `bad.txt`: stream did not contain valid UTF-8\n", 2},
        {"huge.txt",
         "cannot read `huge.txt`: the file is 2147483648 bytes, larger than the 4194304 byte "
         "limit\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lyrics);
        tavelark::test::ProcessOptions options;
        options.env["HOME"] = (dir / "home").native();
        // Under the sanitizers the engine's one suppressed leak would be
        // listed on the program's standard error.
        const char* lsan = std::getenv("LSAN_OPTIONS");
        // Appends to the value already set, so options from the surrounding run stay in force. The
        // null check is needed because a std::string cannot be built from a null pointer.
        options.env["LSAN_OPTIONS"] =
            std::string(lsan != nullptr ? lsan : "") + ":print_suppressions=0";
        // The arguments are bare file names, so they resolve here and the messages can be compared
        // without the temporary path.
        options.cwd = dir.path().native();
        const auto run = tavelark::test::run_cli({"align", "song.wav", c.lyrics}, options);
        EXPECT_EQ(run.status, c.status);
        // The text is compared whole, so a single progress line before the refusal would fail.
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(dir / "song.words.json"));
        EXPECT_FALSE(fs::exists(dir / "song.words.json.part"));
    }
}

} // namespace
} // namespace tavelark::lyrics
