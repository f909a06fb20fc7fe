/*
 * Parses lyrics text, with or without time stamps, into lines of words, and maps each word to the
 * letter ids the acoustic model knows. A line first loses its leading bracket groups, then its
 * inline stamps, and what remains is split at white space; lines left without words are dropped.
 * Every word stores its ids when it is parsed, and `tokens` later joins them into one sequence.
 * Stamps in square and in angle brackets go through the same `parse_stamp`, so both follow the
 * same limits.
 */
#include "lyrics/transcript.hpp"

#include "core/text.hpp"

#include <cassert>
#include <charconv>
#include <system_error>

namespace tavelark::lyrics {

namespace {

// The model's ids of A-Z, then of the apostrophe.
constexpr std::uint8_t letter_ids[26] = {
    7,  // A
    24, // B
    19, // C
    14, // D
    5,  // E
    20, // F
    21, // G
    11, // H
    10, // I
    29, // J
    26, // K
    15, // L
    17, // M
    9,  // N
    8,  // O
    23, // P
    30, // Q
    13, // R
    12, // S
    6,  // T
    16, // U
    25, // V
    18, // W
    28, // X
    22, // Y
    31, // Z
};
constexpr std::uint8_t apostrophe_id = 27;

// Anything but a letter or an apostrophe adds nothing and raises no error, so digits, hyphens and
// punctuation vanish from the tokens. For example 'b' becomes 'B', index 1, id 24.
void push_ascii(std::vector<std::uint8_t>& out, char32_t c) {
    if (c >= U'a' && c <= U'z') {
        c = c - U'a' + U'A';
    }
    if (c >= U'A' && c <= U'Z') {
        out.push_back(letter_ids[c - U'A']);
    } else if (c == U'\'') {
        out.push_back(apostrophe_id);
    }
}

// The folding table: a character becomes one or two letters; every other
// character is left as it is (and only ASCII survives the mapping).
void push_folded(std::vector<std::uint8_t>& out, char32_t c) {
    // Some characters give two ids, so a word can have more tokens than characters: "Über" gives
    // U, E, B, E, R. The cases match single code points; an A followed by a separate combining
    // diaeresis gives just A, as the mark is dropped.
    switch (c) {
    case U'À':
    case U'Á':
    case U'Â':
    case U'Ã':
    case U'Å':
    case U'à':
    case U'á':
    case U'â':
    case U'ã':
    case U'å':
        push_ascii(out, U'A');
        return;
    case U'Ä':
    case U'ä':
        push_ascii(out, U'A');
        push_ascii(out, U'E');
        return;
    case U'Ç':
    case U'ç':
        push_ascii(out, U'C');
        return;
    case U'È':
    case U'É':
    case U'Ê':
    case U'Ë':
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
        push_ascii(out, U'E');
        return;
    case U'Ì':
    case U'Í':
    case U'Î':
    case U'Ï':
    case U'ì':
    case U'í':
    case U'î':
    case U'ï':
        push_ascii(out, U'I');
        return;
    case U'Ñ':
    case U'ñ':
        push_ascii(out, U'N');
        return;
    case U'Ò':
    case U'Ó':
    case U'Ô':
    case U'Õ':
    case U'Ø':
    case U'ò':
    case U'ó':
    case U'ô':
    case U'õ':
    case U'ø':
        push_ascii(out, U'O');
        return;
    case U'Ö':
    case U'ö':
        push_ascii(out, U'O');
        push_ascii(out, U'E');
        return;
    case U'Ù':
    case U'Ú':
    case U'Û':
    case U'ù':
    case U'ú':
    case U'û':
        push_ascii(out, U'U');
        return;
    case U'Ü':
    case U'ü':
        push_ascii(out, U'U');
        push_ascii(out, U'E');
        return;
    case U'Ý':
    case U'ý':
    case U'ÿ':
        push_ascii(out, U'Y');
        return;
    case U'ß':
        push_ascii(out, U'S');
        push_ascii(out, U'S');
        return;
    case U'`':
    case U'\u00B4':
    case U'\u2018':
    case U'\u2019':
        push_ascii(out, U'\'');
        return;
    default:
        push_ascii(out, c);
        return;
    }
}

// A decimal number: optional sign, digits, optional fraction and exponent;
// the whole text must be used.
std::optional<double> read_decimal(std::string_view text) {
    // `std::from_chars` does not accept a leading plus, so it is removed first. The second sign is
    // tested because "+-5" would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            return std::nullopt;
        }
    }
    double value = 0.0;
    const char* const end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The end pointer catches trailing text such as "12x", and the error code catches empty text
    // and numbers out of range. The words "inf" and "nan" do parse here; the range test in
    // `parse_stamp` turns them away.
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_at_spaces(std::string_view text) {
    // The pieces are views into `text`, so the text must outlive them.
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::size_t piece_start = 0;
    bool in_piece = false;
    while (i < text.size()) {
        // `next_code_point` moves `i` past the character, so its start is saved first. Without it
        // a piece would end after the space or begin one character late.
        const std::size_t at = i;
        const bool space = core::is_unicode_space(core::next_code_point(text, i));
        if (space && in_piece) {
            pieces.push_back(text.substr(piece_start, at - piece_start));
            in_piece = false;
        } else if (!space && !in_piece) {
            piece_start = at;
            in_piece = true;
        }
    }
    // Text that does not end in white space leaves its last piece open.
    if (in_piece) {
        pieces.push_back(text.substr(piece_start));
    }
    return pieces;
}

// Step past the white space at the start of `text`.
std::string_view skip_leading_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Reads ahead on a copy, so that `i` still points at the first character that is not a
        // space when the loop stops.
        std::size_t next = i;
        if (!core::is_unicode_space(core::next_code_point(text, next))) {
            break;
        }
        i = next;
    }
    return text.substr(i);
}

