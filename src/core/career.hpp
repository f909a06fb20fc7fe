#pragma once

// Where the game keeps its career files in its data folder, their
// forgiving loaders, and adding a player to them.

#include "core/data_folder_lock.hpp"
#include "core/data_stores.hpp"
#include "core/history.hpp"
#include "core/os_error.hpp"
#include "core/player.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::core {

/// The largest roster read, in bytes (16 MiB): a roster of players is a few
/// KiB; anything near this is not one.
inline constexpr std::uint64_t roster_size_limit = 16777216;

/// The largest play history read, in bytes (256 MiB): about a million runs,
/// far past any one player's years of play.
inline constexpr std::uint64_t history_size_limit = 268435456;

/// A roster that exists but cannot be read as one.
struct RosterReadError {
    std::filesystem::path path;
    /// The file layer's text (`OsError::message`) or the roster reader's.
    std::string reason;

    /// "cannot read the roster at {path}: {reason}".
    [[nodiscard]] std::string message() const;
};

/// What `load_roster` found.
struct LoadedRoster {
    /// The roster; empty when the file is missing or cannot be read.
    Roster roster;
    /// Why a roster that is there could not be read (unreadable, not a
    /// regular file, longer than `roster_size_limit`, not UTF-8, or not a
    /// roster); none when it was read or is missing (a fresh installation
    /// has none).
    std::optional<RosterReadError> error;
};

/// The game's roster in `data_dir`. Never fails: a roster that is there
/// but cannot be read says why, so that it is not taken for no players.
[[nodiscard]] LoadedRoster load_roster(const std::filesystem::path& data_dir);

/// A play history that exists but cannot be read as UTF-8 text.
struct HistoryReadError {
    std::filesystem::path path;
    OsError os;

    /// "cannot read the history at {path}: {os}".
    [[nodiscard]] std::string message() const;
};

/// What `load_history` found.
struct LoadedHistory {
    /// The runs in file order; none when the file is missing or unreadable.
    std::vector<PlayEntry> runs;
    /// Why a history that is there could not be read; none when it was read
    /// or is missing (a fresh installation has none).
    std::optional<HistoryReadError> error;
};

/// The runs of the game's play history in `data_dir`. Unreadable lines are
/// skipped; a file that cannot be read as UTF-8 text gives no runs and says
/// why. Never fails.
[[nodiscard]] LoadedHistory load_history(const std::filesystem::path& data_dir);

/// A data folder's roster and play history, as the career reports read them.
struct Career {
    Roster roster;
    /// Why the roster that is there could not be read; a report has no
    /// players to show then, and says this instead.
    std::optional<RosterReadError> roster_error;
    LoadedHistory history;
};

/// `load_roster` and `load_history` of `data_dir`; an empty roster and no
/// runs when the platform gives no data folder (`data_dir` none). Never
/// fails: a roster or a history that is there but cannot be read says so
/// in `roster_error` or `history.error`, so that its players or runs are
/// not taken to be none.
[[nodiscard]] Career load_career(const std::optional<std::filesystem::path>& data_dir);

/// `load_career` of `data_dir` for a career report (`players`, `stats`,
/// `awards`), its failures said on `err`, one line each. A roster that is
/// there but cannot be read gives none: without its players no report can
/// be told, and "nobody" would be no answer (the report ends with status
/// 2). A history that cannot be read is said, so that the report's counts
/// are not taken for the real ones, and the career comes with no runs.
[[nodiscard]] std::optional<Career>
load_career_for_report(const std::optional<std::filesystem::path>& data_dir, std::ostream& err);

/// The temporary name under which process `pid` writes `target` while
/// adding a player: ".{name}.add-{pid}.tmp" beside it.
[[nodiscard]] std::filesystem::path add_temporary(const std::filesystem::path& target,
                                                  std::int64_t pid);

/// Writes `bytes` to the new file `target` through `add_temporary(target,
/// pid)`, so that the name only ever holds the whole text; the temporary is
/// gone afterwards whatever happens. With `mode`, the file gets those
/// permission bits (the file it copies), else 0666 before the process's
/// file-creation mask. Errors: `Exists` when `target` is already there (it
/// is then left alone), else the first failed step.
[[nodiscard]] std::expected<void, OsError>
write_new_whole(const std::filesystem::path& target, std::string_view bytes, std::int64_t pid,
                std::optional<unsigned> mode = std::nullopt);

// The record of an adoption under way (`add_record_path`) is there from
// the moment the new roster and history are whole beside their files until
// both are in place, written through its temporary file and forced to the
// disk with its folder. A record left by a killed add is settled by
// whatever takes the data folder next (`lock_data_folder`).

/// Removes the temporary files that adding a player leaves in `data_dir`
/// when its process is killed (those of the roster, the history, the
/// history's copies and the add's record), where the process named in them
/// no longer exists. Others' files and the files of running processes are
/// left alone; a file that cannot be removed is passed over.
void remove_abandoned_add_temporaries(const std::filesystem::path& data_dir);

/// What `add_player` did.
struct AddedPlayer {
    /// The new player's id.
    std::uint64_t id = 0;
    /// Where the history was copied before the first player adopted its
    /// runs; none when nothing was adopted.
    std::optional<std::filesystem::path> history_copy;
    /// The earlier runs credited to the new player.
    std::uint64_t claimed = 0;
};

