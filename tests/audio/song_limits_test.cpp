#include "audio/decode.hpp"
#include "audio/file_input.hpp"
#include "audio/song_worker.hpp"
#include "audio/tags.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/audio_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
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
def crc8(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
    return c
def crc16(data):
    c = 0
    for b in data:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x8005) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
    return c
def utf8(n):
    if n < 0x80:
        return bytes([n])
    out = []
    for length, first in ((2, 0xC0), (3, 0xE0), (4, 0xF0)):
        if n < 1 << (5 * length + 1):
            for _ in range(length - 1):
                out.insert(0, 0x80 | (n & 0x3F))
                n >>= 6
            return bytes([first | n] + out)
def constant_flac(path, rate, channels, frames, stated, padding, holes=0, hole=0):
    # Frames of 65535 samples of constant subframes, which decode almost
    # for free, the rate from STREAMINFO alone; `stated` samples (0: not
    # stated), and a PADDING block of `padding` bytes. Then `holes` times a
    # hole of `hole` bytes and one more frame.
    block = 65535
    def frame(n):
        head = bytes([0xFF, 0xF8, 0x70, ((channels - 1) << 4) | 0x08]) + utf8(n)
        head += struct.pack('>H', block - 1)
        body = head + bytes([crc8(head)]) + bytes(3 * channels)
        return body + struct.pack('>H', crc16(body))
    info = struct.pack('>HH', block, block) + bytes(6)
    info += ((rate << 44) | ((channels - 1) << 41) | (15 << 36) | stated).to_bytes(8, 'big')
    out = bytearray(b'fLaC\x00' + len(info + bytes(16)).to_bytes(3, 'big') + info + bytes(16))
    out += b'\x81' + padding.to_bytes(3, 'big') + bytes(padding)
    for n in range(frames):
        out += frame(n)
    with open(path, 'wb') as f:
        f.write(out)
        for n in range(frames, frames + holes):
            f.seek(hole, 1)
            f.write(frame(n))
def ogg_crc(data):
    c = 0
    for b in data:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    return c
def ogg_pages(data):
    at, out = 0, []
    while at < len(data):
        count = data[at + 26]
        lacing = data[at + 27:at + 27 + count]
        body = data[at + 27 + count:at + 27 + count + sum(lacing)]
        out.append((data[at + 5], data[at + 6:at + 14], list(lacing), body))
        at += 27 + count + sum(lacing)
    return out
def ogg_page(kind, granule, serial, sequence, lacing, body):
    page = (b'OggS\x00' + bytes([kind]) + granule + struct.pack('<III', serial, sequence, 0)
            + bytes([len(lacing)]) + bytes(lacing) + body)
    return page[:22] + struct.pack('<I', ogg_crc(page)) + page[26:]
def chained_ogg(source, path, count):
    # The Opus song, then a second link of the same audio whose comment
    # packet holds `count` comments, each its own name: FFmpeg compares
    # each with every one before it.
    data = open(source, 'rb').read()
    pages = ogg_pages(data)
    comments = b''.join(struct.pack('<I', 9) + b'K%06d=v' % i for i in range(count))
    packet = b'OpusTags' + struct.pack('<I', 4) + b'test' + struct.pack('<I', count) + comments
    serial = 0x5EC0
    link = [ogg_page(2, bytes(8), serial, 0, pages[0][2], pages[0][3])]
    lacing = [255] * (len(packet) // 255) + [len(packet) % 255]
    at = 0
    while lacing:
        part, lacing = lacing[:255], lacing[255:]
        link.append(ogg_page(0 if at == 0 else 1, bytes(8) if not lacing else b'\xff' * 8,
                             serial, len(link), part, packet[at:at + sum(part)]))
        at += sum(part)
    for kind, granule, lacing, body in pages[2:]:
        link.append(ogg_page(kind, granule, serial, len(link), lacing, body))
    open(path, 'wb').write(data + b''.join(link))
{'chapters': lambda: chapters(sys.argv[2], int(sys.argv[3])),
 'chained_ogg': lambda: chained_ogg(sys.argv[2], sys.argv[3], int(sys.argv[4])),
 'flac': lambda: constant_flac(sys.argv[2], *map(int, sys.argv[3:])),
 'ape_footer': lambda: ape_footer(sys.argv[2], sys.argv[3]),
 'pictures': lambda: pictures(sys.argv[2], sys.argv[3], int(sys.argv[4]))}[sys.argv[1]]()
)";

