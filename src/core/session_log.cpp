/*
 * Turns the text of one session log into a Session. parse_session cuts the text into lines with a
 * moving offset, reads the first as the header, whose keys read_json lists, and hands each later
 * line to note_line. That function parses the line as a generic JSON value and tries one variant
 * after another with the get_ helpers, which look keys up through member. A header that fails
 * discards the whole log, while a note line that fails costs only itself.
 */
#include "core/session_log.hpp"

#include "core/json.hpp"

#include <cstddef>
#include <limits>

namespace tavelark::core {

// Keep these calls in the order of SessionHeader's members: the header may also come as an array,
// whose values are told apart by position alone.
bool read_json(json::Reader& r, SessionHeader& header) {
    return r.record("SessionHeader", [&](json::Fields& f) {
        f.required("schema", header.schema);
        f.required("title", header.title);
        f.required("artist", header.artist);
        f.required("difficulty", header.difficulty);
        f.required("chart_hash", header.chart_hash);
        f.required("generator", header.generator);
        f.required("started_ms", header.started_ms);
        f.required("player", header.player);
        f.required("autopilot", header.autopilot);
        f.required("notes_total", header.notes_total);
    });
}

namespace {

using Kind = json::Value::Kind;

// The one member named `key`: absent, present once, or given twice (which
// no variant accepts).
struct Member {
    // Points into the object searched, so it must not outlive that json::Value.
    const json::Value* value = nullptr;
    bool repeated = false;
};

Member member(const json::Value& object, std::string_view key) {
    Member found;
    for (const auto& [name, value] : object.object) {
        if (name == key) {
            // Must run before value is overwritten: for {"i":1,"i":2} the second match finds value
            // already set and marks the repeat. The loop therefore has no early exit.
            found.repeated = found.value != nullptr;
            found.value = &value;
        }
    }
    return found;
}

// Readers of one member's value; each is false when the key is missing,
// repeated or of the wrong kind or range.
bool get_unsigned(const json::Value& object, std::string_view key, std::uint64_t max,
                  std::uint64_t& out) {
    const Member m = member(object, key);
    if (m.value == nullptr || m.repeated || m.value->kind != Kind::Unsigned ||
        m.value->unsigned_value > max) {
        return false;
    }
    // Written only on success, so a failed attempt leaves out as it was.
    out = m.value->unsigned_value;
    return true;
}

bool get_string(const json::Value& object, std::string_view key, std::string& out) {
    const Member m = member(object, key);
    if (m.value == nullptr || m.repeated || m.value->kind != Kind::String) {
        return false;
    }
    out = m.value->string;
    return true;
}

bool get_bool(const json::Value& object, std::string_view key, bool& out) {
    const Member m = member(object, key);
    if (m.value == nullptr || m.repeated || m.value->kind != Kind::Bool) {
        return false;
    }
    out = m.value->boolean;
    return true;
}

// An offset written without a fraction, such as 12 or -3, is of an integer kind, so all three
// numeric kinds are taken.
bool get_number(const json::Value& object, std::string_view key, double& out) {
    const Member m = member(object, key);
    if (m.value == nullptr || m.repeated ||
        (m.value->kind != Kind::Unsigned && m.value->kind != Kind::Signed &&
         m.value->kind != Kind::Float)) {
        return false;
    }
    out = m.value->as_f64();
    return true;
}

constexpr std::uint64_t any_u64 = std::numeric_limits<std::uint64_t>::max();

std::optional<NoteLine> note_line(std::string_view line) {
    const auto parsed = json::parse<json::Value>(line);
    if (!parsed || parsed->kind != Kind::Object) {
        return std::nullopt;
    }
    const json::Value& v = *parsed;

    // Hit goes before Miss because Miss asks for a subset of its keys:
    // {"i":3,"j":"good","off_ms":-4.5} would also pass as a Miss. Keys a variant does not ask for
    // are ignored.
    if (NoteLine::Hit hit; get_unsigned(v, "i", any_u64, hit.i) && get_string(v, "j", hit.j) &&
                           get_number(v, "off_ms", hit.off_ms)) {
        return NoteLine{hit};
    }
    if (NoteLine::Miss miss; get_unsigned(v, "i", any_u64, miss.i) && get_string(v, "j", miss.j)) {
        return NoteLine{miss};
    }
    if (NoteLine::Sustain sustain;
        get_unsigned(v, "s", any_u64, sustain.s) && get_bool(v, "done", sustain.done)) {
        return NoteLine{sustain};
    }
    // The limit makes the cast to 32 bits lossless: 4294967295 passes, 4294967296 does not.
    if (std::uint64_t o = 0; get_unsigned(v, "o", std::numeric_limits<std::uint32_t>::max(), o)) {
        // "near" may be missing or null; anything else must be an unsigned integer.
        const Member near = member(v, "near");
        NoteLine::Overstrum overstrum{static_cast<std::uint32_t>(o), std::nullopt};
        if (near.value == nullptr) {
            return NoteLine{overstrum};
        }
        // A repeated "near", or one of another kind such as a string, drops out of this block, and
        // the line is still offered to the variants below.
        if (!near.repeated) {
            if (near.value->kind == Kind::Null) {
                return NoteLine{overstrum};
            }
            if (near.value->kind == Kind::Unsigned) {
                overstrum.near = near.value->unsigned_value;
                return NoteLine{overstrum};
            }
        }
    }
    if (std::uint64_t fun = 0;
        get_unsigned(v, "fun", std::numeric_limits<std::uint8_t>::max(), fun)) {
        return NoteLine{NoteLine::Fun{static_cast<std::uint8_t>(fun)}};
    }
    if (NoteLine::Comment comment; get_string(v, "comment", comment.comment)) {
        return NoteLine{comment};
    }
    if (NoteLine::Versus versus;
        get_string(v, "versus", versus.versus) && get_string(v, "parent", versus.parent)) {
        return NoteLine{versus};
    }
    return std::nullopt;
}

} // namespace

std::optional<Session> parse_session(std::string_view text) {
    // Lines end at "\n"; a "\r" right before it belongs to the line break,
    // while one at the end of an unterminated last line stays (JSON reads it
    // as white space).
    std::size_t pos = 0;
    // Yields views into text, without copying. For "a\r\nb" the feed is at 2, so the first call
    // gives "a" and moves pos to 3, and the second gives "b". Text ending in a line feed adds no
    // empty last line, because pos then equals the size.
    const auto next_line = [&text, &pos]() -> std::optional<std::string_view> {
        if (pos >= text.size()) {
            return std::nullopt;
        }
        const std::size_t feed = text.find('\n', pos);
        if (feed == std::string_view::npos) {
            const std::string_view last = text.substr(pos);
            pos = text.size();
            return last;
        }
        std::string_view line = text.substr(pos, feed - pos);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        pos = feed + 1;
        return line;
    };

    const std::optional<std::string_view> first = next_line();
    if (!first) {
        return std::nullopt;
    }
    auto header = json::parse<SessionHeader>(*first);
    if (!header) {
        return std::nullopt;
    }
    Session session{std::move(*header), {}};
    // Tests for presence, not content: a blank line is an empty view, which is not JSON and is
    // skipped, and reading goes on.
    while (const std::optional<std::string_view> line = next_line()) {
        if (std::optional<NoteLine> note = note_line(*line)) {
            session.notes.push_back(std::move(*note));
        }
    }
    return session;
}

} // namespace tavelark::core
