/*
 * Takes vocal charts from memory to JSON and back, through validation, and to and from disk. lead
 * and chart_of build the small valid chart that cases alter. Reading and validating are separate
 * steps: from_json checks structure, while validate reports bad digests, ids and times. Saving
 * writes a temporary file beside the target and renames it, and the tests check that it is gone
 * after success and failure alike. Timed lyrics become tokens in a separate step.
 */
#include "chart/vocals.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tavelark::chart {
namespace {

namespace fs = std::filesystem;

// Has the form of a digest, 64 lower-case hex digits, which is enough for validate.
const std::string hash(64, 'a');

// One phrase with one note inside its time span. Role and kind keep their defaults. Pass another
// id when a chart needs several parts, since repeated ids are a finding.
core::VocalPart lead(std::string id = "lead") {
    core::VocalNote note;
    note.start_s = 1.5;
    note.end_s = 2.0;
    note.target_midi = 60.5F;
    note.confidence = 0.9F;
    core::VocalPhrase phrase;
    phrase.start_s = 1.0;
    phrase.end_s = 3.0;
    phrase.confidence = 0.8F;
    phrase.notes.push_back(note);
    core::VocalPart part;
    part.id = std::move(id);
    part.phrases.push_back(phrase);
    return part;
}

// create fills in the schema and pipeline version. The analyzer name comes from a constant but is
// spelled out in the expected JSON below, so changing the constant means changing that text too.
VocalChartFile chart_of(std::vector<core::VocalPart> parts) {
    return VocalChartFile::create(hash,
                                  VocalProvenance{.separator = "demucs htdemucs (cpu)",
                                                  .analyzer = std::string(vocals_analyzer),
                                                  .aligner = std::nullopt},
                                  std::move(parts));
}

TEST(VocalChartFile, WritesOnlyWhatIsPresentAndReadsItBack) {
    const auto file = chart_of({lead()});
    const std::string text = file.to_json_pretty();
    // The exact text fixes key order, indents and number form: whole numbers keep one decimal, and
    // 0.8F prints as 0.8, not as the longer digits of its value as a double. Absent values such as
    // aligner, name and contour leave no key.
    EXPECT_EQ(text, "{\n"
                    "  \"schema\": \"tavelark.vocals/1\",\n"
                    "  \"pipeline_version\": 1,\n"
                    "  \"audio_sha256\": \"" +
                        hash +
                        "\",\n"
                        "  \"provenance\": {\n"
                        "    \"separator\": \"demucs htdemucs (cpu)\",\n"
                        "    \"analyzer\": \"tavelark-singing 0.19.10\"\n"
                        "  },\n"
                        "  \"parts\": [\n"
                        "    {\n"
                        "      \"id\": \"lead\",\n"
                        "      \"role\": \"lead\",\n"
                        "      \"phrases\": [\n"
                        "        {\n"
                        "          \"start_s\": 1.0,\n"
                        "          \"end_s\": 3.0,\n"
                        "          \"confidence\": 0.8,\n"
                        "          \"notes\": [\n"
                        "            {\n"
                        "              \"start_s\": 1.5,\n"
                        "              \"end_s\": 2.0,\n"
                        "              \"kind\": \"pitched\",\n"
                        "              \"target_midi\": 60.5,\n"
                        "              \"confidence\": 0.9\n"
                        "            }\n"
                        "          ]\n"
                        "        }\n"
                        "      ]\n"
                        "    }\n"
                        "  ]\n"
                        "}");
    const auto back = VocalChartFile::from_json(text);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing text with text means that a written field lost in reading shows up as a
    // difference.
    EXPECT_EQ(back->to_json_pretty(), text);

    // Everything optional present, and a target that is not finite.
    auto full = chart_of({lead()});
    full.audio_trim = AudioTrim{.priming_samples = 2112, .sample_rate = 44100};
    full.provenance.aligner = "words.json";
    full.lyrics_sha256 = std::string(64, 'b');
    full.parts[0].name = "Lead";
    full.parts[0].role = core::VocalRole::Duet2;
    // This reference is used again further down, so the parts, phrases and notes that lead to it
    // must not be reallocated in between.
    auto& note = full.parts[0].phrases[0].notes[0];
    note.contour = {{0.0F, 60.0F, 0.9F}, {0.25F, 61.0F, 0.9F}};
    note.token_range = core::TokenRange{0, 1};
    full.parts[0].phrases[0].tokens = {{"la", 1.5, 2.0, 1.0F, 3}};
    const auto again = VocalChartFile::from_json(full.to_json_pretty());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->to_json_pretty(), full.to_json_pretty());
    note.target_midi = std::numeric_limits<float>::infinity();
    const std::string with_null = full.to_json_pretty();
    EXPECT_NE(with_null.find("\"target_midi\": null"), std::string::npos);
    const auto absent = VocalChartFile::from_json(with_null);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->parts[0].phrases[0].notes[0].target_midi);
}

