#pragma once

// The printing of the `awards` body over an already loaded roster and
// history, so that it can be run on records made in memory.

#include "core/history.hpp"
#include "core/player.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace tavelark::cli {

/// The `awards` listing of one player over `log`, with every record of the
/// catalogue when `locked`; the status byte (0, or 1 when no player could be
/// chosen).
[[nodiscard]] std::uint8_t report_awards(const core::Roster& roster,
                                         std::span<const core::PlayEntry> log,
                                         const std::optional<std::string>& player, bool locked,
                                         std::ostream& out, std::ostream& err);

} // namespace tavelark::cli
