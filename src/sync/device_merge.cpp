#include "sync/device_merge.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/player.hpp"
#include "library/location.hpp"
#include "sync/achievements.hpp"
#include "sync/device_files.hpp"
#include "sync/escape.hpp"
#include "sync/files.hpp"
#include "sync/history.hpp"
#include "sync/players.hpp"
#include "sync/ratings.hpp"
#include "sync/scores.hpp"
#include "sync/settings.hpp"
#include "sync/telemetry.hpp"
#include "sync/value.hpp"
#include "telemetry/merge.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace tavelark::sync {

namespace fs = std::filesystem;
namespace json = core::json;
namespace merges = tavelark::sync;
using merges::member;

namespace {

using Failure = std::unexpected<std::string>;

std::string named(const fs::path& path, std::string_view reason) {
    return fmt::format("{}: {}", core::display(path), reason);
}

// One of this device's stores as text; none only when there is no file.
// Anything else that keeps it from being read stops the merge: taking it
// for empty would overwrite the device's career with the other one's.
std::expected<std::optional<std::string>, std::string> local_text(const fs::path& path) {
    auto text = core::read_text(path);
    if (text) {
        return std::optional(std::move(*text));
    }
    if (text.error().kind == core::OsError::Kind::NotFound) {
        return std::nullopt;
    }
    return Failure(named(path, text.error().message()));
}

std::expected<std::optional<json::Value>, std::string> local_json(const fs::path& path) {
    auto text = local_text(path);
    if (!text) {
        return Failure(std::move(text.error()));
    }
    if (!*text) {
        return std::nullopt;
    }
    auto value = json::parse<json::Value>(**text);
    if (!value) {
        return Failure(named(path, value.error().message()));
    }
    return std::optional(std::move(*value));
}

// A store of this device that must hold a JSON value of `kind` when it
// exists; `missing` stands in for an absent file.
std::expected<json::Value, std::string> local_of_kind(const fs::path& path, json::Value::Kind kind,
                                                      json::Value missing) {
    auto value = local_json(path);
    if (!value) {
        return Failure(std::move(value.error()));
    }
    if (!*value) {
        return missing;
    }
    if ((*value)->kind != kind) {
        return Failure(named(path, kind == json::Value::Kind::Object ? "not a JSON object"
                                                                     : "not a JSON array"));
    }
    return std::move(**value);
}

json::Value empty_board() {
    json::Value board = merges::object_value();
    json::Value records;
    records.kind = json::Value::Kind::Array;
    merges::set_member(board, "records", std::move(records));
    merges::set_member(board, "version", merges::count_value(merges::scores::known_version));
    return board;
}

// The value as the snapshot format message shows it: the notation of the
// JSON reader's debug form, texts escaped for the terminal.
std::string debug_text(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return merges::escape_controls(quoted);
}

std::string debug(const json::Value& v) {
    using Kind = json::Value::Kind;
    switch (v.kind) {
    case Kind::Null:
        return "Null";
    case Kind::Bool:
        return v.boolean ? "Bool(true)" : "Bool(false)";
    case Kind::Unsigned:
        return fmt::format("Number({})", v.unsigned_value);
    case Kind::Signed:
        return fmt::format("Number({})", v.signed_value);
    case Kind::Float:
        return fmt::format("Number({})", json::format_f64(v.float_value));
    case Kind::String:
        return fmt::format("String({})", debug_text(v.string));
    case Kind::Array: {
        std::vector<std::string> parts;
        for (const json::Value& element : v.array) {
            parts.push_back(debug(element));
        }
        return fmt::format("Array [{}]", fmt::join(parts, ", "));
    }
    case Kind::Object: {
        std::vector<std::string> parts;
        for (const auto& [key, value] : v.object) {
            parts.push_back(fmt::format("{}: {}", debug_text(key), debug(value)));
        }
        return fmt::format("Object {{{}}}", fmt::join(parts, ", "));
    }
    }
    return {};
}

// The ratings of one side: null is the empty document.
std::expected<merges::ratings::Ratings, std::string> ratings_of(const json::Value& value,
                                                                std::string_view side) {
    if (value.kind == json::Value::Kind::Null) {
        return merges::ratings::Ratings{};
    }
    auto ratings = merges::ratings::from_value(value);
    if (!ratings) {
        return Failure(fmt::format("{}: ratings: {}", side, ratings.error().message()));
    }
    return std::move(*ratings);
}

void add_texts(const json::Value& value, std::set<std::string>& out) {
    if (value.kind != json::Value::Kind::Array) {
        return;
    }
    for (const json::Value& element : value.array) {
        if (element.kind == json::Value::Kind::String) {
            out.insert(element.string);
        }
    }
}

json::Value value_of(const merges::ratings::Ratings& ratings) {
    // The ratings' own writer orders every member; the value form only
    // carries it to the one JSON file writer.
    auto value = json::parse<json::Value>(json::to_compact(ratings));
    return value ? std::move(*value) : json::Value{};
}

json::Value or_null(const json::Value* value) {
    return value != nullptr ? *value : json::Value{};
}

// A store's new content, waiting beside its target.
struct Staged {
    fs::path target;
    fs::path temp;
};

void remove_temporaries(const std::vector<Staged>& staged) {
    for (const Staged& s : staged) {
        // Only files: whatever else stands at a temporary name is not ours.
        ::unlink(s.temp.c_str());
    }
}

// Writes `bytes` to the temporary file of `target` as `write_atomic` would,
// without the rename.
std::expected<Staged, std::string> stage(const fs::path& target, std::string_view bytes) {
    if (const fs::path folder = target.parent_path(); !folder.empty()) {
        if (auto made = core::make_directories(folder); !made) {
            return Failure(named(made.error().path, made.error().message()));
        }
    }
    Staged staged{target, temporary_path(target)};
    if (auto written =
            core::write_file(staged.temp, bytes, core::Existing::Truncate, core::Links::Refuse);
        !written) {
        if (written.error().kind != core::OsError::Kind::Link &&
            written.error().kind != core::OsError::Kind::NotRegular) {
            ::unlink(staged.temp.c_str());
        }
        return Failure(named(written.error().path, written.error().message()));
    }
    return staged;
}

struct Telemetry {
    std::vector<std::string> lines;
};

std::string os_text(const std::error_code& error) {
    return core::OsError::from_errno(error.value()).message();
}

// Copies the other device's sessions into this device's store through the
// working copy `sync/work.db`; without remote telemetry, applies this
// device's own player remap to its sessions.
std::expected<Telemetry, std::string> merge_telemetry(const fs::path& data,
                                                      const fs::path& remote_dir,
                                                      const merges::Remap& local_remap,
                                                      const merges::Remap& remote_remap) {
    Telemetry out;
    const fs::path local_db = data / "telemetry.db";
    const fs::path remote_db = remote_dir / "telemetry.db";
    std::error_code error;
    if (!fs::exists(remote_db, error)) {
        if (local_remap.empty() || !fs::exists(local_db, error)) {
            return out;
        }
        auto store = tavelark::telemetry::Store::open(database_path(local_db));
        if (!store) {
            return Failure(store.error().message());
        }
        if (auto relabelled = tavelark::telemetry::merge::relabel(*store, local_remap);
            !relabelled) {
            return Failure(relabelled.error().message());
        }
        return out;
    }

    const fs::path work = data / "sync" / "work.db";
    remove_db(work);
    if (auto made = core::make_directories(work.parent_path()); !made) {
        return Failure(made.error().message());
    }
    if (fs::copy_file(remote_db, work, error); error) {
        return Failure(os_text(error));
    }
    if (auto usable = tavelark::telemetry::merge::check_copy(database_path(work)); !usable) {
        return Failure(fmt::format("{}: not a usable telemetry copy: {}", core::display(remote_db),
                                   usable.error().message()));
    }

    std::vector<merges::telemetry::Summary> remote;
    std::uint64_t left_out = 0;
    {
        auto copy = tavelark::telemetry::Store::open(database_path(work),
                                                     tavelark::telemetry::Origin::Foreign);
        if (!copy) {
            return Failure(copy.error().message());
        }
        auto screened = tavelark::telemetry::merge::readable_summaries(*copy);
        if (!screened) {
            return Failure(screened.error().message());
        }
        left_out = screened->left_out;
        for (auto& s : screened->summaries) {
            remote.push_back({std::move(s.uid), s.complete, s.events});
        }
    }

    tavelark::telemetry::merge::ApplyCounts counts;
    {
        auto store = tavelark::telemetry::Store::open(database_path(local_db));
        if (!store) {
            return Failure(store.error().message());
        }
        auto listed = tavelark::telemetry::merge::summaries(*store);
        if (!listed) {
            return Failure(listed.error().message());
        }
        std::vector<merges::telemetry::Summary> local;
        for (auto& s : *listed) {
            local.push_back({std::move(s.uid), s.complete, s.events});
        }
        std::vector<tavelark::telemetry::merge::Take> takes;
        for (auto& action : merges::telemetry::plan(local, remote)) {
            takes.push_back({std::move(action.uid), action.replace});
        }
        const tavelark::telemetry::merge::Remaps remaps{{local_remap.begin(), local_remap.end()},
                                                        {remote_remap.begin(), remote_remap.end()}};
        auto applied =
            tavelark::telemetry::merge::apply(*store, database_path(work), takes, remaps);
        if (!applied) {
            return Failure(applied.error().message());
        }
        counts = *applied;
    }
    remove_db(work);
    out.lines.push_back(fmt::format("telemetry: {} inserted, {} replaced, {} events",
                                    counts.inserted, counts.replaced, counts.events));
    if (left_out > 0) {
        out.lines.push_back(fmt::format(
            "telemetry: {} session(s) left out (unreadable values or a repeated uid)", left_out));
    }
    return out;
}

} // namespace

