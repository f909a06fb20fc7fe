#pragma once

// The printing of the `stats` body over an already loaded roster and
// history, so that it can be run on records made in memory.

#include "core/history.hpp"
#include "core/player.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace tavelark::cli {

/// The `stats` report of one player over `log`: the summary, the
/// difficulties, the trend and the duels with every other player; the
/// status byte (0, or 2 when no player could be chosen).
[[nodiscard]] std::uint8_t report_stats(const core::Roster& roster,
                                        std::span<const core::PlayEntry> log,
                                        const std::optional<std::string>& player, std::ostream& out,
                                        std::ostream& err);

} // namespace tavelark::cli
