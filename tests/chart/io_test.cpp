/*
 * Exercises the chart file layer against a real file system: loading with a size limit, replacing
 * a file through a temporary beside it, and turning a song's audio entry into a path that stays in
 * the chart folder. Tests build their files and links in a TempDir, call one function and compare
 * the error text word for word, so a changed message breaks them. The number given to the writers
 * ends up in the temporary's name, where later writes read it as a process id to tell leftovers
 * from files still in use.
 */
#include "chart/io.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A complete chart in compact form, shared by the size limit test and the round trip; its empty
// chart list keeps it small.
constexpr std::string_view demo_compact =
    R"({"format_version":1,"song":{"title":"Demo","artist":"Unknown","audio":"song.ogg","bpm":120.0,"offset_s":0.0},"charts":[]})";

TEST(LoadChartFile, ReadsUpToTheLimitExactly) {
    TempDir dir;
    // Padding with whitespace keeps the text a valid chart at any length.
    std::string at_limit(demo_compact);
    // The limit is 33554432 bytes, which is 32 * 1024 * 1024. The file of exactly that size must
    // load, and one more space must fail, so the comparison has to be strictly greater.
    at_limit.resize(static_cast<std::size_t>(chart_size_limit), ' ');
    write_file(dir / "chart.json", at_limit);
    const auto chart = load_chart_file(dir / "chart.json");
    ASSERT_TRUE(chart.has_value()) << chart.error().message();
    EXPECT_EQ(chart->song.title, "Demo");

    write_file(dir / "big.json", at_limit + " ");
    // The extra space leaves the JSON valid, so size is the one reason this load can fail.
    const auto big = load_chart_file(dir / "big.json");
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, ChartIoError::Kind::TooLarge);
    EXPECT_EQ(big.error().message(),
              fmt::format("`{}` is 33554433 bytes, larger than the 33554432 byte limit",
                          (dir / "big.json").string()));
}

TEST(LoadChartFile, ReportsEachFailureWithItsText) {
    TempDir dir;
    // 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it instead of a continuation
    // byte. The hex escape ends at that quote because it is not a hex digit.
    write_file(dir / "latin1.json", "{\"title\":\"caf\xE9\"}");
    write_file(dir / "dup.json", R"({"song":{"title":"a","audio":"a","bpm":1},
"song":{"title":"b","audio":"b","bpm":1}})");
    // Neither may block the reader or feed it for ever.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so the
    // file type must be checked before any read. The check has to look at what the link leads to;
    // a loader without it would hang this test rather than fail it.
    fs::create_symlink("/dev/zero", dir / "zero.json");
    struct Case {
        const char* name;
        fs::path path;
        ChartIoError::Kind kind;
        std::string want;
    };
    const std::string d = dir.path().string();
    const std::vector<Case> cases = {
        {"missing", dir / "none.json", ChartIoError::Kind::Io,
         fmt::format("io error on `{}/none.json`: No such file or directory (os error 2)", d)},
        {"not utf-8", dir / "latin1.json", ChartIoError::Kind::Io,
         fmt::format("io error on `{}/latin1.json`: stream did not contain valid UTF-8", d)},
        {"a folder", dir.path(), ChartIoError::Kind::Io,
         fmt::format("io error on `{}`: Is a directory (os error 21)", d)},
        {"a FIFO", dir / "pipe.json", ChartIoError::Kind::Io,
         fmt::format("io error on `{}/pipe.json`: not a regular file", d)},
        {"a link to an endless device", dir / "zero.json", ChartIoError::Kind::Io,
         fmt::format("io error on `{}/zero.json`: not a regular file", d)},
        {"duplicate song", dir / "dup.json", ChartIoError::Kind::Invalid,
         fmt::format("`{}/dup.json` is not a valid chart file: duplicate field `song` at line 2 "
                     "column 6",
                     d)},
        {"nul in the name", fs::path(std::string("a\0b", 3)), ChartIoError::Kind::Io,
         std::string("io error on `a\0b`: file name contained an unexpected NUL byte", 61)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chart = load_chart_file(c.path);
        ASSERT_FALSE(chart.has_value());
        EXPECT_EQ(chart.error().kind, c.kind);
        EXPECT_EQ(chart.error().message(), c.want);
    }
}

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "song" / "chart.json";
    write_file(target, "old");
    // The temporary is a hidden sibling of its target, which keeps the final rename inside one
    // folder and so on one file system. A target without a folder gets a temporary without one.
    EXPECT_EQ(atomic_temp_path(fs::path("song/chart.json"), 4711),
              fs::path("song/.chart.json.tmp-4711"));
    EXPECT_EQ(atomic_temp_path(fs::path("chart.json"), 7), fs::path(".chart.json.tmp-7"));
    ASSERT_TRUE(write_atomic(target, "new bytes", 4711).has_value());
    EXPECT_EQ(read_file(target), "new bytes");
    // One entry means the target alone: the temporary was renamed into place, not copied and left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "song"), fs::directory_iterator{}), 1);

    // A chart round-trips through the writer in its pretty form.
    auto chart = ChartFile::from_json(demo_compact);
    ASSERT_TRUE(chart.has_value());
    ASSERT_TRUE(save_chart_file(target, *chart, 4711).has_value());
    EXPECT_EQ(read_file(target), chart->to_json_pretty());
}

