/*
 * Turns the chart records into JSON and back, and derives the hash that identifies a chart. Each
 * record declared in the header has a `read_json` overload listing its keys in a `record` callback
 * and a `write_json` overload emitting them in a fixed order; the ChartFile overloads reach the
 * nested ones through their field calls. The parse and print methods start at ChartFile, and
 * `chart_hash` runs the compact writer over a reduced copy. Key order and the choice of omitted
 * keys are therefore hash input: changing either gives existing charts new hashes.
 */
#include "chart/schema.hpp"

#include <fmt/format.h>

namespace tavelark::chart {

namespace json = core::json;

// The view refers to a string literal, so it never dangles. The writer emits the artist even when
// it came from this default, so a different text here would change the hash of charts that name
// none.
std::string_view default_artist() noexcept {
    return "Unknown";
}

bool read_json(json::Reader& r, SongMeta& song) {
    return r.record("SongMeta", [&](json::Fields& f) {
        f.required("title", song.title);
        f.optional("artist", song.artist);
        f.required("audio", song.audio);
        f.required("bpm", song.bpm);
        f.optional("offset_s", song.offset_s);
        f.optional("preview_start_s", song.preview_start_s);
        f.optional("duration_s", song.duration_s);
        f.optional("genre", song.genre);
    });
}

bool read_json(json::Reader& r, ChartNote& note) {
    return r.record("ChartNote", [&](json::Fields& f) {
        f.required("time", note.time);
        f.required("lane", note.lane);
        // Both keys have to stay optional, because the writer leaves out a zero length and a false
        // `hopo`.
        f.optional("len", note.len);
        f.optional("hopo", note.hopo);
    });
}

bool read_json(json::Reader& r, ChartPhrase& phrase) {
    return r.record("ChartPhrase", [&](json::Fields& f) {
        f.required("start", phrase.start);
        f.required("end", phrase.end);
    });
}

bool read_json(json::Reader& r, ChartDef& def) {
    return r.record("ChartDef", [&](json::Fields& f) {
        f.required("difficulty", def.difficulty);
        f.required("lanes", def.lanes);
        f.required("notes", def.notes);
        // Absent and empty mean the same: the writer drops an empty list.
        f.optional("phrases", def.phrases);
    });
}

bool read_json(json::Reader& r, Provenance& provenance) {
    return r.record("Provenance", [&](json::Fields& f) {
        f.required("parent_hash", provenance.parent_hash);
        f.required("designer", provenance.designer);
        f.required("created_ms", provenance.created_ms);
        f.optional("directive", provenance.directive);
    });
}

bool read_json(json::Reader& r, AudioTrim& trim) {
    return r.record("AudioTrim", [&](json::Fields& f) {
        f.required("priming_samples", trim.priming_samples);
        f.required("sample_rate", trim.sample_rate);
    });
}

bool read_json(json::Reader& r, Rules& rules) {
    // With its one key optional, an empty "rules" object reads as a grace of 0, which the
    // ChartFile writer then leaves out.
    return r.record("Rules",
                    [&](json::Fields& f) { f.optional("strum_grace_ms", rules.strum_grace_ms); });
}

bool read_json(json::Reader& r, ChartFile& chart) {
    return r.record("ChartFile", [&](json::Fields& f) {
        // The number is only stored; no key below is read differently because of it.
        f.required("format_version", chart.format_version);
        f.required("song", chart.song);
        f.required("charts", chart.charts);
        f.optional("provenance", chart.provenance);
        f.optional("audio_trim", chart.audio_trim);
        f.optional("grid", chart.grid);
        f.optional("rules", chart.rules);
    });
}

void write_json(json::Writer& w, const SongMeta& song) {
    w.begin_object();
    w.field("title", song.title);
    w.field("artist", song.artist);
    w.field("audio", song.audio);
    w.field("bpm", song.bpm);
    // Written even when 0, so a chart that omits the offset and one that spells out 0 hash alike.
    w.field("offset_s", song.offset_s);
    w.field_if("preview_start_s", song.preview_start_s);
    w.field_if("duration_s", song.duration_s);
    w.field_if("genre", song.genre);
    w.end_object();
}

void write_json(json::Writer& w, const ChartNote& note) {
    w.begin_object();
    w.field("time", note.time);
    w.field("lane", note.lane);
    // -0 counts as 0; a NaN length is written (as null).
    if (note.len != 0.0) {
        w.field("len", note.len);
    }
    // Left out when false, so a plain note at time 1.5 in lane 2 carries just "time" and "lane",
    // and hashes like one read with "hopo" set to false.
    if (note.hopo) {
        w.field("hopo", true);
    }
    w.end_object();
}

void write_json(json::Writer& w, const ChartPhrase& phrase) {
    w.begin_object();
    w.field("start", phrase.start);
    w.field("end", phrase.end);
    w.end_object();
}

void write_json(json::Writer& w, const ChartDef& def) {
    w.begin_object();
    w.field("difficulty", def.difficulty);
    w.field("lanes", def.lanes);
    w.field("notes", def.notes);
    if (!def.phrases.empty()) {
        w.field("phrases", def.phrases);
    }
    w.end_object();
}

void write_json(json::Writer& w, const Provenance& provenance) {
    w.begin_object();
    w.field("parent_hash", provenance.parent_hash);
    w.field("designer", provenance.designer);
    w.field("created_ms", provenance.created_ms);
    w.field_if("directive", provenance.directive);
    w.end_object();
}

void write_json(json::Writer& w, const AudioTrim& trim) {
    w.begin_object();
    w.field("priming_samples", trim.priming_samples);
    w.field("sample_rate", trim.sample_rate);
    w.end_object();
}

// Writes the grace whatever its value; leaving out a block with 0 is decided by the ChartFile
// overload.
void write_json(json::Writer& w, const Rules& rules) {
    w.begin_object();
    w.field("strum_grace_ms", rules.strum_grace_ms);
    w.end_object();
}

void write_json(json::Writer& w, const ChartFile& chart) {
    w.begin_object();
    w.field("format_version", chart.format_version);
    w.field("song", chart.song);
    w.field("charts", chart.charts);
    w.field_if("provenance", chart.provenance);
    w.field_if("audio_trim", chart.audio_trim);
    // Unlike the two blocks before it, the grid stays in the copy that `chart_hash` prints, so
    // editing it changes the hash.
    w.field_if("grid", chart.grid);
    // A grace of 0 is the game's default: the block is left out, so the
    // chart hashes like one that never had rules.
    if (chart.rules && chart.rules->strum_grace_ms != 0) {
        w.field("rules", *chart.rules);
    }
    w.end_object();
}

std::expected<ChartFile, json::ReadError> ChartFile::from_json(std::string_view text) {
    return json::parse<ChartFile>(text);
}

std::string ChartFile::to_json_pretty() const {
    return json::to_pretty(*this);
}

std::string ChartFile::to_json_compact() const {
    return json::to_compact(*this);
}

std::string chart_hash(const ChartFile& chart) {
    // Provenance, audio trim and genre describe a version without changing
    // what is played: leaving them out lets set-genre and re-imports keep
    // every recorded session attached to its version.
    ChartFile copy = chart;
    // Provenance holds the parent's hash, so keeping it would give equal charts with different
    // parents different hashes.
    copy.provenance.reset();
    copy.audio_trim.reset();
    copy.song.genre.reset();
    // Padding keeps the width constant: a value of 0xabc becomes "0000000000000abc".
    return fmt::format("{:016x}", fnv1a64(copy.to_json_compact()));
}

} // namespace tavelark::chart
