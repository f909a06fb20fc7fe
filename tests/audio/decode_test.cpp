#include "audio/decode.hpp"

#include "core/fs.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <random>

namespace tavelark::test {
namespace {

using audio::decode_file;
using audio::decode_file_channels;
using audio::DecodeError;

constexpr std::size_t impulse_at = 22050;

// The impulse must land where the master has it for every container whose
// priming is removed, and where the untrimmed stream has it otherwise.
TEST(DecodeFile, KeepsAnImpulseOnTheGameTimeline) {
    struct Case {
        std::string file;
        std::vector<std::string> codec;
        std::size_t want;      // where the decoded impulse lies
        std::size_t tolerance; // the codec's own ringing
        std::uint32_t priming; // as the container states it
    };
    const std::vector<Case> cases{
        // ffmpeg's MP4 muxer states the AAC priming in an edit list.
        {"aac.m4a", {"-c:a", "aac"}, impulse_at, 2, 1024},
        // Nothing is removed from MP3: the LAME delay (576) and the
        // decoder's own (529) stay in front.
        {"lame.mp3", {"-c:a", "libmp3lame"}, impulse_at + 1105, 2, 0},
        {"vorbis.ogg", {"-c:a", "libvorbis"}, impulse_at, 2, 0},
        {"vorbis.webm", {"-c:a", "libvorbis"}, impulse_at, 2, 0},
        {"lossless.flac", {"-c:a", "flac"}, impulse_at, 0, 0},
        {"lossless.mkv", {"-c:a", "flac"}, impulse_at, 0, 0},
        {"pcm.wav", {"-c:a", "pcm_s16le"}, impulse_at, 0, 0},
        {"adpcm.wav", {"-c:a", "adpcm_ms"}, impulse_at, 0, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        make_impulse(dir / c.file, impulse_at, c.codec);
        auto audio = decode_file(dir / c.file);
        ASSERT_TRUE(audio) << audio.error().message();
        EXPECT_EQ(audio->sample_rate, 44100u);
        EXPECT_EQ(audio->priming, c.priming);
        EXPECT_FALSE(audio->truncated);
        const std::size_t peak = peak_index(audio->samples);
        EXPECT_LE(peak, c.want + c.tolerance);
        EXPECT_GE(peak + c.tolerance, c.want);
    }
}

// The gapless entry is preferred to the edit list; either alone is used.
TEST(DecodeFile, RemovesMp4PrimingFromGaplessEntryAndEditList) {
    const std::string smpb_2112 = " 00000000 00000840 000001CA 00000000000B6F26";
    const std::string smpb_1024 = " 00000000 00000400 00000000 0000000000015888";
    struct Case {
        std::string name;
        std::string smpb; // empty: no gapless entry
        bool drop_edit_list;
        std::uint32_t priming;
        std::size_t want;
    };
    const std::vector<Case> cases{
        {"edit list only", "", false, 1024, impulse_at},
        {"gapless entry only", smpb_1024, true, 1024, impulse_at},
        // 2112 in the entry wins over 1024 in the edit list: 1088 more
        // frames go than the stream's priming, so the impulse moves early.
        {"both, entry wins", smpb_2112, false, 2112, impulse_at - 1088},
        {"neither", "", true, 0, impulse_at + 1024},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".m4a");
        make_impulse(path, impulse_at, {"-c:a", "aac"});
        patch_m4a(path, c.smpb.empty() ? "" : smpb_udta(c.smpb), c.drop_edit_list);
        auto audio = decode_file(path);
        ASSERT_TRUE(audio) << audio.error().message();
        EXPECT_EQ(audio->priming, c.priming);
        EXPECT_EQ(audio->priming_timescale, c.priming == 0 ? 0u : 44100u);
        const std::size_t peak = peak_index(audio->samples);
        EXPECT_LE(peak, c.want + 2);
        EXPECT_GE(peak + 2, c.want);
    }
}

// The gapless amount counts in the track's media timescale: 2112 at 48000
// units per second is floor(44100 × 2112 ÷ 48000) = 1940 frames of a
// 44100 Hz track, while the result still states 2112 and 48000.
TEST(DecodeFile, RescalesThePrimingFromTheMediaTimescale) {
    TempDir dir;
    const auto path = dir / "rescaled.m4a";
    make_impulse(path, impulse_at, {"-c:a", "aac"});
    std::string bytes = read_file(path);
    const std::size_t mdhd = bytes.find("mdhd");
    ASSERT_NE(mdhd, std::string::npos);
    ASSERT_EQ(bytes[mdhd + 4], '\0') << "version 0 media header expected";
    // Timescale: 12 bytes into the payload; 48000 = 0x0000BB80.
    bytes.replace(mdhd + 4 + 12, 4, std::string("\0\0\xBB\x80", 4));
    write_file(path, bytes);
    patch_m4a(path, smpb_udta(" 00000000 00000840 00000000 0000000000015888"), true);
    auto audio = decode_file(path);
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->sample_rate, 44100u);
    EXPECT_EQ(audio->priming, 2112u);
    EXPECT_EQ(audio->priming_timescale, 48000u);
    // The stream primes 1024 frames; 1940 go.
    const std::size_t want = impulse_at + 1024 - 1940;
    const std::size_t peak = peak_index(audio->samples);
    EXPECT_LE(peak, want + 2);
    EXPECT_GE(peak + 2, want);
    EXPECT_EQ(audio->samples.size(), 90112u - 1940u);
}

// An ordinary H.264+AAC file: the video track comes first and states its
// own edit list in its own timescale; only the decoded track's counts.
TEST(DecodeFile, ReadsThePrimingOfTheAudioTrackNotTheFirstTrack) {
    TempDir dir;
    const auto path = dir / "clip.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=2", "-f", "lavfi", "-i",
            impulse_source(impulse_at, 44100, 2.0), "-c:v", "libx264", "-c:a", "aac", "-map", "0:v",
            "-map", "1:a", path.string()});
    auto audio = decode_file(path);
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->priming, 1024u);
    EXPECT_EQ(audio->priming_timescale, 44100u);
    const std::size_t peak = peak_index(audio->samples);
    EXPECT_LE(peak, impulse_at + 2);
    EXPECT_GE(peak + 2, impulse_at);
}

