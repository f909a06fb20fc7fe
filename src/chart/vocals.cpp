/*
 * Turns vocal charts into JSON and back, checks them and stores them on disk. Loading passes the
 * file's text to from_json, whose record readers nest from parts through phrases and notes down to
 * pitch points; saving first refuses numbers that are not finite, then runs the matching writers
 * and replaces the file. Neither direction calls validate(), so a caller that needs a chart with
 * sound contents runs it separately and looks at the issues it gathers. The remaining functions
 * derive the chart's path from that of the audio and build time-ordered tokens from lyrics.
 */
#include "chart/vocals.hpp"

#include "core/replace.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace tavelark::core {

// The vocal records' JSON form, found by argument-dependent lookup.

namespace {
// read_json casts the index found for a text straight to VocalRole, so the order here must follow
// the enumerators' values: "backing", at index 1, becomes the role with value 1. Reordering the
// texts alone would give stored parts another role.
constexpr std::string_view role_texts[] = {"lead", "backing", "duet1", "duet2"};
// Tied to the values of VocalKind in the same way, with "pitched" at index 0.
constexpr std::string_view kind_texts[] = {"pitched", "rap", "spoken"};
} // namespace

void write_json(json::Writer& w, const VocalPitchPoint& point) {
    w.begin_object();
    w.field("offset_s", point.offset_s);
    w.field("midi", point.midi);
    w.field("confidence", point.confidence);
    w.end_object();
}

bool read_json(json::Reader& r, VocalPitchPoint& point) {
    return r.record("VocalPitchPoint", [&](json::Fields& f) {
        f.required("offset_s", point.offset_s);
        f.required("midi", point.midi);
        f.required("confidence", point.confidence);
    });
}

void write_json(json::Writer& w, const TokenRange& range) {
    w.begin_object();
    w.field("start", range.start);
    w.field("end", range.end);
    w.end_object();
}

bool read_json(json::Reader& r, TokenRange& range) {
    return r.record("TokenRange", [&](json::Fields& f) {
        f.required("start", range.start);
        f.required("end", range.end);
    });
}

void write_json(json::Writer& w, const VocalToken& token) {
    w.begin_object();
    w.field("text", token.text);
    w.field("start_s", token.start_s);
    w.field("end_s", token.end_s);
    w.field("confidence", token.confidence);
    w.field_if("source_word", token.source_word);
    w.end_object();
}

bool read_json(json::Reader& r, VocalToken& token) {
    return r.record("VocalToken", [&](json::Fields& f) {
        f.required("text", token.text);
        f.required("start_s", token.start_s);
        f.required("end_s", token.end_s);
        f.required("confidence", token.confidence);
        f.optional("source_word", token.source_word);
    });
}

void write_json(json::Writer& w, const VocalNote& note) {
    w.begin_object();
    w.field("start_s", note.start_s);
    w.field("end_s", note.end_s);
    w.field("kind", to_text(note.kind));
    w.field_if("target_midi", note.target_midi);
    // An empty contour is left out of the record. read_json takes the member as optional, so such
    // a note still reads back.
    if (!note.contour.empty()) {
        w.field("contour", note.contour);
    }
    w.field("confidence", note.confidence);
    w.field_if("token_range", note.token_range);
    w.end_object();
}

bool read_json(json::Reader& r, VocalNote& note) {
    return r.record("VocalNote", [&](json::Fields& f) {
        f.required("start_s", note.start_s);
        f.required("end_s", note.end_s);
        // The writer puts a kind in every note, but the reader also takes a note without one and
        // then leaves note.kind as it was. A text outside kind_texts returns false, which passes
        // the failure up instead of picking a kind.
        f.optional_with("kind", [&](json::Reader& reader) {
            std::size_t index = 0;
            if (!reader.enumeration(kind_texts, "VocalKind", index)) {
                return false;
            }
            note.kind = static_cast<VocalKind>(index);
            return true;
        });
        f.optional("target_midi", note.target_midi);
        f.optional("contour", note.contour);
        f.required("confidence", note.confidence);
        f.optional("token_range", note.token_range);
    });
}

void write_json(json::Writer& w, const VocalPhrase& phrase) {
    w.begin_object();
    w.field("start_s", phrase.start_s);
    w.field("end_s", phrase.end_s);
    w.field("confidence", phrase.confidence);
    if (!phrase.tokens.empty()) {
        w.field("tokens", phrase.tokens);
    }
    // Written even when empty, unlike the tokens above, because read_json requires "notes" and
    // would refuse a phrase without it.
    w.field("notes", phrase.notes);
    w.end_object();
}

