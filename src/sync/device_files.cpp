#include "sync/device_files.hpp"

#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "chart/twin.hpp"
#include "chart/versions.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/history.hpp"
#include "core/library_location.hpp"
#include "core/player.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"
#include "library/store.hpp"
#include "sync/achievements.hpp"
#include "sync/files.hpp"
#include "sync/history.hpp"
#include "sync/intent.hpp"
#include "sync/settings.hpp"
#include "sync/stores.hpp"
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

json::Value value_or_null(const fs::path& path, std::uint64_t max_bytes) {
    auto value = read_json_file(path, max_bytes);
    return value ? std::move(*value) : json::Value{};
}

// A store of this device as the snapshot carries it: its JSON value, null
// when it is missing or not JSON. A store that cannot be read stops the
// snapshot instead (`read_store`): published as null, it would read as a
// career without it on every other device.
std::expected<json::Value, SyncError> store_value(const intent::Paths& paths, intent::Store store) {
    auto text = read_store(paths, store);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    if (!*text) {
        return json::Value{};
    }
    auto value = json::parse<json::Value>(**text);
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

    const json::Value bridge =
        value_or_null(folder / "bridge-source.json", bridge_source_size_limit);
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

// An upper bound of the lines of the texts in a JSON text: the line feeds
// its strings hold, written "\n" or "\u000a", plus one.
std::uint64_t text_line_bound(std::string_view text) {
    std::uint64_t lines = 1;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
        } else if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < text.size()) {
            ++i;
            if (text[i] == 'n') {
                ++lines;
            } else if (text[i] == 'u' && text.substr(i + 1, 3) == "000" && i + 4 < text.size() &&
                       (text[i + 4] == 'a' || text[i + 4] == 'A')) {
                ++lines;
            }
        }
    }
    return lines;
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
    if (text_line_bound(*text) > history::max_lines) {
        return std::unexpected(SyncError::file(
            path, fmt::format("its history holds more than {} lines, more than any career",
                              history::max_lines)));
    }
    return {};
}

namespace {

// The snapshot's members one at a time, in the byte order of their names
// (the order its written form has), each handed to `take` as soon as it is
// read. Stops at the first store past its limit.
template <class Take>
std::expected<void, SyncError> snapshot_members(const fs::path& data, const fs::path& settings_path,
                                                std::string_view device, std::int64_t now_ms,
                                                Take&& take) {
    const intent::Paths paths = intent::store_paths(data, settings_path);
    auto settings = store_value(paths, intent::Store::Settings);
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    const auto take_store = [&](std::string_view key,
                                intent::Store store) -> std::expected<void, SyncError> {
        auto value = store_value(paths, store);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        take(key, std::move(*value));
        return {};
    };
    if (auto taken = take_store("achievements", intent::Store::Achievements); !taken) {
        return taken;
    }
    take("device", text_value(device));
    take("format", count_value(snapshot_format));
    {
        auto history = read_store(paths, intent::Store::History);
        if (!history) {
            return std::unexpected(std::move(history.error()));
        }
        json::Value text;
        text.kind = json::Value::Kind::String;
        if (*history) {
            // Moved, not copied: the history is most of the snapshot.
            text.string = std::move(**history);
        }
        take("history", std::move(text));
    }
    for (const auto& [key, store] : {std::pair{"import_index", intent::Store::Index},
                                     std::pair{"players", intent::Store::Players},
                                     std::pair{"ratings", intent::Store::Ratings},
                                     std::pair{"scores", intent::Store::Scores}}) {
        if (auto taken = take_store(key, store); !taken) {
            return taken;
        }
    }
    take("settings", settings::shared_part(*settings));
    take("written_ms", count_value(now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms)));
    return {};
}

} // namespace

std::expected<json::Value, SyncError> local_snapshot(const fs::path& data,
                                                     const fs::path& settings_path,
                                                     std::string_view device, std::int64_t now_ms) {
    json::Value snapshot = object_value();
    auto built = snapshot_members(data, settings_path, device, now_ms,
                                  [&](std::string_view key, json::Value value) {
                                      set_member(snapshot, key, std::move(value));
                                  });
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    return snapshot;
}

