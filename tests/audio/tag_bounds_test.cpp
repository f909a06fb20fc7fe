#include "audio/tag_bounds.hpp"

#include "audio/decode.hpp"
#include "audio/tag_block_reader.hpp"
#include "audio/tags.hpp"
#include "core/fs.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::test {
namespace {

using audio::decode_file;
using audio::read_tags;

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF),
            static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 24 & 0xFF)};
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
            static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string syncsafe(std::uint32_t v) {
    return {static_cast<char>(v >> 21 & 0x7F), static_cast<char>(v >> 14 & 0x7F),
            static_cast<char>(v >> 7 & 0x7F), static_cast<char>(v & 0x7F)};
}

// ---------------------------------------------------------------------------
// FLAC

struct FlacBlock {
    std::uint8_t type;
    std::string body;
};

/// A Vorbis comment list of `comments`.
std::string vorbis(const std::vector<std::string>& comments) {
    std::string out = le32(4) + "test" + le32(static_cast<std::uint32_t>(comments.size()));
    for (const auto& c : comments) {
        out += le32(static_cast<std::uint32_t>(c.size())) + c;
    }
    return out;
}

/// A FLAC picture block's body holding `bytes` bytes of picture.
std::string picture(std::size_t bytes) {
    return be32(3) + be32(9) + "image/png" + be32(0) + be32(1) + be32(1) + be32(24) + be32(0) +
           be32(static_cast<std::uint32_t>(bytes)) + std::string(bytes, '\x7F');
}

/// The frames of a short FLAC made by ffmpeg, and its STREAMINFO block.
struct PlainFlac {
    std::string streaminfo;
    std::string frames;
};

PlainFlac plain_flac(const std::filesystem::path& dir) {
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-ar", "8000", (dir / "plain.flac").string()});
    const std::string bytes = read_file(dir / "plain.flac");
    std::size_t at = 4;
    PlainFlac out;
    for (;;) {
        const auto header = static_cast<std::uint8_t>(bytes[at]);
        const std::size_t length = static_cast<std::uint8_t>(bytes[at + 1]) << 16 |
                                   static_cast<std::uint8_t>(bytes[at + 2]) << 8 |
                                   static_cast<std::uint8_t>(bytes[at + 3]);
        if ((header & 0x7F) == 0) {
            out.streaminfo = bytes.substr(at + 4, length);
        }
        at += 4 + length;
        if ((header & 0x80) != 0) {
            break;
        }
    }
    out.frames = bytes.substr(at);
    return out;
}

/// "fLaC", STREAMINFO, `blocks`, then the frames; `offsets` gets each of
/// `blocks`' header offsets.
std::string flac_file(const PlainFlac& plain, const std::vector<FlacBlock>& blocks,
                      std::vector<std::uint64_t>& offsets) {
    std::string out = "fLaC";
    std::vector<FlacBlock> all{{0, plain.streaminfo}};
    all.insert(all.end(), blocks.begin(), blocks.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) {
            offsets.push_back(out.size());
        }
        const auto length = static_cast<std::uint32_t>(all[i].body.size());
        out += static_cast<char>(all[i].type | (i + 1 == all.size() ? 0x80 : 0));
        out += be32(length).substr(1);
        out += all[i].body;
    }
    return out + plain.frames;
}

std::vector<std::string> many(const std::string& key, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(fmt::format("{}{}=v", key, i));
    }
    return out;
}

audio::TagBounds measure(const std::filesystem::path& path) {
    auto file = core::FileDescriptor::open(path, O_RDONLY);
    EXPECT_TRUE(file);
    return audio::measure_tags(*file, std::filesystem::file_size(path));
}