bool read_json(json::Reader& r, VocalPhrase& phrase) {
    return r.record("VocalPhrase", [&](json::Fields& f) {
        f.required("start_s", phrase.start_s);
        f.required("end_s", phrase.end_s);
        f.required("confidence", phrase.confidence);
        f.optional("tokens", phrase.tokens);
        f.required("notes", phrase.notes);
    });
}

void write_json(json::Writer& w, const VocalPart& part) {
    w.begin_object();
    w.field("id", part.id);
    w.field("role", to_text(part.role));
    w.field_if("name", part.name);
    w.field("phrases", part.phrases);
    w.end_object();
}

bool read_json(json::Reader& r, VocalPart& part) {
    return r.record("VocalPart", [&](json::Fields& f) {
        f.required("id", part.id);
        // Works like the kind of a note: a missing role leaves part.role unchanged, while a text
        // outside role_texts fails the read.
        f.optional_with("role", [&](json::Reader& reader) {
            std::size_t index = 0;
            if (!reader.enumeration(role_texts, "VocalRole", index)) {
                return false;
            }
            part.role = static_cast<VocalRole>(index);
            return true;
        });
        f.optional("name", part.name);
        f.required("phrases", part.phrases);
    });
}

} // namespace tavelark::core

namespace tavelark::chart {

namespace fs = std::filesystem;

namespace {

// Argument-dependent lookup does not search an unnamed namespace for a type declared outside it.
// That is why to_json_pretty and from_json call this pair for the provenance by name, rather than
// passing the member to field() or required() as they do with the parts.
void write_json(core::json::Writer& w, const VocalProvenance& provenance) {
    w.begin_object();
    w.field("separator", provenance.separator);
    w.field("analyzer", provenance.analyzer);
    w.field_if("aligner", provenance.aligner);
    w.end_object();
}

bool read_json(core::json::Reader& r, VocalProvenance& provenance) {
    return r.record("VocalProvenance", [&](core::json::Fields& f) {
        f.required("separator", provenance.separator);
        f.required("analyzer", provenance.analyzer);
        f.optional("aligner", provenance.aligner);
    });
}

// Takes exactly 64 characters, digits or lower-case a to f. The same digest in upper case is
// refused, so digests have to be stored in lower case.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Issue error(std::string path, std::string message) {
    return Issue{
        .path = std::move(path), .message = std::move(message), .severity = Severity::Error};
}

// The IEEE total order of doubles, as the token lists are sorted.
std::int64_t total_key(double value) {
    auto bits = std::bit_cast<std::int64_t>(value);
    // For a negative value the shift by 63 gives all ones, and the unsigned shift by 1 clears the
    // top one, so the XOR flips every bit but the sign; a positive value is left alone. This makes
    // larger negative magnitudes sort lower: -0.0 becomes -1, just below the 0 of +0.0, and -1.0
    // lands far below both.
    bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    return bits;
}

// The place and value of the first number of `file` that is not finite, in
// file order: the JSON form writes such a number as null, which reads back
// as an absent value or not at all.
std::optional<std::string> first_non_finite(const VocalChartFile& file) {
    const auto bad = [](double value) { return !std::isfinite(value); };
    const auto found = [](std::string place, double value) {
        return fmt::format("{} is {}, not a finite number", place, core::display_f64(value));
    };
    // Goes through each phrase in the order write_json writes it: its own numbers, then tokens,
    // then notes with their contours. The first hit ends the search, and its place counts from
    // zero, as in "parts[0].phrases[2].notes[5].contour[1].midi".
    for (std::size_t p = 0; p < file.parts.size(); ++p) {
        const auto& phrases = file.parts[p].phrases;
        for (std::size_t f = 0; f < phrases.size(); ++f) {
            const core::VocalPhrase& phrase = phrases[f];
            const std::string at = fmt::format("parts[{}].phrases[{}]", p, f);
            for (const auto& [name, value] :
                 {std::pair<std::string_view, double>{"start_s", phrase.start_s},
                  {"end_s", phrase.end_s},
                  {"confidence", phrase.confidence}}) {
                if (bad(value)) {
                    return found(fmt::format("{}.{}", at, name), value);
                }
            }
            for (std::size_t t = 0; t < phrase.tokens.size(); ++t) {
                const core::VocalToken& token = phrase.tokens[t];
                for (const auto& [name, value] :
                     {std::pair<std::string_view, double>{"start_s", token.start_s},
                      {"end_s", token.end_s},
                      {"confidence", token.confidence}}) {
                    if (bad(value)) {
                        return found(fmt::format("{}.tokens[{}].{}", at, t, name), value);
                    }
                }
            }
            for (std::size_t n = 0; n < phrase.notes.size(); ++n) {
                const core::VocalNote& note = phrase.notes[n];
                const std::string note_at = fmt::format("{}.notes[{}]", at, n);
                // An absent target_midi is tested as 0.0, which is finite, so a note without a
                // target is not reported for it.
                for (const auto& [name, value] :
                     {std::pair<std::string_view, double>{"start_s", note.start_s},
                      {"end_s", note.end_s},
                      {"target_midi", note.target_midi.value_or(0.0F)},
                      {"confidence", note.confidence}}) {
                    if (bad(value)) {
                        return found(fmt::format("{}.{}", note_at, name), value);
                    }
                }
                for (std::size_t c = 0; c < note.contour.size(); ++c) {
                    const core::VocalPitchPoint& point = note.contour[c];
                    for (const auto& [name, value] :
                         {std::pair<std::string_view, double>{"offset_s", point.offset_s},
                          {"midi", point.midi},
                          {"confidence", point.confidence}}) {
                        if (bad(value)) {
                            return found(fmt::format("{}.contour[{}].{}", note_at, c, name), value);
                        }
                    }
                }
            }
        }
    }
    return std::nullopt;
}

// The final name of a path, or none when it ends in "..", "." or a separator.
std::optional<std::string> final_name(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "..") {
        return std::nullopt;
    }
    return core::lossy_utf8(name.native());
}

} // namespace

