/*
 * Pins down the JSON form of a song document from both sides: what parse_document accepts or
 * refuses, and what document_text writes back. Input comes either from a minimal document with
 * members spliced in or from a filled-in SongDoc. Several tests parse the written text again, so a
 * key, default or number format changed on one side only shows up as a mismatch. The last test
 * covers equality itself, because the round-trip checks depend on how floats compare.
 */
#include "library/doc.hpp"

#include "library/store.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavelark::library {
namespace {

using test::TempDir;

// The smallest readable document: the five required keys. `identity_extra`
// and `top_extra` are spliced in as further members (each with a leading
// comma), `title_source` names the title's origin.
std::string doc_text(std::string_view identity_extra = "", std::string_view top_extra = "",
                     std::string_view title_source = "user") {
    // Doubled braces are fmt escapes for single ones. The first extra lands after the title,
    // inside identity, and the second after lifecycle, just before the closing brace of the whole
    // object. The arguments follow the order of the placeholders, not that of the parameters.
    // Nothing is escaped or checked, so an extra can also make the document malformed, which the
    // refusal cases rely on.
    return fmt::format(
        R"({{"schema_version": 1, "identity": {{"song_id": "tl_x", "title": {{"value": "T", )"
        R"("source": "{}"}}{}}}, "source": {{"kind": "local_file"}}, "file": {{"filename": )"
        R"("a.ogg"}}, "lifecycle": {{"imported_at": 1, "updated_at": 2}}{}}})",
        title_source, identity_extra, top_extra);
}

SongDoc full_document() {
    SongDoc doc;
    doc.schema_version = 3;
    doc.identity.song_id = "tl_0loyw3v280gnoo0f3j0jjg";
    // The quotes inside the title have to be escaped on writing and restored on reading, or the
    // round trip fails.
    doc.identity.title = {"Song \"One\"", MetaSource::Embedded, 0.75f};
    doc.identity.artists = {"A", "Bé"};
    doc.identity.album = Sourced<std::string>{"Album", MetaSource::User, std::nullopt};
    doc.identity.album_artist = "AA";
    // 4294967295 is 2^32 - 1, the largest value that a 32-bit unsigned field holds; the refusal
    // table has the next number up.
    doc.identity.track_number = 4294967295u;
    doc.identity.disc_number = 0;
    doc.identity.external = {"mbr", "mbrel", "ISRC1", "src"};
    doc.descriptive.genres = {{"Rock", MetaSource::Source, std::nullopt},
                              {"Pop", MetaSource::Inferred, 0.5f}};
    doc.descriptive.subgenres = {{"Shoegaze", MetaSource::External, 1.0f}};
    doc.descriptive.release_year = Sourced<std::uint16_t>{65535, MetaSource::Analyzed, 0.1f};
    doc.descriptive.release_date = Sourced<std::string>{"1999-01-02", MetaSource::User, {}};
    doc.descriptive.writers = {"W"};
    doc.descriptive.composers = {"C1", "C2"};
    doc.descriptive.producers = {"P"};
    doc.descriptive.label = "L";
    doc.descriptive.copyright = "(c)";
    doc.descriptive.language = Sourced<std::string>{"en", MetaSource::Embedded, {}};
    // False is a value of its own here and must not be taken for a missing one: the reader and
    // writer keep it, while a document without the key gets none written.
    doc.descriptive.is_explicit = false;
    doc.descriptive.comment = "line\nbreak";
    // 18446744073709551615 is 2^64 - 1. A double can't hold it exactly, so the round trip would
    // break if integers passed through floating point.
    doc.source = {SourceKind::Youtube, "https://x", "orig.webm", 18446744073709551615u, 0, "note"};
    doc.file = {"song.ogg", 123456, "fnv1a64:00000000000000ff:3", "vorbis", 44100, 16, 2,
                160,        true};
    // This value needs more digits than a 32-bit float keeps, so the duration has to stay a double
    // all the way through.
    doc.musical.duration_s = 0.123456789;
    doc.musical.sounding_s = 1e-7;
    doc.musical.bpm = Sourced<double>{128.000001, MetaSource::Analyzed, 0.9f};
    doc.musical.time_signature = 255;
    doc.musical.key = Sourced<Key>{{11, Mode::Minor}, MetaSource::Analyzed, 0.33f};
    doc.musical.preview_start_s = 30.0;
    doc.features = Features{-0.5f, -14.25f, 7.0f, 0.1f, 0.2f, 0.3f, 1234.5f, 3.0e-8f, 1e20f};
    doc.vocals = VocalMeta{true, 0.4f, 40, 80, 100, 10, 2};
    doc.lyrics = LyricsMeta{true, true, false, "lrc", "de", 0.66f, 12, 0};
    doc.gameplay.chart_hash = "0123456789abcdef";
    doc.gameplay.chart_version = 2;
    doc.gameplay.chart_file = "chart.v2.json";
    doc.gameplay.chart_format = 1;
    doc.gameplay.generator_version = "gen-7";
    // Easy leaves its last two stats unset and Vocals has no difficulties at all, so both unset
    // values and an empty list have to survive the round trip.
    doc.gameplay.charts = {{Instrument::Guitar,
                            {{core::Difficulty::Expert, {500, 20, 30, 6.5f, 12.0f}},
                             {core::Difficulty::Easy, {100, 0, 0, std::nullopt, std::nullopt}}}},
                           {Instrument::Vocals, {}}};
    // 1700000000000 doesn't fit in 32 bits, so this number needs a 64-bit path in both directions.
    doc.analysis = {{"features", "tavelark-features", 1, 1700000000000}};
    // Unset entries stand between set ones, so a value read into its neighbour's place would make
    // the documents differ.
    doc.lifecycle = {1, 2, 3, std::nullopt, 5, std::nullopt, 7};
    // The writer sorts this list, yet here it is out of order. The parsed document can equal this
    // one only if the field doesn't depend on insertion order.
    doc.overrides = {"musical.key", "identity.title"};
    return doc;
}

TEST(SongDoc, RoundTripsADocumentWhoseFloatsAreFinite) {
    // The floats must be finite: NaN never equals itself, and infinities are written as null, so
    // either would break the equality below.
    const SongDoc doc = full_document();
    const std::string text = document_text(doc);
    const auto back = parse_document(text);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, doc);
    // Equal documents alone would not show that the output is stable; writing the parsed copy must
    // give the same bytes.
    EXPECT_EQ(document_text(*back), text);
    // The text ends in exactly one line break: the last character is one and the character before
    // it is not.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
}

