#include "sync/history.hpp"

#include "core/history.hpp"
#include "core/text.hpp"
#include "sync/value.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <unordered_set>
#include <utility>

namespace tavelark::sync::history {

namespace {

using core::json::Value;

std::uint64_t richness_of_normalized(const Value& value) {
    switch (value.kind) {
    case Value::Kind::Null:
        return 0;
    case Value::Kind::Array: {
        std::uint64_t sum = 0;
        for (const Value& element : value.array) {
            sum += richness_of_normalized(element);
        }
        return sum;
    }
    case Value::Kind::Object: {
        std::uint64_t sum = 0;
        for (const auto& [name, element] : value.object) {
            sum += 1 + richness_of_normalized(element);
        }
        return sum;
    }
    default:
        return 1;
    }
}

// The id a player value takes when `remap` moves it elsewhere.
std::optional<std::uint64_t> moved_id(const Value& player, const Remap& remap) {
    const std::optional<std::uint64_t> id = as_count(player);
    if (!id) {
        return std::nullopt;
    }
    const auto it = remap.find(*id);
    if (it == remap.end() || it->second == *id) {
        return std::nullopt;
    }
    return it->second;
}

// True when the member held an id that `remap` moves elsewhere.
bool remap_player(Value& part, const Remap& remap) {
    Value* player = member(part, "player");
    if (player == nullptr) {
        return false;
    }
    const std::optional<std::uint64_t> id = moved_id(*player, remap);
    if (!id) {
        return false;
    }
    *player = count_value(*id);
    return true;
}

} // namespace

std::optional<Key> key(const Value& value) {
    if (value.kind != Value::Kind::Object) {
        return std::nullopt;
    }
    const Value* started = member(value, "started_ms");
    const Value* title = member(value, "title");
    const Value* artist = member(value, "artist");
    const Value* difficulty = member(value, "difficulty");
    if (started == nullptr || title == nullptr || artist == nullptr || difficulty == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> started_ms = as_count(*started);
    const auto title_text = as_text(*title);
    const auto artist_text = as_text(*artist);
    const auto difficulty_text = as_text(*difficulty);
    if (!started_ms || !title_text || !artist_text || !difficulty_text) {
        return std::nullopt;
    }
    return Key{*started_ms, std::string(*title_text), std::string(*artist_text),
               std::string(*difficulty_text)};
}

std::uint64_t richness(const Value& value) {
    return richness_of_normalized(normalized(value));
}

namespace {

// One non-blank line of a history: its normal form after remapping, and its
// text anew when the remap changed it; no value when it is not JSON.
struct Parsed {
    std::optional<Value> value;
    std::optional<std::string> rewritten;
};

Parsed parse_line(std::string_view raw, const Remap& remap) {
    auto parsed = core::json::parse<Value>(raw);
    if (!parsed) {
        return {};
    }
    Value value = normalized(std::move(*parsed));
    bool changed = false;
    if (value.kind == Value::Kind::Object) {
        changed = remap_player(value, remap);
        Value* co_players = member(value, "co_players");
        if (co_players != nullptr && co_players->kind == Value::Kind::Array) {
            for (Value& part : co_players->array) {
                changed = remap_player(part, remap) || changed;
            }
        }
    }
    Parsed out;
    if (changed) {
        out.rewritten = core::json::to_compact(value);
    }
    out.value = std::move(value);
    return out;
}

Line read_line(std::string_view raw, const Remap& remap) {
    Parsed parsed = parse_line(raw, remap);
    return {parsed.rewritten ? std::move(*parsed.rewritten) : std::string(raw),
            std::move(parsed.value)};
}

} // namespace

namespace {

// What the merge and the count need of a line (its key, its richness, and
// whether the remap rewrites it), read without building the whole value.
// Names are checked in place and only the members the key and the remap look
// at become values. Lines this cannot answer for exactly go the general way.
struct Scan {
    enum class Result : std::uint8_t {
        Answered, ///< `key` and `richness` hold the answer; the line keeps its text
        NotJson,  ///< no JSON object: no key, and the line keeps its text
        General,  ///< a repeated or escaped name, or a player the remap moves
    };
    Result result = Result::NotJson;
    std::optional<Key> key;
    std::uint64_t richness = 0;
};

enum class Walk : std::uint8_t { Done, Failed, General };

// True when `name`, as the reader gave it, lies in the line's own bytes. A
// name with escapes is decoded into the reader's scratch, which the next
// string overwrites.
bool is_in_place(std::string_view name, std::string_view line) {
    return std::less_equal<>{}(line.data(), name.data()) &&
           std::less_equal<>{}(name.data() + name.size(), line.data() + line.size());
}

// The names of the objects being walked, innermost last; each object's own
// from `first` on. Kept from line to line so the walk allocates nothing.
struct Names {
    std::vector<std::string_view> names;

    bool is_repeated(std::size_t first, std::string_view name) const {
        return std::find(names.begin() + static_cast<std::ptrdiff_t>(first), names.end(), name) !=
               names.end();
    }
};

// Walks one value at the reader, summing its richness: a repeated name would
// make the normal form drop members, so it sends the line the general way.
Walk walk_richness(core::json::Reader& r, std::string_view line, Names& names,
                   std::uint64_t& rich) {
    using core::json::Next;
    switch (r.peek()) {
    case Next::Null:
        return r.skip() ? Walk::Done : Walk::Failed;
    case Next::Array: {
        Walk walk = Walk::Done;
        const bool ok = r.array("", [&](core::json::Reader& element) {
            walk = walk_richness(element, line, names, rich);
            return walk == Walk::Done;
        });
        return walk != Walk::Done ? walk : ok ? Walk::Done : Walk::Failed;
    }
    case Next::Object: {
        Walk walk = Walk::Done;
        const std::size_t first = names.names.size();
        const bool ok = r.object("", [&](std::string_view name) {
            if (!is_in_place(name, line) || names.is_repeated(first, name)) {
                walk = Walk::General;
                return false;
            }
            names.names.push_back(name);
            ++rich;
            walk = walk_richness(r, line, names, rich);
            return walk == Walk::Done;
        });
        names.names.resize(first);
        return walk != Walk::Done ? walk : ok ? Walk::Done : Walk::Failed;
    }
    default:
        ++rich;
        return r.skip() ? Walk::Done : Walk::Failed;
    }
}

Scan scan_line(std::string_view raw, const Remap& remap, Names& names) {
    core::json::Reader r(raw);
    Scan out;
    if (r.peek() != core::json::Next::Object) {
        return out; // JSON or not, it has no key and no player to remap
    }
    // The members the key and the remap read, as values.
    enum Slot : std::uint8_t { Started, Title, Artist, Difficulty, Player, CoPlayers, Slots };
    static constexpr std::array<std::string_view, Slots> slot_names = {
        "started_ms", "title", "artist", "difficulty", "player", "co_players"};
    std::array<std::optional<Value>, Slots> slots;
    names.names.clear();
    Walk walk = Walk::Done;
    const bool ok = r.object("", [&](std::string_view name) {
        if (!is_in_place(name, raw) || names.is_repeated(0, name)) {
            walk = Walk::General;
            return false;
        }
        names.names.push_back(name);
        ++out.richness;
        const auto slot = std::ranges::find(slot_names, name);
        if (slot == slot_names.end()) {
            walk = walk_richness(r, raw, names, out.richness);
            return walk == Walk::Done;
        }
        Value value;
        if (!r.read(value)) {
            walk = Walk::Failed;
            return false;
        }
        value = normalized(std::move(value));
        out.richness += richness_of_normalized(value);
        slots[static_cast<std::size_t>(slot - slot_names.begin())] = std::move(value);
        return true;
    });
    if (walk == Walk::General) {
        out.result = Scan::Result::General;
        return out;
    }
    if (!ok || !r.finish()) {
        return out;
    }
    if (slots[Player] && moved_id(*slots[Player], remap)) {
        out.result = Scan::Result::General;
        return out;
    }
    if (slots[CoPlayers] && slots[CoPlayers]->kind == Value::Kind::Array) {
        for (Value& part : slots[CoPlayers]->array) {
            if (remap_player(part, remap)) {
                out.result = Scan::Result::General;
                return out;
            }
        }
    }
    out.result = Scan::Result::Answered;
    if (!slots[Started] || !slots[Title] || !slots[Artist] || !slots[Difficulty]) {
        return out;
    }
    const std::optional<std::uint64_t> started_ms = as_count(*slots[Started]);
    if (!started_ms || slots[Title]->kind != Value::Kind::String ||
        slots[Artist]->kind != Value::Kind::String ||
        slots[Difficulty]->kind != Value::Kind::String) {
        return out;
    }
    out.key = Key{*started_ms, std::move(slots[Title]->string), std::move(slots[Artist]->string),
                  std::move(slots[Difficulty]->string)};
    return out;
}

} // namespace

std::uint64_t line_bound(std::string_view text) noexcept {
    return 1 + static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
}

std::vector<Line> read(std::string_view text, const Remap& remap) {
    std::vector<Line> lines;
    for (const std::string_view raw : core::split_lines(text)) {
        if (!core::is_blank_line(raw)) {
            lines.push_back(read_line(raw, remap));
        }
    }
    return lines;
}

std::uint64_t count(std::string_view text) {
    std::uint64_t keyed = 0;
    Names names;
    for (const std::string_view raw : core::split_lines(text)) {
        const Scan scan = scan_line(raw, {}, names);
        if (scan.result == Scan::Result::General) {
            const auto parsed = core::json::parse<Value>(raw);
            keyed += parsed && key(*parsed) ? 1 : 0;
        } else {
            keyed += scan.key ? 1 : 0;
        }
    }
    return keyed;
}

Merged merge(std::string_view local, const Remap& local_remap, std::string_view remote,
             const Remap& remote_remap) {
    // Texts are views of the two histories, or of `rewritten` for lines a
    // remap changed: no line is copied until the merged text is written.
    struct Kept {
        std::uint64_t richness = 0;
        std::string_view text;
    };
    std::map<Key, Kept> keyed;
    std::deque<std::string> rewritten;
    std::vector<std::string_view> loose;
    std::unordered_set<std::string_view> loose_seen;
    Names names;
    Merged out;

    // Line by line: each value is dropped once its key and richness are
    // known, so neither history is ever held as values.
    const auto take = [&](std::string_view text, const Remap& remap, bool is_remote) {
        for (const std::string_view raw : core::split_lines(text)) {
            if (core::is_blank_line(raw)) {
                continue;
            }
            Scan scan = scan_line(raw, remap, names);
            std::string_view line_text = raw;
            if (scan.result == Scan::Result::General) {
                Parsed line = parse_line(raw, remap);
                if (line.rewritten) {
                    line_text = rewritten.emplace_back(std::move(*line.rewritten));
                }
                if (line.value) {
                    scan.key = key(*line.value);
                    scan.richness = richness_of_normalized(*line.value);
                }
            }
            std::optional<Key>& line_key = scan.key;
            if (!line_key) {
                if (loose_seen.insert(line_text).second) {
                    loose.push_back(line_text);
                }
                continue;
            }
            const std::uint64_t rich = scan.richness;
            const auto it = keyed.find(*line_key);
            if (it == keyed.end()) {
                keyed.emplace(std::move(*line_key), Kept{rich, line_text});
                out.added += is_remote ? 1 : 0;
                continue;
            }
            Kept& kept = it->second;
            if (rich > kept.richness || (rich == kept.richness && line_text < kept.text)) {
                kept = Kept{rich, line_text};
                out.enriched += is_remote ? 1 : 0;
            }
        }
    };
    take(local, local_remap, false);
    take(remote, remote_remap, true);

    std::size_t size = 0;
    for (const auto& [k, kept] : keyed) {
        size += kept.text.size() + 1;
    }
    for (const std::string_view text : loose) {
        size += text.size() + 1;
    }
    out.text.reserve(size);
    for (const auto& [k, kept] : keyed) {
        out.text += kept.text;
        out.text += '\n';
    }
    for (const std::string_view text : loose) {
        out.text += text;
        out.text += '\n';
    }
    return out;
}

} // namespace tavelark::sync::history
