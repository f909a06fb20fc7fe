#include "sync/history.hpp"

#include "core/history.hpp"
#include "core/text.hpp"
#include "sync/value.hpp"

#include <deque>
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

// True when the member held an id that `remap` moves elsewhere.
bool remap_player(Value& part, const Remap& remap) {
    Value* player = member(part, "player");
    if (player == nullptr) {
        return false;
    }
    const std::optional<std::uint64_t> id = as_count(*player);
    if (!id) {
        return false;
    }
    const auto it = remap.find(*id);
    if (it == remap.end() || it->second == *id) {
        return false;
    }
    *player = count_value(it->second);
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
    for (const std::string_view raw : core::split_lines(text)) {
        const auto parsed = core::json::parse<Value>(raw);
        if (parsed && key(*parsed)) {
            ++keyed;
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
    Merged out;

    // Line by line: each value is dropped once its key and richness are
    // known, so neither history is ever held as values.
    const auto take = [&](std::string_view text, const Remap& remap, bool is_remote) {
        for (const std::string_view raw : core::split_lines(text)) {
            if (core::is_blank_line(raw)) {
                continue;
            }
            Parsed line = parse_line(raw, remap);
            std::string_view line_text = raw;
            if (line.rewritten) {
                line_text = rewritten.emplace_back(std::move(*line.rewritten));
            }
            std::optional<Key> line_key;
            if (line.value) {
                line_key = key(*line.value);
            }
            if (!line_key) {
                if (loose_seen.insert(line_text).second) {
                    loose.push_back(line_text);
                }
                continue;
            }
            const std::uint64_t rich = richness_of_normalized(*line.value);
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
