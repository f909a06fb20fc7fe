#pragma once

// Folding one other device's published career into this device's stores:
// players first (their id remaps reach every other store), then the play
// history, scores, achievements, ratings, shared settings, the import index
// of the songs directory and the telemetry sessions, each by its own rule.
//
// Nothing is written until everything was read and merged: a store of this
// device that exists but does not read stops the merge, rather than being
// taken for empty and overwritten. The new stores are then written beside
// their targets (`<stem>.tmp-sync`) and the other device's sessions planned;
// a record of what will change (sync/intent.hpp) is forced to the disk; the
// telemetry is committed, the stores renamed into place, `players.json`
// last, and the record removed. A merge stopped anywhere on the way is thus
// either not begun or, by the next merge or sync, completed: never half
// applied.

#include "core/data_folder_lock.hpp"
#include "sync/error.hpp"
#include "telemetry/merge.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::sync {

/// This device's telemetry store as the device merges of one sync meet it.
struct LocalTelemetry {
    /// It failed inside an earlier merge of this sync: a merge leaves it out,
    /// neither reading nor writing it.
    bool failed_before = false;
    /// It could not be read when the sync began (a folder or FIFO in its
    /// place or its journal's, a file this user cannot read, a disk that
    /// fails it): a merge leaves it out, never opening it.
    bool unreadable = false;
    /// Set by a merge whose telemetry step failed on it: the `File` error
    /// naming the store and the database's or the system's text.
    std::optional<SyncError> failure;
};

/// Merges the other device's files pulled into `remote_dir` (its
/// `snapshot.json`, and `telemetry.db` when it published one) into the data
/// folder that `data` holds, whose settings file is `settings_path`. Returns
/// the report lines: the players merge's notes; "history +{} (enriched {}),
/// scores improved {}, favourites {} / stars {}, settings taken [...]"; and,
/// when the other device published telemetry, "telemetry: {} inserted, {}
/// replaced, {} events", followed by "telemetry: {} session(s) left out
/// (unreadable values or a repeated uid)" when some the merge would have
/// taken were refused (a session this device already holds as well is not
/// read, so not counted); in place of those, "telemetry: left out: this
/// device's store cannot be written" for a store ours to read but not to
/// write (`telemetry_unwritable`), and "telemetry: left out: this device's
/// store failed in this sync" for one that failed inside this merge's
/// telemetry step (a constraint, a full disk, an I/O error, a busy store; its
/// one transaction then undid all it wrote, and the record of the merge no
/// longer holds the sessions' new ids) or, by `telemetry`, in an earlier
/// merge of this sync, and "telemetry: left out: this device's store cannot
/// be read" for one the sync found faulty before any merge (by `telemetry`,
/// `LocalTelemetry::unreadable`): the other stores are merged all the same, and the
/// failure is handed to `telemetry` when given. A dry run computes the same
/// report up to the telemetry, reads no database and writes nothing. Any
/// other run first completes a merge that a stopped run left
/// (`intent::recover`); the report then begins with its line for each store
/// kept aside.
///
/// Errors: `NoSnapshot` when there is no `snapshot.json`; `RemoteSnapshot`
/// with the reader's reason for one that does not read as UTF-8 JSON;
/// `SnapshotFormat` with the format found ("None" or "Some(…)" in the JSON
/// reader's debug notation); `RemoteStore` for a store of the snapshot that
/// is neither absent, null nor of the kind its merge reads (a history that is
/// no text, a roster that does not read, a score board of another version,
/// achievements or settings that are no object, an import index that is no
/// array): the whole device is left out rather than merged without it;
/// `ScoresNewer` for a score board of a later version than this build knows;
/// `File` for a store of this device that exists but cannot be read (past its
/// limit too, unread: sync/stores.hpp), is not JSON, not a roster, not an
/// object or not an array as its kind requires, for a merged store that would
/// be past its limit ("the merged file would be {} bytes, larger than the {}
/// byte limit"), and for a write or rename; `Scores` with the score merge's
/// version message; `LocalRatings` and `RemoteRatings`; `File` with
/// `remote_dir/telemetry.db` when its working copy takes more than this
/// device holds for it (a disk or quota full, a file past what this system
/// lets it write: "no room to pull it here: it needs {n} bytes of disk
/// ({system's text})", n the pulled copy's data), which
/// `is_working_copy_failure` tells; `System` when the working copy cannot be
/// created in the sync folder or the disk fails one of its writes; and
/// `TelemetryCopy` for a remote copy that is not usable (not a regular file
/// this user can read, another program's database as `core::sqlite::probe`
/// judges it with the store's schema, failing its checks, not brought up to
/// this build's schema, or not read as that schema); those of
/// `intent::recover`. Every error before the telemetry commit leaves every
/// store as it was and no temporary file behind; a failed rename after it
/// leaves the record, and the next run renames the rest.
///
/// `local_sessions`, when given, is this device's telemetry store as
/// `telemetry::merge::summaries` lists it now (the caller listed it and has
/// changed nothing since): the plan takes it instead of listing the store
/// again. It is not taken when the merge first completed a stopped one.
[[nodiscard]] std::expected<std::vector<std::string>, SyncError>
merge_device(const core::DataFolderLock& data, const std::filesystem::path& settings_path,
             const std::filesystem::path& remote_dir, bool dry_run,
             const std::vector<telemetry::merge::Summary>* local_sessions = nullptr,
             LocalTelemetry* telemetry = nullptr);

/// Whether `error`, from `merge_device` of `remote_dir`, is the working copy
/// of the other device's telemetry that this device cannot make: that
/// device's cost, which leaves it out, as its pull would.
[[nodiscard]] bool is_working_copy_failure(const SyncError& error,
                                           const std::filesystem::path& remote_dir);

} // namespace tavelark::sync
