/*
 * Cleans, reads, writes, counts and merges star ratings and favourite marks. A merge starts from
 * an empty store and takes in one device's ratings after the other: each side is sanitised, its
 * player keys go through its own remap, and fields that meet compete on their time stamps. Parsing
 * does not check item kinds or star ranges; those are enforced by the sanitising step inside the
 * merge.
 */
#include "sync/ratings.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tavelark::sync::ratings {

namespace {

constexpr std::array<std::string_view, 3> item_prefixes = {"song:", "chart:id:", "chart:name:"};

// Only the prefix is tested, so a bare "song:" passes too.
bool is_known_item(std::string_view item) {
    for (const std::string_view prefix : item_prefixes) {
        if (item.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The value is unsigned, so an upper bound is enough: "lyrics" at 5 passes, "favorite" at 2 does
// not.
bool is_known_field(std::string_view field, std::uint8_t value) {
    if (field == "song" || field == "chart" || field == "lyrics") {
        return value <= 5;
    }
    return field == "favorite" && value <= 1;
}

void take(Ratings& into, const Ratings& from, const Remap& remap) {
    // The loop binds to a member of the temporary, which keeps the whole sanitised copy alive
    // until the loop ends.
    for (const auto& [player, items] : from.sanitized().players) {
        // Two keys of one store can meet here, such as "7" and "007"; their items are then pooled
        // and compete like those of two devices.
        Items& kept_items = into.players[canonical_player_key(player, remap)];
        for (const auto& [item, fields] : items) {
            Fields& kept_fields = kept_items[item];
            for (const auto& [field, stamped] : fields) {
                const auto [it, inserted] = kept_fields.try_emplace(field, stamped);
                Stamped& kept = it->second;
                // With 3 stars at 1000 kept, 5 stars at 1000 replace them, and a 0 at 1001
                // replaces those, so a cleared rating wins over older stars.
                if (!inserted && (stamped.at > kept.at ||
                                  (stamped.at == kept.at && stamped.value > kept.value))) {
                    kept = stamped;
                }
            }
        }
    }
}

} // namespace

Ratings Ratings::sanitized() const {
    Ratings out;
    out.version = 1;
    for (const auto& [player, items] : players) {
        for (const auto& [item, fields] : items) {
            if (!is_known_item(item)) {
                continue;
            }
            for (const auto& [field, stamped] : fields) {
                if (is_known_field(field, stamped.value)) {
                    // Entries are created only for a field that passed, which is why no empty item
                    // or player appears.
                    out.players[player][item][field] = stamped;
                }
            }
        }
    }
    return out;
}

bool read_json(core::json::Reader& reader, Stamped& stamped) {
    return reader.record("Stamped", [&](core::json::Fields& f) {
        f.required("value", stamped.value);
        f.required("at", stamped.at);
    });
}

bool read_json(core::json::Reader& reader, Ratings& ratings) {
    return reader.record("Ratings", [&](core::json::Fields& f) {
        f.required("version", ratings.version);
        f.optional("players", ratings.players);
    });
}

void write_json(core::json::Writer& writer, const Stamped& stamped) {
    writer.begin_object();
    writer.field("at", stamped.at);
    writer.field("value", stamped.value);
    writer.end_object();
}

void write_json(core::json::Writer& writer, const Ratings& ratings) {
    writer.begin_object();
    writer.field("players", ratings.players);
    writer.field("version", ratings.version);
    writer.end_object();
}

std::expected<Ratings, RatingsError> from_value(const core::json::Value& value) {
    auto ratings = core::json::parse<Ratings>(core::json::to_compact(value));
    if (!ratings) {
        return std::unexpected(RatingsError{ratings.error().message()});
    }
    return std::move(*ratings);
}

// Counts the store as given, unsanitised: a non-zero field of any name but "favorite" adds a star.
Counts count(const Ratings& ratings) {
    Counts out;
    for (const auto& [player, items] : ratings.players) {
        for (const auto& [item, fields] : items) {
            for (const auto& [field, stamped] : fields) {
                if (stamped.value == 0) {
                    continue;
                }
                if (field == "favorite") {
                    ++out.favourites;
                } else {
                    ++out.stars;
                }
            }
        }
    }
    return out;
}

Ratings merge(const Ratings& local, const Remap& local_remap, const Ratings& remote,
              const Remap& remote_remap) {
    Ratings out;
    out.version = 1;
    // The order of the two calls does not affect the result, as ties on time are settled by value.
    take(out, local, local_remap);
    take(out, remote, remote_remap);
    return out;
}

} // namespace tavelark::sync::ratings
