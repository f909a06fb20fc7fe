#pragma once

// What a sync remembers so that it does only the work a change calls for.
//
// A device merge is a function of the other device's pulled files, this
// device's stores and the settings file, nothing else (no clock). When a
// merge left every store of this device byte for byte as it found them,
// its merge memo, `sync/merged/<device>.json`, keeps the digest of the
// pulled folder, the digests of the stores it read and the report lines it
// returned. A later merge of the same pulled files into the same stores
// would rewrite the same bytes and report the same lines, so it is not run:
// the memo's lines are reported instead.
//
//     { "format": 1, "program": "0.19.10", "pulled": "<sha-256>",
//       "local": [["/data/players.json", "<sha-256>"], ["/data/x", null]],
//       "lines": ["history +0 (enriched 0), ..."] }
//
// "local" lists each store by path with the SHA-256 of its bytes, or null
// where there was no file. A memo from another build of the program, or one
// that does not read, is no memo.
//
// The publish memo, `sync/published.json`, says which telemetry store was
// last sent to the hub as this device's copy, so that an unchanged store is
// neither copied again nor sent:
//
//     { "format": 1, "program": "0.19.10", "hub": "nas:hub", "device": "alpha",
//       "telemetry": [["/data/telemetry.db", "<sha-256>"], ...] }
//
// The refusal memo of another device, `sync/refused/<device>.json`, says
// why its published files were refused after they were pulled, and what
// the hub's listing then said of them (`Hub::pull_devices`): while the hub
// lists them alike, the device is left out for the same reason without
// pulling them again, so that a file that costs much to pull and is then
// refused (a sparse store of gigabytes with a forged header) costs it once:
//
//     { "format": 1, "program": "0.19.10", "hub": "nas:hub",
//       "listed": "snapshot.json 2810 4 1835 Dec 15 08:01 ...",
//       "why": "nas:hub/devices/beta/telemetry.db: no SQLite header" }
//
// All are written through a temporary file and renamed into place, after
// the work they describe is complete. Sizes and times decide nothing for
// the merge and publish memos; the refusal memo rests on the hub's listing
// of the files, which names a file rewritten there by its new identity.

#include "sync/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::sync::memo {

/// One file as a memo holds it: its path, and the SHA-256 of its bytes as
/// 64 lower-case hexadecimal digits, none when there is no file.
struct FileDigest {
    std::string path;
    std::optional<std::string> sha256;

    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

/// The digests of a list of files, in its order.
using Digests = std::vector<FileDigest>;

/// A file whose bytes a memo rests on.
struct Input {
    std::filesystem::path path;
    /// A database's "-wal" or "-journal" companion: empty, it holds nothing,
    /// and counts as no file (SQLite leaves an empty one or none at will).
    bool is_companion = false;
};

/// The telemetry store of the data folder `data` with the companions that
/// hold its content: `telemetry.db`, its "-wal" and its "-journal".
[[nodiscard]] std::vector<Input> telemetry_files(const std::filesystem::path& data);

/// Every file of this device that a device merge reads: the stores of
/// `intent::store_paths(data, settings_path)`, then `telemetry_files(data)`.
[[nodiscard]] std::vector<Input> merge_inputs(const std::filesystem::path& data,
                                              const std::filesystem::path& settings_path);

/// The digest of each of `files`, links followed; none when one exists but
/// is not a regular file or cannot be read: nothing can then be concluded.
[[nodiscard]] std::optional<Digests> digest_files(const std::vector<Input>& files);

/// One digest of the folder `folder` and everything below it: each entry's
/// path relative to it, and for a regular file the SHA-256 of its bytes, in
/// name order. None when an entry is neither a folder nor a regular file (a
/// link among them), or cannot be listed or read.
[[nodiscard]] std::optional<std::string> folder_digest(const std::filesystem::path& folder);

/// What a merge of one other device that changed nothing found and reported.
struct MergeMemo {
    /// `folder_digest` of the pulled folder.
    std::string pulled;
    /// `digest_files(merge_inputs(...))` before and after the merge alike.
    Digests local;
    /// The lines the merge returned.
    std::vector<std::string> lines;

    friend bool operator==(const MergeMemo&, const MergeMemo&) = default;
};

/// The merge memo of the other device `device`: `<data>/sync/merged/<device>.json`.
[[nodiscard]] std::filesystem::path merge_memo_path(const std::filesystem::path& data,
                                                    std::string_view device);

/// The merge memo at `file`; none when there is none, it does not read or
/// another build of the program wrote it.
[[nodiscard]] std::optional<MergeMemo> read_merge_memo(const std::filesystem::path& file);

/// Writes `memo` to `file` through its temporary file, which is not left
/// behind. Errors: `File` with the path of the step that failed.
[[nodiscard]] std::expected<void, SyncError> write_merge_memo(const std::filesystem::path& file,
                                                              const MergeMemo& memo);

/// Which telemetry store this device last sent to which hub.
struct PublishMemo {
    /// The hub as the sync was given it.
    std::string hub;
    std::string device;
    /// `digest_files(telemetry_files(data))` of the store sent.
    Digests telemetry;
    /// The size and modification time (seconds) of the copy sent, which
    /// rsync gave the hub's copy: one removed, replaced or restored since
    /// lists otherwise.
    std::uint64_t size = 0;
    std::uint64_t mtime_s = 0;

    friend bool operator==(const PublishMemo&, const PublishMemo&) = default;
};

/// The publish memo: `<data>/sync/published.json`.
[[nodiscard]] std::filesystem::path publish_memo_path(const std::filesystem::path& data);

/// The publish memo at `file`; none as for `read_merge_memo`.
[[nodiscard]] std::optional<PublishMemo> read_publish_memo(const std::filesystem::path& file);

/// Writes `memo` to `file` as `write_merge_memo` does. Errors: as it.
[[nodiscard]] std::expected<void, SyncError> write_publish_memo(const std::filesystem::path& file,
                                                                const PublishMemo& memo);

/// Why another device's published files were refused once pulled, and
/// what the hub's listing then said of them.
struct RefusalMemo {
    /// The hub as the sync was given it.
    std::string hub;
    /// What `Hub::pull_devices` tells of the files the listing found.
    std::string listed;
    /// The refusal's message.
    std::string why;

    friend bool operator==(const RefusalMemo&, const RefusalMemo&) = default;
};

/// The refusal memo of the other device `device`:
/// `<data>/sync/refused/<device>.json`.
[[nodiscard]] std::filesystem::path refusal_memo_path(const std::filesystem::path& data,
                                                      std::string_view device);

/// The refusal memo at `file`; none as for `read_merge_memo`.
[[nodiscard]] std::optional<RefusalMemo> read_refusal_memo(const std::filesystem::path& file);

/// Writes `memo` to `file` as `write_merge_memo` does. Errors: as it.
[[nodiscard]] std::expected<void, SyncError> write_refusal_memo(const std::filesystem::path& file,
                                                                const RefusalMemo& memo);

/// Removes the memo at `file` and its temporary file, each only a regular
/// file; a missing one is fine.
void remove_memo(const std::filesystem::path& file);

} // namespace tavelark::sync::memo
