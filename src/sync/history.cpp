#include "sync/history.hpp"

#include "core/history.hpp"
#include "core/text.hpp"
#include "sync/value.hpp"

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

std::vector<Line> read(std::string_view text, const Remap& remap) {
    std::vector<Line> lines;
    for (const std::string_view raw : core::split_lines(text)) {
        if (core::is_blank_line(raw)) {
            continue;
        }
        auto parsed = core::json::parse<Value>(raw);
        if (!parsed) {
            lines.push_back({std::string(raw), std::nullopt});
            continue;
        }
        Value value = normalized(*parsed);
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
        std::string line_text = changed ? core::json::to_compact(value) : std::string(raw);
        lines.push_back({std::move(line_text), std::move(value)});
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
    struct Kept {
        std::uint64_t richness = 0;
        std::string text;
    };
    std::map<Key, Kept> keyed;
    std::vector<std::string> loose;
    std::unordered_set<std::string> loose_seen;
    Merged out;

    const auto take = [&](std::vector<Line> lines, bool is_remote) {
        for (Line& line : lines) {
            std::optional<Key> line_key;
            if (line.value) {
                line_key = key(*line.value);
            }
            if (!line_key) {
                if (loose_seen.insert(line.text).second) {
                    loose.push_back(std::move(line.text));
                }
                continue;
            }
            const std::uint64_t rich = richness_of_normalized(*line.value);
            const auto it = keyed.find(*line_key);
            if (it == keyed.end()) {
                keyed.emplace(std::move(*line_key), Kept{rich, std::move(line.text)});
                out.added += is_remote ? 1 : 0;
                continue;
            }
            Kept& kept = it->second;
            if (rich > kept.richness || (rich == kept.richness && line.text < kept.text)) {
                kept = Kept{rich, std::move(line.text)};
                out.enriched += is_remote ? 1 : 0;
            }
        }
    };
    take(read(local, local_remap), false);
    take(read(remote, remote_remap), true);

    for (const auto& [k, kept] : keyed) {
        out.text += kept.text;
        out.text += '\n';
    }
    for (const std::string& text : loose) {
        out.text += text;
        out.text += '\n';
    }
    return out;
}

} // namespace tavelark::sync::history
