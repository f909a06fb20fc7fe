#pragma once

// What this device publishes and reports: the snapshot of its whole career
// (`snapshot.json`), the track list of its song library (`tracklist.csv`)
// and the record counts printed before and after a sync.
//
// The snapshot, ten keys:
//
//     { "format": 1, "device": name, "written_ms": ms,
//       "players": players.json, "history": "history.jsonl as one text",
//       "scores": ..., "achievements": ..., "ratings": ...,
//       "settings": the shared part of the settings,
//       "import_index": imported-hashes.json of the songs directory }
//
// A store that is missing or not JSON is null ("" for the history); the
// stores are copied as values whatever their shape. A store that cannot be
// read is no snapshot at all (sync/stores.hpp).

#include "core/json.hpp"
#include "sync/error.hpp"
#include "sync/terms.hpp"
#include "telemetry/merge.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::sync {

/// The longest snapshot read from another device: 256 MiB. The history
/// dominates it, carried as one escaped text: a run line holds some 30
/// fields (judgement counts, co-players, chart hash) in 400 to 1,000 bytes,
/// so a career of 100,000 runs weighs 40 to 110 MB with its score board,
/// ratings and import index; this leaves twice that as room.
inline constexpr std::uint64_t snapshot_max_bytes = 256ULL * 1024 * 1024;

/// The most JSON values a snapshot from another device may hold: two
/// million. The history is one text however long it is; the values are
/// those of the score board, ratings, achievements and import index, some
/// hundred thousand for a long career. Each value read costs some 60 bytes
/// of memory beyond its text, so the bound keeps a file of small values
/// (an array of millions of zeros) from taking gigabytes.
inline constexpr std::uint64_t snapshot_max_values = 2'000'000;

/// Checks another device's `snapshot.json` at `path` before it is read as a
/// JSON document: a regular file of at most `snapshot_max_bytes`, holding at
/// most `snapshot_max_values` values (counted without building them), whose
/// texts hold at most `history::max_lines` lines (the history's bound: the
/// line feeds of every text are counted, as the history is one of them).
/// Errors: `File` with `path` and why.
[[nodiscard]] std::expected<void, SyncError> check_snapshot_file(const std::filesystem::path& path);

/// The snapshot of the data folder `data` as device `device`, written at
/// `now_ms` (Unix milliseconds; a negative time gives 0), with the settings
/// file at `settings_path`. Each store is read within its limit
/// (sync/stores.hpp). Errors: `File` for a store that cannot be read, past
/// its limit (not read then) or otherwise: published as null it would read
/// as a career without it.
[[nodiscard]] std::expected<core::json::Value, SyncError>
local_snapshot(const std::filesystem::path& data, const std::filesystem::path& settings_path,
               std::string_view device, std::int64_t now_ms);

/// The text this device publishes as `snapshot.json`: `local_snapshot`
/// written pretty, as `write_json_file` writes it. Errors: those of
/// `local_snapshot`; `SnapshotTooLarge` when the text is longer than
/// `snapshot_max_bytes` ("would be {} bytes, larger than the {} byte
/// limit") or holds more than `snapshot_max_values` values ("would hold
/// more than {} values") or texts of more than `history::max_lines` lines
/// ("would hold more than {} history lines"): every other device would
/// refuse it.
[[nodiscard]] std::expected<std::string, SyncError>
snapshot_text(const std::filesystem::path& data, const std::filesystem::path& settings_path,
              std::string_view device, std::int64_t now_ms);

/// The largest `bridge-source.json` read, in bytes (1 MiB): the download
/// program writes a handful of short fields.
inline constexpr std::uint64_t bridge_source_size_limit = 1024 * 1024;

/// The first line of the track list, with its line feed.
inline constexpr std::string_view tracklist_header =
    "folder,version,artist,title,charter,game,bridge_download,song_id\n";

/// The track list of the songs directory `songs`: the header, then one row
/// per song folder (by name in byte order) that holds a chart reading as
/// JSON: the folder's name; "BG-NN" or "GR-NN" for a numbered twin tag in
/// the title, else "GS" or "CL" by the folder's twin kind, else "NORMAL";
/// the chart's artist; its title without the twin tag; the charter, game
/// and the download's file name from `bridge-source.json` (all three empty
/// when it is past `bridge_source_size_limit`, which is not read); "song_id" of the
/// "identity" object of `song.json` when it is a text (the rest of the
/// document is not looked at). Charts are read within the chart reader's
/// limits (`chart::pointer_size_limit` for the pointer file,
/// `chart::chart_size_limit` for any other): a file past its limit is not
/// read and counts as unreadable. A field starting with "=", "+", "-", "@",
/// a tab or a carriage return gets an apostrophe in front, so that no
/// spreadsheet reads it as a formula. Never fails: an unlistable songs
/// directory gives the header alone.
[[nodiscard]] std::string tracklist(const std::filesystem::path& songs);

/// The record counts of a data folder.
struct Counts {
    std::uint64_t players = 0;
    std::uint64_t history = 0;
    std::uint64_t scores = 0;
    std::uint64_t achievements = 0;
    std::uint64_t sessions = 0;
    std::uint64_t events = 0;
    std::uint64_t library_files = 0;
    std::uint64_t library_bytes = 0;
    /// The telemetry store is there but could not be read: `sessions` and
    /// `events` were not counted.
    bool telemetry_unread = false;

    friend bool operator==(const Counts&, const Counts&) = default;
};

/// Counts what the data folder `data` and its songs directory hold; a
/// career store that cannot be read counts 0 (the sync refuses such a store
/// before it counts). The telemetry database is only opened read-only, and
/// not at all without `read_telemetry` (a store already found faulty, which
/// may be a FIFO); one that is there but not read is `telemetry_unread`.
[[nodiscard]] Counts counts(const std::filesystem::path& data, bool read_telemetry = true);

/// `counts(data, read_telemetry)`, giving also the telemetry store's
/// sessions as they were counted (`telemetry::merge::summaries`) in
/// `listed`: none when the store is missing or could not be listed.
[[nodiscard]] Counts counts(const std::filesystem::path& data,
                            std::optional<std::vector<telemetry::merge::Summary>>& listed,
                            bool read_telemetry = true);

/// `counted` with the library's files and bytes counted afresh in the songs
/// directory of the data folder `data`: the counts of a data folder whose
/// stores hold what they held when `counted` was taken.
[[nodiscard]] Counts recount_library(Counts counted, const std::filesystem::path& data);

/// "players {} · history {} · scores {} · achievements {} · sessions {} ·
/// events {} · library {} files, {} GB", the bytes in decimal gigabytes with
/// two decimals; for a telemetry store not read, "telemetry store
/// unreadable (sessions and events not counted)" in place of the sessions
/// and events: a count that was not taken is never shown as 0.
[[nodiscard]] std::string counts_text(const Counts& counts);

} // namespace tavelark::sync
