// Finding a song's audio from a song folder, a chart file or an audio path.

#include "audio/levelling.hpp"

#include "support/chart_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::audio::levelling {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Only the audio path varies between these charts, so a different result in the cases below comes
// from that path or from the file layout, not from another chart field.
std::string chart_naming(const std::string& audio) {
    return test::chart_json(
        {.artist = "A", .audio = audio, .bpm = "120.0", .offset_s = "0.0", .spaced = true});
}

TEST(LoudnessAudioOf, FindsTheAudioOfAFolderAChartOrAFile) {
    const TempDir dir;
    const fs::path song = dir / "song";
    write_file(song / "chart.json", chart_naming("audio/plain.ogg"));
    write_file(song / "chart.v2.json", chart_naming("v2.ogg"));
    const fs::path pointed = dir / "pointed";
    write_file(pointed / "chart.json", chart_naming("plain.ogg"));
    write_file(pointed / "chart.v2.json", chart_naming("win\\\\v2.ogg"));
    // The pointer picks `chart.v2.json` over the `chart.json` beside it. The audio path in that
    // chart is written with a backslash, which must come back as the separator in `win/v2.ogg`.
    write_file(pointed / "chart-active.json", R"({"active": "chart.v2.json"})");
    write_file(dir / "loose" / "Song.JSON", chart_naming("./loose.mp3"));

    struct Case {
        std::string name;
        fs::path target;
        fs::path want;
    };
    // A chart's audio resolves against the folder that holds the chart. The extension check
    // ignores case, otherwise `Song.JSON` would come back as if it were the audio itself. A path
    // that is neither folder nor chart is returned as given, so `absent.flac` succeeds without
    // existing. `.json` is all stem and no extension to the filesystem library, so it counts as
    // audio too.
    const std::vector<Case> cases{
        {"folder without pointer", song, song / "audio/plain.ogg"},
        {"folder with pointer", pointed, pointed / "win/v2.ogg"},
        {"chart file in capitals", dir / "loose" / "Song.JSON", dir / "loose" / "./loose.mp3"},
        {"audio file, unchecked", dir / "absent.flac", dir / "absent.flac"},
        {"name starting with a dot", dir / ".json", dir / ".json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = audio_of(c.target);
        ASSERT_TRUE(got.has_value()) << got.error();
        // Paths compare element by element, so the `.` in `loose/./loose.mp3` must survive; a
        // normalized result would not be equal.
        EXPECT_EQ(*got, c.want);
    }
}

TEST(LoudnessAudioOf, RefusesWhatDoesNotLeadToAnAudioFile) {
    const TempDir dir;
    // The folder does hold an audio file, yet it is refused: without `chart.json` nothing searches
    // the folder for audio.
    write_file(dir / "legacy" / "song.ogg", "x");
    // Version files alone do not make a song folder, even when pointed at.
    write_file(dir / "versions" / "chart.v1.json", chart_naming("a.ogg"));
    write_file(dir / "versions" / "chart-active.json", R"({"active": "chart.v1.json"})");
    write_file(dir / "escape" / "chart.json", chart_naming("../other/song.ogg"));
    write_file(dir / "absolute" / "chart.json", chart_naming("/etc/song.ogg"));
    write_file(dir / "colon" / "chart.json", chart_naming("c:song.ogg"));
    // Valid JSON without the fields a chart needs gets past reading and fails in the parser.
    write_file(dir / "broken" / "chart.json", R"({"format_version": 1})");
    // The byte 0xFF cannot occur in UTF-8, so this chart already fails while it is read.
    write_file(dir / "binary" / "chart.json", "{\"\xff\"}");

    const std::string legacy = "no `chart.json` \u2014 legacy layout, skipped";
    struct Case {
        std::string name;
        fs::path target;
        std::string want;
    };
    // A refused audio path is quoted as the chart wrote it, while a read failure quotes the file
    // that was tried, which for a folder is the chart inside it.
    const std::vector<Case> cases{
        {"legacy layout", dir / "legacy", legacy},
        {"only versions", dir / "versions", legacy},
        {"leaves the folder", dir / "escape",
         "audio path `../other/song.ogg` is not allowed: path must stay inside the chart "
         "directory"},
        {"absolute", dir / "absolute",
         "audio path `/etc/song.ogg` is not allowed: absolute paths are not allowed"},
        {"colon", dir / "colon",
         "audio path `c:song.ogg` is not allowed: `:` is not allowed in "
         "audio paths"},
        {"missing chart", dir / "none.json",
         "cannot read `" + (dir / "none.json").string() +
             "`: No such file or directory (os error 2)"},
        // A trailing separator does not turn a chart's name into an audio path.
        {"chart named with a trailing separator", (dir / "none.json").string() + "/",
         "cannot read `" + (dir / "none.json").string() +
             "/`: No such file or directory (os error 2)"},
        {"chart not UTF-8", dir / "binary",
         "cannot read `" + (dir / "binary" / "chart.json").string() +
             "`: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = audio_of(c.target);
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error(), c.want);
    }
    // Not a chart: the parser's own message, position included.
    const auto broken = audio_of(dir / "broken");
    ASSERT_FALSE(broken.has_value());
    // Only the fixed parts of the message are matched, which leaves open the field reported first
    // and its column.
    EXPECT_TRUE(broken.error().starts_with("missing field `")) << broken.error();
    EXPECT_NE(broken.error().find(" at line 1 column "), std::string::npos) << broken.error();
}

} // namespace
} // namespace tavelark::audio::levelling
