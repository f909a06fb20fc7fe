#pragma once

// Text as the program shows it: number and duration display, UTF-8 checks and
// repair, a path's label, padding by code points for tables, and the one
// escaping form (`Outside`, `terminal_text`) through which text that is not
// the program's own reaches a terminal.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelark::core {

/// A 64-bit float as messages show it: the shortest decimal that reads back
/// to the same value, never in exponent notation, without a fraction part
/// when whole (2, 0.0015, -1.5, -0, 1 followed by 21 zeros for 1e21);
/// "NaN", "inf" and "-inf" for the non-finite values.
[[nodiscard]] std::string display_f64(double value);

/// The same display for a 32-bit float, shortest in its own width
/// (0.1f shows as 0.1).
[[nodiscard]] std::string display_f32(float value);

/// `display_f64` with ".0" appended when the text has no fraction part
/// (finite values only): 5 shows as 5.0, 0.25 as 0.25, NaN as NaN.
[[nodiscard]] std::string display_f64_with_point(double value);

/// A duration with one decimal and its unit right after it: seconds
/// ("12.3s") from one second up, else milliseconds ("850.0ms"),
/// microseconds ("µs") or nanoseconds ("ns"). Halves round to even.
[[nodiscard]] std::string display_duration(std::chrono::nanoseconds duration);

/// A duration in the same largest unit that fits, with every decimal its
/// nanosecond count needs and no trailing zeros: "12.5s", "3s",
/// "850.125ms", "1.5µs", "0ns". A negative duration shows as its magnitude
/// led by "-".
[[nodiscard]] std::string display_duration_exact(std::chrono::nanoseconds duration);

/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

/// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD (one
/// replacement per maximal ill-formed subpart).
[[nodiscard]] std::string lossy_utf8(std::string_view text);

/// A path as messages show it: its bytes, with each invalid UTF-8 sequence
/// replaced by U+FFFD.
[[nodiscard]] std::string display(const std::filesystem::path& path);

/// How `path_label` treats the edges of a path. Each place that labels a
/// path keeps the rule its output has always followed.
struct PathLabelRule {
    /// What a "." component is.
    enum class Dot : std::uint8_t {
        PassedOver,   ///< like an empty one: "a/." and "a/./" are labelled "a"
        NamesNothing, ///< a last component that is no name: "a/." has none
    };
    /// The label of a path that ends in no name: "", ".", "..", "a/..",
    /// "/", and with `Dot::NamesNothing` "a/.".
    enum class Unnamed : std::uint8_t {
        Empty,     ///< no label at all
        WholePath, ///< the path as given
    };
    /// What becomes of bytes that are not well-formed UTF-8.
    enum class Bytes : std::uint8_t {
        Kept,     ///< copied, for data written to a file
        Replaced, ///< replaced by U+FFFD as `lossy_utf8` does, for a label shown
    };
    Dot dot = Dot::PassedOver;
    Unnamed unnamed = Unnamed::Empty;
    Bytes bytes = Bytes::Kept;
};

/// The name a path ends in, as a label: `path` is split at "/", empty
/// components (a root, a doubled or a trailing "/") are passed over, and
/// the last component left is the label unless it is ".." or (by
/// `rule.dot`) "."; a path whose end is no name is labelled as
/// `rule.unnamed` says. "x/../a" is labelled "a" under every rule.
[[nodiscard]] std::string path_label(std::string_view path, PathLabelRule rule);

/// The code point of the UTF-8 sequence at `text[i]`, advancing `i` past
/// it; U+FFFD for an ill-formed sequence, past its maximal ill-formed
/// subpart. `i` must be below `text.size()`.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& i) noexcept;

/// Appends the UTF-8 form of the Unicode scalar value `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

/// Number of Unicode code points in UTF-8 `text` (each byte of an
/// ill-formed sequence counts as one).
[[nodiscard]] std::size_t code_points(std::string_view text) noexcept;

/// The first `count` code points of `text` (all of it when shorter).
[[nodiscard]] std::string_view first_code_points(std::string_view text, std::size_t count) noexcept;

