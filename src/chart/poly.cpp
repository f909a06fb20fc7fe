/*
 * Writes the transcription side file as compact JSON, checks a transcription against fixed limits
 * and finds the notes that start near an instant. The check stops at the first limit broken; for a
 * bad note it quotes the values through the debug formatting helpers. Saving does not run the
 * check, and the check does not look at note order, which the lookup by time relies on, so both
 * are up to the caller.
 */
#include "chart/poly.hpp"

#include "chart/side_file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavelark::chart {
namespace {

constexpr std::size_t max_model_bytes = 64;
constexpr std::size_t max_digest_bytes = 64;
constexpr std::size_t max_source_bytes = 128;
constexpr double earliest_start_s = -1.0;
constexpr double latest_end_s = 7200.0;
constexpr std::uint8_t highest_midi = 127;

// A float as a debug listing shows it: shortest digits, ".0" on whole
// values, exponent notation below 1e-4 and from 1e16 in magnitude.
template <class Float> std::string debug_float(Float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    const Float magnitude = std::fabs(value);
    // Zero is kept out of this branch, so it prints as "0.0". The limits are cast to Float so that
    // a 32-bit 1e-4 is compared with its own rounded value.
    if (magnitude != 0 && (magnitude < Float(1e-4) || magnitude >= Float(1e16))) {
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
        const std::size_t e = text.find('e');
        std::string out(text.substr(0, e));
        std::string_view exponent = text.substr(e + 1);
        const bool negative = exponent.front() == '-';
        exponent.remove_prefix(1); // the sign
        // The exponent comes padded to two digits: 0.00005 gives "5e-05", which leaves here as
        // "5e-5", and 1e16 gives "1e+16" and leaves as "1e16". The min keeps one digit even if all
        // were zeros.
        exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        out += 'e';
        if (negative) {
            out += '-';
        }
        out += exponent;
        return out;
    }
    std::string out;
    // Widening a float to double first would bring out digits such as 0.10000000149011612 for
    // 0.1F.
    if constexpr (sizeof(Float) == 4) {
        out = core::display_f32(value);
    } else {
        out = core::display_f64(value);
    }
    if (out.find('.') == std::string::npos) {
        out += ".0";
    }
    return out;
}

std::string debug_form(const PolyNote& note) {
    return fmt::format("PolyNote {{ start_s: {}, end_s: {}, midi: {}, amplitude: {} }}",
                       debug_float(note.start_s), debug_float(note.end_s), note.midi,
                       debug_float(note.amplitude));
}

// A start may be slightly negative, but a note needs a positive length: -0.5 to 0 passes, 2 to 2
// does not.
bool is_note(const PolyNote& note) {
    const bool start_ok = std::isfinite(note.start_s) && note.start_s >= earliest_start_s;
    const bool end_ok =
        std::isfinite(note.end_s) && note.end_s > note.start_s && note.end_s <= latest_end_s;
    const bool amplitude_ok =
        std::isfinite(note.amplitude) && note.amplitude >= 0.0F && note.amplitude <= 1.0F;
    return start_ok && end_ok && note.midi <= highest_midi && amplitude_ok;
}

} // namespace

void write_json(core::json::Writer& w, const PolyNote& note) {
    w.begin_object();
    w.field("s", note.start_s);
    w.field("e", note.end_s);
    w.field("m", note.midi);
    w.field("a", note.amplitude);
    w.end_object();
}

void write_json(core::json::Writer& w, const PolyFile& file) {
    w.begin_object();
    w.field("format", file.format);
    w.field("model", file.model);
    w.field("model_sha256", file.model_sha256);
    w.field("source", file.source);
    w.field("notes", file.notes);
    w.end_object();
}

std::filesystem::path poly_path(const std::filesystem::path& audio) {
    // Only the last extension goes: "a/song.v2.ogg" gives "a/song.v2.poly.json". A path without a
    // file name gives ".poly.json" in its folder.
    const std::string stem =
        audio.has_filename() ? core::lossy_utf8(audio.stem().string()) : std::string();
    return audio.parent_path() / (stem + ".poly.json");
}

std::expected<void, ChartIoError> save_poly(const std::filesystem::path& path,
                                            const PolyFile& file) {
    return save_side_file(path, core::json::to_compact(file));
}

std::optional<std::string> problem(const PolyFile& file) {
    if (file.format != poly_format) {
        return fmt::format("format `{}` is not `{}`", file.format, poly_format);
    }
    if (file.notes.size() > max_poly_notes) {
        return fmt::format("{} notes, more than {}", file.notes.size(), max_poly_notes);
    }
    if (file.model.size() > max_model_bytes || file.model_sha256.size() > max_digest_bytes ||
        file.source.size() > max_source_bytes) {
        return std::string("a label is too long");
    }
    for (std::size_t i = 0; i < file.notes.size(); ++i) {
        if (!is_note(file.notes[i])) {
            return fmt::format("note {} is not a note: {}", i, debug_form(file.notes[i]));
        }
    }
    return std::nullopt;
}

std::vector<PolyNote> struck_at(const PolyFile& file, double t, double w) {
    const double from = t - w;
    const double to = t + w;
    // The binary search needs ascending starts. With t = 10 and w = 0.5 it skips starts below 9.5,
    // and the loop copies up to and including 10.5. A note that began at 9 and still sounds is
    // left out; a negative w gives nothing.
    const auto first = std::ranges::partition_point(
        file.notes, [from](const PolyNote& note) { return note.start_s < from; });
    std::vector<PolyNote> out;
    for (auto it = first; it != file.notes.end() && it->start_s <= to; ++it) {
        out.push_back(*it);
    }
    return out;
}

} // namespace tavelark::chart