/// Why `add_player` added nobody.
struct AddPlayerError {
    enum class Kind : std::uint8_t {
        Refused,         ///< refusal: its text in lower case ("a name cannot be blank")
        NoDataDirectory, ///< "no data directory on this platform"
        /// path, os: "cannot read `{path}`: {os}"; past `roster_size_limit`:
        /// "`{path}` is {size} bytes, larger than the {limit} byte limit"
        RosterUnreadable,
        NotARoster, ///< path, reason: "cannot read `{path}`: {reason}"
        /// path, os: as `RosterUnreadable`, past `history_size_limit`
        HistoryUnreadable,
        /// path, os (`TooLarge`): the roster or history the add would write
        /// is past its own limit, which every later read would refuse:
        /// "`{path}` would be {size} bytes, larger than the {limit} byte limit"
        WouldPassLimit,
        /// path, os: the roster or history is there but may not be
        /// written (read-only, for the superuser too): "cannot write
        /// `{path}`: {os}"
        NotWritable,
        /// path, reason: the record of a stopped add cannot be read, or is
        /// no regular file ("it is a folder, not a regular file", "it is a
        /// symbolic link, not a regular file", "it is not a regular
        /// file"): "cannot read `{path}`: {reason}"
        RecordUnreadable,
        CopyExists,  ///< path (the history's copy): "`{path}` already exists"
        WriteFailed, ///< os: "{os}"
        /// path (the data folder), os: a file of the add could not be made,
        /// renamed or removed for want of the right to write in the folder
        /// (EACCES, EPERM, EROFS): "cannot write in the folder `{path}`:
        /// {os}"
        FolderNotWritable,
        RosterNotPutBack, ///< os, path (the roster), name: "{os}; the roster at {path} now
                          ///< names {name} but the history does not credit them"
    };
    Kind kind = Kind::WriteFailed;
    AddError refusal = AddError::Blank; ///< Refused
    std::filesystem::path path;
    OsError os;
    std::string reason; ///< NotARoster, RecordUnreadable: the reader's message
    std::string name;   ///< RosterNotPutBack: the name as given

    [[nodiscard]] std::string message() const;
};

/// Adds a player under `name` to the roster of the data folder `data`
/// holds, at the Unix millisecond stamp `now_ms`, writing through temporary
/// files named for process `pid`. An add that a kill stopped half-way was
/// settled when the folder was taken (`lock_data_folder`). A roster file that is there but does not
/// read as a roster is refused: replacing it would lose the game's players. A roster past
/// `roster_size_limit` and a history past `history_size_limit` are refused unread; a roster or
/// history that may not be written, or one the add would write past its limit, is refused before
/// anything is copied or written.
///
/// The first player added to a roster that has never adopted runs is
/// credited with the history's unattributed runs: the history is first
/// copied whole to "history.pre-roster.{now_ms / 1000}.jsonl" beside it,
/// never over an earlier copy of other bytes; a copy of the same bytes
/// under any second, which a stopped add made, is kept as the copy. Then the new roster and
/// history are written whole beside their files, the record is put in
/// place, and the roster is renamed into place before the history, so that
/// no run is ever credited to an id no roster holds. When the history's
/// rename fails, the roster is put back as it was (removed when there was
/// none). Adding the name whose add taking the folder just completed
/// answers as that add would have.
///
/// Errors: `Refused`; `RosterUnreadable`, `NotARoster`;
/// `HistoryUnreadable` (only when adopting or completing); `NotWritable`;
/// `WouldPassLimit`; `CopyExists`; `WriteFailed`, `FolderNotWritable`; `RosterNotPutBack`. Every
/// error but the last leaves the roster and the history as they were (or
/// as the completed add left them); a copy of the history, once made,
/// stays.
[[nodiscard]] std::expected<AddedPlayer, AddPlayerError> add_player(const DataFolderLock& data,
                                                                    std::string_view name,
                                                                    std::uint64_t now_ms,
                                                                    std::int64_t pid);

/// Why an add on a platform that gives no data folder adds nobody: the
/// name is still judged first (`Refused`), else `NoDataDirectory`.
[[nodiscard]] AddPlayerError add_player_without_data_folder(std::string_view name,
                                                            std::uint64_t now_ms);

/// Settles the add a kill stopped in the data folder `data` holds, from its
/// record and the files it names; `lock_data_folder` does this before it
/// hands the lock over. The add's player is the roster's player of the
/// record's id. A record that does not read as one (empty, torn, not
/// UTF-8, too long) proves no add, since the add puts its record in place
/// whole: it is removed, and no run is credited by it. When the roster
/// holds no such player the add never took effect and is undone. When it
/// does, and the history is
/// not yet the add's (a staged history of a killed add is still beside it,
/// or no run credits the player), the runs that credit nobody go to the
/// player, whatever the history holds now. Then the record goes. Returns
/// the add completed; none when there was no record or the add was undone.
/// Errors: `RecordUnreadable` for a record that is there but cannot be
/// read at all or is no regular file (not for one that reads but is no
/// record); those of reading the roster and the history; `WriteFailed`,
/// `FolderNotWritable`.
[[nodiscard]] std::expected<std::optional<CompletedAdd>, AddPlayerError>
settle_stopped_add(const DataFolderLock& data, std::int64_t pid);

} // namespace tavelark::core
