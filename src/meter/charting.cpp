#include "meter/charting.hpp"

#include "chart/context.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace tavelark::meter {

std::string ChartingError::message() const {
    // Only ever shown on the terminal, and it runs over several lines: the
    // parts from outside (a path, a chart's text in a finding) are escaped
    // here rather than where it is printed.
    if (kind == Kind::Write) {
        return fmt::format("cannot write chart: {}", core::Outside{write.message()});
    }
    std::string text = "generated chart failed its own validation \u2014 this is a bug:";
    for (const chart::Issue& issue : issues) {
        text += fmt::format("\n  {}", core::Outside{issue.display()});
    }
    return text;
}

std::expected<GeneratedChart, ChartingError>
write_generated_chart(const AnalyzedSong& song, const chart::GenerateMeta& meta,
                      const std::filesystem::path& path, long pid) {
    chart::ChartFile chart = chart::generate_chart(song.analysis, meta);
    chart.audio_trim = song.trim;

    std::vector<chart::Issue> issues = chart.validate();
    if (!chart::is_playable(issues)) {
        ChartingError error;
        error.kind = ChartingError::Kind::Invalid;
        error.issues = std::move(issues);
        return std::unexpected(std::move(error));
    }
    if (auto saved = chart::save_chart_file(path, chart, pid); !saved) {
        ChartingError error;
        error.kind = ChartingError::Kind::Write;
        error.write = std::move(saved.error());
        return std::unexpected(std::move(error));
    }
    auto context = chart::save_context(path, chart::context_for(chart, song.analysis));
    return GeneratedChart{.chart = std::move(chart), .context = std::move(context)};
}

} // namespace tavelark::meter
