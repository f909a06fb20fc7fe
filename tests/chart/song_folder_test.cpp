// A song folder: its listing, its active chart, that chart read, and the
// song's audio found from a folder, a chart file or an audio path.

#include "chart/song_folder.hpp"

#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "support/chart_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The audio name is the part the tests vary: it shows which chart file was read and drives the
// path checks. The other values are fixed and valid.
std::string chart_naming(const std::string& audio) {
    return test::chart_json(
        {.artist = "A", .audio = audio, .bpm = "120.0", .offset_s = "0.0", .spaced = true});
}

// Directory iteration gives no fixed order, so the names are sorted before they are compared. A
// failed listing is recorded and yields an empty list, which lets the caller carry on.
std::vector<std::string> sorted_names(const fs::path& folder) {
    auto names = entry_names(folder);
    EXPECT_TRUE(names.has_value());
    std::vector<std::string> sorted = names.value_or(std::vector<std::string>{});
    std::ranges::sort(sorted);
    return sorted;
}

TEST(ChartFolder, IsTheParentOfAnythingButAnEmptyPathOrARoot) {
    struct Case {
        fs::path chart;
        std::optional<fs::path> want;
    };
    // A bare file name has an empty parent, which is a present value and not the same as nullopt.
    // The root needs its own rule, because std::filesystem gives "/" as the parent of "/".
    const std::vector<Case> cases{
        {"song/chart.json", fs::path("song")},
        {"chart.json", fs::path()},
        {"/songs/a/chart.v2.json", fs::path("/songs/a")},
        {"", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chart.string());
        EXPECT_EQ(chart_folder(c.chart), c.want);
    }
}

TEST(EntryNames, ListsEveryEntryAndRefusesAFolderThatIsNotThere) {
    const TempDir dir;
    write_file(dir / "song" / "chart.json", "{}");
    write_file(dir / "song" / ".hidden", "");
    fs::create_directory(dir / "song" / "stems");
    // The result holds bare names, not paths, and includes hidden files and subfolders. Picking
    // out the charts is left to those who use the list.
    EXPECT_EQ(sorted_names(dir / "song"),
              (std::vector<std::string>{".hidden", "chart.json", "stems"}));

    const auto missing = entry_names(dir / "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, SongFolderError::Kind::List);
    // The wording and number are those Linux gives for ENOENT, so the message check is tied to
    // that platform.
    EXPECT_EQ(missing.error().message(), "cannot list `" + (dir / "nope").string() +
                                             "`: No such file or directory (os error 2)");

    // A file is no folder, whoever asks.
    const auto file = entry_names(dir / "song" / "chart.json");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind, SongFolderError::Kind::List);
    EXPECT_EQ(file.error().message(), "cannot list `" + (dir / "song" / "chart.json").string() +
                                          "`: Not a directory (os error 20)");
}

// The pointer is read through links, and only as UTF-8 text: a pointer that
// would name a version but is not UTF-8 counts as none.
TEST(ActiveChart, FollowsALinkedPointerAndIgnoresOneThatIsNotUtf8) {
    const TempDir dir;
    const std::vector<std::string> charts{"chart.json", "chart.v2.json"};
    write_file(dir / "elsewhere.json", R"({"active": "chart.v2.json"})");
    write_file(dir / "linked" / "chart.json", chart_naming("a.ogg"));
    write_file(dir / "linked" / "chart.v2.json", chart_naming("b.ogg"));
    // The link's target lies outside the song folder, yet the name inside it is looked up among
    // this folder's charts.
    fs::create_symlink(dir / "elsewhere.json", dir / "linked" / active_pointer_name);
    EXPECT_EQ(active_chart_name(dir / "linked", charts), "chart.v2.json");

    write_file(dir / "binary" / "chart.json", chart_naming("a.ogg"));
    write_file(dir / "binary" / "chart.v2.json", chart_naming("b.ogg"));
    // The byte 0xff can occur nowhere in UTF-8. It sits in note, away from the active key, so the
    // result shows that the whole text must be valid before the pointer counts.
    write_file(dir / "binary" / active_pointer_name,
               std::string(R"({"active": "chart.v2.json", "note": ")") + "\xff" + "\"}");
    EXPECT_EQ(active_chart_name(dir / "binary", charts), "chart.json");
}

