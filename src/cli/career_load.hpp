#pragma once

// The one way the career reports (`players`, `stats`, `awards`) load the
// data folder's roster and play history and say what could not be read.

#include "core/career.hpp"

#include <filesystem>
#include <iosfwd>
#include <optional>

namespace tavelark::cli {

/// `core::load_career` of `data_dir`, its failures said on `err`, one line
/// each. A roster that is there but cannot be read gives none: without its
/// players no report can be told, and "nobody" would be no answer (the
/// report ends with status 2). A history that cannot be read is said, so
/// that the report's counts are not taken for the real ones, and the career
/// comes with no runs.
[[nodiscard]] std::optional<core::Career>
load_career_for_report(const std::optional<std::filesystem::path>& data_dir, std::ostream& err);

} // namespace tavelark::cli