// A block past its bound is shown as padding of its own length, its
// last-block flag kept: its tags are gone, the blocks before it are read,
// and the audio decodes as without it.
TEST(TagBounds, ShowsFlacBlocksPastTheirBoundsAsPadding) {
    TempDir dir;
    const PlainFlac plain = plain_flac(dir.path());
    const auto want = decode_file(dir / "plain.flac");
    ASSERT_TRUE(want) << want.error().message();

    const FlacBlock kept{4, vorbis({"ALBUM=Kept"})};
    auto crowded = many("KEY", audio::tag_entry_limit);
    crowded.push_back("GENRE=Junk");
    // Few entries, but a key met again has its value appended to the text
    // so far: nine values of 1.8 MiB cost FFmpeg 81 MiB of copying.
    std::vector<std::string> repeated(9, "GENRE=" + std::string(std::size_t{1800} << 10, 'j'));
    // Each picture a stream: past 1000, FFmpeg would refuse the file.
    std::vector<FlacBlock> pictures{kept};
    pictures.insert(pictures.end(), 1001, FlacBlock{6, picture(16)});
    std::vector<std::size_t> extra_pictures;
    for (std::size_t i = audio::tag_picture_limit + 1; i < pictures.size(); ++i) {
        extra_pictures.push_back(i);
    }

    struct Case {
        std::string name;
        std::vector<FlacBlock> blocks;
        std::vector<std::size_t> set_aside; // indexes into blocks
        std::optional<std::string> genre;
    };
    const std::vector<Case> cases{
        {"within", {kept, {4, vorbis({"GENRE=Kept"})}}, {}, "Kept"},
        {"entries", {kept, {4, vorbis(crowded)}}, {1}, {}},
        {"entries-not-last", {kept, {4, vorbis(crowded)}, {1, std::string(8, '\0')}}, {1}, {}},
        {"appended", {kept, {4, vorbis(repeated)}}, {1}, {}},
        {"pictures", pictures, extra_pictures, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".flac");
        std::vector<std::uint64_t> offsets;
        const std::string bytes = flac_file(plain, c.blocks, offsets);
        write_file(path, bytes);

        const auto bounds = measure(path);
        ASSERT_EQ(bounds.patches.size(), c.set_aside.size());
        for (std::size_t i = 0; i < c.set_aside.size(); ++i) {
            const std::uint64_t at = offsets[c.set_aside[i]];
            EXPECT_EQ(bounds.patches[i].offset, at);
            const auto was = static_cast<std::uint8_t>(bytes[at]);
            EXPECT_EQ(bounds.patches[i].bytes,
                      std::vector<std::uint8_t>{static_cast<std::uint8_t>((was & 0x80) | 1)});
        }
        EXPECT_EQ(bounds.tags_end, bytes.size() - plain.frames.size());

        const auto tags = read_tags(path);
        EXPECT_EQ(tags.album, "Kept");
        EXPECT_EQ(tags.genre, c.genre);
        const auto audio = decode_file(path);
        ASSERT_TRUE(audio) << audio.error().message();
        EXPECT_EQ(audio->samples, want->samples);
    }
}

// ---------------------------------------------------------------------------
// ID3v2

std::string frame24(const std::string& id, const std::string& data, std::uint16_t flags = 0) {
    return id + syncsafe(static_cast<std::uint32_t>(data.size())) + static_cast<char>(flags >> 8) +
           static_cast<char>(flags & 0xFF) + data;
}

std::string frame23(const std::string& id, const std::string& data) {
    return id + be32(static_cast<std::uint32_t>(data.size())) + std::string(2, '\0') + data;
}

std::string tag(std::uint8_t version, const std::vector<std::string>& frames,
                std::uint8_t flags = 0) {
    std::string body;
    for (const auto& f : frames) {
        body += f;
    }
    std::string out = std::string("ID3") + static_cast<char>(version) + '\0' +
                      static_cast<char>(flags) + syncsafe(static_cast<std::uint32_t>(body.size())) +
                      body;
    if ((flags & 0x10) != 0) {
        out += std::string("3DI") + static_cast<char>(version) + '\0' + static_cast<char>(flags) +
               syncsafe(static_cast<std::uint32_t>(body.size()));
    }
    return out;
}

std::string text_frame(std::uint8_t version, const std::string& id, const std::string& text) {
    return version == 4 ? frame24(id, '\3' + text) : frame23(id, '\0' + text);
}

std::vector<std::string> txxx(std::uint8_t version, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(text_frame(version, "TXXX", fmt::format("K{}", i) + '\0' + "v"));
    }
    return out;
}

