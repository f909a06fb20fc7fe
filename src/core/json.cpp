/*
 * Writes JSON text and reads it back, either into typed values or into a generic `Value` tree. The
 * writer appends to one string and keeps a stack of open containers, whose counts decide commas
 * and line breaks. The reader walks one text with a single position, looks at the first byte of a
 * value to choose its parser, and keeps just the first error, after which the typed reads return
 * false at once. Records are read through a table of declared fields, from an object by name or
 * from an array by position. A caller ends with `finish`, which refuses anything left after the
 * value.
 */
#include "core/json.hpp"

#include "core/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tavelark::core::json {

namespace {

// An integer in decimal, as std::to_string writes it.
template <class Int> void append_integer(std::string& out, Int value) {
    // The longest 64-bit integers take 20 characters, sign included (-9223372036854775808), so
    // `to_chars` cannot run out of room here and its error code is not looked at.
    std::array<char, 24> buf;
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), result.ptr);
}

// Lays out the shortest scientific digits of a float: plain notation for
// decimal exponents -5..15, exponent notation outside. Appends to `out`.
template <class Float> void append_float(std::string& out, Float value) {
    // JSON has no spelling for infinity or NaN. Such a value is written as null, so it does not
    // read back as a number.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf;
    const auto result =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(result.ptr - buf.data()));
    // sci is "[-]d[.ddd]e(+|-)XX"
    std::size_t i = 0;
    // The sign is taken from the text and not by comparing with zero, so negative zero keeps it
    // and comes out as "-0.0".
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    const std::size_t e_pos = sci.find('e');
    std::array<char, 32> digit_buf; // at most 17 significant digits
    std::size_t digit_count = 0;
    for (std::size_t k = i; k < e_pos; ++k) {
        if (sci[k] != '.') {
            digit_buf[digit_count++] = sci[k];
        }
    }
    const std::string_view digits(digit_buf.data(), digit_count);
    int exponent = 0;
    {
        std::size_t k = e_pos + 1;
        const bool negative = sci[k] == '-';
        if (sci[k] == '-' || sci[k] == '+') {
            ++k;
        }
        for (; k < sci.size(); ++k) {
            exponent = exponent * 10 + (sci[k] - '0');
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    // With sci "1.2345e+03" the digits are "12345" and the exponent is 3, so the first four digits
    // go before the point: "1234.5". With "1e-05" four zeros follow "0." and the result is
    // "0.00001". 1e15 is still written out in full, while 1e16 becomes "1e16".
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // All digits lie before the point, so the number is whole: it is padded with zeros to
            // its full length and given ".0". That ending makes the reader take it as a float
            // again and not as an integer: 3.0 is written "3.0", never "3".
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        append_integer(out, exponent);
    }
}

// The bytes that end a plain run inside a JSON string: the quotation mark,
// the reverse solidus and the control characters. The writer escapes exactly
// these (0x7F stays as it is).
constexpr std::array<bool, 256> string_stops = [] {
    // Built at compile time and indexed by the unsigned byte. A plain `char` may be negative for
    // bytes from 0x80 up, which is why each lookup casts to `unsigned char` first.
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < 0x20; ++c) {
        table[c] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

bool is_ws(char c) noexcept {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

} // namespace

std::string format_f64(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

std::string format_f32(float value) {
    std::string out;
    append_float(out, value);
    return out;
}

// ------------------------------------------------------------------ Value

const Value* Value::find(std::string_view key) const noexcept {
    // Scans the members in order and returns the first match. A key that stood twice in the text
    // is kept twice by `read(Value&)`, so the earlier one wins here. The pointer leads into this
    // value and ends with any change that moves its members.
    if (kind != Kind::Object) {
        return nullptr;
    }
    for (const auto& [k, v] : object) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

// Gives 0.0 for a value that is not a number, so a caller who must tell that from a real zero has
// to look at `kind` first. Integers beyond 2^53 may be rounded, as a double cannot hold each of
// them.
double Value::as_f64() const noexcept {
    switch (kind) {
    case Kind::Unsigned:
        return static_cast<double>(unsigned_value);
    case Kind::Signed:
        return static_cast<double>(signed_value);
    case Kind::Float:
        return float_value;
    default:
        return 0.0;
    }
}

// ----------------------------------------------------------------- Writer

void Writer::newline_indent() {
    // A line feed and two spaces a level, in one piece for the usual depths.
    static constexpr std::string_view line_start =
        "\n                                                               ";
    // The depth is read from the stack as it stands. The end methods therefore pop their frame
    // before they call this, which lines the closing bracket up with the line that opened it.
    const std::size_t indent = stack_.size() * 2;
    if (indent < line_start.size()) {
        out_.append(line_start.data(), indent + 1);
    } else {
        out_ += '\n';
        out_.append(indent, ' ');
    }
}

// Runs before each value and places what separates it from the one before. A value after a key
// needs nothing, because `key` has already written the comma and counted the member; counting
// again here would put a second comma between key and value. A value at the top level has no frame
// and gets no separator.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) {
        return;
    }
    Frame& frame = stack_.back();
    if (frame.count > 0) {
        out_ += ',';
    }
    ++frame.count;
    if (style_ == Style::Pretty) {
        newline_indent();
    }
}

// Must be called with an object open, since it takes the top frame without a check, and must be
// followed by exactly one value, which clears `after_key_`. The member is counted here, for the
// whole pair. A name with bytes to escape goes the slower way through `write_string`; both ways
// give the same layout.
void Writer::key(std::string_view name) {
    Frame& frame = stack_.back();
    const bool comma = frame.count > 0;
    ++frame.count;
    after_key_ = true;
    const bool pretty = style_ == Style::Pretty;
    if (plain_length(name) != name.size()) {
        if (comma) {
            out_ += ',';
        }
        if (pretty) {
            newline_indent();
        }
        write_string(name);
        out_ += pretty ? ": " : ":";
        return;
    }
    // The usual key, with what comes before and after it, in one piece.
    const std::size_t indent = pretty ? stack_.size() * 2 : 0;
    // The exact number of bytes that the callback writes; the two must be changed together. The 3
    // stands for two quotation marks and the colon. For a second member "id" at depth 1 in pretty
    // style: comma 1, line feed and indent 3, name 2, marks 3, space 1, so 10 bytes.
    const std::size_t size =
        (comma ? 1 : 0) + (pretty ? 1 + indent : 0) + name.size() + 3 + (pretty ? 1 : 0);
    const std::size_t old_size = out_.size();
    // `data` is the start of the whole string, not of the new part, and what was there before is
    // kept. Writing therefore begins at `old_size`, and the value returned is the string's full
    // new length.
    out_.resize_and_overwrite(old_size + size, [&](char* data, std::size_t) {
        char* p = data + old_size;
        if (comma) {
            *p++ = ',';
        }
        if (pretty) {
            *p++ = '\n';
            std::memset(p, ' ', indent);
            p += indent;
        }
        *p++ = '"';
        // An empty view may hold a null pointer, which must not be handed to `memcpy` even for a
        // length of zero.
        if (!name.empty()) {
            std::memcpy(p, name.data(), name.size());
            p += name.size();
        }
        *p++ = '"';
        *p++ = ':';
        if (pretty) {
            *p++ = ' ';
        }
        return old_size + size;
    });
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({true, 0});
}

void Writer::end_object() {
    // The frame is copied before the pop because its count is still needed afterwards. An empty
    // object gets no line break and is written "{}" in both styles.
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (frame.count > 0 && style_ == Style::Pretty) {
        newline_indent();
    }
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, 0});
}

