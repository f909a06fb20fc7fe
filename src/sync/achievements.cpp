/*
 * Merges two achievement documents by folding each into one map keyed by canonical player, then
 * writing that map back out as a document. `take` does the folding and is run once per side; the
 * local side must go first, because the first value seen for a member other than "at" stays.
 */
#include "sync/achievements.hpp"

#include "sync/value.hpp"

#include <map>
#include <string>
#include <utility>

namespace tavelark::sync::achievements {

namespace {

using core::json::Value;

struct Entry {
    std::map<std::string, std::uint64_t> unlocks;
    Value others = object_value(); ///< every member but "at", in normal form
};

void take(std::map<std::string, Entry>& into, const Value& document, const Remap& remap) {
    if (document.kind != Value::Kind::Object) {
        return;
    }
    for (const auto& [player, raw_entry] : normalized(document).object) {
        // Made before the shape check, so a player whose entry is no object still comes out of
        // `merge`, with an empty "at". Keys that remap to the same player share one entry.
        Entry& entry = into[canonical_player_key(player, remap)];
        if (raw_entry.kind != Value::Kind::Object) {
            continue;
        }
        for (const auto& [name, value] : raw_entry.object) {
            if (name != "at") {
                if (member(entry.others, name) == nullptr) {
                    set_member(entry.others, name, value);
                }
                continue;
            }
            if (value.kind != Value::Kind::Object) {
                continue;
            }
            for (const auto& [id, stamp_value] : value.object) {
                const std::optional<std::uint64_t> stamp = as_count(stamp_value);
                if (!stamp) {
                    continue;
                }
                // The smaller stamp stays whatever the order: with 500 held, 300 replaces it and
                // 700 changes nothing.
                const auto [it, inserted] = entry.unlocks.try_emplace(id, *stamp);
                if (!inserted && *stamp < it->second) {
                    it->second = *stamp;
                }
            }
        }
    }
}

} // namespace

std::uint64_t count(const Value& document) {
    if (document.kind != Value::Kind::Object) {
        return 0;
    }
    std::uint64_t stamps = 0;
    for (const auto& [player, entry] : normalized(document).object) {
        const Value* at = member(entry, "at");
        if (at != nullptr && at->kind == Value::Kind::Object) {
            // Ids are counted without reading their stamps, so one whose stamp `take` would skip
            // still counts.
            stamps += at->object.size();
        }
    }
    return stamps;
}

Value merge(const Value& local, const Remap& local_remap, const Value& remote,
            const Remap& remote_remap) {
    std::map<std::string, Entry> entries;
    take(entries, local, local_remap);
    take(entries, remote, remote_remap);

    Value out = object_value();
    for (auto& [player, entry] : entries) {
        Value unlocks = object_value();
        for (const auto& [id, stamp] : entry.unlocks) {
            // Map keys are unique and ascending, so appending needs no duplicate check.
            unlocks.object.emplace_back(id, count_value(stamp));
        }
        Value merged = std::move(entry.others);
        set_member(merged, "at", std::move(unlocks));
        out.object.emplace_back(player, std::move(merged));
    }
    return out;
}

} // namespace tavelark::sync::achievements
