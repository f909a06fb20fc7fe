#pragma once

// Tag texts made fit for a song document: trimmed, and placeholders that
// tagging programs write for "nothing known" dropped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::library::clean {

/// `text` without Unicode white space at either end; none when that leaves
/// nothing or a placeholder: "-", "--", "n/a", "unknown", "unknown album" or
/// "unknown artist", ASCII letters in any case. Otherwise the trimmed text
/// with its letters as they were.
[[nodiscard]] std::optional<std::string> text(std::string_view text);

/// The genre names in one genre text: split at every ",", "/" and ";", each
/// piece cleaned by `text` (pieces that clean to none dropped), and a piece
/// equal to an earlier one when ASCII case is ignored dropped too. In text
/// order; possibly empty.
[[nodiscard]] std::vector<std::string> genres(std::string_view text);

} // namespace tavelark::library::clean
