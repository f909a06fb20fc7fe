/*
 * Cuts a settings document down to what a device publishes, and merges such a document into this
 * device's own, one shared key at a time. Both directions work on normalised copies and walk
 * `shared_keys`, so other settings are neither published nor overwritten. The later stamp decides
 * each key, and `stamp_of` and `write_stamp` keep the stamps beside the values in "changed_ms".
 */
#include "sync/settings.hpp"

#include "sync/value.hpp"

#include <cstdint>
#include <optional>

namespace tavelark::sync::settings {

namespace {

using core::json::Value;

std::uint64_t stamp_of(const Value& settings, std::string_view key) {
    const Value* changed = member(settings, "changed_ms");
    if (changed == nullptr) {
        return 0;
    }
    const Value* stamp = member(*changed, key);
    return stamp == nullptr ? 0 : as_count(*stamp).value_or(0);
}

// Creates "changed_ms" when it is missing; when it exists but is no object, it is left alone and
// no stamp is recorded.
void write_stamp(Value& settings, std::string_view key, std::uint64_t stamp) {
    Value* changed = member(settings, "changed_ms");
    if (changed == nullptr) {
        set_member(settings, "changed_ms", object_value());
        changed = member(settings, "changed_ms");
    } else if (changed->kind != Value::Kind::Object) {
        return;
    }
    set_member(*changed, key, count_value(stamp));
}

} // namespace

Value shared_part(const Value& settings) {
    Value out = object_value();
    if (settings.kind != Value::Kind::Object) {
        return out;
    }
    const Value document = normalized(settings);
    Value stamps = object_value();
    const Value* changed = member(document, "changed_ms");
    for (const std::string_view key : shared_keys) {
        // Value and stamp are copied independently, so a stamp can be published without its value;
        // `merge` skips such a key.
        if (const Value* value = member(document, key)) {
            set_member(out, key, *value);
        }
        if (changed != nullptr) {
            if (const Value* stamp = member(*changed, key)) {
                set_member(stamps, key, *stamp);
            }
        }
    }
    set_member(out, "changed_ms", std::move(stamps));
    return out;
}

Merged merge(const Value& local, const Value& remote) {
    Merged out;
    out.settings = local.kind == Value::Kind::Object ? normalized(local) : object_value();
    if (remote.kind != Value::Kind::Object) {
        return out;
    }
    const Value theirs = normalized(remote);
    for (const std::string_view key : shared_keys) {
        const Value* remote_value = member(theirs, key);
        if (remote_value == nullptr) {
            continue;
        }
        const std::uint64_t local_stamp = stamp_of(out.settings, key);
        const std::uint64_t remote_stamp = stamp_of(theirs, key);
        const Value* local_value = member(out.settings, key);
        // Settled before `set_member` changes the document that `local_value` points into.
        const bool same = local_value != nullptr && same_value(*local_value, *remote_value);
        // With stamps 100 here and 200 there, equal values move only the stamp to 200, and the key
        // is not listed as taken.
        if (remote_stamp > local_stamp) {
            if (!same) {
                set_member(out.settings, key, *remote_value);
                out.taken.emplace_back(key);
            }
            write_stamp(out.settings, key, remote_stamp);
        } else if (remote_stamp == local_stamp && !same) {
            // Both devices pick the same value, whichever merges first.
            const std::string local_text = local_value == nullptr ? "" : compact(*local_value);
            // This is text order, not numeric order: of 9 and 10 both devices keep 10, and of true
            // and false both keep false.
            if (compact(*remote_value) < local_text) {
                set_member(out.settings, key, *remote_value);
                out.taken.emplace_back(key);
            }
        }
    }
    return out;
}

} // namespace tavelark::sync::settings
