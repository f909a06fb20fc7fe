/*
 * Decides whether a stored document can still stand for a chart by comparing its chart fields and
 * update stamp.
 */
#include "library/fresh.hpp"

#include "chart/versions.hpp"

namespace tavelark::library::fresh {

bool describes(const SongDoc& doc, std::string_view chart_name,
               std::optional<std::uint64_t> chart_modified_ms) {
    const GameplayMeta& gameplay = doc.gameplay;
    // Equal stamps count as fresh: a chart modified at 1000 passes against an update at 1000, but
    // at 1001 it fails.
    return !gameplay.charts.empty() && gameplay.chart_file == chart_name &&
           gameplay.chart_version == chart::version_number(chart_name).value_or(1) &&
           chart_modified_ms && *chart_modified_ms <= doc.lifecycle.updated_at;
}

} // namespace tavelark::library::fresh