// The pointer decides only when it is a regular file naming a chart that is
// there; everything else falls back to chart.json, which need not exist.
TEST(ActiveChart, FollowsThePointerOnlyToAChartThatIsThere) {
    const TempDir dir;
    // Describes the folder to build and the chart expected from it. charts lists the files to
    // create, pointer is the text of the pointer file if there is one, and pointer_is_folder puts
    // a directory in its place.
    struct Case {
        std::string name;
        std::vector<std::string> charts;
        std::optional<std::string> pointer;
        bool pointer_is_folder = false;
        std::string want;
    };
    // other.json exists on disk and is still not followed, so being there is not enough: the name
    // must also have the form of a chart's name. The last case shows that the fallback is given
    // even where no such file exists.
    const std::vector<Case> cases{
        {"no pointer", {"chart.json", "chart.v2.json"}, std::nullopt, false, "chart.json"},
        {"pointer to a version",
         {"chart.json", "chart.v2.json"},
         R"({"active": "chart.v2.json"})",
         false,
         "chart.v2.json"},
        {"pointer to a missing version",
         {"chart.json"},
         R"({"active": "chart.v3.json"})",
         false,
         "chart.json"},
        {"pointer to a file that is no chart name",
         {"chart.json", "other.json"},
         R"({"active": "other.json"})",
         false,
         "chart.json"},
        {"pointer that is a folder",
         {"chart.json", "chart.v2.json"},
         std::nullopt,
         true,
         "chart.json"},
        {"no chart at all", {}, std::nullopt, false, "chart.json"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("song" + std::to_string(i));
        fs::create_directories(folder);
        for (const std::string& chart : c.charts) {
            // Each chart names its audio after its own file, chart.v2.json giving
            // chart.v2.json.ogg, so the loaded content proves which file was opened.
            write_file(folder / chart, chart_naming(chart + ".ogg"));
        }
        if (c.pointer) {
            write_file(folder / active_pointer_name, *c.pointer);
        }
        if (c.pointer_is_folder) {
            fs::create_directory(folder / active_pointer_name);
        }
        // This is the full listing, pointer included, as a caller would pass it to both functions.
        const std::vector<std::string> names = sorted_names(folder);
        EXPECT_EQ(active_chart_name(folder, names), c.want);

        const auto loaded = load_active_chart(folder, names);
        // The fallback name may belong to no file. Loading must then fail with an I/O error that
        // names the path tried, instead of quietly choosing another chart.
        if (std::ranges::find(c.charts, c.want) == c.charts.end()) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error().kind, ChartIoError::Kind::Io);
            EXPECT_EQ(loaded.error().path, folder / c.want);
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(loaded->name, c.want);
        EXPECT_EQ(loaded->path, folder / c.want);
        EXPECT_EQ(loaded->chart.song.audio, c.want + ".ogg");
    }
}

TEST(ActiveChart, IsReadUnderTheChartReadersRules) {
    const TempDir dir;
    const fs::path big = dir / "big";
    write_file(big / "chart.json", "");
    // Grows the empty file to one byte past the limit without writing its content. The added bytes
    // read as zeros, which matters for the last check of this test.
    fs::resize_file(big / "chart.json", chart_size_limit + 1);
    const fs::path binary = dir / "binary";
    write_file(binary / "chart.json", "{\"\xff\"}");
    const fs::path broken = dir / "broken";
    write_file(broken / "chart.json", R"({"format_version": 1})");

    struct Case {
        std::string name;
        fs::path folder;
        ChartIoError::Kind kind;
        std::string message_start;
    };
    // The limit is 32 * 1024 * 1024 = 33554432 bytes, so the file is reported as 33554433.
    // Messages are compared by their start, which leaves the field name and position of the broken
    // chart open.
    const std::vector<Case> cases{
        {"past the size limit", big, ChartIoError::Kind::TooLarge,
         "`" + (big / "chart.json").string() + "` is 33554433 bytes, larger than the 33554432 " +
             "byte limit"},
        {"not UTF-8", binary, ChartIoError::Kind::Io,
         "io error on `" + (binary / "chart.json").string() +
             "`: stream did not contain valid UTF-8"},
        {"not a chart", broken, ChartIoError::Kind::Invalid,
         "`" + (broken / "chart.json").string() + "` is not a valid chart file: missing field `"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = load_active_chart(c.folder, sorted_names(c.folder));
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind, c.kind);
        EXPECT_TRUE(loaded.error().message().starts_with(c.message_start))
            << loaded.error().message();
    }
    // The same chart is read under a caller's larger limit: it is then
    // refused only as no chart.
    const auto larger = load_active_chart(big, sorted_names(big), chart_size_limit + 1);
    ASSERT_FALSE(larger.has_value());
    EXPECT_EQ(larger.error().kind, ChartIoError::Kind::Invalid);
}

