#pragma once

// The JSON reader and writer of every file format of the system.
//
// Record readers and writers are written field by field, so that each one
// reads like the table of its format: keys in declaration order, which keys
// are required, which are left out when empty.
//
// Writing a record: give the type a `write_json(json::Writer&, const T&)`
// in its own namespace (found by argument-dependent lookup).
//
//     void write_json(json::Writer& w, const ChartNote& note) {
//         w.begin_object();
//         w.field("time", note.time);            // f64: 2.0, 1e-7, null if not finite
//         w.field("lane", note.lane);            // integers in decimal
//         if (note.len != 0.0) w.field("len", note.len);
//         if (note.hopo) w.field("hopo", true);
//         w.end_object();
//     }
//     std::string pretty = json::to_pretty(note);   // two-space indent, ": "
//     std::string compact = json::to_compact(note); // no whitespace at all
//
// Reading a record: give the type a `read_json(json::Reader&, T&)` that
// declares its fields, in declaration order, inside `Reader::record`:
//
//     bool read_json(json::Reader& r, ChartNote& note) {
//         return r.record("ChartNote", [&](json::Fields& f) {
//             f.required("time", note.time);
//             f.required("lane", note.lane);
//             f.optional("len", note.len);       // missing: keeps its default
//             f.optional("hopo", note.hopo);
//         });
//     }
//     std::expected<ChartNote, json::ReadError> note = json::parse<ChartNote>(text);
//     if (!note) std::cerr << note.error().message(); // "missing field `lane` at line 1 column 12"
//
// What `record` does for you: keys in any order; unknown keys skipped with
// their whole value at every level; a known key given twice is refused
// ("duplicate field `time`"); a missing required key is refused ("missing
// field `time`", checked in declaration order); the array form of the
// record (`[1.5, 2]`: values in declaration order, later ones defaulted) is
// accepted; anything else is "invalid type: ..., expected struct ChartNote".
//
// Values are read by type: `bool`, every integer type (strict widths: 300
// in a u8 is "invalid value: integer `300`, expected u8", 5.0 is "invalid
// type: floating point `5.0`, expected u8"), `double`/`float` (any number),
// `std::string`, `std::vector<T>`, `std::map<std::string, T>`,
// `std::optional<T>` (null or missing means absent; only optional values
// accept null), `Value` (any JSON), and any type with a `read_json`.
// Custom shapes use `Reader::peek`, `Reader::array`, `Reader::object`,
// `Fields::required_with` and the error helpers of `Reader`.
//
// Every problem stops the reading; `ReadError::message()` gives its text
// followed by " at line L column C" (columns count bytes on the line).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavelark::core::json {

// ---------------------------------------------------------------- numbers

/// A 64-bit float in the files' form: shortest digits that read back to the
/// same value, plain notation when the decimal exponent E of the first
/// significant digit is in -5..15 (with ".0" when whole: 120.0, 0.00001,
/// 1000000000000000.0), else exponent notation (1e-6, 1.5e-7, 1e16,
/// 1.2345e20). -0 is "-0.0"; a non-finite value is "null".
[[nodiscard]] std::string format_f64(double value);

/// The same for a 32-bit float, with the shortest digits of its own width
/// (0.85f is "0.85").
[[nodiscard]] std::string format_f32(float value);

// ----------------------------------------------------------------- values

/// Any JSON value, for formats that keep what they do not understand.
/// Objects keep their members in file order (a repeated key is kept twice).
struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0; ///< Kind::Unsigned: a non-negative integer
    std::int64_t signed_value = 0;    ///< Kind::Signed: a negative integer
    double float_value = 0.0;         ///< Kind::Float (also -0 and huge integers)
    std::string string;
    std::vector<Value> array;
    std::vector<std::pair<std::string, Value>> object;

    /// The first member named `key` of an object; null when absent.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    /// Any number as a double.
    [[nodiscard]] double as_f64() const noexcept;
};

// ----------------------------------------------------------------- writer

enum class Style : std::uint8_t {
    Pretty,  ///< two-space indentation, ": " after keys, {} and [] when empty
    Compact, ///< no whitespace at all
};

/// Streams one JSON text. Calls must nest properly (`key` only directly
/// inside an object, before each member's value); the writer does not check.
class Writer {
public:
    explicit Writer(Style style = Style::Pretty) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    /// The key of the next member of the current object.
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void string(std::string_view text);
    void number(double value);    ///< `format_f64`
    void number_f32(float value); ///< `format_f32`
    void integer(std::uint64_t value);
    void integer(std::int64_t value);