TEST(SongDoc, WritesTheRequiredKeysAndTheAlwaysWrittenSectionsOnly) {
    const auto doc = parse_document(doc_text());
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    // The whole text is compared, so key order, two-space indents and the final line break are all
    // fixed. The input has no descriptive, musical or gameplay, yet these come out as empty
    // objects, while absent sections such as features, vocals, lyrics and overrides are left out
    // entirely.
    EXPECT_EQ(document_text(*doc), R"({
  "schema_version": 1,
  "identity": {
    "song_id": "tl_x",
    "title": {
      "value": "T",
      "source": "user"
    }
  },
  "descriptive": {},
  "source": {
    "kind": "local_file"
  },
  "file": {
    "filename": "a.ogg"
  },
  "musical": {},
  "gameplay": {},
  "lifecycle": {
    "imported_at": 1,
    "updated_at": 2
  }
}
)");
}

TEST(SongDoc, RefusesEveryMalformedDocumentWhole) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string valid = doc_text();
    // The missing-key cases are spelled out because doc_text supplies all five required keys. Line
    // breaks in the raw strings fall between JSON tokens and count as white space. Several numbers
    // sit one past a limit: 65535 round-trips as a release year and 65536 is refused. The source
    // kind case cuts out the 10 characters of "local_file" and puts capitals in their place.
    const Case cases[] = {
        {"empty", ""},
        {"empty object", "{}"},
        {"no schema_version", R"({"identity": {"song_id": "x", "title": {"value": "T", "source":
          "user"}}, "source": {"kind": "other"}, "file": {"filename": "a"}, "lifecycle":
          {"imported_at": 1, "updated_at": 2}})"},
        {"no identity", R"({"schema_version": 1, "source": {"kind": "other"}, "file":
          {"filename": "a"}, "lifecycle": {"imported_at": 1, "updated_at": 2}})"},
        {"no source", R"({"schema_version": 1, "identity": {"song_id": "x", "title": {"value":
          "T", "source": "user"}}, "file": {"filename": "a"}, "lifecycle": {"imported_at": 1,
          "updated_at": 2}})"},
        {"no file", R"({"schema_version": 1, "identity": {"song_id": "x", "title": {"value":
          "T", "source": "user"}}, "source": {"kind": "other"}, "lifecycle": {"imported_at": 1,
          "updated_at": 2}})"},
        {"no lifecycle", R"({"schema_version": 1, "identity": {"song_id": "x", "title":
          {"value": "T", "source": "user"}}, "source": {"kind": "other"}, "file": {"filename":
          "a"}})"},
        {"byte-order mark", "\xEF\xBB\xBF" + valid},
        {"trailing text", valid + " x"},
        {"repeated top-level key", doc_text("", R"(, "schema_version": 2)")},
        {"repeated key inside a section", doc_text(R"(, "song_id": "tl_y")")},
        {"origin in capitals", doc_text("", "", "Inferred")},
        {"unknown origin", doc_text("", "", "guessed")},
        {"track number -1", doc_text(R"(, "track_number": -1)")},
        {"track number 1.5", doc_text(R"(, "track_number": 1.5)")},
        {"track number 1.0", doc_text(R"(, "track_number": 1.0)")},
        {"track number 2^32", doc_text(R"(, "track_number": 4294967296)")},
        {"artists null", doc_text(R"(, "artists": null)")},
        {"release year 65536",
         doc_text("", R"(, "descriptive": {"release_year": {"value": 65536, "source": "user"}})")},
        {"source kind in capitals", valid.substr(0, valid.find("local_file")) + "LOCAL_FILE" +
                                        valid.substr(valid.find("local_file") + 10)},
        {"tonic 256",
         doc_text("", R"(, "musical": {"key": {"value": {"tonic": 256, "mode": "major"},
           "source": "analyzed"}})")},
        {"unknown mode",
         doc_text("", R"(, "musical": {"key": {"value": {"tonic": 1, "mode": "dorian"},
           "source": "analyzed"}})")},
        {"negative count", doc_text("", R"(, "vocals": {"note_count": -3})")},
        {"lyrics without has_lyrics", doc_text("", R"(, "lyrics": {"synced": true})")},
        {"unknown instrument",
         doc_text("",
                  R"(, "gameplay": {"charts": [{"instrument": "drums", "difficulties": []}]})")},
        {"difficulty in capitals",
         doc_text("", R"(, "gameplay": {"charts": [{"instrument": "guitar", "difficulties":
           [["Expert", {"note_count": 1}]]}]})")},
        {"3-element difficulty pair",
         doc_text("", R"(, "gameplay": {"charts": [{"instrument": "guitar", "difficulties":
           [["easy", {"note_count": 1}, 5]]}]})")},
        {"1-element difficulty pair",
         doc_text("", R"(, "gameplay": {"charts": [{"instrument": "guitar", "difficulties":
           [["easy"]]}]})")},
        {"chart stats without note_count",
         doc_text("", R"(, "gameplay": {"charts": [{"instrument": "guitar", "difficulties":
           [["easy", {"sustain_count": 1}]]}]})")},
        {"difficulties missing",
         doc_text("", R"(, "gameplay": {"charts": [{"instrument": "guitar"}]})")},
        {"charts null", doc_text("", R"(, "gameplay": {"charts": null})")},
        {"overrides null", doc_text("", R"(, "overrides": null)")},
        {"descriptive null", doc_text("", R"(, "descriptive": null)")},
        {"string for a number", doc_text("", R"(, "musical": {"duration_s": "3"})")},
    };
    // If the base document itself failed to parse, every case spliced into it would be refused for
    // the wrong reason and the loop would still pass.
    ASSERT_TRUE(parse_document(valid).has_value());
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_document(c.text).has_value()) << c.text;
        // The same text must also be refused when it is read from disk; store::read gets the
        // folder, not the path of the file.
        test::write_file(dir / "song.json", c.text);
        EXPECT_FALSE(store::read(dir.path()).has_value());
    }
}