// A tag past its bound is shown in a version FFmpeg skips, its length
// kept: the tags before it are read, its own are not, and the audio that
// follows decodes as without it, MP3 and FLAC alike.
TEST(TagBounds, SkipsId3v2TagsPastTheirBounds) {
    TempDir dir;
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-ar", "8000", "-c:a", "libmp3lame",
            "-id3v2_version", "0", (dir / "plain.mp3").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-ar", "8000", (dir / "plain.flac").string()});

    const std::string kept = tag(3, {text_frame(3, "TALB", "Kept")});
    auto crowded4 = txxx(4, audio::tag_entry_limit);
    crowded4.push_back(text_frame(4, "TCON", "Junk"));
    auto crowded3 = txxx(3, audio::tag_entry_limit);
    crowded3.push_back(text_frame(3, "TCON", "Junk"));
    // A picture stated to inflate past the byte bound (the data length
    // before compressed data, as FFmpeg reads it: 32 bits).
    const std::string inflating =
        frame24("APIC", be32((std::uint32_t{65} << 20) + 14) + std::string(64, '\x78'), 0x0009);
    const std::string genre = text_frame(4, "TCON", "Junk");

    struct Case {
        std::string name;
        std::string audio;  // "mp3" or "flac"
        std::string second; // the tag after `kept`
        bool set_aside;
    };
    const std::vector<Case> cases{
        {"within", "mp3", tag(4, {genre}), false},
        {"frames-v4", "mp3", tag(4, crowded4), true},
        {"frames-v3", "mp3", tag(3, crowded3), true},
        {"inflating", "mp3", tag(4, {genre, inflating}), true},
        {"before-flac", "flac", tag(4, crowded4), true},
        {"footer-before-flac", "flac", tag(4, crowded4, 0x10), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = dir / ("plain." + c.audio);
        const auto want = decode_file(plain);
        ASSERT_TRUE(want) << want.error().message();
        const auto path = dir / (c.name + "." + c.audio);
        // Before FLAC a single tag: FFmpeg recognises the container past the
        // first tag only, and prefers FLAC's own tags to any ID3 ones.
        const bool mp3 = c.audio == "mp3";
        const std::string first = mp3 ? kept : "";
        write_file(path, first + c.second + read_file(plain));

        const auto bounds = measure(path);
        if (c.set_aside) {
            ASSERT_EQ(bounds.patches.size(), 1u);
            EXPECT_EQ(bounds.patches[0].offset, first.size() + 3);
            EXPECT_EQ(bounds.patches[0].bytes[0], 0x7F);
        } else {
            EXPECT_TRUE(bounds.patches.empty());
        }
        if (mp3) {
            EXPECT_EQ(bounds.tags_end, kept.size() + c.second.size());
        }

        const auto tags = read_tags(path);
        EXPECT_EQ(tags.album, mp3 ? std::optional<std::string>("Kept") : std::nullopt);
        EXPECT_EQ(tags.genre,
                  c.set_aside ? std::optional<std::string>{} : std::optional<std::string>("Junk"));
        const auto audio = decode_file(path);
        ASSERT_TRUE(audio) << audio.error().message();
        EXPECT_EQ(audio->samples, want->samples);
    }
}

// A WAVE file's INFO list, cue points and ID3v2 chunk past their bounds are
// shown as JUNK chunks of their own length, whether before or after the
// audio: the demuxer steps over them, and the audio decodes as without them.
TEST(TagBounds, ShowsWaveTagChunksPastTheirBoundsAsJunk) {
    TempDir dir;
    const auto plain = dir / "plain.wav";
    ffmpeg(
        {"-f", "lavfi", "-i", "sine=d=0.5", "-ar", "8000", "-fflags", "+bitexact", plain.string()});
    const std::string bytes = read_file(plain);
    // RF64 keeps the audio's length in a chunk of its own: what follows
    // the audio is found through it.
    const auto long_form = dir / "long-form.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-ar", "8000", "-fflags", "+bitexact", "-rf64",
            "always", long_form.string()});
    const std::string rf64 = read_file(long_form);
    const std::size_t data_at = bytes.find("data");
    ASSERT_NE(data_at, std::string::npos);
    const auto want = decode_file(plain);
    ASSERT_TRUE(want) << want.error().message();

    const auto chunk = [](const std::string& id, const std::string& body) {
        return id + le32(static_cast<std::uint32_t>(body.size())) + body +
               (body.size() % 2 == 1 ? std::string(1, '\0') : std::string());
    };
    const auto info = [&](std::size_t count) {
        std::string entries;
        for (std::size_t i = 0; i < count; ++i) {
            entries += chunk(fmt::format("I{:03}", i % 1000), "v");
        }
        return chunk("LIST", "INFO" + entries);
    };
    const auto cue = [&](std::uint32_t count) {
        return chunk("cue ", le32(count) + std::string(std::size_t{count} * 24, '\0'));
    };
    const std::size_t over = audio::tag_entry_limit + 1;
    struct Case {
        std::string name;
        std::string chunk;
        bool before_audio;
        bool set_aside;
        bool long_form = false;
    };
    const std::vector<Case> cases{
        {"info-within", info(3), true, false},
        {"info-over", info(over), true, true},
        {"info-over-after-audio", info(over), false, true},
        {"cue-within", cue(3), true, false},
        {"cue-over", cue(static_cast<std::uint32_t>(over)), true, true},
        {"id3-within", chunk("id3 ", tag(4, txxx(4, 3))), true, false},
        {"id3-over", chunk("id3 ", tag(4, txxx(4, over))), true, true},
        {"id3-over-after-audio", chunk("ID3 ", tag(4, txxx(4, over))), false, true},
        {"info-over-after-rf64-audio", info(over), false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& base = c.long_form ? rf64 : bytes;
        std::string file = c.before_audio ? base.substr(0, data_at) + c.chunk + base.substr(data_at)
                                          : base + c.chunk;
        if (!c.long_form) {
            file.replace(4, 4, le32(static_cast<std::uint32_t>(file.size() - 8)));
        }
        const auto path = dir / (c.name + ".wav");
        write_file(path, file);

        const auto bounds = measure(path);
        if (c.set_aside) {
            const std::size_t at = c.before_audio ? data_at : base.size();
            ASSERT_EQ(bounds.patches.size(), 1u);
            EXPECT_EQ(bounds.patches[0].offset, at);
            EXPECT_EQ(std::string(bounds.patches[0].bytes.begin(), bounds.patches[0].bytes.end()),
                      "JUNK");
        } else {
            EXPECT_TRUE(bounds.patches.empty());
        }
        const auto audio = decode_file(path);
        ASSERT_TRUE(audio) << audio.error().message();
        EXPECT_EQ(audio->samples, want->samples);
    }
}

