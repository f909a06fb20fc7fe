#include "core/data_stores.hpp"

#include "core/fs.hpp"
#include "core/library_location.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>

namespace tavelark::core {

namespace {

namespace fs = std::filesystem;

// SQLite keeps these beside a database, named after it.
constexpr std::array<std::string_view, 3> journal_suffixes = {"-wal", "-shm", "-journal"};

// The file a write to `path` would open or create, links resolved. A path
// that loops (or cannot be resolved at all) is taken as written: nothing
// can be opened through it, so the write itself fails.
fs::path destination(const fs::path& path) {
    return resolve_links(path).value_or(path);
}

fs::path folder_of(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

bool writes_journal(const fs::path& output, const fs::path& database) {
    for (const fs::path& spelling : {database, destination(database)}) {
        for (const std::string_view suffix : journal_suffixes) {
            fs::path journal = spelling;
            journal += suffix;
            if (writes_file(output, journal)) {
                return true;
            }
        }
    }
    return false;
}

// Whether `output` (resolved) is the folder `folder` or lies anywhere
// inside it, however either is reached.
bool inside_folder(const fs::path& output, const fs::path& folder) {
    for (fs::path at = output; !at.empty(); at = at.parent_path()) {
        if (writes_file(at, folder)) {
            return true;
        }
        if (at == at.parent_path()) {
            break;
        }
    }
    // A file with a second name may be a file of the folder under another:
    // only then are the folder's files looked through. Links inside it are
    // not followed: a file they lead to is not the folder's.
    struct stat target {};
    if (::stat(output.c_str(), &target) != 0 || !S_ISREG(target.st_mode) || target.st_nlink < 2) {
        return false;
    }
    std::error_code error;
    for (fs::recursive_directory_iterator file(folder, error), end; !error && file != end;
         file.increment(error)) {
        struct stat seen {};
        if (::lstat(file->path().c_str(), &seen) == 0 && S_ISREG(seen.st_mode) &&
            seen.st_dev == target.st_dev && seen.st_ino == target.st_ino) {
            return true;
        }
    }
    return false;
}

// Whether `output` (resolved) is a copy of the history in `data_dir`: one
// there now, under any name, or a name the copies take in that folder.
bool writes_history_copy(const fs::path& output, const fs::path& data_dir) {
    const fs::path folder = folder_of(output);
    if (is_history_copy_name(output.filename().native()) &&
        (folder == destination(data_dir) || same_file(folder, data_dir))) {
        return true;
    }
    std::error_code error;
    for (fs::directory_iterator entry(data_dir, error), end; !error && entry != end;
         entry.increment(error)) {
        if (is_history_copy_name(entry->path().filename().native()) &&
            writes_file(output, entry->path())) {
            return true;
        }
    }
    return false;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

constexpr std::string_view copy_head = "history.pre-roster.";
constexpr std::string_view copy_tail = ".jsonl";

} // namespace

std::string_view words(DataStore store) {
    switch (store) {
    case DataStore::Roster:
        return "the player roster of the data folder";
    case DataStore::AddRecord:
        return "the record of a player's add in the data folder";
    case DataStore::History:
        return "the play history of the data folder";
    case DataStore::HistoryCopy:
        return "a copy of the play history in the data folder";
    case DataStore::Scores:
        return "the scores of the data folder";
    case DataStore::Achievements:
        return "the achievements of the data folder";
    case DataStore::Ratings:
        return "the song ratings of the data folder";
    case DataStore::Settings:
        return "the settings of the data folder";
    case DataStore::Telemetry:
        return "a file of the telemetry store of the data folder";
    case DataStore::LibraryLocation:
        return "the library location of the data folder";
    case DataStore::ImportIndex:
        return "the import index of the data folder's songs";
    case DataStore::SessionLogs:
        return "inside the session logs of the data folder";
    case DataStore::SyncState:
        return "inside the sync state of the data folder";
    case DataStore::ModelStore:
        break;
    }
    return "inside the model store of the data folder";
}

fs::path roster_path(const fs::path& data_dir) {
    return data_dir / "players.json";
}

fs::path add_record_path(const fs::path& data_dir) {
    return data_dir / "players.adding.json";
}

fs::path history_path(const fs::path& data_dir) {
    return data_dir / "history.jsonl";
}

fs::path history_copy_path(const fs::path& history, std::uint64_t seconds) {
    return folder_of(history) / fmt::format("{}{}{}", copy_head, seconds, copy_tail);
}

bool is_history_copy_name(std::string_view name) {
    return name.size() > copy_head.size() + copy_tail.size() && name.starts_with(copy_head) &&
           name.ends_with(copy_tail) &&
           all_digits(
               name.substr(copy_head.size(), name.size() - copy_head.size() - copy_tail.size()));
}

fs::path scores_path(const fs::path& data_dir) {
    return data_dir / "scores.json";
}

fs::path achievements_path(const fs::path& data_dir) {
    return data_dir / "achievements.json";
}

fs::path ratings_path(const fs::path& data_dir) {
    return data_dir / "ratings.json";
}

fs::path settings_path(const fs::path& data_dir) {
    return data_dir / "settings.json";
}

fs::path telemetry_store_path(const fs::path& data_dir) {
    return data_dir / "telemetry.db";
}

fs::path session_log_folder(const fs::path& data_dir) {
    return data_dir / "telemetry";
}

fs::path library_location_path(const fs::path& data_dir) {
    return data_dir / "library-location.json";
}

fs::path import_index_path(const fs::path& songs) {
    return songs / "imported-hashes.json";
}

fs::path default_songs_folder(const fs::path& data_dir) {
    return data_dir / "songs" / "imported";
}

fs::path sync_folder(const fs::path& data_dir) {
    return data_dir / "sync";
}

fs::path model_store_folder(const fs::path& data_dir) {
    return data_dir / "models";
}

DataStores DataStores::of(const std::optional<fs::path>& data_dir) {
    if (!data_dir) {
        return DataStores(std::nullopt, {});
    }
    return DataStores(*data_dir, location::library_root(*data_dir).path);
}

std::optional<DataStore> DataStores::written_by(const fs::path& output,
                                                std::optional<DataStore> allowed) const {
    if (!data_dir_) {
        return std::nullopt;
    }
    const fs::path& data = *data_dir_;
    const fs::path written = destination(output);
    const std::array<std::pair<DataStore, fs::path>, 9> files{{
        {DataStore::Roster, roster_path(data)},
        {DataStore::AddRecord, add_record_path(data)},
        {DataStore::History, history_path(data)},
        {DataStore::Scores, scores_path(data)},
        {DataStore::Achievements, achievements_path(data)},
        {DataStore::Ratings, ratings_path(data)},
        {DataStore::Settings, settings_path(data)},
        {DataStore::LibraryLocation, library_location_path(data)},
        {DataStore::ImportIndex, import_index_path(songs_)},
    }};
    for (const auto& [store, file] : files) {
        if (store != allowed && writes_file(written, file)) {
            return store;
        }
    }
    if (writes_history_copy(written, data)) {
        return DataStore::HistoryCopy;
    }
    const fs::path telemetry = telemetry_store_path(data);
    if ((allowed != DataStore::Telemetry && writes_file(written, telemetry)) ||
        writes_journal(written, telemetry)) {
        return DataStore::Telemetry;
    }
    const std::array<std::pair<DataStore, fs::path>, 3> folders{{
        {DataStore::SessionLogs, session_log_folder(data)},
        {DataStore::SyncState, sync_folder(data)},
        {DataStore::ModelStore, model_store_folder(data)},
    }};
    for (const auto& [store, folder] : folders) {
        if (inside_folder(written, folder)) {
            return store;
        }
    }
    return std::nullopt;
}

bool writes_file(const fs::path& output, const fs::path& file) {
    if (same_file(output, file)) {
        return true;
    }
    const fs::path target = destination(file);
    if (output == target) {
        return true;
    }
    return output.filename() == target.filename() &&
           same_file(folder_of(output), folder_of(target));
}

bool writes_database_file(const fs::path& output, const fs::path& database) {
    return writes_file(output, database) || writes_file(output, destination(database)) ||
           writes_journal(output, database);
}

} // namespace tavelark::core