    /// Writes any value that `write_value` knows (see below).
    template <class T> void value(const T& v);
    /// `key(name)` then `value(v)`.
    template <class T> void field(std::string_view name, const T& v) {
        key(name);
        value(v);
    }
    /// Writes the member only when `v` holds a value.
    template <class T> void field_if(std::string_view name, const std::optional<T>& v) {
        if (v) {
            field(name, *v);
        }
    }

    /// Makes room for `bytes` of text in all, so that a long text is not
    /// copied as it grows.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    [[nodiscard]] const std::string& text() const noexcept { return out_; }
    [[nodiscard]] std::string take() noexcept { return std::move(out_); }
    /// Forgets the text written so far, once it has been handed on; the
    /// writer goes on where it was, so a long text can leave in pieces.
    void clear_text() noexcept { out_.clear(); }

private:
    void before_value();
    void newline_indent();
    void write_string(std::string_view text);
    /// The length of the leading part of `text` that is written as it is.
    [[nodiscard]] static std::size_t plain_length(std::string_view text) noexcept;

    struct Frame {
        bool is_object = false;
        std::size_t count = 0;
    };
    std::string out_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
    Style style_;
};

/// Writes `v` by its type: bool, integers, double, float, strings,
/// std::optional (null when empty), std::vector (array),
/// std::map<std::string, T> (object in key order), Value, or a type with a
/// `write_json(Writer&, const T&)` found by argument-dependent lookup.
template <class T> void write_value(Writer& w, const T& v);

/// The whole pretty text of `v` (no final newline).
template <class T> [[nodiscard]] std::string to_pretty(const T& v) {
    Writer w(Style::Pretty);
    write_value(w, v);
    return w.take();
}

/// The whole compact text of `v`.
template <class T> [[nodiscard]] std::string to_compact(const T& v) {
    Writer w(Style::Compact);
    write_value(w, v);
    return w.take();
}

// ----------------------------------------------------------------- reader

/// The first problem a reading met.
struct ReadError {
    enum class Kind : std::uint8_t {
        Syntax, ///< not JSON at all ("expected value", "trailing characters", ...)
        Eof,    ///< the text ended inside a value
        Data,   ///< JSON of the wrong shape ("missing field `x`", "invalid type: ...")
    };
    Kind kind = Kind::Syntax;
    std::string what;       ///< the problem without its position
    std::size_t line = 0;   ///< 1-based
    std::size_t column = 0; ///< bytes consumed on that line

    /// "{what} at line {line} column {column}".
    [[nodiscard]] std::string message() const;
};

/// What the next value is, judged from its first character.
enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid, End };

class Fields;

/// Pulls values out of one JSON text. Every read returns false once a
/// problem was met; `error()` then tells the first problem.
class Reader {
public:
    /// Objects and arrays may nest 127 deep; one more is refused with
    /// "recursion limit exceeded".
    static constexpr int max_depth = 127;

    /// Reads `text`, which must outlive the reader.
    explicit Reader(std::string_view text) : text_(text) {}
    explicit Reader(std::string&& text) = delete;