void Writer::end_array() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (frame.count > 0 && style_ == Style::Pretty) {
        newline_indent();
    }
    out_ += ']';
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::string(std::string_view text) {
    before_value();
    write_string(text);
}

// Counts the bytes before the first one that needs an escape. A result equal to the text's length
// means that the text can be copied as it is, which is what `key` asks.
std::size_t Writer::plain_length(std::string_view text) noexcept {
    std::size_t length = 0;
    while (length < text.size() && !string_stops[static_cast<unsigned char>(text[length])]) {
        ++length;
    }
    return length;
}

void Writer::write_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Room for the written text first, so it is written in place in one
    // piece: at most five bytes more for a control character, one for a
    // quotation mark or reverse solidus. A plain count, which the compiler
    // turns into vector compares.
    std::size_t controls = 0;
    std::size_t quotes = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        controls += u < 0x20 ? 1 : 0;
        quotes += u == '"' || u == '\\' ? 1 : 0;
    }
    // An upper bound, not the final length: a control character is counted with its six-byte form,
    // though some have a two-byte one. For the text "a" and a line feed, 2 + 2 + 5 = 9 bytes are
    // reserved and 5 are written; the callback's return value cuts off the rest.
    const std::size_t size = text.size() + 2 + 5 * controls + quotes;
    const std::size_t old_size = out_.size();
    out_.resize_and_overwrite(old_size + size, [&](char* data, std::size_t) {
        char* p = data + old_size;
        *p++ = '"';
        std::size_t i = 0;
        while (true) {
            // Each round copies the bytes up to the next stop in one piece and then writes that
            // stop as an escape. The end is tested after the copy, so a text without stops takes a
            // single round, and an empty one goes straight to the closing mark.
            const std::size_t run = i;
            while (i < text.size() && !string_stops[static_cast<unsigned char>(text[i])]) {
                ++i;
            }
            if (i > run) {
                std::memcpy(p, text.data() + run, i - run);
                p += i - run;
            }
            if (i == text.size()) {
                break;
            }
            const auto c = static_cast<unsigned char>(text[i++]);
            *p++ = '\\';
            switch (c) {
            case '"':
                *p++ = '"';
                break;
            case '\\':
                *p++ = '\\';
                break;
            case 0x08:
                *p++ = 'b';
                break;
            case 0x09:
                *p++ = 't';
                break;
            case 0x0A:
                *p++ = 'n';
                break;
            case 0x0C:
                *p++ = 'f';
                break;
            case 0x0D:
                *p++ = 'r';
                break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[c >> 4];
                *p++ = hex[c & 0xF];
                break;
            }
        }
        *p++ = '"';
        return static_cast<std::size_t>(p - data);
    });
}

void Writer::number(double value) {
    before_value();
    append_float(out_, value);
}

void Writer::number_f32(float value) {
    before_value();
    append_float(out_, value);
}

void Writer::integer(std::uint64_t value) {
    before_value();
    append_integer(out_, value);
}

void Writer::integer(std::int64_t value) {
    before_value();
    append_integer(out_, value);
}

// ----------------------------------------------------------------- errors

