/*
 * Checks the names, decisions, texts and file writes around one alignment job. The first tests are
 * tables over pure functions: a path, report or progress value goes in and the exact result is
 * compared. The last one works on disk: `check_output` has to accept the output path first, and
 * what it returns is then handed to `write_alignment`. A refused write must leave an earlier file
 * as it was and no temporary file behind, and an accepted write must read back equal.
 */
#include "lyrics/job.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::lyrics {
namespace {

namespace fs = std::filesystem;
using tavelark::test::read_file;
using tavelark::test::TempDir;
using tavelark::test::write_file;

// Only the last extension is cut, so "a.b.flac" keeps "a.b", and a leading dot does not start an
// extension, so ".hidden" stays whole. A path that ends in a slash has no stem and falls back to
// "song". A byte that is not UTF-8 becomes U+FFFD in the name.
TEST(DefaultOutput, NamesTheWordsFileAfterTheSongsStem) {
    struct Case {
        fs::path song;
        fs::path want;
    };
    const Case cases[] = {
        {"music/Track 1.ogg", "music/Track 1.words.json"},
        {"song.wav", "song.words.json"},
        {"a.b.flac", "a.b.words.json"},
        {"song", "song.words.json"},
        {".hidden", ".hidden.words.json"},
        {".a.b", ".a.words.json"},
        {"music/", "music/song.words.json"},
        {"\xff.wav", "\xef\xbf\xbd.words.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.song.native());
        EXPECT_EQ(default_output(c.song), c.want);
    }
}

// The last extension is replaced, not extended: "song.words.json" loses ".json" and gains
// ".json.part", while "x", which has none, just gains it. The directory stays the same, so the
// temporary file lies beside its output.
TEST(TemporaryOutput, ReplacesTheExtensionWithJsonPart) {
    struct Case {
        fs::path out;
        fs::path want;
    };
    const Case cases[] = {
        {"d/song.words.json", "d/song.words.json.part"},
        {"x", "x.json.part"},
        {".hidden", ".hidden.json.part"},
        {"notes.txt", "notes.json.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out.native());
        EXPECT_EQ(temporary_output(c.out), c.want);
    }
}

// Sets just the two fields the ranking cases vary; the rest of the report keeps its defaults.
GateReport report(Verdict verdict, std::optional<float> letters) {
    return GateReport{.verdict = verdict, .letters_per_s = letters};
}

// Wraps a report as the alignment already on disk. Passing nullopt gives a file that exists but
// has no report, which the table tells apart from no file at all.
std::optional<Alignment> existing(std::optional<GateReport> gate) {
    return Alignment{.schema = "tavelark.lyrics/1", .gate = std::move(gate)};
}

// The verdict decides before the speed does: a failed file at 50 letters per second loses to a new
// one without a reference at 1. With verdicts level, the new file must be strictly faster to win.
// A missing speed counts like 0.0, so a new 0.0 loses and a new 0.5 wins, and a new NaN does not
// displace the old file.
TEST(ExistingOutranks, RanksVerdictsThenLettersPerSecond) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<Alignment> existing;
        GateReport fresh;
        // True when the existing file stays and the fresh result is not to replace it.
        bool kept;
    };
    const Case cases[] = {
        {"no existing file", std::nullopt, report(verdict::Failed{}, 1.0F), false},
        {"an existing file without a report", existing(std::nullopt),
         report(verdict::Failed{}, 1.0F), false},
        {"failed against a new no reference", existing(report(verdict::Failed{}, 50.0F)),
         report(verdict::NoReference{}, 1.0F), false},
        {"same master against shifted master at 12.0",
         existing(report(verdict::SameMaster{}, 12.0F)), report(verdict::ShiftedMaster{3.0}, 12.0F),
         true},
        {"a master against a different edit", existing(report(verdict::Stretched{1.02, 0.5}, 1.0F)),
         report(verdict::DifferentEdit{}, 30.0F), true},
        {"no letters per second against a new 0.0",
         existing(report(verdict::SameMaster{}, std::nullopt)), report(verdict::SameMaster{}, 0.0F),
         true},
        {"no letters per second against a positive value",
         existing(report(verdict::SameMaster{}, std::nullopt)), report(verdict::SameMaster{}, 0.5F),
         false},
        {"NaN letters per second keeps the existing file",
         existing(report(verdict::NoReference{}, 3.0F)), report(verdict::NoReference{}, nan), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(existing_outranks(c.existing, c.fresh), c.kept);
    }
}

// Compares whole strings, so a change of wording, sign or number of decimals in these texts needs
// a change here too.
TEST(VerdictText, NamesEachVerdictAndTheUnsungLines) {
    struct Case {
        Verdict verdict;
        std::string text;
    };
    const Case cases[] = {
        {verdict::NoReference{}, "no line stamps to compare against"},
        {verdict::SameMaster{}, "same master as the source"},
        {verdict::ShiftedMaster{3.0}, "same edit, another master: source is +3.00 s off"},
        {verdict::DifferentEdit{}, "a different edit: the source's stamps are not this file's"},
        {verdict::Failed{}, "alignment FAILED — every line falls back to the source's stamps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(verdict_text(GateReport{.verdict = c.verdict}), c.text);
        // For these five verdicts the suffix appears only with a count above zero; the check
        // before this one uses the default count and expects none.
        EXPECT_EQ(verdict_text(GateReport{.verdict = c.verdict, .lines_unsung = 2}),
                  c.text + "; 2 unsung line(s) dropped");
    }
    // The stretched text counts its unsung lines itself, even none.
    const Verdict stretched = verdict::Stretched{1.02, 1.5};
    // The scale is printed with four decimals and the offset with two and its sign, so 1.02 and
    // 1.5 become "1.0200" and "+1.50".
    EXPECT_EQ(verdict_text(GateReport{.verdict = stretched}),
              "another edit of this performance: the source's stamps map by 1.0200 · t +1.50 s; "
              "0 unsung line(s) dropped");
    EXPECT_EQ(verdict_text(GateReport{.verdict = stretched, .lines_unsung = 2}),
              "another edit of this performance: the source's stamps map by 1.0200 · t +1.50 s; "
              "2 unsung line(s) dropped");
}

// The alignment's own stages come wrapped in `Align`, and the label is that of the stage inside:
// `Listening{0, 2}` reads "listening 0/2".
TEST(JobProgressLabel, NamesEachStage) {
    struct Case {
        JobProgress progress;
        std::string label;
    };
    const Case cases[] = {
        {{job_progress::LoadingModel{}}, "loading the model"},
        {{job_progress::Decoding{}}, "decoding"},
        {{job_progress::Align{progress::Resampling{}}}, "resampling"},
        {{job_progress::Align{progress::Listening{0, 2}}}, "listening 0/2"},
        {{job_progress::Align{progress::Aligning{}}}, "aligning"},
        {{job_progress::Checking{}}, "checking"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.progress.label(), c.label);
    }
}

// The smallest alignment that has every part the cases below spoil: one line, one word and two
// letter spans. All its numbers are finite, so a refusal can only come from the number a case has
// changed.
Alignment small_alignment() {
    Alignment a{.schema = "tavelark.lyrics/1",
                .audio_sha256 = std::string(64, '0'),
                .pipeline_version = 1,
                .language = "en",
                .source = {"file:l.txt", "none", "m@sha256:0 onnxruntime-1.29.0"}};
    a.lines.push_back(AlignedLine{.start_s = 1.0,
                                  .end_s = 1.5,
                                  .text = "go",
                                  .words = {AlignedWord{.text = "go",
                                                        .start_s = 1.0,
                                                        .end_s = 1.5,
                                                        .conf = 0.9F,
                                                        .chars = {{1.0, 1.2}, {1.2, 1.5}}}}});
    return a;
}

TEST(WriteAlignment, RefusesNumbersThatWouldNotReadBack) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        // Puts one number that is not finite into a good alignment. It indexes the first line, its
        // first word and that word's second letter span, so those must exist.
        std::function<void(Alignment&)> spoil;
    };
    const Case cases[] = {
        {"a NaN word start", [&](Alignment& a) { a.lines[0].words[0].start_s = nan; }},
        {"an infinite line end", [&](Alignment& a) { a.lines[0].end_s = inf; }},
        {"a NaN confidence",
         [&](Alignment& a) { a.lines[0].words[0].conf = std::numeric_limits<float>::quiet_NaN(); }},
        {"a NaN letter time", [&](Alignment& a) { a.lines[0].words[0].chars[1].second = nan; }},
        {"a NaN median in the report",
         [&](Alignment& a) { a.gate = GateReport{.median_delta_s = nan}; }},
        {"an infinite stretch offset",
         [&](Alignment& a) {
             a.gate = GateReport{.verdict = verdict::Stretched{1.0, inf}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path out = dir / "song.words.json";
        // Known content at the output path shows whether a refused write touched the file.
        write_file(out, "earlier");
        Alignment a = small_alignment();
        c.spoil(a);
        // The song and the text are only named here, not created, and the check still accepts the
        // output.
        const auto checked =
            check_output(chart::OutputArg(out),
                         {dir / "song.wav", dir / "l.txt", {}, core::DataStores::of(std::nullopt)});
        ASSERT_TRUE(checked);
        const auto written = write_alignment(a, *checked);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, JobError::Kind::Write);
        EXPECT_EQ(written.error().message(),
                  "cannot write `" + out.native() +
                      "`: the alignment holds a number that is not finite");
        // The refusal must come before the old file is replaced, and it must not leave a temporary
        // file either.
        EXPECT_EQ(read_file(out), "earlier");
        EXPECT_FALSE(fs::exists(temporary_output(out)));
    }

    // The counterpart to the refusals: the same alignment unspoiled must be written. Without it, a
    // writer that refused everything would pass the loop above.
    TempDir dir;
    const fs::path out = dir / "song.words.json";
    const auto checked =
        check_output(chart::OutputArg(out),
                     {dir / "song.wav", dir / "l.txt", {}, core::DataStores::of(std::nullopt)});
    ASSERT_TRUE(checked);
    ASSERT_TRUE(write_alignment(small_alignment(), *checked));
    // Equality here is exact, so the written decimals have to read back as the very same
    // floating-point values.
    EXPECT_EQ(Alignment::from_json(read_file(out)), small_alignment());
    EXPECT_FALSE(fs::exists(temporary_output(out)));
}

} // namespace
} // namespace tavelark::lyrics
