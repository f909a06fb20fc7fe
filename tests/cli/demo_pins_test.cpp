// The built-in material charted and analysed, pinned byte for byte: the chart
// hash of each demo chart, the bytes of its note-context side file, and the
// analysis file and summary of one demo song. Any change to decoding,
// analysis, tracking or generation that moves one of these numbers changes
// what players get, and must be deliberate.

#include "chart/context.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "core/hash.hpp"
#include "support/cli_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tavelark::test {
namespace {

struct Pin {
    const char* stem;
    const char* chart_hash;
    std::uint64_t context_fnv;
};

// Measured on the build these pins were taken from.
constexpr Pin demo_pins[] = {
    {"circuit-breaker", "ee2c6baa7b8d8eb7", 288416331671540462ULL},
    {"solder-groove", "635a1e3e01711b0b", 6071841104265542670ULL},
};
constexpr std::uint64_t analysis_json_fnv = 6110388411790330771ULL;
constexpr std::size_t analysis_json_size = 68050;
constexpr std::uint64_t analysis_report_fnv = 13274496210334690099ULL;
constexpr std::uint64_t demo_report_fnv = 11318067397227697005ULL;

// The reports name files by their paths; the pins hold them relative to the
// test's folder.
std::string relative(std::string text, const TempDir& dir) {
    const std::string root = dir.path().string();
    for (auto at = text.find(root); at != std::string::npos; at = text.find(root)) {
        text.replace(at, root.size(), "DIR");
    }
    return text;
}

TEST(DemoPins, ChartsAndAnalysisOfTheBuiltInSongsStayByteForByte) {
    TempDir dir;
    const auto demo = run_in_process({"demo", "--out-dir", dir.path().string()});
    ASSERT_EQ(demo.status, 0) << demo.err;
    EXPECT_EQ(core::fnv1a64(relative(demo.out, dir) + relative(demo.err, dir)), demo_report_fnv)
        << demo.out << demo.err;

    for (const Pin& pin : demo_pins) {
        SCOPED_TRACE(pin.stem);
        const auto path = dir / fmt::format("{}.chart.json", pin.stem);
        const auto chart = chart::load_chart_file(path);
        ASSERT_TRUE(chart) << chart.error().message();
        EXPECT_EQ(chart::chart_hash(*chart), pin.chart_hash);
        EXPECT_EQ(core::fnv1a64(read_file(chart::context_path(path))), pin.context_fnv);
    }

    const auto json = dir / "analysis.json";
    const auto analyzed = run_in_process(
        {"analyze", (dir / "circuit-breaker.wav").string(), "--json", json.string()});
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    const std::string bytes = read_file(json);
    EXPECT_EQ(bytes.size(), analysis_json_size);
    EXPECT_EQ(core::fnv1a64(bytes), analysis_json_fnv);
    EXPECT_EQ(core::fnv1a64(relative(analyzed.out, dir) + relative(analyzed.err, dir)),
              analysis_report_fnv)
        << analyzed.out << analyzed.err;
}

} // namespace
} // namespace tavelark::test
