#include "sync/device_merge.hpp"

#include "core/data_stores.hpp"
#include "core/file_copy.hpp"
#include "core/fs.hpp"
#include "core/library_location.hpp"
#include "core/os_error.hpp"
#include "core/player.hpp"
#include "core/replace.hpp"
#include "core/sqlite/probe.hpp"
#include "sync/achievements.hpp"
#include "sync/device_files.hpp"
#include "sync/error.hpp"
#include "sync/files.hpp"
#include "sync/history.hpp"
#include "sync/hub.hpp"
#include "sync/intent.hpp"
#include "sync/players.hpp"
#include "sync/published.hpp"
#include "sync/ratings.hpp"
#include "sync/scores.hpp"
#include "sync/settings.hpp"
#include "sync/stores.hpp"
#include "sync/telemetry_copy.hpp"
#include "sync/value.hpp"
#include "telemetry/merge.hpp"
#include "telemetry/schema.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace tavelark::sync {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

using Failure = std::unexpected<SyncError>;

// A failure of this device's telemetry store at `store` inside the merge
// (a constraint, a full disk, an I/O error, a busy store), naming the store:
// "{store}: {the database's or the system's text}".
SyncError store_failure(const fs::path& store, const telemetry::Error& error) {
    using Kind = telemetry::Error::Kind;
    return SyncError::file(store, error.kind == Kind::Sqlite ? error.sqlite.message()
                                  : error.kind == Kind::Io   ? error.io.message()
                                                             : error.message());
}

// Whether `error` of a telemetry step is this device's store at `store`
// failing: the merge then goes on without the telemetry.
bool is_store_failure(const SyncError& error, const fs::path& store) {
    return error.kind == SyncError::Kind::File && error.path == store;
}

// The other device's store `name` cannot be merged, for `why`.
SyncError remote_damage(const fs::path& remote_dir, std::string_view name, std::string why) {
    SyncError error = SyncError::at(SyncError::Kind::RemoteStore, remote_dir, std::move(why));
    error.text = name;
    return error;
}

using intent::Paths;
using intent::Store;

// One of this device's stores as JSON; none only when there is no file.
// Anything else that keeps it from being read stops the merge
// (`read_store`).
std::expected<std::optional<json::Value>, SyncError> local_json(const Paths& paths, Store store) {
    auto text = read_store(paths, store);
    if (!text) {
        return Failure(std::move(text.error()));
    }
    if (!*text) {
        return std::nullopt;
    }
    auto value = json::parse<json::Value>(**text);
    if (!value) {
        return Failure(SyncError::file(paths.of(store), value.error().message()));
    }
    return std::optional(std::move(*value));
}

// A store of this device that must hold a JSON value of `kind` when it
// exists; `missing` stands in for an absent file.
std::expected<json::Value, SyncError> local_of_kind(const Paths& paths, Store store,
                                                    json::Value::Kind kind, json::Value missing) {
    auto value = local_json(paths, store);
    if (!value) {
        return Failure(std::move(value.error()));
    }
    if (!*value) {
        return missing;
    }
    if ((*value)->kind != kind) {
        return Failure(SyncError::file(paths.of(store), kind == json::Value::Kind::Object
                                                            ? "not a JSON object"
                                                            : "not a JSON array"));
    }
    return std::move(**value);
}

json::Value empty_board() {
    json::Value board = object_value();
    json::Value records;
    records.kind = json::Value::Kind::Array;
    set_member(board, "records", std::move(records));
    set_member(board, "version", count_value(scores::known_version));
    return board;
}

// The value as the snapshot format message shows it: the notation of the
// JSON reader's debug form, texts escaped for the terminal.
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
        return fmt::format("String({})", quoted_name(v.string));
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
            parts.push_back(fmt::format("{}: {}", quoted_name(key), debug(value)));
        }
        return fmt::format("Object {{{}}}", fmt::join(parts, ", "));
    }
    }
    return {};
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

json::Value value_of(const ratings::Ratings& rated) {
    // The ratings' own writer orders every member; the value form only
    // carries it to the one JSON file writer.
    auto value = json::parse<json::Value>(json::to_compact(rated));
    return value ? std::move(*value) : json::Value{};
}

json::Value or_null(const json::Value* value) {
    return value != nullptr ? *value : json::Value{};
}

