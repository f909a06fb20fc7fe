/*
 * Finds the player a report is about: a given name decides alone, with no fallback to the
 * selection, and the result points into the caller's roster.
 */
#include "core/player_choice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace tavelark::core {

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Sizes are compared first because this form of std::equal reads as many bytes of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

} // namespace

std::expected<const Player*, std::string> choose_player(const Roster& roster,
                                                        const std::optional<std::string>& name) {
    if (name) {
        const auto found =
            std::find_if(roster.players.begin(), roster.players.end(),
                         [&](const Player& p) { return same_ignoring_ascii_case(p.name, *name); });
        if (found == roster.players.end()) {
            return std::unexpected(fmt::format("no player called `{}`", *name));
        }
        // The pointer holds only while the roster lives and its players vector is not reallocated.
        return &*found;
    }
    if (roster.selected) {
        const auto found = std::find_if(roster.players.begin(), roster.players.end(),
                                        [&](const Player& p) { return p.id == *roster.selected; });
        // A selected id that no player carries ends in the same error as no selection.
        if (found != roster.players.end()) {
            return &*found;
        }
    }
    return std::unexpected(
        std::string("nobody is selected; name a player or pick one in the game"));
}

} // namespace tavelark::core