// ---------------------------------------------------------------------------
// No audio past the tags

// A file with nothing but zeros past its tags is refused once the reader
// has searched 16 MiB of them, not scanned to its end.
TEST(TagBounds, RefusesAFileWithNoAudioPastItsTags) {
    TempDir dir;
    const std::string tagged = tag(4, {text_frame(4, "TALB", "Kept")});
    for (const std::string name : {"zeros.mp3", "tagged-zeros.mp3"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        write_file(path, name == "zeros.mp3" ? std::string() : tagged);
        std::filesystem::resize_file(path, std::uint64_t{64} << 20);
        const auto audio = decode_file(path);
        ASSERT_FALSE(audio);
        EXPECT_EQ(audio.error().message(),
                  fmt::format("cannot decode `{}`: damaged audio data (no audio frame in the 16 "
                              "MiB after its tags)",
                              path.string()));
    }
}

// ---------------------------------------------------------------------------
// APE tags at the end of an MP3

/// An APEv2 tag's header or footer.
std::string ape_frame(std::uint32_t tag_bytes, std::uint32_t items, std::uint32_t flags) {
    return "APETAGEX" + le32(2000) + le32(tag_bytes) + le32(items) + le32(flags) +
           std::string(8, '\0');
}

/// Text items of an APEv2 tag.
std::string ape_items(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [key, value] : items) {
        out += le32(static_cast<std::uint32_t>(value.size())) + le32(0) + key + '\0' + value;
    }
    return out;
}

