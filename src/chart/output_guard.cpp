#include "chart/output_guard.hpp"

#include "chart/context.hpp"
#include "chart/song_folder.hpp"
#include "chart/versions.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tavelark::chart {
namespace {

namespace fs = std::filesystem;

// The file a write to `path` would open or create, links resolved. A path
// that loops (or cannot be resolved at all) is taken as written: it names
// none of the read files, as nothing can be opened through it, so the write
// itself fails with the system's "Too many levels of symbolic links" and
// nothing is written.
fs::path destination(const fs::path& path) {
    return core::resolve_links(path).value_or(path);
}

fs::path folder_of(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

using core::writes_database_file;
using core::writes_file;

// Whether `output` (already resolved) writes the chart `chart`, its side
// file, or where a chart name of its folder leads.
bool writes_chart_of(const fs::path& output, const fs::path& chart) {
    if (writes_file(output, chart) || writes_file(output, context_path(chart))) {
        return true;
    }
    const auto names = entry_names(chart.parent_path());
    if (!names) {
        return false;
    }
    const fs::path folder = folder_of(chart);
    for (const std::string& name : *names) {
        if (is_chart_name(name) && writes_file(output, folder / name)) {
            return true;
        }
    }
    return false;
}

// A file system that folds letter case (the default on macOS) opens a chart
// under any spelling of its name, so an output's name is judged without
// regard to ASCII case.
bool is_chart_name_in_any_case(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return is_chart_name(lower);
}

// Whether `output` (already resolved) lies inside one of the song folders
// of `library`, however either is reached: the folders are told by device
// and inode, so a song folder that is a link is guarded where it leads.
bool inside_song_folder(const fs::path& output, const fs::path& library) {
    std::set<std::pair<dev_t, ino_t>> folders;
    std::error_code error;
    for (fs::directory_iterator it(library, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        struct stat info {};
        if (name.starts_with('.') || ::stat(it->path().c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode)) {
            continue;
        }
        folders.emplace(info.st_dev, info.st_ino);
    }
    if (folders.empty()) {
        return false;
    }
    // A file with a second name may be a file of a song folder under
    // another: only then are the song folders' files looked through.
    struct stat target {};
    if (::stat(output.c_str(), &target) == 0 && S_ISREG(target.st_mode) && target.st_nlink > 1) {
        for (fs::directory_iterator it(library, error), end; !error && it != end;
             it.increment(error)) {
            struct stat info {};
            if (it->path().filename().string().starts_with('.') ||
                ::stat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                continue;
            }
            std::error_code walk_error;
            for (fs::recursive_directory_iterator file(it->path(), walk_error), last;
                 !walk_error && file != last; file.increment(walk_error)) {
                struct stat seen {};
                if (::lstat(file->path().c_str(), &seen) == 0 && S_ISREG(seen.st_mode) &&
                    seen.st_dev == target.st_dev && seen.st_ino == target.st_ino) {
                    return true;
                }
            }
        }
    }
    for (fs::path folder = output.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && folders.contains({info.st_dev, info.st_ino})) {
            return true;
        }
        if (folder == folder.parent_path()) {
            break;
        }
    }
    return false;
}

} // namespace

bool is_chart_name(std::string_view name) {
    constexpr std::string_view side_suffix = ".context.json";
    if (name.ends_with(side_suffix)) {
        const std::string chart =
            std::string(name.substr(0, name.size() - side_suffix.size())) + ".json";
        return chart == plain_chart_name || version_number(chart).has_value();
    }
    return name == plain_chart_name || name == active_pointer_name ||
           version_number(name).has_value();
}

std::string OutputRefusal::message() const {
    return fmt::format("cannot write `{}`: it is {}", core::display(output), what);
}

std::expected<CheckedOutput, OutputRefusal> OutputArg::check(const RunInputs& inputs) const {
    const fs::path written = destination(path_);
    for (const ReadFile& file : inputs.files) {
        if (file.is_database ? writes_database_file(written, file.path)
                             : writes_file(written, file.path)) {
            return std::unexpected(OutputRefusal{.output = path_, .what = file.what});
        }
    }
    if (const auto store = inputs.stores.written_by(path_, inputs.store_named)) {
        return std::unexpected(OutputRefusal{
            .output = path_, .what = std::string(core::words(*store)), .store = store});
    }
    const auto refused = [&] {
        return std::unexpected(OutputRefusal{
            .output = path_, .what = std::string(chart_file_words), .chart_file = true});
    };
    // The chart as given and the one its links lead to: the folder guarded
    // is the one the chart was read from.
    if (inputs.chart && (writes_chart_of(written, *inputs.chart) ||
                         writes_chart_of(written, destination(*inputs.chart)))) {
        return refused();
    }
    if (is_chart_name_in_any_case(path_.filename().string()) ||
        is_chart_name_in_any_case(written.filename().string())) {
        return refused();
    }
    if (inputs.library && inside_song_folder(written, *inputs.library)) {
        return std::unexpected(
            OutputRefusal{.output = path_, .what = std::string(song_folder_words)});
    }
    return CheckedOutput(path_);
}

std::expected<core::FileReplacement, core::OsError> CheckedOutput::begin(std::int64_t pid,
                                                                         core::Links links) const {
    return core::FileReplacement::begin(path_, pid, links);
}

std::expected<core::FileDescriptor, core::OsError> CheckedOutput::append() const {
    return core::FileDescriptor::open(path_, O_WRONLY | O_APPEND | O_CREAT);
}

std::expected<void, core::OsError> CheckedOutput::replace(std::string_view bytes, std::int64_t pid,
                                                          core::Links links) const {
    return core::FileReplacement::write_whole(path_, bytes, pid, links);
}

} // namespace tavelark::chart