TEST(VocalChartFile, ReadsDefaultsAndRefusesWhatIsNotAChart) {
    // Each case completes this text, which ends in a comma and a space. The digest x would not
    // pass validate, but it reads.
    const std::string head =
        R"({"schema": "tavelark.vocals/1", "pipeline_version": 1, "audio_sha256": "x", "provenance": {"separator": "", "analyzer": "a"}, )";
    struct Case {
        const char* name;
        std::string text;
        std::string error; // empty: reads
    };
    // The missing-parts case drops the final comma and space and closes the object instead. An
    // unknown member is ignored, while a known one given twice is an error.
    const Case cases[] = {
        {"role and kind default",
         head +
             R"("parts": [{"id": "p", "phrases": [{"start_s": 0, "end_s": 1, "confidence": 1, "notes": [{"start_s": 0, "end_s": 1, "confidence": 1}]}]}]})",
         ""},
        {"extra member ignored", head + R"("comment": {"a": 1}, "parts": []})", ""},
        {"unknown role", head + R"("parts": [{"id": "p", "role": "choir", "phrases": []}]})",
         "unknown variant `choir`, expected one of `lead`, `backing`, `duet1`, `duet2`"},
        {"schema twice", head + R"("schema": "x", "parts": []})", "duplicate field `schema`"},
        {"missing parts", head.substr(0, head.size() - 2) + "}", "missing field `parts`"},
        {"trailing text", head + R"("parts": []} [])", "trailing characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = VocalChartFile::from_json(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            // Only the start is compared, so any detail after the reason is left open.
            EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
        }
    }
    // Relies on the defaults case staying first in the table; its text gives neither role nor
    // kind.
    const auto defaults = VocalChartFile::from_json(cases[0].text);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->parts[0].role, core::VocalRole::Lead);
    EXPECT_EQ(defaults->parts[0].phrases[0].notes[0].kind, core::VocalKind::Pitched);
}

