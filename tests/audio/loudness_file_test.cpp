/*
 * Checks the loudness report that is kept as JSON beside an audio file, from its exact text to the
 * round trip through disk. A report is measured from a decoded file, written under a name derived
 * from the audio path and read back through that same audio path. Reading gives an empty optional
 * for whatever is wrong, while measuring and writing return an error that says what failed. The
 * hand-filled sample report serves the layout, parsing and write failure tests, so a change to its
 * values must be carried into the expected text and the text replacements.
 */
#include "audio/decode.hpp"
#include "audio/loudness.hpp"
#include "audio/wav.hpp"
#include "signals.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::audio {
namespace {

namespace fs = std::filesystem;

// Every optional value is set, so each key shows up in the written text. The parsing test finds
// its places by these very digits, such as `-9.25`, `200.0` and `44100`.
Report sample_report() {
    Report r;
    r.measured_by = "tavelark 0.19.10";
    r.audio = "song.mp3";
    r.bytes = 4812345;
    r.measurement.integrated_lufs = -9.25;
    r.measurement.loudness_range_lu = 6.5;
    r.measurement.true_peak_dbtp = 0.4;
    r.measurement.sample_peak_dbfs = -0.0001;
    r.measurement.duration_s = 200.0;
    r.measurement.sounding_s = 198.5;
    r.quality.sample_rate = 44100;
    r.quality.channels = 2;
    r.quality.bitrate_kbps = 192;
    r.quality.lossy = true;
    // The fraction is exactly 95/128, so the value has a finite decimal form and must be written
    // with all its digits.
    r.quality.bandwidth_hz = 16010.7421875;
    r.quality.clipping_share = 0.0;
    // Small enough to be written with an exponent, `-1e-6`, whereas the sample peak of -0.0001
    // above stays in plain decimals.
    r.quality.dc_offset = -1e-6;
    r.quality.verdict = Verdict::Fair;
    r.quality.issues = {{Verdict::Fair, "spectrum ends at 16.0 kHz (a low-bitrate encode somewhere "
                                        "in its past)"},
                        {Verdict::Good, "true peak +0.4 dBTP"}};
    return r;
}

TEST(LoudnessReport, WritesItsExactLayout) {
    struct Case {
        std::string name;
        Report report;
        std::string want;
    };
    // Fields not set here keep their defaults, and the expected text pins those as well: both
    // peaks at -120.0, zero bytes, not lossy, a good verdict and no issues.
    Report silent;
    silent.measured_by = "tavelark-stems 0.19.10";
    silent.audio = "instrumental.wav";
    silent.measurement.duration_s = 0.25;
    silent.quality.sample_rate = 48000;
    silent.quality.channels = 1;
    const std::vector<Case> cases{
        {"every value present", sample_report(),
         R"json({
  "schema": "tavelark.loudness/1",
  "measured_by": "tavelark 0.19.10",
  "audio": "song.mp3",
  "bytes": 4812345,
  "integrated_lufs": -9.25,
  "loudness_range_lu": 6.5,
  "true_peak_dbtp": 0.4,
  "sample_peak_dbfs": -0.0001,
  "duration_s": 200.0,
  "sounding_s": 198.5,
  "quality": {
    "sample_rate": 44100,
    "channels": 2,
    "bitrate_kbps": 192,
    "lossy": true,
    "bandwidth_hz": 16010.7421875,
    "clipping_share": 0.0,
    "dc_offset": -1e-6,
    "verdict": "fair",
    "issues": [
      {
        "severity": "fair",
        "what": "spectrum ends at 16.0 kHz (a low-bitrate encode somewhere in its past)"
      },
      {
        "severity": "good",
        "what": "true peak +0.4 dBTP"
      }
    ]
  }
})json"},
        // Absent loudness, bitrate and bandwidth are null; an absent
        // sounding time is left out.
        {"absent values", silent,
         R"json({
  "schema": "tavelark.loudness/1",
  "measured_by": "tavelark-stems 0.19.10",
  "audio": "instrumental.wav",
  "bytes": 0,
  "integrated_lufs": null,
  "loudness_range_lu": null,
  "true_peak_dbtp": -120.0,
  "sample_peak_dbfs": -120.0,
  "duration_s": 0.25,
  "quality": {
    "sample_rate": 48000,
    "channels": 1,
    "bitrate_kbps": null,
    "lossy": false,
    "bandwidth_hz": null,
    "clipping_share": 0.0,
    "dc_offset": 0.0,
    "verdict": "good",
    "issues": []
  }
})json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_json(c.report), c.want);
        // Parsing starts from the expected literal and not from the writer's output, so a mistake
        // shared by writer and parser cannot cancel itself out.
        const std::optional<Report> back = parse_report(c.want);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.report);
    }
}

