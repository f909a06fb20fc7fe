#pragma once

// What the `stats` and `awards` commands share: choosing the player whose
// career is shown, the reports themselves over an already loaded roster and
// history (so that they can be run on records made in memory), and the
// fixed-decimal number form of their tables.

#include "core/history.hpp"
#include "core/player.hpp"

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace tavelark::cli {

/// The player named `name`, or without a name the roster's selected player.
/// A name matches a roster name of the same length in bytes that equals it
/// when the letters A-Z are compared without regard to case; other bytes must
/// be equal. Fails with the message to show: "no player called `{}`" (the
/// name as typed) or "nobody is selected; name a player or pick one in the game".
[[nodiscard]] std::expected<const core::Player*, std::string>
choose_player(const core::Roster& roster, const std::optional<std::string>& name);

/// `value` with exactly `decimals` decimals, halves to even on the exact
/// binary value; "NaN", "inf" and "-inf" for the non-finite values. With
/// `sign`, a plus sign before values that are not negative (never for NaN).
[[nodiscard]] std::string fixed(double value, int decimals, bool sign = false);

/// The `stats` report of one player over `log`; the status byte (0, or 2
/// when no player could be chosen).
[[nodiscard]] std::uint8_t report_stats(const core::Roster& roster,
                                        std::span<const core::PlayEntry> log,
                                        const std::optional<std::string>& player,
                                        std::ostream& out, std::ostream& err);

/// The `awards` listing of one player over `log`, with every record of the
/// catalogue when `locked`; the status byte (0, or 1 when no player could be
/// chosen).
[[nodiscard]] std::uint8_t report_awards(const core::Roster& roster,
                                         std::span<const core::PlayEntry> log,
                                         const std::optional<std::string>& player, bool locked,
                                         std::ostream& out, std::ostream& err);

} // namespace tavelark::cli
