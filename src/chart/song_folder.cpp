/*
 * Finds its way from a folder or chart path to the chart in use, and from that chart to its audio
 * file. For a folder, song_audio lists the entries, insists on the plain chart and lets the
 * pointer file choose among the listed names; for a chart path it skips that choice. The chart it
 * reads then supplies the audio text, which is resolved against the folder. A caller that already
 * holds a listing passes it to active_chart_name or load_active_chart, which do not list the
 * folder again.
 */
#include "chart/song_folder.hpp"

#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace tavelark::chart {
namespace {

namespace fs = std::filesystem;

// Leaves `path` and `os` at their defaults: for the Chart and Audio kinds message() reads only
// `chart`.
SongFolderError chart_error(SongFolderError::Kind kind, ChartIoError chart) {
    SongFolderError error;
    error.kind = kind;
    error.chart = std::move(chart);
    return error;
}

// Whether the last component is a plain file name ending in ".json" in any
// letter case; a leading dot does not start an extension. A trailing "/" or
// "/." does not hide that name: "song/chart.json/" still names a chart.
bool names_a_chart(const fs::path& target) {
    const std::string name =
        core::path_label(target.native(), {.dot = core::PathLabelRule::Dot::PassedOver,
                                           .unnamed = core::PathLabelRule::Unnamed::Empty,
                                           .bytes = core::PathLabelRule::Bytes::Kept});
    // In "chart.JSON" the last dot is at 5 and "JSON" is the extension; in ".json" it is at 0,
    // which is refused.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    // The size test is needed because std::equal compares only as many characters as `ext` has:
    // without it "js" would match.
    return ext.size() == 4 && std::equal(ext.begin(), ext.end(), "json", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// The chart to read, paired with the folder against which its audio text is resolved.
struct ChartAt {
    fs::path chart;
    fs::path folder;
};

// The active chart of a song folder, which must hold the plain chart.
std::expected<ChartAt, SongFolderError> chart_in_folder(const fs::path& folder) {
    const auto names = entry_names(folder);
    if (!names) {
        return std::unexpected(names.error());
    }
    // Tested before the pointer is consulted, so a folder whose pointer names another existing
    // chart is still Legacy without the plain one.
    if (std::ranges::find(*names, plain_chart_name) == names->end()) {
        SongFolderError error;
        error.kind = SongFolderError::Kind::Legacy;
        return std::unexpected(std::move(error));
    }
    return ChartAt{folder / active_chart_name(folder, *names), folder};
}

} // namespace

std::string SongFolderError::message() const {
    switch (kind) {
    case Kind::List:
        return fmt::format("cannot list `{}`: {}", core::display(path), os.message());
    case Kind::Legacy:
        return fmt::format("no `{}` \u2014 legacy layout, skipped", plain_chart_name);
    case Kind::Chart:
        if (chart.kind == ChartIoError::Kind::Io) {
            return fmt::format("cannot read `{}`: {}", core::display(chart.path),
                               chart.os.message());
        }
        if (chart.kind == ChartIoError::Kind::Invalid) {
            return chart.reason;
        }
        break;
    case Kind::Audio:
        break;
    }
    // Reached by Audio, and by the chart errors that have no wording of their own above, such as
    // TooLarge.
    return chart.message();
}

std::optional<fs::path> chart_folder(const fs::path& chart) {
    // "/" has a root path with nothing relative to it and gives nothing; "chart.json" passes and
    // gives an empty parent, a different answer from nothing.
    if (chart.empty() || (chart.has_root_path() && chart.relative_path().empty())) {
        return std::nullopt;
    }
    return chart.parent_path();
}

std::expected<std::vector<std::string>, SongFolderError> entry_names(const fs::path& folder) {
    // opendir does not accept an empty path, so "." stands in for it; the error below still
    // carries the folder as the caller gave it.
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    struct Closer {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> handle(::opendir(dir.c_str()));
    if (!handle) {
        SongFolderError error;
        error.kind = SongFolderError::Kind::List;
        error.path = folder;
        error.os = core::OsError::from_errno(errno);
        return std::unexpected(std::move(error));
    }
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            // A failing read ends the listing; what was read stands.
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Stored before the next readdir call, which may overwrite the entry that `name` points
        // into.
        names.push_back(core::lossy_utf8(name));
    }
    return names;
}

std::expected<std::optional<std::string>, ChartIoError> read_pointer(const fs::path& folder) {
    auto text = read_chart_text(folder / active_pointer_name, pointer_size_limit);
    if (text) {
        return std::move(*text);
    }
    if (text.error().kind == ChartIoError::Kind::TooLarge) {
        return std::unexpected(std::move(text.error()));
    }
    return std::nullopt;
}

std::string active_chart_name(const fs::path& folder, std::span<const std::string> entries) {
    // An oversized pointer becomes an absent one here. The view passed on below stays valid
    // because `pointer` lives until the call returns.
    const auto pointer = read_pointer(folder).value_or(std::nullopt);
    return resolve_active(pointer ? std::optional<std::string_view>(*pointer) : std::nullopt,
                          entries);
}

std::expected<ActiveChart, ChartIoError> load_active_chart(const fs::path& folder,
                                                           std::span<const std::string> entries,
                                                           std::uint64_t max_bytes) {
    ActiveChart active;
    active.name = active_chart_name(folder, entries);
    active.path = folder / active.name;
    auto chart = load_chart_file(active.path, max_bytes);
    if (!chart) {
        return std::unexpected(std::move(chart.error()));
    }
    active.chart = std::move(*chart);
    return active;
}

std::expected<fs::path, SongFolderError> song_audio(const fs::path& target) {
    std::error_code ec;
    ChartAt at;
    // The error_code overload does not throw for a missing target: it counts as no folder and goes
    // on to the name test. Since this test comes first, a folder called "song.json" is still
    // handled as a folder.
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
    // Within the chart reader's limit: a song folder may hold anything.
    const auto chart = load_chart_file(at.chart);
    if (!chart) {
        return std::unexpected(chart_error(SongFolderError::Kind::Chart, chart.error()));
    }
    // The audio text is relative to the chart's folder, not to the process's working directory.
    auto audio = resolve_audio_path(at.folder, chart->song.audio);
    if (!audio) {
        return std::unexpected(chart_error(SongFolderError::Kind::Audio, audio.error()));
    }
    return std::move(*audio);
}

} // namespace tavelark::chart
