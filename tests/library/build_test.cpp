/*
 * Checks how a song's document is built and refreshed from facts about its folder: chart, tags,
 * features, loudness, lyrics and hash. document_for starts from the previous document or a new
 * one, lets facts fill or replace fields according to the origin of the stored value and the
 * overrides, and reports whether anything changed, which decides the updated stamp. The refresh
 * tests edit a stored document, run it through document_for and compare the result. note_events
 * and chart_stats, which turn notes into events and rates, are tested on their own, and
 * fresh::describes tells whether a document still matches a chart file.
 */
#include "library/build.hpp"

#include "library/doc.hpp"
#include "library/fresh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::library::build {
namespace {

// Earlier than now_ms, so that updated_at shows which of the two it was given: the import time for
// an untouched new document, the current time after a change.
constexpr std::uint64_t imported_ms = 1'000'000;
constexpr std::uint64_t now_ms = 2'000'000;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Used both to build stored documents and to refresh them, so the id itself causes no difference
// between the two.
const SongId id = SongId::from_parts(now_ms, 42);

// A value of `T` with what `edit` sets.
template <class T, class Edit> T with(Edit edit) {
    T value{};
    edit(value);
    return value;
}

// The defaults give a plain note in lane 0; a length above 0 makes it count as sustained in the
// statistics.
chart::ChartNote note(double time, double len = 0.0, std::uint8_t lane = 0) {
    return {time, lane, len, false};
}

chart::ChartFile sample_chart() {
    // Several values are chosen for what cleaning and counting make of them. The genre text splits
    // at semicolon, slash and comma into Rock, rock, Pop and two empty pieces, of which Rock and
    // Pop remain, since repeats are dropped regardless of case. The five expert notes form 4
    // events, because the two at 1.0 make one chord.
    chart::ChartFile chart;
    chart.format_version = 2;
    chart.song.title = "Song";
    chart.song.artist = "Band";
    chart.song.audio = "song.ogg";
    chart.song.bpm = 120.0;
    chart.song.duration_s = 30.0;
    chart.song.preview_start_s = 10.0;
    chart.song.genre = "Rock;rock/Pop,,";
    chart::ChartDef easy{core::Difficulty::Easy, 5, {note(1.0), note(2.0, 0.5)}, {}};
    chart::ChartDef expert{core::Difficulty::Expert,
                           5,
                           {note(1.0), note(1.0, 0.0, 1), note(1.5, 1.0), note(2.0), note(2.25)},
                           {}};
    chart.charts = {easy, expert};
    // The designer text becomes the document's generator version and 1'500'000 the time its chart
    // was generated. That time differs from both imported_ms and now_ms, so a mixed-up stamp would
    // show.
    chart.provenance = chart::Provenance{"", "designer 3", 1'500'000, std::nullopt};
    return chart;
}

FolderFacts bare_facts() {
    // The extension alone is enough to change a new document, because the codec is taken from it.
    // A test that needs no change at all has to reset it.
    FolderFacts facts;
    facts.filename = "song.ogg";
    facts.extension = "ogg";
    facts.imported_ms = imported_ms;
    return facts;
}

FolderFacts chart_facts(const chart::ChartFile& chart) {
    FolderFacts facts = bare_facts();
    // Keeps a pointer, not a copy, so the chart must live at least as long as the facts are in
    // use.
    facts.chart = &chart;
    // The version in the name and the number below agree, as fresh::describes requires of the
    // document made from them.
    facts.chart_file = "chart.v3.json";
    facts.chart_version = 3;
    return facts;
}

// `chroma` as the features measurement of a steady, pulsed song.
audio::features::Features measured(const std::array<float, 12>& chroma) {
    audio::features::Features f;
    // These scalars are exact in binary, so the tests can compare them for equality after they
    // have been stored and read back.
    f.chroma = chroma;
    f.energy = 0.5F;
    f.bass_energy = 0.25F;
    f.mid_energy = 0.5F;
    f.high_energy = 0.25F;
    f.spectral_centroid_hz = 1500.0F;
    f.onset_density = 2.0F;
    f.beat_strength = 0.75F;
    return f;
}

// The C major profile with `g_share` of the G major profile over it: 0
// gives C major clearly, 0.64 C major by a gap of about 0.1.
std::array<float, 12> c_major_chroma(double g_share) {
    std::array<float, 12> chroma{};
    for (std::size_t k = 0; k < 12; ++k) {
        // Index 0 of the profile is the tonic. The shift by 5 puts it at k = 7, since (7 + 5) % 12
        // = 0, and pitch class 7 is G. The more of G is mixed in, the closer the two keys score
        // and the lower the confidence of the estimate.
        chroma[k] = static_cast<float>(audio::features::major_profile[k] +
                                       g_share * audio::features::major_profile[(k + 5) % 12]);
    }
    return chroma;
}

// Drops the changed flag; tests that need it call document_for themselves.
SongDoc built(const FolderFacts& facts, const std::optional<SongDoc>& previous = std::nullopt) {
    return document_for(facts, previous, id, now_ms).doc;
}

// A document as stored earlier, whose every value a refresh could touch is
// set by `edit`.
SongDoc stored(const std::function<void(SongDoc&)>& edit) {
    // Goes through the builder instead of starting from an empty document, so the basic fields,
    // codec included, already match bare_facts and a refresh differs just by what the test adds.
    SongDoc doc = built(bare_facts());
    edit(doc);
    return doc;
}

TEST(DocumentFor, FactsOfNothingGiveTheEmptyNewDocumentUnchanged) {
    FolderFacts facts = bare_facts();
    // Without the extension nothing supplies a codec, so the document counts as unchanged and both
    // stamps keep the import time.
    facts.extension.reset();
    const auto [doc, changed] = document_for(facts, std::nullopt, id, now_ms);
    EXPECT_FALSE(changed);
    // Written out field by field, so that any further field set by the builder shows up as a
    // difference.
    SongDoc want;
    want.schema_version = 1;
    want.identity.song_id = id.text();
    want.identity.title = {"", MetaSource::Inferred, std::nullopt};
    want.source.kind = SourceKind::LocalFile;
    want.file.filename = "song.ogg";
    want.lifecycle.imported_at = imported_ms;
    want.lifecycle.updated_at = imported_ms;
    EXPECT_EQ(doc, want);

    // An audio path with an extension names the codec, even for a file
    // that is not there: that is a change.
    const auto [with_codec, codec_changed] = document_for(bare_facts(), std::nullopt, id, now_ms);
    EXPECT_TRUE(codec_changed);
    want.file.codec = "ogg";
    want.lifecycle.updated_at = now_ms;
    EXPECT_EQ(with_codec, want);
}

TEST(DocumentFor, ANewDocumentTakesTheChart) {
    const chart::ChartFile chart = sample_chart();
    FolderFacts facts = chart_facts(chart);
    facts.content_hash = "fnv1a64:00000000000000ff:3";
    facts.source_id = "origin-1";
    const auto [doc, changed] = document_for(facts, std::nullopt, id, now_ms);
    EXPECT_TRUE(changed);
    EXPECT_EQ(doc.identity.song_id, id.text());
    EXPECT_EQ(doc.identity.title, (Sourced<std::string>{"Song", MetaSource::Inferred, {}}));
    EXPECT_EQ(doc.identity.artists, std::vector<std::string>{"Band"});
    EXPECT_EQ(doc.identity.external.source_id, "origin-1");
    EXPECT_EQ(doc.descriptive.genres,
              (std::vector<Sourced<std::string>>{{"Rock", MetaSource::Embedded, {}},
                                                 {"Pop", MetaSource::Embedded, {}}}));
    // The chart's tempo is stored with the Analyzed origin, which is what lets a later chart
    // replace it.
    EXPECT_EQ(doc.musical.bpm, (Sourced<double>{120.0, MetaSource::Analyzed, {}}));
    EXPECT_EQ(doc.musical.duration_s, 30.0);
    EXPECT_EQ(doc.musical.preview_start_s, 10.0);
    EXPECT_EQ(doc.file.content_hash, "fnv1a64:00000000000000ff:3");
    EXPECT_EQ(doc.file.codec, "ogg");
    EXPECT_EQ(doc.gameplay.chart_hash, chart::chart_hash(chart));
    EXPECT_EQ(doc.gameplay.chart_version, 3U);
    EXPECT_EQ(doc.gameplay.chart_file, "chart.v3.json");
    EXPECT_EQ(doc.gameplay.chart_format, 2U);
    EXPECT_EQ(doc.gameplay.generator_version, "designer 3");
    ASSERT_EQ(doc.gameplay.charts.size(), 1U);
    const InstrumentCharts& guitar = doc.gameplay.charts[0];
    EXPECT_EQ(guitar.instrument, Instrument::Guitar);
    ASSERT_EQ(guitar.difficulties.size(), 2U);
    EXPECT_EQ(guitar.difficulties[0].first, core::Difficulty::Easy);
    EXPECT_EQ(guitar.difficulties[1].first, core::Difficulty::Expert);
    // In order: events, sustained events, chords, average rate and peak rate. The notes at 1.0
    // merge, which leaves events at 1.0, 1.5, 2.0 and 2.25; the one at 1.5 is sustained and the
    // one at 1.0 is a chord. Over 30 s the rate is 4 / 30, and the second from 1.0 to 2.0 holds 3
    // events.
    EXPECT_EQ(guitar.difficulties[1].second, (ChartStats{4, 1, 1, 4.0F / 30.0F, 3.0F}));
    EXPECT_EQ(doc.lifecycle.chart_generated_at, 1'500'000U);
    EXPECT_EQ(doc.lifecycle.imported_at, imported_ms);
    EXPECT_EQ(doc.lifecycle.updated_at, now_ms);
    // What is built reads back as built.
    EXPECT_EQ(parse_document(document_text(doc)), doc);
}

TEST(DocumentFor, TheTitleGivesWayOnlyWhenEmptyOrInferred) {
    const chart::ChartFile chart = sample_chart();
    struct Case {
        const char* name;
        Sourced<std::string> title;
        bool overridden;
        std::string chart_title;
        Sourced<std::string> want;
    };
    const auto text = [](const char* value, MetaSource origin,
                         std::optional<float> confidence = std::nullopt) {
        return Sourced<std::string>{value, origin, confidence};
    };
    // An empty title counts as no title, so its user origin does not protect it. The chart's title
    // is cleaned first: " Song " is trimmed, and "n/a" leaves nothing to write. When the cleaned
    // title equals the stored one the stored entry stays as it is, which is why the confidence 0.5
    // survives.
    const std::vector<Case> cases = {
        {"inferred", text("Old", MetaSource::Inferred), false, "Song",
         text("Song", MetaSource::Inferred)},
        {"user", text("Mine", MetaSource::User), false, "Song", text("Mine", MetaSource::User)},
        {"embedded", text("Tag", MetaSource::Embedded), false, "Song",
         text("Tag", MetaSource::Embedded)},
        {"empty of any origin", text("", MetaSource::User, 0.5F), false, " Song ",
         text("Song", MetaSource::Inferred)},
        {"inferred but overridden", text("Old", MetaSource::Inferred), true, "Song",
         text("Old", MetaSource::Inferred)},
        {"a chart title that cleans to nothing", text("Old", MetaSource::Inferred), false, "n/a",
         text("Old", MetaSource::Inferred)},
        {"equal value keeps its confidence", text("Song", MetaSource::Inferred, 0.5F), false,
         "Song", text("Song", MetaSource::Inferred, 0.5F)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chart::ChartFile edited = chart;
        edited.song.title = c.chart_title;
        const SongDoc previous = stored([&](SongDoc& d) {
            d.identity.title = c.title;
            // An override is the dotted path of a field, kept in a set apart from the value's
            // origin, so it also guards a value whose origin would give way.
            if (c.overridden) {
                d.overrides.insert("identity.title");
            }
        });
        EXPECT_EQ(built(chart_facts(edited), previous).identity.title, c.want);
    }
}

TEST(DocumentFor, AnUnknownArtistLeavesTheArtistsAlone) {
    const chart::ChartFile chart = sample_chart();
    struct Case {
        const char* name;
        std::optional<std::string> artist; // none: the song block had no artist
        bool overridden;
        std::vector<std::string> want;
    };
    // The unknown-artist text is recognised after trimming and without regard to case, and it is
    // treated like a missing artist: the stored names stay.
    const std::vector<Case> cases = {
        {"a name", "New Band", false, {"New Band"}},
        {"unknown artist", "  uNkNoWn ArTiSt ", false, {"Old"}},
        {"no artist key", std::nullopt, false, {"Old"}},
        {"overridden", "New Band", true, {"Old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chart::ChartFile edited = chart;
        // A chart without an artist key is represented by the default artist text, which the
        // refresh then takes as unknown.
        edited.song.artist = c.artist.value_or(std::string(chart::default_artist()));
        const SongDoc previous = stored([&](SongDoc& d) {
            d.identity.artists = {"Old"};
            if (c.overridden) {
                d.overrides.insert("identity.artists");
            }
        });
        EXPECT_EQ(built(chart_facts(edited), previous).identity.artists, c.want);
    }
}

TEST(DocumentFor, GenresFollowTheChartThenTheTagsUnlessAPersonSetThem) {
    const chart::ChartFile chart = sample_chart();
    chart::ChartFile no_genre = chart;
    no_genre.song.genre.reset();
    const std::vector<Sourced<std::string>> from_chart{{"Rock", MetaSource::Embedded, {}},
                                                       {"Pop", MetaSource::Embedded, {}}};
    const std::vector<Sourced<std::string>> from_tags{{"Jazz", MetaSource::Embedded, {}}};
    struct Case {
        const char* name;
        // Points at one of the two charts above, which outlive the facts built from them.
        const chart::ChartFile* chart;
        std::vector<Sourced<std::string>> stored;
        bool overridden;
        std::vector<Sourced<std::string>> want;
    };
    const std::vector<Sourced<std::string>> user{{"Mine", MetaSource::User, {}}};
    const std::vector<Sourced<std::string>> external{{"Ext", MetaSource::External, {}}};
    const std::vector<Sourced<std::string>> source{{"Src", MetaSource::Source, {}}};
    // Tags with Jazz are offered in every case. The chart's genre wins over them, and the tags get
    // a turn only when the chart has no genre and nothing is stored. User and External origins
    // hold against the chart, and so does an override, which guards an empty list as well as a
    // filled one.
    const std::vector<Case> cases = {
        {"empty takes the chart", &chart, {}, false, from_chart},
        {"a weaker origin takes the chart", &chart, source, false, from_chart},
        {"user stays", &chart, user, false, user},
        {"external stays", &chart, external, false, external},
        {"overridden stays", &chart, source, true, source},
        {"no chart genre: empty takes the tags", &no_genre, {}, false, from_tags},
        {"no chart genre: a stored genre stays", &no_genre, source, false, source},
        {"overridden and empty stays empty", &no_genre, {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderFacts facts = chart_facts(*c.chart);
        facts.tags = with<audio::Tags>([](audio::Tags& t) { t.genre = "Jazz"; });
        const SongDoc previous = stored([&](SongDoc& d) {
            d.descriptive.genres = c.stored;
            if (c.overridden) {
                d.overrides.insert("descriptive.genres");
            }
        });
        EXPECT_EQ(built(facts, previous).descriptive.genres, c.want);
    }
}

TEST(DocumentFor, TempoGivesWayOnlyToTheChartWhenTheBuilderSetIt) {
    const chart::ChartFile chart = sample_chart();
    struct Case {
        const char* name;
        std::optional<Sourced<double>> bpm;
        bool overridden;
        double want;
    };
    // A tempo marked Analyzed or Inferred counts as the builder's own and takes the chart's 120,
    // while one marked Embedded or User keeps its 100. The override makes even an analyzed tempo
    // stay.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false, 120.0},
        {"analyzed", Sourced<double>{100.0, MetaSource::Analyzed, {}}, false, 120.0},
        {"inferred", Sourced<double>{100.0, MetaSource::Inferred, {}}, false, 120.0},
        {"embedded", Sourced<double>{100.0, MetaSource::Embedded, {}}, false, 100.0},
        {"user", Sourced<double>{100.0, MetaSource::User, {}}, false, 100.0},
        {"analyzed but overridden", Sourced<double>{100.0, MetaSource::Analyzed, {}}, true, 100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SongDoc previous = stored([&](SongDoc& d) {
            d.musical.bpm = c.bpm;
            if (c.overridden) {
                d.overrides.insert("musical.bpm");
            }
        });
        const SongDoc doc = built(chart_facts(chart), previous);
        ASSERT_TRUE(doc.musical.bpm);
        EXPECT_EQ(doc.musical.bpm->value, c.want);
    }
}

TEST(DocumentFor, ReleaseYearAndDateComeFromTheDateTag) {
    struct Case {
        const char* name;
        std::string date;
        std::optional<std::uint16_t> year;
        std::optional<std::string> release_date;
    };
    // The year is read from the first four bytes and must lie in range: 1860 is taken, 1850 and
    // 2201 are not. The text becomes the release date only when it is longer than four bytes, and
    // then as it stands, so "abcd-01" gives a date without a year. A sign is not a digit, so
    // "+200" is no year. In the case with 199 the fourth byte is the first half of a two-byte
    // character, so cutting there would split it; after 1999 the cut falls between characters.
    const std::vector<Case> cases = {
        {"a full date", "1999-03-01", 1999, "1999-03-01"},
        {"too early a year", "1850", std::nullopt, std::nullopt},
        {"a year alone", "2001", 2001, std::nullopt},
        {"the first and last years", "1860", 1860, std::nullopt},
        {"past the last year", "2201", std::nullopt, std::nullopt},
        {"a sign", "+200-01", std::nullopt, "+200-01"},
        {"too short", "199", std::nullopt, std::nullopt},
        {"the fifth byte inside a character", "199\xc3\xa9-01", std::nullopt, "199\xc3\xa9-01"},
        {"a character after the year", "1999\xc3\xa9", 1999, "1999\xc3\xa9"},
        {"letters", "abcd-01", std::nullopt, "abcd-01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderFacts facts = bare_facts();
        facts.tags = with<audio::Tags>([&](audio::Tags& t) { t.date = c.date; });
        const SongDoc doc = built(facts);
        // Reduces the optional to its value and keeps an empty one empty, so one comparison covers
        // both presence and content.
        EXPECT_EQ(doc.descriptive.release_year.transform([](const auto& y) { return y.value; }),
                  c.year);
        EXPECT_EQ(doc.descriptive.release_date.transform([](const auto& d) { return d.value; }),
                  c.release_date);
        if (doc.descriptive.release_year) {
            EXPECT_EQ(doc.descriptive.release_year->source, MetaSource::Embedded);
        }
    }
    // Set once, a year is not replaced by a later tag, nor when overridden.
    FolderFacts facts = bare_facts();
    facts.tags = with<audio::Tags>([](audio::Tags& t) { t.date = "2010-05-05"; });
    // The stored year has the same Embedded origin as the tag and still stays: a year fills a gap
    // and does not compete by origin as the album does.
    const SongDoc kept = built(
        facts, stored([](SongDoc& d) {
            d.descriptive.release_year = Sourced<std::uint16_t>{1999, MetaSource::Embedded, {}};
        }));
    EXPECT_EQ(kept.descriptive.release_year->value, 1999);
    // The override covers just the year; the date from the same tag is still filled in.
    const SongDoc overridden =
        built(facts, stored([](SongDoc& d) { d.overrides.insert("descriptive.release_year"); }));
    EXPECT_FALSE(overridden.descriptive.release_year);
    EXPECT_EQ(overridden.descriptive.release_date->value, "2010-05-05");
}

TEST(DocumentFor, TagsFillGapsAndTheAlbumGivesWayByOrigin) {
    // Placeholders such as "Unknown Artist", "-" and "n/a" are cleaned away as if the tag were
    // missing, and a blank entry in a list is dropped without losing its neighbours. The album
    // loses its outer spaces.
    audio::Tags tags;
    tags.album = " Album ";
    tags.album_artist = "Unknown Artist";
    tags.label = "Label";
    tags.rights = "(c) 2001";
    tags.comment = "-";
    tags.language = "en";
    tags.writers = {"W1", " ", "W2"};
    tags.composers = {"C"};
    tags.producers = {"n/a"};
    tags.track_number = 3;
    tags.disc_number = 1;
    FolderFacts facts = bare_facts();
    facts.tags = tags;

    const SongDoc fresh = built(facts);
    EXPECT_EQ(fresh.identity.album, (Sourced<std::string>{"Album", MetaSource::Embedded, {}}));
    EXPECT_FALSE(fresh.identity.album_artist);
    EXPECT_EQ(fresh.identity.track_number, 3U);
    EXPECT_EQ(fresh.identity.disc_number, 1U);
    EXPECT_EQ(fresh.descriptive.writers, (std::vector<std::string>{"W1", "W2"}));
    EXPECT_EQ(fresh.descriptive.composers, std::vector<std::string>{"C"});
    EXPECT_TRUE(fresh.descriptive.producers.empty());
    EXPECT_EQ(fresh.descriptive.label, "Label");
    EXPECT_EQ(fresh.descriptive.copyright, "(c) 2001");
    EXPECT_FALSE(fresh.descriptive.comment);
    EXPECT_EQ(fresh.descriptive.language, (Sourced<std::string>{"en", MetaSource::Embedded, {}}));

    struct Case {
        const char* name;
        MetaSource origin;
        bool overridden;
        std::string want;
    };
    // For the album the origin decides: Embedded and Source yield to the tag, External and User do
    // not. The override holds even for Inferred.
    const std::vector<Case> cases = {
        {"embedded gives way", MetaSource::Embedded, false, "Album"},
        {"source gives way", MetaSource::Source, false, "Album"},
        {"external stays", MetaSource::External, false, "Old"},
        {"user stays", MetaSource::User, false, "Old"},
        {"overridden stays", MetaSource::Inferred, true, "Old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SongDoc doc =
            built(facts, stored([&](SongDoc& d) {
                      d.identity.album = Sourced<std::string>{"Old", c.origin, {}};
                      // From here on the stored values stay simply because they are present. The
                      // language is marked Inferred and still keeps "fr" against the tag's "en",
                      // so origin plays no part for it.
                      d.identity.album_artist = "AA";
                      d.identity.track_number = 9;
                      d.descriptive.writers = {"Kept"};
                      d.descriptive.label = "Kept";
                      d.descriptive.language = Sourced<std::string>{"fr", MetaSource::Inferred, {}};
                      if (c.overridden) {
                          d.overrides.insert("identity.album");
                      }
                  }));
        EXPECT_EQ(doc.identity.album->value, c.want);
        EXPECT_EQ(doc.identity.album_artist, "AA");
        EXPECT_EQ(doc.identity.track_number, 9U);
        EXPECT_EQ(doc.descriptive.writers, std::vector<std::string>{"Kept"});
        EXPECT_EQ(doc.descriptive.label, "Kept");
        EXPECT_EQ(doc.descriptive.language->value, "fr");
    }
}

TEST(DocumentFor, TheKeyFollowsAnEstimateSureEnoughUnlessAPersonSetIt) {
    // The share of G sets the confidence: 0 gives more than 0.3, 0.57 just above the limit of
    // 0.12, 0.59 just below it and 0.64 about 0.1. The assertions check these positions first, so
    // a changed profile or estimate fails here and not in a case whose premise no longer holds.
    const auto clear = audio::features::estimate_key(c_major_chroma(0.0));
    ASSERT_GT(clear->confidence, 0.3F);
    const float weak = audio::features::estimate_key(c_major_chroma(0.64))->confidence;
    ASSERT_GT(weak, 0.09F);
    ASSERT_LT(weak, 0.11F);
    // A key other than the estimated C major, so that being kept and being replaced look
    // different.
    const Sourced<Key> analyzed{{2, Mode::Minor}, MetaSource::Analyzed, 0.5F};
    const Sourced<Key> user{{2, Mode::Minor}, MetaSource::User, {}};
    const Sourced<Key> c_major{{0, Mode::Major}, MetaSource::Analyzed, clear->confidence};
    // Just either side of the least confidence taken, 0.12.
    const float above = audio::features::estimate_key(c_major_chroma(0.57))->confidence;
    ASSERT_GT(above, 0.12F);
    ASSERT_LT(above, 0.125F);
    const float below = audio::features::estimate_key(c_major_chroma(0.59))->confidence;
    ASSERT_GT(below, 0.115F);
    ASSERT_LT(below, 0.12F);
    const Sourced<Key> c_major_above{{0, Mode::Major}, MetaSource::Analyzed, above};
    struct Case {
        const char* name;
        double g_share;
        std::optional<Sourced<Key>> key;
        bool overridden;
        std::optional<Sourced<Key>> want;
    };
    // An estimate below the limit does more than fail to replace: it removes an analyzed key, so
    // no key is left that the latest measurement does not support. A user key stays at either
    // strength.
    const std::vector<Case> cases = {
        {"a clear estimate replaces an analyzed key", 0.0, analyzed, false, c_major},
        {"a clear estimate fills an absent key", 0.0, std::nullopt, false, c_major},
        {"a clear estimate leaves a user key", 0.0, user, false, user},
        {"a clear estimate leaves an overridden key", 0.0, analyzed, true, analyzed},
        {"confidence 0.1 removes an analyzed key", 0.64, analyzed, false, std::nullopt},
        {"confidence 0.1 leaves a user key", 0.64, user, false, user},
        {"confidence just above 0.12 replaces an analyzed key", 0.57, analyzed, false,
         c_major_above},
        {"confidence just below 0.12 removes an analyzed key", 0.59, analyzed, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderFacts facts = bare_facts();
        facts.features = measured(c_major_chroma(c.g_share));
        const SongDoc doc = built(facts, stored([&](SongDoc& d) {
                                      d.musical.key = c.key;
                                      if (c.overridden) {
                                          d.overrides.insert("musical.key");
                                      }
                                  }));
        EXPECT_EQ(doc.musical.key, c.want);
    }
}

TEST(DocumentFor, FeaturesLeaveOutWhatIsNotFiniteAndKeepTheLoudness) {
    FolderFacts facts = bare_facts();
    audio::features::Features f = measured(c_major_chroma(0.0));
    // A value that is not finite is stored as absent. It also clears the earlier energy of 0.1, so
    // no old number is left among the new ones.
    f.energy = nan;
    f.spectral_centroid_hz = std::numeric_limits<float>::infinity();
    f.chroma[0] = nan;
    facts.features = f;
    // Loudness and dynamic range are not part of this measurement, so the refresh has to carry
    // them over while it replaces the rest.
    const SongDoc previous = stored([](SongDoc& d) {
        d.features = with<Features>([](Features& stored_features) {
            stored_features.energy = 0.1F;
            stored_features.loudness_lufs = -9.0F;
            stored_features.dynamic_range_lu = 4.0F;
        });
    });
    const auto [doc, changed] = document_for(facts, previous, id, now_ms);
    EXPECT_TRUE(changed);
    ASSERT_TRUE(doc.features);
    EXPECT_EQ(*doc.features,
              (Features{std::nullopt, -9.0F, 4.0F, 0.25F, 0.5F, 0.25F, std::nullopt, 2.0F, 0.75F}));
    // A chroma whose sum is not finite gives no key.
    EXPECT_FALSE(doc.musical.key);
    // What is stored reads back equal, so the next run finds nothing to do.
    const auto reread = parse_document(document_text(doc));
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, doc);
    // NaN is unequal to itself, so a stored one would make each run look like a change. With such
    // values left out, the second run reports none even though its clock is later.
    EXPECT_FALSE(document_for(facts, *reread, id, now_ms + 5).changed);
}

TEST(DocumentFor, TheFeaturesRunIsRecordedOnce) {
    FolderFacts facts = bare_facts();
    facts.features = measured(c_major_chroma(0.0));
    // Same analyzer and version as the run the builder records, but stamped 5, so that keeping it
    // and replacing it with now_run can be told apart.
    const AnalysisRun ours{"features", "tavelark-features", 1, 5};
    const AnalysisRun other{"stems", "x", 2, 6};
    struct Case {
        const char* name;
        std::vector<AnalysisRun> runs;
        std::vector<AnalysisRun> want;
    };
    const AnalysisRun now_run{"features", "tavelark-features", 1, now_ms};
    // The run is found by its kind, "features". If analyzer and version match it stays as it is;
    // otherwise now_run takes its place in the list, and with no such run it is added at the end.
    // The search stops at the first hit, so in the last case the old entry is replaced and the
    // later one remains, which leaves two. Runs of another kind are untouched.
    const std::vector<Case> cases = {
        {"none yet", {other}, {other, now_run}},
        {"ours stays with its stamp", {other, ours}, {other, ours}},
        {"another version is replaced",
         {{"features", "tavelark-features", 2, 5}, other},
         {now_run, other}},
        {"another analyzer is replaced; only the first counts",
         {{"features", "old", 1, 5}, ours},
         {now_run, ours}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(built(facts, stored([&](SongDoc& d) { d.analysis = c.runs; })).analysis, c.want);
    }
}

TEST(DocumentFor, LoudnessFactsFillTheFileAndTheGaps) {
    FolderFacts facts = bare_facts();
    // The values are, in order, size, duration, sounding length, loudness, loudness range, sample
    // rate, bitrate, channels and lossiness, as the checks below show. Bit depth is not among them
    // and stays empty.
    facts.loudness =
        folder::LoudnessFacts{4096, 5.5, 5.25, -14.5, 6.0, 48000, 128, std::uint16_t{2}, true};
    const SongDoc doc = built(facts);
    EXPECT_EQ(doc.file.size_bytes, 4096U);
    EXPECT_EQ(doc.file.sample_rate, 48000U);
    EXPECT_EQ(doc.file.channels, 2U);
    EXPECT_EQ(doc.file.bitrate_kbps, 128U);
    EXPECT_EQ(doc.file.lossy, true);
    EXPECT_FALSE(doc.file.bit_depth);
    EXPECT_EQ(doc.musical.duration_s, 5.5);
    EXPECT_EQ(doc.musical.sounding_s, 5.25);
    EXPECT_EQ(doc.features, with<Features>([](Features& f) {
                  f.loudness_lufs = -14.5F;
                  f.dynamic_range_lu = 6.0F;
              }));

    // A stored duration stays; a loudness beyond the 32-bit range is as
    // good as absent; no loudness values, no features section.
    facts.loudness->loudness_lufs = 1e300;
    facts.loudness->loudness_range_lu.reset();
    // The stored 9.0 s wins over the measured 5.5 s, because a duration is filled in only where
    // there is none.
    const SongDoc refreshed = built(facts, stored([](SongDoc& d) { d.musical.duration_s = 9.0; }));
    EXPECT_EQ(refreshed.musical.duration_s, 9.0);
    EXPECT_FALSE(refreshed.features);
}

TEST(DocumentFor, LyricsAreSetOnlyWhenThereAreSome) {
    struct Case {
        const char* name;
        folder::LyricFacts facts;
        std::optional<LyricsMeta> want;
    };
    // The counts 7 and 70 occur in none of the facts below, so a count that survives a refresh is
    // recognisable.
    LyricsMeta kept;
    kept.has_lyrics = true;
    kept.source = "person";
    kept.line_count = 7;
    kept.word_count = 70;
    kept.synced = true;
    // Facts with nothing found leave the stored section whole, has_lyrics included. Otherwise the
    // three flags are overwritten, even with false, while a count is replaced only when the facts
    // carry one: absent counts leave 7 and 70, but 0 is a value and is written. The source stays
    // "person" in each case.
    const std::vector<Case> cases = {
        {"none", {}, kept},
        {"lines and words",
         {true, true, true, 3U, 12U, true},
         LyricsMeta{true, true, true, "person", {}, {}, 3U, 12U}},
        {"a words file that does not read keeps the counts",
         {false, true, false, std::nullopt, std::nullopt, std::nullopt},
         LyricsMeta{false, true, false, "person", {}, {}, 7U, 70U}},
        {"zero lines",
         {true, false, false, 0U, 0U, false},
         LyricsMeta{true, false, false, "person", {}, {}, 0U, 0U}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderFacts facts = bare_facts();
        facts.lyrics = c.facts;
        EXPECT_EQ(built(facts, stored([&](SongDoc& d) { d.lyrics = kept; })).lyrics, c.want);
    }
}

TEST(DocumentFor, ASecondRefreshWithTheSameFactsChangesNothing) {
    const chart::ChartFile chart = sample_chart();
    // Chart, tags, features, loudness, lyrics and hash are combined, so a rule for one of them
    // that undoes or repeats another's write would show as a change in the second run.
    FolderFacts facts = chart_facts(chart);
    facts.tags = with<audio::Tags>([](audio::Tags& t) {
        t.album = "Album";
        t.date = "1999-03-01";
        t.genre = "Jazz";
    });
    facts.features = measured(c_major_chroma(0.0));
    facts.loudness =
        folder::LoudnessFacts{4096, 5.5, 5.25, -14.5, 6.0, 48000, 128, std::uint16_t{2}, true};
    facts.lyrics = {true, true, true, 3U, 12U, true};
    facts.content_hash = "fnv1a64:00000000000000ff:3";
    const auto first = document_for(facts, std::nullopt, id, now_ms);
    ASSERT_TRUE(first.changed);
    // The clock has moved on by 1000 ms, so a needless write would show in updated_at or in the
    // stamp of the features run.
    const auto second = document_for(facts, first.doc, id, now_ms + 1000);
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(second.doc, first.doc);
    EXPECT_EQ(second.doc.lifecycle.updated_at, now_ms);
    // The features run keeps its first stamp too, since its analyzer and version still match.
    EXPECT_EQ(second.doc.analysis.at(0).analyzed_at, now_ms);
}

TEST(NoteEvents, JoinNotesWithinFiveMillisecondsOfTheFirst) {
    struct Case {
        const char* name;
        std::vector<double> times;
        std::vector<ChartEvent> want;
    };
    // The distance is measured from the first note of an event, not from the last one joined:
    // 1.008 is 4 ms after 1.004 but 8 ms after 1.000, so it starts a new event. A note 5 ms after
    // the first still joins, as 2.005 does with 2.0.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"1.000, 1.004 and 1.008", {1.000, 1.004, 1.008}, {{1.000, 2}, {1.008, 1}}},
        {"sorted first", {2.0, 1.0, 2.005}, {{1.0, 1}, {2.0, 2}}},
        {"apart", {0.0, 0.5}, {{0.0, 1}, {0.5, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chart::ChartDef def;
        for (const double t : c.times) {
            def.notes.push_back(note(t));
        }
        EXPECT_EQ(note_events(def), c.want);
    }
    // The count of notes in an event stops at 255; in eight bits 300 would otherwise wrap to 300 -
    // 256 = 44.
    chart::ChartDef crowded;
    crowded.notes.assign(300, note(1.0));
    EXPECT_EQ(note_events(crowded), (std::vector<ChartEvent>{{1.0, 255}}));
}

TEST(ChartStats, CountEventsSustainsChordsAndRates) {
    struct Case {
        const char* name;
        std::vector<chart::ChartNote> notes;
        std::optional<double> duration;
        // In the last case the sustained note at 1.004 belongs to the event at 1.000 but also lies
        // 4 ms from the event at 1.008. Both events therefore count as sustained, and the second
        // figure is 2 although only one note has a length.
        ChartStats want;
    };
    // The average rate needs a duration above zero and a result that fits a float: 1 / 1e-300 is
    // 1e300, so it is left out. The peak comes from the events alone and needs no duration; its
    // window is 1 s with both ends included, so 0.0, 0.5 and 1.0 make 3. Without notes the average
    // is 0 and the peak is absent.
    const std::vector<Case> cases = {
        {"no notes", {}, 10.0, {0, 0, 0, 0.0F, std::nullopt}},
        {"no duration", {note(0.0), note(1.0)}, std::nullopt, {2, 0, 0, std::nullopt, 2.0F}},
        {"a zero duration", {note(0.0)}, 0.0, {1, 0, 0, std::nullopt, 1.0F}},
        {"a duration too short for a finite rate",
         {note(0.0)},
         1e-300,
         {1, 0, 0, std::nullopt, 1.0F}},
        {"the one-second window is inclusive",
         {note(0.0), note(0.5), note(1.0), note(1.5)},
         4.0,
         {4, 0, 0, 1.0F, 3.0F}},
        {"a chord with a sustained note",
         {note(1.0), note(1.003, 0.5, 1), note(2.0, 0.0, 2), note(2.0, 0.0, 3)},
         2.0,
         {2, 1, 2, 1.0F, 2.0F}},
        {"a sustain counts for every event within 5 ms of it",
         {note(1.0), note(1.004, 0.5), note(1.008)},
         std::nullopt,
         {2, 2, 1, std::nullopt, 2.0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chart::ChartDef def;
        def.notes = c.notes;
        EXPECT_EQ(chart_stats(def, c.duration), c.want);
    }
}

TEST(Fresh, ADocumentDescribesTheChartItNamesWhenNotOlderThanIt) {
    // The facts point at a temporary chart. It lives until the end of this full expression, by
    // which time built has returned, so the facts must not be kept in a variable here.
    const SongDoc doc = built(chart_facts(sample_chart())); // chart.v3.json, updated at now
    struct Case {
        const char* name;
        const char* chart;
        // Absent when the file's time is unknown; the document then cannot be shown to be recent
        // enough and is not accepted.
        std::optional<std::uint64_t> modified;
        bool want;
    };
    const std::vector<Case> cases = {
        {"same chart, older file", "chart.v3.json", now_ms - 1, true},
        {"same chart, same moment", "chart.v3.json", now_ms, true},
        {"same chart, newer file", "chart.v3.json", now_ms + 1, false},
        {"time unknown", "chart.v3.json", std::nullopt, false},
        {"another chart", "chart.json", now_ms - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fresh::describes(doc, c.chart, c.modified), c.want);
    }
    // The time 0 is older than the document, so the two refusals below come from the contents:
    // first a version 1 that does not match the v3 in the file name, then a document without chart
    // statistics.
    SongDoc wrong_version = doc;
    wrong_version.gameplay.chart_version = 1;
    EXPECT_FALSE(fresh::describes(wrong_version, "chart.v3.json", 0));
    SongDoc no_stats = doc;
    no_stats.gameplay.charts.clear();
    EXPECT_FALSE(fresh::describes(no_stats, "chart.v3.json", 0));
    // A file name without a version goes with version 1, so the number that was refused above is
    // the right one here.
    SongDoc plain = doc;
    plain.gameplay.chart_file = "chart.json";
    plain.gameplay.chart_version = 1;
    EXPECT_TRUE(fresh::describes(plain, "chart.json", 0));
}

} // namespace
} // namespace tavelark::library::build