std::expected<std::vector<std::string>, std::string> merge_device(const fs::path& data,
                                                                  const fs::path& settings_path,
                                                                  const fs::path& remote_dir,
                                                                  bool dry_run) {
    const auto snapshot = read_json_file(remote_dir / "snapshot.json");
    if (!snapshot) {
        return Failure(fmt::format("{}: no snapshot", core::display(remote_dir)));
    }
    {
        const json::Value* format =
            snapshot->kind == json::Value::Kind::Object ? member(*snapshot, "format") : nullptr;
        if (format == nullptr || merges::as_count(*format) != snapshot_format) {
            const std::string found =
                format == nullptr ? "None"
                                  : fmt::format("Some({})", debug(merges::normalized(*format)));
            return Failure(fmt::format("{}: snapshot format {}, this build knows {} — update this "
                                       "device",
                                       core::display(remote_dir), found, snapshot_format));
        }
    }
    const auto remote = [&](std::string_view key) { return member(*snapshot, key); };
    std::vector<std::string> report;

    // Players.
    const fs::path players_path = data / "players.json";
    core::Roster local_roster;
    {
        auto value = local_json(players_path);
        if (!value) {
            return Failure(std::move(value.error()));
        }
        if (*value) {
            auto roster = core::roster_from_value(**value);
            if (!roster) {
                return Failure(named(players_path, roster.error().message()));
            }
            local_roster = std::move(*roster);
        }
    }
    core::Roster remote_roster;
    if (const json::Value* value = remote("players")) {
        if (auto roster = core::roster_from_value(*value)) {
            remote_roster = std::move(*roster);
        }
    }
    merges::players::Merged players = merges::players::merge(local_roster, remote_roster);
    report.insert(report.end(), players.notes.begin(), players.notes.end());

    // History.
    const fs::path history_path = data / "history.jsonl";
    auto local_history = local_text(history_path);
    if (!local_history) {
        return Failure(std::move(local_history.error()));
    }
    const json::Value* remote_history = remote("history");
    const auto remote_text = remote_history != nullptr ? merges::as_text(*remote_history)
                                                       : std::optional<std::string_view>();
    const merges::history::Merged history =
        merges::history::merge(local_history->value_or(""), players.local_remap,
                               remote_text.value_or(""), players.remote_remap);

    // Scores: a board of another kind stops at the merge's version check.
    const fs::path scores_path = data / "scores.json";
    auto local_scores = local_json(scores_path);
    if (!local_scores) {
        return Failure(std::move(local_scores.error()));
    }
    const json::Value* remote_scores = remote("scores");
    auto scores = merges::scores::merge(
        local_scores->value_or(empty_board()),
        remote_scores != nullptr && remote_scores->kind != json::Value::Kind::Null ? *remote_scores
                                                                                   : empty_board());
    if (!scores) {
        return Failure(scores.error().message());
    }

    // Achievements.
    const fs::path achievements_path = data / "achievements.json";
    auto local_achievements =
        local_of_kind(achievements_path, json::Value::Kind::Object, merges::object_value());
    if (!local_achievements) {
        return Failure(std::move(local_achievements.error()));
    }
    const json::Value achievements =
        merges::achievements::merge(*local_achievements, players.local_remap,
                                    or_null(remote("achievements")), players.remote_remap);

    // Ratings.
    const fs::path ratings_path = data / "ratings.json";
    auto local_ratings_value = local_json(ratings_path);
    if (!local_ratings_value) {
        return Failure(std::move(local_ratings_value.error()));
    }
    auto local_ratings = ratings_of(local_ratings_value->value_or(json::Value{}), "this device");
    if (!local_ratings) {
        return Failure(std::move(local_ratings.error()));
    }
    auto remote_ratings = ratings_of(or_null(remote("ratings")), core::display(remote_dir));
    if (!remote_ratings) {
        // The reader's message may quote the other device's text.
        return Failure(merges::escape_controls(remote_ratings.error()));
    }
    const merges::ratings::Ratings ratings = merges::ratings::merge(
        *local_ratings, players.local_remap, *remote_ratings, players.remote_remap);

    // Settings.
    auto local_settings =
        local_of_kind(settings_path, json::Value::Kind::Object, merges::object_value());
    if (!local_settings) {
        return Failure(std::move(local_settings.error()));
    }
    const merges::settings::Merged settings =
        merges::settings::merge(*local_settings, or_null(remote("settings")));

    // The import index of the songs directory.
    const fs::path index_path = library::location::library_root(data).path / "imported-hashes.json";
    std::set<std::string> index;
    {
        json::Value none;
        none.kind = json::Value::Kind::Array;
        auto local_index = local_of_kind(index_path, json::Value::Kind::Array, std::move(none));
        if (!local_index) {
            return Failure(std::move(local_index.error()));
        }
        add_texts(*local_index, index);
        add_texts(or_null(remote("import_index")), index);
    }

    const merges::ratings::Counts rated = merges::ratings::count(ratings);
    std::vector<std::string> taken;
    for (const std::string& key : settings.taken) {
        taken.push_back(fmt::format("\"{}\"", key));
    }
    report.push_back(fmt::format("history +{} (enriched {}), scores improved {}, favourites {} / "
                                 "stars {}, settings taken [{}]",
                                 history.added, history.enriched, scores->improved,
                                 rated.favourites, rated.stars, fmt::join(taken, ", ")));
    if (dry_run) {
        return report;
    }

    // Every new store waits beside its target before any database is
    // touched, and the roster is renamed last: until then the stores keep
    // the numbering the roster on disk gives.
    std::vector<std::pair<fs::path, std::string>> outputs;
    outputs.emplace_back(history_path, history.text);
    outputs.emplace_back(scores_path, merges::pretty(scores->board));
    outputs.emplace_back(achievements_path, merges::pretty(achievements));
    outputs.emplace_back(ratings_path, merges::pretty(value_of(ratings)));
    outputs.emplace_back(settings_path, merges::pretty(settings.settings));
    if (!index.empty()) {
        json::Value array;
        array.kind = json::Value::Kind::Array;
        for (const std::string& hash : index) {
            array.array.push_back(merges::text_value(hash));
        }
        outputs.emplace_back(index_path, merges::pretty(array));
    }
    outputs.emplace_back(players_path, merges::pretty(core::roster_to_value(players.roster)));

    std::vector<Staged> staged;
    for (const auto& [target, bytes] : outputs) {
        auto written = stage(target, bytes);
        if (!written) {
            remove_temporaries(staged);
            return Failure(std::move(written.error()));
        }
        staged.push_back(std::move(*written));
    }

    auto telemetry = merge_telemetry(data, remote_dir, players.local_remap, players.remote_remap);
    if (!telemetry) {
        remove_temporaries(staged);
        return Failure(std::move(telemetry.error()));
    }
    report.insert(report.end(), telemetry->lines.begin(), telemetry->lines.end());

    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (auto renamed = core::rename_over(staged[i].temp, staged[i].target); !renamed) {
            remove_temporaries({staged.begin() + static_cast<std::ptrdiff_t>(i), staged.end()});
            return Failure(named(staged[i].target, renamed.error().message()));
        }
    }
    return report;
}

} // namespace tavelark::sync
