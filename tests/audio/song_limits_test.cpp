#include "audio/decode.hpp"
#include "audio/song_worker.hpp"
#include "audio/tags.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/audio_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::test {
namespace {

// Small files whose metadata FFmpeg expands far past their size: Matroska
// chapters whose IDs decrease (FFmpeg compares each with every one before
// it), which no measurer of tags sees; WAV chunks of pictures that together
// need more memory than the helper may have; and an APEv2 tag at the end of
// an MP3.
constexpr const char* hostile_maker = R"(
import struct, sys, zlib
def vint(n):
    for length in range(1, 9):
        if n < (1 << (7 * length)) - 1:
            return ((1 << (7 * length)) | n).to_bytes(length, 'big')
def el(i, data):
    return bytes.fromhex(i) + vint(len(data)) + data
def u(i, n, w=8):
    return el(i, n.to_bytes(w, 'big'))
def chapters(path, count):
    head = el('1A45DFA3', u('4286', 1, 1) + u('42F7', 1, 1) + u('42F2', 4, 1) + u('42F3', 8, 1)
              + el('4282', b'matroska') + u('4287', 4, 1) + u('4285', 2, 1))
    info = el('1549A966', u('2AD7B1', 1000000, 4))
    track = el('AE', u('D7', 1, 1) + u('73C5', 1, 1) + u('83', 2, 1) + el('86', b'A_PCM/INT/LIT')
               + el('E1', el('B5', struct.pack('>d', 8000.0)) + u('9F', 1, 1) + u('6264', 16, 1)))
    atoms = b''.join(el('B6', u('73C4', count - i) + u('91', i * 1000)) for i in range(count))
    cluster = el('1F43B675', u('E7', 0, 1) + el('A3', b'\x81\x00\x00\x80' + bytes(16000)))
    segment = (bytes.fromhex('18538067') + b'\x01\xff\xff\xff\xff\xff\xff\xff' + info
               + el('1654AE6B', track) + el('1043A770', el('45B9', atoms)) + cluster)
    open(path, 'wb').write(head + segment)
def ape_footer(source, path):
    items = b''.join(struct.pack('<II', 6, 0) + k + b'\x00' + b'A song'
                     for k in (b'Title', b'Artist', b'Album'))
    footer = b'APETAGEX' + struct.pack('<IIII', 2000, len(items) + 32, 3, 0) + bytes(8)
    open(path, 'wb').write(open(source, 'rb').read() + items + footer)
def syncsafe(n):
    return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])
def pictures(source, path, count):
    # Each chunk a tag of one zlib-compressed 62 MB picture, within what a
    # tag may declare; FFmpeg keeps every picture, and skips one it cannot
    # allocate.
    picture = zlib.compress(b'\x00image/jpeg\x00\x03\x00\xff\xd8\xff' + bytes(62000000), 9)
    body = struct.pack('>I', 62000000 + 17) + picture
    frame = b'APIC' + syncsafe(len(body)) + struct.pack('>H', 0x0009) + body
    tag = b'ID3\x04\x00\x00' + syncsafe(len(frame)) + frame
    chunk = b'id3 ' + struct.pack('<I', len(tag)) + tag + bytes(len(tag) % 2)
    wav = open(source, 'rb').read()
    rest = wav[12:] + chunk * count
    open(path, 'wb').write(b'RIFF' + struct.pack('<I', 4 + len(rest)) + b'WAVE' + rest)
{'chapters': lambda: chapters(sys.argv[2], int(sys.argv[3])),
 'ape_footer': lambda: ape_footer(sys.argv[2], sys.argv[3]),
 'pictures': lambda: pictures(sys.argv[2], sys.argv[3], int(sys.argv[4]))}[sys.argv[1]]()
)";

void make_hostile(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", hostile_maker};
    all.insert(all.end(), args.begin(), args.end());
    const auto made = core::run_captured("python3", all);
    ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : made.error().message());
}

void make_song(const std::filesystem::path& path) {
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=2", "-metadata", "album=Record", "-c:a",
            "libmp3lame", path.string()});
}

