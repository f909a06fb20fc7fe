/*
 * Turns lyrics on disk into timed lines, from either LRC text or a JSON word-timing file. Both
 * parsers shift times by the file's offset, clamp them to a one-day timeline, drop lines with
 * nothing to sing, sort by start and only then let `resolve_ends` settle the ends, which needs
 * that order. The file loaders answer any failure, and a file without usable lines, with nothing.
 * `lyrics_beside` relies on this to move on from one candidate file to the next.
 */
#include "chart/lyrics.hpp"

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/numeric.hpp"
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace tavelark::chart {

// The word-timing file as this reader sees it; every other key is skipped.
struct WordsFileWord {
    std::string text;
    double start_s = 0.0;
    double end_s = 0.0;
    // Missing counts as false, so a word without the key is taken as heard.
    std::optional<bool> estimated;
    // One [start, end] pair per code point of the word. The inner lists can have any length here;
    // `parse_words_json` checks them before it indexes a pair.
    std::optional<std::vector<std::vector<double>>> chars;
};

struct WordsFileLine {
    double start_s = 0.0;
    std::optional<double> end_s;
    std::optional<std::string> text;
    std::optional<std::vector<WordsFileWord>> words;
};

struct WordsFile {
    // Must equal `words_schema`, or the whole file is refused.
    std::string schema;
    std::optional<std::int32_t> offset_ms;
    std::optional<std::vector<WordsFileLine>> lines;
};

bool read_json(core::json::Reader& r, WordsFileWord& word) {
    return r.record("Word", [&](core::json::Fields& f) {
        f.required("text", word.text);
        f.required("start", word.start_s);
        f.required("end", word.end_s);
        f.optional("estimated", word.estimated);
        f.optional("chars", word.chars);
    });
}

bool read_json(core::json::Reader& r, WordsFileLine& line) {
    return r.record("Line", [&](core::json::Fields& f) {
        f.required("start", line.start_s);
        f.optional("end", line.end_s);
        f.optional("text", line.text);
        f.optional("words", line.words);
    });
}

bool read_json(core::json::Reader& r, WordsFile& file) {
    return r.record("Alignment", [&](core::json::Fields& f) {
        f.required("schema", file.schema);
        f.optional("offset_ms", file.offset_ms);
        f.optional("lines", file.lines);
    });
}

namespace {

// Every time in a lyrics file is kept on a one-day timeline.
constexpr double timeline_end_s = 86400.0;
// A line without a following line, and the last word of a line, run this
// long past their last timed moment.
constexpr double line_reach_s = 8.0;
// An LRC offset tag beyond a minute is taken as a typo and ignored.
constexpr double max_offset_ms = 60000.0;

// `fmax` and `fmin` return the other argument when one is NaN, so NaN comes out as 0; -3 also
// gives 0 and infinity gives 86400. Callers that must not turn a non-finite time into a real
// moment test for it first.
double clamp_time(double t) {
    return std::fmin(std::fmax(t, 0.0), timeline_end_s);
}

// Walks UTF-8 text code point by code point; an ill-formed byte comes out
// as a negative value and is skipped over on its own.
template <typename Visit> void for_each_code_point(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's macro indexes with 32-bit integers, so the length saturates, and bytes past that limit
    // are not visited.
    const auto length = core::saturating_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // `visit` gets the code point and its byte range, end exclusive, and returns false to stop
        // the walk.
        if (!visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i))) {
            return;
        }
    }
}

bool is_space(UChar32 c) {
    // The sign test has to come first: an ill-formed byte is negative, and the cast would turn it
    // into a huge code point.
    return c >= 0 && core::is_unicode_space(static_cast<char32_t>(c));
}

std::string_view trim_start(std::string_view text) {
    // Stays at the end when no visible code point turns up, so blank text gives an empty view. An
    // ill-formed byte is not a space and ends the trimming.
    std::size_t start = text.size();
    for_each_code_point(text, [&](UChar32 c, std::size_t begin, std::size_t) {
        if (is_space(c)) {
            return true;
        }
        start = begin;
        return false;
    });
    return text.substr(start);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Only ASCII letters are folded, which is enough for the fixed words compared here. Texts of
    // different length are unequal.
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char ch) {
            return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        };
        return lower(x) == lower(y);
    });
}

