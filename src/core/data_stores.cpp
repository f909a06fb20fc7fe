#include "core/data_stores.hpp"

#include "core/data_folder_lock.hpp"
#include "core/fs.hpp"
#include "core/library_location.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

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

// How a store lies, and so how a write is told to reach it.
enum class Shape : std::uint8_t {
    File,     // one file of the data folder
    SongFile, // one file of the songs folder
    Copies,   // files of the data folder named by `is_history_copy_name`
    Database, // a SQLite database of the data folder, with its journals
    Folder,   // a folder of the data folder, with everything inside it
};

struct Listed {
    DataStore store;
    Shape shape;
    std::string_view name; // none for the copies of the history
    std::string_view words;
};

// Every store, in the order a written path is judged against them.
constexpr std::array<Listed, 15> listed{{
    {DataStore::Roster, Shape::File, "players.json", "the player roster of the data folder"},
    {DataStore::AddRecord, Shape::File, "players.adding.json",
     "the record of a player's add in the data folder"},
    {DataStore::History, Shape::File, "history.jsonl", "the play history of the data folder"},
    {DataStore::Scores, Shape::File, "scores.json", "the scores of the data folder"},
    {DataStore::Achievements, Shape::File, "achievements.json",
     "the achievements of the data folder"},
    {DataStore::Ratings, Shape::File, "ratings.json", "the song ratings of the data folder"},
    {DataStore::Settings, Shape::File, "settings.json", "the settings of the data folder"},
    {DataStore::LibraryLocation, Shape::File, "library-location.json",
     "the library location of the data folder"},
    {DataStore::HolderRecord, Shape::File, holder_record_name,
     "the record of the data folder's holder"},
    {DataStore::ImportIndex, Shape::SongFile, "imported-hashes.json",
     "the import index of the data folder's songs"},
    {DataStore::HistoryCopy, Shape::Copies, "", "a copy of the play history in the data folder"},
    {DataStore::Telemetry, Shape::Database, "telemetry.db",
     "a file of the telemetry store of the data folder"},
    {DataStore::SessionLogs, Shape::Folder, "telemetry",
     "inside the session logs of the data folder"},
    {DataStore::SyncState, Shape::Folder, "sync", "inside the sync state of the data folder"},
    {DataStore::ModelStore, Shape::Folder, "models", "inside the model store of the data folder"},
}};

// Each store listed once: `DataStore`'s values are 0 to one less than
// the list's length.
constexpr bool lists_each_store_once() {
    for (std::size_t value = 0; value < listed.size(); ++value) {
        if (std::ranges::count_if(listed, [&](const Listed& listing) {
                return static_cast<std::size_t>(listing.store) == value;
            }) != 1) {
            return false;
        }
    }
    return true;
}
static_assert(lists_each_store_once());

constexpr const Listed& entry(DataStore store) {
    for (const Listed& listing : listed) {
        if (listing.store == store) {
            return listing;
        }
    }
    return listed.front(); // every store is listed
}

fs::path in_folder(const fs::path& folder, DataStore store) {
    return folder / entry(store).name;
}

// The store that a write at `written` (links resolved) would replace or
// add to.
std::optional<DataStore> store_written(const fs::path& written, const fs::path& data,
                                       const fs::path& songs, std::optional<DataStore> allowed) {
    for (const Listed& listing : listed) {
        const DataStore store = listing.store;
        bool hit = false;
        switch (listing.shape) {
        case Shape::File:
            hit = store != allowed && writes_file(written, in_folder(data, store));
            break;
        case Shape::SongFile:
            hit = store != allowed && writes_file(written, in_folder(songs, store));
            break;
        case Shape::Copies:
            hit = writes_history_copy(written, data);
            break;
        case Shape::Database:
            hit = (store != allowed && writes_file(written, in_folder(data, store))) ||
                  writes_journal(written, in_folder(data, store));
            break;
        case Shape::Folder:
            hit = writes_inside(written, in_folder(data, store));
            break;
        }
        if (hit) {
            return store;
        }
    }
    return std::nullopt;
}

// Where a write at `written` (links resolved) lands once the folders it
// names that are not there yet are made: a ".." after one of them goes
// back to the folder it was made in, whatever the names say.
fs::path once_made(const fs::path& written) {
    fs::path made = written.lexically_normal();
    return made.has_filename() || !made.has_relative_path() ? made : made.parent_path();
}

// A write at `path` as the system takes it, step by step: links resolved,
// then, while it passes through folders not there yet, where it lands once
// they are made (where a link is followed again). The path as first
// resolved names the folders made on the way; the last is where it lands.
std::vector<fs::path> write_steps(const fs::path& path) {
    std::vector<fs::path> steps{destination(path)};
    for (int step = 0; step < max_links_followed; ++step) {
        const fs::path made = once_made(steps.back());
        if (made == steps.back()) {
            break;
        }
        steps.push_back(destination(made));
    }
    return steps;
}

} // namespace

std::string_view words(DataStore store) {
    return entry(store).words;
}

fs::path roster_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::Roster);
}

fs::path add_record_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::AddRecord);
}

fs::path history_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::History);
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
    return in_folder(data_dir, DataStore::Scores);
}

fs::path achievements_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::Achievements);
}

fs::path ratings_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::Ratings);
}

fs::path settings_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::Settings);
}

fs::path telemetry_store_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::Telemetry);
}

fs::path session_log_folder(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::SessionLogs);
}

fs::path library_location_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::LibraryLocation);
}

fs::path holder_record_path(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::HolderRecord);
}

fs::path import_index_path(const fs::path& songs) {
    return in_folder(songs, DataStore::ImportIndex);
}

fs::path default_songs_folder(const fs::path& data_dir) {
    return data_dir / "songs" / "imported";
}

fs::path sync_folder(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::SyncState);
}

fs::path model_store_folder(const fs::path& data_dir) {
    return in_folder(data_dir, DataStore::ModelStore);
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
    for (const fs::path& written : write_steps(output)) {
        if (const auto store = store_written(written, *data_dir_, songs_, allowed)) {
            return store;
        }
    }
    return std::nullopt;
}

fs::path where_written(const fs::path& path) {
    return write_steps(path).back();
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

bool writes_inside(const fs::path& output, const fs::path& folder) {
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

bool writes_database_file(const fs::path& output, const fs::path& database) {
    return writes_file(output, database) || writes_file(output, destination(database)) ||
           writes_journal(output, database);
}

} // namespace tavelark::core
