#pragma once

// The roster of players, the game's `players.json`: its records and their JSON
// forms, adding a player, and the name and player-id rules, which must match
// the game's own.

#include "core/difficulty.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::core {

namespace json {
class Reader;
class Writer;
struct Value;
} // namespace json

enum class Handedness : std::uint8_t { Right, Left };

/// One person who plays the game on this machine: one entry of
/// `players.json`. Fields are in the order in which the file writes them.
struct Player {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t created_ms = 0; ///< Unix milliseconds of the adding
    std::uint64_t colour = 0;     ///< colour index; 0 to 3 from `Roster::add`
    std::optional<Difficulty> preferred_difficulty;
    std::optional<std::uint64_t> updated_ms; ///< Unix milliseconds of the last change
    Handedness handedness = Handedness::Right;

    friend bool operator==(const Player&, const Player&) = default;
};

/// Why `Roster::add` refused a name.
enum class AddError : std::uint8_t {
    Blank, ///< the name is empty after normalisation
    Taken, ///< another player has the same name
};

/// The game's own text for a refusal ("A NAME CANNOT BE BLANK", "THAT NAME IS TAKEN").
[[nodiscard]] std::string_view message(AddError error);

/// The roster of players, the content of `players.json`.
struct Roster {
    std::vector<Player> players;           ///< in the order they were added
    std::optional<std::uint64_t> selected; ///< the player who is playing
    std::uint64_t next_id = 0;             ///< above every id `add` handed out
    bool adopted = false; ///< the first player has been credited with the earlier runs

    /// Adds a player under `name` (normalised by `normalize_name`) at the
    /// Unix millisecond stamp `now_ms` and returns the new id. Refuses a
    /// blank name and one that `same_name` finds among the players; a
    /// refusal leaves the roster unchanged. The first player added to a
    /// roster without a selection becomes the selected one.
    [[nodiscard]] std::expected<std::uint64_t, AddError> add(std::string_view name,
                                                             std::uint64_t now_ms);

    friend bool operator==(const Roster&, const Roster&) = default;
};

/// Field-by-field JSON forms of the roster records: keys in declaration
/// order; `selected` written as null when none; a player's
/// `preferred_difficulty`, `updated_ms` and right `handedness` left out.
/// Readers skip unknown keys and refuse a known key given twice, a missing
/// required key and any value of the wrong kind or width.
bool read_json(json::Reader& reader, Player& player);
bool read_json(json::Reader& reader, Roster& roster);
void write_json(json::Writer& writer, const Player& player);
void write_json(json::Writer& writer, const Roster& roster);

/// A roster text or value that does not read as a roster.
struct RosterError {
    std::string reason; ///< the JSON reader's message, with its position

    [[nodiscard]] std::string message() const { return reason; }
};

/// Reads `players.json` text: exactly one roster; only JSON white space may
/// follow. One error anywhere makes the whole roster unreadable.
[[nodiscard]] std::expected<Roster, RosterError> parse_roster(std::string_view text);

/// Reads a roster from a generic JSON value by the same rules.
[[nodiscard]] std::expected<Roster, RosterError> roster_from_value(const json::Value& value);

/// The roster file's text: pretty, two-space indentation, no final line end.
[[nodiscard]] std::string render_roster(const Roster& roster);

/// The roster as a generic JSON value, with the same keys and omissions.
[[nodiscard]] json::Value roster_to_value(const Roster& roster);

/// One player's compact JSON form (one line, no white space).
[[nodiscard]] std::string render_player(const Player& player);

/// A name as the roster stores it: control characters become spaces, runs of
/// white space become one space, leading and trailing white space goes, and
/// the first 24 characters are kept (a cut may leave a trailing space).
/// Invalid UTF-8 sequences read as U+FFFD.
[[nodiscard]] std::string normalize_name(std::string_view name);

/// The full Unicode lower-case mapping of a text (root locale).
[[nodiscard]] std::string lower_name(std::string_view name);

/// Two names are the same when their full lower-case forms are equal byte for
/// byte; nothing else is normalised.
[[nodiscard]] bool same_name(std::string_view a, std::string_view b);

/// The player-id rule: the stamp's low 51 bits shifted left by 10, or-ed with
/// the low 10 bits of the FNV-1a 64 hash of the lower-cased name, then counted
/// up by one while `in_use` holds the candidate.
[[nodiscard]] std::uint64_t player_id(std::string_view name, std::uint64_t stamp_ms,
                                      std::span<const std::uint64_t> in_use);

} // namespace tavelark::core