/// Overwrites the payload of AAC packets `first`..`last` (counted from 0)
/// of an ffmpeg-made M4A with 0xFF bytes, using its sample size and chunk
/// offset tables (ffmpeg writes one chunk for a short file).
void damage_packets(const std::filesystem::path& path, std::size_t first, std::size_t last) {
    std::string bytes = read_file(path);
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
        }
        return v;
    };
    const std::size_t stsz = bytes.find("stsz");
    const std::size_t stco = bytes.find("stco");
    ASSERT_NE(stsz, std::string::npos);
    ASSERT_NE(stco, std::string::npos);
    ASSERT_EQ(be32(stco + 8), 1u) << "one chunk expected";
    std::size_t at = be32(stco + 12);
    const std::uint32_t count = be32(stsz + 12);
    ASSERT_LT(last, count);
    for (std::size_t k = 0; k <= last; ++k) {
        const std::uint32_t size = be32(stsz + 16 + 4 * k);
        if (k >= first) {
            bytes.replace(at, size, std::string(size, '\xff'));
        }
        at += size;
    }
    write_file(path, bytes);
}

TEST(DecodeFile, KeepsTheTimelineAcrossAPacketThatFailsToDecode) {
    TempDir dir;
    const auto intact = dir / "intact.m4a";
    const auto damaged = dir / "damaged.m4a";
    make_impulse(intact, impulse_at, {"-c:a", "aac"});
    std::filesystem::copy_file(intact, damaged);
    damage_packets(damaged, 10, 10); // well before the impulse
    auto want = decode_file(intact);
    auto got = decode_file(damaged);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->samples.size(), want->samples.size());
    EXPECT_EQ(peak_index(got->samples), peak_index(want->samples));
    auto channels = decode_file_channels(damaged);
    ASSERT_TRUE(channels) << channels.error().message();
    EXPECT_EQ(channels->samples.size(), want->samples.size());
}

TEST(DecodeFile, FailsWhenNoPacketDecodes) {
    TempDir dir;
    const auto path = dir / "ruined.m4a";
    make_impulse(path, impulse_at, {"-c:a", "aac"});
    damage_packets(path, 0, 87);
    auto audio = decode_file(path);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().kind, DecodeError::Kind::Decode) << audio.error().message();
}

