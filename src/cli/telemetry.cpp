/*
 * Works out where telemetry lives, from a path given by the command or from the data folder, and
 * gathers the recorded sessions of one chart difficulty. `sessions_for` picks a single source and
 * returns its sessions with that source's path, so the user can be told where the evidence came
 * from. Both kinds of source end in `to_review_session`: log files are parsed into the session
 * form, and store rows are converted to it first. Errors travel upwards as text ready to print; of
 * the functions here, `opened` and `failure` do the printing.
 */
#include "cli/telemetry.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/player.hpp"
#include "core/session_log.hpp"
#include "telemetry/legacy.hpp"

#include <fmt/format.h>

#include <ostream>
#include <system_error>
#include <utility>

namespace tavelark::cli::telemetry {

std::optional<std::filesystem::path> default_store_path(const Env& env) {
    if (!env.data_dir) {
        return std::nullopt;
    }
    return *env.data_dir / "telemetry.db";
}

std::optional<std::filesystem::path> default_jsonl_dir(const Env& env) {
    if (!env.data_dir) {
        return std::nullopt;
    }
    return *env.data_dir / "telemetry";
}

std::expected<OpenStore, std::string> open(const std::optional<std::filesystem::path>& store,
                                           const Env& env) {
    // A path given by the caller wins, so a missing data folder matters only when none was passed.
    // This is a copy, which lets it be moved into the result below.
    auto path = store ? store : default_store_path(env);
    if (!path) {
        return std::unexpected("no data directory on this platform; pass --store");
    }
    auto opened = tavelark::telemetry::Store::open(*path);
    if (!opened) {
        return std::unexpected(opened.error().message());
    }
    return OpenStore{std::move(*opened), std::move(*path)};
}

std::optional<OpenStore> opened(const std::optional<std::filesystem::path>& store, const Env& env) {
    auto result = open(store, env);
    if (!result) {
        env.err << result.error() << '\n';
        return std::nullopt;
    }
    return std::move(*result);
}

std::uint8_t failure(const tavelark::telemetry::Error& error, const Env& env) {
    env.err << error.message() << '\n';
    return 2;
}

} // namespace tavelark::cli::telemetry

namespace tavelark::cli::telemetry {
namespace {

/// A log file's name: the text after the last dot, where that dot
/// is not the name's first character.
bool is_log_name(std::string_view name) {
    // "run.1.jsonl" passes because the last dot decides; ".jsonl" fails because its dot is at
    // position 0, and "run.jsonl.bak" fails on its ending.
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

// Moves the header and notes out instead of copying them, so the argument must not be read
// afterwards.
review::Session to_review_session(core::Session&& session) {
    return review::Session{.header = std::move(session.header), .lines = std::move(session.notes)};
}

} // namespace

std::expected<std::vector<review::Session>, std::string> from_dir(const std::filesystem::path& dir,
                                                                  std::string_view title,
                                                                  std::string_view artist,
                                                                  std::string_view difficulty) {
    // Lowered once, before the loop. Title and artist are compared as given, so asking for "Hard"
    // finds a header that says "hard", but a different case in the title finds nothing.
    const std::string lowered = core::lower_name(difficulty);
    std::error_code ec;
    std::filesystem::directory_iterator entries(dir, ec);
    if (ec) {
        return std::unexpected(fmt::format("cannot read `{}`: {}", core::display(dir),
                                           core::OsError::from_errno(ec.value()).message()));
    }
    std::vector<review::Session> sessions;
    // A failed step ends the listing; what was listed stands.
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const std::filesystem::path& path = entries->path();
        // The name is tested first, so other files in the folder are not read at all.
        if (!is_log_name(path.filename().native())) {
            continue;
        }
        // Only a regular file is read: a FIFO named like a log would block.
        const auto text = core::read_text(path);
        if (!text) {
            continue;
        }
        auto parsed = core::parse_session(*text);
        // The test for a failed parse must stay first, since the comparisons after it read through
        // `parsed`.
        if (!parsed || parsed->header.title != title || parsed->header.artist != artist ||
            parsed->header.difficulty != lowered) {
            continue;
        }
        sessions.push_back(to_review_session(std::move(*parsed)));
    }
    return sessions;
}

std::expected<Evidence, std::string>
sessions_for(std::string_view title, std::string_view artist, std::string_view difficulty,
             const std::optional<std::filesystem::path>& telemetry_dir, const Env& env) {
    // A folder given by the caller settles the source. If it holds no matching session the result
    // is empty, and the store is not tried.
    if (telemetry_dir) {
        auto sessions = from_dir(*telemetry_dir, title, artist, difficulty);
        if (!sessions) {
            return std::unexpected(std::move(sessions.error()));
        }
        return Evidence{.sessions = std::move(*sessions), .source = core::display(*telemetry_dir)};
    }
    if (const auto store_path = default_store_path(env)) {
        std::error_code ec;
        // Checked before opening because opening can create the file, and a lookup should not
        // leave an empty database behind. An error in the check counts as no store and leads on to
        // the log folder.
        if (std::filesystem::is_regular_file(*store_path, ec)) {
            auto store = tavelark::telemetry::Store::open(*store_path);
            if (!store) {
                return std::unexpected(store.error().message());
            }
            auto stored = store->sessions(-1);
            if (!stored) {
                return std::unexpected(stored.error().message());
            }
            const std::string lowered = core::lower_name(difficulty);
            std::vector<review::Session> sessions;
            for (const tavelark::telemetry::StoredSession& session : *stored) {
                // Filtered before the two reads below, so events and notes are fetched just for
                // sessions of this song. Difficulty has to wait, because it is compared in the
                // converted header.
                if (session.row.title != title || session.row.artist != artist) {
                    continue;
                }
                const auto events = store->events(session.session_id);
                if (!events) {
                    // One failed read discards the sessions gathered so far, unlike `from_dir`,
                    // which passes over a bad file and goes on.
                    return std::unexpected(events.error().message());
                }
                const auto notes = store->notes(session.session_id);
                if (!notes) {
                    return std::unexpected(notes.error().message());
                }
                auto legacy = tavelark::telemetry::legacy::to_legacy(session, *events, *notes);
                if (legacy.header.difficulty == lowered) {
                    sessions.push_back(to_review_session(std::move(legacy)));
                }
            }
            return Evidence{.sessions = std::move(sessions), .source = core::display(*store_path)};
        }
    }
    // Reached when there is no data folder or no regular store file. A store that opened but held
    // no match has already returned its empty result above.
    const auto dir = default_jsonl_dir(env);
    if (!dir) {
        return std::unexpected(
            std::string("no data directory on this platform; pass --telemetry-dir"));
    }
    auto sessions = from_dir(*dir, title, artist, difficulty);
    if (!sessions) {
        return std::unexpected(std::move(sessions.error()));
    }
    return Evidence{.sessions = std::move(*sessions), .source = core::display(*dir)};
}

} // namespace tavelark::cli::telemetry
