/*
 * Runs the `lyrics-check` command through run_cli and holds its status, printed text and output
 * WAV to exact expectations. The fixture puts a constant song into a temporary folder; a test then
 * writes word timings beside it, runs the command and reads back what it left. Because the song is
 * a single repeated value, a sample that differs from it must come from a click. The fixture's
 * file names have to match the command's defaults, since some runs pass nothing but the song's
 * path.
 */
#include "lyrics/words.hpp"
#include "support/audio_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t rate_hz = 44100;
// 13.5 s of a constant 0.5, which a 16-bit file holds as 16383.
constexpr std::size_t song_samples = 595350;
constexpr std::int16_t level = 16383;
// floor(44100 x 0.012): the samples of one click.
constexpr std::size_t click_samples = 529;

const std::string footer = "\n* = estimated (no acoustic evidence of its own)\n";

// The end lies 0.2 s after the start and nothing is clamped, so starts that are negative, huge or
// past the song can be passed in.
lyrics::AlignedWord word(std::string text, double start, bool estimated = false) {
    return lyrics::AlignedWord{
        .text = std::move(text), .start_s = start, .end_s = start + 0.2, .estimated = estimated};
}

lyrics::Alignment alignment(std::vector<lyrics::AlignedLine> lines) {
    lyrics::Alignment a;
    a.schema = "tavelark.lyrics/1";
    a.audio_sha256 = std::string(64, '0');
    a.pipeline_version = 1;
    a.language = "en";
    a.source = {.text = "file:song.txt", .separator = "none", .aligner = "test"};
    a.lines = std::move(lines);
    return a;
}

struct Wav16 {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::vector<std::int16_t> samples;
};

// Takes the lowest byte first: 44 AC 00 00 gives 0xAC44, which is 44100. The cast through unsigned
// char stops a byte such as AC from spreading its sign over the higher bits where char is signed.
// The caller keeps `at + bytes` inside the string and asks for at most 4 bytes.
std::uint32_t le(const std::string& b, std::size_t at, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    }
    return v;
}

// The canonical 44-byte header of a PCM WAV file, then its samples.
Wav16 read_wav16(const fs::path& path) {
    const std::string b = read_file(path);
    Wav16 wav;
    EXPECT_GE(b.size(), 44U);
    // ASSERT_GE needs a void function, so a short file is reported above and left here, before the
    // fixed offsets are read. The zero rate and missing samples then fail the caller's checks too.
    if (b.size() < 44) {
        return wav;
    }
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(b, 20, 2), 1U);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(le(b, 40, 4), b.size() - 44);
    wav.channels = static_cast<std::uint16_t>(le(b, 22, 2));
    wav.rate = le(b, 24, 4);
    wav.bits = static_cast<std::uint16_t>(le(b, 34, 2));
    // `at + 1` leaves out an odd last byte. The cast to int16_t restores the sign: FF FF is read
    // as 65535 and becomes -1.
    for (std::size_t at = 44; at + 1 < b.size(); at += 2) {
        wav.samples.push_back(static_cast<std::int16_t>(le(b, at, 2)));
    }
    return wav;
}

// GoogleTest builds a new fixture for each test, so a test may overwrite, rename or link its files
// without affecting another.
class LyricsCheck : public ::testing::Test {
protected:
    void SetUp() override { write_song(); }

    // A float WAV under an .ogg name: the decoder goes by the content, and
    // the default names follow the song's name.
    void write_song() const {
        write_float_wav(song(), std::vector<float>(song_samples, 0.5F), 1, rate_hz);
    }

    fs::path song() const { return dir_ / "song.ogg"; }
    fs::path words() const { return dir_ / "song.words.json"; }
    fs::path track() const { return dir_ / "song.check.wav"; }

    void write_words(const lyrics::Alignment& a) const { write_file(words(), a.to_json()); }

    ProcessResult check(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"lyrics-check", song().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_cli(args);
    }

    std::string wrote(const fs::path& path) const {
        return fmt::format("wrote {} \u2014 a click on every word\n", path.string());
    }

    TempDir dir_;
};