// Removes "<m:s>" groups; any other "<...>" stays as written, and a "<"
// without a closing ">" stays with the rest of the text.
std::string without_inline_stamps(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // For "<00:12.5>la <3 you" the first group is a stamp and goes, while the second "<" has
        // no ">" after it, so the result is "la <3 you". No space replaces a stamp, so
        // "hel<00:01>lo" becomes "hello".
        const std::size_t close = text.find('>', i + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const std::string_view inside = text.substr(i + 1, close - i - 1);
        if (!parse_stamp(inside)) {
            out.append(text.substr(i, close - i + 1));
        }
        i = close + 1;
    }
    return out;
}

std::optional<Line> parse_line(std::string_view source) {
    std::string_view rest = core::trim(source);
    Line line;
    // Every closed bracket group at the start is removed, stamp or not, and the first valid stamp
    // counts. "[00:12.00][00:40.00]Hey (x2) you" gives stamp 12.0 and the words "Hey" and "you";
    // "[Chorus]" alone leaves no words, so the line is dropped.
    while (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']', 1);
        if (close == std::string_view::npos) {
            break;
        }
        const std::optional<double> stamp = parse_stamp(rest.substr(1, close - 1));
        if (stamp && !line.stamp_s) {
            line.stamp_s = stamp;
        }
        rest = skip_leading_space(rest.substr(close + 1));
    }

    const std::string kept = without_inline_stamps(rest);
    for (const std::string_view piece : split_at_spaces(kept)) {
        if (strip_markers(piece)) {
            continue;
        }
        if (!line.text.empty()) {
            line.text.push_back(' ');
        }
        line.text.append(piece);
        // The word is copied, because `piece` points into the local `kept`. Its tokens may be
        // empty, as for "99"; it still counts as a word of the line.
        line.words.push_back(Word{.text = std::string(piece), .tokens = tokens_of(piece)});
    }
    if (line.words.empty()) {
        return std::nullopt;
    }
    return line;
}

} // namespace

Transcript Transcript::parse(std::string_view text) {
    Transcript transcript;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Taken before `end` is moved back over a carriage return, so the next line starts after
        // the newline whatever the line ending is.
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) {
            end = text.size();
        } else if (end > start && text[end - 1] == '\r') {
            --end;
        }
        if (std::optional<Line> line = parse_line(text.substr(start, end - start))) {
            transcript.lines_.push_back(std::move(*line));
        }
        start = next;
    }
    return transcript;
}

void Transcript::set_stamp(std::size_t line, std::optional<double> stamp) {
    // The index counts kept lines, not lines of the file, since lines without words were dropped.
    // The assertion disappears in builds with NDEBUG, so the caller must keep the index in range.
    // An empty `stamp` clears the line's stamp.
    assert(line < lines_.size());
    lines_[line].stamp_s = stamp;
}

std::vector<std::uint8_t> Transcript::tokens() const {
    std::vector<std::uint8_t> out;
    for (const Line& line : lines_) {
        for (const Word& word : line.words) {
            // Skipping such words before the separator is added keeps separators single. "Hi 99
            // you" gives 11, 10, separator, 22, 8, 16, with none at the start or end; a line break
            // counts like any gap between words.
            if (word.tokens.empty()) {
                continue;
            }
            if (!out.empty()) {
                out.push_back(separator_token);
            }
            out.insert(out.end(), word.tokens.begin(), word.tokens.end());
        }
    }
    return out;
}

std::vector<std::uint8_t> tokens_of(std::string_view word) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < word.size()) {
        // The call advances `i`, which is what ends the loop. "Don't" gives 14, 8, 9, 27, 6, with
        // a straight or a curly apostrophe.
        push_folded(out, core::next_code_point(word, i));
    }
    return out;
}

std::optional<double> parse_stamp(std::string_view text) {
    // Splits at the first colon, so "1:02:03" fails because "02:03" is not a number.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<double> minutes = read_decimal(core::trim(text.substr(0, colon)));
    const std::optional<double> seconds = read_decimal(core::trim(text.substr(colon + 1)));
    if (!minutes || !seconds) {
        return std::nullopt;
    }
    // Written so that NaN fails every test.
    if (!(*seconds >= 0.0 && *seconds < 60.0 && *minutes >= 0.0 && *minutes < 1000.0)) {
        return std::nullopt;
    }
    // "01:23.45" gives 60 + 23.45 = 83.45 seconds. Minutes may have a fraction too: "1.5:10" gives
    // 100.
    return *minutes * 60.0 + *seconds;
}

// Tells whether a piece is a repeat mark such as "(x2)", which is not sung and which `parse_line`
// leaves out. The brackets are stripped from a local view, so the caller's piece is unchanged.
bool strip_markers(std::string_view piece) {
    const auto is_bracket = [](char c) { return c == '(' || c == ')' || c == '[' || c == ']'; };
    while (!piece.empty() && is_bracket(piece.front())) {
        piece.remove_prefix(1);
    }
    while (!piece.empty() && is_bracket(piece.back())) {
        piece.remove_suffix(1);
    }
    constexpr std::string_view times = "\u00D7";
    if (piece.starts_with('x') || piece.starts_with('X')) {
        piece.remove_prefix(1);
    } else if (piece.starts_with(times)) {
        // The multiplication sign takes more than one byte in UTF-8, so its whole length is
        // removed.
        piece.remove_prefix(times.size());
    } else {
        return false;
    }
    // A lone "x" without a number is kept as a word.
    if (piece.empty()) {
        return false;
    }
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace tavelark::lyrics