// 1. The other device's snapshot, in the one format this build knows. Only
// a missing file is no snapshot: one that does not read says why.
std::expected<json::Value, SyncError> read_snapshot(const fs::path& remote_dir) {
    const fs::path file = remote_dir / "snapshot.json";
    const auto text = core::read_regular_text(file, snapshot_max_bytes);
    if (!text) {
        if (text.error().kind == core::OsError::Kind::NotFound) {
            return Failure(SyncError::at(SyncError::Kind::NoSnapshot, remote_dir));
        }
        return Failure(
            SyncError::at(SyncError::Kind::RemoteSnapshot, file, text.error().message()));
    }
    auto snapshot = json::parse<json::Value>(*text);
    if (!snapshot) {
        return Failure(
            SyncError::at(SyncError::Kind::RemoteSnapshot, file, snapshot.error().message()));
    }
    const json::Value* format =
        snapshot->kind == json::Value::Kind::Object ? member(*snapshot, "format") : nullptr;
    if (format == nullptr || as_count(*format) != snapshot_format) {
        SyncError error = SyncError::at(SyncError::Kind::SnapshotFormat, remote_dir);
        error.text =
            format == nullptr ? "None" : fmt::format("Some({})", debug(normalized(*format)));
        return Failure(std::move(error));
    }
    return std::move(*snapshot);
}

// The other device's store `name` in its snapshot, when it is of `kind`;
// none when absent or null, which stands for an empty store. A store of any
// other kind leaves the whole device out: merging the rest of its career
// without it would pass for a whole merge.
std::expected<const json::Value*, SyncError> remote_store(const fs::path& remote_dir,
                                                          const json::Value& snapshot,
                                                          std::string_view name,
                                                          json::Value::Kind kind) {
    const json::Value* value = member(snapshot, name);
    if (value == nullptr || value->kind == json::Value::Kind::Null) {
        return nullptr;
    }
    if (value->kind != kind) {
        const std::string_view want = kind == json::Value::Kind::Object  ? "not a JSON object"
                                      : kind == json::Value::Kind::Array ? "not a JSON array"
                                                                         : "not a JSON string";
        return Failure(remote_damage(remote_dir, name, std::string(want)));
    }
    return value;
}

// Every store merged, nothing written yet.
struct Merged {
    players::Merged players;
    history::Merged history;
    json::Value scores_board;
    std::uint64_t scores_improved = 0;
    json::Value achievements;
    ratings::Ratings ratings;
    settings::Merged settings;
    std::set<std::string> index;
};

// 2. Players first: their id remaps reach every other store.
std::expected<players::Merged, SyncError>
merge_players(const Paths& paths, const fs::path& remote_dir, const json::Value& snapshot) {
    core::Roster local_roster;
    auto value = local_json(paths, Store::Players);
    if (!value) {
        return Failure(std::move(value.error()));
    }
    if (*value) {
        auto roster = core::roster_from_value(**value);
        if (!roster) {
            return Failure(SyncError::file(paths.players, roster.error().message()));
        }
        local_roster = std::move(*roster);
    }
    core::Roster remote_roster;
    if (const json::Value* remote = member(snapshot, "players");
        remote != nullptr && remote->kind != json::Value::Kind::Null) {
        auto roster = core::roster_from_value(*remote);
        if (!roster) {
            return Failure(remote_damage(remote_dir, "players", roster.error().message()));
        }
        remote_roster = std::move(*roster);
    }
    return players::merge(local_roster, remote_roster);
}

// 3. The play history.
std::expected<history::Merged, SyncError> merge_history(const Paths& paths,
                                                        const fs::path& remote_dir,
                                                        const json::Value& snapshot,
                                                        const players::Merged& people) {
    auto local = read_store(paths, Store::History);
    if (!local) {
        return Failure(std::move(local.error()));
    }
    const auto remote = remote_store(remote_dir, snapshot, "history", json::Value::Kind::String);
    if (!remote) {
        return Failure(remote.error());
    }
    const std::string_view remote_text =
        *remote != nullptr ? std::string_view((*remote)->string) : std::string_view();
    return history::merge(local->value_or(""), people.local_remap, remote_text,
                          people.remote_remap);
}

// 4. Scores: a board of another kind stops at the merge's version check;
// the other device's leaves that device out, and a newer one asks for this
// build to be updated.
std::expected<scores::Merged, SyncError>
merge_scores(const Paths& paths, const fs::path& remote_dir, const json::Value& snapshot) {
    auto local = local_json(paths, Store::Scores);
    if (!local) {
        return Failure(std::move(local.error()));
    }
    const json::Value* remote = member(snapshot, "scores");
    auto merged = scores::merge(
        std::move(*local).value_or(empty_board()),
        remote != nullptr && remote->kind != json::Value::Kind::Null ? *remote : empty_board());
    if (!merged) {
        const scores::ScoresError& refused = merged.error();
        if (!refused.is_remote) {
            return Failure(SyncError::because(SyncError::Kind::Scores, refused.message()));
        }
        if (refused.found && *refused.found > scores::known_version) {
            SyncError newer = SyncError::at(SyncError::Kind::ScoresNewer, remote_dir);
            newer.text = std::to_string(*refused.found);
            return Failure(std::move(newer));
        }
        return Failure(remote_damage(remote_dir, "scores", refused.message()));
    }
    return std::move(*merged);
}

