#pragma once

// The work of the `library` command across a whole songs directory: the
// song documents, the song index and the duplicate report.

#include "chart/io.hpp"
#include "library/folder.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavelark::library {

/// Why a run over a songs directory stopped.
struct RunError {
    enum class Kind : std::uint8_t {
        /// `path`: "cannot read {path}"
        UnreadableRoot,
        /// `path`, `reason`: "cannot open {path}: {reason}"
        CannotOpen,
        /// `reason`: "cannot build the index: {reason}"
        CannotBuild,
    };
    Kind kind = Kind::UnreadableRoot;
    std::filesystem::path path;
    std::string reason;

    /// The display text of the kind, as above, without a final newline.
    [[nodiscard]] std::string message() const;
};

/// The counts of one refresh of the song documents.
struct RefreshSummary {
    /// Song folders seen.
    std::size_t folders = 0;
    /// Documents made where there was none.
    std::size_t created = 0;
    /// Documents that changed.
    std::size_t updated = 0;
    /// Documents already current (a failed save counts here too).
    std::size_t current = 0;
    /// Folders left alone: no usable chart, an oversized pointer or chart,
    /// or an unreadable `song.json`.
    std::size_t skipped = 0;
    /// A pointer or chart was oversized, a `song.json` was unreadable, a
    /// save failed, or a song could not be decoded for want of what the run
    /// had.
    bool failed = false;
};

/// Gives every song folder of `root` (sorted by path) the song document it
/// should carry: gathers the folder's facts (its active chart, the audio
/// file's fingerprint, tags and features, the loudness side file, the
/// lyrics), builds or refreshes the document and saves it when it changed,
/// unless `dry_run`. Every id made in the run and every stamp written is
/// `now_ms`. A folder without a usable chart is skipped silently, except
/// that a pointer past `chart::pointer_size_limit` or an active chart past
/// `chart::chart_size_limit` (neither read) is skipped with the line
/// "{folder}: {the chart error's message}" on `problems`; one whose
/// `song.json` exists but does not read as a document (one past
/// `store::document_size_limit` is not read) is skipped with the
/// line "{folder}: song.json is not a readable song document; left as it
/// is" on `problems`, and nothing of it is touched. A document that cannot
/// be saved is reported on `problems` as "{folder}: {error}" and counts as
/// already current. A song whose audio could not be decoded for a reason
/// outside the song (`audio::DecodeError::transient`: the program's memory,
/// its helper process ended from elsewhere) is reported on `problems` with
/// the decoding's error; its document is built and saved all the same,
/// keeping the features it had, and every run decodes every song again, so
/// the next run mends it. Errors: `UnreadableRoot`.
[[nodiscard]] std::expected<RefreshSummary, RunError>
refresh_songs(const std::filesystem::path& root, bool dry_run, std::uint64_t now_ms,
              std::ostream& problems);

/// The import stamp of a song folder: the oldest modification time among
/// its entries (symbolic links not followed, files and folders alike), in
/// milliseconds since the Unix epoch; entries that cannot be examined and
/// times before 1970 do not count. `now_ms` when the folder cannot be
/// listed or no entry gives a time.
[[nodiscard]] std::uint64_t oldest_file_ms(const std::filesystem::path& folder,
                                           std::uint64_t now_ms);

/// The chart of `folder` that its song document is built from, among its
/// chart `candidates` (file names in listing order): the one
/// `chart::resolve_active` picks from the text of `chart-active.json` (a
/// pointer that is missing, cannot be read, is not a regular file or is not
/// UTF-8 counts as none) when it is a candidate, else the only candidate,
/// else none. Unlike the commands' `chart::active_chart_name`, it never
/// names a "chart.json" that is not among the candidates. Errors:
/// `TooLarge` for a pointer past `chart::pointer_size_limit`.
[[nodiscard]] std::expected<std::optional<std::string>, chart::ChartIoError>
indexed_chart_name(const std::filesystem::path& folder, std::span<const std::string> candidates);

/// A rebuilt song index.
struct IndexSummary {
    std::size_t songs = 0;
    /// The index's schema version; 0 when it cannot be read.
    std::uint32_t version = 0;
};

/// Rebuilds the song index at `index_path` from the documents of the song
/// folders of `root` (sorted by path; folders without a readable document
/// are left out): opens it, empties it and puts each document under its
/// folder's name, all in one transaction (`Index::replace_all`): the
/// index is the old one or the new one, never a part. Errors:
/// `UnreadableRoot` (nothing is opened then), `CannotOpen` the index,
/// `CannotBuild` (the index is then as it was).
[[nodiscard]] std::expected<IndexSummary, RunError>
rebuild_index(const std::filesystem::path& root, const std::filesystem::path& index_path);

/// The songs of a songs directory and those sharing an audio fingerprint.
struct DuplicateReport {
    /// Entries of the root with a readable document.
    std::size_t songs = 0;
    /// Of those, the ones whose audio has a fingerprint (twins included).
    std::size_t fingerprinted = 0;
    /// Study twin folders, counted but never a duplicate.
    std::size_t twins = 0;
    /// The songs sharing a fingerprint, one group per fingerprint.
    std::vector<folder::Duplicate> groups;
};

/// Reports the songs of `root` whose audio files share a fingerprint:
/// every entry's document in listing order, twin folders counted but never
/// a duplicate of their song. Deletes nothing. Errors: `UnreadableRoot`.
[[nodiscard]] std::expected<DuplicateReport, RunError>
duplicate_report(const std::filesystem::path& root);

} // namespace tavelark::library
