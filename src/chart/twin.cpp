/*
 * Builds song-folder names and reads back the twin marks in folder names and titles. Building goes
 * through slug, which decodes UTF-8, lower-cases each character and then drops, folds, keeps or
 * replaces the result; song_folder_base joins two slugs and bounds the length. Reading compares
 * bytes: titles, suffixes and prefixes share two_digits, so "00" is refused in all three. A slug
 * never holds two dashes in a row, which is why "--" can separate the parts of a name.
 */
#include "chart/twin.hpp"

#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>

namespace tavelark::chart {
namespace {

using namespace std::string_view_literals;

// Accented Latin letters that folder names spell in plain ASCII; only
// lower-case letters occur here, since slugging lower-cases first.
struct Folding {
    // What is written for any of `letters`; it must not be empty, since fold returns an empty view
    // for "no match".
    std::string_view ascii;
    std::u32string_view letters;
};
// A new letter must be lower-case and no lower than U+00DF, or fold will not find it; a new row
// also needs the array size raised.
constexpr std::array<Folding, 20> folding{{
    {"a", U"\u00E0\u00E1\u00E2\u00E3\u00E5\u0101\u0103\u0105"},
    {"ae", U"\u00E4\u00E6"},
    {"c", U"\u00E7\u0107\u010D"},
    {"d", U"\u00F0\u010F\u0111"},
    {"e", U"\u00E8\u00E9\u00EA\u00EB\u0113\u0117\u0119\u011B"},
    {"g", U"\u011F"},
    {"i", U"\u00EC\u00ED\u00EE\u00EF\u012B\u012F\u0131"},
    {"l", U"\u013A\u013E\u0142"},
    {"n", U"\u00F1\u0144\u0148"},
    {"o", U"\u00F2\u00F3\u00F4\u00F5\u00F8\u014D\u0151"},
    {"oe", U"\u00F6\u0153"},
    {"r", U"\u0155\u0159"},
    {"s", U"\u015B\u015F\u0161\u0219"},
    {"ss", U"\u00DF"},
    {"t", U"\u0163\u0165\u021B"},
    {"th", U"\u00FE"},
    {"u", U"\u00F9\u00FA\u00FB\u016B\u016F\u0171\u0173"},
    {"ue", U"\u00FC"},
    {"y", U"\u00FD\u00FF"},
    {"z", U"\u017A\u017C\u017E"},
}};

std::string_view fold(char32_t c) noexcept {
    // U+00DF is the lowest letter in the table, so ASCII and the rest below it skip the search.
    if (c < 0xDF) {
        return {};
    }
    for (const Folding& row : folding) {
        if (row.letters.find(c) != std::u32string_view::npos) {
            return row.ascii;
        }
    }
    return {};
}

// Apostrophes vanish rather than split a word: "Don't" is "dont".
bool is_apostrophe(char32_t c) noexcept {
    return c == U'\'' || c == U'`' || c == U'\u00B4' || c == U'\u02BC' || c == U'\u2018' ||
           c == U'\u2019';
}

bool is_alphanumeric(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    }
    const auto cp = static_cast<UChar32>(c);
    // The Alphabetic property is wider than the letter categories: many dependent vowel signs have
    // it too, and so stay in a word.
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0) {
        return true;
    }
    // Numbers need a test of their own, as most are not alphabetic; "²" is kept through
    // U_OTHER_NUMBER.
    const auto type = static_cast<UCharCategory>(u_charType(cp));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full lower-case mapping of one character on its own (no context, so
// a capital sigma is always a plain sigma): one to three characters.
void append_lower(char32_t c, std::u32string& out) {
    if (c < 0x80) {
        out.push_back(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
        return;
    }
    std::array<UChar, 2> src{};
    std::int32_t src_len = 0;
    UBool error = 0;
    // ICU works in UTF-16, where a character above U+FFFF takes two units, hence the source size
    // of 2.
    U16_APPEND(src.data(), src_len, 2, static_cast<UChar32>(c), error);
    std::array<UChar, 8> dst{};
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t len = u_strToLower(dst.data(), static_cast<std::int32_t>(dst.size()),
                                          src.data(), src_len, "", &status);
    // A character that cannot be mapped is kept as it is, so the caller still gets something to
    // classify.
    if (U_FAILURE(status) || error != 0) {
        out.push_back(c);
        return;
    }
    for (std::int32_t i = 0; i < len;) {
        UChar32 cp = 0;
        U16_NEXT(dst.data(), i, len, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
}

// Two ASCII digits at `at` giving 1..99; "00" is no number.
std::optional<std::uint8_t> two_digits(std::string_view text, std::size_t at) noexcept {
    if (text.size() < at + 2) {
        return std::nullopt;
    }
    const char hi = text[at];
    const char lo = text[at + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') {
        return std::nullopt;
    }
    // "07" gives 0 * 10 + 7 = 7, and the largest value, 99, fits the byte.
    const auto value = static_cast<std::uint8_t>((hi - '0') * 10 + (lo - '0'));
    if (value == 0) {
        return std::nullopt;
    }
    return value;
}

void trim_dashes_end(std::string& text) {
    while (!text.empty() && text.back() == '-') {
        text.pop_back();
    }
}

// Each tag includes its trailing space, so "[GS]Song" carries no tag.
constexpr std::array<std::string_view, 3> plain_title_tags{"[GS] "sv, "[CL] "sv,
                                                           "[Guitar Study] "sv};

// Longest joined name kept whole is 94 characters; a longer one is cut so
// that folder names stay well inside every file system's limit.
constexpr std::size_t max_base_chars = 94;
// A cut at a dash closer to the start than this would lose too much.
constexpr std::size_t min_cut_offset = 48;

} // namespace

std::string_view twin_prefix(TwinKind kind) noexcept {
    switch (kind) {
    case TwinKind::Study:
        return "guitar-study-";
    case TwinKind::Classic:
        return "classic-";
    case TwinKind::Bridge:
        return "bridge-";
    case TwinKind::Gamerip:
        return "gamerip-";
    }
    return {};
}

std::string_view twin_tag(TwinKind kind) noexcept {
    // Study and Classic share "bg" with Bridge, so suffix_number reads a "--bgNN" suffix for those
    // kinds as well.
    return kind == TwinKind::Gamerip ? "gr" : "bg";
}

std::string slug(std::string_view text) {
    std::string out;
    std::u32string lower;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 cp = 0;
        U8_NEXT(bytes, i, length, cp);
        // U8_NEXT gives a negative value for ill-formed bytes; U+FFFD is neither letter nor digit,
        // so they act as a separator.
        if (cp < 0) {
            cp = 0xFFFD;
        }
        lower.clear();
        append_lower(static_cast<char32_t>(cp), lower);
        for (char32_t c : lower) {
            // The order of these tests matters. U+02BC is alphabetic to ICU and would be kept if
            // apostrophes were not dropped first, and "é" would pass is_alphanumeric unchanged if
            // fold did not come before it.
            if (is_apostrophe(c)) {
                continue;
            }
            if (std::string_view ascii = fold(c); !ascii.empty()) {
                out += ascii;
            } else if (is_alphanumeric(c)) {
                core::append_utf8(out, c);
            } else if (out.empty() || out.back() != '-') {
                // In "A & B" the first space adds the dash, "&" and the second space find it
                // already there, and the result is "a-b".
                out += '-';
            }
        }
    }
    // A separator at either end leaves one dash there: "(Live)" is "-live-" at this point and
    // "live" after both trims.
    trim_dashes_end(out);
    const std::size_t start = out.find_first_not_of('-');
    return start == std::string::npos ? std::string{} : out.substr(start);
}

std::string song_folder_base(std::string_view artist, std::string_view title) {
    std::string joined = slug(artist);
    const std::string title_slug = slug(title);
    if (!title_slug.empty()) {
        if (!joined.empty()) {
            joined += "--";
        }
        joined += title_slug;
    }
    if (joined.empty()) {
        return "song";
    }
    if (core::code_points(joined) <= max_base_chars) {
        return joined;
    }
    std::string cut(core::first_code_points(joined, max_base_chars));
    // Prefers to end on a whole word. For an ASCII name of 100 characters, a last dash at 90
    // within the first 94 cuts it to 90; a last dash at 20 leaves all 94.
    if (const std::size_t dash = cut.rfind('-');
        dash != std::string::npos && dash >= min_cut_offset) {
        cut.resize(dash);
    }
    // A cut at the second dash of "--" leaves the first one at the end.
    trim_dashes_end(cut);
    return cut;
}

std::optional<std::string_view> base_title(std::string_view title) {
    if (split_numbered_title(title)) {
        // A successful split has already shown that the tag fills the first eight bytes.
        return title.substr(8);
    }
    for (std::string_view tag : plain_title_tags) {
        if (title.starts_with(tag)) {
            return title.substr(tag.size());
        }
    }
    return std::nullopt;
}

std::optional<NumberedTitle> split_numbered_title(std::string_view title) {
    // "[BG-07] " is eight bytes: bracket, tag, dash, two digits, "] ".
    if (title.size() < 8 || title.substr(6, 2) != "] ") {
        return std::nullopt;
    }
    TwinKind kind = TwinKind::Bridge;
    if (title.starts_with("[BG-")) {
        kind = TwinKind::Bridge;
    } else if (title.starts_with("[GR-")) {
        kind = TwinKind::Gamerip;
    } else {
        return std::nullopt;
    }
    // The digits of "[BG-07] Song" are bytes 4 and 5.
    const auto number = two_digits(title, 4);
    if (!number) {
        return std::nullopt;
    }
    // `rest` is a view into the caller's title and is valid only as long as that text.
    return NumberedTitle{kind, *number, title.substr(8)};
}

std::optional<std::uint8_t> suffix_number(TwinKind kind, std::string_view name) {
    // Searching from the end skips the separator between artist and title: in
    // "artist--title--bg07" it finds 13 and leaves "bg07".
    const std::size_t at = name.rfind("--");
    if (at == std::string_view::npos || at == 0) {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(at + 2);
    // Exactly four bytes, so "bg7" and "bg007" are both refused.
    if (rest.size() != 4 || !rest.starts_with(twin_tag(kind))) {
        return std::nullopt;
    }
    return two_digits(rest, 2);
}

std::optional<TwinKind> kind_of_folder(std::string_view name) {
    for (TwinKind kind :
         {TwinKind::Study, TwinKind::Classic, TwinKind::Bridge, TwinKind::Gamerip}) {
        // Prefixes win over suffixes: "classic-x--bg07" is Classic.
        if (name.starts_with(twin_prefix(kind))) {
            return kind;
        }
    }
    if (suffix_number(TwinKind::Bridge, name)) {
        return TwinKind::Bridge;
    }
    if (suffix_number(TwinKind::Gamerip, name)) {
        return TwinKind::Gamerip;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> numbered_number_of_folder(TwinKind kind, std::string_view name) {
    // Here the suffix wins over the prefix: "bridge-07-x--bg12" is 12 for Bridge.
    if (auto number = suffix_number(kind, name)) {
        return number;
    }
    const std::string_view prefix = twin_prefix(kind);
    // The size test keeps the index below in range. "bridge-" is 7 bytes, so "bridge-07-x" has its
    // digits at 7 and 8 and the dash at 9.
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 3 ||
        name[prefix.size() + 2] != '-') {
        return std::nullopt;
    }
    return two_digits(name, prefix.size());
}

std::string numbered_folder_name(TwinKind kind, std::string_view base, std::uint8_t number) {
    // Numbers 1 to 99 can be read back by suffix_number; 0 gives "00" and 100 gives three digits,
    // which it refuses.
    return fmt::format("{}--{}{:02}", base, twin_tag(kind), number);
}

std::expected<std::vector<std::string>, std::string> names_in(const std::filesystem::path& dir) {
    auto names = entry_names(dir);
    if (!names) {
        return std::unexpected(
            fmt::format("cannot read {}: {}", core::display(dir), names.error().os.message()));
    }
    return std::move(*names);
}

} // namespace tavelark::chart