TEST(LoudnessReport, NamesTheSideFileAfterTheAudioStem) {
    struct Case {
        fs::path audio;
        fs::path want;
    };
    // Only the last extension goes, so `Track.01.flac` keeps its `.01`. A leading dot does not
    // start an extension, and a trailing separator is ignored. For `dir/..` there is no file name
    // to take a stem from, which leaves the bare suffix inside that folder.
    const std::vector<Case> cases{
        {"songs/a/song.mp3", "songs/a/song.loudness.json"},
        {"Track.01.flac", "Track.01.loudness.json"},
        {"noext", "noext.loudness.json"},
        {".hidden", ".hidden.loudness.json"},
        {"dir/song.wav/", "dir/song.loudness.json"},
        {"dir/..", "dir/../.loudness.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio.native());
        EXPECT_EQ(sidecar_path(c.audio), c.want);
    }
}

// Only the report's own shape passes; everything wrong reads as none.
TEST(LoudnessReport, ParsesOnlyAWellFormedReportWithItsTag) {
    const std::string good = report_json(sample_report());
    // Each call edits a fresh copy of the good text and changes the first match only, so a case
    // differs from a readable report in one place. If the text is not found, the expectation names
    // it and `replace` then throws on the position `npos`.
    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // Loudness, range and sounding time may be missing, but duration and true peak may not.
    // Unknown keys are skipped, while a repeated known key is refused. The array form of the
    // quality block lists its values in field order; its replacement runs from the block's opening
    // brace to the end of the text, so it has to close the outer object too. 4294967296 is 2^32,
    // one more than a 32-bit sample rate can hold.
    const std::vector<Case> cases{
        {"as written", good, true},
        {"no sounding time", replace("  \"sounding_s\": 198.5,\n", ""), true},
        {"null loudness", replace("-9.25", "null"), true},
        {"missing loudness range", replace("  \"loudness_range_lu\": 6.5,\n", ""), true},
        {"whole number for a float", replace("200.0", "200"), true},
        {"unknown keys at every level",
         replace("\"lossy\": true", "\"lossy\": true, \"extra\": [1, {}]"), true},
        {"whitespace after", good + "\n\t ", true},
        {"quality in array form",
         replace(good.substr(good.find("{\n    \"sample_rate\"")),
                 R"([44100, 2, 192, true, 16010.7421875, 0.0, -1e-6, "fair",
                     [["fair", "a"], {"what": "b", "severity": "good"}]]
})"),
         true},
        {"another tag", replace("tavelark.loudness/1", "tavelark.loudness/2"), false},
        {"no duration", replace("  \"duration_s\": 200.0,\n", ""), false},
        {"no true peak", replace("  \"true_peak_dbtp\": 0.4,\n", ""), false},
        {"trailing comma", replace("\"sounding_s\": 198.5,", "\"sounding_s\": 198.5,,"), false},
        {"duplicate key", replace("\"bytes\": 4812345,", "\"bytes\": 4812345, \"bytes\": 1,"),
         false},
        {"duplicate quality key", replace("\"channels\": 2,", "\"channels\": 2, \"channels\": 2,"),
         false},
        {"text after the object", good + " {}", false},
        {"negative size", replace("4812345", "-1"), false},
        {"size with a fraction", replace("4812345", "4812345.5"), false},
        {"unknown verdict", replace("\"verdict\": \"fair\"", "\"verdict\": \"bad\""), false},
        {"issue without severity", replace("\"severity\": \"good\",", ""), false},
        {"sample rate beyond u32", replace("44100", "4294967296"), false},
        {"report in array form", "[\"tavelark.loudness/1\"]", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only acceptance is checked here; the values that come out of parsing are compared in the
        // layout and round trip tests.
        EXPECT_EQ(parse_report(c.text).has_value(), c.readable);
    }
}

