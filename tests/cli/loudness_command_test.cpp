// The loudness command: the table row and its gain, and the command in-process
// (table, closing lines on standard error, statuses, the side files --write leaves).

#include "audio/loudness.hpp"
#include "audio/wav.hpp"
#include "cli/cmd_loudness.hpp"
#include "core/version.hpp"
#include "support/audio_fixtures.hpp"
#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace tavelark::cli::loudness {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_in_process;
using test::TempDir;
using test::write_file;
using Row = audio::levelling::MeasuredSong;

// Puts `audio` into the chart exactly as given, so tests can name a file beside the chart, one
// that does not exist, or a path such as `../song/tone.wav` that leaves the folder.
std::string chart_naming(const std::string& audio) {
    return test::chart_json(
        {.artist = "A", .audio = audio, .bpm = "120.0", .offset_s = "0.0", .spaced = true});
}

// A 1 kHz sine at `peak_dbfs` on every channel, 48 kHz, 16-bit, with an
// optional spike of 0.9 one second in.
void write_tone(const fs::path& path, double peak_dbfs, double seconds, std::size_t channels = 2,
                bool spike = false) {
    // The ASSERT at the end returns from this helper alone: if the write fails, the test is marked
    // failed but its remaining lines still run, and their failures follow from the missing file.
    audio::Channels song;
    song.channels = channels;
    song.sample_rate = 48000;
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    // Decibels to linear amplitude: -20 dBFS gives 10^(-20/20) = 0.1 of full scale. The level is
    // that of the sine's peak, not of its RMS.
    const double amp = std::pow(10.0, peak_dbfs / 20.0);
    for (std::size_t i = 0; i < frames; ++i) {
        float x = static_cast<float>(
            amp * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
        // Frame 48000 is exactly one second in at this rate, so a spike needs a tone longer than
        // one second; a shorter one would be written without it and without any error.
        if (spike && i == 48000) {
            x = 0.9F;
        }
        // One frame is the same value repeated once per channel, which keeps the samples
        // interleaved and all channels identical.
        song.samples.insert(song.samples.end(), channels, x);
    }
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(audio::write_wav16(path, song, ::getpid()).has_value());
}

// Builds a measured row without any audio, so the table test can reach values that are awkward to
// produce from a file. With `issues` empty, the quality report keeps its default verdict, which
// the table cases expect to print as "good".
Row row_of(std::optional<double> lufs, double true_peak, std::string title = "song",
           std::vector<audio::Issue> issues = {}) {
    Row row;
    row.title = std::move(title);
    row.report.measurement.integrated_lufs = lufs;
    row.report.measurement.true_peak_dbtp = true_peak;
    // The range goes missing together with the loudness, and such a row prints 0.0. The value 4.25
    // is exact in binary, so at one decimal the tie goes to the even digit and the table shows
    // 4.2, not 4.3.
    row.report.measurement.loudness_range_lu = lufs ? std::optional<double>(4.25) : std::nullopt;
    row.report.quality.issues = std::move(issues);
    if (!row.report.quality.issues.empty()) {
        // The verdict is copied from the first issue, with no search for the worst one, so callers
        // must list the most severe issue first.
        row.report.quality.verdict = row.report.quality.issues.front().severity;
    }
    return row;
}

TEST(LoudnessRow, ShowsTheGainTheGameWouldApply) {
    // "song" plus 30 spaces fills the title column of 34 characters.
    const std::string pad(30, ' ');
    struct Case {
        std::string name;
        Row row;
        std::string want;
    };
    // The gain is the smaller of two allowances, -16 minus the loudness and -1 minus the true
    // peak, held within ±24 dB. For -20 LUFS and -2 dBTP these are +4 and +1, so +1.0 wins and is
    // marked peak-limited. For -45 and -30 both are +29, which is held at +24 without the mark
    // because the ceiling was not the stricter one. In the last case -2 loses to -2.5. The cut
    // title begins with a two-byte letter in UTF-8, so a cut made by bytes would show up there.
    const std::vector<Case> cases{
        {"target decides", row_of(-10.0, -0.2),
         "| song" + pad + " |  -10.0 |   4.2 |   -0.2 |  -6.0 | good  | \u2013 |\n"},
        {"ceiling decides", row_of(-20.0, -2.0),
         "| song" + pad + " |  -20.0 |   4.2 |   -2.0 |  +1.0 peak-limited | good  | \u2013 |\n"},
        {"held at +24, equal allowances are not peak-limited", row_of(-45.0, -30.0),
         "| song" + pad + " |  -45.0 |   4.2 |  -30.0 | +24.0 | good  | \u2013 |\n"},
        {"held at -24", row_of(12.0, -40.0),
         "| song" + pad + " |   12.0 |   4.2 |  -40.0 | -24.0 | good  | \u2013 |\n"},
        {"no integrated loudness", row_of(std::nullopt, -120.0),
         "| song" + pad + " |    n/a |   0.0 | -120.0 |  +0.0 | good  | \u2013 |\n"},
        // Infinite samples of a float file give an infinite peak: right-aligned
        // like any number, the gain held at 0 and the ceiling deciding.
        {"infinite true peak", row_of(-20.0, INFINITY),
         "| song" + pad + " |  -20.0 |   4.2 |    inf |  +0.0 peak-limited | good  | \u2013 |\n"},
        {"title cut to 34 characters, issues joined",
         row_of(-14.0, 1.5, "\u00c9" + std::string(40, 'x'),
                {{audio::Verdict::Poor, "clipped (1.00 % of the samples)"},
                 {audio::Verdict::Fair, "true peak +1.5 dBTP (inter-sample overs)"}}),
         "| \u00c9" + std::string(33, 'x') +
             " |  -14.0 |   4.2 |    1.5 |  -2.5 peak-limited | poor  | clipped (1.00 % of the "
             "samples); true peak +1.5 dBTP (inter-sample overs) |\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_row(c.row), c.want);
    }
}

// ------------------------------------------------------------ in-process

const std::string header = "| Song | LUFS | LRA | dBTP | gain dB | quality | notes |\n"
                           "|---|---:|---:|---:|---:|---|---|\n";

// A 4 s stereo tone at -23 dBFS reads -23 LUFS and asks for +7 dB.
const std::string tone_row =
    "| tone                               |  -23.0 |   0.0 |  -23.0 |  +7.0 | good  | \u2013 |\n";

// The same tone is reached by its file, by its chart and by its folder, and all three must print
// the same row. A 1 kHz sine in one channel reads about 3 dB below its peak level and the second
// equal channel adds 3 dB back, hence -23 LUFS for a -23 dBFS stereo tone. The gain is -16 + 23 =
// +7, well under the +22 the ceiling would allow.
TEST(LoudnessCommand, MeasuresOneSong) {
    const TempDir dir;
    write_tone(dir / "song" / "tone.wav", -23.0, 4.0);
    write_file(dir / "song" / "chart.json", chart_naming("tone.wav"));
    const fs::path sidecar = dir / "song" / "tone.loudness.json";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;
    };
    // The order matters: the cases share one folder, and the first two expect no side file, so the
    // case that writes it has to come last.
    const std::vector<Case> cases{
        {"audio file",
         {(dir / "song" / "tone.wav").string()},
         "target -16 LUFS, ceiling -1 dBTP\n"},
        {"chart", {(dir / "song" / "chart.json").string()}, "target -16 LUFS, ceiling -1 dBTP\n"},
        {"song folder, written",
         {(dir / "song").string(), "--write"},
         "target -16 LUFS, ceiling -1 dBTP; sidecar written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `--write` is the sole second argument used here, so the argument count tells whether a
        // side file should exist after the run.
        const bool writes = c.args.size() > 1;
        std::vector<std::string> args{"loudness"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_in_process(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, header + tone_row);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fs::exists(sidecar), writes);
    }
    // The side file holds what the program measured, the audio's name, its
    // size and the measurement at the top level.
    const std::optional<audio::Report> stored = audio::read_report(dir / "song" / "tone.wav");
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->measured_by, fmt::format("tavelark {}", core::version));
    EXPECT_EQ(stored->audio, "tone.wav");
    EXPECT_EQ(stored->bytes, fs::file_size(dir / "song" / "tone.wav"));
    ASSERT_TRUE(stored->measurement.integrated_lufs.has_value());
    EXPECT_NEAR(*stored->measurement.integrated_lufs, -23.0, 0.05);
    // Serialising the report that was read back must reproduce the file byte for byte, so a field
    // lost or altered by the reader or the writer shows up.
    EXPECT_EQ(read_file(sidecar), audio::report_json(*stored));
}

// A 128 kbps MP3 of white noise: lossy by its name, its bitrate from the
// file's size, and the encoder's low-pass near 16 kHz are all fair issues.
TEST(LoudnessCommand, JudgesALossyEncode) {
    const TempDir dir;
    const fs::path song = dir / "song.mp3";
    test::ffmpeg({"-f", "lavfi", "-i",
                  "anoisesrc=color=white:amplitude=0.3:duration=3:sample_rate=44100:seed=3", "-ac",
                  "2", "-c:a", "libmp3lame", "-b:a", "128k", song.string()});
    const auto r = run_in_process({"loudness", song.string(), "--write"});
    // A fair verdict is a finding, not a failure: the command still ends with status 0 and writes
    // the side file.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "target -16 LUFS, ceiling -1 dBTP; sidecar written\n");

    const std::optional<audio::Report> stored = audio::read_report(song);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->audio, "song.mp3");
    const audio::Quality& q = stored->quality;
    EXPECT_TRUE(q.lossy);
    ASSERT_TRUE(q.bitrate_kbps.has_value());
    // Three seconds at 128 kbps come to about 48,000 bytes; the tolerance leaves room for headers
    // and padding, which count when the bitrate is taken from the file size.
    EXPECT_NEAR(*q.bitrate_kbps, 128, 4);
    ASSERT_TRUE(q.bandwidth_hz.has_value());
    EXPECT_NEAR(*q.bandwidth_hz, 16000.0, 1000.0);
    EXPECT_EQ(q.verdict, audio::Verdict::Fair);
    // Guards the indexing below. The order is checked too: bitrate first, then bandwidth.
    ASSERT_EQ(q.issues.size(), 2U);
    // The text is built from the stored bitrate instead of a fixed 128, because the tolerance
    // above lets the measured number differ slightly.
    EXPECT_EQ(q.issues[0].what, std::to_string(*q.bitrate_kbps) + " kbps");
    // Stricter than the bandwidth check above, which would also accept 15.5 kHz: the printed
    // figure has to begin with 16.
    EXPECT_TRUE(q.issues[1].what.starts_with("spectrum ends at 16.")) << q.issues[1].what;

    EXPECT_TRUE(r.out.starts_with(header + "| song" + std::string(31, ' ') + "| ")) << r.out;
    // Just the two ends of the row are compared, as the loudness figures in the middle depend on
    // the noise and the encoder. The notes column must join both issues with "; " in their stored
    // order.
    EXPECT_TRUE(r.out.ends_with("| fair  | " + q.issues[0].what + "; " + q.issues[1].what + " |\n"))
        << r.out;
}

