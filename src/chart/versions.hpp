#pragma once

// Chart versions of a song folder: chart.json, the numbered versions
// "chart.v{N}.json" beside it and the pointer chart-active.json naming the
// active one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavelark::chart {

/// The plain chart of a song folder, and the answer whenever the pointer
/// is missing or in doubt.
inline constexpr std::string_view plain_chart_name = "chart.json";
/// The pointer file naming a song folder's active chart.
inline constexpr std::string_view active_pointer_name = "chart-active.json";

/// The version number of "chart.v{N}.json": decimal digits without sign or
/// leading zero, N from 1 to 4294967294. Nothing for any other name
/// (chart.v0.json, chart.v01.json, chart.v1.JSON, chart.v4294967295.json).
[[nodiscard]] std::optional<std::uint32_t> version_number(std::string_view name) noexcept;

/// The file name of a folder's active chart: the name in the pointer text
/// (`{"active": "chart.v3.json"}`) when it is chart.json or a version name
/// and equals one of `entries` byte for byte; "chart.json" otherwise,
/// whether or not that file exists. `pointer` is nothing when the pointer
/// file is missing or unreadable.
[[nodiscard]] std::string resolve_active(std::optional<std::string_view> pointer,
                                         std::span<const std::string> entries);

} // namespace tavelark::chart