// 5. Achievements.
std::expected<json::Value, SyncError> merge_achievements(const Paths& paths,
                                                         const fs::path& remote_dir,
                                                         const json::Value& snapshot,
                                                         const players::Merged& people) {
    auto local =
        local_of_kind(paths, Store::Achievements, json::Value::Kind::Object, object_value());
    if (!local) {
        return Failure(std::move(local.error()));
    }
    const auto remote =
        remote_store(remote_dir, snapshot, "achievements", json::Value::Kind::Object);
    if (!remote) {
        return Failure(remote.error());
    }
    return achievements::merge(*local, people.local_remap, or_null(*remote), people.remote_remap);
}

// The ratings of one side: null is the empty document.
std::expected<ratings::Ratings, std::string> ratings_of(const json::Value& value) {
    if (value.kind == json::Value::Kind::Null) {
        return ratings::Ratings{};
    }
    auto read = ratings::from_value(value);
    if (!read) {
        return std::unexpected(read.error().message());
    }
    return std::move(*read);
}

// 6. Ratings.
std::expected<ratings::Ratings, SyncError> merge_ratings(const Paths& paths,
                                                         const fs::path& remote_dir,
                                                         const json::Value& snapshot,
                                                         const players::Merged& people) {
    auto local_value = local_json(paths, Store::Ratings);
    if (!local_value) {
        return Failure(std::move(local_value.error()));
    }
    auto local = ratings_of(local_value->value_or(json::Value{}));
    if (!local) {
        return Failure(SyncError::because(SyncError::Kind::LocalRatings, std::move(local.error())));
    }
    auto remote = ratings_of(or_null(member(snapshot, "ratings")));
    if (!remote) {
        return Failure(
            SyncError::at(SyncError::Kind::RemoteRatings, remote_dir, std::move(remote.error())));
    }
    return ratings::merge(*local, people.local_remap, *remote, people.remote_remap);
}

// 7. The shared settings.
std::expected<settings::Merged, SyncError>
merge_settings(const Paths& paths, const fs::path& remote_dir, const json::Value& snapshot) {
    auto local = local_of_kind(paths, Store::Settings, json::Value::Kind::Object, object_value());
    if (!local) {
        return Failure(std::move(local.error()));
    }
    const auto remote = remote_store(remote_dir, snapshot, "settings", json::Value::Kind::Object);
    if (!remote) {
        return Failure(remote.error());
    }
    return settings::merge(*local, or_null(*remote));
}

// 8. The import index of the songs directory: the union of both.
std::expected<std::set<std::string>, SyncError>
merge_index(const Paths& paths, const fs::path& remote_dir, const json::Value& snapshot) {
    json::Value none;
    none.kind = json::Value::Kind::Array;
    auto local = local_of_kind(paths, Store::Index, json::Value::Kind::Array, std::move(none));
    if (!local) {
        return Failure(std::move(local.error()));
    }
    const auto remote =
        remote_store(remote_dir, snapshot, "import_index", json::Value::Kind::Array);
    if (!remote) {
        return Failure(remote.error());
    }
    std::set<std::string> index;
    add_texts(*local, index);
    add_texts(or_null(*remote), index);
    return index;
}

// 2 to 8, in that order: the first store of this device that does not read
// stops the merge.
std::expected<Merged, SyncError> merge_stores(const Paths& paths, const fs::path& remote_dir,
                                              const json::Value& snapshot) {
    auto people = merge_players(paths, remote_dir, snapshot);
    if (!people) {
        return Failure(std::move(people.error()));
    }
    auto plays = merge_history(paths, remote_dir, snapshot, *people);
    if (!plays) {
        return Failure(std::move(plays.error()));
    }
    auto board = merge_scores(paths, remote_dir, snapshot);
    if (!board) {
        return Failure(std::move(board.error()));
    }
    auto earned = merge_achievements(paths, remote_dir, snapshot, *people);
    if (!earned) {
        return Failure(std::move(earned.error()));
    }
    auto rated = merge_ratings(paths, remote_dir, snapshot, *people);
    if (!rated) {
        return Failure(std::move(rated.error()));
    }
    auto shared = merge_settings(paths, remote_dir, snapshot);
    if (!shared) {
        return Failure(std::move(shared.error()));
    }
    auto index = merge_index(paths, remote_dir, snapshot);
    if (!index) {
        return Failure(std::move(index.error()));
    }
    return Merged{
        .players = std::move(*people),
        .history = std::move(*plays),
        .scores_board = std::move(board->board),
        .scores_improved = board->improved,
        .achievements = std::move(*earned),
        .ratings = std::move(*rated),
        .settings = std::move(*shared),
        .index = std::move(*index),
    };
}