// None of the audio files is created, so these cases also show that song_audio works out a path
// without checking that it exists.
TEST(SongAudio, FindsTheAudioOfAFolderAChartOrAFile) {
    const TempDir dir;
    const fs::path song = dir / "song";
    write_file(song / "chart.json", chart_naming("audio/plain.ogg"));
    write_file(song / "chart.v2.json", chart_naming("v2.ogg"));
    const fs::path pointed = dir / "pointed";
    write_file(pointed / "chart.json", chart_naming("plain.ogg"));
    // The C++ literal holds two backslashes between win and v2.ogg, which in JSON text spell one.
    // The expected path has an ordinary separator in that place.
    write_file(pointed / "chart.v2.json", chart_naming("win\\\\v2.ogg"));
    write_file(pointed / "chart-active.json", R"({"active": "chart.v2.json"})");
    write_file(dir / "loose" / "Song.JSON", chart_naming("./loose.mp3"));
    const fs::path linked = dir / "linked";
    fs::create_directory_symlink(song, linked);

    struct Case {
        std::string name;
        fs::path target;
        fs::path want;
    };
    // Paths compare part by part, so the link case requires the link's own name in the result, not
    // its target, and the loose case requires the "." to be kept. A name such as .json has no
    // extension for std::filesystem, so it is taken as an audio path rather than a chart.
    const std::vector<Case> cases{
        {"folder without pointer", song, song / "audio/plain.ogg"},
        {"folder with pointer", pointed, pointed / "win/v2.ogg"},
        {"folder through a link", linked, linked / "audio/plain.ogg"},
        {"chart file in capitals", dir / "loose" / "Song.JSON", dir / "loose" / "./loose.mp3"},
        {"audio file, unchecked", dir / "absent.flac", dir / "absent.flac"},
        {"name starting with a dot", dir / ".json", dir / ".json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = song_audio(c.target);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

// Covers three kinds of refusal: a folder without chart.json, a chart that cannot be read, and an
// audio name that is not allowed.
TEST(SongAudio, RefusesWhatDoesNotLeadToAnAudioFile) {
    const TempDir dir;
    write_file(dir / "legacy" / "song.ogg", "x");
    // Version files alone do not make a song folder, even when pointed at.
    write_file(dir / "versions" / "chart.v1.json", chart_naming("a.ogg"));
    write_file(dir / "versions" / "chart-active.json", R"({"active": "chart.v1.json"})");
    write_file(dir / "escape" / "chart.json", chart_naming("../other/song.ogg"));
    write_file(dir / "absolute" / "chart.json", chart_naming("/etc/song.ogg"));
    write_file(dir / "colon" / "chart.json", chart_naming("c:song.ogg"));
    write_file(dir / "broken" / "chart.json", R"({"format_version": 1})");
    write_file(dir / "binary" / "chart.json", "{\"\xff\"}");

    using Kind = SongFolderError::Kind;
    const std::string legacy = "no `chart.json` \u2014 legacy layout, skipped";
    struct Case {
        std::string name;
        fs::path target;
        Kind kind;
        std::string want;
    };
    // The legacy message carries no path, while the chart messages repeat the path as it was
    // given, down to the trailing separator. The audio messages quote the name from the chart, not
    // the joined path.
    const std::vector<Case> cases{
        {"legacy layout", dir / "legacy", Kind::Legacy, legacy},
        {"only versions", dir / "versions", Kind::Legacy, legacy},
        {"leaves the folder", dir / "escape", Kind::Audio,
         "audio path `../other/song.ogg` is not allowed: path must stay inside the chart "
         "directory"},
        {"absolute", dir / "absolute", Kind::Audio,
         "audio path `/etc/song.ogg` is not allowed: absolute paths are not allowed"},
        {"colon", dir / "colon", Kind::Audio,
         "audio path `c:song.ogg` is not allowed: `:` is not allowed in "
         "audio paths"},
        {"missing chart", dir / "none.json", Kind::Chart,
         "cannot read `" + (dir / "none.json").string() +
             "`: No such file or directory (os error 2)"},
        // A trailing separator does not turn a chart's name into an audio path.
        {"chart named with a trailing separator", (dir / "none.json").string() + "/", Kind::Chart,
         "cannot read `" + (dir / "none.json").string() +
             "/`: No such file or directory (os error 2)"},
        {"chart not UTF-8", dir / "binary", Kind::Chart,
         "cannot read `" + (dir / "binary" / "chart.json").string() +
             "`: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = song_audio(c.target);
        // The streamed value is evaluated only when the assertion fails, and then got does hold a
        // path, so the dereference is valid.
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().message(), c.want);
    }
    // Not a chart: the parser's own message, position included.
    const auto broken = song_audio(dir / "broken");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().message().starts_with("missing field `"))
        << broken.error().message();
    EXPECT_NE(broken.error().message().find(" at line 1 column "), std::string::npos)
        << broken.error().message();
}

// A chart past the reader's size limit is refused by its size, unread: a
// sparse file of gigabytes in a song folder costs nothing to look at.
TEST(SongAudio, RefusesAChartPastTheSizeLimitUnread) {
    const TempDir dir;
    const fs::path song = dir / "big";
    write_file(song / "chart.json", "");
    // The ULL suffix is needed: the product is 2^31, one more than a 32-bit int can hold.
    fs::resize_file(song / "chart.json", 2ULL * 1024 * 1024 * 1024);
    const auto got = song_audio(song);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, SongFolderError::Kind::Chart);
    // The outer kind says only that the chart failed; the chart error nested in it tells a size
    // refusal from a failed read.
    EXPECT_EQ(got.error().chart.kind, ChartIoError::Kind::TooLarge);
}

// Lowers this process's limit of open descriptors to none while it lives:
// every open then fails with EMFILE, the superuser's too, while a path can
// still be looked up.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Works on a copy so that saved_ keeps the old values for the destructor. Only the soft
        // limit is lowered: an unprivileged process may raise that again up to the hard limit, but
        // could not restore a lowered hard limit.
        rlimit none = saved_;
        none.rlim_cur = 0;
        // A constructor has no return value, so the outcome is kept for ok(). Without that check,
        // a limit that was never lowered would look like a fault in song_audio.
        ok_ = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    // The limit belongs to the whole process, so it must be put back before anything else opens a
    // file, including the removal of the temporary folder.
    ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // A copy would restore the limit in its own destructor while the original is still meant to
    // hold it down.
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// A folder that is there but cannot be listed is refused with the system's
// reason.
TEST(SongAudio, RefusesAFolderThatCannotBeListed) {
    using Got = std::expected<fs::path, SongFolderError>;
    struct Case {
        std::string name;
        // The superuser lists a folder of any mode: this case runs only
        // for others.
        bool needs_no_superuser;
        // Runs song_audio under the case's obstacle and undoes that obstacle before returning, so
        // the checks and the cleanup work on a normal folder.
        std::function<Got(const fs::path& song)> audio_of;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no descriptor left to open it with", false,
         [](const fs::path& song) {
             // Lives until the function returns. The result of song_audio is built before locals
             // are destroyed, so the call runs wholly under the lowered limit.
             const NoDescriptorsLeft none;
             EXPECT_TRUE(none.ok());
             return song_audio(song);
         },
         "Too many open files (os error 24)"},
        {"no permission to read it", true,
         [](const fs::path& song) {
             fs::permissions(song, fs::perms::none);
             // Held in a variable because the permissions have to be restored between the call and
             // the return; otherwise the temporary folder could not be emptied afterwards.
             Got got = song_audio(song);
             fs::permissions(song, fs::perms::owner_all);
             return got;
         },
         "Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        if (c.needs_no_superuser && ::geteuid() == 0) {
            // Moves on to the next case, where GTEST_SKIP would end the whole test.
            continue;
        }
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const fs::path song = dir / "song";
        // The folder is built before audio_of sets up the obstacle, since writing the chart needs
        // both a free descriptor and access to the folder. The chart itself is valid, so the
        // listing is what can fail.
        write_file(song / "chart.json", chart_naming("a.ogg"));
        const Got got = c.audio_of(song);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, SongFolderError::Kind::List);
        EXPECT_EQ(got.error().message(), "cannot list `" + song.string() + "`: " + c.reason);
    }
}

} // namespace
} // namespace tavelark::chart