    [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
    [[nodiscard]] const ReadError& error() const { return *error_; }

    /// The kind of the next value (after skipping whitespace).
    [[nodiscard]] Next peek();

    bool read(bool& out);
    bool read(double& out);
    bool read(float& out);
    bool read(std::string& out);
    bool read(std::uint64_t& out);
    bool read(std::int64_t& out);
    /// Any integer type, refused outside its width.
    template <std::integral T>
    requires(!std::same_as<T, bool>) bool read(T& out);
    /// Reads null; false (with a type error naming `expected`) otherwise.
    bool read_null(std::string_view expected);
    bool read(Value& out);
    /// Skips one value of any kind, checking its syntax.
    bool skip();

    /// A record: object (or array form) whose fields `declare` lists in
    /// declaration order. `name` is the record's name in messages
    /// ("ChartNote" gives "struct ChartNote").
    template <class Declare> bool record(std::string_view name, Declare&& declare);

    /// An array; `element(Reader&)` reads each element and returns false on
    /// failure. `expected` names the wanted value in a type error
    /// ("a sequence").
    template <class Element> bool array(std::string_view expected, Element&& element);

    /// An object; `member(std::string_view key)` reads (or `skip`s) the
    /// member's value and returns false on failure. Repeated keys are passed
    /// on as they come. `expected` names the wanted value in a type error.
    template <class Member> bool object(std::string_view expected, Member&& member);

    /// An enumeration written as one of `names`, or as an object with one
    /// member named so whose value is null (`{"hard": null}`). Sets `index`.
    /// Unknown names give "unknown variant `x`, expected one of `a`, `b`".
    bool enumeration(std::span<const std::string_view> names, std::string_view type_name,
                     std::size_t& index);

    /// Ends the reading: only whitespace may follow the top value
    /// ("trailing characters").
    bool finish();

    /// Refuses the next value with "invalid type: {its description},
    /// expected {expected}", consuming it when it is a scalar.
    bool fail_invalid_type(std::string_view expected);
    /// Refuses with a message of the caller's own, at the current position.
    bool fail(std::string what, ReadError::Kind kind = ReadError::Kind::Data);

private:
    friend class Fields;

    struct Number {
        enum class Kind : std::uint8_t { Unsigned, Signed, Float };
        Kind kind = Kind::Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };

    bool fail_at(std::size_t pos, std::string what, ReadError::Kind kind);
    bool fail_syntax_peek(std::string what); // position just past the next byte
    bool fail_eof_peek(std::string what);
    void skip_ws() noexcept;
    bool at_end() const noexcept { return pos_ >= text_.size(); }
    char cur() const noexcept { return text_[pos_]; }

    bool parse_number(Number& out);
    bool parse_string(std::string& out);       // at the opening quote
    bool parse_key(std::string_view& key);     // at the opening quote; view valid until next read
    bool parse_literal(std::string_view rest); // after its first letter
    bool expect_colon();
    bool enter(); // at '[' or '{': counts depth, refuses nesting beyond the limit
    void leave() noexcept { ++remaining_depth_; }
    bool read_integer(std::uint64_t& u, std::int64_t& i, bool& negative, std::string_view expected);
    std::string describe_number(const Number& n) const;
    bool integer_out_of_range(const Number& n, std::string_view expected);

    // Containers: these walk the punctuation; callbacks read the values.
    bool begin_container(char open, std::string_view expected, bool& is_open_ok);
    template <class Member> bool members(Member&& member);     // after '{'
    template <class Element> bool elements(Element&& element); // after '['
    bool next_member(bool& first, bool& more, std::string_view& key);
    bool next_element(bool& first, bool& more);
    // The two forms of a record, after its opening bracket.
    bool record_members(Fields& fields);
    bool record_elements(Fields& fields, std::string_view name);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = max_depth + 1;
    std::optional<ReadError> error_;
    std::string scratch_;
};

/// The field list of one record, filled by the `declare` callback of
/// `Reader::record`. Declare every field, in declaration order, each time.
/// The callback runs once as the record begins (and again for each value a
/// `*_with` field reads), so the destinations it names are taken then.
class Fields {
public:
    /// A key the record refuses to be without ("missing field `key`").
    template <class T> void required(std::string_view key, T& dest) {
        add(key, true, &read_into<T>, &dest);
    }
    /// A key that may be missing: `dest` then keeps its value, so initialise
    /// it with the default. Null is accepted only when `T` is std::optional.
    template <class T> void optional(std::string_view key, T& dest) {
        add(key, false, &read_into<T>, &dest);
    }
    /// A required key read by `read(Reader&) -> bool`.
    template <class Read> void required_with(std::string_view key, Read&& read) {
        add_with(key, true, read);
    }
    /// An optional key read by `read(Reader&) -> bool`.
    template <class Read> void optional_with(std::string_view key, Read&& read) {
        add_with(key, false, read);
    }

    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;

private:
    friend class Reader;

    // The declarations are listed once per record (Collect); each key is then
    // looked up in that list. A field read by a callback of the record's own
    // is read by running the declarations again (Call), since the callback
    // does not outlive the declaring pass.
    enum class Mode : std::uint8_t { Collect, Call };
    using ReadFn = bool (*)(Reader&, void*);
    using DeclareFn = void (*)(void*, Fields&);
    struct Field {
        const char* name;
        std::size_t name_size;
        std::uint64_t tag; // `tag_of` the name: most other keys differ in it
        ReadFn read;       // null: read in a Call pass
        void* dest;
        bool is_required;
    };
    // Above every record of the files; a longer list moves to the heap.
    static constexpr std::size_t inline_capacity = 32;
    // Keys are found through `slots_` while it is at most three quarters
    // full; in longer records by going through the list.
    static constexpr std::size_t hashed_capacity = 48;
    static constexpr std::size_t not_found = static_cast<std::size_t>(-1);