void make_hostile(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", hostile_maker};
    all.insert(all.end(), args.begin(), args.end());
    const auto made = core::run_captured("/usr/bin/python3", all);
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
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the helper has no address-space limit under the address sanitizer";
#endif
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

// A song holds no more decoded audio than its file's size allows, past a
// floor every real song fits: a small file that states, or brings, more
// fails before the samples are held, and the same audio in a larger file
// decodes.
TEST(SongLimits, ASongHoldsNoMoreAudioThanItsFileCanHold) {
    constexpr std::uint32_t rate = 384000;
    constexpr std::uint64_t block = 65535;
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::uint32_t channels;
        std::uint64_t frames;
        std::uint64_t stated;
        std::uint64_t padding;
        /// The detail of the mono decoding's failure, then of the
        /// channels', with {} for the file's size; empty when it decodes.
        std::string mono;
        std::string kept;
        /// The file's length, past its frames and padding, as a hole: 0 for
        /// none. With a hole, {} stands for the bytes of data it holds, then
        /// its length.
        std::uint64_t length = 0;
    };
    // Padding that brings the file's size to what 20 minutes stated need.
    const std::uint64_t larger =
        std::uint64_t{rate} * 1200 * sizeof(float) / audio::song_audio_bytes_per_file_byte;
    const std::string stated_20_minutes =
        "its audio would need 1844 MB, more than its {}-byte file can hold";
    const std::vector<Case> cases{
        {"20 minutes stated in 6 frames", rate, 1, 6, rate * 1200, 0, stated_20_minutes,
         stated_20_minutes},
        {"the same in a larger file", rate, 1, 6, rate * 1200, larger, "", ""},
        {"8 channels brought, not stated", rate, 8, 300, 0, 0, "",
         "its audio would need over 460 MB, more than its {}-byte file can hold"},
        {"a rate past a song's", 655350, 1, 1, 655350, 0,
         "its sample rate of 655350 Hz is past the 384000 Hz a song may have",
         "its sample rate of 655350 Hz is past the 384000 Hz a song may have"},
        // A hole holds nothing: the length it gives the file buys no audio.
        {"20 minutes stated, the file's length a hole", rate, 1, 6, rate * 1200, 0,
         "its audio would need 1844 MB, more than the {} bytes of data in its {}-byte file can "
         "hold",
         "its audio would need 1844 MB, more than the {} bytes of data in its {}-byte file can "
         "hold",
         larger},
        {"20 minutes of stereo frames, then a hole to the largest song file", rate, 2,
         rate * 1200 / block, 0, 0,
         "its audio would need over 230 MB, more than the {} bytes of data in its {}-byte file "
         "can hold",
         "its audio would need over 460 MB, more than the {} bytes of data in its {}-byte file "
         "can hold",
         audio::audio_file_size_limit},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "song.flac";
        make_hostile({"flac", path.string(), std::to_string(c.rate), std::to_string(c.channels),
                      std::to_string(c.frames), std::to_string(c.stated),
                      std::to_string(c.padding)});
        std::uint64_t held = std::filesystem::file_size(path);
        if (c.length > 0) {
            std::filesystem::resize_file(path, c.length);
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            if (static_cast<std::uint64_t>(info.st_blocks) * 512 >= c.length) {
                GTEST_SKIP() << "the file system here keeps no holes";
            }
            // The frames' bytes, as far as the file system's blocks reach.
            const core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            held = static_cast<std::uint64_t>(::lseek(file.get(), 0, SEEK_HOLE));
        }
        const auto size = std::filesystem::file_size(path);
        const auto failure = [&](const std::string& detail) {
            return fmt::format("cannot decode `{}`: {}", path.string(),
                               c.length > 0 ? fmt::format(fmt::runtime(detail), held, size)
                                            : fmt::format(fmt::runtime(detail), size));
        };
        const auto mono = audio::decode_file(path);
        if (c.mono.empty()) {
            ASSERT_TRUE(mono) << mono.error().message();
            EXPECT_EQ(mono->samples, std::vector<float>(c.frames * block, 0.0f));
        } else {
            ASSERT_FALSE(mono);
            EXPECT_EQ(mono.error().message(), failure(c.mono));
        }
        const auto kept = audio::decode_file_channels(path);
        if (c.kept.empty()) {
            ASSERT_TRUE(kept) << kept.error().message();
            EXPECT_EQ(kept->samples.size(), c.frames * block * c.channels);
        } else {
            ASSERT_FALSE(kept);
            EXPECT_EQ(kept.error().message(), failure(c.kept));
        }
        if (!c.mono.empty()) {
            const auto cli =
                run_cli({"decode", path.string(), "--out", (dir / "out.wav").string()});
            EXPECT_EQ(cli.status, 1);
            EXPECT_EQ(cli.err, failure(c.mono) + "\n");
            EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
        }
    }
}

