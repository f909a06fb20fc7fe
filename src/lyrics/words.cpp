/*
 * Turns an Alignment into the word-timing JSON and back. Writing walks from `to_json` down through
 * the write_ helpers, which all append to one Writer. Reading starts at `from_json` and goes
 * through the `read_json` overloads, each of which lists the keys of one record and lets the
 * member types choose the next overload. The two directions must agree on key names and on which
 * keys may be missing. A verdict travels as its position in the variant, which `verdict_names`
 * turns into text and the report reader turns back into a case.
 */
#include "lyrics/words.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace tavelark::lyrics {

namespace json = core::json;

namespace {

// The verdict names in the order of the variant's cases.
constexpr std::array<std::string_view, 6> verdict_names = {
    "no_reference", "same_master", "shifted_master", "different_edit", "failed", "stretched",
};
// Catches a verdict added to the variant without a name here, or the reverse. It compares counts
// only: swapping two cases would still build, yet files would carry the wrong names.
static_assert(verdict_names.size() == std::variant_size_v<Verdict>);

void write_source(json::Writer& w, const Source& source) {
    w.begin_object();
    w.field("text", source.text);
    w.field("separator", source.separator);
    w.field("aligner", source.aligner);
    w.end_object();
}

// The verdict's own numbers are written flat, straight after its name, not in a nested object. A
// stretched verdict has index 5, so it gives "verdict": "stretched", then "scale" and "offset_s",
// then the counts; one without data goes straight on to "lines_compared".
void write_gate(json::Writer& w, const GateReport& gate) {
    w.begin_object();
    w.field("verdict", verdict_names[gate.verdict.index()]);
    if (const auto* shifted = std::get_if<verdict::ShiftedMaster>(&gate.verdict)) {
        w.field("offset_s", shifted->offset_s);
    } else if (const auto* stretched = std::get_if<verdict::Stretched>(&gate.verdict)) {
        w.field("scale", stretched->scale);
        w.field("offset_s", stretched->offset_s);
    }
    w.field("lines_compared", gate.lines_compared);
    // Null, never left out, when absent.
    w.field("consensus", gate.consensus);
    w.field("median_delta_s", gate.median_delta_s);
    w.field("mad_s", gate.mad_s);
    w.field("words_estimated", gate.words_estimated);
    w.field("lines_fallen_back", gate.lines_fallen_back);
    // Zero is left out, so the reader has to take this key as optional.
    if (gate.lines_unsung > 0) {
        w.field("lines_unsung", gate.lines_unsung);
    }
    w.field_if("letters_per_s", gate.letters_per_s);
    w.end_object();
}

void write_word(json::Writer& w, const AlignedWord& word) {
    w.begin_object();
    w.field("text", word.text);
    w.field("start", word.start_s);
    w.field("end", word.end_s);
    w.field("conf", word.conf);
    // False is the member's default, so leaving the key out loses nothing when the file is read
    // back.
    if (word.estimated) {
        w.field("estimated", true);
    }
    if (!word.chars.empty()) {
        w.key("chars");
        w.begin_array();
        // Each span becomes its own two-element array, as in [[1.2, 1.35], [1.35, 1.5]];
        // `read_span` refuses any other length.
        for (const auto& [start, end] : word.chars) {
            w.begin_array();
            w.number(start);
            w.number(end);
            w.end_array();
        }
        w.end_array();
    }
    w.end_object();
}

// The line's start and end are written as stored, not worked out again from its words, so whoever
// changes word times must update the line too.
void write_line(json::Writer& w, const AlignedLine& line) {
    w.begin_object();
    w.field("start", line.start_s);
    w.field("end", line.end_s);
    w.field("text", line.text);
    w.key("words");
    w.begin_array();
    for (const AlignedWord& word : line.words) {
        write_word(w, word);
    }
    w.end_array();
    w.end_object();
}

// How a type error names a value already read.
std::string describe(const json::Value& value) {
    // Gives the middle part of "invalid type: {}, expected ...". Scalars are quoted with their
    // value, while arrays and objects are named by kind alone.
    switch (value.kind) {
    case json::Value::Kind::Null:
        return "null";
    case json::Value::Kind::Bool:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case json::Value::Kind::Unsigned:
        return fmt::format("integer `{}`", value.unsigned_value);
    case json::Value::Kind::Signed:
        return fmt::format("integer `{}`", value.signed_value);
    case json::Value::Kind::Float:
        return fmt::format("floating point `{}`", core::display_f64_with_point(value.float_value));
    case json::Value::Kind::String:
        return fmt::format("string \"{}\"", value.string);
    case json::Value::Kind::Array:
        return "sequence";
    case json::Value::Kind::Object:
        return "map";
    }
    // Every kind handled above returns; this covers the path the language still allows after the
    // switch.
    return {};
}

// The verdict by its name or by its index.
bool read_verdict_index(json::Reader& r, std::size_t& index) {
    constexpr std::string_view expected = "variant identifier";
    switch (r.peek()) {
    case json::Next::String:
        return r.enumeration(verdict_names, "Verdict", index);
    case json::Next::Number: {
        json::Value number;
        if (!r.read(number)) {
            return false;
        }
        // Only a number held as unsigned can be an index, so a negative or fractional one is a
        // type error, not a range error.
        if (number.kind != json::Value::Kind::Unsigned) {
            return r.fail(fmt::format("invalid type: {}, expected {}", describe(number), expected));
        }
        // Checked before the cast and before the index leaves this function: 5 passes as
        // "stretched", 6 is refused with "0 <= i < 6". The report reader relies on this bound,
        // because its last case takes whatever is not 0 to 4.
        if (number.unsigned_value >= verdict_names.size()) {
            return r.fail(
                fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                            number.unsigned_value, verdict_names.size()));
        }
        index = static_cast<std::size_t>(number.unsigned_value);
        return true;
    }
    default:
        return r.fail_invalid_type(expected);
    }
}

