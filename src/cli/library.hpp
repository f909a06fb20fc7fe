#pragma once

// The actions of the `library` command that work across a whole songs
// directory: the song documents, the duplicate report, the song index, and
// the backfill of song ids into recorded sessions. Each prints its results
// on the environment's output, its failures on its error stream, and
// returns the exit status.

#include "cli/env.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tavelark::cli::library {

/// Gives every song folder of `root` (sorted by path) the song document it
/// should carry: gathers the folder's facts (its active chart, the audio
/// file's fingerprint, tags and features, the loudness side file, the
/// lyrics), builds or refreshes the document and saves it when it changed,
/// unless `dry_run`. The clock is read once; every id made in the run
/// shares its stamp. A folder without a usable chart is skipped silently;
/// one whose `song.json` exists but does not read as a document is skipped
/// with "{folder}: song.json is not a readable song document; left as it
/// is", and nothing of it is touched. Prints "{n} song folder(s): {c}
/// created, {u} updated, {a} already current, {s} skipped", with "  (dry run
/// — nothing written)" after a dry run. A document that cannot be saved is
/// reported as "{folder}: {error}" and counts as already current. Returns
/// 0; 1 when a `song.json` was unreadable or a save failed; 2 after "cannot
/// read {root}".
[[nodiscard]] std::uint8_t run(const std::filesystem::path& root, bool dry_run, const Env& env);

/// The import stamp of a song folder: the oldest modification time among
/// its entries (symbolic links not followed, files and folders alike), in
/// milliseconds since the Unix epoch; entries that cannot be examined and
/// times before 1970 do not count. `now_ms` when the folder cannot be
/// listed or no entry gives a time.
[[nodiscard]] std::uint64_t oldest_file_ms(const std::filesystem::path& folder,
                                           std::uint64_t now_ms);

/// The active chart of `folder` among its chart `candidates` (file names
/// in listing order): the one `chart-active.json` names when it is among
/// them (a pointer that is not a regular file counts as missing), else the
/// only candidate, else none.
[[nodiscard]] std::optional<std::string> active_chart_name(const std::filesystem::path& folder,
                                                           std::span<const std::string> candidates);

/// Rebuilds the song index at `index_path` from the documents of the song
/// folders of `root` (sorted by path; folders without a readable document
/// are left out): opens it, empties it and puts each document under its
/// folder's name, one transaction per song, then prints "{n} song(s)
/// indexed into {path} (schema v{version})". Returns 0, or 2 after "cannot
/// read {root}" (nothing is opened then), "cannot open {path}: {error}" or
/// "cannot build the index: {error}" (the songs already put stay).
[[nodiscard]] std::uint8_t index(const std::filesystem::path& root,
                                 const std::filesystem::path& index_path, const Env& env);

/// Gives every recorded session without a song the song the index at
/// `index_path` finds for it (by chart hash, else by title and artist) in
/// the telemetry store at `store`, else the game's own. Prints "{n}
/// session(s) had no song: {c} matched by chart, {m} by name, {u} left
/// unattached" and "sessions naming a song: {before} → {after} of {total}";
/// a session that cannot be resolved or attached is reported as "session
/// {id}: {error}" and the walk goes on. Returns 0, or 2 after "cannot open
/// {path}: {error}" (index or store), "no telemetry store — pass --store" or
/// "cannot read the store: {error}".
[[nodiscard]] std::uint8_t backfill(const std::filesystem::path& index_path,
                                    const std::optional<std::filesystem::path>& store,
                                    const Env& env);

/// Reports the songs of `root` whose audio files share a fingerprint:
/// every entry's document in listing order, twin folders counted but never
/// a duplicate of their song. Prints "{n} song(s), {f} fingerprinted, {t}
/// study twin(s)", "{k} song(s) have not been fingerprinted yet and cannot
/// be compared" when some lack a fingerprint, then each group (its
/// fingerprint, then its titles indented by four spaces) and "{g}
/// duplicate(s) — nothing was deleted", or "no duplicates". Deletes
/// nothing. Returns 0, or 1 after "cannot read {root}".
[[nodiscard]] std::uint8_t duplicates(const std::filesystem::path& root, const Env& env);

} // namespace tavelark::cli::library
