// Renaming a library's song folders: the chart head the plan reads, the
// plan that settles names, and its application, including the checks made
// just before each rename.

#include "chart/rename.hpp"

#include "core/text.hpp"
#include "support/chart_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;
using chart::rename::Folder;
using chart::rename::RenameFailure;
using chart::rename::Step;

TEST(RenameHead, ReadsTheSongBlockAndNothingElse) {
    struct Case {
        std::string name;
        std::string text;
        std::string title; // when it parses
        std::string artist;
        std::string error; // the reader's text without its position; empty: parses
    };
    const std::vector<Case> cases{
        {"object", R"({"song":{"title":"T","artist":"A"}})", "T", "A", ""},
        {"no artist", R"({"song":{"title":"T"}})", "T", "", ""},
        {"the rest is ignored whatever it is",
         R"({"format_version":"x","song":{"bpm":"fast","title":"T","audio":[1],"artist":"A"},"charts":7})",
         "T", "A", ""},
        {"array forms", R"([["T","A"]])", "T", "A", ""},
        {"array song without artist", R"({"song":["T"]})", "T", "", ""},
        {"no song", R"({"charts":[]})", "", "", "missing field `song`"},
        {"no title", R"({"song":{"artist":"A"}})", "", "", "missing field `title`"},
        {"song twice", R"({"song":{"title":"T"},"song":{"title":"U"}})", "", "",
         "duplicate field `song`"},
        {"title twice", R"({"song":{"title":"T","title":"U"}})", "", "", "duplicate field `title`"},
        {"empty head array", "[]", "", "", "invalid length 0, expected struct Head with 1 element"},
        {"empty song array", R"({"song":[]})", "", "",
         "invalid length 0, expected struct HeadSong with 2 elements"},
        {"head of the wrong kind", "\"chart\"", "", "",
         "invalid type: string \"chart\", expected struct Head"},
        {"song of the wrong kind", R"({"song":3})", "", "",
         "invalid type: integer `3`, expected struct HeadSong"},
        {"something after the value", R"({"song":{"title":"T"}} {})", "", "",
         "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = chart::rename::parse_head(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(head) << head.error().message();
            EXPECT_EQ(head->title, c.title);
            EXPECT_EQ(head->artist, c.artist);
        } else {
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error().what, c.error);
        }
    }
}

std::string shown(const Step& s) {
    switch (s.kind) {
    case Step::Kind::Rename:
        return s.name + " -> " + s.new_name;
    case Step::Kind::Keep:
        return "keep " + s.name;
    case Step::Kind::Skip:
        return "skip " + s.name + ": " + s.reason;
    }
    return {};
}

Folder folder(std::string name, std::string title, std::string artist) {
    return Folder{name, name, std::move(title), std::move(artist), {}};
}

