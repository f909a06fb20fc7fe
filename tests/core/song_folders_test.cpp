/*
 * Checks that listing a folder of songs gives its sub-folders in a fixed order, leaves out
 * everything else, and tells an empty result from a failure. Each test builds its own temporary
 * folders first.
 */
#include "core/song_folders.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace tavelark::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(SongFolders, YieldsSubFoldersThroughLinksSortedByteWise) {
    TempDir songs;
    TempDir elsewhere;
    // Bytes decide the order: `.` is 0x2e, `Z` 0x5a and `a` 0x61, and `song10` precedes `song2`
    // because `1` is below `2`.
    for (const char* name : {"alpha", "Zeta", "song10", "song2", ".hidden"}) {
        fs::create_directory(songs / name);
    }
    test::write_file(songs / "notes.txt", "not a song");
    test::write_file(elsewhere / "plain", "a file");
    fs::create_directory_symlink(elsewhere.path(), songs / "linked");
    // The target is never created, so this link leads nowhere and must be left out without failing
    // the listing.
    fs::create_symlink(songs / "missing", songs / "dangling");
    fs::create_symlink(elsewhere / "plain", songs / "filelink");

    auto folders = song_folders(songs.path());
    ASSERT_TRUE(folders.has_value());
    const std::vector<fs::path> want = {songs / ".hidden", songs / "Zeta",   songs / "alpha",
                                        songs / "linked",  songs / "song10", songs / "song2"};
    EXPECT_EQ(*folders, want);
}

TEST(SongFolders, YieldsNothingForAFolderOfFilesOrAnEmptyFolder) {
    TempDir empty;
    auto none = song_folders(empty.path());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    TempDir files;
    test::write_file(files / "a.wav", "x");
    test::write_file(files / "chart.json", "{}");
    auto only_files = song_folders(files.path());
    ASSERT_TRUE(only_files.has_value());
    EXPECT_TRUE(only_files->empty());
}

TEST(SongFolders, FailsWhenTheFolderCannotBeListed) {
    TempDir dir;
    test::write_file(dir / "file", "x");
    // An absent folder is an error, never an empty list.
    EXPECT_FALSE(song_folders(dir / "absent").has_value());
    EXPECT_FALSE(song_folders(dir / "file").has_value());
}

} // namespace
} // namespace tavelark::core