TEST(LoudnessReport, MeasuresWritesAndReadsBackASong) {
    const test::TempDir dir;
    const fs::path audio = dir / "Song Title.wav";
    // One second of a stereo 1 kHz sine at -20 dBFS, then half a second of silence.
    std::vector<float> plane = test::sine(1000.0, -20.0, 1.0, 48000);
    // 72000 frames at 48000 Hz are 1.5 s: the 48000 frames of the tone and 24000 of silence.
    plane.resize(72000, 0.0F);
    Channels song;
    song.channels = 2;
    song.sample_rate = 48000;
    // Samples are interleaved, so each value is pushed twice, once for the left and once for the
    // right channel.
    for (const float x : plane) {
        song.samples.push_back(x);
        song.samples.push_back(x);
    }
    ASSERT_TRUE(write_wav16(audio, song, ::getpid()).has_value());

    EXPECT_FALSE(read_report(audio).has_value()) << "no side file yet";

    const auto report = measure_file(audio, "tavelark 1.2.3");
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->schema, "tavelark.loudness/1");
    EXPECT_EQ(report->measured_by, "tavelark 1.2.3");
    // The report holds the file name alone, without its folder.
    EXPECT_EQ(report->audio, "Song Title.wav");
    EXPECT_EQ(report->bytes, fs::file_size(audio));
    // The comparison decodes the written file again instead of measuring `song`, because storing
    // 16-bit samples rounds the floats and the results are compared for exact equality.
    const auto decoded = decode_file_channels(audio);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(report->measurement, measure(*decoded));
    EXPECT_EQ(report->quality,
              assess(*decoded, report->bytes, false, report->measurement.true_peak_dbtp));
    ASSERT_TRUE(report->measurement.integrated_lufs.has_value());
    EXPECT_NEAR(report->measurement.duration_s, 1.5, 1e-9);
    ASSERT_TRUE(report->measurement.sounding_s.has_value());
    // The silent tail counts towards the duration but not towards the sounding time. The tolerance
    // of 0.001 s is 48 frames, which leaves room for the tone's last samples being close to zero.
    EXPECT_NEAR(*report->measurement.sounding_s, 1.0, 0.001);
    EXPECT_EQ(report->quality.sample_rate, 48000U);
    EXPECT_EQ(report->quality.channels, 2U);
    EXPECT_FALSE(report->quality.lossy);

    ASSERT_TRUE(write_report(audio, *report, ::getpid()).has_value());
    EXPECT_TRUE(fs::exists(dir / "Song Title.loudness.json"));
    const std::optional<Report> back = read_report(audio);
    ASSERT_TRUE(back.has_value());
    // Exact equality, so the numbers in the text must carry enough digits to give back the same
    // doubles.
    EXPECT_EQ(*back, *report);

    // A rewrite replaces the whole file, however long the old one was.
    test::write_file(sidecar_path(audio), report_json(*report) + std::string(5000, ' ') + "x");
    // The final `x` is what makes the old file unreadable, since whitespace after the object is
    // accepted. It also sits far beyond the new text, so a write that left the old tail in place
    // would fail the comparison below.
    EXPECT_FALSE(read_report(audio).has_value());
    ASSERT_TRUE(write_report(audio, *report, ::getpid()).has_value());
    EXPECT_EQ(test::read_file(sidecar_path(audio)), report_json(*report));

    // A side file that is not UTF-8 reads as none.
    test::write_file(sidecar_path(audio), "{\"schema\": \"\xff\"}");
    EXPECT_FALSE(read_report(audio).has_value());
}

TEST(LoudnessReport, PassesOnDecodeAndWriteFailures) {
    const test::TempDir dir;
    const auto missing = measure_file(dir / "absent.wav", "x");
    ASSERT_FALSE(missing.has_value());
    // A file that cannot be opened is reported by the decoder, and measuring hands that error on
    // with its kind unchanged.
    EXPECT_EQ(missing.error().kind, DecodeError::Kind::Open);

    // The side file's folder does not exist.
    const auto written = write_report(dir / "no-folder" / "song.wav", sample_report(), ::getpid());
    // Writing does not create the missing folder. The system's error code is kept next to the
    // message built from it.
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, ReportWriteError::Kind::Io);
    EXPECT_EQ(written.error().os.code, ENOENT);
    EXPECT_EQ(written.error().message(), "No such file or directory (os error 2)");
}

TEST(LoudnessReport, RefusesToWriteANumberThatIsNotFinite) {
    struct Case {
        std::string name;
        // Spoils one field of an otherwise good report. A plain function pointer is enough because
        // the lambdas capture nothing.
        void (*spoil)(Report&);
        std::string message;
    };
    // JSON has no form for infinity or NaN. The message names the field by its JSON key, without
    // the `quality` level, and spells the value as inf, -inf or NaN.
    const std::vector<Case> cases = {
        {"infinite peak", [](Report& r) { r.measurement.true_peak_dbtp = INFINITY; },
         "the measured true_peak_dbtp is inf, not a finite number"},
        {"loudness not a number", [](Report& r) { r.measurement.integrated_lufs = NAN; },
         "the measured integrated_lufs is NaN, not a finite number"},
        {"sounding time", [](Report& r) { r.measurement.sounding_s = -INFINITY; },
         "the measured sounding_s is -inf, not a finite number"},
        {"offset of the quality", [](Report& r) { r.quality.dc_offset = NAN; },
         "the measured dc_offset is NaN, not a finite number"},
        {"bandwidth", [](Report& r) { r.quality.bandwidth_hz = INFINITY; },
         "the measured bandwidth_hz is inf, not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so a side file left by an earlier one cannot affect the
        // check that none exists.
        const test::TempDir dir;
        Report report = sample_report();
        c.spoil(report);
        const auto written = write_report(dir / "song.wav", report, ::getpid());
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, ReportWriteError::Kind::NotFinite);
        EXPECT_EQ(written.error().message(), c.message);
        // A refused report must not leave an empty or partial side file behind.
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(dir / "song.wav")));
    }
    // Absent values are written as null on purpose and pass.
    const test::TempDir dir;
    Report report = sample_report();
    // An empty optional differs from one that holds NaN: the cases above refuse the second, while
    // this one is a legitimate missing value.
    report.measurement.integrated_lufs.reset();
    report.quality.bandwidth_hz.reset();
    EXPECT_TRUE(write_report(dir / "song.wav", report, ::getpid()).has_value());
}

} // namespace
} // namespace tavelark::audio
