#pragma once

// This device's career stores as the sync reads them: each a regular file
// of UTF-8 text within the limit of its format, judged by the file's size
// before anything is read. Only a store with no file is absent; one that
// cannot be read (past its limit, a folder or FIFO in its place, bytes that
// are not UTF-8) is a failure, never an absent store: taken for empty, the
// merge would overwrite the device's career with the other device's, and
// the snapshot would publish it as a career without it.
//
//     store                 limit
//     players.json          core::roster_size_limit
//     history.jsonl         core::history_size_limit
//     scores.json           scores::board_size_limit
//     achievements.json     achievements::document_size_limit
//     ratings.json          ratings::document_size_limit
//     settings.json         settings::document_size_limit
//     imported-hashes.json  index_size_limit

#include "core/os_error.hpp"
#include "sync/device_files.hpp"
#include "sync/error.hpp"
#include "sync/intent.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tavelark::sync {

/// The largest import index read, in bytes (32 MiB): one 64-digit hash of
/// some 70 bytes per imported song, so half a million songs.
inline constexpr std::uint64_t index_size_limit = 32ULL * 1024 * 1024;

/// The most JSON values this device's JSON stores (every store but the
/// history) may hold together: those one snapshot carries
/// (`snapshot_max_values`), as the snapshot carries them all, so stores
/// holding more could never be published. Parsed, a value takes some 100
/// bytes beside its text: the bound keeps stores of small values (a board of
/// millions of zeros, dense JSON at every store's limit) from taking
/// gigabytes in the merge, which holds them all at once.
inline constexpr std::uint64_t stores_max_values = snapshot_max_values;

/// Every store, in the order the merge reads them.
inline constexpr std::array<intent::Store, 7> every_store = {
    intent::Store::Players,      intent::Store::History, intent::Store::Scores,
    intent::Store::Achievements, intent::Store::Ratings, intent::Store::Settings,
    intent::Store::Index,
};

/// The largest file of `store` the sync reads, in bytes.
[[nodiscard]] std::uint64_t size_limit(intent::Store store);

/// The text of the store `store` at `paths`, read only when its file is
/// within `size_limit(store)`. Errors: the file layer's, with the store's
/// path: `NotFound` when there is none, `TooLarge` past the limit.
[[nodiscard]] std::expected<std::string, core::OsError> read_store_text(const intent::Paths& paths,
                                                                        intent::Store store);

/// The store `store` at `paths` as text, within `size_limit(store)`; none
/// only when there is no file. Errors: `File` with the store's path and
/// the file layer's message for anything else that keeps it from being
/// read (past its limit: "the file is {size} bytes, larger than the
/// {limit} byte limit").
[[nodiscard]] std::expected<std::optional<std::string>, SyncError>
read_store(const intent::Paths& paths, intent::Store store);

/// Checks that every store at `paths` reads as `read_store` reads it, one
/// at a time, none kept: a missing store is fine, anything else that keeps
/// one from being read (past its limit, a folder, a FIFO or other special
/// file, bytes that are not UTF-8, a failed read) is not. Opening never
/// blocks, so a FIFO put in a store's place is refused at once. The JSON
/// stores' values are counted on the way (`value_bound`). Errors: `File` as
/// `read_store` gives it, for the first store in `every_store` order that
/// does not read; `File` for a history of more than `history::max_lines`
/// lines ("holds more than {} lines, more than any career"); `File` with the
/// store at which the count passes
/// `stores_max_values` ("this device's stores hold more than {} values with
/// this one, more than a snapshot carries").
[[nodiscard]] std::expected<void, SyncError> check_stores(const intent::Paths& paths);

/// Checks that this device's telemetry store at `path`, when there is one,
/// is a regular file, before the database layer opens it (it would wait
/// for ever on a FIFO in its place: opened without blocking), and a store
/// of the telemetry schema to read by `core::sqlite::probe`'s look, which
/// changes no byte. Errors: `File` with `path` and why ("not a regular
/// file", "Is a directory (os error 21)", "not a telemetry store: it holds
/// the table `secrets`", …).
[[nodiscard]] std::expected<void, SyncError>
check_telemetry_file(const std::filesystem::path& path);

/// Why this device's telemetry store at `path`, ours to read
/// (`check_telemetry_file`), cannot be written by a sync: the refusal of
/// `telemetry::Error::unwritable` ("cannot write the telemetry store
/// `{path}`: it holds the trigger `{name}`, which would run inside this
/// write; drop it to sync it here"); none when it can, or there is none.
[[nodiscard]] std::optional<std::string> telemetry_unwritable(const std::filesystem::path& path);

} // namespace tavelark::sync
