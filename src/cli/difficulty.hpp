#pragma once

#include "core/difficulty.hpp"

#include <optional>
#include <string_view>

namespace tavelark::cli {

/// The difficulty named by `text` as typed on the command line: "easy",
/// "medium", "hard" or "expert" after full Unicode lower-casing, compared
/// byte for byte. Nothing is trimmed, so blanks around the name, numbers
/// and anything else give none; each caller words its own refusal.
[[nodiscard]] std::optional<core::Difficulty> parse_difficulty(std::string_view text);

} // namespace tavelark::cli
