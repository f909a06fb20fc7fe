/*
 * Lets a merge that replaces several files and reassigns sessions be finished after a stop
 * partway. The new content of each store waits at that store's temporary path, and a JSON record
 * names the session assignments and the stores to replace. The staged files have to be in place
 * before write_record, because from then on a missing one is taken for a rename already done. The
 * stores are then renamed over and the record removed last. Recovery replays these steps from a
 * record it finds, or clears the staged files when there is none.
 */
#include "sync/intent.hpp"

#include "core/data_stores.hpp"
#include "core/file_descriptor.hpp"
#include "core/fs.hpp"
#include "core/library_location.hpp"
#include "core/os_error.hpp"
#include "core/replace.hpp"
#include "sync/files.hpp"
#include "sync/value.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace tavelark::sync::intent {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

using Failure = std::unexpected<SyncError>;

// These words are what the record holds on disk, so changing one makes a record already written
// with it unreadable. The table is also the list that fingerprints and remove_staged walk: a store
// left out would have no fingerprint taken and its staged file left behind.
constexpr std::array<std::pair<Store, std::string_view>, 7> store_names{{
    {Store::History, "history"},
    {Store::Scores, "scores"},
    {Store::Achievements, "achievements"},
    {Store::Ratings, "ratings"},
    {Store::Settings, "settings"},
    {Store::Index, "index"},
    {Store::Players, "players"},
}};

std::string_view name_of(Store store) {
    for (const auto& [s, name] : store_names) {
        if (s == store) {
            return name;
        }
    }
    // A store that is not in the table gets an empty name, which store_named would not find again,
    // so the record holding it would be refused on reading.
    return {};
}

// The match is exact. An unknown word makes intent_of refuse the whole record instead of skipping
// one store.
std::optional<Store> store_named(std::string_view name) {
    for (const auto& [s, known] : store_names) {
        if (known == name) {
            return s;
        }
    }
    return std::nullopt;
}

// A bare file name such as "a.json" has an empty parent path, which cannot be opened as a folder;
// "." names the same place and can be flushed.
fs::path folder_of(const fs::path& path) {
    const fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// lstat does not follow links, so a symbolic link or folder at a temporary path does not count as
// a staged file. Neither does a path that cannot be examined.
bool is_plain_file(const fs::path& path) {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode);
}

// One assignment of session 12 to player 3 with the scores replaced gives "assign" as [[12, 3]]
// and "replace" as ["scores"]. "before" runs parallel to "replace", each entry being null or the
// four numbers in the order fingerprint_in reads them.
std::string text_of(const Intent& intent) {
    json::Value record = object_value();
    json::Value assign;
    assign.kind = json::Value::Kind::Array;
    for (const auto& a : intent.assignments) {
        json::Value pair;
        pair.kind = json::Value::Kind::Array;
        pair.array.push_back(count_value(static_cast<std::uint64_t>(a.session_id)));
        pair.array.push_back(count_value(static_cast<std::uint64_t>(a.player_id)));
        assign.array.push_back(std::move(pair));
    }
    set_member(record, "assign", std::move(assign));
    json::Value replace;
    replace.kind = json::Value::Kind::Array;
    for (const Store store : intent.replaced) {
        replace.array.push_back(text_value(name_of(store)));
    }
    set_member(record, "replace", std::move(replace));
    // Fingerprints pair with stores by position, so a list of another length is left out whole.
    // Recovery then treats whatever store it finds as changed and keeps it aside.
    if (intent.before.size() == intent.replaced.size()) {
        json::Value before;
        before.kind = json::Value::Kind::Array;
        for (const auto& seen : intent.before) {
            json::Value entry; // null: no file
            if (seen) {
                entry.kind = json::Value::Kind::Array;
                for (const std::uint64_t part :
                     {seen->size_bytes, seen->mtime_ns, seen->device, seen->inode}) {
                    entry.array.push_back(count_value(part));
                }
            }
            before.array.push_back(std::move(entry));
        }
        set_member(record, "before", std::move(before));
    }
    return pretty(record);
}

// The two layers of optional differ in meaning: an empty outer one says the entry is malformed,
// while a full outer one holding an empty inner one says that no file was there.
std::optional<std::optional<Fingerprint>> fingerprint_in(const json::Value& entry) {
    if (entry.kind == json::Value::Kind::Null) {
        // The typed empty value fills the outer optional. A plain nullopt here would report a
        // valid null as malformed.
        return std::optional<Fingerprint>();
    }
    if (entry.kind != json::Value::Kind::Array || entry.array.size() != 4) {
        return std::nullopt;
    }
    std::array<std::uint64_t, 4> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = as_count(entry.array[i]);
        if (!part) {
            return std::nullopt;
        }
        parts[i] = *part;
    }
    return std::optional(Fingerprint{
        .size_bytes = parts[0], .mtime_ns = parts[1], .device = parts[2], .inode = parts[3]});
}

