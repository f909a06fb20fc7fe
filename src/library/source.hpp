#pragma once

// The sourced value of the song document: one metadata value together with
// where it came from and, when known, how sure that origin was.
//
//     "title": { "value": "Song", "source": "embedded", "confidence": 0.9 }
//
// `value` and `source` are required; `confidence` is a 32-bit float, left out
// when absent, read as absent when null.

#include "core/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavelark::library {

/// The origin of a metadata value. The order matters: origins compare by
/// their place in it, `Inferred` lowest and `User` highest, and a stored
/// value gives way only to one of an origin that ranks high enough.
enum class MetaSource : std::uint8_t { Inferred, Analyzed, Source, Embedded, External, User };

/// The texts of the origins in files, in enumeration order ("inferred",
/// "analyzed", "source", "embedded", "external", "user").
inline constexpr std::array<std::string_view, 6> meta_source_names{"inferred", "analyzed", "source",
                                                                   "embedded", "external", "user"};

/// The text of `source` in files.
[[nodiscard]] constexpr std::string_view name(MetaSource source) noexcept {
    return meta_source_names[static_cast<std::size_t>(source)];
}

/// Reads an origin: exactly one of `meta_source_names`; any other text
/// ("Inferred" too) fails the reading.
bool read_json(core::json::Reader& r, MetaSource& out);
/// Writes the origin's text.
void write_json(core::json::Writer& w, MetaSource source);

/// One metadata value with its origin. The value types in use are text,
/// unsigned 16-bit integers, 64-bit floats and `Key`. Equal when value,
/// origin and confidence are equal (an absent confidence equals only an
/// absent one; floats compare as numbers).
template <class T> struct Sourced {
    T value{};
    MetaSource source = MetaSource::Inferred;
    /// How sure the origin was, 0..1; written in its shortest 32-bit form,
    /// as null when not finite.
    std::optional<float> confidence;

    bool operator==(const Sourced&) const = default;
};

/// Writes `value`, `source` and, when present, `confidence`, in that order.
template <class T> void write_json(core::json::Writer& w, const Sourced<T>& sourced) {
    w.begin_object();
    w.field("value", sourced.value);
    w.field("source", sourced.source);
    w.field_if("confidence", sourced.confidence);
    w.end_object();
}

/// Reads a sourced value: `value` and `source` required, `confidence`
/// optional (null is absent).
template <class T> bool read_json(core::json::Reader& r, Sourced<T>& sourced) {
    return r.record("Sourced", [&](core::json::Fields& f) {
        f.required("value", sourced.value);
        f.required("source", sourced.source);
        f.optional("confidence", sourced.confidence);
    });
}

} // namespace tavelark::library
