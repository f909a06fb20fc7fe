/*
 * Checks read_tags against small audio files that ffmpeg generates on the spot, so no sample files
 * are needed. The tests build a file in a TempDir, read it back and compare the resulting Tags
 * with expected values. Between them they cover key mapping across containers, number parsing,
 * precedence when a file and its track both carry tags, and input that yields no tags. Tables of
 * cases drive most of the tests, with SCOPED_TRACE putting the current case into failure messages.
 */
#include "audio/tags.hpp"

#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tavelark::test {
namespace {

using audio::read_tags;
using audio::Tags;

// Writes a 0.1 second sine tone to path. Argument order matters because ffmpeg applies options to
// the next file named: metadata and codec options must follow the input and precede the output
// path. Each entry of tags is one whole "key=value" argument, so spaces in values need no quoting.
void make_tagged(const std::filesystem::path& path, const std::vector<std::string>& tags,
                 const std::vector<std::string>& codec = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "sine=d=0.1"};
    for (const auto& t : tags) {
        args.push_back("-metadata");
        args.push_back(t);
    }
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path.string());
    ffmpeg(args);
}

// Title, artist and lyricist are written as well, but none may leak into the checked fields:
// writers must hold just "Cy", and album_artist must be "The Band" rather than the artist's text.
TEST(ReadTags, MapsTheStandardKeysOfEachContainer) {
    const std::vector<std::string> written{
        "title=Ignored",
        "artist=Ignored too",
        "album= Night Drive ",
        "album_artist=The Band",
        "composer=Ann Lee",
        "date=2021-04-01",
        "genre=Synthwave",
        "publisher=Tape Label",
        "copyright=(c) 2021",
        "language=eng",
        "comment=mastered",
        "track=3/12",
        "disc=+2",
        "producer=Bo",
        "writer=Cy",
        "lyricist=Not a writer",
    };
    // Expected values are the parsed forms: the spaces around " Night Drive " are gone, "3/12"
    // gives track 3 and "+2" gives disc 2.
    Tags full;
    full.album = "Night Drive";
    full.album_artist = "The Band";
    full.composers = {"Ann Lee"};
    full.date = "2021-04-01";
    full.genre = "Synthwave";
    full.label = "Tape Label";
    full.rights = "(c) 2021";
    full.language = "eng";
    full.comment = "mastered";
    full.track_number = 3;
    full.disc_number = 2;
    full.producers = {"Bo"};
    full.writers = {"Cy"};
    // The MP4 item list has no label, language, producer or writer items;
    // its track's own language is "und", which is no tag.
    Tags mp4 = full;
    mp4.label.reset();
    mp4.language.reset();
    mp4.producers.clear();
    mp4.writers.clear();
    struct Case {
        std::string file;
        std::vector<std::string> codec;
        Tags want;
    };
    // An empty codec list leaves the choice to ffmpeg, which picks the encoder from the file
    // extension.
    const std::vector<Case> cases{
        {"id3.mp3", {"-c:a", "libmp3lame"}, full},
        {"vorbis.ogg", {"-c:a", "libvorbis"}, full},
        {"vorbis.flac", {}, full},
        {"items.m4a", {"-c:a", "aac"}, mp4},
        {"tags.mkv", {"-c:a", "flac"}, full},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        make_tagged(dir / c.file, written, c.codec);
        const Tags got = read_tags(dir / c.file);
        EXPECT_EQ(got.album, c.want.album);
        EXPECT_EQ(got.album_artist, c.want.album_artist);
        EXPECT_EQ(got.composers, c.want.composers);
        EXPECT_EQ(got.date, c.want.date);
        EXPECT_EQ(got.genre, c.want.genre);
        EXPECT_EQ(got.label, c.want.label);
        EXPECT_EQ(got.rights, c.want.rights);
        EXPECT_EQ(got.language, c.want.language);
        EXPECT_EQ(got.comment, c.want.comment);
        EXPECT_EQ(got.track_number, c.want.track_number);
        EXPECT_EQ(got.disc_number, c.want.disc_number);
        EXPECT_EQ(got.producers, c.want.producers);
        EXPECT_EQ(got.writers, c.want.writers);
    }
}

TEST(ReadTags, ReadsNumbersUpToTheFirstDashOrSlash) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> want;
    };
    // The cut comes before the parse: " 4 / 9" becomes " 4 " and then 4, while "-3" is cut at its
    // first character and leaves nothing to read. 4294967295 is the largest 32-bit unsigned value;
    // one more must give no number instead of wrapping to 0.
    const std::vector<Case> cases{
        {"3/12", 3},
        {"+7", 7},
        {"A1", std::nullopt},
        {" 4 / 9", 4},
        {"12-2", 12},
        {"+", std::nullopt},
        {"-3", std::nullopt},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every round writes to the same name, so this depends on ffmpeg replacing the existing
        // file.
        const auto path = dir / "n.flac";
        make_tagged(path, {"track=" + c.text, "disc=" + c.text});
        const Tags got = read_tags(path);
        EXPECT_EQ(got.track_number, c.want);
        EXPECT_EQ(got.disc_number, c.want);
    }
}

// Matroska keeps tags for the whole file and for the track: the file's come
// first and win; lists take each text once; a number the first log cannot
// give may still come from the second.
TEST(ReadTags, FirstValueWinsAndListsKeepEachTextOnce) {
    TempDir dir;
    const auto path = dir / "both.mkv";
    // Plain -metadata sets tags on the whole file, -metadata:s:a:0 on the first audio stream.
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "sine=d=0.1",
            "-metadata",
            "album=File Album",
            "-metadata",
            "composer=Ann",
            "-metadata",
            "track=A1",
            "-metadata:s:a:0",
            "album=Track Album",
            "-metadata:s:a:0",
            "composer=Ann",
            "-metadata:s:a:0",
            "COMPOSER-2=x",
            "-metadata:s:a:0",
            "producer=Bo",
            "-metadata:s:a:0",
            "track=5",
            "-c:a",
            "flac",
            path.string()});
    const Tags got = read_tags(path);
    EXPECT_EQ(got.album, "File Album");
    // COMPOSER-2 adds nothing here, so a key that merely starts with a known name does not count.
    EXPECT_EQ(got.composers, std::vector<std::string>{"Ann"});
    EXPECT_EQ(got.producers, std::vector<std::string>{"Bo"});
    // The file's "A1" gives no number and so does not block the track's 5.
    EXPECT_EQ(got.track_number, 5u);
}

TEST(ReadTags, GivesEmptyTagsForWhatCannotBeRead) {
    TempDir dir;
    write_file(dir / "noise.mp3", std::string(1000, '\x55'));
    // The bitexact flag keeps ffmpeg from writing its own encoder tag into the file.
    make_tagged(dir / "plain.wav", {}, {"-fflags", "+bitexact"});
    // A playlist saved as a song: the tags of the file it names are not read.
    make_tagged(dir / "named.flac", {"genre=Synthwave"});
    write_file(dir / "playlist.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.1,\n" +
                                         (dir / "named.flac").string() + "\n#EXT-X-ENDLIST\n");
    // Proves the named file really has a genre; otherwise the playlist case could pass without
    // showing anything.
    ASSERT_EQ(read_tags(dir / "named.flac").genre, "Synthwave");
    for (const char* name : {"missing.flac", "noise.mp3", "plain.wav", "playlist.mp3", ""}) {
        SCOPED_TRACE(name);
        // Comparing the whole struct catches any field that gets filled, and an exception from
        // read_tags would fail the test too.
        EXPECT_EQ(read_tags(dir / name), Tags{});
    }
}

} // namespace
} // namespace tavelark::test