// Only a whole tag at the end of an MP3 is set aside; any other bytes that
// end in a footer stay audio, whatever size the footer claims.
TEST(TagBounds, SetsAsideOnlyAWholeApeTagAtTheEnd) {
    TempDir dir;
    const auto plain = dir / "plain.mp3";
    ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=5", "-c:a", "libmp3lame", "-b:a", "128k",
            plain.string()});
    const std::string mp3 = read_file(plain);
    const auto mp3_bytes = static_cast<std::uint32_t>(mp3.size());
    const std::string items = ape_items({{"Title", "A song"}, {"Artist", "A band"}});
    const auto tag_bytes = static_cast<std::uint32_t>(items.size() + 32);
    const std::string id3v1 = "TAG" + std::string(125, ' ');
    constexpr std::uint32_t has_header = 0x80000000u;
    constexpr std::uint32_t is_header = 0x20000000u;
    const std::string header = ape_frame(tag_bytes, 2, has_header | is_header);
    // Claims 90 % of the file, as a tag of no header.
    const std::string fake = ape_frame(mp3_bytes / 10 * 9, 3, 0);

    struct Case {
        std::string name;
        std::string tail;
        bool set_aside;
    };
    const std::vector<Case> cases{
        {"a footer over the audio", fake, false},
        {"a footer over the audio, before an ID3v1 tag", fake + id3v1, false},
        {"a tag without a header", items + ape_frame(tag_bytes, 2, 0), true},
        {"a tag with its header", header + items + ape_frame(tag_bytes, 2, has_header), true},
        {"a tag without a header, before an ID3v1 tag", items + ape_frame(tag_bytes, 2, 0) + id3v1,
         true},
        {"a tag with its header, before an ID3v1 tag",
         header + items + ape_frame(tag_bytes, 2, has_header) + id3v1, true},
        {"a footer whose header is not there", items + ape_frame(tag_bytes, 2, has_header), false},
        {"a footer counting more items than it holds", items + ape_frame(tag_bytes, 3, 0), false},
        {"a footer counting fewer items than it holds", items + ape_frame(tag_bytes, 1, 0), false},
    };
    const auto want = decode_file(plain);
    ASSERT_TRUE(want) << want.error().message();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto song = dir / "song.mp3";
        write_file(song, mp3 + c.tail);
        const audio::TagBounds bounds = measure(song);
        EXPECT_EQ(bounds.audio_end, c.set_aside ? mp3.size() : mp3.size() + c.tail.size());
        const auto got = decode_file(song);
        ASSERT_TRUE(got) << got.error().message();
        if (c.set_aside) {
            EXPECT_EQ(got->samples, want->samples);
        } else {
            // No audio is lost; the decoder makes what it can of the rest.
            ASSERT_GE(got->samples.size(), want->samples.size());
            EXPECT_TRUE(
                std::equal(want->samples.begin(), want->samples.end(), got->samples.begin()));
        }
    }
}

} // namespace
} // namespace tavelark::test

// The containers whose own tag blocks are measured by a walk of their
// structure: Ogg, Matroska and WebM, MP4.