TEST(WriteAtomic, FailureLeavesTheTargetAndRemovesTheTemporary) {
    TempDir dir;
    // The target is a non-empty folder: the rename over it fails after the
    // temporary was written and flushed.
    const fs::path target = dir / "chart.json";
    write_file(target / "inside", "x");
    const auto written = write_atomic(target, "bytes", 4711);
    ASSERT_FALSE(written.has_value());
    // Only the presence of a system error is checked, since which one the rename reports is left
    // open.
    EXPECT_NE(written.error().message().find("(os error"), std::string::npos);
    EXPECT_FALSE(fs::exists(atomic_temp_path(target, 4711)));
    EXPECT_EQ(read_file(target / "inside"), "x");

    // A folder that does not exist: the temporary cannot even be created.
    const auto missing = save_chart_file(dir / "no" / "chart.json", ChartFile{}, 4711);
    ASSERT_FALSE(missing.has_value());
    // The message names the path the caller asked for, not the hidden temporary whose creation
    // failed.
    EXPECT_EQ(missing.error().message(),
              fmt::format("io error on `{}`: No such file or directory (os error 2)",
                          (dir / "no" / "chart.json").string()));
}

TEST(ResolveAudioPath, RefusesWhatLeavesTheFolder) {
    using namespace std::string_literals;
    struct Case {
        std::string audio;
        std::string want; // the path, or the refusal's message
    };
    // Backslashes count as separators before the rules apply, which is why `\abs.ogg` is absolute
    // and `a\..` contains a parent step. Any `..` component is refused, even in `a/../b.ogg`,
    // which would land inside again, while `..a.ogg` is an ordinary name. Blank text is refused,
    // yet a leading space in a name is kept. The last case shows that the parent rule is applied
    // before the NUL check.
    const std::vector<Case> cases = {
        {"", "audio path `` is not allowed: empty path"},
        {"  \t", "audio path `  \t` is not allowed: empty path"},
        {"/abs.ogg", "audio path `/abs.ogg` is not allowed: absolute paths are not allowed"},
        {"\\abs.ogg", "audio path `\\abs.ogg` is not allowed: absolute paths are not allowed"},
        {"C:\\a.ogg", "audio path `C:\\a.ogg` is not allowed: `:` is not allowed in audio paths"},
        {"../a.ogg",
         "audio path `../a.ogg` is not allowed: path must stay inside the chart directory"},
        {"a/../b.ogg",
         "audio path `a/../b.ogg` is not allowed: path must stay inside the chart directory"},
        {"a\\..", "audio path `a\\..` is not allowed: path must stay inside the chart directory"},
        {"./a.ogg", "song/./a.ogg"},
        {"sub\\a.ogg", "song/sub/a.ogg"},
        {" a.ogg", "song/ a.ogg"},
        {"..a.ogg", "song/..a.ogg"},
        // The name would end at the NUL in every system call.
        {"a.ogg\0x.ogg"s,
         "io error on `song/a.ogg\0x.ogg`: file name contained an unexpected NUL byte"s},
        {"../a\0"s,
         "audio path `../a\0` is not allowed: path must stay inside the chart directory"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio);
        const auto path = resolve_audio_path("song", c.audio);
        // One comparison serves both outcomes: an unexpected refusal shows its message against the
        // wanted path, and an unexpected path shows up against the wanted message.
        EXPECT_EQ(path ? path->string() : path.error().message(), c.want);
    }
    // An empty folder must not add a leading slash, which would turn a relative name into an
    // absolute one.
    const auto bare = resolve_audio_path("", "a.ogg");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(*bare, fs::path("a.ogg"));
}

