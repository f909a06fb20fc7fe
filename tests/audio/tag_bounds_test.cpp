#include "audio/tag_bounds.hpp"

#include "audio/decode.hpp"
#include "audio/tags.hpp"
#include "core/fs.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string>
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

} // namespace
} // namespace tavelark::test
