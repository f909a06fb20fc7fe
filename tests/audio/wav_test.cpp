/*
 * Checks 16-bit PCM WAV output byte by byte. The in-memory encoder wav_bytes16 comes first, with
 * its 44-byte header and its mapping from float samples to integers. The two file writers are then
 * compared with the encoder's bytes, so their tests lean on the earlier ones. Both writers must
 * replace an existing file whole and report a missing folder as NotFound. The mono test also sends
 * the audio through the decoder, before and after writing.
 */
#include "audio/wav.hpp"

#include "audio/decode.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

using audio::wav_bytes16;

// Each byte is widened to 32 unsigned bits before its shift: as an int, a top byte of 128 or more
// would reach the sign bit. Indexing is unchecked, so the size has to be confirmed beforehand.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Chunk names have no terminating zero, so the length of 4 is given outright.
std::string text(const std::vector<std::uint8_t>& b, std::size_t at) {
    return {reinterpret_cast<const char*>(b.data()) + at, 4};
}

TEST(WavBytes16, WritesTheHeader) {
    struct Case {
        // Counts samples over all channels, not frames: 6 samples in stereo are 3 frames and 12
        // data bytes, a file of 56 bytes.
        std::size_t samples;
        std::size_t channels;
        std::uint32_t rate;
        std::uint16_t want_channels;
        std::uint32_t want_rate;
    };
    const std::vector<Case> cases{
        {0, 1, 44100, 1, 44100},
        {6, 2, 48000, 2, 48000},
        {3, 0, 0, 1, 1}, // clamped up
        {2, 70000, 8000, 65535, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, " << c.channels << " ch");
        const auto b = wav_bytes16(std::vector<float>(c.samples, 0.0f), c.channels, c.rate);
        ASSERT_EQ(b.size(), 44 + 2 * c.samples);
        EXPECT_EQ(text(b, 0), "RIFF");
        // The RIFF size leaves out the 8 bytes of its own name and size field: 44 - 8 = 36, plus
        // the data.
        EXPECT_EQ(le32(b, 4), 36 + 2 * c.samples);
        EXPECT_EQ(text(b, 8), "WAVE");
        EXPECT_EQ(text(b, 12), "fmt ");
        EXPECT_EQ(le32(b, 16), 16u);
        EXPECT_EQ(le16(b, 20), 1u);
        EXPECT_EQ(le16(b, 22), c.want_channels);
        EXPECT_EQ(le32(b, 24), c.want_rate);
        // Block align is a 16-bit field and the byte rate a 32-bit one.
        const auto align = static_cast<std::uint16_t>(c.want_channels * 2);
        // With 65535 channels the align wraps from 131070 to 65534, and the byte rate is expected
        // to use the wrapped value, 8000 * 65534.
        EXPECT_EQ(le32(b, 28), c.want_rate * align);
        EXPECT_EQ(le16(b, 32), align);
        EXPECT_EQ(le16(b, 34), 16u);
        EXPECT_EQ(text(b, 36), "data");
        EXPECT_EQ(le32(b, 40), 2 * c.samples);
    }
}

TEST(WavBytes16, MapsSamplesSymmetrically) {
    struct Case {
        float in;
        std::int16_t want;
    };
    // Samples are held to -1..1, scaled by 32767 and cut toward zero. 0.99999 gives 32766.67 and
    // so 32766; -0.5 gives -16383.5 and so -16383, where rounding down would give -16384. NaN has
    // no place in that range and becomes silence.
    const std::vector<Case> cases{
        {1.0f, 32767},
        {-1.0f, -32767}, // never -32768
        {0.99999f, 32766},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.0f, 0},
        {-0.0f, 0},
        {2.0f, 32767},
        {-7.0f, -32767},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto b = wav_bytes16(std::vector<float>{c.in}, 1, 8000);
        EXPECT_EQ(static_cast<std::int16_t>(le16(b, 44)), c.want);
    }
}

TEST(WriteWav16, WritesTheWholeFileOrTheSystemError) {
    TempDir dir;
    audio::Channels c;
    c.channels = 2;
    c.sample_rate = 22050;
    c.samples = {0.25f, -0.25f, 1.0f, -1.0f};
    write_file(dir / "old.wav", std::string(1000, 'x')); // truncated, not kept
    ASSERT_TRUE(audio::write_wav16(dir / "old.wav", c, ::getpid()));
    // The new file is 44 + 8 = 52 bytes long, so any remainder of the old 1000 would fail the
    // comparison.
    const std::string got = read_file(dir / "old.wav");
    const auto want = wav_bytes16(c.samples, 2, 22050);
    EXPECT_EQ(got, std::string(want.begin(), want.end()));

    auto failed = audio::write_wav16(dir / "missing" / "x.wav", c, ::getpid());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, core::OsError::Kind::NotFound);
    EXPECT_EQ(failed.error().path, dir / "missing" / "x.wav");
}

TEST(WriteMonoWav16, WritesADecodedSongsMixAsOneChannel) {
    TempDir dir;
    // Two channels held at 0.5 and -0.25: the decoder's mix is their mean.
    std::vector<float> stereo;
    for (int i = 0; i < 800; ++i) {
        stereo.insert(stereo.end(), {0.5f, -0.25f});
    }
    const auto fixture = wav_bytes16(stereo, 2, 8000);
    write_file(dir / "stereo.wav", std::string(fixture.begin(), fixture.end()));
    const auto decoded = audio::decode_file(dir / "stereo.wav");
    ASSERT_TRUE(decoded) << decoded.error().message();

    write_file(dir / "mono.wav", std::string(5000, 'x')); // truncated, not kept
    ASSERT_TRUE(audio::write_mono_wav16(dir / "mono.wav", decoded->samples, 8000, ::getpid()));
    const std::string got = read_file(dir / "mono.wav");
    const auto want = wav_bytes16(decoded->samples, 1, 8000);
    EXPECT_EQ(got, std::string(want.begin(), want.end()));

    const auto again = audio::decode_file(dir / "mono.wav");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->sample_rate, 8000U);
    // One sample for each of the 800 stereo frames. The loop below would pass on an empty result,
    // so the count has to be settled first.
    ASSERT_EQ(again->samples.size(), 800U);
    for (const float s : again->samples) {
        // (0.5 - 0.25) / 2 = 0.125. The audio passes through 16 bits twice, each time losing part
        // of a step of about 3e-5, so the match is near and not exact.
        EXPECT_NEAR(s, 0.125f, 2e-4f);
    }

    const auto failed =
        audio::write_mono_wav16(dir / "missing" / "x.wav", decoded->samples, 8000, ::getpid());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, core::OsError::Kind::NotFound);
}

} // namespace
} // namespace tavelark::test