TEST_F(LyricsCheck, ClicksEveryWordStartAndPrintsTheSheet) {
    // The lines are out of time order, and the sheet has to keep them as given. The starts probe
    // the limits: -1.0 lies before the song, 20.0 and 1e300 after its 13.5 s, and 13.4999 leaves
    // only 5 samples for its click.
    write_words(alignment({
        {.start_s = 12.5,
         .end_s = 13.1,
         .text = "Hello world",
         .words = {word("Hello", 12.5), word("world", 12.91, true)}},
        {.start_s = 0.5,
         .end_s = 2.0,
         .text = "a b c d e f",
         .words = {word("a", 0.5), word("b", -1.0), word("c", 1e300), word("d", 20.0),
                   word("e", 0.75001), word("f", 13.4999, true)}},
        {.start_s = 3.0, .end_s = 3.0, .text = ""},
    }));
    const ProcessResult r = check();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string huge = "1000000000000000052504760255204420248704468581108159154915854115511"
                             "8024579889081957863713750804478640437044438328838781769425232353604"
                             "3057564479218478670698284838720092657580373783023379478809005936895"
                             "3234970799945081119038967640880074652742780142494579258788820056842"
                             "838115669472196386865459400540160.000";
    // Line numbers fill at least 3 places and line starts at least 8, while word times are not
    // padded. Rounding to three decimals shows 0.75001 as 0.750 and 13.4999 as 13.500.
    EXPECT_EQ(r.out, "  1. [  12.500] Hello(12.500)  world*(12.910)  \n"
                     "  2. [   0.500] a(0.500)  b(-1.000)  c(" +
                         huge +
                         ")  d(20.000)  e(0.750)  f*(13.500)  \n"
                         "  3. [   3.000] \n" +
                         footer + wrote(track()));

    const Wav16 wav = read_wav16(track());
    EXPECT_EQ(wav.channels, 1U);
    EXPECT_EQ(wav.bits, 16U);
    EXPECT_EQ(wav.rate, rate_hz);
    // The last click is cut off at the song's end and does not lengthen the track. The check is
    // fatal because the loops below index by these sizes.
    ASSERT_EQ(wav.samples.size(), song_samples);
    // floor(start x rate) for the words inside the song, estimated ones
    // included; -1, 1e300 and 20 s get none (no click at sample 0 either).
    const std::vector<std::size_t> clicks = {551250, 569331, 22050, 33075, 595345};
    for (std::size_t i = 0; i < wav.samples.size(); ++i) {
        const bool in_click = std::ranges::any_of(
            clicks, [&](std::size_t k) { return i >= k && i < k + click_samples; });
        if (!in_click && wav.samples[i] != level) {
            ADD_FAILURE() << "sample " << i << " is " << wav.samples[i] << " outside every click";
            break;
        }
    }
    for (const std::size_t k : clicks) {
        SCOPED_TRACE(k);
        // No click starts at sample 0, so `k - 1` is a valid index, and the clicks are too far
        // apart to overlap.
        EXPECT_EQ(wav.samples[k - 1], level);
        EXPECT_NE(wav.samples[k], level);
        // False only for the click at 595345, whose end would be 595874, past the 595350 samples.
        if (k + click_samples < song_samples) {
            EXPECT_NE(wav.samples[k + click_samples - 1], level);
            EXPECT_EQ(wav.samples[k + click_samples], level);
        }
    }
}

