/*
 * Brings JSON trees to one normal form and does lookups, edits, comparisons and writing in terms
 * of it. Two recursive functions build the form, one copying its argument and one reusing the
 * parts of an expiring value. same_value, compact and pretty run their arguments through the
 * copying one, so their callers need not normalise first. set_member instead relies on the object
 * being normal already, since it finds its place by binary search.
 */
#include "sync/value.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tavelark::sync {

using core::json::Value;

namespace {

// Member lookups run from the back so that a value not yet normalised still
// answers with the member its normal form keeps.
template <class V> auto* last_member(V& value, std::string_view name) {
    using Result = decltype(&value.object.front().second);
    if (value.kind != Value::Kind::Object) {
        return static_cast<Result>(nullptr);
    }
    for (auto it = value.object.rbegin(); it != value.object.rend(); ++it) {
        if (it->first == name) {
            return &it->second;
        }
    }
    return static_cast<Result>(nullptr);
}

// Compares position by position, so both arguments must already be in normal form: {"a":1,"b":2}
// and {"b":2,"a":1} would differ here. The kind is compared first, which is why an Unsigned 1 does
// not equal a Float 1.0.
bool same_normalized(const Value& a, const Value& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
    case Value::Kind::Null:
        return true;
    case Value::Kind::Bool:
        return a.boolean == b.boolean;
    case Value::Kind::Unsigned:
        return a.unsigned_value == b.unsigned_value;
    case Value::Kind::Signed:
        return a.signed_value == b.signed_value;
    case Value::Kind::Float:
        return a.float_value == b.float_value;
    case Value::Kind::String:
        return a.string == b.string;
    case Value::Kind::Array:
        return std::ranges::equal(a.array, b.array, same_normalized);
    case Value::Kind::Object:
        return std::ranges::equal(a.object, b.object, [](const auto& x, const auto& y) {
            return x.first == y.first && same_normalized(x.second, y.second);
        });
    }
    return false;
}

} // namespace

// Sorts indices rather than members, since the source is const. For names b, a, b the order
// becomes 1, 0, 2: a is kept, the b at 0 is skipped because the next entry has the same name, and
// the b at 2 is kept.
Value normalized(const Value& value) {
    Value out;
    out.kind = value.kind;
    switch (value.kind) {
    case Value::Kind::Array:
        out.array.reserve(value.array.size());
        for (const Value& element : value.array) {
            out.array.push_back(normalized(element));
        }
        return out;
    case Value::Kind::Object: {
        std::vector<std::size_t> order(value.object.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
            return value.object[a].first < value.object[b].first;
        });
        out.object.reserve(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string& name = value.object[order[i]].first;
            // Within a run of one name the stable sort kept file order: the
            // last of the run is the one that counts.
            if (i + 1 < order.size() && value.object[order[i + 1]].first == name) {
                continue;
            }
            out.object.emplace_back(name, normalized(value.object[order[i]].second));
        }
        return out;
    }
    default:
        return value;
    }
}

Value normalized(Value&& value) {
    switch (value.kind) {
    case Value::Kind::Array:
        for (Value& element : value.array) {
            element = normalized(std::move(element));
        }
        return std::move(value);
    case Value::Kind::Object: {
        auto& members = value.object;
        // Looks for neighbours that are not strictly ascending, which catches a repeated name as
        // well as a wrong order: a, a fails just as b, a does. An object with no member or one has
        // no such pair and counts as in order.
        const bool in_order = std::ranges::adjacent_find(members, [](const auto& a, const auto& b) {
                                  return !(a.first < b.first);
                              }) == members.end();
        if (in_order) {
            // The usual case: names already sorted and each once.
            for (auto& [name, element] : members) {
                element = normalized(std::move(element));
            }
            return std::move(value);
        }
        std::vector<std::size_t> order(members.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
            return members[a].first < members[b].first;
        });
        Value out;
        out.kind = Value::Kind::Object;
        out.object.reserve(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Within a run of one name the stable sort kept file order: the
            // last of the run is the one that counts.
            if (i + 1 < order.size() && members[order[i + 1]].first == members[order[i]].first) {
                continue;
            }
            // Moving the name out does not disturb the duplicate test: each round reads the names
            // of this entry and the next, and an entry already passed is not read again.
            auto& [name, element] = members[order[i]];
            out.object.emplace_back(std::move(name), normalized(std::move(element)));
        }
        return out;
    }
    default:
        return std::move(value);
    }
}

const Value* member(const Value& value, std::string_view name) {
    return last_member(value, name);
}

Value* member(Value& value, std::string_view name) {
    return last_member(value, name);
}

void set_member(Value& object, std::string_view name, Value value) {
    // The binary search needs ascending names without repeats. Inserting may move the other
    // members in memory, so pointers that member() gave into this object must not be used
    // afterwards.
    auto it = std::ranges::lower_bound(object.object, name, std::less<>{},
                                       [](const auto& m) { return std::string_view(m.first); });
    if (it != object.object.end() && it->first == name) {
        it->second = std::move(value);
    } else {
        object.object.emplace(it, std::string(name), std::move(value));
    }
}

std::optional<std::uint64_t> as_count(const Value& value) {
    if (value.kind != Value::Kind::Unsigned) {
        return std::nullopt;
    }
    return value.unsigned_value;
}

std::optional<std::string_view> as_text(const Value& value) {
    if (value.kind != Value::Kind::String) {
        return std::nullopt;
    }
    // The view points into the value's own string, so it must not outlive the value or a change to
    // it.
    return value.string;
}

bool same_value(const Value& a, const Value& b) {
    return same_normalized(normalized(a), normalized(b));
}

std::string compact(const Value& value) {
    return core::json::to_compact(normalized(value));
}

std::string pretty(const Value& value) {
    return core::json::to_pretty(normalized(value));
}

Value object_value() {
    Value v;
    v.kind = Value::Kind::Object;
    return v;
}

Value count_value(std::uint64_t number) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = number;
    return v;
}

Value text_value(std::string_view text) {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::string(text);
    return v;
}

// For [0,0] the count goes from 1 to 2 at the bracket and to 3 at the comma: the array and its two
// numbers. For [] it gives 2 where one value exists, which an upper bound may do. The escape state
// keeps an escaped quote from ending a string early.
std::uint64_t value_bound(std::string_view text) noexcept {
    std::uint64_t values = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == '[' || c == '{') {
            ++values;
        }
    }
    return values;
}

} // namespace tavelark::sync