/// `text` followed by spaces up to `width` code points (left-aligned).
[[nodiscard]] std::string pad_right(std::string_view text, std::size_t width);

/// Spaces then `text`, up to `width` code points (right-aligned).
[[nodiscard]] std::string pad_left(std::string_view text, std::size_t width);

/// Whether the code point is Unicode White_Space.
[[nodiscard]] bool is_unicode_space(char32_t c) noexcept;

/// `text` without Unicode white space at either end.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

/// Text made safe for a terminal line: the control characters U+0000 to U+001F, U+007F and
/// U+0080 to U+009F, and the bidirectional formatting characters U+061C, U+200E, U+200F, U+202A
/// to U+202E and U+2066 to U+2069 (which reorder the rest of the line) are replaced: line feed,
/// carriage return and tab by `\n`, `\r` and `\t`, every other one by `\u{…}` holding its code in
/// lower-case hexadecimal without leading zeros (ESC is `\u{1b}`, U+202E `\u{202e}`). Every other
/// character, backslash and double quote included, and any byte not well-formed UTF-8, is copied.
[[nodiscard]] std::string escape_controls(std::string_view text);

/// A text from outside the program (a file, a tag, a folder name, another
/// device's store) as a terminal line shows it: each ill-formed UTF-8
/// sequence replaced by U+FFFD as `lossy_utf8` does (a stray byte 0x80 to
/// 0x9F is a control character to an eight-bit terminal), then
/// `escape_controls`. Well-formed text without control or bidirectional
/// formatting characters comes back unchanged.
[[nodiscard]] std::string terminal_text(std::string_view text);

/// A text that is not the program's own: a path, a file or folder name, a
/// chart's or tag's text, a text read from a store or the roster, an
/// argument echoed back. Printed to the terminal (through `<<` or as a fmt
/// argument) it shows as `terminal_text` makes it, so a print that takes it
/// cannot let a control character through; `raw()` keeps its bytes for
/// files and for JSON or CSV data. A path holds its `display` form.
class Outside {
public:
    explicit Outside(std::string_view text) : text_(text) {}
    explicit Outside(const char* text) : text_(text) {}
    explicit Outside(std::string text) : text_(std::move(text)) {}
    explicit Outside(const std::filesystem::path& path);

    /// The text as the terminal is shown it.
    [[nodiscard]] std::string shown() const { return terminal_text(text_); }
    /// The text's own bytes.
    [[nodiscard]] const std::string& raw() const noexcept { return text_; }

private:
    std::string text_;
};

/// Writes `text.shown()`.
std::ostream& operator<<(std::ostream& out, const Outside& text);

/// `text` between double quotes in its debugging form, as messages show a
/// text: a backslash before `"` and `\`; `\n`, `\r`, `\t` and `\0` for those
/// characters; every other control character (U+0001 to U+001F, U+007F to U+009F) and
/// bidirectional formatting character (as `escape_controls` lists them) as `\u{hex}` in lower
/// case without leading zeros. Everything else, ill-formed bytes included, is copied unchanged.
[[nodiscard]] std::string debug_string(std::string_view text);

/// `value` with exactly `decimals` decimals, halves to even on the exact
/// binary value; "NaN", "inf" and "-inf" for the non-finite values. With
/// `sign`, a plus sign before values that are not negative (never for NaN).
[[nodiscard]] std::string fixed(double value, int decimals, bool sign = false);

/// Cuts a text into lines: at each line feed, a carriage return right
/// before it belonging to the line end (a carriage return anywhere else,
/// also at the end of a last line without a line feed, stays in its line);
/// a last line without a line feed is a line too, and an empty text has no
/// lines. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

} // namespace tavelark::core

/// fmt prints an outside text as the terminal is shown it; width and
/// alignment count as for any string (tables pad by code points with
/// `pad_right` on `shown()` instead).
template <> struct fmt::formatter<tavelark::core::Outside> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const tavelark::core::Outside& text, FormatContext& ctx) const
        -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(text.shown(), ctx);
    }
};