TEST(LoudnessCommand, ReportsAFailureWithStatusOne) {
    const TempDir dir;
    write_tone(dir / "song" / "tone.wav", -23.0, 1.0);
    // The side file's name is taken by a folder: nothing can be written.
    fs::create_directories(dir / "song" / "tone.loudness.json");
    // The path leads to a file that really exists, so the refusal can come from the path rule
    // alone and not from a missing file.
    write_file(dir / "escape" / "chart.json", chart_naming("../song/tone.wav"));

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string missing = (dir / "missing.ogg").string();
    // The cases fail at different stages. The missing file cannot be opened, while the unwritable
    // side file fails after the audio was found. The last two are stopped by the chart: one names
    // a path outside its folder, and the `song` folder has audio but no `chart.json`. The messages
    // carry the system's own error number, 2 for a missing file and 21 for a directory.
    const std::vector<Case> cases{
        {"no such file",
         {missing},
         "cannot open `" + missing + "`: No such file or directory (os error 2)\n"},
        {"side file not writable",
         {(dir / "song" / "tone.wav").string(), "--write"},
         "cannot write `" + (dir / "song" / "tone.loudness.json").string() +
             "`: Is a directory (os error 21)\n"},
        {"audio outside the folder",
         {(dir / "escape").string()},
         "audio path `../song/tone.wav` is not allowed: path must stay inside the chart "
         "directory\n"},
        {"legacy folder",
         {(dir / "song").string()},
         "no `chart.json` \u2014 legacy layout, skipped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"loudness"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_in_process(args);
        EXPECT_EQ(r.status, 1);
        // The header is printed even when the song fails. In the side file case the row is held
        // back as well, so a printed row means that the requested write succeeded.
        EXPECT_EQ(r.out, header) << "no row after a failure";
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(LoudnessCommand, MeasuresEverySongFolder) {
    const TempDir dir;
    const fs::path songs = dir / "songs";
    // Made out of order on purpose: the table follows the folder names. The
    // spike (0.9 in a -30 dBFS tone) lifts the loudness by about 0.1 dB and
    // lets the ceiling decide the gain.
    write_tone(songs / "b-spike" / "spike.wav", -30.0, 4.0, 2, true);
    write_file(songs / "b-spike" / "chart.json", chart_naming("spike.wav"));
    write_tone(songs / "a-tone" / "tone.wav", -23.0, 4.0);
    write_file(songs / "a-tone" / "chart.json", chart_naming("tone.wav"));
    // One channel at -20 dBFS reads about 3 dB lower, so this song lands on -23 LUFS like the
    // stereo tone, with a true peak of -20.
    write_tone(songs / "c-mono" / "mono.wav", -20.0, 4.0, 1);
    write_file(songs / "c-mono" / "chart.json", chart_naming("mono.wav"));
    // Audio without a `chart.json` makes this a legacy folder, which counts as failed and gets no
    // side file.
    write_tone(songs / "d-legacy" / "old.wav", -20.0, 1.0);
    write_file(songs / "e-escape" / "chart.json", chart_naming("../a-tone/tone.wav"));
    // A loose file among the song folders must be passed over: it appears neither in the table nor
    // in the count of failures.
    write_file(songs / "not-a-folder.wav", "RIFF");

    const auto r = run_in_process({"loudness", "--all", songs.string(), "--write"});
    // Two of the five folders fail, yet the walk ends with 0 because others were measured.
    EXPECT_EQ(r.status, 0);
    // The spike of 0.9 is 20·log10(0.9) = -0.9 dB, so the ceiling allows -1 + 0.9 = -0.1 dB where
    // the target asks for +13.9. The note "mono" leaves the verdict at good.
    EXPECT_EQ(r.out,
              header + tone_row +
                  "| spike                              |  -29.9 |   0.0 |   -0.9 |  -0.1 "
                  "peak-limited | good  | \u2013 |\n"
                  "| mono                               |  -23.0 |   0.0 |  -20.0 |  +7.0 | good  "
                  "| mono |\n");
    // The failure lines come first, in folder order and prefixed with the folder, then the totals.
    // As played, the songs reach -16.0, -30.0 and -16.0, since the spike's gain is -0.1: their
    // mean is -62 / 3 = -20.7 and their spread 14.0. The deviation divides by the number of songs,
    // not by one less: sqrt((4.67² + 9.33² + 4.67²) / 3) = 6.6.
    EXPECT_EQ(r.err,
              (songs / "d-legacy").string() + ": no `chart.json` \u2014 legacy layout, skipped\n" +
                  (songs / "e-escape").string() +
                  ": audio path `../a-tone/tone.wav` is not allowed: path must stay inside the "
                  "chart directory\n"
                  "3 songs measured, 2 failed, sidecars written\n"
                  "as the files are: -25.3 LUFS mean, sd 3.3, -29.9 to -23.0 (6.9 dB spread)\n"
                  "as the game plays them: -20.7 LUFS mean, sd 6.6, -30.0 to -16.0 (14.0 dB "
                  "spread); 1 peak-limited\n"
                  "quality: 3 good, 0 fair, 0 poor\n");
    for (const char* audio : {"a-tone/tone.wav", "b-spike/spike.wav", "c-mono/mono.wav"}) {
        SCOPED_TRACE(audio);
        EXPECT_TRUE(audio::read_report(songs / audio).has_value());
    }
    EXPECT_FALSE(fs::exists(songs / "d-legacy" / "old.loudness.json"));

    // Without --write nothing is written and the count line says so.
    const TempDir other;
    write_tone(other / "one" / "tone.wav", -23.0, 4.0);
    write_file(other / "one" / "chart.json", chart_naming("tone.wav"));
    const auto plain = run_in_process({"loudness", "--all", other.path().string()});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, header + tone_row);
    // The line break straight after "failed" is what proves that the words about written sidecars
    // are absent. The statistics that follow are not compared here.
    EXPECT_TRUE(plain.err.starts_with("1 songs measured, 0 failed\n")) << plain.err;
    EXPECT_FALSE(fs::exists(other / "one" / "tone.loudness.json"));
}

// Three outcomes are told apart: a directory that cannot be listed ends with 2 and prints no
// header, a walk without a single row ends with 1, and a walk with at least one row ends with 0,
// even if that row has no loudness.
TEST(LoudnessCommand, EndsAWalkWithNothingMeasuredByItsOutcome) {
    const TempDir dir;
    write_file(dir / "a-file", "x");
    // The directory has to exist and hold no folders; the file inside it is there to create it.
    write_file(dir / "empty" / ".keep", "");
    // Two different ways to fail: `a` has a chart without any content, `b` has audio but no chart.
    write_file(dir / "failing" / "a" / "chart.json", "{}");
    write_tone(dir / "failing" / "b" / "x.wav", -20.0, 1.0);
    // Under 0.4 s: a row, but no integrated loudness.
    write_tone(dir / "short" / "a" / "blip.wav", -20.0, 0.2);
    write_file(dir / "short" / "a" / "chart.json", chart_naming("blip.wav"));
    // Names audio that is not there, so this folder fails beside the one that gives a row.
    write_file(dir / "short" / "b" / "chart.json", chart_naming("gone.wav"));

    const auto missing = (dir / "missing").string();
    const auto file = (dir / "a-file").string();
    struct Case {
        std::string name;
        fs::path songs;
        int status;
        std::string out;
        std::string err_end;
    };
    // "Nothing measured" refers to integrated loudness, not to rows: the short blip still shows
    // its true peak of -20.0 and a gain of +0.0, but has no loudness to enter the statistics. The
    // leading line break in some endings pins the totals to the start of a line after the failure
    // messages; the empty directory has no such messages before it.
    const std::vector<Case> cases{
        {"missing directory", dir / "missing", 2, "",
         "cannot list `" + missing + "`: No such file or directory (os error 2)\n"},
        {"a file", dir / "a-file", 2, "",
         "cannot list `" + file + "`: Not a directory (os error 20)\n"},
        {"no song folders", dir / "empty", 1, header, "0 failed, nothing measured\n"},
        {"every folder fails", dir / "failing", 1, header, "\n2 failed, nothing measured\n"},
        {"a row without loudness", dir / "short", 0,
         header + "| blip                               |    n/a |   0.0 |  -20.0 |  +0.0 | good  "
                  "| \u2013 |\n",
         "\n1 failed, nothing measured\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_in_process({"loudness", "--all", c.songs.string()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Compares the end alone, because the messages of the failing folders come before it.
        EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
    }
}

// The side file lies beside the audio, so audio in a folder linked from
// outside the song folder is refused; a linked audio file is measured and
// its side file written in the song folder.
TEST(LoudnessCommand, WritesNothingThroughAFolderLinkedFromOutside) {
    const TempDir dir;
    write_tone(dir / "collection" / "tone.wav", -23.0, 4.0);
    const fs::path song = dir / "song";
    fs::create_directories(song);
    // A relative link target is resolved from the folder holding the link, so `../collection`
    // means the collection beside `song`.
    fs::create_directory_symlink("../collection", song / "sub");
    fs::create_symlink("../collection/tone.wav", song / "tone.wav");

    // This path contains no `..` and looks as if it stayed inside; the refusal depends on
    // following the folder link to where it really leads.
    write_file(song / "chart.json", chart_naming("sub/tone.wav"));
    auto r = run_in_process({"loudness", song.string(), "--write"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, header);
    EXPECT_EQ(r.err, "audio path `sub/tone.wav` is not allowed: path must stay inside the chart "
                     "directory\n");

    // Same song folder, but now the audio itself is the link. Its name lies directly in the song
    // folder, so the side file belongs there too.
    write_file(song / "chart.json", chart_naming("tone.wav"));
    r = run_in_process({"loudness", song.string(), "--write"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, header + tone_row);
    EXPECT_TRUE(fs::is_regular_file(song / "tone.loudness.json"));
    // Listing the collection catches a stray file under any name, where checking for
    // `tone.loudness.json` would catch just the expected one.
    std::vector<fs::path> outside;
    for (const auto& entry : fs::directory_iterator(dir / "collection")) {
        outside.push_back(entry.path().filename());
    }
    EXPECT_EQ(outside, std::vector<fs::path>{"tone.wav"});
}

// A tone of two seconds in float stereo at 48 kHz with `spoiled` in place
// of its sample 48000, in dir/song with a chart naming it.
void write_spoiled_song(const fs::path& dir, float spoiled) {
    // Float samples are needed because 16-bit PCM can hold neither an infinity nor a NaN.
    std::vector<float> samples;
    for (int i = 0; i < 48000 * 2; ++i) {
        const auto x =
            static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
        samples.insert(samples.end(), {x, x});
    }
    // The index counts interleaved values, not frames: 48000 / 2 channels is frame 24000, left
    // channel, half a second in. The right channel keeps its tone.
    samples[48000] = spoiled;
    ::tavelark::test::write_float_wav(dir / "song" / "tone.wav", samples, 2, 48000);
    write_file(dir / "song" / "chart.json", chart_naming("tone.wav"));
}

// An infinite sample gives a measurement the side file cannot hold (it
// would show null where the reader wants a number): refused, with the file
// named, and nothing written.
TEST(LoudnessCommand, RefusesToWriteAMeasurementThatIsNotFinite) {
    const TempDir dir;
    write_spoiled_song(dir.path(), INFINITY);
    const fs::path sidecar = dir / "song" / "tone.loudness.json";
    const std::string why = "the measured true_peak_dbtp is inf, not a finite number";

    auto r = run_in_process({"loudness", (dir / "song").string(), "--write"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, header);
    // The message names the side file, not the audio, because it is the write that is refused.
    EXPECT_EQ(r.err, "cannot write `" + sidecar.string() + "`: " + why + "\n");
    EXPECT_FALSE(fs::exists(sidecar));

    // In a walk the song counts as failed and the others are measured.
    write_tone(dir / "other" / "tone.wav", -23.0, 4.0);
    write_file(dir / "other" / "chart.json", chart_naming("tone.wav"));
    r = run_in_process({"loudness", "--all", dir.path().string(), "--write"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, header + tone_row);
    EXPECT_TRUE(r.err.starts_with((dir / "song").string() + ": cannot write `" + sidecar.string() +
                                  "`: " + why + "\n1 songs measured, 1 failed"))
        << r.err;
    // The failure must hold back the one side file and not its neighbour's, so both are checked
    // after the walk.
    EXPECT_FALSE(fs::exists(sidecar));
    EXPECT_TRUE(fs::exists(dir / "other" / "tone.loudness.json"));
}

// A sample that is not a number makes the file damaged: measured or
// written, the song fails with the same message, is never rated, and a
// walk goes on past it.
TEST(LoudnessCommand, RefusesASongHoldingASampleThatIsNotANumber) {
    const TempDir dir;
    write_spoiled_song(dir.path(), NAN);
    write_tone(dir / "other" / "tone.wav", -23.0, 4.0);
    write_file(dir / "other" / "chart.json", chart_naming("tone.wav"));
    const fs::path song = dir / "song" / "tone.wav";
    // Unlike the infinite sample, which is refused when the side file is written, this one fails
    // while decoding. The message therefore names the audio and is the same with and without
    // `--write`.
    const std::string why =
        "cannot decode `" + song.string() + "`: damaged audio data (a sample is not a number)";
    // Both passes use the same folders, with the plain one first. The damaged song must have no
    // side file after either of them.
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "--write" : "measured only");
        std::vector<std::string> one{"loudness", (dir / "song").string()};
        std::vector<std::string> all{"loudness", "--all", dir.path().string()};
        if (write) {
            one.push_back("--write");
            all.push_back("--write");
        }
        auto r = run_in_process(one);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, header);
        // For a single song the message stands alone; in the walk below it is prefixed with the
        // song's folder.
        EXPECT_EQ(r.err, why + "\n");

        r = run_in_process(all);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, header + tone_row);
        // The text is compared up to the count of failures and no further, since what follows
        // depends on whether `--write` was given.
        EXPECT_TRUE(r.err.starts_with((dir / "song").string() + ": " + why +
                                      "\n1 songs measured, 1 failed"))
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "song" / "tone.loudness.json"));
    }
}

} // namespace
} // namespace tavelark::cli::loudness
