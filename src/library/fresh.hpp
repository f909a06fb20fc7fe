#pragma once

// Whether a stored song document still describes its folder's chart.

#include "library/doc.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavelark::library::fresh {

/// True when `doc` has chart statistics, names `chart_name` as its chart
/// file with that name's version (the number of "chart.v{N}.json", else 1),
/// and was updated no earlier than `chart_modified_ms` (the chart file's
/// modification time; none when unknown, which is never fresh).
[[nodiscard]] bool describes(const SongDoc& doc, std::string_view chart_name,
                             std::optional<std::uint64_t> chart_modified_ms);

} // namespace tavelark::library::fresh
