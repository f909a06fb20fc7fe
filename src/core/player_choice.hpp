#pragma once

// Choosing the player whose career a report shows.

#include "core/player.hpp"

#include <expected>
#include <optional>
#include <string>

namespace tavelark::core {

/// The player named `name`, or without a name the roster's selected player.
/// A name matches a roster name of the same length in bytes that equals it
/// when the letters A-Z are compared without regard to case; other bytes must
/// be equal. Fails with the message to show: "no player called `{}`" (the
/// name as typed) or "nobody is selected; name a player or pick one in the game".
[[nodiscard]] std::expected<const Player*, std::string>
choose_player(const Roster& roster, const std::optional<std::string>& name);

} // namespace tavelark::core
