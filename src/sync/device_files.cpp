#include "sync/device_files.hpp"

#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "chart/twin.hpp"
#include "chart/versions.hpp"
#include "core/career.hpp"
#include "core/fs.hpp"
#include "core/history.hpp"
#include "core/player.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"
#include "library/location.hpp"
#include "library/store.hpp"
#include "sync/achievements.hpp"
#include "sync/files.hpp"
#include "sync/history.hpp"
#include "sync/settings.hpp"
#include "sync/value.hpp"
#include "telemetry/merge.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tavelark::sync {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

json::Value value_or_null(const fs::path& path) {
    auto value = read_json_file(path);
    return value ? std::move(*value) : json::Value{};
}

std::string text_of(const json::Value* value) {
    if (value == nullptr) {
        return {};
    }
    const auto text = as_text(*value);
    return text ? std::string(*text) : std::string{};
}

// The last component of a path text: empty components and "." are passed
// over; none when the path ends in ".." or has no component. Its bytes stay
// as they are: the field is data.
constexpr core::PathLabelRule source_label{.dot = core::PathLabelRule::Dot::PassedOver,
                                           .unnamed = core::PathLabelRule::Unnamed::Empty,
                                           .bytes = core::PathLabelRule::Bytes::Kept};

// A chart-like file of a song folder as JSON, within the limit the chart
// reader sets for a file of its name: a song folder may hold anything, and
// a file past the limit counts as unreadable.
std::optional<json::Value> chart_json(const fs::path& folder, std::string_view name) {
    const std::uint64_t limit =
        name == chart::active_pointer_name ? chart::pointer_size_limit : chart::chart_size_limit;
    return read_json_file(folder / name, limit);
}

// The folder's chart as JSON: chart.json, else the first listed file whose
// name says it is a chart.
std::optional<json::Value> folder_chart(const fs::path& folder) {
    if (auto chart = chart_json(folder, chart::plain_chart_name)) {
        return chart;
    }
    const auto names = chart::names_in(folder);
    if (!names) {
        return std::nullopt;
    }
    for (const std::string& name : *names) {
        if (name.size() >= 5 && name.ends_with(".json") && !name.ends_with(".context.json") &&
            name.find("chart") != std::string::npos) {
            if (auto chart = chart_json(folder, name)) {
                return chart;
            }
        }
    }
    return std::nullopt;
}

// One CSV field; a field that a spreadsheet would take for a formula is
// written behind an apostrophe.
void append_field(std::string& row, std::string_view text) {
    if (!row.empty()) {
        row += ',';
    }
    if (!text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        std::string guarded(1, '\'');
        guarded += text;
        row += core::csv_field(guarded);
    } else {
        row += core::csv_field(text);
    }
}

// The song id of the folder's `song.json`: read as plain JSON, so that a
// document this build would refuse for another field still lists its id.
std::string song_id_of(const fs::path& folder) {
    // Within the library's own bound for the document, so that every song
    // the library indexes has its id listed.
    const auto doc = read_json_file(folder / "song.json", library::store::document_size_limit);
    if (!doc) {
        return {};
    }
    const json::Value* identity = member(*doc, "identity");
    if (identity == nullptr || identity->kind != json::Value::Kind::Object) {
        return {};
    }
    return text_of(member(*identity, "song_id"));
}

std::optional<std::string> track_row(const fs::path& folder) {
    const auto chart = folder_chart(folder);
    if (!chart) {
        return std::nullopt;
    }
    const json::Value* song = member(*chart, "song");
    const std::string artist = text_of(song != nullptr ? member(*song, "artist") : nullptr);
    std::string title = text_of(song != nullptr ? member(*song, "title") : nullptr);
    const std::string name = core::display(folder.filename());

    std::string version = "NORMAL";
    if (const auto numbered = chart::split_numbered_title(title)) {
        version = fmt::format("{}-{:02}", numbered->kind == chart::TwinKind::Gamerip ? "GR" : "BG",
                              numbered->number);
        title = std::string(numbered->rest);
    } else if (const auto kind = chart::kind_of_folder(name);
               kind == chart::TwinKind::Study || kind == chart::TwinKind::Classic) {
        version = kind == chart::TwinKind::Study ? "GS" : "CL";
        if (const auto base = chart::base_title(title)) {
            title = std::string(*base);
        }
    }

    const json::Value bridge = value_or_null(folder / "bridge-source.json");
    const std::string source = text_of(member(bridge, "source"));

    std::string row;
    append_field(row, name);
    append_field(row, version);
    append_field(row, artist);
    append_field(row, title);
    append_field(row, text_of(member(bridge, "charter")));
    append_field(row, text_of(member(bridge, "game")));
    append_field(row, core::path_label(source, source_label));
    append_field(row, song_id_of(folder));
    row += '\n';
    return row;
}