// 9. The line that sums up the merge.
std::string summary(const Merged& merged) {
    const ratings::Counts rated = ratings::count(merged.ratings);
    std::vector<std::string> taken;
    for (const std::string& key : merged.settings.taken) {
        taken.push_back(fmt::format("\"{}\"", key));
    }
    return fmt::format("history +{} (enriched {}), scores improved {}, favourites {} / stars {}, "
                       "settings taken [{}]",
                       merged.history.added, merged.history.enriched, merged.scores_improved,
                       rated.favourites, rated.stars, fmt::join(taken, ", "));
}

// One store's new content.
struct Output {
    intent::Store store;
    std::string bytes;
};

// The new content of each store, the roster last: until it is renamed the
// stores keep the numbering the roster on disk gives.
std::vector<Output> new_stores(Merged& merged) {
    using intent::Store;
    std::vector<Output> outputs;
    // Each store's values go as its text is made (`pretty` of their own
    // parts): a career near its limits is never held twice over.
    const auto pretty_of = [](json::Value&& value) {
        return json::to_pretty(normalized(std::move(value)));
    };
    outputs.push_back({Store::History, std::move(merged.history.text)});
    outputs.push_back({Store::Scores, pretty_of(std::move(merged.scores_board))});
    outputs.push_back({Store::Achievements, pretty_of(std::move(merged.achievements))});
    outputs.push_back({Store::Ratings, pretty_of(value_of(merged.ratings))});
    outputs.push_back({Store::Settings, pretty_of(std::move(merged.settings.settings))});
    if (!merged.index.empty()) {
        json::Value array;
        array.kind = json::Value::Kind::Array;
        for (const std::string& hash : merged.index) {
            array.array.push_back(text_value(hash));
        }
        outputs.push_back({Store::Index, pretty(array)});
    }
    outputs.push_back({Store::Players, pretty(core::roster_to_value(merged.players.roster))});
    return outputs;
}

void remove_temporaries(const Paths& paths, const std::vector<intent::Store>& staged) {
    for (const intent::Store store : staged) {
        // Only files: whatever else stands at a temporary name is not ours.
        ::unlink(temporary_path(paths.of(store)).c_str());
    }
}

// Writes `bytes` to the temporary file of `target`, forced to the disk:
// the record of the merge will promise it.
std::expected<void, SyncError> stage(const fs::path& target, std::string_view bytes) {
    if (const fs::path folder = target.parent_path(); !folder.empty()) {
        if (auto made = core::make_directories(folder); !made) {
            return Failure(SyncError::file(made.error().path, made.error().message()));
        }
    }
    // A store the user cannot write is refused before anything is staged,
    // and the staged file takes the store's permission bits.
    const fs::path temp = temporary_path(target);
    if (auto written = core::write_temporary(temp, target, bytes, core::Storage::Forced);
        !written) {
        const core::OsError& error = written.error();
        // Only a file of our own making is removed: not the store, not
        // whatever else stands at the temporary name.
        if (error.path == temp && error.kind != core::OsError::Kind::Link &&
            error.kind != core::OsError::Kind::NotRegular) {
            ::unlink(temp.c_str());
        }
        return Failure(SyncError::file(error.path, error.message()));
    }
    return {};
}

// 10. Every new store waits beside its target before any database is
// touched; a failure removes those written so far. A store that would grow
// past its limit stops the merge first, with nothing written: neither this
// sync nor any reader after it would read it back.
std::expected<std::vector<intent::Store>, SyncError> stage_all(const Paths& paths,
                                                               const std::vector<Output>& outputs) {
    for (const Output& output : outputs) {
        if (output.bytes.size() > size_limit(output.store)) {
            return Failure(SyncError::file(
                paths.of(output.store),
                fmt::format("the merged file would be {} bytes, larger than the {} byte limit",
                            output.bytes.size(), size_limit(output.store))));
        }
    }
    std::vector<intent::Store> staged;
    for (const Output& output : outputs) {
        if (auto written = stage(paths.of(output.store), output.bytes); !written) {
            remove_temporaries(paths, staged);
            return Failure(std::move(written.error()));
        }
        staged.push_back(output.store);
    }
    return staged;
}

// What to take of the other device's sessions, and how many of those the
// plan would take are left out because this device could not read them.
struct Screened {
    std::vector<telemetry::merge::Take> takes;
    std::uint64_t left_out = 0;
};