TEST(SongDoc, ReadsAndWritesEachFieldByItsRule) {
    struct Case {
        const char* name;
        std::string text;
        std::string written; ///< a fragment of the written text
        bool present = true; ///< whether the fragment must be there
    };
    // The first case skips the 22 characters of {"schema_version": 1, and puts version 7 in front
    // of the rest. Null is accepted for album and features and then dropped, unlike null for
    // artists or descriptive, which is refused. A repeated key is let through only when it is
    // unknown, as "mood" shows. Confidence must be printed as a 32-bit float: 0.9 widened to a
    // double would come out as 0.8999999761581421.
    const Case cases[] = {
        {"schema version kept", R"({"schema_version": 7, )" + doc_text().substr(22),
         R"("schema_version": 7,)"},
        {"overrides sorted and unique",
         doc_text("", R"(, "overrides": ["musical.key", "identity.title", "musical.key"])"),
         "\"overrides\": [\n    \"identity.title\",\n    \"musical.key\"\n  ]"},
        {"confidence in its shortest 32-bit form",
         doc_text(R"(, "album": {"value": "A", "source": "user", "confidence": 0.9})"),
         R"("confidence": 0.9)"},
        {"album null dropped", doc_text(R"(, "album": null)"), R"("album")", false},
        {"64-bit duration in its shortest form",
         doc_text("", R"(, "musical": {"duration_s": 0.1, "sounding_s": 0.123456789})"),
         "\"duration_s\": 0.1,\n    \"sounding_s\": 0.123456789\n"},
        {"features null dropped", doc_text("", R"(, "features": null)"), R"("features")", false},
        {"external holding only isrc", doc_text(R"(, "external": {"isrc": "X"})"),
         "\"external\": {\n      \"isrc\": \"X\"\n    }"},
        {"external without ids dropped", doc_text(R"(, "external": {})"), R"("external")", false},
        {"explicit false kept", doc_text("", R"(, "descriptive": {"explicit": false})"),
         "\"descriptive\": {\n    \"explicit\": false\n  }"},
        {"empty musical", doc_text("", R"(, "musical": {})"), "\"musical\": {},"},
        {"empty difficulties written",
         doc_text("",
                  R"(, "gameplay": {"charts": [{"instrument": "vocals", "difficulties": []}]})"),
         "\"instrument\": \"vocals\",\n        \"difficulties\": []"},
        {"chart stats with only note_count",
         doc_text("", R"(, "gameplay": {"charts": [{"instrument": "guitar", "difficulties":
           [["hard", {"note_count": 9}]]}]})"),
         "\"hard\",\n            {\n              \"note_count\": 9,\n              "
         "\"sustain_count\": 0,\n              \"chord_count\": 0\n            }"},
        {"lyrics with only has_lyrics", doc_text("", R"(, "lyrics": {"has_lyrics": false})"),
         "\"lyrics\": {\n    \"has_lyrics\": false\n  }"},
        {"unknown keys skipped at every level",
         doc_text(R"(, "mood": [1, {"a": 2}], "mood": 3)", R"(, "extra": {"x": null})"), "mood",
         false},
        {"integer literal in a float field",
         doc_text("", R"(, "musical": {"bpm": {"value": 120, "source": "analyzed"}})"),
         R"("value": 120.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse_document(c.text);
        ASSERT_TRUE(doc.has_value()) << doc.error().message() << "\n" << c.text;
        const std::string written = document_text(*doc);
        // One comparison serves both kinds of case: the fragment has to be found when present is
        // true and must not be found when it is false.
        EXPECT_EQ(written.find(c.written) != std::string::npos, c.present) << written;
        // Reading may drop nulls or sort a list, but only once: parsing the written text has to
        // give the same document again.
        const auto again = parse_document(written);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *doc);
    }
}

