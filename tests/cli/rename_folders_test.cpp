// rename-folders in-process: report lines, renames, the map
// file and the statuses, including folders whose names are not UTF-8.

#include "support/chart_fixtures.hpp"
#include "support/cli_env.hpp"
#include "support/immutable.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;
void chart(const fs::path& dir, const std::string& title, const std::string& artist) {
    write_chart(
        dir,
        {.title = title, .artist = artist, .audio = "song.ogg", .bpm = "120.0", .offset_s = "0.0"});
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Renames the folders of `mirror` as the map at `map` tells, line by line,
// as a mirror is meant to follow it: a folder is renamed only when it is
// there under the old name and the new name is free.
void replay(const fs::path& map, const fs::path& mirror) {
    std::istringstream lines(read_file(map));
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const fs::path from = mirror / line.substr(0, tab);
        const fs::path to = mirror / line.substr(tab + 1);
        if (fs::exists(from) && !fs::exists(to)) {
            fs::rename(from, to);
        }
    }
}

CliOutcome rename_folders(const std::vector<std::string>& args) {
    std::vector<std::string> all{"rename-folders"};
    all.insert(all.end(), args.begin(), args.end());
    return run_in_process(all);
}

class RenameFolders : public ::testing::Test {
protected:
    // A library with a collision, a twin, a folder without chart.json, a
    // hidden folder and a plain file.
    void SetUp() override {
        chart(lib() / "a", "Y", "X");
        chart(lib() / "b", "Y", "X");
        chart(lib() / "x--y", "Y", "X");
        chart(lib() / "bridge-05-anything", "[GR-03] Song", "Band");
        chart(lib() / "classic-old", "Anything", "Anyone");
        chart(lib() / "x--z", "Z", "X");
        chart(lib() / ".hidden", "Hidden", "H");
        write_file(lib() / "empty" / "notes.txt", "");
        write_file(lib() / "loose.json", "{}");
    }
    fs::path lib() const { return dir_.path() / "lib"; }
    fs::path map() const { return dir_.path() / "renames.txt"; }

    TempDir dir_;
};

const std::string plan_lines = "skip    empty: no readable chart.json: No such file or directory "
                               "(os error 2)\n";
const std::string rename_lines = "a\n     -> x--y-2\n"
                                 "b\n     -> x--y-3\n"
                                 "bridge-05-anything\n     -> band--song--bg05\n";

TEST_F(RenameFolders, DryRunReportsThePlanAndTouchesNothing) {
    const auto before = entries(lib());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {lib().string()}, {lib().string(), "--map", map().string()}}) {
        const auto r = rename_folders(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plan_lines + rename_lines +
                             "3 to rename, 3 keep their name, 1 skipped (dry run: --apply "
                             "renames)\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries(lib()), before);
        EXPECT_FALSE(fs::exists(map())); // not even created
    }
}

