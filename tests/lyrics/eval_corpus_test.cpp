/*
 * Pins down how the evaluation reads its input, from single CSV cells up to a whole corpus folder.
 * The first tests call the parsing functions on strings and touch no disk. The fixture tests write
 * song files and a table under a temporary folder, call `load()` last, and compare the songs taken
 * with the list of skipped ones. A table that cannot be used fails the load as a whole, while a
 * song that cannot be used only adds a name and a reason to that list. Messages are compared in
 * full, so a change of wording in the parser shows up here.
 */
#include "lyrics/eval.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::lyrics {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using Skips = std::vector<std::pair<std::string, std::string>>;

// A quote switches quoting on or off wherever it stands, not just at the start of a cell: in
// `ab"c,d"e` the comma falls between the two quotes, so the line is the one cell `abc,de`. Two
// quotes in a row mean a literal quote only while quoting is on.
TEST(CsvSplit, FollowsTheQuotingRules) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> want;
    };
    // An empty line gives one empty cell and not zero cells, which is why the header errors
    // further down print `[""]`. An unclosed quote is no error; the cell runs to the end of the
    // line.
    const Case cases[] = {
        {"quoted comma", R"(a,"b,c",d)", {"a", "b,c", "d"}},
        {"quotes inside a cell", R"(ab"c,d"e)", {"abc,de"}},
        {"doubled quote inside quotes", R"("say ""hi""",x)", {R"(say "hi")", "x"}},
        {"doubled quote outside quotes opens and closes", R"(a""b)", {"ab"}},
        {"empty line", "", {""}},
        {"trailing comma", "a,b,", {"a", "b", ""}},
        {"unclosed quote", R"(a,"b,c)", {"a", "b,c"}},
        {"cells are not trimmed", " a , b", {" a ", " b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csv_split(c.line), c.want);
    }
}

// Space around the number is dropped, the no-break space included, but whatever is left must be a
// decimal number as a whole: a unit, a second sign or a hex prefix refuses the cell.
TEST(TimeCell, AcceptsFiniteNonNegativeDecimals) {
    struct Case {
        std::string cell;
        std::optional<double> want;
    };
    // The literal with the no-break space is in two pieces because a hex escape takes every hex
    // digit that follows, so `\xA0` directly before `2` would be read as one escape. Out-of-range
    // values split two ways: 1e-400 underflows to zero and is accepted, 1e400 overflows and is
    // refused.
    const Case cases[] = {
        {" 1.50 ", 1.5},
        {"\xC2\xA0"
         "2\t",
         2.0},
        {"-0", 0.0},
        {"+0.25", 0.25},
        {"1e1", 10.0},
        {".5", 0.5},
        {"1e-400", 0.0},
        {"-1", std::nullopt},
        {"-0.001", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e400", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1.5s", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        // Negative zero equals zero in this comparison, so the `-0` case passes with either sign
        // on the result.
        EXPECT_EQ(time_cell(c.cell), c.want);
    }
}

// The name decides which lyrics and annotation files belong to a song, so these results are
// effectively file names.
TEST(SongName, IsTheFileStemOfTheCell) {
    struct Case {
        std::string cell;
        std::string want;
    };
    // Only the last extension goes, so `x.tar.gz` keeps `.tar`, and a leading dot starts no
    // extension. A trailing slash is ignored. A cell ending in `..` has no file name to take a
    // stem from and comes back whole, which gives a skipped song a name to be reported under.
    const Case cases[] = {
        {"a/b/song.mp3", "song"},
        {"x.tar.gz", "x.tar"},
        {".hidden", ".hidden"},
        {"a/b/", "b"},
        {"a/./song.ogg", "song"},
        {"..x.mp3", "..x"},
        {"a/..", "a/.."},
        {"..", ".."},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        EXPECT_EQ(song_name(c.cell), c.want);
    }
}

// Words and rows are matched by position once blank lines are dropped on both sides: the first
// word takes the first row after the header, and so on. Blank lines before the header and carriage
// returns do no harm.
TEST(WordAnnotations, PairWordsWithTheirRows) {
    const auto truth =
        parse_word_annotations(" Hello \r\n\nworld\n", "\n\nword,word_start,word_end\r\n"
                                                       "Hello, 1.50 ,2\r\n"
                                                       "\n"
                                                       "world,2.25,2.0\r\n");
    ASSERT_TRUE(truth) << truth.error().message();
    // The second word ends before it starts (2.25 to 2.0) and is still accepted; each time is
    // checked by itself, not against its partner.
    const std::vector<TruthWord> want = {{"Hello", 1.5, 2.0}, {"world", 2.25, 2.0}};
    EXPECT_EQ(*truth, want);
}

// Rows are numbered with the header as row 1 and blank lines left out, so the first data row is
// row 2. In the blank-lines case `0,1` is row 2 and `x,2` is row 3, although it stands on the
// fifth line of the text.
TEST(WordAnnotations, ReportWhatDoesNotFit) {
    struct Case {
        const char* name;
        std::string words;
        std::string table;
        std::string want;
    };
    // Three words, while the bad-time cases supply only one or two rows. They would fail the count
    // as well, so they also show that a bad time is reported ahead of a shortage of rows.
    const std::string three = "a\nb\nc\n";
    const std::string head = "word_start,word_end\n";
    // Five rows for three words are still reported as 4, because reading stops at the first
    // surplus row. The number in that message is therefore a lower bound, whereas for too few rows
    // it is exact.
    const Case cases[] = {
        {"one row too many", three, head + "0,1\n1,2\n2,3\n3,4\n",
         "4 annotation rows but 3 words in the word list"},
        {"counting stops at the first row too many", three, head + "0,1\n1,2\n2,3\n3,4\n4,5\n",
         "4 annotation rows but 3 words in the word list"},
        {"too few rows", three, head + "0,1\n1,2\n",
         "2 annotation rows but 3 words in the word list"},
        {"negative start", three, head + "-1,1\n", R"(row 2: bad time in "-1,1")"},
        {"infinite start", three, head + "0,1\ninf,2\n", R"(row 3: bad time in "inf,2")"},
        {"nan end", three, head + "0,nan\n", R"(row 2: bad time in "0,nan")"},
        {"empty cell", three, head + ",1\n", R"(row 2: bad time in ",1")"},
        {"row too short", three, head + "0\n", R"(row 2: bad time in "0")"},
        {"blank lines are not rows", three, head + "\n0,1\n  \nx,2\n",
         R"(row 3: bad time in "x,2")"},
        {"quotes in the row are escaped", three, head + "\"0\",\"a\\\"\n",
         R"(row 2: bad time in "\"0\",\"a\\\"")"},
        {"header lacks a column", three, "start,word_end\n0,1\n",
         R"(annotation header lacks word_start/word_end: ["start", "word_end"])"},
        {"no header at all", three, "\n \n",
         R"(annotation header lacks word_start/word_end: [""])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto truth = parse_word_annotations(c.words, c.table);
        // An assertion and not an expectation, since the next line reads the error and that needs
        // a failed result.
        ASSERT_FALSE(truth);
        EXPECT_EQ(truth.error().message(), c.want);
    }
}

// Line starts are optional data, so nothing here is an error: a row without a usable time is
// dropped and a missing column gives an empty list. Word annotations with the same faults are
// refused.
TEST(LineStarts, KeepTheTimesOfTheStartColumn) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> want;
    };
    // In the second case `x` is no number, `b` has no second cell and `-2` is negative, so only
    // the 7 of the last row remains. Times stay in file order; a caller that needs them ascending
    // has to sort.
    const Case cases[] = {
        {"file order, unsorted", "start_time,end_time\n3.5,4\n\n1,2\n", {3.5, 1.0}},
        {"rows without a time are left out", "line,start_time\na,x\nb\nc,-2\nd, 7 \n", {7.0}},
        {"header after blank lines", "\n\nstart_time\r\n2\r\n", {2.0}},
        {"no start_time column", "start,end\n1,2\n", {}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_line_starts(c.text), c.want);
    }
}

// A corpus under a temporary folder, written file by file.
class Corpus : public ::testing::Test {
protected:
    // One level below the temporary folder, so that a test can put files beside the corpus and
    // still stay inside that folder.
    fs::path root() const { return dir_.path() / "corpus"; }

    void table(const std::string& text) const {
        test::write_file(root() / "JamendoLyrics.csv", text);
    }

    // Every file of a complete song: audio at mp3/<cell>, lyrics, a word
    // list of three words and their annotations.
    void song(const std::string& cell, const std::string& name) const {
        // Audio is found through the full cell, the other files through the name alone, so `name`
        // must be what `song_name` makes of `cell`, or the song will look incomplete. These four
        // bytes are enough for `load()` to take the song.
        test::write_file(root() / "mp3" / cell, "RIFF");
        test::write_file(root() / "lyrics" / (name + ".txt"), "one two three\n");
        test::write_file(root() / "lyrics" / (name + ".words.txt"), "one\ntwo\nthree\n");
        // Three rows for the three words above; changing one count without the other makes every
        // song built here a skipped one.
        test::write_file(root() / "annotations" / "words" / (name + ".csv"),
                         "word_start,word_end\n0.5,0.9\n1.0,1.4\n1.5,1.9\n");
    }

    // Uses an expectation because a fatal assertion can only stand in a function returning void.
    // After a failed load the test goes on with an empty corpus, and its own checks on songs or
    // skips fail next.
    JamendoCorpus load() const {
        auto corpus = JamendoCorpus::load(root());
        EXPECT_TRUE(corpus) << corpus.error().message();
        return corpus ? std::move(*corpus) : JamendoCorpus{};
    }

    // Builds the path as text the way error messages and skip reasons print it.
    std::string at(const std::string& relative) const { return (root() / relative).string(); }

    TempDir dir_;
};

// The table is stricter than the annotation files: its header must be the very first line, and
// column names must match exactly, with no trimming and no folding of case. One invalid byte in a
// later row refuses the whole table.
TEST_F(Corpus, RefusesATableItCannotUse) {
    struct Case {
        const char* name;
        std::optional<std::string> table;
        std::string want;
    };
    const std::string path = at("JamendoLyrics.csv");
    const Case cases[] = {
        {"no table", std::nullopt,
         "cannot read `" + path + "`: No such file or directory (os error 2)"},
        {"first line empty", "\nFilepath,Language\na.mp3,en\n",
         "`" + path + "` lacks the Filepath/Language columns: [\"\"]"},
        {"empty table", "", "`" + path + "` lacks the Filepath/Language columns: [\"\"]"},
        {"lower-case filepath", "filepath,Language\na.mp3,en\n",
         "`" + path + "` lacks the Filepath/Language columns: [\"filepath\", \"Language\"]"},
        {"padded name", "Filepath ,Language\n",
         "`" + path + "` lacks the Filepath/Language columns: [\"Filepath \", \"Language\"]"},
        {"escaped cells", "\"a\"\"b\",Filepath,\"x\ty\\\"\n",
         "`" + path + R"(` lacks the Filepath/Language columns: ["a\"b", "Filepath", "x\ty\\"])"},
        {"not UTF-8", "Filepath,Language\n\xFF\n",
         "cannot read `" + path + "`: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's table; without this a case that writes none would read the
        // old one. Removing a folder that does not exist yet is not an error.
        fs::remove_all(root());
        if (c.table) {
            table(*c.table);
        }
        const auto corpus = JamendoCorpus::load(root());
        ASSERT_FALSE(corpus);
        EXPECT_EQ(corpus.error().message(), c.want);
    }
}

TEST_F(Corpus, LoadsSongsInTableOrderWithTheirPaths) {
    song("sub/dir/track.mp3", "track");
    song("plain.mp3", "plain");
    song("x..y.mp3", "x..y");
    // The middle row has no number for a start, so 0.5 and 4.0 are the starts expected below.
    test::write_file(root() / "annotations" / "lines" / "plain.csv",
                     "start_time,end_time\n0.5,1.9\nlate,2\n4,5\n");
    test::write_file(root() / "annotations" / "lines" / "track.csv", "begin,end\n0.5,1.9\n");
    // Columns anywhere, other columns ignored, blank and short rows passed
    // over, the language kept verbatim.
    table("Artist,Language,Title,Filepath\n"
          "A,en,T,sub/dir/track.mp3\n"
          "\n"
          "   \n"
          "short,row\n"
          "B, FR ,U,plain.mp3\n"
          "C,de,V,x..y.mp3\n");
    const JamendoCorpus corpus = load();
    EXPECT_EQ(corpus.root, root());
    // Blank and short rows disappear silently: they leave no entry among the skipped songs.
    EXPECT_EQ(corpus.skipped, Skips{});
    ASSERT_EQ(corpus.songs.size(), 3U);

    const CorpusSong& track = corpus.songs[0];
    EXPECT_EQ(track.name, "track");
    EXPECT_EQ(track.language, "en");
    // The audio path keeps the subfolders of the cell, while the lyrics path below uses only the
    // stem.
    EXPECT_EQ(track.audio, root() / "mp3" / "sub" / "dir" / "track.mp3");
    EXPECT_EQ(track.lyrics, root() / "lyrics" / "track.txt");
    const std::vector<TruthWord> truth = {
        {"one", 0.5, 0.9}, {"two", 1.0, 1.4}, {"three", 1.5, 1.9}};
    EXPECT_EQ(track.truth, truth);
    // Line annotations without a start_time column give no starts, and the
    // song is still taken.
    EXPECT_TRUE(track.line_starts.empty());

    EXPECT_EQ(corpus.songs[1].name, "plain");
    EXPECT_EQ(corpus.songs[1].language, " FR ");
    EXPECT_EQ(corpus.songs[1].line_starts, (std::vector<double>{0.5, 4.0}));
    EXPECT_EQ(corpus.songs[2].name, "x..y");
    // This song has no line annotation file at all, which is no reason to skip it either.
    EXPECT_TRUE(corpus.songs[2].line_starts.empty());
}

// A carriage return is removed only as part of a line ending. The last row has no newline after
// it, so its language stays `en\r`, which is a different language from `en` when scores are
// grouped byte for byte.
TEST_F(Corpus, KeepsTheCarriageReturnOfALastRowWithoutNewline) {
    song("a.mp3", "a");
    song("b.mp3", "b");
    table("Filepath,Language\r\na.mp3,en\r\nb.mp3,en\r");
    const JamendoCorpus corpus = load();
    ASSERT_EQ(corpus.songs.size(), 2U);
    EXPECT_EQ(corpus.songs[0].language, "en");
    EXPECT_EQ(corpus.songs[1].language, "en\r");
}

// The checks run in stages, and a song stops at the first stage that fails: missing files, all
// named together, then the word list, then the annotations, then the match between the two. Each
// song starts complete and is then damaged in one way, so its reason can come only from that
// damage.
TEST_F(Corpus, SkipsSongsThatCannotBeEvaluatedWithTheirReasons) {
    const std::string words_csv = "word_start,word_end\n";
    // Audio and word list missing: both named, and the word list not read.
    song("both.mp3", "both");
    fs::remove(root() / "mp3" / "both.mp3");
    fs::remove(root() / "lyrics" / "both.words.txt");
    // Only the word annotations missing.
    song("noann.mp3", "noann");
    fs::remove(root() / "annotations" / "words" / "noann.csv");
    // A folder where the lyrics should be is not a file.
    song("dirlyrics.mp3", "dirlyrics");
    // The file has to go first, as a folder cannot be created under a name already taken.
    fs::remove(root() / "lyrics" / "dirlyrics.txt");
    fs::create_directories(root() / "lyrics" / "dirlyrics.txt");
    // A word list that is not UTF-8 text.
    song("badlist.mp3", "badlist");
    test::write_file(root() / "lyrics" / "badlist.words.txt", "caf\xE9\n");
    // Annotations that are not UTF-8 text.
    song("badann.mp3", "badann");
    test::write_file(root() / "annotations" / "words" / "badann.csv", words_csv + "\xFF\n");
    // Both unreadable: the word list is named, the annotations not read.
    song("badboth.mp3", "badboth");
    test::write_file(root() / "lyrics" / "badboth.words.txt", "caf\xE9\n");
    test::write_file(root() / "annotations" / "words" / "badboth.csv", words_csv + "\xFF\n");
    // From here to `badtime` every file is present and readable; only the rows fail to fit the
    // words.
    song("toomany.mp3", "toomany");
    test::write_file(root() / "annotations" / "words" / "toomany.csv",
                     words_csv + "0,1\n1,2\n2,3\n3,4\n");
    song("toofew.mp3", "toofew");
    test::write_file(root() / "annotations" / "words" / "toofew.csv", words_csv + "0,1\n1,2\n");
    song("badtime.mp3", "badtime");
    test::write_file(root() / "annotations" / "words" / "badtime.csv",
                     words_csv + "0,1\n-1,2\n2,3\n");
    // Last in the table, so it is loaded only if the failures before it do not end the run.
    song("good.mp3", "good");
    table("Filepath,Language\n"
          "both.mp3,en\nnoann.mp3,en\ndirlyrics.mp3,en\nbadlist.mp3,en\nbadann.mp3,en\n"
          "badboth.mp3,en\ntoomany.mp3,en\ntoofew.mp3,en\nbadtime.mp3,en\ngood.mp3,fr\n");

    const JamendoCorpus corpus = load();
    // Skips come in table order, one entry for each song.
    const Skips want = {
        {"both",
         "audio `" + at("mp3/both.mp3") + "`, word list `" + at("lyrics/both.words.txt") + "`"},
        {"noann", "word annotations `" + at("annotations/words/noann.csv") + "`"},
        {"dirlyrics", "lyrics `" + at("lyrics/dirlyrics.txt") + "`"},
        {"badlist", "cannot read `" + at("lyrics/badlist.words.txt") +
                        "`: stream did not contain valid UTF-8"},
        {"badann", "cannot read `" + at("annotations/words/badann.csv") +
                       "`: stream did not contain valid UTF-8"},
        {"badboth", "cannot read `" + at("lyrics/badboth.words.txt") +
                        "`: stream did not contain valid UTF-8"},
        {"toomany", "4 annotation rows but 3 words in the word list"},
        {"toofew", "2 annotation rows but 3 words in the word list"},
        {"badtime", "row 3: bad time in \"-1,2\""},
    };
    EXPECT_EQ(corpus.skipped, want);
    ASSERT_EQ(corpus.songs.size(), 1U);
    EXPECT_EQ(corpus.songs[0].name, "good");
}

TEST_F(Corpus, NeverLooksOutsideItsRoot) {
    // Complete songs outside the root, reachable through an absolute cell
    // or by climbing, and the corpus's own files for the same names: only
    // the check on the cell can stop them.
    const fs::path outside = dir_.path() / "outside" / "abs.mp3";
    test::write_file(outside, "RIFF");
    song("../../outside/abs.mp3", "abs");
    song("sub/../../climb.mp3", "climb");
    // A file stem of ".." names no file outside the root, but it is the
    // song's folder under a stems folder: "..." and "a/..." are complete.
    song("...", "..");
    song("a/...", "..");
    struct Case {
        std::string cell;
        std::string name;
    };
    // Two of these cells name audio that does not exist, yet the reason is the same, so the cell
    // is judged before any file is looked for. Climbing out of `mp3` is enough to be refused:
    // `sub/../../climb.mp3` ends up directly in the corpus folder.
    const Case cases[] = {
        {outside.string(), "abs"},
        {"../../outside/abs.mp3", "abs"},
        {"sub/../../climb.mp3", "climb"},
        {"/nowhere/gone.mp3", "gone"},
        {"../gone.mp3", "gone"},
        {"a/..", "a/.."},
        {"..", ".."},
        {"...", ".."},
        {"a/...", ".."},
    };
    std::string rows = "Filepath,Language\n";
    Skips want;
    for (const Case& c : cases) {
        // Quoted so that a comma in the temporary path cannot split the cell.
        rows += "\"" + c.cell + "\",en\n";
        want.emplace_back(c.name, "`" + c.cell + "` leads outside the corpus");
    }
    table(rows);
    const JamendoCorpus corpus = load();
    EXPECT_EQ(corpus.skipped, want);
    EXPECT_TRUE(corpus.songs.empty());
}

} // namespace
} // namespace tavelark::lyrics