std::expected<std::string, SyncError> snapshot_text(const fs::path& data,
                                                    const fs::path& settings_path,
                                                    std::string_view device, std::int64_t now_ms) {
    // Written member by member as `pretty` writes the whole (a member's own
    // pretty form, each line one level deeper: a line feed inside a text is
    // always escaped), each member's values gone once written, so that the
    // stores are never all held as values beside the text.
    std::string text = "{";
    auto built = snapshot_members(
        data, settings_path, device, now_ms, [&](std::string_view key, json::Value value) {
            text += text.size() == 1 ? "\n  " : ",\n  ";
            text += json::to_compact(text_value(key));
            text += ": ";
            const std::string member = json::to_pretty(normalized(std::move(value)));
            for (const char c : member) {
                text += c;
                if (c == '\n') {
                    text += "  ";
                }
            }
        });
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    text += "\n}";
    if (text.size() > snapshot_max_bytes) {
        return std::unexpected(
            SyncError::because(SyncError::Kind::SnapshotTooLarge,
                               fmt::format("would be {} bytes, larger than the {} byte limit",
                                           text.size(), snapshot_max_bytes)));
    }
    if (value_bound(text) > snapshot_max_values) {
        return std::unexpected(
            SyncError::because(SyncError::Kind::SnapshotTooLarge,
                               fmt::format("would hold more than {} values", snapshot_max_values)));
    }
    if (text_line_bound(text) > history::max_lines) {
        return std::unexpected(SyncError::because(
            SyncError::Kind::SnapshotTooLarge,
            fmt::format("would hold more than {} history lines", history::max_lines)));
    }
    return text;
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

Counts counts(const fs::path& data, bool read_telemetry) {
    std::optional<std::vector<telemetry::merge::Summary>> listed;
    return counts(data, listed, read_telemetry);
}

Counts counts(const fs::path& data, std::optional<std::vector<telemetry::merge::Summary>>& listed,
              bool read_telemetry) {
    listed.reset();
    Counts c;
    const intent::Paths paths = intent::store_paths(data, {});
    if (const auto players = read_json_file(paths.players, size_limit(intent::Store::Players))) {
        if (const auto roster = core::roster_from_value(*players)) {
            c.players = roster->players.size();
        }
    }
    const auto history = read_store_text(paths, intent::Store::History);
    c.history = history::count(history ? std::string_view(*history) : "");
    if (const auto scores = read_json_file(paths.scores, size_limit(intent::Store::Scores))) {
        if (const json::Value* records = member(*scores, "records");
            records != nullptr && records->kind == json::Value::Kind::Array) {
            c.scores = records->array.size();
        }
    }
    if (const auto achievements =
            read_json_file(paths.achievements, size_limit(intent::Store::Achievements))) {
        c.achievements = achievements::count(*achievements);
    }

    const fs::path store_path = core::telemetry_store_path(data);
    // Only a store that is not there holds nothing; one that is there but
    // does not read holds what nobody counted.
    std::error_code error;
    const fs::file_type kind = fs::status(store_path, error).type();
    if (kind != fs::file_type::not_found) {
        c.telemetry_unread = true;
        if (kind == fs::file_type::regular && read_telemetry) {
            if (auto store = telemetry::Store::open_readonly(database_path(store_path))) {
                if (auto sessions = telemetry::merge::summaries(*store)) {
                    c.sessions = sessions->size();
                    for (const auto& summary : *sessions) {
                        c.events += summary.events;
                    }
                    c.telemetry_unread = false;
                    listed = std::move(*sessions);
                }
            }
        }
    }
    return recount_library(c, data);
}

Counts recount_library(Counts counted, const fs::path& data) {
    const fs::path songs = core::location::library_root(data).path;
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
    const std::string telemetry =
        c.telemetry_unread
            ? std::string("telemetry store unreadable (sessions and events not counted)")
            : fmt::format("sessions {} · events {}", c.sessions, c.events);
    return fmt::format("players {} · history {} · scores {} · achievements {} · {} · library {} "
                       "files, {:.2f} GB",
                       c.players, c.history, c.scores, c.achievements, telemetry, c.library_files,
                       static_cast<double>(c.library_bytes) / 1e9);
}

} // namespace tavelark::sync