TEST_F(RenameFolders, ApplyRenamesAndAppendsTheMap) {
    write_file(map(), "earlier\tline\n");
    const auto r = rename_folders({lib().string(), "--apply", "--map", map().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              plan_lines + "3 to rename, 3 keep their name, 1 skipped\nrenamed 3, failed 0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries(lib()),
              (std::vector<std::string>{".hidden", "band--song--bg05", "classic-old", "empty",
                                        "loose.json", "x--y", "x--y-2", "x--y-3", "x--z"}));
    EXPECT_EQ(read_file(map()), "earlier\tline\n"
                                "a\tx--y-2\n"
                                "b\tx--y-3\n"
                                "bridge-05-anything\tband--song--bg05\n");
    // A second run finds nothing left to do and appends nothing.
    const auto again = rename_folders({lib().string(), "--apply", "--map", map().string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out,
              plan_lines + "0 to rename, 6 keep their name, 1 skipped\nrenamed 0, failed 0\n");
    EXPECT_EQ(read_file(map()), "earlier\tline\n"
                                "a\tx--y-2\n"
                                "b\tx--y-3\n"
                                "bridge-05-anything\tband--song--bg05\n");
}

TEST_F(RenameFolders, ANameTakenByAPlainFileOrSkippedFolderFailsAtApply) {
    // "loose.json" and "empty" are not song folders, so the plan does not
    // reserve their names; the check before each rename catches them.
    chart(lib() / "c", "Json", "Loose");
    write_file(lib() / "loose--json", "a plain file");
    const auto r = rename_folders({lib().string(), "--apply", "--map", map().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              plan_lines + "4 to rename, 3 keep their name, 1 skipped\nrenamed 3, failed 1\n");
    EXPECT_EQ(r.err, "skip    c: `loose--json` appeared meanwhile\n");
    EXPECT_TRUE(fs::is_directory(lib() / "c"));
    EXPECT_EQ(read_file(lib() / "loose--json"), "a plain file");
    EXPECT_EQ(read_file(map()), "a\tx--y-2\nb\tx--y-3\nbridge-05-anything\tband--song--bg05\n");
}

TEST_F(RenameFolders, MapFileFailures) {
    // Cannot be opened: nothing renamed, status 2.
    const auto before = entries(lib());
    const auto r = rename_folders(
        {lib().string(), "--apply", "--map", (dir_.path() / "no" / "such" / "map").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, plan_lines + "3 to rename, 3 keep their name, 1 skipped\n");
    EXPECT_EQ(r.err, "cannot open the map file: No such file or directory (os error 2)\n");
    EXPECT_EQ(entries(lib()), before);

    // Cannot be written: the line comes before its rename, so no folder is
    // renamed that the map does not tell.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full to refuse the map's writes";
    }
    const auto full = rename_folders({lib().string(), "--apply", "--map", "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.out, plan_lines + "3 to rename, 3 keep their name, 1 skipped\n");
    EXPECT_EQ(full.err, "cannot write the map file \xE2\x80\x94 stopping after a\n");
    EXPECT_EQ(entries(lib()), before);
}

// The map is a log a mirror replays: it must never land in a folder the
// run reads (and moves), whichever way the path reaches it.
TEST_F(RenameFolders, RefusesAMapInsideASongFolderOfTheLibrary) {
    write_file(lib() / "a" / "song.wav", "RIFF audio");
    fs::create_directories(dir_.path() / "outside");
    chart(dir_.path() / "outside" / "linked", "Linked", "L");
    fs::create_symlink(dir_.path() / "outside" / "linked", lib() / "linked");
    fs::create_symlink(lib() / "a", dir_.path() / "to-a");
    fs::create_hard_link(lib() / "a" / "song.wav", dir_.path() / "hard-linked.tsv");
    struct Case {
        std::string name;
        fs::path map;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the song's audio", lib() / "a" / "song.wav", true},
        {"a new file in a song folder", lib() / "a" / "renames.txt", true},
        {"a folder without a chart", lib() / "empty" / "notes.txt", true},
        {"through a link to a song folder", dir_.path() / "to-a" / "renames.txt", true},
        {"where a linked song folder leads", dir_.path() / "outside" / "linked" / "m.txt", true},
        {"a second name of the song's audio", dir_.path() / "hard-linked.tsv", true},
        {"the library's own folder", lib() / "renames.txt", false},
        {"a hidden folder of the library", lib() / ".hidden" / "renames.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = entries(lib());
        const bool existed = fs::exists(c.map);
        const std::string bytes = existed ? read_file(c.map) : "";
        const auto r = rename_folders({lib().string(), "--apply", "--map", c.map.string()});
        if (!c.refused) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::exists(c.map));
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.ends_with("cannot write `" + c.map.string() +
                                    "`: it is inside a song folder of the library\n"))
            << r.err;
        EXPECT_EQ(entries(lib()), before);
        ASSERT_EQ(fs::exists(c.map), existed);
        if (existed) {
            EXPECT_EQ(read_file(c.map), bytes);
        }
    }
}

TEST(RenameFoldersCommand, UnlistableRootAndEmptyLibrary) {
    TempDir dir;
    const auto missing = rename_folders({(dir / "nowhere").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "cannot list `" + (dir / "nowhere").string() + "`\n");

    write_file(dir / "file", "");
    const auto file = rename_folders({(dir / "file").string(), "--apply"});
    EXPECT_EQ(file.status, 2);
    EXPECT_EQ(file.out, "");

    fs::create_directories(dir / "lib");
    const auto dry = rename_folders({(dir / "lib").string()});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.out, "0 to rename, 0 keep their name, 0 skipped (dry run: --apply renames)\n");
    const auto applied =
        rename_folders({(dir / "lib").string(), "--apply", "--map", (dir / "map.txt").string()});
    EXPECT_EQ(applied.status, 0);
    EXPECT_EQ(applied.out, "0 to rename, 0 keep their name, 0 skipped\nrenamed 0, failed 0\n");
    EXPECT_EQ(applied.err, "");
    ASSERT_TRUE(fs::exists(dir / "map.txt")); // created, empty
    EXPECT_EQ(read_file(dir / "map.txt"), "");
}

TEST(RenameFoldersCommand, UnreadableChartIsSkippedWithTheReadersMessage) {
    TempDir dir;
    write_file(dir / "lib" / "broken" / "chart.json", R"({"song":{"artist":"A"}})");
    const auto r = rename_folders({(dir / "lib").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "skip    broken: unreadable chart: missing field `title` at line 1 column 22\n"
                     "0 to rename, 0 keep their name, 1 skipped (dry run: --apply renames)\n");
}

TEST(RenameFoldersCommand, RenamesAFolderByItsOwnBytesWhenItsNameIsNotUtf8) {
    // The folder "bad\xFF" shows as "bad\uFFFD", which is also the real name
    // of a sibling without a chart: renaming by the shown text would move
    // the sibling instead.
    TempDir dir;
    const fs::path lib = dir / "lib";
    chart(lib / "bad\xFF", "T", "A");
    write_file(lib / "bad\xEF\xBF\xBD" / "keep.txt", "sibling");
    const auto r = rename_folders({lib.string(), "--apply", "--map", (dir / "map").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "skip    bad\xEF\xBF\xBD: no readable chart.json: No such file or directory "
                     "(os error 2)\n"
                     "1 to rename, 0 keep their name, 1 skipped\nrenamed 1, failed 0\n");
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"a--t", "bad\xEF\xBF\xBD"}));
    EXPECT_TRUE(fs::exists(lib / "a--t" / "chart.json"));
    EXPECT_EQ(read_file(lib / "bad\xEF\xBF\xBD" / "keep.txt"), "sibling");
    EXPECT_EQ(read_file(dir / "map"), "bad\xEF\xBF\xBD\ta--t\n");
}

TEST(RenameFoldersCommand, ReportsARenameTheSystemRefusesAndGoesOn) {
    // A library folder that cannot change: each rename fails with the
    // system's error, reported on its own line, and the count says so.
    TempDir dir;
    const fs::path lib = dir / "lib";
    chart(lib / "a", "Y", "X");
    chart(lib / "b", "Z", "X");
    const Immutable frozen(lib);
    if (!frozen.held()) {
        GTEST_SKIP() << "cannot mark folders immutable here";
    }
    const auto r = rename_folders({lib.string(), "--apply", "--map", (dir / "map").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "2 to rename, 0 keep their name, 0 skipped\nrenamed 0, failed 2\n");
    EXPECT_EQ(r.err, "failed  a: Operation not permitted (os error 1)\n"
                     "failed  b: Operation not permitted (os error 1)\n");
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"a", "b"}));
    // Each line written before its rename is taken back after it failed.
    EXPECT_EQ(read_file(dir / "map"), "a\tx--y\nx--y\ta\nb\tx--z\nx--z\tb\n");
    const fs::path mirror = dir / "mirror";
    chart(mirror / "a", "Y", "X");
    chart(mirror / "b", "Z", "X");
    replay(dir / "map", mirror);
    EXPECT_EQ(entries(mirror), entries(lib));
}

// A run killed at any rename or map write, then run once more, leaves a
// map that renames a copy of the original library to the same names.
TEST(RenameFoldersCommand, AMapReplayedAfterAKillAndARerunMatchesTheLibrary) {
    if (const std::string why = write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto make_library = [](const fs::path& lib) {
        fs::remove_all(lib);
        for (int i = 0; i < 6; ++i) {
            // Two titles each, so later folders take numbered names.
            chart(lib / fmt::format("old-{}", i), fmt::format("Title {}", i % 3), "Band");
        }
        chart(lib / "band--title-9", "Title 9", "Band");
    };
    TempDir dir;
    const fs::path lib = dir / "lib";
    const fs::path map = dir / "map";
    const std::vector<std::string> args{"rename-folders", lib.string(), "--apply", "--map",
                                        map.string()};
    make_library(lib);
    const auto clean = run_under_write_kill(TAVELARK_CLI_PATH, args);
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    ASSERT_EQ(clean.counts->renames, 6U);
    ASSERT_EQ(clean.counts->writes, 6U);
    const auto renamed = entries(lib);

    std::vector<KillAt> kills;
    for (std::uint64_t at = 1; at <= clean.counts->renames; ++at) {
        kills.push_back({.rename = at});
    }
    for (std::uint64_t at = 1; at <= clean.counts->writes; ++at) {
        kills.push_back({.write = at});
    }
    for (const KillAt& at : kills) {
        SCOPED_TRACE(fmt::format("killed before {} {}", at.rename ? "rename" : "write",
                                 at.rename ? *at.rename : *at.write));
        make_library(lib);
        fs::remove(map);
        const auto killed = run_under_write_kill(TAVELARK_CLI_PATH, args, at);
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        const auto rerun = rename_folders({lib.string(), "--apply", "--map", map.string()});
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(entries(lib), renamed);
        const fs::path mirror = dir / "mirror";
        make_library(mirror);
        replay(map, mirror);
        EXPECT_EQ(entries(mirror), renamed) << read_file(map);
    }
}

} // namespace
} // namespace tavelark::test
