/*
 * Reads this device's career stores under their size limits and checks them before they are used.
 * `read_store_text` applies the limit, `read_store` separates a missing file from a failure, and
 * `check_stores` runs each store through it while adding up JSON values. The telemetry database is
 * judged apart from these, by probing it: one function asks whether it can be read, the other
 * whether something in it forbids writing.
 */
#include "sync/stores.hpp"

#include "core/career.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sqlite/probe.hpp"
#include "sync/achievements.hpp"
#include "sync/files.hpp"
#include "sync/history.hpp"
#include "sync/ratings.hpp"
#include "sync/scores.hpp"
#include "sync/settings.hpp"
#include "sync/value.hpp"
#include "telemetry/error.hpp"
#include "telemetry/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <utility>

namespace tavelark::sync {

std::uint64_t size_limit(intent::Store store) {
    using intent::Store;
    // There is no default case, so a compiler can warn when a new store is not handled. The index
    // leaves the switch for the final return, which also gives the function a result for a value
    // outside the enumeration.
    switch (store) {
    case Store::Players:
        return core::roster_size_limit;
    case Store::History:
        return core::history_size_limit;
    case Store::Scores:
        return scores::board_size_limit;
    case Store::Achievements:
        return achievements::document_size_limit;
    case Store::Ratings:
        return ratings::document_size_limit;
    case Store::Settings:
        return settings::document_size_limit;
    case Store::Index:
        break;
    }
    return index_size_limit;
}

std::expected<std::string, core::OsError> read_store_text(const intent::Paths& paths,
                                                          intent::Store store) {
    return core::read_regular_text(paths.of(store), size_limit(store));
}

std::expected<std::optional<std::string>, SyncError> read_store(const intent::Paths& paths,
                                                                intent::Store store) {
    const std::filesystem::path& path = paths.of(store);
    auto text = read_store_text(paths, store);
    if (text) {
        return std::optional(std::move(*text));
    }
    if (text.error().kind == core::OsError::Kind::NotFound) {
        return std::nullopt;
    }
    return std::unexpected(SyncError::file(path, text.error().message()));
}

std::expected<void, SyncError> check_stores(const intent::Paths& paths) {
    // One total across all the JSON stores, since each may be modest while their sum is too much.
    std::uint64_t values = 0;
    for (const intent::Store store : every_store) {
        // Read whole, as the merge and the snapshot read it, then let go:
        // only one store's text is held at a time.
        auto read = read_store(paths, store);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        if (!*read) {
            continue;
        }
        // History is bounded by its lines instead and adds nothing to the value total.
        if (store == intent::Store::History) {
            if (history::line_bound(**read) > history::max_lines) {
                return std::unexpected(SyncError::file(
                    paths.of(store), fmt::format("holds more than {} lines, more than any career",
                                                 history::max_lines)));
            }
            continue;
        }
        values += value_bound(**read);
        // Tested after each store, so the error names the one that tipped the total. A total of
        // exactly `stores_max_values` passes; one more is refused.
        if (values > stores_max_values) {
            return std::unexpected(SyncError::file(
                paths.of(store), fmt::format("this device's stores hold more than {} values with "
                                             "this one, more than a snapshot carries",
                                             stores_max_values)));
        }
    }
    return {};
}

std::expected<void, SyncError> check_telemetry_file(const std::filesystem::path& path) {
    // The database has no size limit of its own here: only its kind counts.
    const auto opened = core::open_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    // A missing database is fine, as a device need not have one. Any other failure to open ends
    // the check here, so the probe below runs only on a file that opened as a regular one.
    if (!opened) {
        if (opened.error().kind == core::OsError::Kind::NotFound) {
            return {};
        }
        return std::unexpected(SyncError::file(path, opened.error().message()));
    }
    // Published as this device's store, another program's database would
    // hand its data to every device of the hub.
    if (auto found = core::sqlite::probe(database_path(path), SQLITE_OPEN_READONLY,
                                         telemetry::schema::own, core::sqlite::Use::Read);
        !found) {
        return std::unexpected(SyncError::file(path, found.error().message()));
    }
    return {};
}

std::optional<std::string> telemetry_unwritable(const std::filesystem::path& path) {
    std::error_code error;
    // With an error code this overload does not throw: it returns false when the path cannot be
    // examined, so that case gives no reason here either.
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    // Opened read-only although the question is about writing: the probe only looks for what would
    // forbid a write.
    auto found =
        core::sqlite::probe(database_path(path), SQLITE_OPEN_READONLY, telemetry::schema::own);
    // Success and unrelated failures both give none, so an empty result does not mean the store is
    // readable. `check_telemetry_file` is what reports those failures.
    if (found || !core::sqlite::is_not_ours_to_write(found.error())) {
        return std::nullopt;
    }
    return telemetry::Error::unwritable(path, found.error().text, "sync it").message();
}

} // namespace tavelark::sync