TEST(DecodeFile, MixesChannelsByTheirCount) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string exprs;
        std::vector<float> want;
    };
    const std::vector<Case> cases{
        {"stereo", "if(eq(n\\,0)\\,0.5\\,1.0)|if(eq(n\\,0)\\,-0.5\\,0)", {0.0f, 0.5f}},
        {"three", "0.75|0.75|0", {0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".wav");
        ffmpeg({"-f", "lavfi", "-i", "aevalsrc=" + c.exprs + ":s=8000:d=0.00025", "-c:a",
                "pcm_f32le", path.string()});
        auto mono = decode_file(path);
        ASSERT_TRUE(mono) << mono.error().message();
        EXPECT_EQ(mono->samples, c.want);
        auto interleaved = decode_file_channels(path);
        ASSERT_TRUE(interleaved) << interleaved.error().message();
        EXPECT_EQ(interleaved->mono(), c.want);
        EXPECT_EQ(interleaved->samples.size(), c.want.size() * interleaved->channels);
    }
}

// The mono mix of a whole song, across the messages that carry it, is bit
// for bit the interleaved channels' own mix: summed in channel order from
// zero, then divided (a lone negative zero becomes a positive one).
TEST(DecodeFile, MixesEveryFrameAsTheInterleavedChannelsDo) {
    TempDir dir;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const std::uint16_t channels : std::array<std::uint16_t, 4>{1, 2, 3, 6}) {
        SCOPED_TRACE(channels);
        // More values than one message holds, and frames of negative zeros
        // and of values that cancel.
        std::vector<float> samples(std::size_t{50'000} * channels);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::size_t frame = i / channels;
            samples[i] = frame % 97 == 0   ? -0.0f
                         : frame % 89 == 0 ? (i % 2 == 0 ? 0.25f : -0.25f)
                                           : value(random);
        }
        const auto path = dir / fmt::format("{}.wav", channels);
        write_float_wav(path, samples, channels, 8000);
        auto mono = decode_file(path);
        ASSERT_TRUE(mono) << mono.error().message();
        auto interleaved = decode_file_channels(path);
        ASSERT_TRUE(interleaved) << interleaved.error().message();
        const auto bits = [](const std::vector<float>& v) {
            std::vector<std::uint32_t> out(v.size());
            std::ranges::transform(v, out.begin(),
                                   [](float f) { return std::bit_cast<std::uint32_t>(f); });
            return out;
        };
        EXPECT_EQ(bits(interleaved->samples), bits(samples));
        EXPECT_EQ(bits(mono->samples), bits(interleaved->mono()));
    }
}

TEST(Channels, MixesAndSplitsPlanes) {
    audio::Channels c;
    c.channels = 3;
    c.sample_rate = 8000;
    c.samples = {0.3f, 0.6f, 0.0f, 1.0f, 1.0f, 1.0f, 0.9f};
    // A trailing partial frame still counts as one, divided by the count.
    EXPECT_EQ(c.mono(), (std::vector<float>{(0.3f + 0.6f + 0.0f) / 3.0f, 1.0f, 0.9f / 3.0f}));
    EXPECT_EQ(c.plane(0), (std::vector<float>{0.3f, 1.0f, 0.9f}));
    EXPECT_EQ(c.plane(2), (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(c.plane(7), c.plane(2));
}

TEST(DecodeFile, CapsAtTwentyMinutes) {
    // The cap counts time, so a low rate keeps the file small: 20 minutes and
    // 5 seconds at 8 kHz, cut at 1200 s × 8000 frames. Two channels show
    // that the interleaved cap counts frames, not samples.
    TempDir dir;
    const auto path = dir / "long.flac";
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=stereo", "-t", "1205", "-c:a", "flac",
            path.string()});
    auto mono = decode_file(path);
    ASSERT_TRUE(mono) << mono.error().message();
    EXPECT_EQ(mono->sample_rate, 8000u);
    EXPECT_EQ(mono->samples.size(), 9'600'000u);
    EXPECT_TRUE(mono->truncated);
    auto interleaved = decode_file_channels(path);
    ASSERT_TRUE(interleaved) << interleaved.error().message();
    EXPECT_EQ(interleaved->channels, 2u);
    EXPECT_EQ(interleaved->samples.size(), 2 * 9'600'000u);
    EXPECT_TRUE(interleaved->truncated);
}

