/*
 * Checks how the song library's root folder is read from library-location.json in a data folder.
 * Each case lays out that folder afresh, then asks library_root for a path with a flag and
 * chosen_root whether the file settled the path. A file that breaks a rule counts like no file at
 * all, and the answer falls back to songs/imported under the data folder.
 */
#include "core/library_location.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::core::location {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::TempDir;

TEST(LibraryRoot, TakesOnlyAnAbsoluteRootOfAWellFormedFile) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path drive = dir / "drive";
    fs::create_directories(drive / "songs");
    test::write_file(dir / "a file", "x");
    fs::create_directory_symlink(drive / "songs", dir / "linked");
    const fs::path fallback = data / "songs" / "imported";
    const std::string songs = (drive / "songs").string();
    struct Case {
        std::string name;
        std::optional<std::string> file; // none: no library-location.json
        LibraryRoot want;
    };
    // A well-formed absolute root is kept even when no folder is there: only the flag turns false,
    // and the path does not change to the fallback. The fallback carries true although its folder
    // does not exist.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {fallback, true}},
        {"an absolute root", R"({"root": ")" + songs + R"("})", {drive / "songs", true}},
        {"further keys",
         R"({"x": 1, "root": ")" + songs + R"(", "y": [null]})",
         {drive / "songs", true}},
        {"a link to a folder",
         R"({"root": ")" + (dir / "linked").string() + R"("})",
         {dir / "linked", true}},
        {"a drive that is not there",
         R"({"root": "/Volumes/Gone/songs"})",
         {"/Volumes/Gone/songs", false}},
        {"a file as the root",
         R"({"root": ")" + (dir / "a file").string() + R"("})",
         {dir / "a file", false}},
        {"a relative root", R"({"root": "songs"})", {fallback, true}},
        {"an empty root", R"({"root": ""})", {fallback, true}},
        {"a root given twice", R"({"root": ")" + songs + R"(", "root": "/x"})", {fallback, true}},
        {"no root", "{}", {fallback, true}},
        {"a root that is no text", R"({"root": 5})", {fallback, true}},
        {"more after the object", R"({"root": ")" + songs + R"("} {})", {fallback, true}},
        {"white space after the object",
         R"({"root": ")" + songs + "\"}\n \t",
         {drive / "songs", true}},
        {"not UTF-8", "{\"root\": \"/a\xff\"}", {fallback, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty folder keeps one case's file from answering for another, whatever
        // the order of the table.
        fs::remove_all(data);
        fs::create_directories(data);
        if (c.file) {
            test::write_file(data / "library-location.json", *c.file);
        }
        EXPECT_EQ(library_root(data), c.want);
        // An absent drive still counts as chosen: /Volumes/Gone/songs gives chosen_root a value
        // although its flag is false.
        EXPECT_EQ(chosen_root(data).has_value(), c.want.path != fallback);
    }
    // Asking for the root must not create the fallback folder.
    EXPECT_FALSE(fs::exists(fallback));
}

} // namespace
} // namespace tavelark::core::location