namespace tavelark::audio {
namespace {

using test::TempDir;

using Measurer =
    std::function<TagBounds(const core::FileDescriptor&, std::uint64_t, std::uint64_t)>;

TagBounds measure(const std::filesystem::path& path, const Measurer& measurer) {
    auto file = core::FileDescriptor::open(path, O_RDONLY);
    EXPECT_TRUE(file.has_value());
    if (!file) {
        return {};
    }
    return measurer(*file, 0, std::filesystem::file_size(path));
}

/// The bytes FFmpeg is shown: `bytes` with the patches laid over them, each
/// checked to lie inside the file, in order and apart from the others.
std::string overlaid(std::string bytes, const TagBounds& bounds) {
    std::uint64_t free_from = 0;
    for (const BytePatch& patch : bounds.patches) {
        EXPECT_GE(patch.offset, free_from) << "patches out of order or overlapping";
        EXPECT_LE(patch.offset + patch.bytes.size(), bytes.size()) << "a patch past the end";
        if (patch.offset < free_from || patch.offset + patch.bytes.size() > bytes.size()) {
            return bytes;
        }
        std::ranges::copy(patch.bytes, bytes.begin() + static_cast<std::ptrdiff_t>(patch.offset));
        free_from = patch.offset + patch.bytes.size();
    }
    return bytes;
}

/// ffmpeg's arguments for one second of a tone tagged with a genre and
/// `extra` further keys of their own.
std::vector<std::string> tagged_tone(std::uint64_t extra, const std::vector<std::string>& codec) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-metadata", "genre=Rock"});
    for (std::uint64_t i = 0; i < extra; ++i) {
        args.insert(args.end(), {"-metadata", "key" + std::to_string(i) + "=value"});
    }
    return args;
}

struct Container {
    const char* name;
    const char* file;
    std::vector<std::string> codec;
    Measurer measurer;
    /// The extra keys go into an item list of their own after the file's,
    /// as "----" items: the genre stays in the file's own list.
    bool own_item_list = false;
};

std::vector<Container> containers() {
    return {
        {"Ogg Vorbis", "song.ogg", {"-c:a", "libvorbis"}, measure_ogg},
        {"Ogg Opus", "song.opus", {"-c:a", "libopus"}, measure_ogg},
        {"FLAC in Ogg", "song.oga", {"-c:a", "flac", "-f", "ogg"}, measure_ogg},
        {"Matroska", "song.mka", {"-c:a", "flac"}, measure_matroska},
        {"WebM", "song.webm", {"-c:a", "libopus"}, measure_matroska},
        {"M4A", "song.m4a", {"-c:a", "aac", "-movflags", "use_metadata_tags"}, measure_mp4},
        {"M4A, iTunes items", "song.m4a", {"-c:a", "aac"}, measure_mp4, true},
    };
}

TEST(TagBounds, SetsAsideTagsPastTheBoundAndKeepsTheAudio) {
    struct Size {
        const char* name;
        std::uint64_t extra;
        bool set_aside;
    };
    const std::vector<Size> sizes{
        {"a song's tags", 40, false},
        {"past the bound", tag_entry_limit + 60, true},
    };
    for (const Container& container : containers()) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(container.name) + ", " + size.name);
            TempDir dir;
            const auto song = dir / container.file;
            std::vector<std::string> args =
                tagged_tone(container.own_item_list ? 0 : size.extra, container.codec);
            args.push_back(song.string());
            test::ffmpeg(args);
            if (container.own_item_list) {
                std::string items;
                const std::string zero4(4, '\0');
                for (std::uint64_t i = 0; i < size.extra; ++i) {
                    items += test::mp4_box(
                        "----",
                        test::mp4_box("mean", zero4 + "com.apple.iTunes") +
                            test::mp4_box("name", zero4 + "key" + std::to_string(i)) +
                            test::mp4_box("data", std::string("\0\0\0\1", 4) + zero4 + "value"));
                }
                const std::string hdlr =
                    test::mp4_box("hdlr", zero4 + zero4 + "mdirappl" + std::string(9, '\0'));
                test::patch_m4a(
                    song,
                    test::mp4_box(
                        "udta", test::mp4_box("meta", zero4 + hdlr + test::mp4_box("ilst", items))),
                    false);
            }
            const TagBounds bounds = measure(song, container.measurer);
            EXPECT_EQ(!bounds.patches.empty(), size.set_aside);

            const auto shown = dir / (std::string("shown.") + song.extension().string().substr(1));
            test::write_file(shown, overlaid(test::read_file(song), bounds));
            const auto want = decode_file(song);
            const auto got = decode_file(shown);
            ASSERT_TRUE(want.has_value());
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_FALSE(got->samples.empty());
            EXPECT_EQ(got->samples, want->samples);
            // A block within the bounds reaches FFmpeg as it is.
            EXPECT_EQ(read_tags(shown).genre, size.set_aside && !container.own_item_list
                                                  ? std::nullopt
                                                  : read_tags(song).genre);
        }
    }
}