// Reads all or nothing, since a merge completed from half a record would leave the stores
// disagreeing. A store named twice is accepted: by its second turn in rename_staged the staged
// file is gone and it is skipped.
std::optional<Intent> intent_of(const json::Value& record) {
    const json::Value* assign = member(record, "assign");
    const json::Value* replace = member(record, "replace");
    if (assign == nullptr || assign->kind != json::Value::Kind::Array || replace == nullptr ||
        replace->kind != json::Value::Kind::Array) {
        return std::nullopt;
    }
    Intent intent;
    for (const json::Value& pair : assign->array) {
        if (pair.kind != json::Value::Kind::Array || pair.array.size() != 2) {
            return std::nullopt;
        }
        const auto session = as_count(pair.array[0]);
        const auto player = as_count(pair.array[1]);
        if (!session || !player) {
            return std::nullopt;
        }
        intent.assignments.push_back(
            {static_cast<std::int64_t>(*session), static_cast<std::int64_t>(*player)});
    }
    for (const json::Value& name : replace->array) {
        const auto text = as_text(name);
        const auto store = text ? store_named(*text) : std::nullopt;
        if (!store) {
            return std::nullopt;
        }
        intent.replaced.push_back(*store);
    }
    // A record without "before" is valid and leaves the list empty. One whose length differs from
    // "replace" is refused, as its entries could not be matched to stores.
    if (const json::Value* before = member(record, "before")) {
        if (before->kind != json::Value::Kind::Array ||
            before->array.size() != intent.replaced.size()) {
            return std::nullopt;
        }
        for (const json::Value& entry : before->array) {
            auto seen = fingerprint_in(entry);
            if (!seen) {
                return std::nullopt;
            }
            intent.before.push_back(*seen);
        }
    }
    return intent;
}

// The record's own temporary file, before it is renamed into place.
fs::path record_temporary(const fs::path& data) {
    return temporary_path(record_path(data));
}

// Renames the store at `target` to the first `<target>.kept-<n>` that names
// nothing. Only a sync, which holds the data folder's lock, makes such
// names, so the name found stays free until the rename.
std::expected<fs::path, SyncError> keep_aside(const fs::path& target) {
    // With ".kept-1" taken, the name becomes ".kept-2". lstat also counts a dangling link as
    // taken, so an earlier kept copy or link is not renamed over.
    for (std::uint64_t n = 1;; ++n) {
        fs::path kept = target;
        kept += fmt::format(".kept-{}", n);
        struct stat entry {};
        if (::lstat(kept.c_str(), &entry) == 0) {
            continue;
        }
        // Only ENOENT shows the name to be free. Another error, such as a denied folder, would
        // likely repeat for each number, so it ends the search.
        if (errno != ENOENT) {
            return Failure(SyncError::file(kept, core::OsError::from_errno(errno).message()));
        }
        if (auto renamed = core::rename_over(target, kept); !renamed) {
            return Failure(SyncError::file(target, renamed.error().message()));
        }
        return kept;
    }
}

// Renames each staged file still there onto its store. With `before`, a
// store that is not as recorded there (any store found, when nothing is
// recorded) is first kept aside; the lines say which.
std::expected<std::vector<std::string>, SyncError>
rename_staged(const Paths& paths, const std::vector<Store>& replaced,
              const std::vector<std::optional<Fingerprint>>* before) {
    std::vector<std::string> kept;
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < replaced.size(); ++i) {
        const fs::path& target = paths.of(replaced[i]);
        const fs::path temp = temporary_path(target);
        // Noted before the skip below, so that a folder is flushed even when its renames were made
        // by an earlier run that stopped before flushing.
        folders.insert(folder_of(target));
        // Skipping here also protects the merged store: its fingerprint no longer matches the
        // recorded one, and it would otherwise be moved aside with nothing to take its place.
        if (!is_plain_file(temp)) {
            continue; // renamed already
        }
        struct stat entry {};
        // A missing store has nothing to keep, which also covers a run stopped between keeping
        // aside and renaming. If "before" holds an empty entry and a file is there now, the two
        // differ and the file is kept. The size test comes first because it guards the index into
        // the list.
        if (before != nullptr && ::lstat(target.c_str(), &entry) == 0 &&
            (before->size() != replaced.size() || fingerprint_of(target) != (*before)[i])) {
            auto aside = keep_aside(target);
            if (!aside) {
                return Failure(std::move(aside.error()));
            }
            kept.push_back(fmt::format(
                "{} had changed since the stopped merge; its later content is kept as {}",
                target.filename().string(), aside->filename().string()));
        }
        if (auto renamed = core::rename_over(temp, target); !renamed) {
            return Failure(SyncError::file(target, renamed.error().message()));
        }
    }
    // The renames must be on disk before the caller removes the record; otherwise a power loss
    // could undo a rename with no record left to repeat it. The set flushes a shared folder once.
    for (const fs::path& folder : folders) {
        if (auto flushed = core::flush_folder(folder); !flushed) {
            return Failure(SyncError::file(flushed.error().path, flushed.error().message()));
        }
    }
    return kept;
}

} // namespace