TEST(RenamePlan, SettlesEveryFolderName) {
    struct Case {
        std::string name;
        std::vector<Folder> folders;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases{
        {"a tagged title names a plain folder",
         {folder("old", "[GR-03] Song", "Band")},
         {"old -> band--song--gr03"}},
        {"the folder's own kind and number win over the title's",
         {folder("bridge-05-anything", "[GR-03] Song", "Band")},
         {"bridge-05-anything -> band--song--bg05"}},
        {"a gamerip suffix keeps its number",
         {folder("whatever--gr12", "Song", "Band")},
         {"whatever--gr12 -> band--song--gr12"}},
        {"study and classic twins are kept whatever their charts say",
         {folder("guitar-study-x", "[BG-01] Song", "Band"), folder("classic-y", "Song", "Band")},
         {"keep classic-y", "keep guitar-study-x"}},
        {"two folders wanting one name: byte order decides",
         {folder("b", "Y", "X"), folder("a", "Y", "X")},
         {"a -> x--y", "b -> x--y-2"}},
        {"a folder bearing its name keeps it even when another sorts first",
         {folder("x--y", "Y", "X"), folder("a", "Y", "X")},
         {"a -> x--y-2", "keep x--y"}},
        {"numbered variants go before the twin suffix",
         {folder("a", "[BG-01] Y", "X"), folder("b", "[BG-01] Y", "X")},
         {"a -> x--y--bg01", "b -> x--y-2--bg01"}},
        {"a variant that is the folder's own name is kept",
         {folder("x--y", "Y", "X"), folder("x--y-2", "Y", "X")},
         {"keep x--y", "keep x--y-2"}},
        {"names about to be renamed stay reserved",
         {folder("x--y", "Other", "X"), folder("a", "Y", "X")},
         {"a -> x--y-2", "x--y -> x--other"}},
        {"capital letters sort before small ones",
         {folder("b", "Y", "X"), folder("B", "Y", "X")},
         {"B -> x--y", "b -> x--y-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const auto& step : chart::rename::plan(c.folders)) {
            got.push_back(shown(step));
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(RenamePlan, GivesUpWhenTheNameAndAllItsVariantsAreTaken) {
    // "x--y" and "x--y-2" to "x--y-99" are the current names of 99 folders
    // that all want "other": they share out "other" and its 98 variants,
    // and the folder wanting "x--y" finds every candidate taken.
    std::vector<Folder> folders{folder("zz", "Y", "X"), folder("x--y", "Other", "")};
    for (int i = 2; i <= 99; ++i) {
        folders.push_back(folder("x--y-" + std::to_string(i), "Other", ""));
    }
    const auto steps = chart::rename::plan(folders);
    ASSERT_EQ(steps.size(), 100U);
    std::vector<std::string> new_names;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        ASSERT_EQ(steps[i].kind, Step::Kind::Rename) << shown(steps[i]);
        new_names.push_back(steps[i].new_name);
    }
    EXPECT_EQ(shown(steps[0]), "x--y -> other");
    EXPECT_EQ(shown(steps[1]), "x--y-10 -> other-2"); // byte order: "-10" before "-2"
    std::vector<std::string> want{"other"};
    for (int i = 2; i <= 99; ++i) {
        want.push_back("other-" + std::to_string(i));
    }
    std::sort(new_names.begin(), new_names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(new_names, want);
    EXPECT_EQ(shown(steps.back()), "skip zz: `x--y` and its numbered variants are taken");

    // With one more folder wanting "other", the last in byte order is left out.
    folders.push_back(folder("x--y-990", "Other", ""));
    const auto more = chart::rename::plan(folders);
    EXPECT_EQ(shown(more[99]), "skip x--y-990: `other` and its numbered variants are taken");
}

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

// The application of a library's plan with a stand-in for the check before
// each rename: the plan's counts, each rename not made and how many failed.
struct Outcome {
    std::size_t to_rename = 0;
    std::size_t kept = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    std::vector<std::string> failures;
};

Outcome apply_with(const fs::path& lib, const chart::rename::Lookup& lookup) {
    Outcome outcome;
    const auto steps = chart::rename::plan_library(lib);
    if (!steps) {
        ADD_FAILURE() << steps.error().message();
        return outcome;
    }
    for (const Step& step : *steps) {
        (step.kind == Step::Kind::Rename ? outcome.to_rename
         : step.kind == Step::Kind::Keep ? outcome.kept
                                         : outcome.skipped)++;
    }
    chart::rename::Options options;
    options.lookup = lookup;
    const auto failed = chart::rename::apply(
        lib, *steps, std::nullopt,
        [&](const RenameFailure& failure) {
            const bool appeared = failure.kind == RenameFailure::Kind::Appeared;
            outcome.failures.push_back((appeared ? "appeared " : "failed ") + failure.name + ": " +
                                       failure.message());
        },
        options);
    if (!failed) {
        ADD_FAILURE() << failed.error().message();
        return outcome;
    }
    outcome.failed = *failed;
    return outcome;
}

TEST(RenameFoldersApply, NeverReplacesAFolderThatAppearedAfterTheCheck) {
    // The check sees nothing, as if the empty folder were made just after
    // it; the rename itself must then refuse to replace it.
    TempDir dir;
    const fs::path lib = dir / "lib";
    chart(lib / "old", "Y", "X");
    const auto r = apply_with(lib, [&](const fs::path& path) {
        const auto id = chart::rename::stat_entry(path);
        if (path.filename() == "x--y") {
            fs::create_directory(path); // appears between check and rename
            return std::optional<chart::rename::EntryId>{};
        }
        return id;
    });
    EXPECT_EQ(r.to_rename, 1U);
    EXPECT_EQ(r.kept + r.skipped, 0U);
    EXPECT_EQ(r.failed, 1U);
    EXPECT_EQ(r.failures, (std::vector<std::string>{"appeared old: `x--y` appeared meanwhile"}));
    EXPECT_TRUE(fs::exists(lib / "old" / "chart.json"));
    EXPECT_TRUE(fs::is_empty(lib / "x--y"));
}

TEST(RenameFoldersApply, NeverReplacesALinkToTheFolderThatAppearedAfterTheCheck) {
    // A symbolic link to the folder itself, made under the new name after
    // the plan: followed, it is the folder, yet it is not the folder's own
    // entry, so it must neither be replaced nor taken for a change of case.
    TempDir dir;
    const fs::path lib = dir / "lib";
    chart(lib / "old", "Y", "X");
    const auto r = apply_with(lib, [&](const fs::path& path) {
        if (path.filename() == "x--y" && !fs::is_symlink(path)) {
            fs::create_directory_symlink("old", path);
        }
        return chart::rename::stat_entry(path);
    });
    EXPECT_EQ(r.to_rename, 1U);
    EXPECT_EQ(r.kept + r.skipped, 0U);
    EXPECT_EQ(r.failed, 1U);
    EXPECT_EQ(r.failures, (std::vector<std::string>{"appeared old: `x--y` appeared meanwhile"}));
    EXPECT_TRUE(fs::is_symlink(lib / "x--y"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(lib / "old")));
}

// A case-insensitive volume, as macOS formats by default: a name finds the
// entry whose name differs from it only in letter case. Linux test machines
// have no such folder, so the check stands in for one.
std::optional<chart::rename::EntryId> case_blind(const fs::path& path) {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path.parent_path(), ec)) {
        if (lower(e.path().filename().string()) == lower(path.filename().string())) {
            return chart::rename::stat_entry(e.path());
        }
    }
    return std::nullopt;
}

TEST(RenameFoldersApply, ChangesOnlyTheLetterCaseOfAFolderOnACaseBlindVolume) {
    TempDir dir;
    const fs::path lib = dir / "lib";
    chart(lib / "X--Y", "Y", "X");
    chart(lib / "other", "Z", "X");
    write_file(lib / "X--z", "a different entry that a case-blind volume finds");
    const auto r = apply_with(lib, case_blind);
    EXPECT_EQ(r.to_rename, 2U);
    EXPECT_EQ(r.kept + r.skipped, 0U);
    EXPECT_EQ(r.failed, 1U);
    // The folder found itself and was renamed; "other" found a different
    // entry under its wanted name and was left alone.
    EXPECT_EQ(r.failures, (std::vector<std::string>{"appeared other: `x--z` appeared meanwhile"}));
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"X--z", "other", "x--y"}));
}

