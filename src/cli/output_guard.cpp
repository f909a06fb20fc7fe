#include "cli/output_guard.hpp"

#include "chart/song_folder.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tavelark::cli {
namespace {

namespace fs = std::filesystem;

// SQLite keeps these beside a database, named after it.
constexpr std::array<std::string_view, 3> journal_suffixes = {"-wal", "-shm", "-journal"};

// Whether `output` is, or would be created as, a journal file of the
// database `store`: the same file as an existing one, or its name in the
// database's folder.
bool names_store_file(const fs::path& output, const fs::path& store) {
    if (core::same_file(output, store)) {
        return true;
    }
    const fs::path output_folder =
        output.parent_path().empty() ? fs::path(".") : output.parent_path();
    const fs::path store_folder = store.parent_path().empty() ? fs::path(".") : store.parent_path();
    for (const std::string_view suffix : journal_suffixes) {
        fs::path journal = store;
        journal += suffix;
        if (core::same_file(output, journal)) {
            return true;
        }
        if (output.filename() == journal.filename() &&
            core::same_file(output_folder, store_folder)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool names_chart_file(const fs::path& output, const fs::path& chart) {
    if (core::same_file(output, chart)) {
        return true;
    }
    const fs::path folder = chart.parent_path();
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

std::string chart_file_refusal(const fs::path& output) {
    return read_file_refusal(output, ReadFile::Chart);
}

std::optional<ReadFile> read_file_named(const fs::path& output, const RunInputs& inputs) {
    if (names_chart_file(output, inputs.chart)) {
        return ReadFile::Chart;
    }
    if (inputs.audio && core::same_file(output, *inputs.audio)) {
        return ReadFile::Audio;
    }
    if (inputs.store && names_store_file(output, *inputs.store)) {
        return ReadFile::Store;
    }
    for (const fs::path& log : inputs.logs) {
        if (core::same_file(output, log)) {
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