// The reference points into this Paths, so it is valid only as long as the object lives. Players
// leaves the switch to reach the last return, which gives every path through the function a
// result.
const fs::path& Paths::of(Store store) const {
    switch (store) {
    case Store::History:
        return history;
    case Store::Scores:
        return scores;
    case Store::Achievements:
        return achievements;
    case Store::Ratings:
        return ratings;
    case Store::Settings:
        return settings;
    case Store::Index:
        return index;
    case Store::Players:
        break;
    }
    return players;
}

// The settings path comes from the caller and the index lies under the library root, so the stores
// need not share one folder. This is why rename_staged collects the folders it has to flush.
Paths store_paths(const fs::path& data, const fs::path& settings_path) {
    return Paths{
        .players = core::roster_path(data),
        .history = core::history_path(data),
        .scores = core::scores_path(data),
        .achievements = core::achievements_path(data),
        .ratings = core::ratings_path(data),
        .settings = settings_path,
        .index = core::import_index_path(core::location::library_root(data).path),
    };
}

// stat follows links, so a store that is a link is judged by the file it leads to. Any failure of
// stat gives an empty result, not just a missing file. Device and inode reveal a file replaced by
// another of the same size and time.
std::optional<Fingerprint> fingerprint_of(const fs::path& path) {
    struct stat entry {};
    if (::stat(path.c_str(), &entry) != 0) {
        return std::nullopt;
    }
    return Fingerprint{
        .size_bytes = static_cast<std::uint64_t>(entry.st_size),
        .mtime_ns = static_cast<std::uint64_t>(entry.st_mtim.tv_sec) * 1'000'000'000U +
                    static_cast<std::uint64_t>(entry.st_mtim.tv_nsec),
        .device = static_cast<std::uint64_t>(entry.st_dev),
        .inode = static_cast<std::uint64_t>(entry.st_ino),
    };
}

// Every store in the table gets an entry, with an empty value where no file could be examined, so
// a lookup can tell "no file" from "not asked".
std::map<Store, std::optional<Fingerprint>> fingerprints(const Paths& paths) {
    std::map<Store, std::optional<Fingerprint>> out;
    for (const auto& [store, _] : store_names) {
        out[store] = fingerprint_of(paths.of(store));
    }
    return out;
}

fs::path record_path(const fs::path& data) {
    return core::sync_folder(data) / "merge-intent.json";
}

// Once this succeeds the merge is committed: recover will complete it instead of discarding it. A
// stop before the record is in place leaves at most its temporary file, which recover removes.
std::expected<void, SyncError> write_record(const fs::path& data, const Intent& intent) {
    const fs::path target = record_path(data);
    const fs::path temp = record_temporary(data);
    if (auto made = core::make_directories(target.parent_path()); !made) {
        return Failure(SyncError::file(made.error().path, made.error().message()));
    }
    // A record its reader would refuse could never complete the merge.
    const std::string text = text_of(intent);
    // Both limits are the ones read_record applies, and in both places a record exactly at a limit
    // passes. Change them together.
    if (text.size() > record_max_bytes || value_bound(text) > record_max_values) {
        return Failure(SyncError::file(
            target, fmt::format("the record would be {} bytes, past the {} byte or {} value limit "
                                "of its reader",
                                text.size(), record_max_bytes, record_max_values)));
    }
    if (auto written = core::replace_durably(target, temp, text); !written) {
        return Failure(SyncError::file(written.error().path, written.error().message()));
    }
    return {};
}

