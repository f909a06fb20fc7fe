#pragma once

// The backfill of song ids into recorded sessions: each session that names
// no song is given the one the song index finds for it.

#include "chart/output_guard.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace tavelark::telemetry {

/// Why a backfill did not run.
struct BackfillError {
    enum class Kind : std::uint8_t {
        /// `path`, `reason`: "cannot open {path}: {reason}" (index or store)
        CannotOpen,
        /// "no telemetry store — pass --store"
        NoStore,
        /// `reason`: "cannot read the store: {reason}"
        CannotRead,
    };
    /// What failed.
    Kind kind = Kind::CannotOpen;
    /// The database that could not be opened.
    std::filesystem::path path;
    /// The database's or the store's own text.
    std::string reason;

    /// The display text of the kind, as above, without a final newline.
    [[nodiscard]] std::string message() const;
};

/// The counts of one backfill.
struct BackfillSummary {
    /// Sessions that named no song before.
    std::size_t unattached = 0;
    std::size_t by_chart = 0;
    std::size_t by_name = 0;
    /// Sessions the index found nothing for, or could not resolve.
    std::size_t left = 0;
    /// Sessions naming a song before and after, of all sessions.
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t total = 0;
};

/// Gives every recorded session without a song the song the index at
/// `index_path` finds for it (by chart hash, else by title and artist) in
/// the telemetry store at `store`, else the game's own in the data folder
/// `data_dir`; both paths have passed the output guard. A session that
/// cannot be resolved or attached is reported on `problems` as "session
/// {id}: {error}" and the walk goes on; a failed attach is counted nowhere.
/// The store's migration, the walk and every attach are one transaction,
/// made after both databases were found to be what they should be: a
/// failure leaves the store as it was. Errors: `CannotOpen` the index,
/// then `NoStore`, `CannotOpen` the store, `CannotRead` (also for a failed
/// migration or commit).
[[nodiscard]] std::expected<BackfillSummary, BackfillError>
backfill(const chart::CheckedOutput& index_path, const std::optional<chart::CheckedOutput>& store,
         const std::optional<std::filesystem::path>& data_dir, std::ostream& problems);

} // namespace tavelark::telemetry