std::string ReadError::message() const {
    return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Records an error and returns false, so that callers can fail with a single `return`. The first
// error stays: later ones are consequences of it, often met while the calls unwind. Line and
// column are worked out only now, by counting line feeds up to `pos`, so reading pays nothing for
// them. The column counts bytes, not characters.
bool Reader::fail_at(std::size_t pos, std::string what, ReadError::Kind kind) {
    if (error_) {
        return false;
    }
    pos = std::min(pos, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    error_ = ReadError{kind, std::move(what), line, pos - line_start};
    return false;
}

// For a byte that has already been consumed. `pos_` is then one past it, and that distance from
// the line's start is the byte's column counted from 1.
bool Reader::fail(std::string what, ReadError::Kind kind) {
    return fail_at(pos_, std::move(what), kind);
}

// For a byte that has been looked at but not consumed; the added one gives the same column that
// `fail` would give after stepping over it. At the end of the text `fail_at` cuts the position
// back to the text's length, so "[" alone is reported at column 1.
bool Reader::fail_syntax_peek(std::string what) {
    return fail_at(pos_ + 1, std::move(what), ReadError::Kind::Syntax);
}

bool Reader::fail_eof_peek(std::string what) {
    return fail_at(pos_ + 1, std::move(what), ReadError::Kind::Eof);
}

// ---------------------------------------------------------------- scanning

void Reader::skip_ws() noexcept {
    while (pos_ < text_.size() && is_ws(text_[pos_])) {
        ++pos_;
    }
}

// Judges by the first byte and consumes only white space, so calling it twice does no harm. The
// answer is a guess at the kind: "nope" gives `Next::Null` here and is refused later by
// `parse_literal`.
Next Reader::peek() {
    skip_ws();
    if (at_end()) {
        return Next::End;
    }
    switch (cur()) {
    case 'n':
        return Next::Null;
    case 't':
    case 'f':
        return Next::Bool;
    case '"':
        return Next::String;
    case '[':
        return Next::Array;
    case '{':
        return Next::Object;
    case '-':
        return Next::Number;
    default:
        return cur() >= '0' && cur() <= '9' ? Next::Number : Next::Invalid;
    }
}

// Bounds the recursion, so that deeply nested text ends in an error and not in an exhausted stack.
// Starting from n it lets n - 1 containers be open at once. When it refuses it has already put the
// count back, so a caller owes `leave` only after a success.
bool Reader::enter() {
    --remaining_depth_;
    if (remaining_depth_ == 0) {
        ++remaining_depth_;
        return fail_syntax_peek("recursion limit exceeded");
    }
    return true;
}

// The caller has already consumed the first letter; `rest` is what must follow it. A wrong byte is
// consumed before the failure so that the error points at it. Whatever comes after the word is
// left to the caller, so "nullx" fails only when the x is met.
bool Reader::parse_literal(std::string_view rest) {
    for (const char want : rest) {
        if (at_end()) {
            return fail_at(pos_, "EOF while parsing a value", ReadError::Kind::Eof);
        }
        const char got = cur();
        ++pos_;
        if (got != want) {
            return fail("expected ident", ReadError::Kind::Syntax);
        }
    }
    return true;
}

// Expects `pos_` on a minus sign or a digit. It walks the JSON grammar itself, collecting the
// integer digits on the way, and turns to `from_chars` only for a result that has to be a float.
// `from_chars` alone would not do as a check, because it also takes forms that JSON does not have,
// such as "1." or "inf".
bool Reader::parse_number(Number& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (cur() == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end()) {
        return fail("invalid number", ReadError::Kind::Syntax);
    }
    const char first = cur();
    if (first < '0' || first > '9') {
        ++pos_;
        return fail("invalid number", ReadError::Kind::Syntax);
    }
    std::uint64_t significand = 0;
    bool overflow = false;
    ++pos_;
    if (first == '0') {
        // Only one leading zero.
        if (!at_end() && cur() >= '0' && cur() <= '9') {
            return fail_syntax_peek("invalid number");
        }
    } else {
        significand = static_cast<std::uint64_t>(first - '0');
        while (!at_end() && cur() >= '0' && cur() <= '9') {
            const auto d = static_cast<std::uint64_t>(cur() - '0');
            // Tests before multiplying, as unsigned arithmetic would wrap silently. After
            // 1844674407370955161 a 5 still fits and gives the largest 64-bit value; a 6 does not.
            // From then on the collected value is no longer used: the number counts as a float and
            // is converted again from its text, while the loop goes on to step over the digits.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
            } else {
                significand = significand * 10 + d;
            }
            ++pos_;
        }
    }
    bool is_float = overflow;
    if (!at_end() && cur() == '.') {
        is_float = true;
        ++pos_;
        if (at_end()) {
            return fail_eof_peek("EOF while parsing a value");
        }
        if (cur() < '0' || cur() > '9') {
            return fail_syntax_peek("invalid number");
        }
        while (!at_end() && cur() >= '0' && cur() <= '9') {
            ++pos_;
        }
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
        is_float = true;
        ++pos_;
        if (!at_end() && (cur() == '+' || cur() == '-')) {
            ++pos_;
        }
        if (at_end()) {
            return fail_at(pos_, "EOF while parsing a value", ReadError::Kind::Eof);
        }
        if (cur() < '0' || cur() > '9') {
            ++pos_;
            return fail("invalid number", ReadError::Kind::Syntax);
        }
        while (!at_end() && cur() >= '0' && cur() <= '9') {
            ++pos_;
        }
    }
    if (!is_float) {
        if (!negative) {
            out.kind = Number::Kind::Unsigned;
            out.u = significand;
            return true;
        }
        // -0 and magnitudes beyond the signed range read as floats.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::Signed;
            // 2^63 has no positive counterpart in `int64_t`, so the smallest value is named
            // directly; casting and negating it would overflow.
            out.i = significand == (std::uint64_t{1} << 63)
                        ? std::numeric_limits<std::int64_t>::min()
                        : -static_cast<std::int64_t>(significand);
            return true;
        }
    }
    const char* begin = text_.data() + start;
    const char* end = text_.data() + pos_;
    double value = 0.0;
    const auto result = std::from_chars(begin, end, value);
    // `from_chars` reports too large and too small with the same code and leaves `value` as it
    // was. `strtod` tells them apart: 1e400 gives infinity, 1e-400 gives zero or nearly so. It
    // needs a text that ends in a null byte, which the input view does not promise, hence the
    // copy.
    if (result.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused.
        const std::string copy(begin, end);
        const double approx = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(approx)) {
            return fail("number out of range", ReadError::Kind::Syntax);
        }
        value = approx;
    } else if (result.ec != std::errc{}) {
        return fail("invalid number", ReadError::Kind::Syntax);
    }
    out.kind = Number::Kind::Float;
    out.f = value;
    return true;
}