TEST(TagBounds, SetsAsideMatroskaAttachmentsPastTheBound) {
    // Each attachment becomes a stream that FFmpeg holds whole in memory:
    // a song's cover pictures stay, a file of more than 64 does not.
    struct Case {
        int attachments;
        bool set_aside;
    };
    for (const Case& c : {Case{3, false}, Case{65, true}}) {
        SCOPED_TRACE(c.attachments);
        TempDir dir;
        test::write_file(dir / "cover.jpg", std::string(2000, 'c'));
        std::vector<std::string> args{"-f",   "lavfi", "-i", "sine=frequency=440:duration=1",
                                      "-c:a", "flac"};
        for (int i = 0; i < c.attachments; ++i) {
            args.insert(args.end(), {"-attach", (dir / "cover.jpg").string()});
        }
        const auto song = dir / "song.mka";
        args.insert(args.end(), {"-metadata:s:t", "mimetype=image/jpeg", song.string()});
        test::ffmpeg(args);

        const TagBounds bounds = measure(song, measure_matroska);
        EXPECT_EQ(!bounds.patches.empty(), c.set_aside);
        const auto shown = dir / "shown.mka";
        test::write_file(shown, overlaid(test::read_file(song), bounds));
        const auto want = decode_file(song);
        const auto got = decode_file(shown);
        ASSERT_TRUE(want.has_value());
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->samples, want->samples);
    }
}

TEST(TagBounds, ReadsAnM4aMovieWithACoverLargerThanTheSearchForAudio) {
    // The movie box is read before any audio, wherever it lies: a cover
    // picture of 17 MiB within it is no search through 16 MiB without audio.
    TempDir dir;
    const auto song = dir / "song.m4a";
    test::ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", song.string()});
    const auto want = decode_file(song);
    ASSERT_TRUE(want.has_value());
    const std::string zero4(4, '\0');
    const std::string cover =
        test::mp4_box("covr", test::mp4_box("data", std::string("\0\0\0\x0D", 4) + zero4 +
                                                        std::string(17 << 20, '\xFF')));
    const std::string hdlr =
        test::mp4_box("hdlr", zero4 + zero4 + "mdirappl" + std::string(9, '\0'));
    test::patch_m4a(
        song,
        test::mp4_box("udta", test::mp4_box("meta", zero4 + hdlr + test::mp4_box("ilst", cover))),
        false);
    EXPECT_TRUE(measure(song, measure_mp4).patches.empty());
    const auto got = decode_file(song);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The priming reader does not read a movie box this large: its 1024
    // frames of priming may stay.
    EXPECT_NEAR(static_cast<double>(got->samples.size()), static_cast<double>(want->samples.size()),
                1024.0);
}

// Ogg's CRC-32 of a page, with its own field as zeros.
std::uint32_t ogg_crc(const std::string& page) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(i >= 22 && i < 26 ? 0 : page[i]);
        crc ^= std::uint32_t{byte} << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
        }
    }
    return crc;
}

std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(v >> (8 * i));
    }
    return out;
}

/// One Ogg page of `serial` holding `body`, whose lacing is `lacing`.
std::string ogg_page(std::uint8_t flags, std::uint32_t serial, std::uint32_t sequence,
                     const std::string& lacing, const std::string& body) {
    std::string page = "OggS";
    page += '\0';
    page += static_cast<char>(flags);
    page += std::string(8, '\0'); // granule position: 0 in header pages
    page += le32(serial) + le32(sequence) + le32(0);
    page += static_cast<char>(lacing.size());
    page += lacing + body;
    const std::string crc = le32(ogg_crc(page));
    page.replace(22, 4, crc);
    return page;
}

/// Rewrites the Ogg Vorbis file `bytes` of one stream: its vendor string
/// `vendor_length` bytes long, and every header packet but the first laid
/// out one segment to a page, so that the comment count can straddle two
/// pages. The audio pages stay as they are.
std::string repaged_vorbis(const std::string& bytes, std::size_t vendor_length) {
    std::vector<std::string> packets;
    std::string packet;
    std::size_t at = 0;
    std::uint32_t serial = 0;
    while (packets.size() < 3) {
        const auto segments = static_cast<std::uint8_t>(bytes.at(at + 26));
        serial = tag_blocks::le32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at + 14));
        std::size_t body = at + 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            const auto lace = static_cast<std::uint8_t>(bytes[at + 27 + i]);
            packet += bytes.substr(body, lace);
            body += lace;
            if (lace < 255) {
                packets.push_back(std::move(packet));
                packet.clear();
            }
        }
        at = body;
    }
    EXPECT_TRUE(packet.empty()) << "the headers end inside a page";
    const std::uint32_t old_vendor =
        tag_blocks::le32(reinterpret_cast<const std::uint8_t*>(packets[1].data() + 7));
    packets[1].replace(7, 4 + old_vendor,
                       le32(static_cast<std::uint32_t>(vendor_length)) +
                           std::string(vendor_length, 'v'));
    std::string out = ogg_page(0x02, serial, 0, std::string(1, static_cast<char>(30)), packets[0]);
    std::uint32_t sequence = 1;
    for (std::size_t p = 1; p < packets.size(); ++p) {
        for (std::size_t from = 0;; from += 255) {
            const std::size_t lace = std::min<std::size_t>(255, packets[p].size() - from);
            out += ogg_page(from == 0 ? 0x00 : 0x01, serial, sequence++,
                            std::string(1, static_cast<char>(lace)), packets[p].substr(from, lace));
            if (lace < 255) {
                break;
            }
        }
    }
    return out + bytes.substr(at);
}

