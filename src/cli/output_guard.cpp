#include "cli/output_guard.hpp"

#include "chart/song_folder.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace tavelark::cli {

bool names_chart_file(const std::filesystem::path& output, const std::filesystem::path& chart) {
    if (core::same_file(output, chart)) {
        return true;
    }
    const std::filesystem::path folder = chart.parent_path();
    const auto names = chart::entry_names(folder);
    if (!names) {
        return false;
    }
    for (const std::string& name : *names) {
        const bool is_chart_name = name == chart::plain_chart_name ||
                                   name == chart::active_pointer_name ||
                                   chart::version_number(name).has_value();
        if (is_chart_name && core::same_file(output, folder / name)) {
            return true;
        }
    }
    return false;
}

std::string chart_file_refusal(const std::filesystem::path& output) {
    return fmt::format("cannot write `{}`: it is a chart file of the song", core::display(output));
}

} // namespace tavelark::cli