// Unsigned 32-bit decimal: digits only, one optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With the digits already checked, what fails here is a value above 4294967295.
    if (ec != std::errc{} || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A decimal floating-point number in the usual grammar: an optional sign,
// digits with an optional fraction (at least one digit in all), an optional
// exponent; or "inf", "infinity", "nan" in any case. Out-of-range values
// become infinity or zero, as a correctly rounding reader gives them.
std::optional<double> parse_f64(std::string_view text) {
    // The sign is taken off by hand because `from_chars` accepts no leading "+". A second sign, as
    // in "--5", then fails the digit check below.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(text, "nan")) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    const std::size_t int_begin = i;
    const std::size_t int_digits = digits();
    std::size_t frac_begin = i;
    std::size_t frac_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        frac_begin = i;
        frac_digits = digits();
    }
    // "5." and ".5" pass with one digit on either side, while a lone "." is refused.
    if (int_digits + frac_digits == 0) {
        return std::nullopt;
    }
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        const std::size_t exp_begin = i;
        if (digits() == 0) {
            return std::nullopt;
        }
        // Stops adding digits once the exponent reaches 100000, so it ends at 999999 at most and
        // cannot overflow. `digits` has already moved `i` past the rest, so skipped digits still
        // count as read.
        for (std::size_t k = exp_begin; k < i && exponent < 100000; ++k) {
            exponent = exponent * 10 + (text[k] - '0');
        }
        exponent = exp_negative ? -exponent : exponent;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` leaves `value` untouched here, so the result has to be chosen. "1e400" has one
    // whole digit and magnitude 1 + 400 = 401, giving infinity. "0.001e-400" has no whole digit
    // left after its zeros are stripped and two zeros after the point, so -400 - 2 = -402 gives
    // zero.
    if (ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the decimal magnitude.
        std::string_view whole = text.substr(int_begin, int_digits);
        whole = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
        long magnitude = exponent;
        if (!whole.empty()) {
            magnitude += static_cast<long>(whole.size());
        } else {
            const std::string_view frac = text.substr(frac_begin, frac_digits);
            magnitude -= static_cast<long>(std::min(frac.find_first_not_of('0'), frac.size()));
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

// U+FEFF in UTF-8.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Reads a whole lyrics file when it is no larger than `limit` bytes.
std::optional<std::string> read_text(const std::filesystem::path& path, std::uintmax_t limit) {
    // The reason for a failure is dropped: a missing, oversized or unreadable file all look the
    // same to the loaders.
    auto text = read_lyrics_text(path, limit);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// One line's content: `text` with the word stamps taken out and its spaces normalized, and the
// words in the order they stand in the file.
struct LrcWords {
    std::string text;
    std::vector<LyricWord> words;
};

// The text after the line stamps when it holds word stamps "<m:s>": the
// pieces between stamps make the line text, and each non-blank piece after
// a valid stamp is a word from that stamp on.
LrcWords read_word_stamps(std::string_view rest, double offset) {
    // For "<00:12.00>Hello <00:12.50>world" and no offset, the text is "Hello world", with Hello
    // from 12.0 to 12.5 and world from 12.5 to an end still open.
    LrcWords out;
    // The stamp that applies to the next piece. An invalid stamp resets it to nothing, so the
    // piece after it joins the line text but makes no word.
    std::optional<double> pending;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = rest.find('<', pos);
        const std::string_view piece =
            rest.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
        out.text += piece;
        const std::string_view word = core::trim(piece);
        if (!word.empty() && pending) {
            // The infinite end is a placeholder: the loop below replaces it with the next word's
            // start, and for the last word `resolve_ends` cuts it to the line's end.
            out.words.push_back(LyricWord{std::string(word),
                                          {},
                                          clamp_time(*pending + offset),
                                          std::numeric_limits<double>::infinity()});
        }
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = rest.find('>', open + 1);
        // A "<" that is never closed is ordinary text, so "I <3 you" keeps all its characters.
        if (close == std::string_view::npos) {
            out.text += rest.substr(open);
            break;
        }
        pending = parse_timestamp(rest.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    // Stamps that run backwards give an end before the start here; `resolve_ends` later raises it
    // to the start, leaving a word of zero length.
    for (std::size_t k = 0; k + 1 < out.words.size(); ++k) {
        out.words[k].end_s = out.words[k + 1].start_s;
    }
    out.text = normalize_spaces(out.text);
    return out;
}

// The value of the last valid "[offset:ms]" tag, in seconds to add to every
// time (a positive tag moves times earlier); 0 without one.
double lrc_offset(const std::vector<std::string_view>& lines) {
    double offset = 0.0;
    for (const std::string_view raw : lines) {
        const std::string_view line = core::trim(raw);
        if (line.size() <= 1 || !line.starts_with('[') || !line.ends_with(']')) {
            continue;
        }
        const std::string_view inside = line.substr(1, line.size() - 2);
        const std::size_t colon = inside.find(':');
        if (colon == std::string_view::npos ||
            !ascii_iequals(core::trim(inside.substr(0, colon)), "offset")) {
            continue;
        }
        std::string_view value = core::trim(inside.substr(colon + 1));
        while (value.starts_with('+')) {
            value.remove_prefix(1);
        }
        const std::optional<double> ms = parse_f64(value);
        // NaN fails this comparison too, so an unusable value leaves the offset of an earlier
        // valid tag in force.
        if (ms && std::fabs(*ms) <= max_offset_ms) {
            // The sign flips here: "+500" becomes -0.5, and a line stamped 12.0 starts at 11.5.
            offset = *ms / -1000.0;
        }
    }
    return offset;
}

void sort_by_start(std::vector<LyricLine>& lines) {
    // Stable, so lines that share a start keep their order from the file.
    std::ranges::stable_sort(
        lines, [](const LyricLine& a, const LyricLine& b) { return a.start_s < b.start_s; });
}

} // namespace

std::expected<std::string, core::OsError> read_lyrics_text(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes) {
    auto text = core::read_regular_text(path, max_bytes);
    // A mark left in place would stand before the "[" of an LRC file's first line and hide its
    // stamp. It is removed after the read, so its three bytes count towards `max_bytes`.
    if (text && text->starts_with(byte_order_mark)) {
        text->erase(0, byte_order_mark.size());
    }
    return text;
}

// Minutes may exceed 59, so "75:30.5" is 75 * 60 + 30.5 = 4530.5 seconds. There is no hours field:
// in "1:02:03" the seconds part would be "02:03", which is no number. Tags such as "[ar:...]" fail
// because their first part is not made of digits.
std::optional<double> parse_timestamp(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> minutes = parse_u32(core::trim(text.substr(0, colon)));
    const std::optional<double> seconds = parse_f64(core::trim(text.substr(colon + 1)));
    // Written as a negated range so that NaN, which `parse_f64` can return, is refused along with
    // infinity.
    if (!minutes || !seconds || !(*seconds >= 0.0 && *seconds < 60.0)) {
        return std::nullopt;
    }
    const double total = static_cast<double>(*minutes) * 60.0 + *seconds;
    if (total > timeline_end_s) {
        return std::nullopt;
    }
    return total;
}

std::string normalize_spaces(std::string_view text) {
    std::string out;
    // Start of the word being walked, or `npos` between words. Because `flush` adds a space only
    // between two words, runs of spaces shrink to one and those at the edges vanish.
    std::size_t word_begin = std::string_view::npos;
    const auto flush = [&](std::size_t end) {
        if (word_begin != std::string_view::npos) {
            if (!out.empty()) {
                out += ' ';
            }
            out += text.substr(word_begin, end - word_begin);
            word_begin = std::string_view::npos;
        }
    };
    for_each_code_point(text, [&](UChar32 c, std::size_t begin, std::size_t) {
        if (is_space(c)) {
            flush(begin);
        } else if (word_begin == std::string_view::npos) {
            word_begin = begin;
        }
        return true;
    });
    flush(text.size());
    return out;
}

bool is_instrumental_marker(std::string_view text) {
    // Holds until a letter or number is found, so empty text, "***" and a lone note sign are all
    // markers, while "1999" is not. Ill-formed bytes decide nothing. The parsers drop such lines
    // entirely, so they do not cut short the line before them either.
    bool marker = true;
    for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
        if (c < 0) {
            return true;
        }
        const auto type = u_charType(c);
        if (u_isUAlphabetic(c) != 0 || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
            type == U_OTHER_NUMBER) {
            marker = false;
            return false;
        }
        return true;
    });
    return marker;
}

// Needs lines sorted by start, since each end looks at the next line. A line starting at 10 with
// no words reaches to 18: if the next starts at 14 it ends at 14, if the next starts at 30 it ends
// at 18. With a last word at 13 the reach becomes 21.
void resolve_ends(std::vector<LyricLine>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        LyricLine& line = lines[i];
        const double last_timed = line.words.empty() ? line.start_s : line.words.back().start_s;
        const double reach = last_timed + line_reach_s;
        const double end = i + 1 < lines.size() ? std::fmin(lines[i + 1].start_s, reach) : reach;
        // Keeps the end from falling before the start; lines that share a start, except the last
        // of them, get zero length.
        line.end_s = std::fmax(end, line.start_s);
        if (!line.words.empty()) {
            // Closes the open end of an LRC line's last word. An end measured in a word-timing
            // file can only become earlier.
            line.words.back().end_s = std::fmin(line.words.back().end_s, line.end_s);
        }
        for (LyricWord& word : line.words) {
            // Must follow the cut above, which can put the last word's end before its start, and
            // precede the spans, which are clamped into the final word range.
            word.end_s = std::fmax(word.end_s, word.start_s);
            for (CharSpan& span : word.chars) {
                span.start_s = std::fmin(std::fmax(span.start_s, word.start_s), word.end_s);
                // Uses the start just clamped, so each span stays in order and inside its word.
                span.end_s = std::fmin(std::fmax(span.end_s, span.start_s), word.end_s);
            }
        }
    }
}

Lyrics parse_lrc(std::string_view text) {
    const std::vector<std::string_view> source = core::split_lines(text);
    // Read from all lines before any time is computed, because the tag also applies to lines that
    // stand above it.
    const double offset = lrc_offset(source);

    Lyrics lines;
    std::vector<double> stamps;
    for (const std::string_view raw : source) {
        if (lines.size() >= max_lyric_lines) {
            break;
        }
        std::string_view rest = trim_start(raw);
        if (rest.empty()) {
            continue;
        }
        // Line stamps follow each other directly; the first thing that is
        // not a stamp ends them and stays in the text.
        stamps.clear();
        // "[00:10.00][00:40.00]La" collects two stamps and leaves "La", which is then sung at both
        // times.
        while (rest.starts_with('[')) {
            const std::size_t close = rest.find(']');
            if (close == std::string_view::npos) {
                break;
            }
            const std::optional<double> stamp = parse_timestamp(rest.substr(1, close - 1));
            if (!stamp) {
                break;
            }
            stamps.push_back(*stamp);
            rest.remove_prefix(close + 1);
        }
        // Also passes over tag lines such as the offset tag, whose brackets hold no time.
        if (stamps.empty()) {
            continue;
        }
        // Cut after the line stamps are gone, so they do not use up the limit; word stamps still
        // in the text do.
        rest = core::first_code_points(rest, max_line_chars);

        LrcWords content;
        if (rest.find('<') == std::string_view::npos) {
            content.text = std::string(core::trim(rest));
        } else {
            content = read_word_stamps(rest, offset);
        }
        if (is_instrumental_marker(content.text)) {
            continue;
        }
        for (std::size_t k = 0; k < stamps.size() && lines.size() < max_lyric_lines; ++k) {
            const double start = clamp_time(stamps[k] + offset);
            LyricLine line{content.text, {}, start, start};
            // Word stamps are absolute times and fit only the first line stamp. Repeats of the
            // line get the text alone.
            if (k == 0) {
                line.words = content.words;
            }
            lines.push_back(std::move(line));
        }
    }
    // Repeated stamps put lines out of order, and `resolve_ends` depends on the order.
    sort_by_start(lines);
    resolve_ends(lines);
    return lines;
}

std::optional<Lyrics> load_lyrics_file(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_text(path, max_lrc_file_bytes);
    if (!text) {
        return std::nullopt;
    }
    Lyrics lyrics = parse_lrc(*text);
    if (lyrics.empty()) {
        return std::nullopt;
    }
    return lyrics;
}

std::optional<Lyrics> parse_words_json(std::string_view text) {
    auto file = core::json::parse<WordsFile>(text);
    if (!file || file->schema != words_schema) {
        return std::nullopt;
    }
    // Every character span is a pair; any other shape makes the file unusable,
    // like any other value of the wrong shape.
    if (file->lines) {
        // Checked for the whole file up front, even for lines dropped later, so that reading
        // `pair[0]` and `pair[1]` below stays in bounds.
        for (const WordsFileLine& line : *file->lines) {
            if (!line.words) {
                continue;
            }
            for (const WordsFileWord& word : *line.words) {
                if (word.chars && std::ranges::any_of(*word.chars, [](const auto& pair) {
                        return pair.size() != 2;
                    })) {
                    return std::nullopt;
                }
            }
        }
    }

    // Added with its own sign, unlike the LRC tag: 250 moves times 0.25 s later. A value beyond a
    // minute is limited rather than ignored, so 90000 acts as 60 s.
    const double offset =
        std::clamp<double>(file->offset_ms.value_or(0), -max_offset_ms, max_offset_ms) / 1000.0;
    const std::vector<WordsFileLine> no_lines;
    const std::vector<WordsFileLine>& source = file->lines ? *file->lines : no_lines;

    Lyrics lines;
    // The limit counts lines of the file, including those skipped below, whereas `parse_lrc`
    // counts the lines it keeps.
    for (std::size_t i = 0; i < source.size() && i < max_lyric_lines; ++i) {
        const WordsFileLine& in = source[i];
        if (!std::isfinite(in.start_s)) {
            continue;
        }
        LyricLine line;
        line.start_s = clamp_time(in.start_s + offset);
        // Missing text counts as empty, which is a marker, so such a line is dropped even when it
        // has words.
        line.text = std::string(
            core::first_code_points(normalize_spaces(in.text.value_or("")), max_line_chars));
        if (is_instrumental_marker(line.text)) {
            continue;
        }
        bool any_heard = false;
        const std::vector<WordsFileWord> no_words;
        const std::vector<WordsFileWord>& words = in.words ? *in.words : no_words;
        for (std::size_t k = 0; k < words.size() && k < max_words_per_line; ++k) {
            const WordsFileWord& w = words[k];
            if (!std::isfinite(w.start_s) || !std::isfinite(w.end_s)) {
                continue;
            }
            LyricWord word;
            word.text = normalize_spaces(w.text);
            if (word.text.empty()) {
                continue;
            }
            word.start_s = clamp_time(w.start_s + offset);
            word.end_s = std::fmax(clamp_time(w.end_s + offset), word.start_s);
            const std::vector<std::vector<double>> no_chars;
            const std::vector<std::vector<double>>& chars = w.chars ? *w.chars : no_chars;
            // Counted against the normalized text: a five-letter word needs exactly five pairs. On
            // a mismatch or a non-finite time the word stays, just without spans.
            const bool spans_fit = chars.size() == core::code_points(word.text) &&
                                   std::ranges::all_of(chars, [](const std::vector<double>& pair) {
                                       return std::isfinite(pair[0]) && std::isfinite(pair[1]);
                                   });
            if (spans_fit) {
                for (const std::vector<double>& pair : chars) {
                    word.chars.push_back(
                        CharSpan{clamp_time(pair[0] + offset), clamp_time(pair[1] + offset)});
                }
            }
            // A single heard word is enough to keep all words of the line, the estimated ones
            // included.
            any_heard = any_heard || !w.estimated.value_or(false);
            line.words.push_back(std::move(word));
        }
        // A line whose words were all guessed has no word timing worth keeping.
        if (!any_heard) {
            line.words.clear();
        } else {
            // `resolve_ends` takes the last element as the last word sung, so the words must be in
            // time order.
            std::ranges::stable_sort(line.words, [](const LyricWord& a, const LyricWord& b) {
                return a.start_s < b.start_s;
            });
        }
        lines.push_back(std::move(line));
    }
    // A well-formed file with no usable line counts as no lyrics, which lets `lyrics_beside` fall
    // back to an LRC file.
    if (lines.empty()) {
        return std::nullopt;
    }
    sort_by_start(lines);
    resolve_ends(lines);
    return lines;
}

std::optional<Lyrics> load_words_file(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_text(path, max_words_file_bytes);
    if (!text) {
        return std::nullopt;
    }
    return parse_words_json(*text);
}

namespace {

std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
    // Replaces only the last extension: "a.b.ogg" becomes "a.b.words.json".
    path.replace_extension(extension);
    return path;
}

} // namespace

std::optional<Lyrics> lyrics_beside(const std::filesystem::path& audio,
                                    const std::filesystem::path& other) {
    // Word timing is preferred to line timing. A file that exists but cannot be used does not end
    // the search, and `other` is tried only for its LRC file.
    if (std::optional<Lyrics> words = load_words_file(with_extension(audio, "words.json"))) {
        return words;
    }
    if (std::optional<Lyrics> lrc = load_lyrics_file(with_extension(audio, "lrc"))) {
        return lrc;
    }
    return load_lyrics_file(with_extension(other, "lrc"));
}

bool lyrics_exist_beside(const std::filesystem::path& audio, const std::filesystem::path& other) {
    for (const std::filesystem::path& candidate :
         {with_extension(audio, "words.json"), with_extension(audio, "lrc"),
          with_extension(other, "lrc")}) {
        std::error_code ec;
        // Looks only at the file's presence, not its content, so the answer can be true where
        // `lyrics_beside` returns nothing. With the error code, a path that cannot be examined
        // counts as absent instead of throwing.
        if (std::filesystem::is_regular_file(candidate, ec)) {
            return true;
        }
    }
    return false;
}

bool alignment_is_word_level(const std::filesystem::path& path) {
    const std::optional<Lyrics> lyrics = load_words_file(path);
    // One line with words is enough. `parse_words_json` has already cleared lines whose words were
    // all estimated, so a file made only of guesses gives false.
    return lyrics &&
           std::ranges::any_of(*lyrics, [](const LyricLine& line) { return !line.words.empty(); });
}

} // namespace tavelark::chart