// A verdict field read before the verdict was known: a number when the
// verdict carries it, anything at all when it does not.
bool verdict_number(json::Reader& r, const std::optional<json::Value>& value, std::string_view key,
                    double& out) {
    // The value is empty when the report had no such key. That counts as an error only here, once
    // the verdict is known to need the number.
    if (!value) {
        return r.fail(fmt::format("missing field `{}`", key));
    }
    // Whole numbers are accepted as well as fractions, so an offset written as 2 is read as 2.0.
    // Null, text, booleans, arrays and objects are type errors.
    switch (value->kind) {
    case json::Value::Kind::Unsigned:
    case json::Value::Kind::Signed:
    case json::Value::Kind::Float:
        out = value->as_f64();
        return true;
    default:
        return r.fail(fmt::format("invalid type: {}, expected f64", describe(*value)));
    }
}

// One letter span, [start, end].
bool read_span(json::Reader& r, std::pair<double, double>& span) {
    constexpr std::string_view expected = "an array of length 2";
    if (r.peek() != json::Next::Array) {
        return r.fail_invalid_type(expected);
    }
    // Counts the elements as they arrive, which also decides which end of the span the next one
    // fills. A third element fails at once with "invalid length 3".
    std::size_t count = 0;
    const bool read = r.array(expected, [&](json::Reader& element) {
        ++count;
        if (count == 1) {
            return element.read(span.first);
        }
        if (count == 2) {
            return element.read(span.second);
        }
        return element.fail(fmt::format("invalid length {}, expected {}", count, expected));
    });
    if (!read) {
        return false;
    }
    // Too few elements raise no error inside the loop, so they are caught here: [1.5] ends with a
    // count of 1 and [] with 0.
    if (count != 2) {
        return r.fail(fmt::format("invalid length {}, expected {}", count, expected));
    }
    return true;
}

bool read_spans(json::Reader& r, std::vector<std::pair<double, double>>& spans) {
    spans.clear();
    return r.array("a sequence", [&](json::Reader& element) {
        // The slot is added first and filled in place. After a failure the last span may be half
        // read, so the vector is of use only when the whole read succeeds.
        spans.emplace_back();
        return read_span(element, spans.back());
    });
}

} // namespace

// Record readers, found by the JSON layer through argument-dependent lookup.

bool read_json(json::Reader& r, Source& source);
bool read_json(json::Reader& r, AlignedWord& word);
bool read_json(json::Reader& r, AlignedLine& line);
bool read_json(json::Reader& r, GateReport& gate);
bool read_json(json::Reader& r, Alignment& alignment);

bool read_json(json::Reader& r, Source& source) {
    return r.record("Source", [&](json::Fields& f) {
        f.required("text", source.text);
        f.required("separator", source.separator);
        f.required("aligner", source.aligner);
    });
}

bool read_json(json::Reader& r, AlignedWord& word) {
    return r.record("AlignedWord", [&](json::Fields& f) {
        f.required("text", word.text);
        f.required("start", word.start_s);
        f.required("end", word.end_s);
        f.required("conf", word.conf);
        // This key and "chars" are the two that `write_word` may leave out; the four above are
        // always written and so are required.
        f.optional("estimated", word.estimated);
        f.optional_with("chars",
                        [&](json::Reader& value) { return read_spans(value, word.chars); });
    });
}

