#include "audio/levelling.hpp"

#include "audio/decode.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

namespace tavelark::audio::levelling {
namespace {

namespace fs = std::filesystem;

std::string os_message(const std::error_code& ec) {
    return core::OsError::from_errno(ec.value()).message();
}

// Whether the last component is a plain file name ending in ".json" in any
// letter case; a leading dot does not start an extension. A trailing "/" or
// "/." does not hide that name: "song/chart.json/" still names a chart.
bool names_a_chart(const fs::path& target) {
    std::string name;
    for (const fs::path& part : target) {
        if (!part.empty() && part != ".") {
            name = part.string();
        }
    }
    if (name.empty() || name == "..") {
        return false;
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext.size() == 4 && std::equal(ext.begin(), ext.end(), "json", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

struct ChartAt {
    fs::path chart;
    fs::path folder;
};

// The active chart of a song folder, or the message that refuses the folder.
std::expected<ChartAt, std::string> chart_in_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("cannot list `{}`: {}", core::display(folder), os_message(ec)));
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        names.push_back(core::lossy_utf8(it->path().filename().native()));
    }
    if (std::find(names.begin(), names.end(), chart::plain_chart_name) == names.end()) {
        return std::unexpected(
            fmt::format("no `{}` \u2014 legacy layout, skipped", chart::plain_chart_name));
    }
    std::optional<std::string> pointer;
    if (auto text = core::read_text(folder / chart::active_pointer_name)) {
        pointer = std::move(*text);
    }
    const std::string active = chart::resolve_active(
        pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, names);
    return ChartAt{folder / active, folder};
}

} // namespace

std::expected<fs::path, std::string> audio_of(const fs::path& target) {
    std::error_code ec;
    std::optional<ChartAt> at;
    if (fs::is_directory(target, ec)) {
        auto found = chart_in_folder(target);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        at = std::move(*found);
    } else if (names_a_chart(target)) {
        fs::path folder = target.parent_path();
        at = ChartAt{target, folder.empty() ? fs::path(".") : std::move(folder)};
    } else {
        return target;
    }

    auto text = core::read_text(at->chart);
    if (!text) {
        return std::unexpected(
            fmt::format("cannot read `{}`: {}", core::display(at->chart), text.error().message()));
    }
    auto parsed = chart::ChartFile::from_json(*text);
    if (!parsed) {
        return std::unexpected(parsed.error().message());
    }
    auto audio = chart::resolve_audio_path(at->folder, parsed->song.audio);
    if (!audio) {
        return std::unexpected(audio.error().message());
    }
    return std::move(*audio);
}

std::expected<MeasuredSong, std::string> measure_one(const fs::path& target, bool write) {
    auto audio = audio_of(target);
    if (!audio) {
        return std::unexpected(std::move(audio.error()));
    }
    auto report = measure_file(*audio, measured_by);
    if (!report) {
        return std::unexpected(report.error().message());
    }
    if (write) {
        if (auto written = write_report(*audio, *report); !written) {
            return std::unexpected(fmt::format("cannot write `{}`: {}",
                                               core::display(sidecar_path(*audio)),
                                               written.error().message()));
        }
    }
    MeasuredSong row;
    row.report = std::move(*report);
    row.title = core::lossy_utf8(audio->stem().native());
    return row;
}

Gain gain_of(const Report& report) {
    const Measurement& m = report.measurement;
    if (!m.integrated_lufs) {
        return {};
    }
    const double wanted = target_lufs - *m.integrated_lufs;
    const double allowed = ceiling_dbtp - m.true_peak_dbtp;
    Gain gain;
    if (std::isfinite(*m.integrated_lufs) && std::isfinite(m.true_peak_dbtp)) {
        gain.db = std::clamp(std::min(wanted, allowed), -gain_limit_db, gain_limit_db);
    }
    gain.peak_limited = wanted > allowed + peak_tolerance_db;
    return gain;
}

} // namespace tavelark::audio::levelling