// What a file holds is its data, whatever blocks its file system counts:
// a compressed or network file system may count fewer than its length (or
// none) for a file written whole, and that file holds all of it; a hole
// holds nothing.
TEST(SongLimits, AFileHoldsItsDataWhateverBlocksItsFileSystemCounts) {
    constexpr std::uint64_t size = std::uint64_t{8} << 20;
    struct Case {
        std::string name;
        /// Bytes of data written at the start, then the rest a hole.
        std::uint64_t written;
        /// Blocks as the file system reports them: none for its own count.
        std::optional<std::uint64_t> blocks;
        std::uint64_t held;
    };
    const std::vector<Case> cases{
        {"written whole", size, std::nullopt, size},
        {"written whole, counted in fewer blocks", size, 1000, size},
        {"written whole, counted in none", size, 0, size},
        {"a megabyte, then a hole", std::uint64_t{1} << 20, std::nullopt, std::uint64_t{1} << 20},
        {"all hole", 0, std::nullopt, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "song.bin";
        ASSERT_TRUE(core::write_file(path, std::string(c.written, 'x')));
        std::filesystem::resize_file(path, size);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        if (c.written < size && static_cast<std::uint64_t>(info.st_blocks) * 512 >= size) {
            GTEST_SKIP() << "the file system here keeps no holes";
        }
        const core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(file.get(), 0);
        EXPECT_EQ(audio::held_bytes(file.get(), size,
                                    c.blocks.value_or(static_cast<std::uint64_t>(info.st_blocks))),
                  c.held);
        std::filesystem::remove(path);
    }
}

/// Puts the helper's CPU budget back as it was when it leaves.
class BudgetKept {
public:
    explicit BudgetKept(const audio::SongCpuBudget& budget) { audio::set_song_cpu_budget(budget); }
    ~BudgetKept() { audio::set_song_cpu_budget(before_); }
    BudgetKept(const BudgetKept&) = delete;
    BudgetKept& operator=(const BudgetKept&) = delete;

private:
    audio::SongCpuBudget before_ = audio::song_cpu_budget();
};

// 19.5 minutes of 96 kHz 24-bit stereo ALAC, a tone over pink noise: the
// real song that the helper refused when one budget served its opening and
// its decoding (its decoding alone takes more than the opening's 8
// CPU-seconds here). It decodes whole, every sample as the looped stretch
// it is made of; and it is its decoding, not its tags, that a budget too
// small for it names.
TEST(SongLimits, ALongHiResSongDecodesWholeWithinTheBudgetOfItsSamples) {
    constexpr std::uint32_t rate = 96000;
    constexpr int stretch_s = 30;
    constexpr int song_s = 1170;
    TempDir dir;
    const auto stretch = dir / "stretch.wav";
    const auto song = dir / "song.m4a";
    // 440 Hz repeats whole in the stretch, so that the loop is seamless.
    const std::string noise =
        fmt::format("anoisesrc=c=pink:r={0}:a=0.3:d={1}:seed={{}}", rate, stretch_s);
    ffmpeg({"-filter_complex",
            fmt::format("{0}[a];{1}[b];sine=f=440:r={2}:d={3},asplit[s1][s2];"
                        "[a][s1]amix=inputs=2:normalize=0[l];[b][s2]amix=inputs=2:normalize=0[r];"
                        "[l][r]join=inputs=2:channel_layout=stereo,aformat=sample_fmts=s32",
                        fmt::format(fmt::runtime(noise), 1), fmt::format(fmt::runtime(noise), 2),
                        rate, stretch_s),
            "-c:a", "pcm_s24le", stretch.string()});
    ffmpeg({"-stream_loop", "-1", "-i", stretch.string(), "-t", std::to_string(song_s), "-c:a",
            "alac", "-bits_per_raw_sample", "24", song.string()});
    const auto once = audio::decode_file(stretch);
    ASSERT_TRUE(once) << once.error().message();
    ASSERT_EQ(once->samples.size(), std::size_t{rate} * stretch_s);

    const auto whole = audio::decode_file(song);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->sample_rate, rate);
    EXPECT_FALSE(whole->truncated);
    ASSERT_EQ(whole->samples.size(), std::size_t{rate} * song_s);
    for (std::size_t at = 0; at < whole->samples.size(); at += once->samples.size()) {
        SCOPED_TRACE(at);
        const std::size_t n = std::min(once->samples.size(), whole->samples.size() - at);
        ASSERT_TRUE(std::equal(once->samples.begin(),
                               once->samples.begin() + static_cast<std::ptrdiff_t>(n),
                               whole->samples.begin() + static_cast<std::ptrdiff_t>(at)));
    }

    {
        const BudgetKept small({.open_s = audio::song_open_cpu_limit_s,
                                .decode_ns_per_sample = 0,
                                .decode_floor_s = 2});
        const auto cut = audio::decode_file(song);
        ASSERT_FALSE(cut);
        EXPECT_EQ(
            cut.error().message(),
            fmt::format("cannot decode `{}`: its audio cost more than 2 CPU-seconds to decode",
                        song.string()));
        EXPECT_FALSE(cut.error().transient);
        // The helper that reached its limit is not the one the next song meets.
        const auto after = audio::decode_file(stretch);
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(after->samples, once->samples);
    }
}