// Without words there is nothing to click on, so the track has to equal the song sample for
// sample. `--out` replaces the default name instead of adding a second file.
TEST_F(LyricsCheck, WithoutLinesGivesTheSongAndTheFooterOnly) {
    write_words(alignment({}));
    const fs::path out = dir_ / "plain.wav";
    const ProcessResult r = check({"--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, footer + wrote(out));
    EXPECT_FALSE(fs::exists(track()));
    const Wav16 wav = read_wav16(out);
    EXPECT_EQ(wav.rate, rate_hz);
    EXPECT_EQ(wav.samples, std::vector<std::int16_t>(song_samples, level));
}

TEST_F(LyricsCheck, NumbersLinesPastThreeDigitsInFull) {
    std::vector<lyrics::AlignedLine> lines(1000);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i].start_s = static_cast<double>(i) / 100.0;
    }
    const fs::path other_words = dir_ / "other.json";
    write_file(other_words, alignment(lines).to_json());
    const ProcessResult r = check({"--words", other_words.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n999. [   9.980] \n1000. [   9.990] \n\n* = "), std::string::npos);
    EXPECT_TRUE(r.out.starts_with("  1. [   0.000] \n  2. [   0.010] \n"));
}

// The cases follow the order of the command's steps: read the words file, parse it, decode the
// song, write the track. When both inputs are bad, the words file is the one reported. An unusable
// input gives status 2, an output that cannot be written gives 1.
TEST_F(LyricsCheck, StopsAtTheFirstInputItCannotUse) {
    const std::string words_shown = words().string();
    struct Case {
        const char* name;
        std::string words_file; // empty: none
        std::string song_bytes; // empty: the constant song
        std::vector<std::string> extra;
        int status;
        std::string err;
    };
    const std::string good = alignment({{.start_s = 0.5, .words = {word("a", 0.5)}}}).to_json();
    // The parse positions can be counted by hand: `oops` begins at column 13 of its line, and a
    // missing field is reported at the closing brace, column 15 of the one-line object.
    const Case cases[] = {
        {"no words file",
         "",
         "",
         {},
         2,
         "cannot read `" + words_shown + "`: No such file or directory (os error 2)\n"},
        {"words file not UTF-8",
         "{\"schema\": \"\xFF\"}",
         "",
         {},
         2,
         "cannot read `" + words_shown + "`: stream did not contain valid UTF-8\n"},
        {"words file not JSON",
         "{\n  \"schema\": oops\n}",
         "",
         {},
         2,
         "`" + words_shown + "` is not an alignment: expected value at line 2 column 13\n"},
        {"words file not an alignment",
         "{\"schema\": \"x\"}",
         "",
         {},
         2,
         "`" + words_shown +
             "` is not an alignment: missing field `audio_sha256` at line 1 column 15\n"},
        {"the words file before the song",
         "",
         "not audio at all",
         {},
         2,
         "cannot read `" + words_shown + "`: No such file or directory (os error 2)\n"},
        {"the alignment before the song",
         "{\"schema\": \"x\"}",
         "not audio at all",
         {},
         2,
         "`" + words_shown +
             "` is not an alignment: missing field `audio_sha256` at line 1 column 15\n"},
        {"song not decodable",
         good,
         "not audio at all",
         {},
         2,
         "cannot decode `" + song().string() + "`: "},
        {"output folder missing",
         good,
         "",
         {"--out", (dir_ / "nowhere" / "t.wav").string()},
         1,
         "cannot write `" + (dir_ / "nowhere" / "t.wav").string() +
             "`: No such file or directory (os error 2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(words());
        if (!c.words_file.empty()) {
            write_file(words(), c.words_file);
        }
        if (!c.song_bytes.empty()) {
            write_file(song(), c.song_bytes);
        }
        const ProcessResult r = check(c.extra);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_FALSE(fs::exists(track()));
        // SetUp runs once for the whole test, not for each case, so the constant song has to be
        // put back before the next one.
        if (!c.song_bytes.empty()) {
            write_song();
        }
    }
}

// An input can be reached by a link or through `..`, so comparing the path texts would not be
// enough to protect it. The message still shows the path as it was typed.
TEST_F(LyricsCheck, NeverWritesOverItsInputs) {
    write_words(alignment({{.start_s = 0.5, .words = {word("a", 0.5)}}}));
    const std::string song_bytes = read_file(song());
    const std::string words_bytes = read_file(words());
    // The `..` spelling needs this folder as much as the link does, because the system resolves
    // every component of a path.
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(song(), dir_ / "link.ogg");
    fs::create_symlink(words(), dir_ / "sub" / "link.json");
    struct Case {
        const char* name;
        fs::path out;
        const char* what;
    };
    const Case cases[] = {
        {"the song", song(), "song"},
        {"the song through a link", dir_ / "link.ogg", "song"},
        {"the song spelled otherwise", dir_ / "sub" / ".." / "song.ogg", "song"},
        {"the words file", words(), "word-timing file"},
        {"the words file through a link", dir_ / "sub" / "link.json", "word-timing file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = check({"--out", c.out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fmt::format("cannot write `{}`: it is the {} being checked\n",
                                     c.out.string(), c.what));
        EXPECT_EQ(read_file(song()), song_bytes);
        EXPECT_EQ(read_file(words()), words_bytes);
    }
    // This has to come before the rename below, which puts a file at that very name.
    EXPECT_FALSE(fs::exists(track()));

    // The default output is checked too: here it is the words file.
    fs::rename(words(), track());
    const ProcessResult r = check({"--words", track().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot write `" + track().string() +
                         "`: it is the word-timing file being checked\n");
    EXPECT_EQ(read_file(track()), words_bytes);
}

// The link leads to a file that is neither the song nor the words, so the refusal rests on the
// link itself and not on a comparison with the inputs.
TEST_F(LyricsCheck, NeverWritesThroughALinkAtTheDefaultName) {
    write_words(alignment({{.start_s = 0.5, .words = {word("a", 0.5)}}}));
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    write_file(elsewhere, "keep me");
    fs::create_symlink(elsewhere, track());
    const ProcessResult r = check();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot write `" + track().string() +
                         "`: it is a symbolic link, which is never written through\n");
    EXPECT_EQ(read_file(elsewhere), "keep me");
}

} // namespace
} // namespace tavelark::test
