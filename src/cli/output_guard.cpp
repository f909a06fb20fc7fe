#include "cli/output_guard.hpp"

#include "chart/context.hpp"
#include "chart/song_folder.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;

// SQLite keeps these beside a database, named after it.
constexpr std::array<std::string_view, 3> journal_suffixes = {"-wal", "-shm", "-journal"};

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

// Whether writing at `output` (already resolved) would write the file at
// `file`, existing or not: the same file, or, once both are resolved, the
// same name in the same folder. A name of the song folder that is itself a
// link is thereby guarded at the place it leads to.
bool writes_file(const fs::path& output, const fs::path& file) {
    if (core::same_file(output, file)) {
        return true;
    }
    const fs::path target = destination(file);
    return output.filename() == target.filename() &&
           core::same_file(folder_of(output), folder_of(target));
}

// Whether `name` is one the game or the tools read as a chart of a song
// folder: the plain chart, the pointer, a numbered version, or the
// note-context side file of the plain chart or a version.
bool is_chart_name(std::string_view name) {
    constexpr std::string_view side_suffix = ".context.json";
    if (name.ends_with(side_suffix)) {
        const std::string chart =
            std::string(name.substr(0, name.size() - side_suffix.size())) + ".json";
        return chart == chart::plain_chart_name || chart::version_number(chart).has_value();
    }
    return name == chart::plain_chart_name || name == chart::active_pointer_name ||
           chart::version_number(name).has_value();
}

// `names_chart_file` for an output already resolved.
bool writes_chart_file(const fs::path& output, const fs::path& chart) {
    if (writes_file(output, chart) || writes_file(output, chart::context_path(chart))) {
        return true;
    }
    const fs::path folder = folder_of(chart);
    if (is_chart_name(output.filename().string()) && core::same_file(folder_of(output), folder)) {
        return true;
    }
    // An entry under a chart name may be a link that leads elsewhere.
    const auto names = chart::entry_names(chart.parent_path());
    if (!names) {
        return false;
    }
    for (const std::string& name : *names) {
        if (is_chart_name(name) && writes_file(output, folder / name)) {
            return true;
        }
    }
    return false;
}

// Whether `output` (already resolved) writes the database `store` or one of
// its journal files, existing or not. SQLite names the journals after the
// database's resolved path, so both spellings are guarded.
bool writes_store_file(const fs::path& output, const fs::path& store) {
    for (const fs::path& database : {store, destination(store)}) {
        if (writes_file(output, database)) {
            return true;
        }
        for (const std::string_view suffix : journal_suffixes) {
            fs::path journal = database;
            journal += suffix;
            if (writes_file(output, journal)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool names_chart_file(const fs::path& output, const fs::path& chart) {
    return writes_chart_file(destination(output), chart);
}

std::string chart_file_refusal(const fs::path& output) {
    return read_file_refusal(output, ReadFile::Chart);
}

std::optional<ReadFile> read_file_named(const fs::path& output, const RunInputs& inputs) {
    const fs::path written = destination(output);
    if (writes_chart_file(written, inputs.chart)) {
        return ReadFile::Chart;
    }
    if (inputs.audio && writes_file(written, *inputs.audio)) {
        return ReadFile::Audio;
    }
    if (inputs.store && writes_store_file(written, *inputs.store)) {
        return ReadFile::Store;
    }
    for (const fs::path& log : inputs.logs) {
        if (writes_file(written, log)) {
            return ReadFile::Log;
        }
    }
    return std::nullopt;
}

std::string read_file_refusal(const fs::path& output, ReadFile file) {
    std::string_view what = "a chart file of the song";
    switch (file) {
    case ReadFile::Chart:
        break;
    case ReadFile::Audio:
        what = "the song's audio";
        break;
    case ReadFile::Store:
        what = "a file of the telemetry store";
        break;
    case ReadFile::Log:
        what = "a session log that was read";
        break;
    }
    return fmt::format("cannot write `{}`: it is {}", core::display(output), what);
}

} // namespace tavelark::cli