// A reply the program stops reading (here, a caller that cannot hold the
// samples) would leave its rest on the socket for the next song to read as
// its own: the helper that sent it serves no other song.
TEST(SongLimits, AReplyCutShortLeavesNothingForTheNextSong) {
    TempDir dir;
    const auto song = dir / "song.wav";
    // Several messages of samples.
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=20", song.string()});
    const auto before = audio::decode_file(song);
    ASSERT_TRUE(before) << before.error().message();
    const auto file = core::open_regular_file(song, audio::audio_file_size_limit);
    ASSERT_TRUE(file);
    std::vector<char> room(std::size_t{4} << 20);
    int placed = 0;
    EXPECT_THROW((void)audio::run_song_request(
                     audio::SongRequest::Mono, file->get(), song,
                     [](audio::ReplyKind, std::string_view) { return true; },
                     [&](std::size_t) -> char* {
                         if (++placed == 2) {
                             throw std::bad_alloc();
                         }
                         return room.data();
                     }),
                 std::bad_alloc);
    const auto after = audio::decode_file(song);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->samples, before->samples);
}

// A helper ended from outside fails the song it was serving with what ended
// it, as no fault of the song's; only the helper's own CPU limit reached, or
// a fault of its own, blames the song.
TEST(SongLimits, AHelperEndedFromOutsideSaysWhatEndedIt) {
    struct Case {
        int signal;
        std::string detail;
    };
    std::vector<Case> cases{
        {SIGTERM, "the song's helper process was ended from outside by signal 15"},
        {SIGKILL, "the song's helper process was ended from outside by signal 9"},
        {SIGHUP, "the song's helper process was ended from outside by signal 1"},
        // The signal of the helper's own CPU limit, sent by another process:
        // no limit was reached.
        {SIGXCPU, "the song's helper process was ended from outside by signal 24"},
    };
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer takes SIGSEGV for its own and exits instead.
    cases.push_back({SIGSEGV, "the song's helper process ended by signal 11"});
#endif
    TempDir dir;
    const auto song = dir / "song.mp3";
    make_song(song);
    const auto before = audio::decode_file(song);
    ASSERT_TRUE(before) << before.error().message();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        const pid_t helper = static_cast<pid_t>(running_song_helper());
        ASSERT_GT(helper, 0);
        ASSERT_EQ(::kill(helper, c.signal), 0);
        wait_for_end(helper);
        const auto ended = audio::decode_file(song);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message(),
                  fmt::format("cannot decode `{}`: {}", song.string(), c.detail));
        EXPECT_EQ(ended.error().transient, c.signal != SIGSEGV);
        // The next song meets a new helper.
        const auto after = audio::decode_file(song);
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(after->samples, before->samples);
    }
}

