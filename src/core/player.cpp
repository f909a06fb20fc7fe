/*
 * Reads and writes a roster of players as JSON and adds players to it. Text and `json::Value`
 * input both end in `parse_roster`, so the same field rules apply to either. `Roster::add` chains
 * the name helpers: it normalises the name, refuses a blank or taken one, derives an id from time
 * and name, and then updates the roster. Names are compared through `lower_name`, so a change of
 * case alone does not make a new name.
 */
#include "core/player.hpp"

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tavelark::core {

namespace {

// Counted in code points, not bytes, so a name in a multi-byte script may be as long as an ASCII
// one.
constexpr std::size_t max_name_chars = 24;

std::vector<UChar32> scalars_of(std::string_view text) {
    std::vector<UChar32> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // `next_code_point` moves `i` past what it read; the loop depends on that to end.
        out.push_back(static_cast<UChar32>(next_code_point(text, i)));
    }
    return out;
}

// The C0 controls, DEL (0x7F) and the C1 controls up to 0x9F.
bool is_control(UChar32 c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

} // namespace

std::string_view message(AddError error) {
    switch (error) {
    case AddError::Blank:
        return "A NAME CANNOT BE BLANK";
    case AddError::Taken:
        return "THAT NAME IS TAKEN";
    }
    return "";
}

bool read_json(json::Reader& reader, Player& player) {
    return reader.record("Player", [&](json::Fields& f) {
        f.required("id", player.id);
        f.required("name", player.name);
        f.required("created_ms", player.created_ms);
        f.required("colour", player.colour);
        f.optional_with("preferred_difficulty", [&](json::Reader& r) {
            // An explicit null is accepted and clears the preference, although `write_json` leaves
            // the key out when there is none.
            if (r.peek() == json::Next::Null) {
                player.preferred_difficulty.reset();
                return r.read_null("null");
            }
            std::string text;
            if (!r.read(text)) {
                return false;
            }
            player.preferred_difficulty = difficulty_from_name(text);
            if (!player.preferred_difficulty) {
                return r.fail("unknown variant `" + text +
                              "`, expected one of `easy`, `medium`, `hard`, `expert`");
            }
            return true;
        });
        f.optional("updated_ms", player.updated_ms);
        f.optional_with("handedness", [&](json::Reader& r) {
            std::string text;
            if (!r.read(text)) {
                return false;
            }
            if (text == "right") {
                player.handedness = Handedness::Right;
            } else if (text == "left") {
                player.handedness = Handedness::Left;
            } else {
                return r.fail("unknown variant `" + text + "`, expected `right` or `left`");
            }
            return true;
        });
    });
}

bool read_json(json::Reader& reader, Roster& roster) {
    return reader.record("Roster", [&](json::Fields& f) {
        f.required("players", roster.players);
        f.optional("selected", roster.selected);
        f.optional("next_id", roster.next_id);
        f.optional("adopted", roster.adopted);
    });
}

void write_json(json::Writer& writer, const Player& player) {
    writer.begin_object();
    writer.field("id", player.id);
    writer.field("name", player.name);
    writer.field("created_ms", player.created_ms);
    writer.field("colour", player.colour);
    if (player.preferred_difficulty) {
        writer.field("preferred_difficulty", name(*player.preferred_difficulty));
    }
    writer.field_if("updated_ms", player.updated_ms);
    // Only "left" is written. For a right-handed player the key is absent, so reading it back
    // relies on the value `player` already holds.
    if (player.handedness == Handedness::Left) {
        writer.field("handedness", "left");
    }
    writer.end_object();
}

void write_json(json::Writer& writer, const Roster& roster) {
    writer.begin_object();
    writer.field("players", roster.players);
    writer.field("selected", roster.selected); // null when none
    writer.field("next_id", roster.next_id);
    writer.field("adopted", roster.adopted);
    writer.end_object();
}

std::expected<Roster, RosterError> parse_roster(std::string_view text) {
    auto roster = json::parse<Roster>(text);
    if (!roster) {
        return std::unexpected(RosterError{roster.error().message()});
    }
    return std::move(*roster);
}

std::expected<Roster, RosterError> roster_from_value(const json::Value& value) {
    // The value's objects keep repeated keys, so the text reader sees (and
    // refuses) them exactly as it would in the file.
    return parse_roster(json::to_compact(value));
}

std::string render_roster(const Roster& roster) {
    return json::to_pretty(roster);
}

json::Value roster_to_value(const Roster& roster) {
    // Goes through the compact text, so the value holds just the fields that `write_json`
    // produces.
    auto value = json::parse<json::Value>(json::to_compact(roster));
    // A text that fails to parse gives a default `json::Value`, not an error.
    return value ? std::move(*value) : json::Value{};
}

std::string render_player(const Player& player) {
    return json::to_compact(player);
}

// A run of whitespace is only remembered when met and becomes one space before the next other
// character, so whitespace at either end of the input is dropped: "  Al   B " becomes "Al B".
// Input of nothing but whitespace and controls gives an empty string, which `Roster::add` reports
// as `Blank`.
std::string normalize_name(std::string_view name) {
    std::vector<UChar32> joined;
    bool pending_space = false;
    for (UChar32 c : scalars_of(name)) {
        // Controls turn into spaces instead of vanishing, so a tab or newline between two words
        // still separates them.
        if (is_control(c)) {
            c = ' ';
        }
        if (u_isUWhiteSpace(c)) {
            // With nothing joined yet this is leading whitespace, which must not produce a space.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            joined.push_back(' ');
            pending_space = false;
        }
        joined.push_back(c);
    }
    // The limit applies to the collapsed name, so surplus whitespace in the input uses none of it.
    // Cutting before the encoding below means no character is split between its bytes.
    if (joined.size() > max_name_chars) {
        joined.resize(max_name_chars);
    }
    std::string out;
    out.reserve(joined.size());
    for (const UChar32 c : joined) {
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

std::string lower_name(std::string_view name) {
    // UnicodeString::toLower applies the full mapping (one character may
    // become several, as U+0130 does); the root locale keeps it language-neutral.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    return lower_name(a) == lower_name(b);
}

std::uint64_t player_id(std::string_view name, std::uint64_t stamp_ms,
                        std::span<const std::uint64_t> in_use) {
    const std::uint64_t h = fnv1a64(lower_name(name));
    // The low 51 bits of the stamp sit above 10 bits of the name's hash, so a fresh id stays below
    // 2^61. A stamp of 5 with hash bits 3 gives 5 * 1024 + 3 = 5123. Hashing the lowered name
    // makes the id independent of its case.
    std::uint64_t id = ((stamp_ms & ((std::uint64_t{1} << 51) - 1)) << 10) | (h & 1023);
    // Steps to the next free number: with 5123 and 5124 in use, 5123 becomes 5125. Each step
    // passes a different id in use, so there are at most `in_use.size()` of them.
    while (std::find(in_use.begin(), in_use.end(), id) != in_use.end()) {
        ++id;
    }
    return id;
}

std::expected<std::uint64_t, AddError> Roster::add(std::string_view name, std::uint64_t now_ms) {
    // The checks run on the normalised name and before the roster is touched, so a refused name
    // leaves it unchanged.
    std::string normalized = normalize_name(name);
    if (normalized.empty()) {
        return std::unexpected(AddError::Blank);
    }
    // The same comparison as `same_name`, with the new name lowered once instead of for each
    // player.
    const std::string lowered = lower_name(normalized);
    for (const Player& player : players) {
        if (lower_name(player.name) == lowered) {
            return std::unexpected(AddError::Taken);
        }
    }
    std::vector<std::uint64_t> ids;
    ids.reserve(players.size());
    for (const Player& player : players) {
        ids.push_back(player.id);
    }
    const std::uint64_t id = player_id(normalized, now_ms, ids);
    // The id does not come from `next_id`; this keeps `next_id` above each id added here, and
    // `max` stops it from falling when `now_ms` is earlier than before.
    next_id = std::max(next_id, id + 1);
    Player player;
    player.id = id;
    player.name = std::move(normalized);
    player.created_ms = now_ms;
    // Taken before the push, so the colours cycle through 0 to 3 with the roster's size: with 5
    // players present, the new one gets 1.
    player.colour = players.size() % 4;
    players.push_back(std::move(player));
    // An existing selection stays; the new player is selected only when there is none.
    if (!selected) {
        selected = id;
    }
    return id;
}

} // namespace tavelark::core