// Plans the sessions of the working copy `work` against this device's
// `local` ones first and screens only the rows of the sessions planned:
// the plan decides each session on its own summary, so leaving a session out
// afterwards changes no other decision. A session that is not the one
// `apply` copies for its uid (a repeated uid) is left out when the plan
// would take it, and so is a session whose uid is not text.
std::expected<Screened, telemetry::Error>
screen_copy(telemetry::Store& copy, telemetry::merge::Listing& listing,
            const std::vector<telemetry::merge::Summary>& local) {
    std::vector<telemetry::merge::Summary> firsts;
    std::vector<telemetry::merge::Summary> others;
    // The uids of `firsts` are distinct.
    std::map<std::string, std::int64_t, std::less<>> id_of;
    for (auto& listed : listing.sessions) {
        if (listed.is_first) {
            id_of.emplace(listed.summary.uid, listed.session_id);
            firsts.push_back(std::move(listed.summary));
        } else {
            others.push_back(std::move(listed.summary));
        }
    }
    const auto takes = telemetry::merge::plan(local, firsts);
    std::vector<std::int64_t> ids;
    for (const auto& take : takes) {
        ids.push_back(id_of.at(take.uid));
    }
    auto refused = telemetry::merge::refused(copy, ids);
    if (!refused) {
        return std::unexpected(std::move(refused.error()));
    }
    Screened out;
    out.left_out = listing.unnamed + telemetry::merge::plan(local, others).size() + refused->size();
    for (std::size_t k = 0; k < takes.size(); ++k) {
        if (!refused->contains(ids[k])) {
            out.takes.push_back(takes[k]);
        }
    }
    return out;
}

// The telemetry step of one merge, worked out before anything is written:
// which of the other device's sessions to take (when it published a copy)
// and the player id each of this device's renumbered sessions ends with.
struct TelemetryPlan {
    /// The working copy of the other device's store; none without one.
    std::optional<fs::path> work;
    std::vector<telemetry::merge::Take> takes;
    std::vector<telemetry::merge::Assignment> assignments;
    std::uint64_t left_out = 0;
    /// Why this device's store is left out of the merge, and nothing else,
    /// as the report says it: it holds what acts inside a write, or it
    /// failed inside a merge of this sync; none when it takes part.
    std::optional<std::string> store_left_out;
};

// The report's reasons for a store left out.
constexpr std::string_view unwritable_store = "this device's store cannot be written";
constexpr std::string_view failed_store = "this device's store failed in this sync";
constexpr std::string_view unreadable_store = "this device's store cannot be read";

// This device's sessions that `local_remap` renumbers, as the ids they end
// with; a session that a take replaces is left out, its copy decides.
std::expected<std::vector<telemetry::merge::Assignment>, SyncError>
assignments_of(const fs::path& local_db, telemetry::Store& store, const Remap& local_remap,
               const std::vector<telemetry::merge::Take>& takes) {
    std::set<std::string> replaced;
    for (const auto& take : takes) {
        if (take.replace) {
            replaced.insert(take.uid);
        }
    }
    auto found =
        telemetry::merge::assignments(store, {local_remap.begin(), local_remap.end()}, replaced);
    if (!found) {
        return Failure(store_failure(local_db, found.error()));
    }
    return std::move(*found);
}

// 11a. Without the other device's telemetry, only this device's own player
// remap reaches its sessions.
std::expected<TelemetryPlan, SyncError> plan_local(const fs::path& local_db,
                                                   const Remap& local_remap) {
    std::error_code error;
    if (local_remap.empty() || !fs::exists(local_db, error)) {
        return TelemetryPlan{};
    }
    auto store = telemetry::Store::open_to_read(database_path(local_db));
    if (!store) {
        return Failure(store_failure(local_db, store.error()));
    }
    auto assigned = assignments_of(local_db, *store, local_remap, {});
    if (!assigned) {
        return Failure(std::move(assigned.error()));
    }
    TelemetryPlan plan;
    plan.assignments = std::move(*assigned);
    return plan;
}