TEST(RenameFoldersApply, RetriesADecomposedNameInComposedForm) {
    // A volume that lists names decomposed may find them only composed. The
    // check before the rename stands in for it here: it turns the listed
    // decomposed "Cafe\u0301" into the composed "Caf\u00E9", so the rename
    // by the listed name finds nothing and the composed name is tried.
    // "Gone" vanishes outright: its rename fails with the system's error.
    TempDir dir;
    const fs::path lib = dir / "lib";
    const std::string decomposed = "Cafe\xCC\x81";
    const std::string composed = "Caf\xC3\xA9";
    chart(lib / decomposed, "Song", "Band");
    chart(lib / "Gone", "Other", "Band");
    const auto r = apply_with(lib, [&](const fs::path& path) {
        if (path.filename() == "band--song" && fs::exists(lib / decomposed)) {
            fs::rename(lib / decomposed, lib / composed);
        }
        if (path.filename() == "band--other") {
            fs::remove_all(lib / "Gone");
        }
        return chart::rename::stat_entry(path);
    });
    EXPECT_EQ(r.to_rename, 2U);
    EXPECT_EQ(r.kept + r.skipped, 0U);
    EXPECT_EQ(r.failed, 1U);
    EXPECT_EQ(r.failures,
              (std::vector<std::string>{"failed Gone: No such file or directory (os error 2)"}));
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"band--song"}));
}