TEST(VocalChartFile, ValidatesInOrder) {
    using Paths = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::function<void(VocalChartFile&)> change;
        Paths want;
    };
    const Case cases[] = {
        {"sound chart", [](VocalChartFile&) {}, {}},
        {"no parts after the head findings",
         [](VocalChartFile& f) {
             // Several fields are spoilt at once to show that the checks go on and keep this
             // order. Upper-case hex is refused, 63 characters are too few, and an analyzer of
             // blanks counts as empty. An empty separator adds no finding.
             f.schema = "tavelark.vocals/2";
             f.audio_sha256 = std::string(64, 'A');
             f.lyrics_sha256 = std::string(63, 'a');
             f.provenance.analyzer = "   ";
             f.provenance.separator = "";
             f.parts.clear();
         },
         {{"schema", "`tavelark.vocals/2` is not `tavelark.vocals/1`"},
          {"audio_sha256", "is not a SHA-256 hex digest"},
          {"lyrics_sha256", "is not a SHA-256 hex digest"},
          {"provenance.analyzer", "is empty"},
          {"parts", "a vocal chart with no parts is not one"}}},
        {"a digest of 65 characters",
         [](VocalChartFile& f) { f.audio_sha256 += "a"; },
         {{"audio_sha256", "is not a SHA-256 hex digest"}}},
        {"repeated ids",
         [](VocalChartFile& f) {
             // Only the repeats are reported, so three equal ids give two findings.
             f.parts = {lead(), lead(), lead()};
         },
         {{"parts", "duplicate part id `lead`"}, {"parts", "duplicate part id `lead`"}}},
        {"a phrase past the limit",
         [](VocalChartFile& f) {
             f.parts[0].phrases[0].start_s = 0.0;
             f.parts[0].phrases[0].end_s = 7200.5;
         },
         {{"parts", "part `lead` phrase[0]: times 0.000..7200.500 are outside 0..7200 s"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = chart_of({lead()});
        c.change(file);
        Paths got;
        for (const Issue& issue : file.validate()) {
            EXPECT_EQ(issue.severity, Severity::Error);
            got.emplace_back(issue.path, issue.message);
        }
        EXPECT_EQ(got, c.want);
    }
    std::vector<core::VocalPart> many;
    for (int i = 1; i <= 13; ++i) {
        // Distinct ids keep duplicate findings out of the result.
        many.push_back(lead("a" + std::to_string(i)));
    }
    // Exceeding 12 parts does not end the checks: the empty id in the last part is still reported,
    // after the count.
    many[12].id = "";
    const auto issues = chart_of(many).validate();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].message, "13 parts, more than 12");
    EXPECT_EQ(issues[1].message, "part id is empty");
}

TEST(VocalChartFile, NamesItsPaths) {
    struct Case {
        fs::path in;
        fs::path vocals;
        fs::path part;
    };
    // vocals_path replaces the last extension, while part_path appends to the whole name:
    // take.2.wav gives take.2.vocals.json and take.2.wav.part. A leading dot starts no extension,
    // so .hidden is kept whole. After a final .. the ending becomes a new name below it.
    const Case cases[] = {
        {"songs/a/song.m4a", "songs/a/song.vocals.json", "songs/a/song.m4a.part"},
        {"take.2.wav", "take.2.vocals.json", "take.2.wav.part"},
        {"a.b.c.mp3", "a.b.c.vocals.json", "a.b.c.mp3.part"},
        {".hidden", ".hidden.vocals.json", ".hidden.part"},
        {"mix", "mix.vocals.json", "mix.part"},
        {"x.vocals.json", "x.vocals.vocals.json", "x.vocals.json.part"},
        {"a/..", "a/../.vocals.json", "a/../.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.string());
        EXPECT_EQ(vocals_path(c.in), c.vocals);
        EXPECT_EQ(part_path(c.in), c.part);
    }
}

TEST(VocalChartFile, SavesWholeAndLoadsWithItsErrors) {
    test::TempDir dir;
    // The folder new does not exist yet, so saving has to create it.
    const fs::path path = dir / "new" / "song.vocals.json";
    const auto file = chart_of({lead()});
    ASSERT_TRUE(save_vocals(path, file));
    EXPECT_EQ(test::read_file(path), file.to_json_pretty());
    EXPECT_FALSE(fs::exists(dir / "new" / "song.vocals.json.part"));
    const auto loaded = load_vocals(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->note_count(), 1u);

    EXPECT_EQ(load_vocals(dir / "missing.json").error().kind, ChartIoError::Kind::Io);
    // A lone 0xFF is not valid UTF-8, and this is reported as an io error with the path, not as an
    // invalid chart.
    test::write_file(dir / "bad.json", "\xff");
    EXPECT_EQ(load_vocals(dir / "bad.json").error().message(),
              "io error on `" + (dir / "bad.json").string() +
                  "`: stream did not contain valid UTF-8");
    // This is readable JSON that lacks the required members, so the kind is Invalid and not Io.
    test::write_file(dir / "other.json", "{}");
    const auto invalid = load_vocals(dir / "other.json");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, ChartIoError::Kind::Invalid);

    // A rename onto a non-empty folder fails and takes its temporary file along.
    fs::create_directories(dir / "taken.json" / "x");
    const auto failed = save_vocals(dir / "taken.json", file);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ChartIoError::Kind::Io);
    EXPECT_FALSE(fs::exists(dir / "taken.json.part"));
}

