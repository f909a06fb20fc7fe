#pragma once

// The ratings store (`ratings.json`): each player's star ratings and
// favourite marks, each stamped with the time it was set, and their merge.
//
//     { "players": { player: { item: { field: { "at": ms, "value": n } } } },
//       "version": n }
//
// Player keys are player ids in decimal. Item keys start "song:",
// "chart:id:" or "chart:name:". Fields "song", "chart" and "lyrics" hold 0 to
// 5 stars, "favorite" 0 or 1.

#include "core/json.hpp"
#include "sync/remap.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>

namespace tavelark::sync::ratings {

/// The largest store read, in bytes (32 MiB): a rating takes some 100
/// bytes written pretty, so this holds a few stars and a favourite mark for
/// every song of a library of 50,000, for several players.
inline constexpr std::uint64_t document_size_limit = 32ULL * 1024 * 1024;

/// One rating and when it was set.
struct Stamped {
    std::uint8_t value = 0;
    std::uint64_t at = 0; ///< Unix milliseconds

    friend bool operator==(const Stamped&, const Stamped&) = default;
};

using Fields = std::map<std::string, Stamped>;
using Items = std::map<std::string, Fields>;

/// The whole store.
struct Ratings {
    std::uint32_t version = 1;
    std::map<std::string, Items> players;

    /// Only what the game rates: items of the known kinds, fields of the
    /// known names within their range; an item or player left empty goes.
    /// The version is 1, whatever this one's.
    [[nodiscard]] Ratings sanitized() const;

    friend bool operator==(const Ratings&, const Ratings&) = default;
};

/// Field-by-field forms. A `Stamped` requires "value" (0 to 255) and "at",
/// a `Ratings` "version" ("players" may be missing); other members are
/// skipped, a known member given twice is refused. Written with members in
/// byte order of their names.
bool read_json(core::json::Reader& reader, Stamped& stamped);
bool read_json(core::json::Reader& reader, Ratings& ratings);
void write_json(core::json::Writer& writer, const Stamped& stamped);
void write_json(core::json::Writer& writer, const Ratings& ratings);

/// A value that does not read as ratings.
struct RatingsError {
    std::string reason; ///< the JSON reader's message, with its position

    [[nodiscard]] std::string message() const { return reason; }
};

/// Reads ratings from a JSON value as it was read (repeated members kept):
/// through its compact text, so that a known member given twice is refused
/// with "duplicate field `{}`" as it would be in the file.
[[nodiscard]] std::expected<Ratings, RatingsError> from_value(const core::json::Value& value);

/// Favourite marks and star ratings.
struct Counts {
    std::uint64_t favourites = 0; ///< (player, item) entries with a "favorite" other than 0
    std::uint64_t stars = 0;      ///< other fields with a value other than 0

    friend bool operator==(const Counts&, const Counts&) = default;
};

[[nodiscard]] Counts count(const Ratings& ratings);

/// Merges this device's ratings with the other device's, both sanitised and
/// their player keys brought to canonical form by their own remap. Of one
/// field the later `at` wins, on equal `at` the larger value. Version 1.
[[nodiscard]] Ratings merge(const Ratings& local, const Remap& local_remap, const Ratings& remote,
                            const Remap& remote_remap);

} // namespace tavelark::sync::ratings