// SIGXCPU sent by another process while the helper decodes a song: the
// signal of the helper's own limit, but the kernel's is told from it by how
// it was sent. The song is not blamed; the helper ends as from outside. The
// song is longer than the socket holds, so that the helper is still at it
// when its first samples arrive and the signal is sent.
TEST(SongLimits, ASigxcpuSentByAnotherProcessMidSongIsNoLimitOfTheSong) {
    TempDir dir;
    const auto song = dir / "song.flac";
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=240", "-c:a", "flac", song.string()});
    const auto file = core::open_regular_file(song, audio::audio_file_size_limit);
    ASSERT_TRUE(file);
    std::vector<char> room(std::size_t{4} << 20);
    bool sent = false;
    std::vector<std::string> errors;
    const auto ran = audio::run_song_request(
        audio::SongRequest::Mono, file->get(), song,
        [&](audio::ReplyKind kind, std::string_view payload) {
            if (kind == audio::ReplyKind::Error) {
                errors.emplace_back(payload.substr(1));
            }
            return true;
        },
        [&](std::size_t size) -> char* {
            if (!sent) {
                const pid_t helper = static_cast<pid_t>(running_song_helper());
                EXPECT_GT(helper, 0);
                EXPECT_EQ(::kill(helper, SIGXCPU), 0);
                sent = true;
            }
            return size <= room.size() ? room.data() : nullptr;
        });
    ASSERT_TRUE(sent);
    EXPECT_EQ(errors, std::vector<std::string>{});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().detail, "the song's helper process was ended from outside by signal 24");
    EXPECT_TRUE(ran.error().transient);
    // The next song meets a new helper and decodes whole.
    const auto after = audio::decode_file(song);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->samples.size(), std::size_t{48000} * 240);
}