// Fills only the three members passed in; the others keep the defaults of a new VocalChartFile.
// Nothing is checked here, so a bad digest or an empty part list shows up only in validate().
VocalChartFile VocalChartFile::create(std::string audio_sha256, VocalProvenance provenance,
                                      std::vector<core::VocalPart> parts) {
    VocalChartFile file;
    file.audio_sha256 = std::move(audio_sha256);
    file.provenance = std::move(provenance);
    file.parts = std::move(parts);
    return file;
}

// Gathers findings instead of stopping at the first, and each one has severity Error. An empty
// result means that none of these checks failed.
std::vector<Issue> VocalChartFile::validate() const {
    std::vector<Issue> issues;
    if (schema != vocals_schema) {
        issues.push_back(error("schema", fmt::format("`{}` is not `{}`", schema, vocals_schema)));
    }
    if (!is_hex_digest(audio_sha256)) {
        issues.push_back(error("audio_sha256", "is not a SHA-256 hex digest"));
    }
    if (lyrics_sha256 && !is_hex_digest(*lyrics_sha256)) {
        issues.push_back(error("lyrics_sha256", "is not a SHA-256 hex digest"));
    }
    // Trimming first makes an analyzer of blanks alone count as empty. The separator and the
    // aligner are not checked.
    if (core::trim(provenance.analyzer).empty()) {
        issues.push_back(error("provenance.analyzer", "is empty"));
    }
    // Without parts there is nothing left to check, so this is the one early return. Too many
    // parts, by contrast, add a finding and each part is still examined.
    if (parts.empty()) {
        issues.push_back(error("parts", "a vocal chart with no parts is not one"));
        return issues;
    }
    if (parts.size() > max_vocal_parts) {
        issues.push_back(
            error("parts", fmt::format("{} parts, more than {}", parts.size(), max_vocal_parts)));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Searches only the parts before this one, so the first holder of an id is not reported
        // but each later one is: the ids a, b, a, a give two findings, for indexes 2 and 3.
        const auto earlier = parts.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::find_if(parts.begin(), earlier, [&](const core::VocalPart& p) {
                return p.id == parts[i].id;
            }) != earlier) {
            issues.push_back(error("parts", fmt::format("duplicate part id `{}`", parts[i].id)));
        }
        for (std::string& problem : core::part_problems(parts[i], vocal_part_limit_s)) {
            issues.push_back(error("parts", std::move(problem)));
        }
    }
    return issues;
}

std::string VocalChartFile::to_json_pretty() const {
    core::json::Writer w(core::json::Style::Pretty);
    w.begin_object();
    w.field("schema", schema);
    w.field("pipeline_version", pipeline_version);
    w.field("audio_sha256", audio_sha256);
    w.field_if("audio_trim", audio_trim);
    // The key is written by hand because the provenance goes through the local write_json; the
    // value must follow its key directly.
    w.key("provenance");
    write_json(w, provenance);
    w.field_if("lyrics_sha256", lyrics_sha256);
    w.field("parts", parts);
    w.end_object();
    return w.take();
}