    template <class Declare>
    Fields(Reader& reader, Declare& declare)
        : reader_(reader), declare_(&declare),
          redeclare_([](void* d, Fields& f) { (*static_cast<Declare*>(d))(f); }) {}

    // A key's length with its first and last byte, compared before the bytes.
    static std::uint64_t tag_of(const char* name, std::size_t size) noexcept {
        if (size == 0) {
            return 0;
        }
        return size ^ (std::uint64_t{static_cast<unsigned char>(name[0])} << 48) ^
               (std::uint64_t{static_cast<unsigned char>(name[size - 1])} << 56);
    }
    template <class T> static bool read_into(Reader& r, void* dest) {
        return read_value(r, *static_cast<T*>(dest));
    }

    void add(std::string_view name, bool is_required, ReadFn read, void* dest) {
        ++ordinal_;
        if (mode_ == Mode::Collect) {
            push({name.data(), name.size(), tag_of(name.data(), name.size()), read, dest,
                  is_required});
        }
    }
    template <class Read> void add_with(std::string_view name, bool is_required, Read& read) {
        const std::size_t ordinal = ordinal_++;
        if (mode_ == Mode::Collect) {
            push({name.data(), name.size(), tag_of(name.data(), name.size()), nullptr, nullptr,
                  is_required});
        } else if (ordinal == target_ && !read(reader_)) {
            failed_ = true;
        }
    }
    void push(const Field& field) {
        if (count_ < hashed_capacity) {
            // Linear probing keeps a repeated name behind its first
            // declaration, so a lookup still finds the first one.
            std::size_t slot = slot_of(field.tag);
            while (slots_[slot] != 0) {
                slot = (slot + 1) % slots_.size();
            }
            slots_[slot] = static_cast<std::uint8_t>(count_ + 1);
        }
        if (count_ < inline_capacity) {
            inline_[count_++] = field;
        } else {
            push_beyond_inline(field);
        }
    }
    static std::size_t slot_of(std::uint64_t tag) noexcept {
        return static_cast<std::size_t>((tag * 0x9E3779B97F4A7C15u) >> 58); // 0..63
    }
    void push_beyond_inline(const Field& field);
    [[nodiscard]] const Field* table() const noexcept {
        return more_.empty() ? inline_ : more_.data();
    }
    [[nodiscard]] std::string_view name_of(std::size_t index) const noexcept {
        return {table()[index].name, table()[index].name_size};
    }
    /// The first declaration named `key`, or `not_found`.
    [[nodiscard]] std::size_t find(std::string_view key) const noexcept;
    /// Reads the value of declaration `index` at the reader's position.
    bool read_at(std::size_t index);

    Reader& reader_;
    void* declare_;
    DeclareFn redeclare_;
    Mode mode_ = Mode::Collect;
    std::size_t ordinal_ = 0; // declarations seen in this pass
    std::size_t target_ = 0;  // Call: the declaration to read
    std::size_t count_ = 0;   // declarations listed
    bool failed_ = false;
    std::array<std::uint8_t, 64> slots_{}; // 1 + index of a declaration by its tag; 0: free
    Field inline_[inline_capacity];        // filled up to count_, left uninitialised beyond
    std::vector<Field> more_;              // the whole list once it outgrows inline_
};

/// Reads the value `out` by its type (see the notes at the top).
template <class T> bool read_value(Reader& r, T& out);

/// Reads one whole text as a `T`: the value, then nothing but whitespace.
template <class T> [[nodiscard]] std::expected<T, ReadError> parse(std::string_view text) {
    Reader r(text);
    T value{};
    if (!read_value(r, value) || !r.finish()) {
        return std::unexpected(r.error());
    }
    return value;
}

/// `read_json` for a `Value` and `write_json` for a `Value`, so that
/// Value works with `parse`, `to_pretty` and `to_compact`.
bool read_json(Reader& r, Value& out);
void write_json(Writer& w, const Value& v);

// ================================================================ details

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <std::integral T> constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) {
            return "i8";
        } else if constexpr (sizeof(T) == 2) {
            return "i16";
        } else if constexpr (sizeof(T) == 4) {
            return "i32";
        } else {
            return "i64";
        }
    } else {
        if constexpr (sizeof(T) == 1) {
            return "u8";
        } else if constexpr (sizeof(T) == 2) {
            return "u16";
        } else if constexpr (sizeof(T) == 4) {
            return "u32";
        } else {
            return "u64";
        }
    }
}
} // namespace detail