// A number that is not finite is written as null, which reads back as an
// absent value (a target) or not at all: such a file is never written.
TEST(VocalChartFile, RefusesToSaveANumberThatIsNotFinite) {
    // spoil puts one number that is not finite into a valid chart; reason gives its indexed path
    // and its value.
    struct Case {
        std::string name;
        std::function<void(VocalChartFile&)> spoil;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a target read from 1e308",
         [](VocalChartFile& f) {
             // 1e308 fits a double but not a float, so reading it into the float target gives
             // infinity. This is how such a value can arrive from a file that parses.
             std::string text = chart_of({lead()}).to_json_pretty();
             const std::string target = "\"target_midi\": 60.5";
             text.replace(text.find(target), target.size(), "\"target_midi\": 1e308");
             auto read = VocalChartFile::from_json(text);
             // Here ASSERT leaves only the lambda. f then stays valid, the save succeeds, and the
             // test stops at its own ASSERT_FALSE.
             ASSERT_TRUE(read) << read.error().message();
             f = std::move(*read);
         },
         "parts[0].phrases[0].notes[0].target_midi is inf, not a finite number"},
        {"a contour point",
         [](VocalChartFile& f) {
             // The first point is finite, so the message has to name index 1.
             auto& note = f.parts[0].phrases[0].notes[0];
             note.contour = {{0.0F, 60.0F, 0.9F}, {0.1F, NAN, 0.9F}};
         },
         "parts[0].phrases[0].notes[0].contour[1].midi is NaN, not a finite number"},
        {"a token's end",
         [](VocalChartFile& f) {
             f.parts[0].phrases[0].tokens = {
                 {"la", 1.0, std::numeric_limits<double>::infinity(), 1.0F, std::nullopt}};
         },
         "parts[0].phrases[0].tokens[0].end_s is inf, not a finite number"},
        {"the second part's phrase",
         [](VocalChartFile& f) {
             // The first part is finite throughout, so the search has to go on to the second and
             // report its index.
             f.parts.push_back(lead("harmony"));
             f.parts[1].phrases[0].start_s = -std::numeric_limits<double>::infinity();
         },
         "parts[1].phrases[0].start_s is -inf, not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case lets the is_empty check show that this save left neither the
        // chart nor a temporary file.
        test::TempDir dir;
        const fs::path path = dir / "song.vocals.json";
        VocalChartFile file = chart_of({lead()});
        c.spoil(file);
        const auto saved = save_vocals(path, file);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, ChartIoError::Kind::Invalid);
        EXPECT_EQ(saved.error().message(),
                  "`" + path.string() + "` is not a valid chart file: " + c.reason);
        EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing written";
    }
}

TEST(VocalChartFile, TurnsTimedWordsIntoSortedTokens) {
    Lyrics lyrics(2);
    // The last two values are start and end. The word "empty" starts and ends at 2.0 and gives no
    // token, so four words give three. The word "odd" is kept although its start is NaN.
    lyrics[0].words = {{"late", {}, 5.0, 6.0}, {"empty", {}, 2.0, 2.0}, {"odd", {}, NAN, 1.0}};
    // The earliest word is in the second line, so the tokens must be sorted across lines and not
    // just within each.
    lyrics[1].words = {{"early", {}, 1.0, 1.5}};
    const auto tokens = tokens_from_lyrics(lyrics);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].text, "early");
    EXPECT_EQ(tokens[1].text, "late");
    EXPECT_EQ(tokens[2].text, "odd"); // positive NaN sorts last
    // Timed words count as certain: tokens get confidence 1.0, and source_word stays unset.
    EXPECT_EQ(tokens[0].confidence, 1.0F);
    EXPECT_FALSE(tokens[0].source_word);
}

} // namespace
} // namespace tavelark::chart
