// Song-folder names: slugs, the base name and its cut, and the recognisers
// of twin folders and titles.

#include "chart/twin.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

using chart::TwinKind;

// Accented Latin letters fold to ASCII spellings, and each run of other separators becomes one
// dash, with none left at either end. Apostrophes and their look-alikes vanish without separating,
// so Don’t gives dont.
TEST(Slug, ReducesTextToLowerCaseWordsJoinedByDashes) {
    struct Case {
        std::string input;
        std::string want;
    };
    // The stray-byte row is written as two adjacent literals because a hex escape takes every hex
    // digit after it, and a, b and c are hex digits.
    const std::vector<Case> cases{
        {"Guns N' Roses", "guns-n-roses"},
        {"AC/DC", "ac-dc"},
        {"Mot\u00F6rhead", "motoerhead"},
        {"Stra\u00DFe", "strasse"},
        {"Don\u2019t Stop", "dont-stop"},
        {"Don`t \u00B4Stop\u02BC \u2018x\u2019", "dont-stop-x"},
        {"  Hello, World!  ", "hello-world"},
        {"!!!", ""},
        {"", ""},
        {"---a---b---", "a-b"},
        {"BEYONC\u00C9", "beyonce"},                // upper case folds after lower-casing
        {"\u00C6ther \u0152uvre", "aether-oeuvre"}, // capital ligatures
        {"\u00DCber \u00C4rger", "ueber-aerger"},
        {"\u0141\u00F3d\u017A", "lodz"},
        {"Sigur R\u00F3s \u00DE\u00F0", "sigur-ros-thd"},
        {"\u015E\u0219\u021B\u0162", "sstt"},
        // One character lower-cases to two: "i" and a combining dot, which
        // is no letter and so separates.
        {"\u0130stanbul", "i-stanbul"},
        {"\u041A\u0418\u041D\u041E", "\u043A\u0438\u043D\u043E"}, // Cyrillic stays
        {"\u6771\u4EAC \u30C9\u30FC\u30E0", "\u6771\u4EAC-\u30C9\u30FC\u30E0"},
        {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C3"},                 // no final-sigma context
        {"Track \u2164 \u00BD \u0663", "track-\u2174-\u00BD-\u0663"}, // Nl, No, Nd kept
        {"a\u00A0b\u2014c\U0001F600d", "a-b-c-d"},
        {"\xFF"
         "abc",
         "abc"}, // a stray byte is a separator
        // The whole folding table, one group per ASCII spelling.
        {"àáâãåāăą äæ çćč ðďđ èéêëēėęě ğ ìíîïīįı ĺľł ñńň òóôõøōő öœ ŕř śşšș ß ţťț þ ùúûūůűų ü ýÿ "
         "źżž",
         "aaaaaaaa-aeae-ccc-ddd-eeeeeeee-g-iiiiiii-lll-nnn-ooooooo-oeoe-rr-ssss-ss-ttt-th-uuuuuuu-"
         "ue-yy-zzz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(chart::slug(c.input), c.want);
    }
}

// A name over 94 characters is cut at the last dash within its first 94, unless that dash comes
// too early; then it is cut at 94, even in mid-word. The rows show a cut at positions 61 and 72
// but none at 41 or 47, counted from 0.
TEST(SongFolderBase, JoinsArtistAndTitleAndCutsLongNames) {
    // Sixty letters put the joining dashes at 60 and 61, so the cut drops the whole title and both
    // dashes. Forty letters put the last dash at 41, and the name is cut at 40 + 2 + 52 = 94
    // instead.
    const std::string a60(60, 'a');
    const std::string b60(60, 'b');
    const std::string a40(40, 'a');
    struct Case {
        std::string name;
        std::string artist;
        std::string title;
        std::string want;
    };
    // In the row with the c's, the dash at 72 is the last one within the limit, since the dash
    // before x falls at 95. All 22 c's therefore go, not just the last of them.
    const std::vector<Case> cases{
        {"both", "Band", "Song", "band--song"},
        {"no artist", "", "Title", "title"},
        {"no title", "A", "", "a"},
        {"only punctuation", "!!", "?", "song"},
        {"last dash at 61 cuts there", a60, b60, a60},
        {"last dash at 41 is too early to cut", a40, b60, a40 + "--" + std::string(52, 'b')},
        {"94 characters stay whole", std::string(46, 'a'), std::string(46, 'b'),
         std::string(46, 'a') + "--" + std::string(46, 'b')},
        {"95 characters lose the tail", std::string(46, 'a'), std::string(47, 'b'),
         std::string(46, 'a') + "--" + std::string(46, 'b')},
        {"cut at the last dash of the first 94", std::string(50, 'a'),
         std::string(20, 'b') + " " + std::string(22, 'c') + " !x",
         std::string(50, 'a') + "--" + std::string(20, 'b')},
        {"94 characters counted, not bytes", std::string(30, 'a'),
         [] {
             std::string t;
             for (int i = 0; i < 70; ++i) {
                 t += "\u00E9\u4E00"; // folds to "e", then an ideograph of three bytes
             }
             return t;
         }(),
         [] {
             // The letters and dashes use 32 characters, which leaves 62, or 31 pairs. The result
             // takes 156 bytes, so a limit counted in bytes would give a shorter name.
             std::string t = std::string(30, 'a') + "--";
             for (int i = 0; i < 31; ++i) {
                 t += "e\u4E00";
             }
             return t;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chart::song_folder_base(c.artist, c.title), c.want);
    }
}

// The kind comes from a prefix first, then from the text after the last "--", which must be bg or
// gr with two digits from 01 to 99 and a name before it. The number lookup is separate and
// searches for the kind it is given.
TEST(TwinNames, RecogniseFolderKindsAndNumbers) {
    struct Case {
        std::string name;
        std::optional<TwinKind> kind;
        std::optional<std::uint8_t> bridge;  // numbered_number_of_folder(Bridge, name)
        std::optional<std::uint8_t> gamerip; // numbered_number_of_folder(Gamerip, name)
    };
    // bridge-03-x--gr04 is a Bridge folder by its prefix, yet gives 3 for Bridge and 4 for
    // Gamerip. A prefix settles the kind even without a usable number, as in bridge-00-anything.
    const std::vector<Case> cases{
        {"band--song", std::nullopt, std::nullopt, std::nullopt},
        {"guitar-study-band--song", TwinKind::Study, std::nullopt, std::nullopt},
        {"classic-band--song", TwinKind::Classic, std::nullopt, std::nullopt},
        {"classic-x--bg01", TwinKind::Classic, 1, std::nullopt}, // a prefix wins
        {"bridge-anything", TwinKind::Bridge, std::nullopt, std::nullopt},
        {"bridge-07-anything", TwinKind::Bridge, 7, std::nullopt},
        {"bridge-00-anything", TwinKind::Bridge, std::nullopt, std::nullopt},
        {"bridge-07", TwinKind::Bridge, std::nullopt, std::nullopt}, // no dash after the digits
        {"gamerip-12-x", TwinKind::Gamerip, std::nullopt, 12},
        {"x--bg01", TwinKind::Bridge, 1, std::nullopt},
        {"x--gr99", TwinKind::Gamerip, std::nullopt, 99},
        {"x--bg00", std::nullopt, std::nullopt, std::nullopt},
        {"--bg01", std::nullopt, std::nullopt, std::nullopt},
        {"x--bg1", std::nullopt, std::nullopt, std::nullopt},
        {"x--bg012", std::nullopt, std::nullopt, std::nullopt},
        {"x--BG01", std::nullopt, std::nullopt, std::nullopt},
        {"x--bg01--y", std::nullopt, std::nullopt, std::nullopt}, // only the last "--" counts
        {"x---bg05", TwinKind::Bridge, 5, std::nullopt},
        {"bridge-03-x--gr04", TwinKind::Bridge, 3, 4},
        {"Bridge-03-x", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chart::kind_of_folder(c.name), c.kind);
        EXPECT_EQ(chart::numbered_number_of_folder(TwinKind::Bridge, c.name), c.bridge);
        EXPECT_EQ(chart::numbered_number_of_folder(TwinKind::Gamerip, c.name), c.gamerip);
    }
    EXPECT_EQ(chart::suffix_number(TwinKind::Study, "x--bg03"), 3); // "bg" for every other kind
    EXPECT_EQ(chart::suffix_number(TwinKind::Gamerip, "x--bg03"), std::nullopt);
    // The number is padded to two digits because the recognisers refuse a single one.
    EXPECT_EQ(chart::numbered_folder_name(TwinKind::Bridge, "artist--title", 7),
              "artist--title--bg07");
    EXPECT_EQ(chart::numbered_folder_name(TwinKind::Gamerip, "a", 42), "a--gr42");
}

// base_title strips numbered and plain tags, while split_numbered_title accepts only numbered
// ones. A tag counts only at the start, in exact case and with a space after it. With nothing
// behind it, it still matches and gives an empty base.
TEST(TwinNames, RecogniseTitleTags) {
    struct Case {
        std::string title;
        std::optional<std::string> base;
        std::optional<TwinKind> kind; // of split_numbered_title
        std::uint8_t number;
        std::string rest;
    };
    // In rows without a kind, the number 0 and the empty rest are fillers and are not compared.
    const std::vector<Case> cases{
        {"[BG-07] Song", "Song", TwinKind::Bridge, 7, "Song"},
        {"[GR-99] Song", "Song", TwinKind::Gamerip, 99, "Song"},
        {"[BG-00] Song", std::nullopt, std::nullopt, 0, ""},
        {"[bg-07] Song", std::nullopt, std::nullopt, 0, ""},
        {"[BG-7] Song", std::nullopt, std::nullopt, 0, ""},
        {"[BG-07]Song", std::nullopt, std::nullopt, 0, ""},
        {"[BG-07] ", "", TwinKind::Bridge, 7, ""},
        {"[GS] Song", "Song", std::nullopt, 0, ""},
        {"[CL] Song", "Song", std::nullopt, 0, ""},
        {"[Guitar Study] Song", "Song", std::nullopt, 0, ""},
        {"[GS]Song", std::nullopt, std::nullopt, 0, ""},
        {"Song [GS] ", std::nullopt, std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto base = chart::base_title(c.title);
        EXPECT_EQ(base ? std::optional<std::string>(*base) : std::nullopt, c.base);
        const auto split = chart::split_numbered_title(c.title);
        // This has to be an ASSERT: if a split came back for a row without a kind, reading *c.kind
        // below would be undefined.
        ASSERT_EQ(split.has_value(), c.kind.has_value());
        if (split) {
            EXPECT_EQ(split->kind, *c.kind);
            EXPECT_EQ(split->number, c.number);
            EXPECT_EQ(split->rest, c.rest);
        }
    }
}

TEST(NamesIn, ListsEveryEntryOrSaysWhyNot) {
    TempDir dir;
    write_file(dir / ".hidden", "");
    write_file(dir / "chart.json", "{}");
    // Entries are not followed downwards, so sub is listed but inner is not.
    write_file(dir / "sub" / "inner", "");
    // The byte 0xFF cannot occur in UTF-8, so it comes back as U+FFFD, the bytes EF BF BD. The
    // file system must accept such a name for this test to run.
    write_file(dir / "bad\xFFname", "");
    auto names = chart::names_in(dir.path());
    ASSERT_TRUE(names) << names.error();
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names,
              (std::vector<std::string>{".hidden", "bad\xEF\xBF\xBDname", "chart.json", "sub"}));
    const auto missing = chart::names_in(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read " + (dir / "nope").string() +
                                   ": No such file or directory (os error 2)");
}

} // namespace
} // namespace tavelark::test
