/*
 * Checks how a temporary folder private to one user is made and accepted, how separate folders are
 * made inside a given one, and how a free-text label becomes a folder name. A private folder is
 * found again by its name, so what already holds that name decides between reuse and refusal.
 * Failures come back as text, and the tests compare the wording where it tells causes apart. Each
 * folder test works in a TempDir of its own and shares nothing with the others.
 */
#include "core/scratch.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

namespace fs = std::filesystem;

TEST(PrivateTempDir, MakesAUserFolderUnderTmpdirClosedToOthers) {
    test::TempDir tmp;
    const auto dir = private_temp_dir(tmp.path(), "tavelark-vocals");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, tmp / ("tavelark-vocals-" + std::to_string(::geteuid())));
    struct stat st {};
    // lstat does not follow links, so a link to a folder would fail the S_ISDIR check below
    // instead of passing for one.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Found again as it is.
    test::write_file(*dir / "song" / "mix.wav", "x");
    // The second call must accept the folder it finds, and the file inside shows that it was not
    // emptied or made anew.
    const auto again = private_temp_dir(tmp.path(), "tavelark-vocals");
    ASSERT_TRUE(again);
    EXPECT_TRUE(fs::exists(*again / "song" / "mix.wav"));
}

TEST(PrivateTempDir, RefusesLinksFilesAndOpenFolders) {
    test::TempDir tmp;
    const std::string name = "tavelark-vocals-" + std::to_string(::geteuid());
    const fs::path target = tmp / "victim";
    // The folder behind the link gets mode 0700, so its own mode gives no reason for the refusal:
    // the link does.
    fs::create_directories(target);
    ::chmod(target.c_str(), 0700);
    test::write_file(target / "precious", "keep");

    fs::create_directory_symlink(target, tmp / name);
    const auto linked = private_temp_dir(tmp.path(), "tavelark-vocals");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(),
              fmt::format("`{}` is not a folder private to this user", (tmp / name).string()));
    EXPECT_TRUE(fs::exists(target / "precious"));

    fs::remove(tmp / name);
    test::write_file(tmp / name, "a file");
    EXPECT_FALSE(private_temp_dir(tmp.path(), "tavelark-vocals"));

    fs::remove(tmp / name);
    fs::create_directory(tmp / name);
    ::chmod((tmp / name).c_str(), 0755);
    // Mode 0755 leaves 055 under the mask 077, open to group and others. The same folder passes
    // once it is 0700, so the mode alone decided.
    EXPECT_FALSE(private_temp_dir(tmp.path(), "tavelark-vocals"));
    ::chmod((tmp / name).c_str(), 0700);
    EXPECT_TRUE(private_temp_dir(tmp.path(), "tavelark-vocals"));
}

TEST(PrivateTempDir, NeedsATemporaryFolderToPutItIn) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    EXPECT_EQ(private_temp_dir(tmp / "missing", "tavelark-vocals").error(),
              "no temporary folder: No such file or directory (os error 2)");
    EXPECT_EQ(private_temp_dir(tmp / "file", "tavelark-vocals").error(),
              "no temporary folder: Not a directory (os error 20)");
}

TEST(UniqueDirIn, GivesEveryCallAFolderOfItsOwn) {
    test::TempDir tmp;
    std::set<fs::path> made;
    for (int i = 0; i < 50; ++i) {
        const auto dir = unique_dir_in(tmp.path(), "song");
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir->parent_path(), tmp.path());
        EXPECT_TRUE(dir->filename().string().starts_with("song-"));
        // Five characters for `song-` and six that tell the folders apart.
        EXPECT_EQ(dir->filename().string().size(), 11u);
        struct stat st {};
        ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(made.insert(*dir).second) << *dir << " given twice";
    }
    const auto missing = unique_dir_in(tmp / "missing", "song");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              fmt::format("cannot create a folder in `{}`: No such file or directory (os error 2)",
                          (tmp / "missing").string()));
}

TEST(SafeName, IsOnePlainComponentWhateverTheLabelHolds) {
    struct Case {
        const char* name;
        std::string label;
        std::string want;
    };
    // Dots and slashes each become a dash, so `/..` at the end of a path gives three. In the last
    // cut, 63 letters and two accented ones make 65 characters in 67 bytes; the limit of 64 keeps
    // one accented letter, which turns into a single dash. The literal before `ber 2` is split
    // because the hex escape would otherwise take in the letters `be`.
    const std::vector<Case> cases = {
        {"a plain name", "a", "a"},
        {"blanks", "My Song", "My-Song"},
        {"the current folder", ".", "-"},
        {"the parent folder", "..", "--"},
        {"a whole path", "/m/songs/a/b/..", "-m-songs-a-b---"},
        {"one dash per character, not per byte",
         "\xc3\x9c"
         "ber 2",
         "-ber-2"},
        {"cut to 64 characters", std::string(70, 'x'), std::string(64, 'x')},
        {"cut by characters", std::string(63, 'x') + "\xc3\xa9\xc3\xa9",
         std::string(63, 'x') + "-"},
        {"an empty label", "", "song"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_name(c.label), c.want);
    }
}

} // namespace
} // namespace tavelark::core
