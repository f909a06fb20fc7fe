#pragma once

// The record that makes one device's merge all or nothing. A merge changes
// several files that only make sense together (the roster, the stores that
// name its players, the import index, the telemetry database). It stages
// every new store beside its target first, then writes this record, forced
// to the disk, before the telemetry commit: which stores are replaced, and
// the player id each of this device's renumbered sessions ends with. The
// stores are then renamed into place and the record removed.
//
// A run that finds the record left by a stopped merge completes it before
// reading any store: the sessions are given their recorded ids (setting an
// id twice is harmless, unlike applying a renumbering twice), each staged
// file still there is renamed onto its store (one that is gone was renamed
// already), and the record goes. A record that was never renamed into place
// is only its temporary file: that merge had changed nothing yet, and its
// leftovers are removed.
//
// The game may write a store between the stopped merge and that run. The
// record holds each replaced store's fingerprint from before the merge read
// it; a store that no longer matches is renamed aside to
// `<store>.kept-<n>` (the first n free) before the staged file takes its
// place, so what was written since is kept.
//
//     { "assign": [[12, 9], [14, 10]], "replace": ["history", "players"],
//       "before": [[120, 1700000000123456789, 2049, 131], null] }
//
// "assign" holds [session id, player id] pairs (ids as unsigned 64-bit
// numbers, the stored signed ones wrapped); "replace" the stores by name,
// in the order they are renamed; "before", in the same order, [size in
// bytes, modification time in ns since the epoch (wrapped), device, inode]
// of each store, or null where there was no file. A record without
// "before" says nothing of the stores: every one found is kept aside.

#include "core/data_folder_lock.hpp"
#include "sync/error.hpp"
#include "telemetry/merge.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::sync::intent {

/// A store that a merge replaces whole.
enum class Store : std::uint8_t {
    History,
    Scores,
    Achievements,
    Ratings,
    Settings,
    Index,
    Players,
};

/// Where this device keeps each store.
struct Paths {
    std::filesystem::path players;
    std::filesystem::path history;
    std::filesystem::path scores;
    std::filesystem::path achievements;
    std::filesystem::path ratings;
    std::filesystem::path settings;
    std::filesystem::path index;

    /// The path of `store`.
    [[nodiscard]] const std::filesystem::path& of(Store store) const;
};

/// The stores of the data folder `data` whose settings file is
/// `settings_path`; the import index in the songs directory.
[[nodiscard]] Paths store_paths(const std::filesystem::path& data,
                                const std::filesystem::path& settings_path);

/// Enough of a store file to tell whether anything wrote it since.
struct Fingerprint {
    std::uint64_t size_bytes = 0;
    std::uint64_t mtime_ns = 0; ///< since the epoch, wrapped to unsigned
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

/// The fingerprint of the file at `path`, following links; none when it
/// cannot be taken (no file among them).
[[nodiscard]] std::optional<Fingerprint> fingerprint_of(const std::filesystem::path& path);

/// The fingerprint of every store at `paths`.
[[nodiscard]] std::map<Store, std::optional<Fingerprint>> fingerprints(const Paths& paths);

/// What a merge is about to change.
struct Intent {
    /// The stores staged at their temporary paths, in the order renamed.
    std::vector<Store> replaced;
    /// This device's sessions and the player ids they end with.
    std::vector<telemetry::merge::Assignment> assignments;
    /// Each replaced store as the merge read it, in the order of `replaced`;
    /// empty when not known.
    std::vector<std::optional<Fingerprint>> before;

    friend bool operator==(const Intent&, const Intent&) = default;
};

/// The largest record read, in bytes (80 MiB). A merge writes one
/// "assign" pair per session of this device whose player it renumbers, and
/// a session is one run: a career near the history's own bound
/// (`core::history_size_limit`, about a million runs) could have every one
/// renumbered. In the pretty form a pair takes 28 bytes besides its two
/// ids, 68 at most with both ids 20 digits long (a negative id wrapped), so
/// a million pairs weigh 68 MB; "replace" and "before" add at most seven
/// store names and seven fingerprints of four 20-digit numbers, under 2 KB.
/// A larger file was not written by a merge.
inline constexpr std::uint64_t record_max_bytes = 80ULL * 1024 * 1024;

/// The most JSON values a record read may hold: four million, three for
/// each "assign" pair of a million sessions and room to spare. Parsed, a
/// value takes some 100 bytes beside its text, so this keeps a record of
/// small values within `record_max_bytes` (pairs of zeros) from taking
/// gigabytes. A record holding more was not written by a merge.
inline constexpr std::uint64_t record_max_values = 4'000'000;

/// The record's file: `<data>/sync/merge-intent.json`.
[[nodiscard]] std::filesystem::path record_path(const std::filesystem::path& data);

/// Writes the record through its temporary file, each forced to the disk
/// with the folder. Errors: `File` with the path of the step that failed;
/// the temporary file is removed then.
[[nodiscard]] std::expected<void, SyncError> write_record(const std::filesystem::path& data,
                                                          const Intent& intent);

/// Reads the record, refusing one longer than `record_max_bytes` by its
/// size before reading it, and one of more than `record_max_values` values
/// before parsing it. Errors: `File` with the record's path when it
/// cannot be read, is too long (saying to move it aside) or is not a record
/// (a missing file too).
[[nodiscard]] std::expected<Intent, SyncError> read_record(const std::filesystem::path& data);

/// Renames each replaced store's temporary file onto the store, passing
/// over one that is gone, then forces the folders to the disk; only while
/// the data folder is `held`. Errors:
/// `File` with the store that could not be replaced; the rest stay staged.
[[nodiscard]] std::expected<void, SyncError> replace_stores(const core::DataFolderLock& held,
                                                            const Paths& paths,
                                                            const std::vector<Store>& replaced);

/// Removes the staged temporary file of every store (only regular files).
void remove_staged(const Paths& paths);

/// Removes the record and forces its folder to the disk. Errors: `File`
/// with the record's path (a missing record is no error).
[[nodiscard]] std::expected<void, SyncError> remove_record(const std::filesystem::path& data);

/// What `recover` found.
enum class Recovery : std::uint8_t {
    Nothing,   ///< no record: staged files left by a stopped merge are removed
    Completed, ///< a stopped merge was completed
    Discarded, ///< a record never put in place was removed, with the staged files
};

/// Completes the merge a stopped run left in the data folder `data` holds, as
/// the file comment says, or removes its leftovers. When `kept` is given,
/// a line is added to it for each store kept aside: "{file name} had
/// changed since the stopped merge; its later content is kept as {kept
/// file name}". Errors: `File` for a record in place that does not read (it
/// is kept: it may be all that says which sessions to renumber) and for a
/// store that cannot be renamed aside or replaced (the rest stay staged);
/// `Telemetry` with the store's text.
[[nodiscard]] std::expected<Recovery, SyncError> recover(const core::DataFolderLock& data,
                                                         const std::filesystem::path& settings_path,
                                                         std::vector<std::string>* kept = nullptr);

} // namespace tavelark::sync::intent