template <class T> void write_value(Writer& w, const T& v) {
    if constexpr (std::same_as<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::integral<T>) {
        if constexpr (std::is_signed_v<T>) {
            w.integer(static_cast<std::int64_t>(v));
        } else {
            w.integer(static_cast<std::uint64_t>(v));
        }
    } else if constexpr (std::same_as<T, double>) {
        w.number(v);
    } else if constexpr (std::same_as<T, float>) {
        w.number_f32(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(std::string_view(v));
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) {
            write_value(w, *v);
        } else {
            w.null();
        }
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& element : v) {
            write_value(w, element);
        }
        w.end_array();
    } else if constexpr (detail::is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, element] : v) {
            w.key(k);
            write_value(w, element);
        }
        w.end_object();
    } else {
        write_json(w, v);
    }
}

template <class T> void Writer::value(const T& v) {
    write_value(*this, v);
}

template <std::integral T>
requires(!std::same_as<T, bool>) bool Reader::read(T& out) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    bool negative = false;
    constexpr std::string_view name = detail::integer_name<T>();
    if (!read_integer(u, i, negative, name)) {
        return false;
    }
    if (negative) {
        if constexpr (std::is_signed_v<T>) {
            if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                out = static_cast<T>(i);
                return true;
            }
        }
        Number n;
        n.kind = Number::Kind::Signed;
        n.i = i;
        return integer_out_of_range(n, name);
    }
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(u);
        return true;
    }
    Number n;
    n.u = u;
    return integer_out_of_range(n, name);
}

template <class Member> bool Reader::object(std::string_view expected, Member&& member) {
    bool open = false;
    if (!begin_container('{', expected, open)) {
        return false;
    }
    return members([&](std::string_view key) { return expect_colon() && member(key); });
}

template <class Element> bool Reader::array(std::string_view expected, Element&& element) {
    bool open = false;
    if (!begin_container('[', expected, open)) {
        return false;
    }
    return elements([&]() { return element(*this); });
}

template <class Member> bool Reader::members(Member&& member) {
    bool first = true;
    while (true) {
        bool more = false;
        std::string_view key;
        if (!next_member(first, more, key)) {
            leave();
            return false;
        }
        if (!more) {
            leave();
            return true;
        }
        if (!member(key)) {
            leave();
            return false;
        }
    }
}

template <class Element> bool Reader::elements(Element&& element) {
    bool first = true;
    while (true) {
        bool more = false;
        if (!next_element(first, more)) {
            leave();
            return false;
        }
        if (!more) {
            leave();
            return true;
        }
        if (!element()) {
            leave();
            return false;
        }
    }
}

template <class Declare> bool Reader::record(std::string_view name, Declare&& declare) {
    if (!ok()) {
        return false;
    }
    const Next next = peek();
    if (next != Next::Object && next != Next::Array) {
        return fail_invalid_type("struct " + std::string(name));
    }
    if (!enter()) {
        return false;
    }
    ++pos_;
    Fields fields(*this, declare);
    declare(fields);
    return next == Next::Object ? record_members(fields) : record_elements(fields, name);
}

template <class T> bool read_value(Reader& r, T& out) {
    if constexpr (std::same_as<T, bool> || std::integral<T> || std::same_as<T, double> ||
                  std::same_as<T, float> || std::same_as<T, std::string>) {
        return r.read(out);
    } else if constexpr (detail::is_optional<T>::value) {
        if (r.peek() == Next::Null) {
            out.reset();
            return r.read_null("null");
        }
        out.emplace();
        return read_value(r, *out);
    } else if constexpr (detail::is_vector<T>::value) {
        out.clear();
        return r.array("a sequence", [&out](Reader& reader) {
            out.emplace_back();
            return read_value(reader, out.back());
        });
    } else if constexpr (detail::is_string_map<T>::value) {
        out.clear();
        return r.object("a map", [&out, &r](std::string_view key_view) {
            std::string key(key_view); // the view does not outlive the next read
            typename T::mapped_type element{};
            if (!read_value(r, element)) {
                return false;
            }
            out.insert_or_assign(std::move(key), std::move(element));
            return true;
        });
    } else {
        return read_json(r, out);
    }
}

} // namespace tavelark::core::json
