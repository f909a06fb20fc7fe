// `shots compare` in-process with its exact lines and
// statuses.

#include "support/cli_env.hpp"
#include "support/png_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Puts the two command words before `args` and runs the program inside the test process. The tests
// build their pictures in a temporary folder, pass the paths here and check the status and both
// output texts of the result.
CliOutcome compare(const std::vector<std::string>& args) {
    std::vector<std::string> all{"shots", "compare"};
    all.insert(all.end(), args.begin(), args.end());
    return run_in_process(all);
}

// Runs one reference against one new file at a time. The pictures have 4 x 3 = 12 pixels, so a
// single changed pixel is a share of 1/12, printed as 8.3333 %.
TEST(ShotsCompare, JudgesOnePairOfFiles) {
    TempDir dir;
    write_file(dir / "ref.png", rgba(4, 3));
    write_file(dir / "same.png", rgba(4, 3));
    // Pixel 6 is column 2, row 1.
    write_file(dir / "red25.png", rgba(4, 3, {10, 100, 200, 255}, 6, 0, 25));
    // One step below the 25 of red25.png. The cases expect this file to count no changed pixel and
    // the other to count one, which pins the tolerance at 24.
    write_file(dir / "blue24.png", rgba(4, 3, {10, 100, 200, 255}, 6, 2, 24));
    // Alpha can only go down from 255, here to 230. A difference therefore has to count by its
    // size and not by its sign.
    write_file(dir / "alpha-25.png", rgba(4, 3, {10, 100, 200, 255}, 6, 3, -25));
    write_file(dir / "wide.png", rgba(5, 3));
    const std::string ref = (dir / "ref.png").string();
    // Without --max-share the allowance is 0, so the summary prints 0.0000 %. The three escaped
    // bytes are the UTF-8 form of the long dash.
    const std::string summary_1 =
        "1 picture(s) changed by more than 0.0000 % \xE2\x80\x94 look at them before deciding\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // A pair has changed when its share is above the allowance, not when it equals it: 1/12
    // against 0.08333333333333333 passes, against 0.08 it fails. For the same reason -0.5 fails a
    // share of 0. Differing sizes and unreadable files fail whatever the allowance, even at 1. The
    // label is the reference's file name, also when the path ends in a separator, while the error
    // keeps the path as it was typed. In the last case neither file exists, and the error names
    // the reference.
    const std::vector<Case> cases{
        {"identical",
         {ref, (dir / "same.png").string()},
         0,
         "same     ref.png: 0 of 12 pixels (0.0000 %)\n",
         ""},
        {"within the tolerance",
         {ref, (dir / "blue24.png").string()},
         0,
         "same     ref.png: 0 of 12 pixels (0.0000 %)\n",
         ""},
        {"one channel off by 25",
         {ref, (dir / "red25.png").string()},
         1,
         "CHANGED  ref.png: 1 of 12 pixels (8.3333 %), in x 2..2 y 1..1\n",
         summary_1},
        {"alpha off by 25 the other way",
         {ref, (dir / "alpha-25.png").string()},
         1,
         "CHANGED  ref.png: 1 of 12 pixels (8.3333 %), in x 2..2 y 1..1\n",
         summary_1},
        {"share equal to the allowance is the same, box still shown",
         {ref, (dir / "red25.png").string(), "--max-share", "0.08333333333333333"},
         0,
         "same     ref.png: 1 of 12 pixels (8.3333 %), in x 2..2 y 1..1\n",
         ""},
        {"share above a small allowance",
         {ref, (dir / "red25.png").string(), "--max-share", "0.08"},
         1,
         "CHANGED  ref.png: 1 of 12 pixels (8.3333 %), in x 2..2 y 1..1\n",
         "1 picture(s) changed by more than 8.0000 % \xE2\x80\x94 look at them before deciding\n"},
        {"negative allowance fails even identical pictures",
         {ref, (dir / "same.png").string(), "--max-share", "-0.5"},
         1,
         "CHANGED  ref.png: 0 of 12 pixels (0.0000 %)\n",
         "1 picture(s) changed by more than -50.0000 % \xE2\x80\x94 look at them before "
         "deciding\n"},
        {"different sizes",
         {ref, (dir / "wide.png").string(), "--max-share", "1"},
         1,
         "CHANGED  ref.png: sizes differ: (4, 3) against (5, 3) (the window or its display "
         "changed)\n",
         "1 picture(s) changed by more than 100.0000 % \xE2\x80\x94 look at them before "
         "deciding\n"},
        {"missing new picture",
         {ref, (dir / "nowhere.png").string()},
         1,
         "CHANGED  ref.png: " + (dir / "nowhere.png").string() +
             ": No such file or directory (os error 2)\n",
         summary_1},
        {"a trailing separator does not hide the label",
         {(dir / "nothing.png").string() + "/", (dir / "same.png").string()},
         1,
         "CHANGED  nothing.png: " + (dir / "nothing.png").string() +
             "/: No such file or directory (os error 2)\n",
         summary_1},
        {"missing reference: the new one is not even read",
         {(dir / "nothing.png").string(), (dir / "same.bmp").string()},
         1,
         "CHANGED  nothing.png: " + (dir / "nothing.png").string() +
             ": No such file or directory (os error 2)\n",
         summary_1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = compare(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The verdict must use the exact share, not the printed one: 1 of 2073600 is about 0.00005 %,
// which prints as 0.0000 % and is still above the allowance of 0.
TEST(ShotsCompare, OneChangedPixelOfAFullScreenStillFails) {
    TempDir dir;
    write_file(dir / "ref.png", rgba(1920, 1080, {0, 0, 0, 255}));
    // Index 1920 * 1079 + 1919 = 2073599 is the last pixel, column 1919 of row 1079, so a scan
    // that stops one row or column early would miss it.
    write_file(dir / "new.png", rgba(1920, 1080, {0, 0, 0, 255}, 1920 * 1079 + 1919, 1, 200));
    const auto r = compare({(dir / "ref.png").string(), (dir / "new.png").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "CHANGED  ref.png: 1 of 2073600 pixels (0.0000 %), in x 1919..1919 y "
                     "1079..1079\n");
}

// The reference folder decides which pictures are compared, and the report lists them in byte
// order, so the capital A.PNG comes before a.png. The extension counts in either case.
TEST(ShotsCompare, ComparesFoldersByTheReferenceNames) {
    TempDir dir;
    const fs::path ref = dir / "ref";
    const fs::path fresh = dir / "new";
    write_file(ref / "b.png", rgba(2, 2));
    write_file(ref / "A.PNG", rgba(2, 2));
    write_file(ref / "a.png", rgba(2, 2));
    write_file(ref / "only-ref.png", rgba(2, 2));
    // Not a PNG by its name, so it must give no line in the report.
    write_file(ref / "notes.txt", "not a picture");
    // Pixel 3 of a 2 x 2 picture is column 1, row 1. One pixel in four is 25 %, below the 50 %
    // allowed further down, so this pair stays the same although its box is shown.
    write_file(fresh / "b.png", rgba(2, 2, {10, 100, 200, 255}, 3, 1, 30));
    write_file(fresh / "A.PNG", rgba(2, 2));
    write_file(fresh / "a.png", rgba(2, 2));
    // Has no counterpart in the reference folder. The exact output below has no line for it, so an
    // extra new picture is no failure.
    write_file(fresh / "only-new.png", rgba(2, 2));
    const auto r = compare({ref.string(), fresh.string(), "--max-share", "0.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "same     A.PNG: 0 of 4 pixels (0.0000 %)\n"
                     "same     a.png: 0 of 4 pixels (0.0000 %)\n"
                     "same     b.png: 1 of 4 pixels (25.0000 %), in x 1..1 y 1..1\n"
                     "CHANGED  only-ref.png: " +
                         (fresh / "only-ref.png").string() +
                         ": No such file or directory (os error 2)\n");
    // Only the picture missing from the new folder counts here; b.png changed within the
    // allowance.
    EXPECT_EQ(r.err, "1 picture(s) changed by more than 50.0000 % \xE2\x80\x94 look at them "
                     "before deciding\n");

    // Palette and 16-bit pictures match their 8-bit RGBA twins.
    const fs::path kinds = dir / "kinds";
    const fs::path plain = dir / "plain";
    // The row holds the palette indices 0 and 1. Its length is given because the leading zero byte
    // would otherwise end the text at once. Index 0 picks 0a 14 1e and index 1 picks 28 32 3c, the
    // colours of the RGBA twin below.
    write_file(kinds / "palette.png",
               encode(png(2, 1, 8, 3, {std::string("\x00\x01", 2)}, "\x0a\x14\x1e\x28\x32\x3c")));
    write_file(plain / "palette.png",
               encode(png(2, 1, 8, 6, {"\x0a\x14\x1e\xff\x28\x32\x3c\xff"})));
    // Three 16-bit samples, 0a99, 1400 and 1eff, whose high bytes 0a, 14 and 1e are the twin's
    // colour. The length 6 keeps the zero byte inside the row.
    write_file(kinds / "wide16.png",
               encode(png(1, 1, 16, 2, {std::string("\x0a\x99\x14\x00\x1e\xff", 6)})));
    write_file(plain / "wide16.png", encode(png(1, 1, 8, 6, {"\x0a\x14\x1e\xff"})));
    const auto k = compare({kinds.string(), plain.string()});
    EXPECT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.out, "same     palette.png: 0 of 2 pixels (0.0000 %)\n"
                     "same     wide16.png: 0 of 1 pixels (0.0000 %)\n");
}

// A folder without a PNG is a failure and not an empty success; otherwise a mistyped or emptied
// reference folder would pass unnoticed.
TEST(ShotsCompare, ComplainsWhenTheReferenceFolderHoldsNothingToCompare) {
    TempDir dir;
    write_file(dir / "empty" / "readme.txt", "no pictures here");
    fs::create_directories(dir / "new");
    const auto r = compare({(dir / "empty").string(), (dir / "new").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (dir / "empty").string() + ": no PNG to compare against\n");
}

// Two bad pictures stand before a good one in name order, so the line for c-fine.png shows that
// the run went on past both kinds of damage.
TEST(ShotsCompare, DamagedPicturesFailTheirPairAndTheRunGoesOn) {
    TempDir dir;
    const std::string good = rgba(3, 3);
    write_file(dir / "ref" / "a-cut.png", good);
    // A PNG ends in a 12-byte IEND chunk, so cutting 20 bytes removes that chunk and reaches 8
    // bytes into the one before it.
    write_file(dir / "new" / "a-cut.png", good.substr(0, good.size() - 20));
    write_file(dir / "ref" / "b-huge.png", good);
    // Declares a picture far too large to decode. It must be refused by the size it would need,
    // against a limit of 536870912 bytes, which is 512 MiB.
    write_file(dir / "new" / "b-huge.png", header(100000, 100000, 16, 6));
    write_file(dir / "ref" / "c-fine.png", good);
    write_file(dir / "new" / "c-fine.png", good);
    const auto r = compare({(dir / "ref").string(), (dir / "new").string()});
    EXPECT_EQ(r.status, 1);
    const std::string cut_prefix = "CHANGED  a-cut.png: " + (dir / "new" / "a-cut.png").string();
    // Only the start of the line is fixed, since the rest is the reader's own wording for the
    // damage. A mismatch prints the whole output.
    ASSERT_EQ(r.out.substr(0, cut_prefix.size()), cut_prefix) << r.out;
    EXPECT_NE(r.out.find("CHANGED  b-huge.png: " + (dir / "new" / "b-huge.png").string() +
                         ": a 100000x100000 picture needs 40002400003 bytes to decode, more "
                         "than the 536870912 byte limit\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("same     c-fine.png: 0 of 9 pixels (0.0000 %)\n"), std::string::npos);
    EXPECT_EQ(r.err, "2 picture(s) changed by more than 0.0000 % \xE2\x80\x94 look at them before "
                     "deciding\n");
}

} // namespace
} // namespace tavelark::test
