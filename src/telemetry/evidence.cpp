/*
 * Gathers the recorded sessions of one song and difficulty from a single source and hands them on
 * in the review's form. `sessions_for` picks the source: a folder the caller names, else the
 * game's database if that file exists, else the game's log folder. Both log cases and `from_dir`
 * run through `gather_dir`, which matches on the parsed header; the database case converts its
 * rows to the same log form first. Sources are not merged, and a failure in the chosen one is
 * returned rather than made up for by the next.
 */
#include "telemetry/evidence.hpp"

#include "core/fs.hpp"
#include "core/player.hpp"
#include "core/session_log.hpp"
#include "core/text.hpp"
#include "telemetry/legacy.hpp"
#include "telemetry/location.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace tavelark::telemetry {

std::string EvidenceError::message() const {
    switch (kind) {
    case Kind::UnreadableDir:
        return fmt::format("cannot read `{}`: {}", core::display(dir), io.message());
    case Kind::Store:
        return store.message();
    case Kind::NoDataDir:
        break;
    }
    return "no data directory on this platform; pass --telemetry-dir";
}

namespace {

/// A log file's name: the text after the last dot, where that dot
/// is not the name's first character.
bool is_log_name(std::string_view name) {
    // The ending is compared exactly: "a.jsonl" passes, while ".jsonl" (its dot at 0),
    // "a.jsonl.gz" and "a.JSONL" do not.
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

review::Session to_review_session(core::Session&& session) {
    return review::Session{.header = std::move(session.header), .lines = std::move(session.notes)};
}

// `from_dir`'s sessions, with the folder as the source and every log file
// among the logs.
std::expected<Evidence, EvidenceError> gather_dir(const std::filesystem::path& dir,
                                                  std::string_view title, std::string_view artist,
                                                  std::string_view difficulty) {
    // Only the name asked for is lowered, not the header's: "HARD" finds a header that says
    // "hard".
    const std::string lowered = core::lower_name(difficulty);
    std::error_code ec;
    std::filesystem::directory_iterator entries(dir, ec);
    // A folder that does not exist fails here too, so it is an error and not an empty result.
    if (ec) {
        return std::unexpected(EvidenceError{.kind = EvidenceError::Kind::UnreadableDir,
                                             .dir = dir,
                                             .io = core::OsError::from_errno(ec.value()),
                                             .store = {}});
    }
    Evidence evidence;
    evidence.source = core::display(dir);
    // A failed step ends the listing; what was listed stands.
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const std::filesystem::path& path = entries->path();
        if (!is_log_name(path.filename().native())) {
            continue;
        }
        // Noted before the file is read, so it is listed even when its session is of another chart
        // or does not parse.
        evidence.logs.push_back(path);
        // Only a regular file is read: a FIFO named like a log would block.
        const auto text = legacy::read_log_text(path);
        if (!text) {
            continue;
        }
        auto parsed = core::parse_session(*text);
        if (!parsed || parsed->header.title != title || parsed->header.artist != artist ||
            parsed->header.difficulty != lowered) {
            continue;
        }
        evidence.sessions.push_back(to_review_session(std::move(*parsed)));
    }
    return evidence;
}

} // namespace

std::expected<std::vector<review::Session>, EvidenceError>
from_dir(const std::filesystem::path& dir, std::string_view title, std::string_view artist,
         std::string_view difficulty) {
    auto gathered = gather_dir(dir, title, artist, difficulty);
    if (!gathered) {
        return std::unexpected(std::move(gathered.error()));
    }
    return std::move(gathered->sessions);
}

std::expected<Evidence, EvidenceError>
sessions_for(std::string_view title, std::string_view artist, std::string_view difficulty,
             const std::optional<std::filesystem::path>& telemetry_dir,
             const std::optional<std::filesystem::path>& data_dir) {
    const auto store_error = [](Error error) {
        return std::unexpected(EvidenceError{
            .kind = EvidenceError::Kind::Store, .dir = {}, .io = {}, .store = std::move(error)});
    };
    if (telemetry_dir) {
        return gather_dir(*telemetry_dir, title, artist, difficulty);
    }
    if (const auto store_path = default_store_path(data_dir)) {
        std::error_code ec;
        // With `ec` given, a failed check answers false instead of throwing, so a missing or
        // unreachable file leads on to the log folder.
        if (std::filesystem::is_regular_file(*store_path, ec)) {
            // Brought up to date as it is read; one that a write cannot be
            // trusted with is read as it is.
            auto store = Store::open(*store_path);
            // Only this refusal earns a second try; any other failure to open, and a failure of
            // the second try, ends in the error below.
            if (!store && store.error().kind == Error::Kind::Unwritable) {
                store = Store::open_to_read(*store_path);
            }
            if (!store) {
                return store_error(store.error());
            }
            // No limit is set, since title and artist are compared only below and a limit could
            // cut off matching sessions.
            auto stored = store->sessions(-1);
            if (!stored) {
                return store_error(stored.error());
            }
            const std::string lowered = core::lower_name(difficulty);
            std::vector<review::Session> sessions;
            for (const StoredSession& session : *stored) {
                // Compared on the row alone, so events and notes are read only for sessions of
                // this song.
                if (session.row.title != title || session.row.artist != artist) {
                    continue;
                }
                const auto events = store->events(session.session_id);
                if (!events) {
                    return store_error(events.error());
                }
                const auto notes = store->notes(session.session_id);
                if (!notes) {
                    return store_error(notes.error());
                }
                auto legacy = legacy::to_legacy(session, *events, *notes);
                // The difficulty's name is in the converted header, so this check has to follow
                // the conversion.
                if (legacy.header.difficulty == lowered) {
                    sessions.push_back(to_review_session(std::move(legacy)));
                }
            }
            // Returned even when no session matched: a store that exists settles the source.
            return Evidence{.sessions = std::move(sessions),
                            .source = core::display(*store_path),
                            .store = *store_path,
                            .logs = {}};
        }
    }
    const auto dir = default_jsonl_dir(data_dir);
    if (!dir) {
        return std::unexpected(EvidenceError{
            .kind = EvidenceError::Kind::NoDataDir, .dir = {}, .io = {}, .store = {}});
    }
    return gather_dir(*dir, title, artist, difficulty);
}

} // namespace tavelark::telemetry