TEST(TagBounds, SetsAsideACommentCountAcrossTwoOggPages) {
    // Page bodies of 255 bytes: the count of a comment packet with a vendor
    // string of 242 bytes lies at bytes 253 to 256, on two pages; of one
    // with 8 bytes on one.
    for (const std::size_t vendor_length : {std::size_t{242}, std::size_t{8}}) {
        SCOPED_TRACE(vendor_length);
        TempDir dir;
        std::vector<std::string> args = tagged_tone(tag_entry_limit + 60, {"-c:a", "libvorbis"});
        args.push_back((dir / "song.ogg").string());
        test::ffmpeg(args);
        const auto song = dir / "repaged.ogg";
        test::write_file(song, repaged_vorbis(test::read_file(dir / "song.ogg"), vendor_length));
        ASSERT_TRUE(decode_file(song).has_value());

        const TagBounds bounds = measure(song, measure_ogg);
        EXPECT_EQ(bounds.patches.size(), vendor_length == 242 ? 2U : 1U);
        const auto shown = dir / "shown.ogg";
        test::write_file(shown, overlaid(test::read_file(song), bounds));
        const auto want = decode_file(song);
        const auto got = decode_file(shown);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->samples, want->samples);
        EXPECT_EQ(read_tags(shown).genre, std::nullopt);
    }
}

TEST(TagBounds, LeavesDamagedFilesToTheDemuxerAndNeverReachesPastTheEnd) {
    for (const Container& container : containers()) {
        SCOPED_TRACE(container.name);
        TempDir dir;
        const auto song = dir / container.file;
        if (container.own_item_list) {
            continue;
        }
        std::vector<std::string> args = tagged_tone(tag_entry_limit + 60, container.codec);
        args.push_back(song.string());
        test::ffmpeg(args);
        const std::string whole = test::read_file(song);
        ASSERT_FALSE(measure(song, container.measurer).patches.empty());

        // Cut short anywhere, the file is measured within what is left.
        const auto cut = dir / "cut";
        for (std::size_t step = 0; step < 64; ++step) {
            const std::size_t length = whole.size() * step / 64 + step;
            SCOPED_TRACE(length);
            test::write_file(cut, whole.substr(0, length));
            static_cast<void>(overlaid(whole.substr(0, length), measure(cut, container.measurer)));
        }
    }
}

TEST(TagBounds, LeavesAnOggCommentPageWithAFailingCrcAlone) {
    // FFmpeg skips such a page; a CRC made good again would show it one it
    // never reads.
    TempDir dir;
    const auto song = dir / "song.ogg";
    std::vector<std::string> args = tagged_tone(tag_entry_limit + 60, {"-c:a", "libvorbis"});
    args.push_back(song.string());
    test::ffmpeg(args);
    std::string bytes = test::read_file(song);
    const std::size_t second_page = bytes.find("OggS", 4);
    ASSERT_NE(second_page, std::string::npos);
    ASSERT_EQ(measure(song, measure_ogg).patches.size(), 1U);
    bytes[second_page + 27 + static_cast<std::uint8_t>(bytes[second_page + 26]) + 40] ^= 0x20;
    test::write_file(song, bytes);
    EXPECT_TRUE(measure(song, measure_ogg).patches.empty());
}

} // namespace
} // namespace tavelark::audio