// A song buys decoding time by the audio it yields, not by what its file may
// hold: one that stops yielding is refused soon after its last sample, and
// says so, however much its size or its audio so far would allow. Both
// files cost FFmpeg minutes: a FLAC song followed by a hole to the largest
// song file, whose zeros the FLAC reader searches for a frame; and a
// chained Ogg whose second link holds 100,000 comments, which FFmpeg
// compares each with every one before it. Nor do samples buy time past what
// the bytes that state them could hold as audio: FLAC frames of 65535
// constant samples in 8 channels, a few dozen bytes each, each after a hole
// of 10 MiB the reader searches, never go long without a sample, and buy
// their search by the hundreds of thousands of samples each states.
TEST(SongLimits, ASongThatStopsYieldingAudioIsRefusedSoonAfterItsLastSample) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make;
        /// Whether the file is sparse: a file system that keeps no holes
        /// cannot make it.
        bool hole;
        std::uint64_t ns_per_sample;
        /// The refusal's detail.
        std::string detail;
    };
    const std::string stalled =
        "it stopped yielding audio: 1 CPU-seconds of decoding went by without yielding more audio";
    const std::vector<Case> cases{
        {"song.flac",
         [](const std::filesystem::path& dir, const std::filesystem::path& path) {
             (void)dir;
             ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:r=44100:a=0.3:d=66", "-ac", "2", "-c:a",
                     "flac", path.string()});
             std::filesystem::resize_file(path, audio::audio_file_size_limit);
         },
         true, audio::song_decode_cpu_ns_per_sample, stalled},
        {"song.opus",
         [](const std::filesystem::path& dir, const std::filesystem::path& path) {
             const auto first = dir / "first.opus";
             ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=10", "-c:a", "libopus", "-b:a",
                     "32k", first.string()});
             make_hostile({"chained_ogg", first.string(), path.string(), "100000"});
         },
         false, audio::song_decode_cpu_ns_per_sample, stalled},
        // 445 million samples from 28 kB of frames: at 20 ns a sample they
        // would buy 9 CPU-seconds past the floor, as 28 kB of audio buy 0.14.
        {"frames.flac",
         [](const std::filesystem::path& dir, const std::filesystem::path& path) {
             (void)dir;
             make_hostile({"flac", path.string(), "48000", "8", "600", "0", "0", "250",
                           std::to_string(10 << 20)});
         },
         true, 20, "its audio cost more than 2 CPU-seconds to decode"},
    };
    TempDir dir;
    const auto plain = dir / "plain.mp3";
    make_song(plain);
    const auto before = audio::decode_file(plain);
    ASSERT_TRUE(before) << before.error().message();
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The floor lowered to refuse quickly.
        const BudgetKept quick({.open_s = audio::song_open_cpu_limit_s,
                                .decode_ns_per_sample = c.ns_per_sample,
                                .decode_floor_s = 1});
        const auto path = dir / c.name;
        c.make(dir.path(), path);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        if (c.hole && static_cast<std::uint64_t>(info.st_blocks) * 512 >=
                          static_cast<std::uint64_t>(info.st_size)) {
            skipped.push_back(c.name);
            std::filesystem::remove(path);
            continue;
        }
        const auto refused = audio::decode_file(path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("cannot decode `{}`: {}", path.string(), c.detail));
        EXPECT_FALSE(refused.error().transient);
        // The helper that gave up is replaced.
        const auto after = audio::decode_file(plain);
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(after->samples, before->samples);
        std::filesystem::remove(path);
    }
    if (!skipped.empty()) {
        std::string names;
        for (const std::string& name : skipped) {
            names += (names.empty() ? "" : ", ") + name;
        }
        GTEST_SKIP() << "the file system here keeps no holes, for " << names;
    }
}

// Under a CPU limit of the user's own below the helper's budget, the song
// that used up the time is not blamed for it.
TEST(SongLimits, AHelperStoppedByTheUsersOwnCpuLimitSaysSo) {
    TempDir dir;
    const auto path = dir / "chapters.mkv";
    make_hostile({"chapters", path.string(), "120000"});
    const auto cli =
        run_process("/bin/sh", {"-c", "ulimit -t 2 && exec \"$0\" \"$@\"", TAVELARK_CLI_PATH,
                                "decode", path.string(), "--out", (dir / "out.wav").string()});
    EXPECT_EQ(cli.status, 1);
    EXPECT_EQ(cli.err, fmt::format("cannot decode `{}`: the song's helper process used up the 2 "
                                   "CPU-seconds this program may use\n",
                                   path.string()));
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