// Expects `pos_` on the opening quotation mark and decodes into `out`, which is emptied first;
// after a failure it holds whatever was decoded up to there. Between rounds `run` marks the first
// byte not yet copied and `pos_` the byte where the search for the next stop begins.
bool Reader::parse_string(std::string& out) {
    out.clear();
    ++pos_; // the opening quote
    bool high = false;
    std::size_t run = pos_;
    while (true) {
        // Copy plain runs in one piece.
        unsigned bytes = 0; // bit 7 tells of non-ASCII bytes
        std::size_t end = pos_;
        while (end < text_.size() && !string_stops[static_cast<unsigned char>(text_[end])]) {
            bytes |= static_cast<unsigned char>(text_[end]);
            ++end;
        }
        pos_ = end;
        high |= (bytes & 0x80u) != 0;
        if (at_end()) {
            return fail_at(pos_, "EOF while parsing a string", ReadError::Kind::Eof);
        }
        const auto c = static_cast<unsigned char>(cur());
        out.append(text_.substr(run, pos_ - run));
        if (c == '"') {
            ++pos_;
            // UTF-8 is checked once, over the whole decoded string, and only if a raw byte above
            // 0x7F was seen. Escapes need not set `high`, since lone surrogates are refused below
            // and the rest are encoded from whole code points.
            if (high && !is_valid_utf8(out)) {
                return fail("invalid unicode code point", ReadError::Kind::Syntax);
            }
            return true;
        }
        if (c < 0x20) {
            ++pos_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string",
                        ReadError::Kind::Syntax);
        }
        // A backslash escape.
        ++pos_;
        if (at_end()) {
            return fail_at(pos_, "EOF while parsing a string", ReadError::Kind::Eof);
        }
        const char e = cur();
        ++pos_;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            // These stand for themselves: the next run starts at the escaped
            // character and carries it along.
            run = pos_ - 1;
            // Goes back to the outer loop and past the `run = pos_` below the switch. For a\"b the
            // run then starts at the quotation mark while the search starts at b, so the mark is
            // copied as text and does not end the string.
            continue;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            // Reads exactly four hex digits into `v`, upper or lower case. Each one is consumed
            // before it is judged, so an error points at the wrong digit itself.
            const auto hex4 = [this](std::uint32_t& v) {
                v = 0;
                for (int k = 0; k < 4; ++k) {
                    if (at_end()) {
                        return fail_at(pos_, "EOF while parsing a string", ReadError::Kind::Eof);
                    }
                    const char h = cur();
                    ++pos_;
                    std::uint32_t d = 0;
                    if (h >= '0' && h <= '9') {
                        d = static_cast<std::uint32_t>(h - '0');
                    } else if (h >= 'a' && h <= 'f') {
                        d = static_cast<std::uint32_t>(h - 'a' + 10);
                    } else if (h >= 'A' && h <= 'F') {
                        d = static_cast<std::uint32_t>(h - 'A' + 10);
                    } else {
                        return fail("invalid escape", ReadError::Kind::Syntax);
                    }
                    v = v * 16 + d;
                }
                return true;
            };
            std::uint32_t cp = 0;
            if (!hex4(cp)) {
                return false;
            }
            // A low surrogate means something only after a high one, and the branch below consumes
            // those in pairs. One that is met here stands alone and has no character to stand for.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return fail("lone leading surrogate in hex escape", ReadError::Kind::Syntax);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (at_end() || cur() != '\\') {
                    if (at_end()) {
                        return fail_at(pos_, "EOF while parsing a string", ReadError::Kind::Eof);
                    }
                    return fail("unexpected end of hex escape", ReadError::Kind::Syntax);
                }
                ++pos_;
                if (at_end() || cur() != 'u') {
                    if (at_end()) {
                        return fail_at(pos_, "EOF while parsing a string", ReadError::Kind::Eof);
                    }
                    return fail("unexpected end of hex escape", ReadError::Kind::Syntax);
                }
                ++pos_;
                std::uint32_t low = 0;
                if (!hex4(low)) {
                    return false;
                }
                if (low < 0xDC00 || low > 0xDFFF) {
                    return fail("lone leading surrogate in hex escape", ReadError::Kind::Syntax);
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            core::append_utf8(out, static_cast<char32_t>(cp));
            break;
        }
        default:
            return fail("invalid escape", ReadError::Kind::Syntax);
        }
        run = pos_;
    }
}