std::expected<Intent, SyncError> read_record(const fs::path& data) {
    const fs::path path = record_path(data);
    auto text = core::read_regular_text(path, record_max_bytes);
    if (!text) {
        if (text.error().kind == core::OsError::Kind::TooLarge) {
            // Kept in place like any record that does not read, but no
            // merge wrote this one: only the user can set it aside.
            return Failure(
                SyncError::file(path, fmt::format("{}: no merge writes a record this large — "
                                                  "move it out of the data folder and sync again",
                                                  text.error().message())));
        }
        return Failure(SyncError::file(path, text.error().message()));
    }
    // Checked before parsing, so a small text with very many values is refused before it is built
    // in memory.
    if (value_bound(*text) > record_max_values) {
        return Failure(SyncError::file(
            path, fmt::format("holds more than {} values: no merge writes a record this large — "
                              "move it out of the data folder and sync again",
                              record_max_values)));
    }
    auto value = json::parse<json::Value>(*text);
    if (!value) {
        return Failure(SyncError::file(path, value.error().message()));
    }
    auto intent = intent_of(*value);
    if (!intent) {
        return Failure(SyncError::file(path, "not a record of a merge"));
    }
    return std::move(*intent);
}

// The held data folder is the permission to rewrite its stores; nothing
// more is asked of it.
std::expected<void, SyncError> replace_stores(const core::DataFolderLock& /*held*/,
                                              const Paths& paths,
                                              const std::vector<Store>& replaced) {
    // Without fingerprints nothing is kept aside, so the returned list is empty and can be
    // dropped. On failure some stores may already be renamed; the record has to stay so that
    // recover can finish the rest.
    if (auto renamed = rename_staged(paths, replaced, nullptr); !renamed) {
        return Failure(std::move(renamed.error()));
    }
    return {};
}

// Goes through every store, not those of one merge, since without a record nothing tells which
// were staged. It must not run while a record stands, or recover would take the removed files for
// finished renames.
void remove_staged(const Paths& paths) {
    for (const auto& [store, _] : store_names) {
        const fs::path temp = temporary_path(paths.of(store));
        if (is_plain_file(temp)) {
            ::unlink(temp.c_str());
        }
    }
}

std::expected<void, SyncError> remove_record(const fs::path& data) {
    const fs::path path = record_path(data);
    if (::unlink(path.c_str()) != 0) {
        // A record already gone is the wanted result, so removal can be repeated.
        if (errno == ENOENT) {
            return {};
        }
        return Failure(SyncError::file(path, core::OsError::from_errno(errno).message()));
    }
    // Until the folder is flushed, a power loss could bring the record back and have the finished
    // merge replayed.
    if (auto flushed = core::flush_folder(path.parent_path()); !flushed) {
        return Failure(SyncError::file(flushed.error().path, flushed.error().message()));
    }
    return {};
}

// A failure at any step returns before the record is removed, so the next call starts again from
// the same record. The steps must therefore bear repeating: the assignments are applied again, and
// renames already done are skipped.
std::expected<Recovery, SyncError> recover(const core::DataFolderLock& held,
                                           const fs::path& settings_path,
                                           std::vector<std::string>* kept) {
    const fs::path& data = held.folder();
    const Paths paths = store_paths(data, settings_path);
    struct stat entry {};
    if (::lstat(record_path(data).c_str(), &entry) != 0) {
        // No record in place: whatever a stopped merge staged was never
        // going to be used.
        const fs::path temp = record_temporary(data);
        // The result depends only on the record's own temporary file. Staged stores are removed in
        // either case, even when Nothing is returned.
        const bool torn = is_plain_file(temp);
        if (torn) {
            ::unlink(temp.c_str());
        }
        remove_staged(paths);
        return torn ? Recovery::Discarded : Recovery::Nothing;
    }
    auto intent = read_record(data);
    if (!intent) {
        return Failure(std::move(intent.error()));
    }
    const fs::path db = core::telemetry_store_path(data);
    // With no assignments, or no telemetry store to apply them to, this step is skipped and the
    // file replacements still go ahead.
    if (!intent->assignments.empty() && ::lstat(db.c_str(), &entry) == 0) {
        auto store = telemetry::Store::open(database_path(db));
        if (!store) {
            return Failure(SyncError::because(SyncError::Kind::Telemetry, store.error().message()));
        }
        if (auto set = telemetry::merge::assign(*store, intent->assignments); !set) {
            return Failure(SyncError::because(SyncError::Kind::Telemetry, set.error().message()));
        }
    }
    auto replaced = rename_staged(paths, intent->replaced, &intent->before);
    if (!replaced) {
        return Failure(std::move(replaced.error()));
    }
    // Handed over before the record is removed, so the caller has the lines even if that removal
    // fails. A repeated run would find the staged files gone and have nothing to report. Lines
    // already in the list stay.
    if (kept != nullptr) {
        kept->insert(kept->end(), replaced->begin(), replaced->end());
    }
    if (auto removed = remove_record(data); !removed) {
        return Failure(std::move(removed.error()));
    }
    return Recovery::Completed;
}

} // namespace tavelark::sync::intent
