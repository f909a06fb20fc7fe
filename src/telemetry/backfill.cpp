/*
 * Matches each recorded session that names no song against the song index and writes the found
 * song id back into the telemetry store. The index is opened before the store path is chosen, so
 * an index error is reported ahead of a missing or unreadable store. Migration, walk and attaches
 * run inside one transaction; within it a session that cannot be resolved or attached only
 * produces a line on the problem stream. Two flags set inside the transaction decide afterwards
 * which kind of error a failure becomes.
 */
#include "telemetry/backfill.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"
#include "library/index.hpp"
#include "telemetry/location.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <ostream>
#include <utility>

namespace tavelark::telemetry {

namespace fs = std::filesystem;

std::string BackfillError::message() const {
    switch (kind) {
    case Kind::CannotOpen:
        return fmt::format("cannot open {}: {}", core::display(path), reason);
    case Kind::NoStore:
        return "no telemetry store — pass --store";
    case Kind::CannotRead:
        // Leaves the switch for the return below, which also gives the function a value for a kind
        // outside the enumeration.
        break;
    }
    return fmt::format("cannot read the store: {}", reason);
}

std::expected<BackfillSummary, BackfillError>
backfill(const chart::CheckedOutput& index_path, const std::optional<chart::CheckedOutput>& store,
         const std::optional<fs::path>& data_dir, std::ostream& problems) {
    using Kind = BackfillError::Kind;
    const auto failed = [](Kind kind, fs::path path, std::string reason) {
        return std::unexpected(
            BackfillError{.kind = kind, .path = std::move(path), .reason = std::move(reason)});
    };
    auto opened = library::Index::open_to_read(index_path.path());
    if (!opened) {
        return failed(Kind::CannotOpen, index_path.path(), opened.error().message());
    }
    library::Index& index = *opened;
    // A store the caller names wins; the default lookup runs only without one, and may itself find
    // nothing.
    const std::optional<fs::path> store_path =
        store ? std::optional(store->path()) : default_store_path(data_dir);
    if (!store_path) {
        return failed(Kind::NoStore, {}, {});
    }
    auto sessions_store = Store::open(*store_path, Origin::Own, Migrate::WithWork, "backfill");
    if (!sessions_store) {
        return failed(Kind::CannotOpen, *store_path, sessions_store.error().message());
    }
    BackfillSummary summary;
    // Set when the failure is the walk's own, before any attach.
    std::optional<Error> unreadable;
    // Cleared once the transaction is open and the store is of this build's
    // schema: a failure before that (a store another program holds locked,
    // a migration that fails) is one of opening the store, as it always was.
    bool opening = true;
    auto walked = sessions_store->atomically([&]() -> std::expected<void, Error> {
        if (auto migrated = sessions_store->migrate(); !migrated) {
            return std::unexpected(std::move(migrated.error()));
        }
        opening = false;
        auto sessions = sessions_store->unattached();
        if (!sessions) {
            // Copied before the next line moves the error out, so the text survives for the final
            // message.
            unreadable = sessions.error();
            return std::unexpected(std::move(sessions.error()));
        }
        summary.unattached = sessions->size();
        // The pair is sessions with a song, then all sessions. A failed count reads as 0 of 0 and
        // does not stop the backfill.
        std::tie(summary.before, summary.total) = sessions_store->attached_count().value_or(
            std::pair<std::uint64_t, std::uint64_t>{0, 0});
        for (const auto& session : *sessions) {
            auto found = index.resolve(session.chart_hash, session.title, session.artist);
            if (!found) {
                fmt::print(problems, "session {}: {}\n", session.session_id,
                           core::Outside{found.error().message()});
                ++summary.left;
                continue;
            }
            if (!*found) {
                ++summary.left;
                continue;
            }
            // A failed attach is counted nowhere: the session was matched
            // but still names no song.
            if (auto attached = sessions_store->attach_song(session.session_id, (*found)->song_id);
                !attached) {
                fmt::print(problems, "session {}: {}\n", session.session_id,
                           core::Outside{attached.error().message()});
                continue;
            }
            // Of 10 unattached sessions, 6 matched by chart, 2 by name, 1 unmatched and 1 failing
            // to attach give 6 + 2 + 1 = 9; the gap to `unattached` is the failed attaches.
            ++((*found)->matched_by == library::MatchedBy::Chart ? summary.by_chart
                                                                 : summary.by_name);
        }
        // Counted inside the transaction, so the attaches just made are included before they are
        // committed.
        summary.after = sessions_store->attached_count()
                            .value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0})
                            .first;
        return {};
    });
    if (!walked && opening) {
        return failed(Kind::CannotOpen, *store_path, walked.error().message());
    }
    if (!walked) {
        // A failed commit also lands here: `opening` is already false and `unreadable` is empty,
        // so the transaction's own error supplies the text.
        return failed(Kind::CannotRead, {},
                      unreadable ? unreadable->message() : walked.error().message());
    }
    return summary;
}

} // namespace tavelark::telemetry
