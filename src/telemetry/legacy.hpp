#pragma once

// The older per-session logs: one JSON Lines file per session, written
// before the game kept its telemetry database. They are imported into the
// store as sessions under the uid "legacy-{started_ms:016x}-{player:04x}",
// so a second import of a file finds its session; chart review, which
// still reasons in the line form, gets stored sessions back in it.

#include "core/os_error.hpp"
#include "core/session_log.hpp"
#include "telemetry/error.hpp"
#include "telemetry/model.hpp"
#include "telemetry/store.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tavelark::telemetry::legacy {

/// What `import_dir` did.
struct ImportReport {
    /// Log files found and processed.
    std::uint64_t files = 0;
    /// Files imported as new sessions.
    std::uint64_t imported = 0;
    /// Files whose session was stored already.
    std::uint64_t already = 0;
    /// Files that failed: unreadable, not a regular file, or without a
    /// session header.
    std::uint64_t unreadable = 0;
    /// Events the imported files added to the store.
    std::uint64_t observations = 0;
    /// Rows in `session_note` after the import, over the whole store.
    std::uint64_t notes = 0;

    friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

/// A log as the store takes it.
struct Conversion {
    SessionRow row;
    /// One per hit, miss, sustain and overstrum line, in line order.
    std::vector<Event> events;
    /// One per fun, comment and versus line, in line order.
    std::vector<PlayerNote> notes;
};

/// Largest log file read, in bytes (64 MiB). A session writes one short
/// line per judged note: the longest song at the highest difficulty makes
/// well under a megabyte, so this leaves room for any real log.
inline constexpr std::uint64_t log_size_limit = 67108864;

/// Longest log line kept, in bytes (1 MiB). A header or note line is a few
/// hundred bytes and a player's comment a few KB; a longer line is no line
/// the game wrote.
inline constexpr std::size_t log_line_limit = 1048576;

/// The text of the log file at `path` (a regular file of at most
/// `log_size_limit` bytes, read no further than its length when opened),
/// with every line longer than `log_line_limit` bytes (its line feed not
/// counted) left empty, so that it reads as an unreadable line: a note line
/// passed over, or a missing header. Such a line is read in pieces and
/// never held whole. Errors: those of `core::open_regular_file`, a failed
/// read, `NotUtf8` when the text kept is not UTF-8; each with `path`.
[[nodiscard]] std::expected<std::string, core::OsError>
read_log_text(const std::filesystem::path& path);

/// "legacy-{:016x}-{:04x}" of a log's start and player.
[[nodiscard]] std::string legacy_uid(std::uint64_t started_ms, std::uint64_t player);

/// The session row, events and notes of a log. The row: the legacy uid;
/// the header's start, title, artist, chart hash, autopilot flag and
/// generator (as `game_version`); difficulty by its exact lower-case name
/// (any other text gives 0); the player as slot when at most 255, else 0;
/// notes total saturated at 2^32 − 1; chart format 1, scoring version 0,
/// recorder format 3, detail results, device unknown, all else none or
/// false. Events carry no song time, action or value: a hit gives
/// `note_hit` with its grade ("perfect", "great", "good", else miss) and
/// `delta_us` = off_ms ÷ 1000 × 10^6 rounded half away from zero and
/// saturated (0 when not finite); a miss `note_miss`; a sustain
/// `sustain_ended`, flagged `flag_sustain_held` when held; an overstrum
/// `overstrum` at its near note, if any. Note indexes above 2^32 − 1 are
/// saturated.
[[nodiscard]] Conversion convert(const core::SessionHeader& header,
                                 std::span<const core::NoteLine> lines);

/// Imports one log file as a new session, in one transaction: its row,
/// events and notes, and its end at its own start (no event dropped;
/// completed when the hit and miss lines reach a `notes_total` of at least
/// 1, else aborted), all stored or none. The file is read by
/// `read_log_text`. Returns false without writing when a session with its
/// uid is stored already. Errors: `Io` when the file cannot be read, is not
/// a regular file (a FIFO or a device is never opened for a blocking read)
/// or is past `log_size_limit`, `Import` "{path}: no session header",
/// `Sqlite` when the store fails (nothing of the file is left behind).
[[nodiscard]] std::expected<bool, Error> import_file(Store& store,
                                                     const std::filesystem::path& path);

/// Imports every file of `directory` whose extension is exactly "jsonl", in
/// path order, each as `import_file` does, all in one write of the store
/// (`Store::write_whole`, the migration of a store opened with
/// `Migrate::WithWork` first); a file that cannot be read or holds no session
/// header counts as unreadable and the run goes on. Errors: `Import` "cannot
/// list `{directory}`: {the system's error}" when the directory is missing,
/// cannot be read or is no directory (nothing is imported; the store is
/// brought up to date all the same); `Sqlite` when the store fails while
/// importing a file or in the final count of notes (the run stops there, and
/// the store is as it was, its journal mode and the files before it
/// included).
[[nodiscard]] std::expected<ImportReport, Error> import_dir(Store& store,
                                                            const std::filesystem::path& directory);

/// A stored session back in the line form: the header (difficulty by name,
/// "medium" for a stored value above 3; schema 1; the player slot as
/// player; `game_version` as generator), then one line per hit, miss and
/// sustain event that has a note index and per overstrum, in the given
/// order (a hit without a grade as "good", off_ms = `delta_us` ÷ 1000),
/// then one line per note.
[[nodiscard]] core::Session to_legacy(const StoredSession& stored,
                                      std::span<const SequencedEvent> events,
                                      std::span<const PlayerNote> notes);

} // namespace tavelark::telemetry::legacy