// On a file system that keeps both spellings apart, the folder listed
// decomposed is gone when its rename comes, and another song's folder
// bears the composed spelling: the retry must leave that folder alone.
TEST(RenameFoldersApply, NeverMovesAnotherFolderBearingTheComposedName) {
    TempDir dir;
    const fs::path lib = dir / "lib";
    const std::string decomposed = "Cafe\xCC\x81";
    const std::string composed = "Caf\xC3\xA9";
    chart(lib / decomposed, "Song", "Band");
    const auto r = apply_with(lib, [&](const fs::path& path) {
        if (path.filename() == "band--song" && fs::exists(lib / decomposed)) {
            // Made first, so that it cannot take over the gone folder's inode.
            chart(lib / composed, "Other", "Someone");
            fs::remove_all(lib / decomposed);
        }
        return chart::rename::stat_entry(path);
    });
    EXPECT_EQ(r.to_rename, 1U);
    EXPECT_EQ(r.failed, 1U);
    EXPECT_EQ(r.failures, (std::vector<std::string>{"failed " + decomposed +
                                                    ": No such file or directory (os error 2)"}));
    EXPECT_EQ(entries(lib), (std::vector<std::string>{composed}));
    const auto head = chart::rename::parse_head(read_file(lib / composed / "chart.json"));
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->title, "Other");
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A name the file system cannot hold could never be given: the base is cut
// to fit, whole characters kept, and the next run finds every name as it
// wants it.
TEST(RenameFoldersApply, CutsNamesPastTheFileNameLimitAndKeepsThemOnTheNextRun) {
    const std::string han = "\xE6\xBC\xA2";            // U+6F22, 3 bytes
    const std::string wide = "\xF0\xA0\x80\x80";       // U+20000, 4 bytes
    const std::string ki = "\xE0\xA4\x95\xE0\xA4\xBF"; // U+0915 U+093F: a letter and its vowel sign
    struct Song {
        std::string folder;
        std::string title;
        std::string artist;
    };
    struct Case {
        std::string name;
        std::vector<Song> songs;
        std::vector<std::string> want; // the library's entries afterwards, sorted
    };
    const std::vector<Case> cases = {
        {"94 characters of 3 bytes (282 bytes)",
         {{"old", repeated(han, 94), ""}},
         {repeated(han, 85)}},
        {"70 characters of 4 bytes (280 bytes)",
         {{"old", repeated(wide, 70), ""}},
         {repeated(wide, 63)}},
        {"a numbered twin keeps its whole suffix",
         {{"old", "[BG-07] " + repeated(han, 94), ""}},
         {repeated(han, 83) + "--bg07"}},
        {"the second folder wanting the name gets a variant that fits too",
         {{"a", repeated(han, 94), ""}, {"b", repeated(han, 94), ""}},
         {repeated(han, 84) + "-2", repeated(han, 85)}},
        {"a letter keeps its vowel sign", {{"old", repeated(ki, 47), ""}}, {repeated(ki, 42)}},
        {"a cut at the dashes between artist and title drops them",
         {{"old", "b", repeated(han, 84) + "a"}},
         {repeated(han, 84) + "a"}},
        {"a name of exactly 255 bytes stays whole",
         {{"old", repeated(han, 85), ""}},
         {repeated(han, 85)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path lib = dir / "lib";
        for (const Song& song : c.songs) {
            chart(lib / song.folder, song.title, song.artist);
        }
        const auto r = apply_with(lib, chart::rename::stat_entry);
        EXPECT_EQ(r.to_rename, c.songs.size());
        EXPECT_EQ(r.failures, std::vector<std::string>{});
        const std::vector<std::string> names = entries(lib);
        EXPECT_EQ(names, c.want);
        for (const std::string& name : names) {
            EXPECT_LE(name.size(), chart::rename::max_name_bytes) << name;
            EXPECT_TRUE(core::is_valid_utf8(name)) << name;
        }
        const auto again = chart::rename::plan_library(lib);
        ASSERT_TRUE(again.has_value());
        for (const Step& step : *again) {
            EXPECT_EQ(step.kind, Step::Kind::Keep) << shown(step);
        }
    }
}

} // namespace
} // namespace tavelark::test
