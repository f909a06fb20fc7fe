/*
 * Reads and writes the song document as JSON, through a write_json and read_json pair per type.
 * The pairs nest: the one for SongDoc hands its sections on to their own pairs, down to single
 * enumeration names. Writers leave out empty lists and pass optional values to field_if, and
 * readers take the same keys as optional, so a gap survives the round trip. Both functions of a
 * pair spell out the keys, so a key must be changed in both at once. document_text and
 * parse_document do this for whole texts.
 */
#include "library/doc.hpp"

#include <fmt/format.h>

namespace tavelark::library {

namespace json = core::json;

namespace {

// Turns a name into the enumerator at the same position in names. The array must therefore list
// the names in enumerator order, starting at value 0; out is left alone when the name is not
// accepted.
template <class Enum, std::size_t N>
bool read_enumeration(json::Reader& r, const std::array<std::string_view, N>& names,
                      std::string_view type_name, Enum& out) {
    std::size_t index = 0;
    if (!r.enumeration(names, type_name, index)) {
        return false;
    }
    out = static_cast<Enum>(index);
    return true;
}

// Leaves the key out for an empty list. The readers in this file take such lists as optional, so
// the missing key reads as no entries.
template <class T>
void field_if_any(json::Writer& w, std::string_view key, const std::vector<T>& list) {
    if (!list.empty()) {
        w.field(key, list);
    }
}

// A pair is exactly `[name, statistics]`: a shorter or longer array makes
// the document unreadable rather than losing or inventing a difficulty.
bool read_pair(json::Reader& r, std::pair<core::Difficulty, ChartStats>& pair) {
    constexpr std::string_view expected = "a tuple of size 2";
    std::size_t count = 0;
    // The callback runs once per element, and count tells which half of the pair comes next: the
    // difficulty first, then its statistics.
    const bool ok = r.array(expected, [&](json::Reader& element) {
        if (count == 0) {
            ++count;
            return json::read_value(element, pair.first);
        }
        if (count == 1) {
            ++count;
            return json::read_value(element, pair.second);
        }
        // Reached from the third element on, with count still at 2, so the message reports length
        // 3 however long the array really is.
        return element.fail(fmt::format("invalid length {}, expected {}", count + 1, expected));
    });
    // An error from inside the array goes out unchanged; the length test below would otherwise
    // replace it with a less exact one.
    if (!ok) {
        return false;
    }
    // Catches arrays that ended early: an empty one reports length 0, one with the difficulty
    // alone reports length 1.
    if (count != 2) {
        return r.fail(fmt::format("invalid length {}, expected {}", count, expected));
    }
    return true;
}

} // namespace

// The enumerator's value is the index into the names, without a bounds check. A new kind needs its
// name at the same position, or writing it reads past the array.
void write_json(json::Writer& w, SourceKind kind) {
    w.string(source_kind_names[static_cast<std::size_t>(kind)]);
}

// Uses the same name table as the writer, so the two cannot drift apart in spelling.
bool read_json(json::Reader& r, SourceKind& kind) {
    return read_enumeration(r, source_kind_names, "SourceKind", kind);
}

// Relies on mode_names following the order of the enumerators, as the reader below does in the
// other direction.
void write_json(json::Writer& w, Mode mode) {
    w.string(mode_names[static_cast<std::size_t>(mode)]);
}

bool read_json(json::Reader& r, Mode& mode) {
    return read_enumeration(r, mode_names, "Mode", mode);
}

// Indexes instrument_names by the enumerator's value; reordering either one alone would change the
// meaning of documents already stored.
void write_json(json::Writer& w, Instrument instrument) {
    w.string(instrument_names[static_cast<std::size_t>(instrument)]);
}

bool read_json(json::Reader& r, Instrument& instrument) {
    return read_enumeration(r, instrument_names, "Instrument", instrument);
}

void write_json(json::Writer& w, const ExternalIds& ids) {
    w.begin_object();
    w.field_if("musicbrainz_recording", ids.musicbrainz_recording);
    w.field_if("musicbrainz_release", ids.musicbrainz_release);
    w.field_if("isrc", ids.isrc);
    w.field_if("source_id", ids.source_id);
    w.end_object();
}

// No id is required, so an empty object is a valid value here.
bool read_json(json::Reader& r, ExternalIds& ids) {
    return r.record("ExternalIds", [&](json::Fields& f) {
        f.optional("musicbrainz_recording", ids.musicbrainz_recording);
        f.optional("musicbrainz_release", ids.musicbrainz_release);
        f.optional("isrc", ids.isrc);
        f.optional("source_id", ids.source_id);
    });
}

void write_json(json::Writer& w, const Identity& identity) {
    w.begin_object();
    w.field("song_id", identity.song_id);
    w.field("title", identity.title);
    field_if_any(w, "artists", identity.artists);
    w.field_if("album", identity.album);
    w.field_if("album_artist", identity.album_artist);
    w.field_if("track_number", identity.track_number);
    w.field_if("disc_number", identity.disc_number);
    // The ids are a plain member, not an optional one, so being equal to a default value stands
    // for "none known" and keeps an empty object out of the text.
    if (identity.external != ExternalIds{}) {
        w.field("external", identity.external);
    }
    w.end_object();
}

// The song id and the title must be present. The title is required even for a song without a known
// one, which is why the writer gives it without a condition.
bool read_json(json::Reader& r, Identity& identity) {
    return r.record("Identity", [&](json::Fields& f) {
        f.required("song_id", identity.song_id);
        f.required("title", identity.title);
        f.optional("artists", identity.artists);
        f.optional("album", identity.album);
        f.optional("album_artist", identity.album_artist);
        f.optional("track_number", identity.track_number);
        f.optional("disc_number", identity.disc_number);
        f.optional("external", identity.external);
    });
}

// Lists go through field_if_any and single values through field_if, so a song without any
// descriptive facts is written as an empty object.
void write_json(json::Writer& w, const Descriptive& descriptive) {
    w.begin_object();
    field_if_any(w, "genres", descriptive.genres);
    field_if_any(w, "subgenres", descriptive.subgenres);
    w.field_if("release_year", descriptive.release_year);
    w.field_if("release_date", descriptive.release_date);
    field_if_any(w, "writers", descriptive.writers);
    field_if_any(w, "composers", descriptive.composers);
    field_if_any(w, "producers", descriptive.producers);
    w.field_if("label", descriptive.label);
    w.field_if("copyright", descriptive.copyright);
    w.field_if("language", descriptive.language);
    // The member is called is_explicit because explicit is a C++ keyword; the key in the text has
    // no such limit, and the reader must use the same shorter key.
    w.field_if("explicit", descriptive.is_explicit);
    w.field_if("comment", descriptive.comment);
    w.end_object();
}

// Each field is optional, which accepts the empty object the writer may produce.
bool read_json(json::Reader& r, Descriptive& descriptive) {
    return r.record("Descriptive", [&](json::Fields& f) {
        f.optional("genres", descriptive.genres);
        f.optional("subgenres", descriptive.subgenres);
        f.optional("release_year", descriptive.release_year);
        f.optional("release_date", descriptive.release_date);
        f.optional("writers", descriptive.writers);
        f.optional("composers", descriptive.composers);
        f.optional("producers", descriptive.producers);
        f.optional("label", descriptive.label);
        f.optional("copyright", descriptive.copyright);
        f.optional("language", descriptive.language);
        f.optional("explicit", descriptive.is_explicit);
        f.optional("comment", descriptive.comment);
    });
}

// The kind is the one field written in any case, and the reader insists on it; the other fields
// may be absent.
void write_json(json::Writer& w, const SourceInfo& source) {
    w.begin_object();
    w.field("kind", source.kind);
    w.field_if("url", source.url);
    w.field_if("original_filename", source.original_filename);
    w.field_if("downloaded_at", source.downloaded_at);
    w.field_if("source_created_at", source.source_created_at);
    w.field_if("note", source.note);
    w.end_object();
}

bool read_json(json::Reader& r, SourceInfo& source) {
    return r.record("SourceInfo", [&](json::Fields& f) {
        f.required("kind", source.kind);
        f.optional("url", source.url);
        f.optional("original_filename", source.original_filename);
        f.optional("downloaded_at", source.downloaded_at);
        f.optional("source_created_at", source.source_created_at);
        f.optional("note", source.note);
    });
}

// Only the file name is certain to be known. The remaining fields come from measurements or the
// file's extension and may be missing.
void write_json(json::Writer& w, const FileInfo& file) {
    w.begin_object();
    w.field("filename", file.filename);
    w.field_if("size_bytes", file.size_bytes);
    w.field_if("content_hash", file.content_hash);
    w.field_if("codec", file.codec);
    w.field_if("sample_rate", file.sample_rate);
    w.field_if("bit_depth", file.bit_depth);
    w.field_if("channels", file.channels);
    w.field_if("bitrate_kbps", file.bitrate_kbps);
    w.field_if("lossy", file.lossy);
    w.end_object();
}

bool read_json(json::Reader& r, FileInfo& file) {
    return r.record("FileInfo", [&](json::Fields& f) {
        f.required("filename", file.filename);
        f.optional("size_bytes", file.size_bytes);
        f.optional("content_hash", file.content_hash);
        f.optional("codec", file.codec);
        f.optional("sample_rate", file.sample_rate);
        f.optional("bit_depth", file.bit_depth);
        f.optional("channels", file.channels);
        f.optional("bitrate_kbps", file.bitrate_kbps);
        f.optional("lossy", file.lossy);
    });
}

// Tonic and mode belong together: both are written without a condition and both are required, so
// half a key makes the read fail instead of giving a default mode.
void write_json(json::Writer& w, const Key& key) {
    w.begin_object();
    w.field("tonic", key.tonic);
    w.field("mode", key.mode);
    w.end_object();
}

bool read_json(json::Reader& r, Key& key) {
    return r.record("Key", [&](json::Fields& f) {
        f.required("tonic", key.tonic);
        f.required("mode", key.mode);
    });
}

// Nothing here is certain to be known, so the object can be empty. Tempo and key keep their source
// in the text, and the builder needs it on the next refresh to decide whether it may replace them.
void write_json(json::Writer& w, const Musical& musical) {
    w.begin_object();
    w.field_if("duration_s", musical.duration_s);
    w.field_if("sounding_s", musical.sounding_s);
    w.field_if("bpm", musical.bpm);
    w.field_if("time_signature", musical.time_signature);
    w.field_if("key", musical.key);
    w.field_if("preview_start_s", musical.preview_start_s);
    w.end_object();
}

bool read_json(json::Reader& r, Musical& musical) {
    return r.record("Musical", [&](json::Fields& f) {
        f.optional("duration_s", musical.duration_s);
        f.optional("sounding_s", musical.sounding_s);
        f.optional("bpm", musical.bpm);
        f.optional("time_signature", musical.time_signature);
        f.optional("key", musical.key);
        f.optional("preview_start_s", musical.preview_start_s);
    });
}

// The section mixes two origins: loudness and dynamic range come from the builder's loudness step,
// the others from its measured step. Either group can be absent, so no field may be assumed
// present.
void write_json(json::Writer& w, const Features& features) {
    w.begin_object();
    w.field_if("energy", features.energy);
    w.field_if("loudness_lufs", features.loudness_lufs);
    w.field_if("dynamic_range_lu", features.dynamic_range_lu);
    w.field_if("bass_energy", features.bass_energy);
    w.field_if("mid_energy", features.mid_energy);
    w.field_if("high_energy", features.high_energy);
    w.field_if("spectral_centroid_hz", features.spectral_centroid_hz);
    w.field_if("onset_density", features.onset_density);
    w.field_if("beat_strength", features.beat_strength);
    w.end_object();
}

// A field missing from the text is accepted, which is how a measurement that was not finite comes
// back as absent.
bool read_json(json::Reader& r, Features& features) {
    return r.record("Features", [&](json::Fields& f) {
        f.optional("energy", features.energy);
        f.optional("loudness_lufs", features.loudness_lufs);
        f.optional("dynamic_range_lu", features.dynamic_range_lu);
        f.optional("bass_energy", features.bass_energy);
        f.optional("mid_energy", features.mid_energy);
        f.optional("high_energy", features.high_energy);
        f.optional("spectral_centroid_hz", features.spectral_centroid_hz);
        f.optional("onset_density", features.onset_density);
        f.optional("beat_strength", features.beat_strength);
    });
}

// The builder does not touch this section. What is stored here outlasts a refresh only because
// both functions carry each field through.
void write_json(json::Writer& w, const VocalMeta& vocals) {
    w.begin_object();
    w.field_if("has_vocals", vocals.has_vocals);
    w.field_if("vocal_share", vocals.vocal_share);
    w.field_if("range_low_midi", vocals.range_low_midi);
    w.field_if("range_high_midi", vocals.range_high_midi);
    w.field_if("note_count", vocals.note_count);
    w.field_if("phrase_count", vocals.phrase_count);
    w.field_if("pipeline_version", vocals.pipeline_version);
    w.end_object();
}

bool read_json(json::Reader& r, VocalMeta& vocals) {
    return r.record("VocalMeta", [&](json::Fields& f) {
        f.optional("has_vocals", vocals.has_vocals);
        f.optional("vocal_share", vocals.vocal_share);
        f.optional("range_low_midi", vocals.range_low_midi);
        f.optional("range_high_midi", vocals.range_high_midi);
        f.optional("note_count", vocals.note_count);
        f.optional("phrase_count", vocals.phrase_count);
        f.optional("pipeline_version", vocals.pipeline_version);
    });
}

// has_lyrics is written even when false, since a section can exist for a song that has a words
// file but no lyrics.
void write_json(json::Writer& w, const LyricsMeta& lyrics) {
    w.begin_object();
    w.field("has_lyrics", lyrics.has_lyrics);
    w.field_if("synced", lyrics.synced);
    w.field_if("aligned", lyrics.aligned);
    w.field_if("source", lyrics.source);
    w.field_if("language", lyrics.language);
    w.field_if("alignment_confidence", lyrics.alignment_confidence);
    w.field_if("line_count", lyrics.line_count);
    w.field_if("word_count", lyrics.word_count);
    w.end_object();
}

// A section without has_lyrics is refused: its absence would leave open whether the song has
// lyrics, while the details may be missing.
bool read_json(json::Reader& r, LyricsMeta& lyrics) {
    return r.record("LyricsMeta", [&](json::Fields& f) {
        f.required("has_lyrics", lyrics.has_lyrics);
        f.optional("synced", lyrics.synced);
        f.optional("aligned", lyrics.aligned);
        f.optional("source", lyrics.source);
        f.optional("language", lyrics.language);
        f.optional("alignment_confidence", lyrics.alignment_confidence);
        f.optional("line_count", lyrics.line_count);
        f.optional("word_count", lyrics.word_count);
    });
}

// The three counts are written even when they are 0, so a chart without chords says so. The two
// rates are left to field_if because chart_stats may not have set them.
void write_json(json::Writer& w, const ChartStats& stats) {
    w.begin_object();
    w.field("note_count", stats.note_count);
    w.field("sustain_count", stats.sustain_count);
    w.field("chord_count", stats.chord_count);
    w.field_if("notes_per_second", stats.notes_per_second);
    w.field_if("peak_notes_per_second", stats.peak_notes_per_second);
    w.end_object();
}

// The note count is the one required field; a text without the sustain or chord count can still be
// read.
bool read_json(json::Reader& r, ChartStats& stats) {
    return r.record("ChartStats", [&](json::Fields& f) {
        f.required("note_count", stats.note_count);
        f.optional("sustain_count", stats.sustain_count);
        f.optional("chord_count", stats.chord_count);
        f.optional("notes_per_second", stats.notes_per_second);
        f.optional("peak_notes_per_second", stats.peak_notes_per_second);
    });
}

// The difficulties are an array of [difficulty, statistics] pairs and not an object, which keeps
// their order as stored. The array is written even when empty, because the reader requires the
// key.
void write_json(json::Writer& w, const InstrumentCharts& charts) {
    w.begin_object();
    w.field("instrument", charts.instrument);
    w.key("difficulties");
    w.begin_array();
    for (const auto& [difficulty, stats] : charts.difficulties) {
        w.begin_array();
        w.value(difficulty);
        w.value(stats);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

bool read_json(json::Reader& r, InstrumentCharts& charts) {
    return r.record("InstrumentCharts", [&](json::Fields& f) {
        f.required("instrument", charts.instrument);
        f.required_with("difficulties", [&](json::Reader& reader) {
            // Without this, reading into a value that already holds difficulties would append to
            // them.
            charts.difficulties.clear();
            return reader.array("a sequence", [&](json::Reader& element) {
                // The entry is added first so that read_pair can fill it in place. The reference
                // stays valid because nothing else is added to the list during that call. A failed
                // pair leaves a partial entry behind, but the failure is returned as well.
                charts.difficulties.emplace_back();
                return read_pair(element, charts.difficulties.back());
            });
        });
    });
}

// A document built without a chart has none of these values and writes an empty object; the list
// of charts is dropped when empty.
void write_json(json::Writer& w, const GameplayMeta& gameplay) {
    w.begin_object();
    w.field_if("chart_hash", gameplay.chart_hash);
    w.field_if("chart_version", gameplay.chart_version);
    w.field_if("chart_file", gameplay.chart_file);
    w.field_if("chart_format", gameplay.chart_format);
    w.field_if("generator_version", gameplay.generator_version);
    field_if_any(w, "charts", gameplay.charts);
    w.end_object();
}

// Accepts the empty object of a song without a chart, so no field may be required here.
bool read_json(json::Reader& r, GameplayMeta& gameplay) {
    return r.record("GameplayMeta", [&](json::Fields& f) {
        f.optional("chart_hash", gameplay.chart_hash);
        f.optional("chart_version", gameplay.chart_version);
        f.optional("chart_file", gameplay.chart_file);
        f.optional("chart_format", gameplay.chart_format);
        f.optional("generator_version", gameplay.generator_version);
        f.optional("charts", gameplay.charts);
    });
}

// The fields are written without conditions: stage, analyzer and version are what the builder
// compares to decide whether a run is still current.
void write_json(json::Writer& w, const AnalysisRun& run) {
    w.begin_object();
    w.field("stage", run.stage);
    w.field("analyzer", run.analyzer);
    w.field("version", run.version);
    w.field("analyzed_at", run.analyzed_at);
    w.end_object();
}

// A run lacking any of the four is refused, since the builder could not tell whether it matches
// the present analyzer.
bool read_json(json::Reader& r, AnalysisRun& run) {
    return r.record("AnalysisRun", [&](json::Fields& f) {
        f.required("stage", run.stage);
        f.required("analyzer", run.analyzer);
        f.required("version", run.version);
        f.required("analyzed_at", run.analyzed_at);
    });
}

// The fixed order of the sections makes equal documents give equal text. Features, vocals and
// lyrics are optional as a whole and can be missing; descriptive, musical and gameplay are plain
// members and appear even when they hold nothing.
void write_json(json::Writer& w, const SongDoc& doc) {
    w.begin_object();
    w.field("schema_version", doc.schema_version);
    w.field("identity", doc.identity);
    w.field("descriptive", doc.descriptive);
    w.field("source", doc.source);
    w.field("file", doc.file);
    w.field("musical", doc.musical);
    w.field_if("features", doc.features);
    w.field_if("vocals", doc.vocals);
    w.field_if("lyrics", doc.lyrics);
    w.field("gameplay", doc.gameplay);
    field_if_any(w, "analysis", doc.analysis);
    w.field("lifecycle", doc.lifecycle);
    if (!doc.overrides.empty()) {
        w.key("overrides");
        w.begin_array();
        // The set iterates in sorted order, so the text does not depend on the order in which
        // overrides were added.
        for (const std::string& path : doc.overrides) {
            w.string(path);
        }
        w.end_array();
    }
    w.end_object();
}

// Only the version, identity, source, file and lifecycle are required. The other sections may be
// missing from the text, including those that the writer puts out in any case.
bool read_json(json::Reader& r, SongDoc& doc) {
    return r.record("SongDoc", [&](json::Fields& f) {
        f.required("schema_version", doc.schema_version);
        f.required("identity", doc.identity);
        f.optional("descriptive", doc.descriptive);
        f.required("source", doc.source);
        f.required("file", doc.file);
        f.optional("musical", doc.musical);
        f.optional("features", doc.features);
        f.optional("vocals", doc.vocals);
        f.optional("lyrics", doc.lyrics);
        f.optional("gameplay", doc.gameplay);
        f.optional("analysis", doc.analysis);
        f.required("lifecycle", doc.lifecycle);
        f.optional_with("overrides", [&](json::Reader& reader) {
            // Read as a plain list first and then turned into a set, which drops repeated paths
            // and sorts the rest. The document's overrides are replaced only after the whole list
            // was read.
            std::vector<std::string> paths;
            if (!json::read_value(reader, paths)) {
                return false;
            }
            doc.overrides = std::set<std::string>(paths.begin(), paths.end());
            return true;
        });
    });
}

// A text that cannot be read comes back as a ReadError in the result, so callers must check it
// before using the document.
std::expected<SongDoc, json::ReadError> parse_document(std::string_view text) {
    return json::parse<SongDoc>(text);
}

// Gives the indented form and ends it with one line break, so the result is a complete text file
// as it stands.
std::string document_text(const SongDoc& doc) {
    std::string text = json::to_pretty(doc);
    text += '\n';
    return text;
}

} // namespace tavelark::library
