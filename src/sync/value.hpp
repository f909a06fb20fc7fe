#pragma once

// JSON values as the career merges see them.
//
// The stores come from other devices and other versions of the game, so the
// merges never trust the member order or uniqueness of what they read: every
// object is first brought to its normal form, where of members repeated under
// one name only the last counts and members stand in ascending byte order of
// their names. Lookups, comparisons and both written forms use that form.

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavelark::sync {

/// `value` in normal form, at every depth: of an object's members sharing a
/// name only the last is kept, and members are sorted by the bytes of their
/// names; arrays keep their order.
[[nodiscard]] core::json::Value normalized(const core::json::Value& value);
/// The same, made of `value`'s own parts rather than copies of them.
[[nodiscard]] core::json::Value normalized(core::json::Value&& value);

/// The member `name` of an object as its normal form holds it (the last
/// member so named); null when absent or when `value` is no object.
[[nodiscard]] const core::json::Value* member(const core::json::Value& value,
                                              std::string_view name);
[[nodiscard]] core::json::Value* member(core::json::Value& value, std::string_view name);

/// Sets the member `name` of a normal-form object, in its sorted place,
/// replacing a member of that name. `object` must be an object.
void set_member(core::json::Value& object, std::string_view name, core::json::Value value);

/// The number when `value` is an integer written without fraction, exponent
/// or minus sign, below 2^64; none for any other value (1.0, 1e3, -0, "1").
[[nodiscard]] std::optional<std::uint64_t> as_count(const core::json::Value& value);

/// The text when `value` is a string; none otherwise.
[[nodiscard]] std::optional<std::string_view> as_text(const core::json::Value& value);

/// Equality of two values' normal forms. A number written without fraction
/// or exponent that fits 64 bits (0 to 2^64 - 1, or -2^63 to -1) equals only
/// the same integer so written: never one written with a fraction or
/// exponent (1 and 1.0 differ, as do -1 and -1.0). -0, integers beyond those
/// ranges and numbers with a fraction or exponent compare among themselves by
/// their value as a 64-bit float (-0 equals 0.0 but not 0).
[[nodiscard]] bool same_value(const core::json::Value& a, const core::json::Value& b);

/// The compact text of the normal form: no white space.
[[nodiscard]] std::string compact(const core::json::Value& value);

/// The pretty text of the normal form: two-space indentation, no final line
/// end. Every store the merges rewrite is written so.
[[nodiscard]] std::string pretty(const core::json::Value& value);

/// An upper bound of the values in the JSON text `text`, counted without
/// building them: every "," and every opening bracket outside strings
/// starts one more, besides the first. Parsed, a value takes some 100 bytes
/// beside its text, so a reader bounds this count before it parses a file
/// of small values (an array of millions of zeros).
[[nodiscard]] std::uint64_t value_bound(std::string_view text) noexcept;

/// Value builders.
[[nodiscard]] core::json::Value object_value();
[[nodiscard]] core::json::Value count_value(std::uint64_t number);
[[nodiscard]] core::json::Value text_value(std::string_view text);

} // namespace tavelark::sync