// The view returned points either into the text or into `scratch_`. In the second case the next
// string parsed into `scratch_`, even one that is merely skipped, overwrites it, so a caller must
// use or copy the key before it reads the member's value.
bool Reader::parse_key(std::string_view& key) {
    // Keys without escapes are looked at in place.
    unsigned bytes = 0; // every byte of the key or'ed: bit 7 tells of non-ASCII ones
    for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
        const auto c = static_cast<unsigned char>(text_[i]);
        if (string_stops[c]) {
            if (c != '"') {
                break; // an escape or a control character: parse_string deals with it
            }
            key = text_.substr(pos_ + 1, i - pos_ - 1);
            if ((bytes & 0x80u) != 0 && !is_valid_utf8(key)) {
                break; // let parse_string report it
            }
            pos_ = i + 1;
            return true;
        }
        bytes |= c;
    }
    // `pos_` has not moved in the loop above, so `parse_string` starts again at the opening
    // quotation mark and reports any error at its proper place.
    if (!parse_string(scratch_)) {
        return false;
    }
    key = scratch_;
    return true;
}

bool Reader::expect_colon() {
    skip_ws();
    if (at_end()) {
        return fail_eof_peek("EOF while parsing an object");
    }
    if (cur() != ':') {
        return fail_syntax_peek("expected `:`");
    }
    ++pos_;
    return true;
}

// Steps to the next member of an object whose brace is already consumed. `first` starts out true
// and is cleared here; it decides whether a comma is due. With `more` true the key is read and the
// colon comes next; with `more` false the closing brace has been consumed. A comma before the
// first member falls through and is refused as not being a key.
bool Reader::next_member(bool& first, bool& more, std::string_view& key) {
    skip_ws();
    if (at_end()) {
        return fail_eof_peek("EOF while parsing an object");
    }
    if (cur() == '}') {
        ++pos_;
        more = false;
        return true;
    }
    if (cur() == ',' && !first) {
        ++pos_;
        skip_ws();
    } else if (first) {
        first = false;
    } else {
        return fail_syntax_peek("expected `,` or `}`");
    }
    if (at_end()) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (cur() == '}') {
        return fail_syntax_peek("trailing comma");
    }
    if (cur() != '"') {
        return fail_syntax_peek("key must be a string");
    }
    more = true;
    return parse_key(key);
}

// The array's counterpart of `next_member`. When `more` is true, `pos_` stands on the first byte
// of the element, still unread, so in "[,1]" it is the element's own reader that refuses the
// comma.
bool Reader::next_element(bool& first, bool& more) {
    skip_ws();
    if (at_end()) {
        return fail_eof_peek("EOF while parsing a list");
    }
    if (cur() == ']') {
        ++pos_;
        more = false;
        return true;
    }
    if (cur() == ',' && !first) {
        ++pos_;
        skip_ws();
    } else if (first) {
        first = false;
    } else {
        return fail_syntax_peek("expected `,` or `]`");
    }
    if (at_end()) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (cur() == ']') {
        return fail_syntax_peek("trailing comma");
    }
    more = true;
    return true;
}

// Opens a container for a caller that expects one. `is_open_ok` is set only when the bracket has
// been consumed and the depth counted; in each other case an error is on record, and there is no
// depth to give back.
bool Reader::begin_container(char open, std::string_view expected, bool& is_open_ok) {
    if (!ok()) {
        return false;
    }
    skip_ws();
    if (at_end()) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (cur() != open) {
        return fail_invalid_type(expected);
    }
    if (!enter()) {
        return false;
    }
    ++pos_;
    is_open_ok = true;
    return true;
}

// ---------------------------------------------------------------- records

void Fields::push_beyond_inline(const Field& field) {
    // Reached when the inline table is full, since the move copies all `inline_capacity` entries.
    // From then on the vector holds the whole table, the first fields included, so an index means
    // the same declaration before and after the move.
    if (more_.empty()) {
        more_.assign(inline_, inline_ + inline_capacity);
    }
    more_.push_back(field);
    ++count_;
}

std::size_t Fields::find(std::string_view key) const noexcept {
    const Field* fields = table();
    const std::uint64_t tag = tag_of(key.data(), key.size());
    // Slots hold the field's index plus one, so that 0 can mean empty. The search starts at the
    // slot that the tag gives, goes on to the next while other fields are in the way, wraps at the
    // end and stops at an empty slot. At least one slot must therefore stay empty, or an unknown
    // key would search forever. Tables too large for the slots are scanned in order.
    if (count_ <= hashed_capacity) {
        for (std::size_t slot = slot_of(tag); slots_[slot] != 0;
             slot = (slot + 1) % slots_.size()) {
            const std::size_t i = slots_[slot] - 1u;
            // The tag is a quick filter; two names may share one, so only the comparison of the
            // full names decides.
            if (fields[i].tag == tag &&
                std::string_view(fields[i].name, fields[i].name_size) == key) {
                return i;
            }
        }
        return not_found;
    }
    for (std::size_t i = 0; i < count_; ++i) {
        if (fields[i].tag == tag && std::string_view(fields[i].name, fields[i].name_size) == key) {
            return i;
        }
    }
    return not_found;
}

bool Fields::read_at(std::size_t index) {
    const Field& field = table()[index];
    if (field.read != nullptr) {
        return field.read(reader_, field.dest);
    }
    // A field without a plain read function is read by running the record's declaration again, in
    // call mode, with `target_` naming the field wanted. `ordinal_` and `failed_` are reset for
    // each run, or the last field's count and outcome would carry over into this one.
    mode_ = Mode::Call;
    target_ = index;
    ordinal_ = 0;
    failed_ = false;
    redeclare_(declare_, *this);
    return !failed_;
}