// Why the copy of the pulled `remote_db` to the working copy failed,
// as `error` says, and whose doing it is. The working copy is the other
// device's cost: a disk, a quota or a file size too small for it leaves that
// device out (a `File` error naming its pulled copy), as the pull does when
// its files do not fit; so does a pulled copy that cannot be read. Anything
// else is this machine's own failure (the working copy cannot be created in
// this device's sync folder, or its disk fails a write), and stops the sync
// before this device's stores are written on that disk.
SyncError working_copy_failure(const fs::path& remote_db, const core::OsError& error) {
    if (error.path == remote_db) {
        return SyncError::at(SyncError::Kind::TelemetryCopy, remote_db, error.message());
    }
    const bool no_room = error.kind == core::OsError::Kind::System &&
                         (error.code == ENOSPC || error.code == EDQUOT || error.code == EFBIG);
    if (no_room) {
        // The data the copy needs: the blocks of the pulled copy, itself
        // sparse, but no more than its length in 4 KiB blocks.
        struct stat pulled {};
        std::uint64_t needed = 0;
        if (::stat(remote_db.c_str(), &pulled) == 0) {
            const auto whole = (static_cast<std::uint64_t>(pulled.st_size) + 4095) / 4096 * 4096;
            needed = std::min(whole, static_cast<std::uint64_t>(pulled.st_blocks) * 512);
        }
        return SyncError::file(remote_db, no_room_reason(needed, error.message()));
    }
    return SyncError::because(SyncError::Kind::System, error.message());
}

// 11b. With it: the other device's store copied to the working copy
// `sync/work.db`, checked and screened, and the sessions to take planned
// against this device's store.
std::expected<TelemetryPlan, SyncError>
plan_telemetry(const fs::path& data, const fs::path& remote_dir, const Remap& local_remap,
               const std::vector<telemetry::merge::Summary>* local_sessions,
               std::optional<std::string_view> left_out_before) {
    const fs::path local_db = core::telemetry_store_path(data);
    const fs::path remote_db = remote_dir / "telemetry.db";
    const auto left_out = [](std::string_view why) {
        TelemetryPlan plan;
        plan.store_left_out = std::string(why);
        return plan;
    };
    // A store that could not be read is not looked at again.
    if (left_out_before == unreadable_store) {
        return left_out(unreadable_store);
    }
    if (telemetry_unwritable(local_db)) {
        return left_out(unwritable_store);
    }
    if (left_out_before) {
        return left_out(*left_out_before);
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(remote_db, error))) {
        return plan_local(local_db, local_remap);
    }
    // Whatever fails in the copy alone (its file, its checks, bringing it up
    // to this build's schema, reading it) is the other device's doing: that
    // device is left out, and this device's store is never the reason.
    const auto unusable = [&](const auto& why) {
        return Failure(SyncError::at(SyncError::Kind::TelemetryCopy, remote_db, why.message()));
    };
    // Only a regular file this user can read is copied: a folder, or a file
    // the pull made unreadable (mode 0044 on the hub), would otherwise fail
    // the copy as this device's fault, without a name. Its header must
    // account for its length, judged before a byte is copied.
    if (auto judged = check_telemetry_copy_header(remote_db); !judged) {
        return Failure(std::move(judged.error()));
    }

    const fs::path work = core::sync_folder(data) / "work.db";
    remove_db(work);
    // A run stopped while the working copy was brought up to date leaves
    // its rollback journal, which SQLite would play back into the new copy.
    ::unlink((work.native() + "-journal").c_str());
    if (auto made = core::make_directories(work.parent_path()); !made) {
        return Failure(SyncError::because(SyncError::Kind::System, made.error().message()));
    }
    // Holes stay holes: the copy costs the data the pull brought.
    if (auto copied = core::copy_sparse(remote_db, work, telemetry_copy_max_bytes); !copied) {
        return Failure(working_copy_failure(remote_db, copied.error()));
    }
    if (auto usable = telemetry::merge::check_copy(database_path(work)); !usable) {
        return unusable(usable.error());
    }
    // Another program's database holds none of the store's sessions: it is
    // refused as this device's own store would be, not read as an empty one.
    if (auto found =
            core::sqlite::probe(database_path(work), SQLITE_OPEN_READONLY, telemetry::schema::own);
        !found) {
        return unusable(found.error());
    }
    auto copy = telemetry::Store::open(database_path(work), telemetry::Origin::Foreign);
    if (!copy) {
        return unusable(copy.error());
    }
    // Only read until the commit: a merge that fails leaves nothing of
    // its own, the journal's mode and the schema's version included.
    auto store = telemetry::Store::open_to_read(database_path(local_db));
    if (!store) {
        return Failure(store_failure(local_db, store.error()));
    }
    // The merge attaches the copy, which SQLite allows only in this store's
    // text encoding: a copy in another is written anew in this one's,
    // through a connection of each.
    auto here = telemetry::merge::encoding(*store);
    if (!here) {
        return Failure(store_failure(local_db, here.error()));
    }
    auto there = telemetry::merge::encoding(*copy);
    if (!there) {
        return unusable(there.error());
    }
    if (*there != *here) {
        const fs::path recoded = core::sync_folder(data) / "work-recoded.db";
        remove_db(recoded);
        // Closed before the file is read again and replaced.
        copy = std::unexpected(telemetry::Error{});
        if (auto made =
                telemetry::merge::recode(database_path(work), database_path(recoded), *here);
            !made) {
            return unusable(made.error());
        }
        remove_db(work);
        if (::rename(recoded.c_str(), work.c_str()) != 0) {
            return Failure(SyncError::because(SyncError::Kind::System,
                                              core::OsError::from_errno(errno, work).message()));
        }
        copy = telemetry::Store::open(database_path(work), telemetry::Origin::Foreign);
        if (!copy) {
            return unusable(copy.error());
        }
    }
    auto listing = telemetry::merge::list_copy(*copy);
    if (!listing) {
        return unusable(listing.error());
    }
    std::optional<std::vector<telemetry::merge::Summary>> listed;
    if (local_sessions == nullptr) {
        auto found = telemetry::merge::summaries(*store);
        if (!found) {
            return Failure(store_failure(local_db, found.error()));
        }
        listed = std::move(*found);
        local_sessions = &*listed;
    }
    auto screened = screen_copy(*copy, *listing, *local_sessions);
    if (!screened) {
        return unusable(screened.error());
    }
    TelemetryPlan plan;
    plan.work = work;
    plan.left_out = screened->left_out;
    plan.takes = std::move(screened->takes);
    auto assigned = assignments_of(local_db, *store, local_remap, plan.takes);
    if (!assigned) {
        return Failure(std::move(assigned.error()));
    }
    plan.assignments = std::move(*assigned);
    return plan;
}

