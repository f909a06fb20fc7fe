/*
 * Runs the `decode` command in-process on small songs made by FFmpeg and checks its status, both
 * output streams and the WAV it leaves. The expected WAV bytes come from decoding the same song
 * through the audio library, so most checks hold the command to the library's result. The timeline
 * itself is held separately, by finding a known impulse in a written file. The failure tests also
 * look for files that must not appear, or whose bytes must not change.
 */
#include "audio/decode.hpp"

#include "audio/wav.hpp"
#include "support/audio_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tavelark::test {
namespace {

CliOutcome decode(const std::vector<std::string>& args) {
    std::vector<std::string> all{"decode"};
    all.insert(all.end(), args.begin(), args.end());
    return run_in_process(all);
}

// Decodes the song again and packs it as 16-bit mono at the decoded rate. Comparing whole files
// with this string works only while decoding the same input twice gives the same samples.
std::string wav_of(const std::filesystem::path& song) {
    auto audio = audio::decode_file(song);
    EXPECT_TRUE(audio);
    const auto bytes = audio::wav_bytes16(audio->samples, 1, audio->sample_rate);
    return {bytes.begin(), bytes.end()};
}

TEST(DecodeCommand, WritesTheSongOnTheGameTimelineBesideIt) {
    TempDir dir;
    make_impulse(dir / "song.flac", 22050, {"-c:a", "flac"});
    make_impulse(dir / "aac.m4a", 22050, {"-c:a", "aac"});
    make_impulse(dir / "gapless.m4a", 22050, {"-c:a", "aac"});
    // The second hex field is the priming count: 0x840 is 2112, the number the report must show in
    // place of the 1024 of the untagged file.
    patch_m4a(dir / "gapless.m4a", smpb_udta(" 00000000 00000840 000001CA 0000000000015888"), true);
    // Without an extension FFmpeg cannot choose a container by name, so the format is given. The
    // output name then has nothing to replace and just gains `.decoded.wav`.
    make_impulse(dir / "noext", 22050, {"-f", "wav"});
    struct Case {
        std::string song;
        std::string wav;
        std::string line_end; // after "wrote <wav> — "
    };
    // The two AAC lengths agree with their skips: 2112 - 1024 is 1088 more samples dropped, 1088 /
    // 44100 is about 0.025 s, and 2.020 s becomes 1.995 s.
    const std::vector<Case> cases{
        {"song.flac", "song.decoded.wav", "2.000 s mono at 44100 Hz, 0 priming sample(s) skipped"},
        {"aac.m4a", "aac.decoded.wav", "2.020 s mono at 44100 Hz, 1024 priming sample(s) skipped"},
        {"gapless.m4a", "gapless.decoded.wav",
         "1.995 s mono at 44100 Hz, 2112 priming sample(s) skipped"},
        {"noext", "noext.decoded.wav", "2.000 s mono at 44100 Hz, 0 priming sample(s) skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        const auto r = decode({(dir / c.song).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fmt::format("wrote {} \u2014 {}\n", (dir / c.wav).string(), c.line_end));
        EXPECT_EQ(read_file(dir / c.wav), wav_of(dir / c.song));
    }
    // The gapless file's 2112 frames go where its stream primes 1024: the
    // impulse comes 1088 frames early, and it is the WAV's sample 20962.
    auto back = audio::decode_file(dir / "gapless.decoded.wav");
    ASSERT_TRUE(back);
    const std::size_t peak = peak_index(back->samples);
    // The two bounds together accept samples 20960 to 20964, where 20962 is the impulse's 22050
    // less 1088.
    EXPECT_LE(peak, 20962u + 2);
    EXPECT_GE(peak + 2, 20962u);
}

TEST(DecodeCommand, WritesToOut) {
    TempDir dir;
    make_impulse(dir / "song.ogg", 22050, {"-c:a", "libvorbis"});
    const auto r = decode({(dir / "song.ogg").string(), "--out", (dir / "x.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "x.wav"), wav_of(dir / "song.ogg"));
    // With `--out` given, the default name beside the song must stay unused.
    EXPECT_FALSE(std::filesystem::exists(dir / "song.decoded.wav"));
}

// A song it cannot read and an output it cannot write both fail with 1:
// decode ends every failure so.
TEST(DecodeCommand, FailsAndWritesNothing) {
    TempDir dir;
    // The file exists and has an audio extension, so the failure has to come from its contents and
    // not from opening it.
    write_file(dir / "text.mp3", "not audio at all, just some words\n");
    make_impulse(dir / "song.flac", 22050, {"-c:a", "flac"});
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err; // the whole message, or its start when it ends in ": "
        int status = 1;
    };
    const std::string d = dir.path().string();
    const std::vector<Case> cases{
        {"missing song",
         {d + "/none.flac"},
         fmt::format("cannot open `{}/none.flac`: No such file or directory (os error 2)\n", d)},
        {"not audio",
         {d + "/text.mp3"},
         fmt::format("cannot decode `{}/text.mp3`: ", d)}, // then FFmpeg's own text
        {"folder missing",
         {d + "/song.flac", "--out", d + "/no/such/x.wav"},
         fmt::format("cannot write `{}/no/such/x.wav`: No such file or directory (os error 2)\n",
                     d)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = decode(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // A message ending in ": " goes on with text from FFmpeg, which this test does not own, so
        // only its start and the final newline are held.
        if (c.err.ends_with(": ")) {
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
            EXPECT_TRUE(r.err.ends_with("\n"));
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "none.decoded.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir / "text.decoded.wav"));
}

TEST(DecodeCommand, ReportsASongWithNoAudio) {
    TempDir dir;
    const auto song = dir / "short.m4a";
    // 0.02 s at 44100 Hz is 882 samples. Even with 1024 priming samples before them that is 1906,
    // fewer than the 2112 the tag below says to skip, so nothing is left to write.
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=0.02", "-c:a", "aac", song.string()});
    patch_m4a(song, smpb_udta(" 00000000 00000840 00000000 0000000000000001"), false);
    const auto r = decode({song.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("`{}` contains no audio\n", song.string()));
    EXPECT_FALSE(std::filesystem::exists(dir / "short.decoded.wav"));
}

// However --out spells the song (another route, a symbolic or a hard link),
// the song must not be overwritten by its own decoding.
TEST(DecodeCommand, RefusesToWriteOverTheSongItself) {
    TempDir dir;
    const auto song = dir / "song.wav";
    make_impulse(song, 22050, {"-c:a", "pcm_s16le"});
    // `sub` must be a real folder, or the route `sub/../song.wav` would not resolve.
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(song, dir / "link.wav");
    std::filesystem::create_hard_link(song, dir / "hard.wav");
    const std::string before = read_file(song);
    // The hard link is the hardest spelling: its path stays different even when fully resolved, so
    // comparing paths is not enough and the files' identity has to be compared.
    for (const auto& out :
         {song, dir / "sub" / ".." / "song.wav", dir / "link.wav", dir / "hard.wav"}) {
        SCOPED_TRACE(out.string());
        const auto r = decode({song.string(), "--out", out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message repeats the path as `--out` spelled it, not the resolved song.
        EXPECT_EQ(r.err,
                  fmt::format("cannot write `{}`: it is the song being decoded\n", out.string()));
        EXPECT_EQ(read_file(song), before);
    }
}

} // namespace
} // namespace tavelark::test
