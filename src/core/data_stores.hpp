#pragma once

// The game's own files in its data folder, named here and nowhere else, so
// that a file a command writes can be told from every one of them, and a
// store added to the folder is guarded from the moment it is listed:
//
//     store                           file in the data folder
//     Roster                          players.json
//     AddRecord                       players.adding.json
//     History                         history.jsonl
//     HistoryCopy                     history.pre-roster.{seconds}.jsonl
//     Scores                          scores.json
//     Achievements                    achievements.json
//     Ratings                         ratings.json
//     Settings                        settings.json
//     Telemetry                       telemetry.db, with -wal, -shm, -journal
//     LibraryLocation                 library-location.json
//     HolderRecord                    .tavelark-cli.holder (core/data_folder_lock.hpp)
//     ImportIndex                     imported-hashes.json of the songs folder
//                                     (`location::library_root`)
//     SessionLogs                     the folder telemetry/ of older session logs
//     SyncState                       the folder sync/
//     ModelStore                      the folder models/

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavelark::core {

/// One of the data folder's own files or folders.
enum class DataStore : std::uint8_t {
    Roster,
    AddRecord,
    History,
    HistoryCopy,
    Scores,
    Achievements,
    Ratings,
    Settings,
    Telemetry,
    LibraryLocation,
    HolderRecord,
    ImportIndex,
    SessionLogs,
    SyncState,
    ModelStore,
};

/// The words a refusal names `store` by, after "it is": "the player roster
/// of the data folder", "inside the model store of the data folder".
[[nodiscard]] std::string_view words(DataStore store);

/// `<data_dir>/players.json`. Nothing is checked.
[[nodiscard]] std::filesystem::path roster_path(const std::filesystem::path& data_dir);

/// `<data_dir>/players.adding.json`: the record of an adoption under way
/// (see `settle_stopped_add` in core/career.hpp). Nothing is checked.
[[nodiscard]] std::filesystem::path add_record_path(const std::filesystem::path& data_dir);

/// `<data_dir>/history.jsonl`. Nothing is checked.
[[nodiscard]] std::filesystem::path history_path(const std::filesystem::path& data_dir);

/// "history.pre-roster.{seconds}.jsonl" beside `history`: the copy of the
/// history made before its runs were first credited to a player.
[[nodiscard]] std::filesystem::path history_copy_path(const std::filesystem::path& history,
                                                      std::uint64_t seconds);

/// Whether `name` is the file name of such a copy: "history.pre-roster.",
/// one or more ASCII digits, ".jsonl".
[[nodiscard]] bool is_history_copy_name(std::string_view name);

/// `<data_dir>/scores.json`, `achievements.json`, `ratings.json`,
/// `settings.json`. Nothing is checked.
[[nodiscard]] std::filesystem::path scores_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path achievements_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path ratings_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path settings_path(const std::filesystem::path& data_dir);

/// `<data_dir>/telemetry.db`. Nothing is checked.
[[nodiscard]] std::filesystem::path telemetry_store_path(const std::filesystem::path& data_dir);

/// `<data_dir>/telemetry`: the folder of older per-session logs the game
/// wrote. Nothing is checked.
[[nodiscard]] std::filesystem::path session_log_folder(const std::filesystem::path& data_dir);

/// `<data_dir>/library-location.json`. Nothing is checked.
[[nodiscard]] std::filesystem::path library_location_path(const std::filesystem::path& data_dir);

/// `<data_dir>/.tavelark-cli.holder`: the record the data folder's holder
/// keeps while it holds the folder. Nothing is checked.
[[nodiscard]] std::filesystem::path holder_record_path(const std::filesystem::path& data_dir);

/// "imported-hashes.json" in the songs folder `songs`. Nothing is checked.
[[nodiscard]] std::filesystem::path import_index_path(const std::filesystem::path& songs);

/// `<data_dir>/songs/imported`: the songs folder when none is chosen.
[[nodiscard]] std::filesystem::path default_songs_folder(const std::filesystem::path& data_dir);

/// `<data_dir>/sync`: the sync's own state. Nothing is checked.
[[nodiscard]] std::filesystem::path sync_folder(const std::filesystem::path& data_dir);

/// `<data_dir>/models`: the model store. Nothing is checked.
[[nodiscard]] std::filesystem::path model_store_folder(const std::filesystem::path& data_dir);

/// Every store of one data folder, for telling a file about to be written
/// from them. Made once per run: the songs folder is read from the
/// folder's `library-location.json` then.
class DataStores {
public:
    /// The stores of `data_dir`; none at all without a data folder.
    [[nodiscard]] static DataStores of(const std::optional<std::filesystem::path>& data_dir);

    /// The store that writing a file at `output` would replace or add to,
    /// whether or not either exists yet; none when it is none of them.
    /// `output` is taken with its links resolved (`resolve_links`; a path
    /// whose links loop is taken as written, as nothing can be written
    /// through it) and compared by identity: an existing file by device and
    /// inode (a hard link, a symbolic link, "..", "//" and every other
    /// spelling of it), one not yet there by its name in a folder of the
    /// same device and inode; a path through folders not there yet counts
    /// both as written (the folders it would make) and where it lands once
    /// they are made (a ".." after one of them, `where_written`). A store
    /// that is a symbolic link counts where it leads as well. The telemetry
    /// store counts with its "-wal", "-shm" and "-journal" files; the copies
    /// of the history by their name in the data folder; the session logs,
    /// the sync state and the model store with everything inside them, a
    /// file hard-linked from one of them included. With `allowed`, that
    /// store's own file is not refused (a telemetry store named to be opened
    /// may be the game's), but its journals are.
    [[nodiscard]] std::optional<DataStore>
    written_by(const std::filesystem::path& output,
               std::optional<DataStore> allowed = std::nullopt) const;

private:
    DataStores(std::optional<std::filesystem::path> data_dir, std::filesystem::path songs)
        : data_dir_(std::move(data_dir)), songs_(std::move(songs)) {}

    std::optional<std::filesystem::path> data_dir_;
    std::filesystem::path songs_;
};

/// Where a write at `path` lands: its links resolved (`resolve_links`; a
/// path whose links loop is taken as written), and, where it passes through
/// folders not there yet, a ".." after one of them taken from where that
/// folder will be made, and the links met then resolved in turn.
[[nodiscard]] std::filesystem::path where_written(const std::filesystem::path& path);

/// Whether writing at `output` (its links already resolved) would write the
/// file at `file`, existing or not: the same file by device and inode, or,
/// once `file`'s links are resolved too, the same name in a folder of the
/// same device and inode.
[[nodiscard]] bool writes_file(const std::filesystem::path& output,
                               const std::filesystem::path& file);

/// Whether writing at `output` (its links already resolved) would write the
/// folder `folder` or anything inside it, existing or not: `output` or one
/// of the folders above it is `folder` as `writes_file` tells it, or
/// `output` is a regular file with a second name that is a file inside
/// `folder` (links there not followed).
[[nodiscard]] bool writes_inside(const std::filesystem::path& output,
                                 const std::filesystem::path& folder);

/// As `writes_file` for the SQLite database `database` or one of the
/// "-wal", "-shm" and "-journal" files SQLite keeps beside it, named after
/// both its path and its resolved path.
[[nodiscard]] bool writes_database_file(const std::filesystem::path& output,
                                        const std::filesystem::path& database);

} // namespace tavelark::core