// A damaged packet stated to last 2^31 ticks (at the track's timescale of
// 8000, or of 1, when each tick is a second) is silence that fills the cap
// like any sample: 20 minutes of it, never its stated hours. When nothing
// decoded before the cap, the file is undecodable.
TEST(DecodeFile, CountsTheSilenceOfADamagedPacketAgainstTheCap) {
    TempDir dir;
    struct Case {
        std::string name;
        M4aDamage damage;
        bool decodes;
    };
    const std::vector<Case> cases{
        {"after a good packet", {.after_good_packet = true, .timescale_one = false}, true},
        {"after a good packet, timescale 1",
         {.after_good_packet = true, .timescale_one = true},
         true},
        {"first packet", {.after_good_packet = false, .timescale_one = false}, false},
        {"first packet, timescale 1", {.after_good_packet = false, .timescale_one = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".m4a");
        make_damaged_m4a(path, c.damage);
        auto mono = decode_file(path);
        auto interleaved = decode_file_channels(path);
        if (!c.decodes) {
            ASSERT_FALSE(mono);
            EXPECT_EQ(mono.error().kind, DecodeError::Kind::Decode);
            ASSERT_FALSE(interleaved);
            EXPECT_EQ(interleaved.error().kind, DecodeError::Kind::Decode);
            continue;
        }
        ASSERT_TRUE(mono) << mono.error().message();
        EXPECT_EQ(mono->sample_rate, 8000u);
        EXPECT_EQ(mono->samples.size(), 9'600'000u);
        EXPECT_TRUE(mono->truncated);
        EXPECT_LE(mono->samples.capacity(), 9'600'000u);
        EXPECT_TRUE(std::ranges::all_of(mono->samples, [](float v) { return v == 0.0f; }));
        ASSERT_TRUE(interleaved) << interleaved.error().message();
        EXPECT_EQ(interleaved->samples.size(), 9'600'000u);
        EXPECT_TRUE(interleaved->truncated);
        EXPECT_LE(interleaved->samples.capacity(), 9'600'000u);
    }
}

TEST(DecodeFile, ReportsBadInputAsErrors) {
    TempDir dir;
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (auto& b : noise) {
        b = static_cast<char>(random() & 0xFF);
    }
    write_file(dir / "empty.wav", "");
    write_file(dir / "noise.m4a", noise);
    std::filesystem::create_directory(dir / "folder");

    make_impulse(dir / "whole.m4a", impulse_at, {"-c:a", "aac"});
    const std::string whole = read_file(dir / "whole.m4a");
    // The movie box comes last: cutting the file in the middle of it.
    write_file(dir / "cut-moov.m4a", whole.substr(0, whole.size() - 200));
    // A first box whose 64-bit size points past the end, and one of size 4.
    write_file(dir / "huge.m4a",
               std::string("\0\0\0\1ftyp\0\0\0\0\x7f\0\0\0M4A ", 20) + whole.substr(28));
    write_file(dir / "tiny.m4a", std::string("\0\0\0\4ftyp", 8) + whole.substr(28));
    // Containers no song comes in: a playlist naming a song (as a song would
    // be named, by its whole path) and raw AAC without a container.
    write_file(dir / "playlist.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" +
                                         (dir / "whole.m4a").string() + "\n#EXT-X-ENDLIST\n");
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", "-f", "adts",
            (dir / "raw.aac").string()});
    write_file(dir / "empty.mp3", "");
    // An MP3 of one frame: FFmpeg's reader looks for the next one to trust
    // the first.
    ffmpeg({"-f", "lavfi", "-i", "sine", "-frames:a", "1", (dir / "one-frame.mp3").string()});
    // A FLAC whose first metadata block after its stream info claims more
    // bytes than the file holds.
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.2", (dir / "whole.flac").string()});
    const std::string flac = read_file(dir / "whole.flac");
    write_file(dir / "cut-block.flac",
               flac.substr(0, 42) + std::string("\x84\xFF\xFF\xFF", 4) + std::string(16, 'x'));
    ffmpeg({"-f", "lavfi", "-i", "testsrc=d=0.2:s=32x32", "-c:v", "mpeg4",
            (dir / "video.mp4").string()});
    // A WAV whose header states 1000 channels of 16-bit samples.
    const auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>(v >> (8 * i) & 0xFF);
        }
        return out;
    };
    const std::string samples(2000 * 10, '\0');
    write_file(dir / "channels.wav",
               "RIFF" + le(36 + static_cast<std::uint32_t>(samples.size()), 4) + "WAVEfmt " +
                   le(16, 4) + le(1, 2) + le(1000, 2) + le(8000, 4) + le(8000 * 2000, 4) +
                   le(2000, 2) + le(16, 2) + "data" +
                   le(static_cast<std::uint32_t>(samples.size()), 4) + samples);

    const std::string shown = (dir / "").string();
    struct Case {
        std::string file;
        DecodeError::Kind kind;
        std::string message; // empty: only the kind is checked
    };
    const std::vector<Case> cases{
        {"missing.flac", DecodeError::Kind::Open,
         "cannot open `" + shown + "missing.flac`: No such file or directory (os error 2)"},
        {"folder", DecodeError::Kind::Open,
         "cannot open `" + shown + "folder`: Is a directory (os error 21)"},
        {"empty.wav", DecodeError::Kind::Decode,
         "cannot decode `" + shown + "empty.wav`: the file is empty"},
        {"empty.mp3", DecodeError::Kind::Decode,
         "cannot decode `" + shown + "empty.mp3`: the file is empty"},
        {"one-frame.mp3", DecodeError::Kind::Decode,
         "cannot decode `" + shown +
             "one-frame.mp3`: damaged audio data (its header cannot be read)"},
        {"cut-block.flac", DecodeError::Kind::Decode,
         "cannot decode `" + shown +
             "cut-block.flac`: damaged audio data (its header cannot be read)"},
        {"channels.wav", DecodeError::Kind::Decode,
         "cannot decode `" + shown +
             "channels.wav`: 1000 channels: no decoder takes more than 512"},
        {"video.mp4", DecodeError::Kind::NoAudio, "`" + shown + "video.mp4` contains no audio"},
        {"noise.m4a", DecodeError::Kind::Decode,
         "cannot decode `" + shown + "noise.m4a`: Invalid data found when processing input"},
        {"cut-moov.m4a", DecodeError::Kind::Decode, ""},
        {"huge.m4a", DecodeError::Kind::Decode, ""},
        {"tiny.m4a", DecodeError::Kind::Decode, ""},
        {"playlist.mp3", DecodeError::Kind::Decode,
         "cannot decode `" + shown + "playlist.mp3`: unsupported audio format"},
        {"raw.aac", DecodeError::Kind::Decode,
         "cannot decode `" + shown + "raw.aac`: unsupported audio format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto audio = decode_file(dir / c.file);
        ASSERT_FALSE(audio);
        EXPECT_EQ(audio.error().kind, c.kind) << audio.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(audio.error().message(), c.message);
        }
        auto channels = decode_file_channels(dir / c.file);
        ASSERT_FALSE(channels);
        EXPECT_EQ(channels.error().message(), audio.error().message());
    }
}