// Reads members in whatever order the text has them, after the brace has been consumed and the
// depth counted; each way out calls `leave` once. Unknown keys are skipped but their values must
// still be well formed.
bool Reader::record_members(Fields& fields) {
    // One bit per declaration; only a record of more than 64 fields needs
    // the heap.
    std::uint64_t seen_bits = 0;
    std::vector<bool> seen_more(fields.count_ > 64 ? fields.count_ : 0);
    const auto seen = [&](std::size_t i) {
        // A shift by 64 or more is undefined, so the single word serves only up to index 63. A
        // record of 65 fields uses the vector for all of them, not just for the last.
        return seen_more.empty() ? (seen_bits & (std::uint64_t{1} << i)) != 0 : bool(seen_more[i]);
    };
    const auto mark = [&](std::size_t i) {
        if (seen_more.empty()) {
            seen_bits |= std::uint64_t{1} << i;
        } else {
            seen_more[i] = true;
        }
    };
    bool first = true;
    while (true) {
        bool more = false;
        std::string_view key;
        if (!next_member(first, more, key)) {
            leave();
            return false;
        }
        if (!more) {
            break;
        }
        skip_ws();
        const std::size_t key_end = pos_; // where a repeated key is reported
        const std::size_t index = fields.find(key);
        bool read = false;
        if (index == Fields::not_found) {
            read = expect_colon() && skip();
        } else {
            // Checked before the value is read, so a repeated key can never overwrite what the
            // first one stored. The message takes the name from the declaration, not from the
            // text.
            if (seen(index)) {
                leave();
                return fail_at(key_end,
                               "duplicate field `" + std::string(fields.name_of(index)) + "`",
                               ReadError::Kind::Data);
            }
            mark(index);
            read = expect_colon() && fields.read_at(index);
        }
        if (!read) {
            leave();
            return false;
        }
    }
    leave();
    // Missing keys are reported in declaration order.
    const Fields::Field* table = fields.table();
    for (std::size_t i = 0; i < fields.count_; ++i) {
        if (table[i].is_required && !seen(i)) {
            return fail("missing field `" + std::string(fields.name_of(i)) + "`");
        }
    }
    return true;
}

// Reads a record written as an array, each element going to the field declared at that position.
// As with `record_members`, the bracket is already consumed and each way out gives the depth back.
bool Reader::record_elements(Fields& fields, std::string_view name) {
    const std::size_t field_count = fields.count_;
    bool first = true;
    std::size_t index = 0;
    while (true) {
        bool more = false;
        if (index == field_count && !first) {
            // Every field has its value: only the end may follow.
            skip_ws();
            // With two fields, "[1,2,3]" arrives here after the 2: the comma is consumed and the 3
            // is refused as trailing characters, while "[1,2,]" is refused as a trailing comma.
            // Anything but a comma is left to `next_element`, which takes the closing bracket or
            // reports what is wrong.
            if (!at_end() && cur() == ',') {
                ++pos_;
                skip_ws();
                leave();
                if (!at_end() && cur() == ']') {
                    return fail_syntax_peek("trailing comma");
                }
                return fail_syntax_peek("trailing characters");
            }
        }
        if (!next_element(first, more)) {
            leave();
            return false;
        }
        if (!more) {
            break;
        }
        if (index == field_count) {
            // Only reachable for a record without fields.
            leave();
            return fail_syntax_peek("trailing characters");
        }
        if (!fields.read_at(index)) {
            leave();
            return false;
        }
        ++index;
    }
    leave();
    // Later fields take their defaults, unless one of them is required.
    const Fields::Field* table = fields.table();
    for (std::size_t i = index; i < field_count; ++i) {
        // For "[1]" read into two fields where the second is required, the message says length 1
        // and 2 elements. Fields that are not required are simply not touched.
        if (table[i].is_required) {
            return fail("invalid length " + std::to_string(index) + ", expected struct " +
                        std::string(name) + " with " + std::to_string(field_count) +
                        (field_count == 1 ? " element" : " elements"));
        }
    }
    return true;
}

// ---------------------------------------------------------- typed values

std::string Reader::describe_number(const Number& n) const {
    switch (n.kind) {
    case Number::Kind::Unsigned:
        return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed:
        return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
        // Messages never show an exponent: 1e20 reads "100000000000000000000.0".
        return "floating point `" + display_f64_with_point(n.f) + "`";
    }
    return {};
}