// 12. The plan carried out on this device's store in one transaction;
// returns the report lines.
std::expected<std::vector<std::string>, SyncError>
commit_telemetry(const fs::path& data, const TelemetryPlan& plan, const Remap& remote_remap) {
    const fs::path local_db = core::telemetry_store_path(data);
    if (plan.store_left_out) {
        return std::vector<std::string>{"telemetry: left out: " + *plan.store_left_out};
    }
    if (!plan.work && plan.assignments.empty()) {
        return std::vector<std::string>{};
    }
    // Opened with its journal and its schema as they are: the store is
    // brought up to date with the merge's own write, and switched to the
    // write-ahead log only once that has committed, so that a merge that
    // fails leaves it as it was.
    auto store = telemetry::Store::open(database_path(local_db), telemetry::Origin::Own,
                                        telemetry::Migrate::WithWork);
    if (!store) {
        return Failure(store_failure(local_db, store.error()));
    }
    if (!plan.work) {
        if (auto set = store->write_whole([&]() -> std::expected<void, telemetry::Error> {
                auto assigned = telemetry::merge::assign(*store, plan.assignments);
                if (!assigned) {
                    return std::unexpected(std::move(assigned.error()));
                }
                return {};
            });
            !set) {
            return Failure(store_failure(local_db, set.error()));
        }
        return std::vector<std::string>{};
    }
    // The copy is attached outside any transaction: an older store is
    // brought up to date first, in a transaction of its own.
    if (auto migrated = store->migrate(); !migrated) {
        return Failure(store_failure(local_db, migrated.error()));
    }
    // This device's sessions are given their new ids outright: the record
    // holds the same assignments, and setting them twice is harmless.
    const telemetry::merge::Remaps remaps{
        .local_players = {}, .remote_players = {remote_remap.begin(), remote_remap.end()}};
    auto counts = telemetry::merge::apply(*store, database_path(*plan.work), plan.takes, remaps,
                                          plan.assignments);
    if (!counts) {
        return Failure(store_failure(local_db, counts.error()));
    }
    // As `Store::open` leaves a store it writes; a store left in another
    // journal mode is still usable.
    (void)store->connection().use_wal();
    remove_db(*plan.work);
    std::vector<std::string> lines;
    lines.push_back(fmt::format("telemetry: {} inserted, {} replaced, {} events", counts->inserted,
                                counts->replaced, counts->events));
    if (plan.left_out > 0) {
        lines.push_back(
            fmt::format("telemetry: {} session(s) left out (unreadable values or a repeated uid)",
                        plan.left_out));
    }
    return lines;
}

} // namespace

bool is_working_copy_failure(const SyncError& error, const fs::path& remote_dir) {
    return error.kind == SyncError::Kind::File && error.path == remote_dir / "telemetry.db";
}