// Through a descriptor the file that was opened is decoded, priming and
// all, the same as by its name, even after the name leads elsewhere.
TEST(DecodeFile, DecodesTheOpenedFileWhateverItsNameLeadsToLater) {
    struct Case {
        std::string file;
        std::vector<std::string> codec;
        std::uint32_t priming;
    };
    const std::vector<Case> cases{
        {"aac.m4a", {"-c:a", "aac"}, 1024},
        {"pcm.wav", {"-c:a", "pcm_s16le"}, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = dir / c.file;
        make_impulse(path, impulse_at, c.codec);
        const auto by_name = decode_file(path);
        ASSERT_TRUE(by_name) << by_name.error().message();

        auto file = core::open_regular_file(path, audio::audio_file_size_limit);
        ASSERT_TRUE(file) << file.error().message();
        write_file(dir / "other", "not audio at all");
        std::filesystem::rename(dir / "other", path);
        const auto opened = decode_file(std::move(*file), path);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->priming, c.priming);
        EXPECT_EQ(opened->sample_rate, by_name->sample_rate);
        EXPECT_EQ(opened->samples, by_name->samples);
    }

    auto folder = core::FileDescriptor::open(dir.path(), O_RDONLY);
    ASSERT_TRUE(folder);
    const auto refused = decode_file(std::move(*folder), dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "cannot open `" + dir.path().string() + "`: Is a directory (os error 21)");

    // Opened without waiting for a writer, a FIFO would read as an empty
    // file; it is refused as what it is.
    const auto fifo = dir / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pipe = core::FileDescriptor::open(fifo, O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(pipe);
    const auto not_regular = decode_file(std::move(*pipe), fifo);
    ASSERT_FALSE(not_regular);
    EXPECT_EQ(not_regular.error().message(),
              "cannot open `" + fifo.string() + "`: not a regular file");
}

TEST(DecodeFile, NoSamplesAfterThePrimingIsNoAudio) {
    TempDir dir;
    const auto path = dir / "short.m4a";
    // 1000 frames of sound, all inside a priming of 2112.
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=0.02", "-c:a", "aac", path.string()});
    patch_m4a(path, smpb_udta(" 00000000 00000840 00000000 0000000000000001"), false);
    auto audio = decode_file(path);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().kind, DecodeError::Kind::NoAudio);
    EXPECT_EQ(audio.error().message(), fmt::format("`{}` contains no audio", path.string()));
}

} // namespace
} // namespace tavelark::test