TEST(SongDoc, ReadsTheLeftOutSectionsAsEmpty) {
    const auto doc = parse_document(doc_text());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->descriptive, Descriptive{});
    EXPECT_EQ(doc->musical, Musical{});
    EXPECT_EQ(doc->gameplay, GameplayMeta{});
    // These three are optional and stay unset, whereas descriptive, musical and gameplay exist in
    // every document and equal their defaults.
    EXPECT_FALSE(doc->features || doc->vocals || doc->lyrics);
    EXPECT_TRUE(doc->analysis.empty());
    EXPECT_TRUE(doc->overrides.empty());
    EXPECT_EQ(doc->identity.title.source, MetaSource::User);

    const auto stats = parse_document(doc_text("", R"(, "gameplay": {"charts": [{"instrument":
        "guitar", "difficulties": [["medium", {"note_count": 4}]]}]})"));
    ASSERT_TRUE(stats.has_value());
    // Only note_count is in the input. The two other counts fall back to 0, while the last two
    // stats stay unset instead of becoming 0.
    const ChartStats want{4, 0, 0, std::nullopt, std::nullopt};
    EXPECT_EQ(stats->gameplay.charts.at(0).difficulties.at(0),
              std::make_pair(core::Difficulty::Medium, want));
}

TEST(SongDoc, WritesValuesThatAreNotFiniteAsNullAndReadsThemAsNone) {
    SongDoc doc = *parse_document(doc_text());
    const float inf = std::numeric_limits<float>::infinity();
    doc.identity.title.confidence = inf;
    doc.musical.duration_s = std::numeric_limits<double>::quiet_NaN();
    // The section has to exist before energy can be set through the arrow below.
    doc.features = Features{};
    doc.features->energy = -inf;
    const std::string text = document_text(doc);
    // JSON has no literal for infinity or NaN, so null stands in for both and the key is still
    // written.
    EXPECT_NE(text.find("\"confidence\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"duration_s\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"energy\": null"), std::string::npos) << text;
    const auto back = parse_document(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_FALSE(back->identity.title.confidence.has_value());
    EXPECT_FALSE(back->musical.duration_s.has_value());
    // Energy comes back as its default, not as minus infinity, so such a document does not survive
    // a round trip unchanged. The section itself must still be present, since an unset optional
    // would not equal Features{}.
    EXPECT_EQ(back->features, Features{});
}

TEST(SongDoc, ComparesFloatsAsNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Features a;
    a.energy = nan;
    // The copy holds the same NaN, yet it must compare unequal, and so must the object with
    // itself. A bytewise comparison or a shortcut for identical addresses would break this.
    const Features b = a;
    EXPECT_NE(a, b);
    EXPECT_NE(a, a);

    Features zero;
    zero.beat_strength = 0.0f;
    Features negative_zero;
    negative_zero.beat_strength = -0.0f;
    // Zero and minus zero differ in their bits but are equal as numbers. Changing one other field
    // afterwards shows that the remaining members still count.
    EXPECT_EQ(zero, negative_zero);
    negative_zero.onset_density = 1.0f;
    EXPECT_NE(zero, negative_zero);

    const Sourced<std::string> with{"x", MetaSource::User, 0.5f};
    const Sourced<std::string> without{"x", MetaSource::User, std::nullopt};
    // Confidence is part of equality: 0.5 against none makes two otherwise identical values
    // differ.
    EXPECT_NE(with, without);
    // These checks depend on the order of the enumerators, so reordering MetaSource can break
    // them.
    EXPECT_LT(MetaSource::Embedded, MetaSource::External);
    EXPECT_LT(MetaSource::Inferred, MetaSource::Analyzed);
}

} // namespace
} // namespace tavelark::library
