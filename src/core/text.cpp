/*
 * Turns numbers, durations, paths and raw byte strings into text that can be shown. Most of the
 * UTF-8 work rests on decode_one, which reads one sequence and either gives its length or says how
 * many ill-formed bytes to pass over; validation, replacement, counting, cutting and trimming are
 * loops around it. Escaping rests on control_at and append_control, shared by the terminal form
 * and the quoted debugging form. The functions keep no state between calls, and those that return
 * a string_view point into the caller's bytes, which must outlive the result.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <system_error>

namespace tavelark::core {

namespace {

// NaN and the infinities are spelled out by hand, so the sign of a NaN never shows. For finite
// values the conversion's error code is not read, because the longest output, a sign, "0." and
// 1074 digits, still fits the buffer.
template <class Float> std::string display_float(Float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Fixed notation without a precision gives the shortest digits that read
    // back to the same value; the largest f64 needs 309 digits before the
    // point, the smallest subnormal 1074 after it.
    std::array<char, 1100> buf{};
    const auto result =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    return std::string(buf.data(), result.ptr);
}

// Decodes one UTF-8 sequence at `text[i]`. Returns its length, or 0 when
// the sequence is ill-formed; `bad_len` then holds the length of the maximal
// ill-formed subpart (at least 1).
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& cp,
                       std::size_t& bad_len) noexcept {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    bad_len = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    // The allowed range of the second byte. It is narrowed after four lead bytes: E0 and F0 would
    // otherwise admit overlong forms, ED the surrogates U+D800 to U+DFFF, and F4 values above
    // U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        // A stray continuation byte, C0, C1 or F5 and above can start no sequence, so the
        // ill-formed part is this one byte.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size()) {
            bad_len = k;
            return 0;
        }
        const unsigned char b = byte(i + k);
        const unsigned char want_lo = k == 1 ? lo : 0x80;
        const unsigned char want_hi = k == 1 ? hi : 0xBF;
        if (b < want_lo || b > want_hi) {
            // The offending byte is not counted, since it may start a character of its own. In E2
            // 82 41 the third byte fails at k = 2, so two bytes are ill-formed and the 41 is read
            // next as "A".
            bad_len = k;
            return 0;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return len;
}

} // namespace

std::string display_f64(double value) {
    return display_float(value);
}

// The value stays a float so that the digits are the shortest for that type: 0.1f gives "0.1",
// while widened to double it would give "0.10000000149011612".
std::string display_f32(float value) {
    return display_float(value);
}

// Keeps a whole number recognisable as floating point: 3 gives "3.0" and 2.5 stays "2.5". Fixed
// notation has no exponent, so looking for the point is enough; NaN and the infinities get no
// suffix.
std::string display_f64_with_point(double value) {
    std::string text = display_f64(value);
    if (std::isfinite(value) && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    char32_t cp = 0;
    std::size_t bad = 0;
    while (i < text.size()) {
        // Runs of ASCII are the common case in JSON files: test eight bytes
        // at a time for a set high bit (a history file is tens of megabytes).
        if (i + 8 <= text.size()) {
            std::uint64_t word = 0;
            // memcpy allows a read at any alignment, and the mask is the same in every byte, so
            // byte order does not matter.
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = decode_one(text, i, cp, bad);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

// Each maximal ill-formed part becomes one U+FFFD, and well-formed sequences are copied unchanged.
// The reserve is only a first guess: a single bad byte grows to three.
std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    char32_t cp = 0;
    std::size_t bad = 0;
    while (i < text.size()) {
        const std::size_t len = decode_one(text, i, cp, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Needs a platform whose native path strings are made of char, as on POSIX.
std::string display(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

// Picks the last non-empty component, so "a/b/" gives "b". With Dot::NamesNothing a final "." is
// kept as the last component and leaves the path unnamed; otherwise it is skipped and "a/." gives
// "a". A final ".." and a path without components are unnamed in either case.
std::string path_label(std::string_view path, PathLabelRule rule) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || rule.dot == PathLabelRule::Dot::NamesNothing)) {
            last = part;
        }
        // When no slash was left, end is the path's size and this moves start past it, which ends
        // the loop before substr could be given an invalid position.
        start = end + 1;
    }
    std::string_view label = last;
    if (last.empty() || last == "." || last == "..") {
        label = rule.unnamed == PathLabelRule::Unnamed::WholePath ? path : std::string_view{};
    }
    return rule.bytes == PathLabelRule::Bytes::Replaced ? lossy_utf8(label) : std::string(label);
}

// The index must be below the text's size on entry. It moves at least one byte on each call, so a
// loop over the text ends. An ill-formed part and a real U+FFFD return the same value.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t len = decode_one(text, i, cp, bad);
    if (len == 0) {
        i += bad;
        return U'\uFFFD';
    }
    i += len;
    return cp;
}

// The caller must pass a valid code point, as surrogates and values above U+10FFFF are not checked
// for. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A byte at which no well-formed sequence starts counts as one, so the truncated pair E2 82 counts
// as two.
std::size_t code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    char32_t cp = 0;
    std::size_t bad = 0;
    while (i < text.size()) {
        const std::size_t len = decode_one(text, i, cp, bad);
        i += len == 0 ? 1 : len;
        ++count;
    }
    return count;
}

// Steps exactly as code_points does, so the two agree on ill-formed text. A well-formed sequence
// is never cut in half, and a count beyond the text's length returns all of it.
std::string_view first_code_points(std::string_view text, std::size_t count) noexcept {
    std::size_t i = 0;
    char32_t cp = 0;
    std::size_t bad = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        const std::size_t len = decode_one(text, i, cp, bad);
        i += len == 0 ? 1 : len;
    }
    return text.substr(0, i);
}

// Width is in code points, not terminal columns. Longer text is returned whole; the comparison
// also keeps the unsigned difference from wrapping.
std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = code_points(text);
    if (n < width) {
        out.append(width - n, ' ');
    }
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    const std::size_t n = code_points(text);
    std::string out;
    if (n < width) {
        out.append(width - n, ' ');
    }
    out.append(text);
    return out;
}

// The characters with Unicode's White_Space property. Zero-width characters such as U+200B are not
// among them.
bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Ill-formed bytes are not space, so trimming stops at them from either end. Text made only of
// spaces gives an empty view.
std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    char32_t cp = 0;
    std::size_t bad = 0;
    while (begin < text.size()) {
        const std::size_t len = decode_one(text, begin, cp, bad);
        if (len == 0 || !is_unicode_space(cp)) {
            break;
        }
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        // Walks back over continuation bytes, to at most four bytes in all, the longest UTF-8
        // sequence, and never into the part already trimmed at the front.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u &&
               end - start < 4) {
            --start;
        }
        const std::size_t len = decode_one(text, start, cp, bad);
        // The sequence must end exactly at the current end. In "a", space, 80 the walk lands on
        // the space, which is one byte long while two remain, so the stray 80 and the space before
        // it are kept.
        if (len == 0 || start + len != end || !is_unicode_space(cp)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

// The length of the character at `text[i]` that a terminal acts on rather
// than shows, with its code in `code`; 0 for any other byte. These are the
// control characters (1 byte for U+0000 to U+001F and U+007F, 2 for the C1
// controls U+0080 to U+009F, the sequences C2 80 to C2 9F) and the
// bidirectional formatting characters, which reorder the rest of the line
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069). Each match
// starts with a lead byte and is a whole well-formed sequence, so no other
// character is split, also in ill-formed text.
std::size_t control_at(std::string_view text, std::size_t i, unsigned& code) noexcept {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
        code = byte;
        return 1;
    }
    // Past the end this gives 0, which lies in none of the ranges tested below, so a truncated
    // sequence is no match.
    const auto at = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0U;
    };
    if (byte == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
        code = at(1);
        return 2;
    }
    if (byte == 0xD8 && at(1) == 0x9C) {
        code = 0x061C;
        return 2;
    }
    if (byte == 0xE2) {
        const unsigned second = at(1);
        const unsigned third = at(2);
        const bool marks = second == 0x80 && (third == 0x8E || third == 0x8F);
        const bool embeddings = second == 0x80 && third >= 0xAA && third <= 0xAE;
        const bool isolates = second == 0x81 && third >= 0xA6 && third <= 0xA9;
        if (marks || embeddings || isolates) {
            // Rebuilds the code point from the payload bits: E2 80 AE gives 0x2000 + 0 + 0x2E =
            // U+202E, and E2 81 A6 gives 0x2000 + 0x40 + 0x26 = U+2066.
            code = 0x2000U + ((second & 0x3FU) << 6U) + (third & 0x3FU);
            return 3;
        }
    }
    return 0;
}

// One control character's escape: `\n`, `\r` and `\t` by name, any other
// as `\u{hex}`.
void append_control(std::string& out, unsigned code) {
    switch (code) {
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default:
        out += fmt::format("\\u{{{:x}}}", code);
        break;
    }
}

} // namespace

// Backslashes pass through unchanged, so an escaped newline and a literal backslash followed by
// "n" look alike in the result.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned code = 0;
        if (const std::size_t length = control_at(text, i, code); length > 0) {
            append_control(out, code);
            i += length;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

Outside::Outside(const std::filesystem::path& path) : text_(display(path)) {}

std::ostream& operator<<(std::ostream& out, const Outside& text) {
    return out << text.shown();
}

// Replacement has to come before escaping: a lone byte 9B is no well-formed control, so control_at
// would let it through, but lossy_utf8 has already made it U+FFFD.
std::string terminal_text(std::string_view text) {
    return is_valid_utf8(text) ? escape_controls(text) : escape_controls(lossy_utf8(text));
}

std::string debug_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        unsigned code = 0;
        // Beyond the terminal escape, the debugging form escapes what would
        // end or break the quoted text, and names the zero byte.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            ++i;
        } else if (c == '\0') {
            out += "\\0";
            ++i;
        } else if (const std::size_t length = control_at(text, i, code); length > 0) {
            append_control(out, code);
            i += length;
        } else {
            out += c;
            ++i;
        }
    }
    out += '"';
    return out;
}

// NaN is caught first so that it matches display_f64; the formatter would write it in lower case
// and could add a sign. With the sign asked for, 2.5 at two decimals gives "+2.50".
std::string fixed(double value, int decimals, bool sign) {
    if (std::isnan(value)) {
        return "NaN";
    }
    return sign ? fmt::format("{:+.{}f}", value, decimals)
                : fmt::format("{:.{}f}", value, decimals);
}

// Rounded to one decimal in the largest unit that fits: 1'500'000 ns gives "1.5ms" and 999 ns
// gives "999.0ns".
std::string display_duration(std::chrono::nanoseconds duration) {
    const auto ns = static_cast<double>(duration.count());
    if (ns >= 1e9) {
        return fixed(ns / 1e9, 1) + "s";
    }
    if (ns >= 1e6) {
        return fixed(ns / 1e6, 1) + "ms";
    }
    if (ns >= 1e3) {
        return fixed(ns / 1e3, 1) + "µs";
    }
    return fixed(ns, 1) + "ns";
}

// Loses no nanosecond, because it works in integers throughout: 1'050'000 ns is 1 ms with a rest
// of 50'000, padded to "050000" and stripped to "05", which gives "1.05ms".
std::string display_duration_exact(std::chrono::nanoseconds duration) {
    const std::int64_t count = duration.count();
    // The magnitude in unsigned arithmetic, so that the most negative count
    // has one too.
    const std::uint64_t ns = count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count)
                                       : static_cast<std::uint64_t>(count);
    struct Unit {
        std::uint64_t ns;
        int digits;
        const char* suffix;
    };
    // Ordered from largest to smallest, since the first unit that fits is taken. Digits is the
    // number of decimals that one nanosecond needs in that unit.
    static constexpr Unit units[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    // Zero is below every unit in the table, so it keeps this default and gives "0ns".
    const Unit* unit = &units[3];
    for (const Unit& u : units) {
        if (ns >= u.ns) {
            unit = &u;
            break;
        }
    }
    std::string text = count < 0 ? "-" : "";
    text += std::to_string(ns / unit->ns);
    if (const std::uint64_t rest = ns % unit->ns; rest != 0) {
        // The leading zeros hold the place value; without them a rest of 50'000 in milliseconds
        // would read as .5. For nanoseconds the rest is zero, so the width of 0 is never used.
        std::string decimals = fmt::format("{:0{}}", rest, unit->digits);
        decimals.erase(decimals.find_last_not_of('0') + 1);
        text += '.' + decimals;
    }
    return text + unit->suffix;
}

// A final newline ends the last line and opens no empty one: "a\n" gives one line, "a\n\n" gives
// "a" and an empty line, and empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
        // A carriage return is dropped only as part of a line ending, so one at the very end of
        // the text without a newline stays in the line.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

} // namespace tavelark::core