// An upper bound of the values in a JSON text: every "," and every opening
// bracket outside strings starts one more, besides the first.
std::uint64_t value_bound(std::string_view text) {
    std::uint64_t values = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == '[' || c == '{') {
            ++values;
        }
    }
    return values;
}

} // namespace

std::expected<void, SyncError> check_snapshot_file(const fs::path& path) {
    const auto text = core::read_regular_file(path, snapshot_max_bytes);
    if (!text) {
        return std::unexpected(SyncError::file(path, text.error().message()));
    }
    if (value_bound(*text) > snapshot_max_values) {
        return std::unexpected(
            SyncError::file(path, fmt::format("holds more than {} values, more than any career",
                                              snapshot_max_values)));
    }
    return {};
}

json::Value local_snapshot(const fs::path& data, const fs::path& settings_path,
                           std::string_view device, std::int64_t now_ms) {
    const json::Value settings = value_or_null(settings_path);
    const fs::path songs = library::location::library_root(data).path;
    const auto history = core::read_regular_text(data / "history.jsonl", core::history_size_limit);

    json::Value snapshot = object_value();
    const auto set = [&](std::string_view key, json::Value value) {
        set_member(snapshot, key, std::move(value));
    };
    set("format", count_value(snapshot_format));
    set("device", text_value(device));
    set("written_ms", count_value(now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms)));
    set("players", value_or_null(data / "players.json"));
    set("history", text_value(history ? std::string_view(*history) : ""));
    set("scores", value_or_null(data / "scores.json"));
    set("achievements", value_or_null(data / "achievements.json"));
    set("ratings", value_or_null(data / "ratings.json"));
    set("settings", settings::shared_part(settings));
    set("import_index", value_or_null(songs / "imported-hashes.json"));
    return snapshot;
}

std::string tracklist(const fs::path& songs) {
    std::string out(tracklist_header);
    const auto folders = core::song_folders(songs);
    if (!folders) {
        return out;
    }
    for (const fs::path& folder : *folders) {
        if (auto row = track_row(folder)) {
            out += *row;
        }
    }
    return out;
}

Counts counts(const fs::path& data) {
    std::optional<std::vector<telemetry::merge::Summary>> listed;
    return counts(data, listed);
}

Counts counts(const fs::path& data, std::optional<std::vector<telemetry::merge::Summary>>& listed) {
    listed.reset();
    Counts c;
    if (const auto players = read_json_file(data / "players.json")) {
        if (const auto roster = core::roster_from_value(*players)) {
            c.players = roster->players.size();
        }
    }
    const auto history = core::read_regular_text(data / "history.jsonl", core::history_size_limit);
    c.history = history::count(history ? std::string_view(*history) : "");
    if (const auto scores = read_json_file(data / "scores.json")) {
        if (const json::Value* records = member(*scores, "records");
            records != nullptr && records->kind == json::Value::Kind::Array) {
            c.scores = records->array.size();
        }
    }
    if (const auto achievements = read_json_file(data / "achievements.json")) {
        c.achievements = achievements::count(*achievements);
    }

    const fs::path store_path = data / "telemetry.db";
    std::error_code error;
    if (fs::exists(store_path, error)) {
        if (auto store = telemetry::Store::open_readonly(database_path(store_path))) {
            if (auto sessions = telemetry::merge::summaries(*store)) {
                c.sessions = sessions->size();
                for (const auto& summary : *sessions) {
                    c.events += summary.events;
                }
                listed = std::move(*sessions);
            }
        }
    }
    return recount_library(c, data);
}

Counts recount_library(Counts counted, const fs::path& data) {
    const fs::path songs = library::location::library_root(data).path;
    std::vector<fs::path> files;
    walk(songs, {}, files);
    counted.library_files = files.size();
    counted.library_bytes = 0;
    for (const fs::path& file : files) {
        std::error_code size_error;
        const std::uintmax_t size = fs::file_size(songs / file, size_error);
        if (!size_error) {
            counted.library_bytes += size;
        }
    }
    return counted;
}

std::string counts_text(const Counts& c) {
    return fmt::format("players {} · history {} · scores {} · achievements {} · sessions {} · "
                       "events {} · library {} files, {:.2f} GB",
                       c.players, c.history, c.scores, c.achievements, c.sessions, c.events,
                       c.library_files, static_cast<double>(c.library_bytes) / 1e9);
}

} // namespace tavelark::sync