bool read_json(json::Reader& r, AlignedLine& line) {
    return r.record("AlignedLine", [&](json::Fields& f) {
        f.required("start", line.start_s);
        f.required("end", line.end_s);
        f.required("text", line.text);
        // Required even for a line without words, which `write_line` writes with an empty array.
        f.required("words", line.words);
    });
}

bool read_json(json::Reader& r, GateReport& gate) {
    // The report's verdict data sit among its other keys, so the report is
    // an object only, and "scale" and "offset_s" are judged once the
    // verdict is known: whatever they hold is ignored when it carries none.
    if (r.peek() != json::Next::Object) {
        return r.fail_invalid_type("struct GateReport");
    }
    std::size_t index = 0;
    // Held as raw values because the keys may come in any order: "scale" can precede "verdict",
    // and its type must not be judged yet. An empty optional means the key was not read.
    std::optional<json::Value> scale;
    std::optional<json::Value> offset;
    const bool read = r.record("GateReport", [&](json::Fields& f) {
        f.required_with("verdict",
                        [&](json::Reader& value) { return read_verdict_index(value, index); });
        f.optional_with("scale", [&](json::Reader& value) {
            scale.emplace();
            return value.read(*scale);
        });
        f.optional_with("offset_s", [&](json::Reader& value) {
            offset.emplace();
            return value.read(*offset);
        });
        f.required("lines_compared", gate.lines_compared);
        f.optional("consensus", gate.consensus);
        f.optional("median_delta_s", gate.median_delta_s);
        f.optional("mad_s", gate.mad_s);
        f.required("words_estimated", gate.words_estimated);
        f.required("lines_fallen_back", gate.lines_fallen_back);
        f.optional("lines_unsung", gate.lines_unsung);
        f.optional("letters_per_s", gate.letters_per_s);
    });
    if (!read) {
        return false;
    }
    // The case numbers are positions in the variant and in `verdict_names`, so all three have to
    // change together.
    switch (index) {
    case 0:
        gate.verdict = verdict::NoReference{};
        return true;
    case 1:
        gate.verdict = verdict::SameMaster{};
        return true;
    case 2: {
        verdict::ShiftedMaster shifted;
        if (!verdict_number(r, offset, "offset_s", shifted.offset_s)) {
            return false;
        }
        gate.verdict = shifted;
        return true;
    }
    case 3:
        gate.verdict = verdict::DifferentEdit{};
        return true;
    case 4:
        gate.verdict = verdict::Failed{};
        return true;
    // Only index 5 gets here, thanks to the bound in `read_verdict_index`. A seventh verdict would
    // also land here and be read as stretched until it had its own case.
    default: {
        verdict::Stretched stretched;
        // Scale is judged first, so a stretched report lacking both numbers is reported as missing
        // "scale".
        if (!verdict_number(r, scale, "scale", stretched.scale) ||
            !verdict_number(r, offset, "offset_s", stretched.offset_s)) {
            return false;
        }
        gate.verdict = stretched;
        return true;
    }
    }
}

bool read_json(json::Reader& r, Alignment& alignment) {
    return r.record("Alignment", [&](json::Fields& f) {
        f.required("schema", alignment.schema);
        f.required("audio_sha256", alignment.audio_sha256);
        f.required("pipeline_version", alignment.pipeline_version);
        f.required("language", alignment.language);
        f.required("source", alignment.source);
        f.required("offset_ms", alignment.offset_ms);
        f.optional("gate", alignment.gate);
        f.required("lines", alignment.lines);
    });
}

std::string Alignment::to_json() const {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    w.field("schema", schema);
    w.field("audio_sha256", audio_sha256);
    w.field("pipeline_version", pipeline_version);
    w.field("language", language);
    w.key("source");
    write_source(w, source);
    w.field("offset_ms", offset_ms);
    // Without a report the key is left out entirely, matching the optional "gate" in the reader.
    if (gate) {
        w.key("gate");
        write_gate(w, *gate);
    }
    w.key("lines");
    w.begin_array();
    for (const AlignedLine& line : lines) {
        write_line(w, line);
    }
    w.end_array();
    w.end_object();
    return w.take();
}

std::expected<Alignment, json::ReadError> Alignment::from_json(std::string_view text) {
    return json::parse<Alignment>(text);
}

} // namespace tavelark::lyrics