TEST(SongLimits, RefusesASongWhoseMetadataCostsPastTheLimits) {
    struct Case {
        std::string name;
        std::vector<std::string> make;
    };
    // 120,000 chapters cost FFmpeg about 25 CPU-seconds to open.
    const std::vector<Case> cases{
        {"chapters.mkv", {"chapters", "", "120000"}},
    };
    TempDir dir;
    const auto song = dir / "song.mp3";
    make_song(song);
    const auto before = audio::decode_file(song);
    ASSERT_TRUE(before) << before.error().message();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        std::vector<std::string> make = c.make;
        make[1] = path.string();
        make_hostile(make);
        const std::string want =
            fmt::format("cannot decode `{}`: {}", path.string(), audio::over_limit_detail());
        const auto mono = audio::decode_file(path);
        ASSERT_FALSE(mono);
        EXPECT_EQ(mono.error().kind, audio::DecodeError::Kind::Decode);
        EXPECT_EQ(mono.error().message(), want);
        const auto file = core::open_regular_file(path, audio::audio_file_size_limit);
        ASSERT_TRUE(file);
        const auto both = audio::decode_file_with_tags(*file, path);
        ASSERT_FALSE(both.audio);
        EXPECT_EQ(both.audio.error().message(), want);

        const auto cli = run_cli({"decode", path.string(), "--out", (dir / "out.wav").string()});
        EXPECT_EQ(cli.status, 1);
        EXPECT_EQ(cli.err, want + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));

        // The helper that gave up is replaced: the next song decodes as before.
        const auto after = audio::decode_file(song);
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(after->samples, before->samples);
    }
}

TEST(SongLimits, AnAllocationRefusedInTheTagsFailsTheSongAndOnlyIt) {
    TempDir dir;
    const auto song = dir / "song.wav";
    const auto hostile = dir / "pictures.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=1", song.string()});
    // Six pictures need more than the helper's address space, and reading
    // them costs about half its CPU limit: it is the refused allocation that
    // ends the song.
    make_hostile({"pictures", song.string(), hostile.string(), "6"});
    const auto before = audio::decode_file(song);
    ASSERT_TRUE(before) << before.error().message();
    const auto refused = audio::decode_file(hostile);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("cannot decode `{}`: {}", hostile.string(), audio::over_limit_detail()));
    // The helper that saw the refusal is not the one the next song meets.
    const auto after = audio::decode_file(song);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->samples, before->samples);
}

TEST(SongLimits, ReadsTagsAndSamplesInOneOpeningAsApart) {
    TempDir dir;
    const auto path = dir / "song.mp3";
    make_song(path);
    const auto file = core::open_regular_file(path, audio::audio_file_size_limit);
    ASSERT_TRUE(file);
    const auto both = audio::decode_file_with_tags(*file, path);
    const auto alone = audio::decode_file(path);
    ASSERT_TRUE(both.audio && alone);
    EXPECT_EQ(both.audio->samples, alone->samples);
    EXPECT_EQ(both.audio->sample_rate, alone->sample_rate);
    EXPECT_EQ(both.tags, audio::read_tags(path));
    EXPECT_EQ(both.tags.album, "Record");

    const auto channels = audio::decode_file_channels(path);
    ASSERT_TRUE(channels) << channels.error().message();
    EXPECT_EQ(channels->mono(), alone->samples);

    // A file that is not a song gives its error through the helper as before.
    const auto text = dir / "notes.mp3";
    ASSERT_TRUE(core::write_file(text, std::string(4096, 'x')));
    const auto refused = audio::decode_file(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, audio::DecodeError::Kind::Decode);
    EXPECT_EQ(audio::read_tags(text), audio::Tags{});
}

TEST(SongLimits, AnApeTagAtTheEndIsNoAudio) {
    TempDir dir;
    const auto plain = dir / "plain.mp3";
    const auto tagged = dir / "tagged.mp3";
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=5", "-c:a", "libmp3lame", "-b:a", "128k",
            plain.string()});
    make_hostile({"ape_footer", plain.string(), tagged.string()});
    const auto want = audio::decode_file(plain);
    const auto got = audio::decode_file(tagged);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->samples, want->samples);
}

} // namespace
} // namespace tavelark::test