std::expected<std::vector<std::string>, SyncError>
merge_device(const core::DataFolderLock& held, const fs::path& settings_path,
             const fs::path& remote_dir, bool dry_run,
             const std::vector<telemetry::merge::Summary>* local_sessions,
             LocalTelemetry* telemetry) {
    const fs::path& data = held.folder();
    std::vector<std::string> kept;
    if (!dry_run) {
        // A merge stopped half-way is finished before any store is read.
        auto recovered = intent::recover(held, settings_path, &kept);
        if (!recovered) {
            return Failure(std::move(recovered.error()));
        }
        if (*recovered != intent::Recovery::Nothing) {
            local_sessions = nullptr;
        }
    }
    const auto snapshot = read_snapshot(remote_dir);
    if (!snapshot) {
        return Failure(snapshot.error());
    }
    const Paths paths = intent::store_paths(data, settings_path);
    // Taken before the stores are read: a store written after this point is
    // kept aside by a run that completes this merge.
    const auto read_as = intent::fingerprints(paths);
    auto merged = merge_stores(paths, remote_dir, *snapshot);
    if (!merged) {
        return Failure(merged.error());
    }
    std::vector<std::string> report = std::move(kept);
    report.insert(report.end(), merged->players.notes.begin(), merged->players.notes.end());
    report.push_back(summary(*merged));
    if (dry_run) {
        return report;
    }

    const auto staged = stage_all(paths, new_stores(*merged));
    if (!staged) {
        return Failure(staged.error());
    }
    const fs::path local_db = core::telemetry_store_path(data);
    // A failure of this device's store inside the telemetry step leaves the
    // telemetry out, with the store as it was, and the careers go on.
    std::optional<SyncError> store_failed;
    const auto leave_store_out = [&](SyncError why) {
        store_failed = std::move(why);
        remove_db(core::sync_folder(data) / "work.db");
        ::unlink((core::sync_folder(data) / "work.db-journal").c_str());
        remove_db(core::sync_folder(data) / "work-recoded.db");
        TelemetryPlan plan;
        plan.store_left_out = std::string(failed_store);
        return plan;
    };
    std::optional<std::string_view> left_out_before;
    if (telemetry != nullptr && telemetry->unreadable) {
        left_out_before = unreadable_store;
    } else if (telemetry != nullptr && telemetry->failed_before) {
        left_out_before = failed_store;
    }
    auto plan = plan_telemetry(data, remote_dir, merged->players.local_remap, local_sessions,
                               left_out_before);
    if (!plan && is_store_failure(plan.error(), local_db)) {
        plan = leave_store_out(std::move(plan.error()));
    }
    if (!plan) {
        remove_temporaries(paths, *staged);
        return Failure(plan.error());
    }
    // From here on the merge is all or nothing: a run stopped after the
    // record is written completes it (intent::recover).
    std::vector<std::optional<intent::Fingerprint>> before;
    for (const intent::Store store : *staged) {
        before.push_back(read_as.at(store));
    }
    if (auto recorded = intent::write_record(
            data, {.replaced = *staged, .assignments = plan->assignments, .before = before});
        !recorded) {
        remove_temporaries(paths, *staged);
        return Failure(std::move(recorded.error()));
    }
    auto telemetry_lines = commit_telemetry(data, *plan, merged->players.remote_remap);
    if (!telemetry_lines && is_store_failure(telemetry_lines.error(), local_db)) {
        // The telemetry's one transaction undid all it wrote; the record no
        // longer promises this device's sessions their new ids, which a run
        // completing the merge would otherwise set.
        (void)leave_store_out(std::move(telemetry_lines.error()));
        if (!plan->assignments.empty()) {
            if (auto recorded = intent::write_record(
                    data, {.replaced = *staged, .assignments = {}, .before = before});
                !recorded) {
                if (auto removed = intent::remove_record(data); !removed) {
                    return Failure(std::move(removed.error()));
                }
                remove_temporaries(paths, *staged);
                return Failure(std::move(recorded.error()));
            }
        }
        telemetry_lines =
            std::vector<std::string>{"telemetry: left out: " + std::string(failed_store)};
    }
    if (!telemetry_lines) {
        // Nothing committed: the merge is called off, the record first (while
        // it stands, the next run would complete the merge instead).
        if (auto removed = intent::remove_record(data); !removed) {
            return Failure(std::move(removed.error()));
        }
        remove_temporaries(paths, *staged);
        return Failure(telemetry_lines.error());
    }
    report.insert(report.end(), telemetry_lines->begin(), telemetry_lines->end());
    if (auto renamed = intent::replace_stores(held, paths, *staged); !renamed) {
        // The record stays: the next run renames what is left.
        return Failure(std::move(renamed.error()));
    }
    if (auto removed = intent::remove_record(data); !removed) {
        return Failure(std::move(removed.error()));
    }
    if (store_failed && telemetry != nullptr) {
        telemetry->failure = std::move(store_failed);
    }
    return report;
}

} // namespace tavelark::sync