// Checks the form of the text, not its meaning: a schema text other than vocals_schema still reads
// and is reported only by validate().
std::expected<VocalChartFile, core::json::ReadError>
VocalChartFile::from_json(std::string_view text) {
    VocalChartFile file;
    core::json::Reader r(text);
    const bool ok = r.record("VocalChartFile", [&](core::json::Fields& f) {
        f.required("schema", file.schema);
        f.required("pipeline_version", file.pipeline_version);
        f.required("audio_sha256", file.audio_sha256);
        f.optional("audio_trim", file.audio_trim);
        f.required_with("provenance", [&](core::json::Reader& reader) {
            return read_json(reader, file.provenance);
        });
        f.optional("lyrics_sha256", file.lyrics_sha256);
        f.required("parts", file.parts);
    });
    // finish() runs only after the record was read, so a failure inside the record keeps its own
    // error. In either case the partly filled file is dropped and only the error is returned.
    if (!ok || !r.finish()) {
        return std::unexpected(r.error());
    }
    return file;
}

// Sums over all parts, so notes that two parts sing at the same time count separately.
std::size_t VocalChartFile::note_count() const {
    std::size_t count = 0;
    for (const core::VocalPart& part : parts) {
        for (const core::VocalPhrase& phrase : part.phrases) {
            count += phrase.notes.size();
        }
    }
    return count;
}

// A failure to get the text is passed on unchanged, while text that does not parse becomes an
// Invalid error carrying the path and the parser's message. The chart returned has not been
// through validate().
std::expected<VocalChartFile, ChartIoError> load_vocals(const fs::path& path) {
    const auto text = read_chart_text(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto file = VocalChartFile::from_json(*text);
    if (!file) {
        ChartIoError e;
        e.kind = ChartIoError::Kind::Invalid;
        e.path = path;
        e.reason = file.error().message();
        return std::unexpected(std::move(e));
    }
    // The parse result has a different error type from the return type, so the chart is taken out
    // of it; the move spares a copy of all its parts.
    return std::move(*file);
}

std::expected<void, ChartIoError> save_vocals(const fs::path& path, const VocalChartFile& file) {
    // This test has to come before the replacement: on failure the function returns with the file
    // at path untouched, and the reason names the offending number.
    if (auto place = first_non_finite(file)) {
        ChartIoError e;
        e.kind = ChartIoError::Kind::Invalid;
        e.path = path;
        e.reason = std::move(*place);
        return std::unexpected(std::move(e));
    }
    if (auto replaced = core::replace_through(path, part_path(path), file.to_json_pretty(), true);
        !replaced) {
        return std::unexpected(ChartIoError::io(path, std::move(replaced.error())));
    }
    return {};
}

fs::path vocals_path(const fs::path& audio) {
    const auto name = final_name(audio);
    // Without a final name there is no stem to build on, so the file goes inside the path as
    // ".vocals.json": "music/" gives "music/.vocals.json".
    if (!name) {
        return audio / ".vocals.json";
    }
    // stem() drops only the last extension, so "songs/take.final.ogg" becomes
    // "songs/take.final.vocals.json".
    const std::string stem = core::lossy_utf8(audio.filename().stem().native());
    return fs::path(audio).replace_filename(stem + ".vocals.json");
}

std::vector<core::VocalToken> tokens_from_lyrics(const Lyrics& lyrics) {
    std::vector<core::VocalToken> tokens;
    for (const LyricLine& line : lyrics) {
        for (const LyricWord& word : line.words) {
            // Drops words that last no time or run backwards, such as 2.0 to 2.0. Comparisons with
            // NaN are false, so turning the test round to !(start_s < end_s) would drop the words
            // with a NaN time as well.
            if (word.start_s >= word.end_s) {
                continue; // a word with a NaN time still counts
            }
            tokens.push_back({.text = word.text,
                              .start_s = word.start_s,
                              .end_s = word.end_s,
                              .confidence = 1.0F,
                              .source_word = std::nullopt});
        }
    }
    // Comparing keys rather than the doubles keeps the order consistent when a start is NaN; a
    // plain < would then break what the sort demands of its comparison. Being stable, the sort
    // leaves words with the same start in lyric order.
    std::ranges::stable_sort(tokens, [](const core::VocalToken& a, const core::VocalToken& b) {
        return total_key(a.start_s) < total_key(b.start_s);
    });
    return tokens;
}

} // namespace tavelark::chart