// Side files are written beside the audio, so the folder that holds it must
// be the song's, once links are followed; the audio file itself may be a
// link into a music collection.
TEST(ResolveAudioPath, KeepsTheAudioFolderInsideTheChartFolderThroughLinks) {
    TempDir dir;
    const fs::path song = dir / "song";
    const fs::path outside = dir / "collection";
    write_file(outside / "a.wav", "RIFF");
    write_file(song / "inner" / "a.wav", "RIFF");
    // A relative link is resolved from the folder that holds it, so this one leads from song to
    // the collection next to it. The absolute link below reaches the same place by the other form.
    fs::create_directory_symlink("../collection", song / "out");
    fs::create_directory_symlink(outside, song / "absolute");
    fs::create_directory_symlink("inner", song / "in");
    fs::create_symlink("../collection/a.wav", song / "linked.wav");
    fs::create_directory_symlink("loop", song / "loop");
    fs::create_directory_symlink(song, dir / "song-link");

    const std::string refused = "path must stay inside the chart directory";
    struct Case {
        fs::path folder;
        std::string audio;
        std::string want; // "" when accepted, else the refusal's reason
    };
    // In `out/not/yet/there.wav` the tail does not exist, but the part that does already leads
    // outside, so a missing file is no excuse. `missing/a.wav` has no such part and passes. With
    // song-link as the folder, its own link must be followed too, or `in/a.wav` would seem to lie
    // elsewhere.
    const std::vector<Case> cases = {
        {song, "out/a.wav", refused},
        {song, "absolute/a.wav", refused},
        {song, "out\\a.wav", refused},
        {song, "./out/a.wav", refused},
        {song, "out/not/yet/there.wav", refused},
        {song, "in/a.wav", ""},
        {song, "inner/./a.wav", ""},
        {song, "linked.wav", ""}, // a linked file is read where it lies
        {song, "missing/a.wav", ""},
        // The song folder reached through a link of its own.
        {dir / "song-link", "in/a.wav", ""},
        {dir / "song-link", "out/a.wav", refused},
        {dir / "song-link" / "in", "../a.wav", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string() + " " + c.audio);
        const auto path = resolve_audio_path(c.folder, c.audio);
        if (c.want.empty()) {
            ASSERT_TRUE(path) << path.error().message();
            // The accepted path is the plain join with its links left in place; the resolved form
            // serves only for the decision.
            EXPECT_EQ(*path, c.folder / c.audio);
            continue;
        }
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().kind, ChartIoError::Kind::AudioPath);
        EXPECT_EQ(path.error().message(), "audio path `" + c.audio + "` is not allowed: " + c.want);
    }
    // A folder on the way that cannot be followed cannot be judged.
    const auto looped = resolve_audio_path(song, "loop/a.wav");
    ASSERT_FALSE(looped);
    // The error names the folder that could not be followed, not the audio file below it. Error 40
    // is ELOOP on Linux.
    EXPECT_EQ(looped.error().message(), "io error on `" + (song / "loop").string() +
                                            "`: Too many levels of symbolic links (os error 40)");
}

// The target's temporaries whose writer has ended go, in either form; a
// live writer's, another file's and other names stay.
TEST(WriteAtomic, ClearsTheTemporariesOfEndedWritersOfItsTarget) {
    TempDir dir;
    const fs::path target = dir / "song" / "chart.json";
    write_file(target, "old");
    // The two ids stand for the two sides of the rule: a process that has already ended, and this
    // test itself, which is certain to be running during the write.
    const std::string ended = std::to_string(test::pid_of_ended_process());
    const std::string alive = std::to_string(::getpid());
    write_file(dir / "song" / (".chart.json.tmp-" + ended), "half a chart");
    write_file(dir / "song" / (".chart.json." + ended + ".part"), "half a chart");
    write_file(dir / "song" / (".chart.json.tmp-" + alive), "a live writer's");
    // This name shares the `.chart.` start and the `.json.tmp-` part with the target's
    // temporaries, so a match on less than the whole file name would delete it. The `.bak` name
    // below likewise requires that nothing follows the id.
    write_file(dir / "song" / (".chart.v1.json.tmp-" + ended), "another target's");
    write_file(dir / "song" / (".song.wav." + ended + ".part"), "half a song");
    write_file(dir / "song" / (".chart.json.tmp-" + ended + ".bak"), "not a temporary");

    // Clearing leftovers is part of an ordinary write; no separate call is needed.
    ASSERT_TRUE(write_atomic(target, "new", 4711));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir / "song" / (".chart.json.tmp-" + ended)));
    EXPECT_FALSE(fs::exists(dir / "song" / (".chart.json." + ended + ".part")));
    EXPECT_EQ(read_file(dir / "song" / (".chart.json.tmp-" + alive)), "a live writer's");
    EXPECT_EQ(read_file(dir / "song" / (".chart.v1.json.tmp-" + ended)), "another target's");
    EXPECT_EQ(read_file(dir / "song" / (".song.wav." + ended + ".part")), "half a song");
    EXPECT_EQ(read_file(dir / "song" / (".chart.json.tmp-" + ended + ".bak")), "not a temporary");
}

TEST(WriteAtomic, NeverWritesThroughALinkAtItsTemporaryName) {
    TempDir dir;
    write_file(dir / "outside" / "precious", "precious");
    const fs::path target = dir / "song" / "chart.json";
    write_file(target, "old");
    // The name is predictable from target and number, so something may already be there. The write
    // must fail and leave the old target, the link's destination included, untouched.
    fs::create_symlink(dir / "outside" / "precious", atomic_temp_path(target, 4711));
    const auto written = write_atomic(target, "new", 4711);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "it is a symbolic link, which is never written through");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(dir / "outside" / "precious"), "precious");

    // A link at the target itself is replaced, never written through.
    fs::remove(atomic_temp_path(target, 4711));
    // Removing a link deletes the link and not the file it leads to. The target's name must be
    // free as well, because create_symlink fails on an existing one.
    fs::remove(target);
    fs::create_symlink(dir / "outside" / "precious", target);
    ASSERT_TRUE(write_atomic(target, "new", 4711));
    // Renaming swaps the directory entry itself, so the link gives way to a regular file and its
    // destination keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(dir / "outside" / "precious"), "precious");
}

} // namespace
} // namespace tavelark::chart