bool Reader::integer_out_of_range(const Number& n, std::string_view expected) {
    return fail("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

// Parses the value it found in order to name it: 12 where a boolean is due gives "invalid type:
// integer `12`, expected a boolean". If that value is itself malformed, its syntax error is
// reported instead. Arrays and objects are named from their bracket alone and not read.
bool Reader::fail_invalid_type(std::string_view expected) {
    if (!ok()) {
        return false;
    }
    skip_ws();
    if (at_end()) {
        return fail_eof_peek("EOF while parsing a value");
    }
    std::string unexpected;
    switch (cur()) {
    case 'n':
        ++pos_;
        if (!parse_literal("ull")) {
            return false;
        }
        unexpected = "null";
        break;
    case 't':
        ++pos_;
        if (!parse_literal("rue")) {
            return false;
        }
        unexpected = "boolean `true`";
        break;
    case 'f':
        ++pos_;
        if (!parse_literal("alse")) {
            return false;
        }
        unexpected = "boolean `false`";
        break;
    case '"':
        if (!parse_string(scratch_)) {
            return false;
        }
        unexpected = "string " + core::debug_string(scratch_);
        break;
    case '[':
        unexpected = "sequence";
        break;
    case '{':
        unexpected = "map";
        break;
    default:
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) {
            Number n;
            if (!parse_number(n)) {
                return false;
            }
            unexpected = describe_number(n);
            break;
        }
        return fail_syntax_peek("expected value");
    }
    return fail("invalid type: " + unexpected + ", expected " + std::string(expected));
}

// `out` is written only once the whole word has matched, so a default placed there by the caller
// survives a failure.
bool Reader::read(bool& out) {
    if (!ok()) {
        return false;
    }
    const Next next = peek();
    if (next == Next::End) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (next == Next::Bool) {
        const bool value = cur() == 't';
        ++pos_;
        if (!parse_literal(value ? "rue" : "alse")) {
            return false;
        }
        out = value;
        return true;
    }
    return fail_invalid_type("a boolean");
}

bool Reader::read(double& out) {
    if (!ok()) {
        return false;
    }
    const Next next = peek();
    if (next == Next::End) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (next != Next::Number) {
        return fail_invalid_type("f64");
    }
    Number n;
    if (!parse_number(n)) {
        return false;
    }
    switch (n.kind) {
    // Integers are accepted where a float is due, so 3 and 3.0 read the same. Beyond 2^53 the
    // conversion may round.
    case Number::Kind::Unsigned:
        out = static_cast<double>(n.u);
        break;
    case Number::Kind::Signed:
        out = static_cast<double>(n.i);
        break;
    case Number::Kind::Float:
        out = n.f;
        break;
    }
    return true;
}

bool Reader::read(float& out) {
    if (!ok()) {
        return false;
    }
    const Next next = peek();
    if (next == Next::End) {
        return fail_eof_peek("EOF while parsing a value");
    }
    // The kind is tested here, although the read of the double tests it again, so that the message
    // names f32 and not f64.
    if (next != Next::Number) {
        return fail_invalid_type("f32");
    }
    double wide = 0.0;
    if (!read(wide)) {
        return false;
    }
    // Narrowing a double beyond the f32 range gives infinity, as the files'
    // writers would have produced for such a value.
    out = static_cast<float>(wide);
    return true;
}

bool Reader::read(std::string& out) {
    if (!ok()) {
        return false;
    }
    const Next next = peek();
    if (next == Next::End) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (next != Next::String) {
        return fail_invalid_type("a string");
    }
    return parse_string(out);
}

// Gives the number in one of two places: `negative` tells whether `i` or `u` holds it, and the
// other is left as it was. No range narrower than 64 bits is checked here.
bool Reader::read_integer(std::uint64_t& u, std::int64_t& i, bool& negative,
                          std::string_view expected) {
    if (!ok()) {
        return false;
    }
    const Next next = peek();
    if (next == Next::End) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (next != Next::Number) {
        return fail_invalid_type(expected);
    }
    Number n;
    if (!parse_number(n)) {
        return false;
    }
    switch (n.kind) {
    case Number::Kind::Unsigned:
        u = n.u;
        negative = false;
        return true;
    case Number::Kind::Signed:
        i = n.i;
        negative = true;
        return true;
    case Number::Kind::Float:
        break;
    }
    // Reached by anything that parsed as a float. That covers 1.0 and 1e3, although they are
    // whole, as well as integers outside the 64-bit ranges and -0.
    return fail("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
}

bool Reader::read(std::uint64_t& out) {
    // The explicit template argument is needed: a plain `read(out)` would choose this overload
    // again and call itself without end.
    return read<std::uint64_t>(out);
}

bool Reader::read(std::int64_t& out) {
    return read<std::int64_t>(out);
}

bool Reader::read_null(std::string_view expected) {
    if (!ok()) {
        return false;
    }
    const Next next = peek();
    if (next == Next::End) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (next != Next::Null) {
        return fail_invalid_type(expected);
    }
    ++pos_;
    return parse_literal("ull");
}

// Steps over one value of any kind with the same parsers that reading uses, so a skipped value
// must be as well formed as a read one. Strings go through `scratch_`, which overwrites a key that
// still points there. Nesting counts against the depth limit.
bool Reader::skip() {
    if (!ok()) {
        return false;
    }
    skip_ws();
    if (at_end()) {
        return fail_eof_peek("EOF while parsing a value");
    }
    switch (cur()) {
    case 'n':
        ++pos_;
        return parse_literal("ull");
    case 't':
        ++pos_;
        return parse_literal("rue");
    case 'f':
        ++pos_;
        return parse_literal("alse");
    case '"':
        return parse_string(scratch_);
    case '[': {
        if (!enter()) {
            return false;
        }
        ++pos_;
        return elements([this]() { return skip(); });
    }
    case '{': {
        if (!enter()) {
            return false;
        }
        ++pos_;
        return members([this](std::string_view) { return expect_colon() && skip(); });
    }
    default:
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) {
            Number n;
            return parse_number(n);
        }
        return fail_syntax_peek("expected value");
    }
}

// Builds the tree by recursion, after clearing what `out` held. On failure the part read so far
// stays in `out`, so its content counts only when the result is true.
bool Reader::read(Value& out) {
    if (!ok()) {
        return false;
    }
    out = Value{};
    skip_ws();
    if (at_end()) {
        return fail_eof_peek("EOF while parsing a value");
    }
    switch (cur()) {
    case 'n':
        ++pos_;
        out.kind = Value::Kind::Null;
        return parse_literal("ull");
    case 't':
    case 'f':
        out.kind = Value::Kind::Bool;
        return read(out.boolean);
    case '"':
        out.kind = Value::Kind::String;
        return parse_string(out.string);
    case '[': {
        if (!enter()) {
            return false;
        }
        ++pos_;
        out.kind = Value::Kind::Array;
        return elements([this, &out]() {
            // The element is appended first and then read in place, which spares moving a finished
            // subtree. The reference stays good, because nothing is added to this array until that
            // read returns.
            out.array.emplace_back();
            return read(out.array.back());
        });
    }
    case '{': {
        if (!enter()) {
            return false;
        }
        ++pos_;
        out.kind = Value::Kind::Object;
        return members([this, &out](std::string_view key) {
            // The key is copied before the value is read, since it may point into `scratch_`,
            // which a string inside the value can overwrite. Members are appended as they come:
            // the text's order is kept, and so are repeated keys.
            out.object.emplace_back(std::string(key), Value{});
            return expect_colon() && read(out.object.back().second);
        });
    }
    default:
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) {
            Number n;
            if (!parse_number(n)) {
                return false;
            }
            switch (n.kind) {
            case Number::Kind::Unsigned:
                out.kind = Value::Kind::Unsigned;
                out.unsigned_value = n.u;
                break;
            case Number::Kind::Signed:
                out.kind = Value::Kind::Signed;
                out.signed_value = n.i;
                break;
            case Number::Kind::Float:
                out.kind = Value::Kind::Float;
                out.float_value = n.f;
                break;
            }
            return true;
        }
        return fail_syntax_peek("expected value");
    }
}

