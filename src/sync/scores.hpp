#pragma once

// Merging two devices' score boards (`scores.json`): the best record per song
// and difficulty. The merge works on JSON values, so record members it does
// not know travel untouched.

#include "core/json.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace tavelark::sync::scores {

/// The board version this merge reads and writes.
inline constexpr std::uint64_t known_version = 3;

/// The largest board read, in bytes (64 MiB). A record (song id or title
/// and artist, difficulty, score, accuracy, streak, judgement counts, when)
/// takes 300 to 600 bytes written pretty, so a career of 2,000 charts
/// played weighs about a megabyte; this holds a hundred thousand and more.
inline constexpr std::uint64_t board_size_limit = 64ULL * 1024 * 1024;

/// How good a record is, compared member by member in this order.
struct Rank {
    std::uint64_t score = 0;       ///< "score" when a non-negative integer, else 0
    double accuracy = 0.0;         ///< "accuracy" when any number, else 0
    std::uint64_t best_streak = 0; ///< "best_streak" when a non-negative integer, else 0

    friend auto operator<=>(const Rank&, const Rank&) = default;
};

/// The rank of a record; (0, 0, 0) for anything but an object.
[[nodiscard]] Rank rank(const core::json::Value& record);

/// A song known by its id.
struct Id {
    std::string text;
    friend auto operator<=>(const Id&, const Id&) = default;
};
/// A song known only by its title and artist.
struct Named {
    std::string title;
    std::string artist;
    friend auto operator<=>(const Named&, const Named&) = default;
};
/// Every `Id` orders before every `Named`; texts in byte order.
using Song = std::variant<Id, Named>;

/// Where a record stands on the board.
struct Key {
    Song song;
    std::string difficulty;
    friend auto operator<=>(const Key&, const Key&) = default;
};

/// A board the merge does not read.
struct ScoresError {
    enum class Kind : std::uint8_t {
        Version, ///< not an object whose "version" is `known_version`
    };
    Kind kind = Kind::Version;
    bool is_remote = false;             ///< the other device's board, else this device's
    std::optional<std::uint64_t> found; ///< the "version" when a non-negative integer

    /// "the remote score board is version Some(2), this merge knows 3";
    /// "None" when there is no such version.
    [[nodiscard]] std::string message() const;
};

/// The merged board and how many of the other device's records it took.
struct Merged {
    core::json::Value board; ///< { "records": [...], "version": 3 }
    std::uint64_t improved = 0;
};

/// Merges this device's board with the other device's. A record counts only
/// with a song ("song_id" text, else "title" and "artist" texts) and a
/// "difficulty" text; of records for one song and difficulty the better rank
/// stays, this device's on a tie. A record kept by title and artist then
/// joins (or loses to) a record with a song id, the same title, artist and
/// difficulty. Records come out song-id ones first, in key order. Fails when
/// either board is not of the known version, this device's checked first.
/// Both boards are taken whole: their records move onto the merged one.
[[nodiscard]] std::expected<Merged, ScoresError> merge(core::json::Value local,
                                                       core::json::Value remote);

} // namespace tavelark::sync::scores
