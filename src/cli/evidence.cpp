/*
 * Collects the recorded play sessions of one song at one difficulty from a folder of `.jsonl`
 * logs, ready for a review. `sessions_for` chooses the folder, the caller's own or `telemetry`
 * under the data folder, and `from_dir` then filters, reads, parses and matches its entries. Only
 * a folder that is missing or cannot be opened is an error. A file that cannot be read, parsed or
 * matched is passed over in silence, so an empty list is a success.
 */
#include "cli/evidence.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/player.hpp"
#include "core/session_log.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tavelark::cli::telemetry {
namespace {

/// The Part's extension rule: the text after the last dot, where that dot
/// is not the name's first character.
bool is_log_name(std::string_view name) {
    // The compare is case-sensitive: "a.b.jsonl" passes by its last dot, while "run.JSONL" and a
    // bare ".jsonl" are refused.
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

review::Session to_review_session(core::Session&& session) {
    return review::Session{.header = std::move(session.header), .lines = std::move(session.notes)};
}

} // namespace

std::expected<std::vector<review::Session>, std::string> from_dir(const std::filesystem::path& dir,
                                                                  std::string_view title,
                                                                  std::string_view artist,
                                                                  std::string_view difficulty) {
    // Only the asked difficulty is folded; title and artist must equal the header's exactly.
    const std::string lowered = core::lower_name(difficulty);
    std::error_code ec;
    std::filesystem::directory_iterator entries(dir, ec);
    if (ec) {
        return std::unexpected(fmt::format("cannot read `{}`: {}", core::display(dir),
                                           core::OsError::from_errno(ec.value()).message()));
    }
    // Sessions keep the order in which the directory yields its entries, which the library leaves
    // unspecified.
    std::vector<review::Session> sessions;
    // A failed step ends the listing; what was listed stands.
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const std::filesystem::path& path = entries->path();
        if (!is_log_name(path.filename().native())) {
            continue;
        }
        // Only a regular file is read: a FIFO named like a log would block.
        const auto text = core::read_text(path);
        if (!text) {
            continue;
        }
        auto parsed = core::parse_session(*text);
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
    // A folder given by the caller wins outright: when it cannot be opened the call fails, and the
    // data folder is not tried instead.
    if (telemetry_dir) {
        auto sessions = from_dir(*telemetry_dir, title, artist, difficulty);
        if (!sessions) {
            return std::unexpected(std::move(sessions.error()));
        }
        return Evidence{.sessions = std::move(*sessions), .source = core::display(*telemetry_dir)};
    }
    const auto dir = env.data_dir ? std::optional(*env.data_dir / "telemetry") : std::nullopt;
    if (!dir) {
        return std::unexpected(
            std::string("no data directory on this platform; pass --telemetry-dir"));
    }
    auto sessions = from_dir(*dir, title, artist, difficulty);
    if (!sessions) {
        return std::unexpected(std::move(sessions.error()));
    }
    // `source` names the folder that was really searched, so a reader of the result can tell where
    // its sessions came from.
    return Evidence{.sessions = std::move(*sessions), .source = core::display(*dir)};
}

} // namespace tavelark::cli::telemetry
