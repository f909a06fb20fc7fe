#pragma once

// The sync: merges every other device's published career into this
// device's stores, then publishes this device's career, telemetry copy and
// track list to the hub and carries the installed models both ways, under
// the hub lock. It refuses while the game runs, because the game rewrites
// its files when it exits.
//
// The report, printed in one piece at the end and only on success:
//
//     device studio-18bcfe56800 · hub nas:tavelark-hub
//     before: players 2 · history 40 · ...
//     from laptop-18bd00000000:
//       history +3 (enriched 0), scores improved 1, ...
//     models: carried (existing files kept)
//     published: the track list (120 songs), no song files
//     after:  players 2 · history 43 · ...

#include "core/clock.hpp"
#include "ml/registry.hpp"
#include "sync/error.hpp"
#include "sync/lock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace tavelark::sync {

/// What the command line hands to the sync.
struct Options {
    /// The data folder whose career is synced.
    std::filesystem::path data;
    /// The game's settings file.
    std::filesystem::path settings;
    /// The hub as typed; none: the hub remembered in `sync/device.json`.
    std::optional<std::string> hub;
    /// Pull and report only: no lock, nothing written here or on the hub
    /// (beyond the pulled copies in `sync/remote/`).
    bool dry_run = false;
    /// Carry the installed models both ways.
    bool models = true;
    /// The model store carried when `models` is set: the store of the data
    /// folder `data`.
    std::filesystem::path model_store;
    /// The models carried: only their files, and only as their registered
    /// bytes.
    ml::Registry registry = ml::production_registry();
    /// Refuse while a process named exactly `tavelark` runs.
    bool check_game = true;
    /// How long to wait for another writer of the same data folder to end.
    std::chrono::milliseconds data_folder_wait = sync::data_folder_wait;
};

/// What the sync takes from the world around it.
struct Surroundings {
    /// The wall clock: the lock's stamp, the device name of a first sync and
    /// the stamps of the written stores.
    Clock clock;
    /// This process's id, which makes the hub commands' scratch names unique.
    std::int64_t pid = 0;
    /// The monotonic clock the wait for the data folder is measured on.
    core::MonotonicClock monotonic;
    /// The pause between two attempts to take the data folder.
    core::Sleep sleep;
    /// Where the stale-lock notice goes, at once.
    std::ostream& err;
    /// The system's temporary folder, where a shared SSH connection's
    /// private folder is made (`SharedSsh`).
    std::filesystem::path temporary_folder = "/tmp";
};

/// What a sync that ran to its end did.
struct Outcome {
    /// The report lines joined by line feeds, each shown as an outside text
    /// is on the terminal.
    std::string report;
    /// The other devices left out, each already named on the error stream:
    /// a hub entry that is a link or no folder, or published files that
    /// cannot be merged; and this device's telemetry store when it is left
    /// out. The command then ends with status 1, though the others were
    /// merged and this device published.
    std::size_t left_out = 0;
    /// The release of the hub lock at the end failed while the lock may
    /// still be this sync's: `Lock`'s warning is on the error stream, and
    /// the command ends with status 1, though the sync's work is done.
    bool lock_left = false;
};

/// The game's settings file in its data folder `data_dir`; none without one.
[[nodiscard]] std::optional<std::filesystem::path>
default_settings_path(const std::optional<std::filesystem::path>& data_dir);

/// The sync, step by step: the game check, the songs directory, the data
/// folder taken from any other writer of it, an add of a player that a kill
/// stopped there settled before anything is read (`lock_data_folder`), this
/// device's stores read once (`check_stores`: one that does not read, past
/// its limit or otherwise, stops the sync before anything is written), this
/// device's name (made from `hostname -s` and the time on a first run), the
/// hub (a local one over the data folder's stores refused by
/// `check_hub_place`; one typed is judged before a first run's settings are
/// written), the counts, the lock, the other devices pulled and merged, then the
/// telemetry copy, the track list and the snapshot published, the models
/// carried, the hub remembered. The other devices are listed once
/// (`Hub::devices`) and only those that published are pulled, a hundred to
/// a transfer; while they are pulled and merged the lock is renewed
/// whenever five minutes have passed on `around.clock`. Another device
/// whose hub entry is a link or no folder, or whose published files are
/// damaged (a snapshot that is missing, too large, unreadable or of another
/// format, a store in it of the wrong kind or a newer score board, ratings
/// that do not read, a telemetry copy that is not usable),
/// is left out: its reason and `DeviceLeftOut` (or `DeviceLink`,
/// `DeviceNotFolder`) go to `around.err` at once, "sync: " in front, and
/// the sync goes on. This device's telemetry store, when it cannot be read
/// (`check_telemetry_file`: never opened again, nor counted, the counts
/// saying so), when ours to read but
/// not to write (`telemetry_unwritable`) or when it fails inside the sync (a
/// constraint, a full disk, an I/O error, a busy store, in a merge or in its
/// copy for the hub), is left out as it stands: the store is named on
/// `around.err` at once, followed by "sync: this device's telemetry is left
/// out: neither merged nor published"; the careers are merged and
/// published all the same, this device's earlier copy is taken off the hub,
/// and the store counts in `Outcome::left_out`. The locks are released on
/// every way out once taken.
/// This device's own entry on the hub, or `devices`, that is a link stops
/// the sync before anything is written on the hub (`Hub::make_own_entry`).
/// Errors: `DataFolderBusy`; `HubInStore`; `OwnEntryLink`; the `SyncError` of the step
/// that stopped it,
/// those of `merge_device` that concern this device included, and
/// `SnapshotTooLarge` (`snapshot_text`) before anything is published.
/// The lock is released before the outcome is returned (`Outcome::lock_left`).
[[nodiscard]] std::expected<Outcome, SyncError> sync(const Options& options,
                                                     const Surroundings& around);

} // namespace tavelark::sync
