/*
 * Makes two pieces of display text: a path's last name, split out by hand, and a count of the
 * Expert chord events that have evidence. The second loads the folder's active chart and gives an
 * empty string as soon as a step fails.
 */
#include "cli/poly.hpp"

#include "chart/classic/chords.hpp"
#include "chart/classic/ladder.hpp"
#include "chart/io.hpp"
#include "chart/twin.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace tavelark::cli::poly {

std::string file_name(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view part(text.data() + at, end - at);
        // A "." counts only at offset 0: "./a" gives "." and "a", while "a/." gives just "a".
        if (!part.empty() && (part != "." || at == 0)) {
            parts.push_back(part);
        }
        // After the last component this is size + 1, which ends the loop.
        at = end + 1;
    }
    if (parts.empty() || parts.back() == "." || parts.back() == "..") {
        return core::lossy_utf8(text);
    }
    return core::lossy_utf8(parts.back());
}

std::string evidence_line(const std::filesystem::path& folder, const chart::PolyFile& file) {
    const auto names = chart::names_in(folder);
    if (!names) {
        return {};
    }
    const auto pointer = core::read_text(folder / chart::active_pointer_name);
    // An unreadable pointer is passed as none, so the choice then rests on the folder's names.
    const std::string active = chart::resolve_active(
        pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, *names);
    const auto chart = chart::load_chart_file(folder / active);
    if (!chart) {
        return {};
    }
    const auto expert =
        std::ranges::find(chart->charts, core::Difficulty::Expert, &chart::ChartDef::difficulty);
    if (expert == chart->charts.end()) {
        return {};
    }
    const std::vector<double> times = chart::event_times(expert->notes);
    const auto found = std::ranges::count_if(
        times, [&](double t) { return chart::evidence_at(file, t).has_value(); });
    const std::size_t events = times.size();
    // The divisor is at least 1, so a chart without events reads "0 of 0" and 0 %; 1 of 4 gives 25
    // %.
    return fmt::format("; chord evidence at {} of {} Expert events ({:.0f} %)", found, events,
                       static_cast<double>(found) * 100.0 /
                           static_cast<double>(std::max<std::size_t>(events, 1)));
}

} // namespace tavelark::cli::poly