// Accepts a name either as a string or as the only member of an object whose value is null, and
// gives its position in `names`. `index` is set as soon as the name matches, so in the object form
// it may have changed although the call then fails.
bool Reader::enumeration(std::span<const std::string_view> names, std::string_view type_name,
                         std::size_t& index) {
    if (!ok()) {
        return false;
    }
    const auto unknown = [&](std::string_view got) {
        std::string expected;
        // The wording follows the number of names: one is quoted alone, two are joined by "or",
        // and three or more read "one of `a`, `b`, `c`".
        if (names.empty()) {
            expected = "there are no variants";
        } else if (names.size() == 1) {
            expected = "`" + std::string(names[0]) + "`";
        } else if (names.size() == 2) {
            expected = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
        } else {
            expected = "one of ";
            for (std::size_t k = 0; k < names.size(); ++k) {
                expected += (k == 0 ? "`" : ", `") + std::string(names[k]) + "`";
            }
        }
        return fail("unknown variant `" + std::string(got) + "`, expected " + expected);
    };
    const auto find = [&](std::string_view got) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k] == got) {
                index = k;
                return true;
            }
        }
        return unknown(got);
    };
    const Next next = peek();
    if (next == Next::End) {
        return fail_eof_peek("EOF while parsing a value");
    }
    if (next == Next::String) {
        if (!parse_string(scratch_)) {
            return false;
        }
        return find(scratch_);
    }
    if (next != Next::Object) {
        return fail_invalid_type("enum " + std::string(type_name));
    }
    // The one-member object form: {"name": null}.
    if (!enter()) {
        return false;
    }
    ++pos_;
    skip_ws();
    if (at_end()) {
        leave();
        return fail_eof_peek("EOF while parsing a value");
    }
    if (cur() != '"') {
        leave();
        return fail_invalid_type("variant identifier");
    }
    // The order matters: the name is looked up while `scratch_` still holds it, and an unknown
    // name is reported before anything that is wrong after it. Whichever step fails has recorded
    // its own error, so only the depth is left to restore.
    if (!parse_string(scratch_) || !find(scratch_) || !expect_colon() || !read_null("unit")) {
        leave();
        return false;
    }
    skip_ws();
    leave();
    if (at_end()) {
        return fail_at(pos_, "EOF while parsing an object", ReadError::Kind::Eof);
    }
    // A comma is refused here like any other byte, so an object with a second member does not pass
    // as a variant.
    if (cur() != '}') {
        return fail("expected value", ReadError::Kind::Syntax);
    }
    ++pos_;
    return true;
}

// To be called after the value has been read. The read methods stop right behind their value, so
// without this "1 2" would be accepted as 1.
bool Reader::finish() {
    if (!ok()) {
        return false;
    }
    skip_ws();
    if (!at_end()) {
        return fail_syntax_peek("trailing characters");
    }
    return true;
}

bool read_json(Reader& r, Value& out) {
    return r.read(out);
}

// Writes each kind so that it reads back as the same one: integers digit for digit, and floats
// with a point or an exponent. The exception is a float that is not finite, which turns into null.
// Members are written in stored order, repeated keys included.
void write_json(Writer& w, const Value& v) {
    switch (v.kind) {
    case Value::Kind::Null:
        w.null();
        break;
    case Value::Kind::Bool:
        w.boolean(v.boolean);
        break;
    case Value::Kind::Unsigned:
        w.integer(v.unsigned_value);
        break;
    case Value::Kind::Signed:
        w.integer(v.signed_value);
        break;
    case Value::Kind::Float:
        w.number(v.float_value);
        break;
    case Value::Kind::String:
        w.string(v.string);
        break;
    case Value::Kind::Array:
        w.begin_array();
        for (const Value& element : v.array) {
            write_json(w, element);
        }
        w.end_array();
        break;
    case Value::Kind::Object:
        w.begin_object();
        for (const auto& [k, element] : v.object) {
            w.key(k);
            write_json(w, element);
        }
        w.end_object();
        break;
    }
}

} // namespace tavelark::core::json
