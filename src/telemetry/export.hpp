#pragma once

// What the telemetry store holds, as texts for other tools and for people:
// a CSV table of sessions, a CSV dataset of judged notes, one session as
// JSON or as a readable report, and an overview of the whole store. The
// `write_*` functions hand the CSV tables to a sink piece by piece as the
// rows are read; every other function builds its whole text in memory and
// returns it, or the store's first error with no partial text. None writes
// a file or prints.
//
// CSV: every field (header names included) goes through `core::csv_field`;
// every line, the header included, ends with one line feed and no carriage
// return.

#include "telemetry/error.hpp"
#include "telemetry/store.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tavelark::telemetry::exports {

/// One CSV line: each item through `core::csv_field`, joined by commas,
/// then a line feed (no items: just the line feed).
[[nodiscard]] std::string row(std::initializer_list<std::string_view> items);

/// The 23-column table of at most `limit` sessions, newest start first
/// (`Store::sessions`): uid, started_ms, ended_ms, title, artist, genre,
/// chart_hash, difficulty (the index), player_slot, game_version,
/// generator, scoring_version, detail, input_device, input_offset_ms (two
/// decimals), tap_mode, no_fail, practice, autopilot, completion,
/// notes_total, dropped_events, telemetry_complete. An absent value is an
/// empty cell; labels as the model names them; flags "true" or "false".
/// Errors: the store's.
[[nodiscard]] std::expected<std::string, Error> sessions_csv(Store& store, std::uint64_t limit);

/// One row per judged note (hits and misses) of the sessions a person
/// played (neither autopilot nor practice), by session start and then
/// sequence, at most `limit` rows, in 13 columns: uid, title, artist,
/// genre, chart_hash, difficulty, generator, input_device, note_index,
/// event, delta_ms (three decimals), rating, flags ("0x" and four
/// lower-case hexadecimal digits). Errors: the store's, also for one row
/// whose value does not fit its column's type (no partial text).
[[nodiscard]] std::expected<std::string, Error> dataset_csv(Store& store, std::uint64_t limit);

/// Where an export's text goes as it is made: called with consecutive
/// pieces of it, in order; returns false when the text can go no further
/// (the output failed, and the caller knows why), which ends the export.
using Sink = std::function<bool(std::string_view)>;

/// `sessions_csv`'s text, handed to `sink` in pieces of about 64 KiB as the
/// sessions are read. On an error after the header some of the text has
/// already been handed on. Errors: the store's.
[[nodiscard]] std::expected<void, Error> write_sessions_csv(Store& store, std::uint64_t limit,
                                                            const Sink& sink);

/// `dataset_csv`'s text, handed to `sink` in pieces of about 64 KiB as the
/// rows are read, so that no more than a piece of the export is ever held.
/// On an error after the header some of the text has already been handed
/// on. Errors: as `dataset_csv`.
[[nodiscard]] std::expected<void, Error> write_dataset_csv(Store& store, std::uint64_t limit,
                                                           const Sink& sink);

/// One session as pretty-printed JSON (two spaces, members in byte order
/// of their keys, no line feed at the end) with its events and the
/// player's notes; the text "null" when no session has `session_id`.
/// Errors: the store's.
[[nodiscard]] std::expected<std::string, Error> session_json(Store& store, std::int64_t session_id);

/// `session_json`'s text, handed to `sink` in pieces of about 64 KiB. The
/// session, its events and notes are all read before the first piece, so an
/// error hands on nothing. Errors: as `session_json`.
[[nodiscard]] std::expected<void, Error> write_session_json(Store& store, std::int64_t session_id,
                                                            const Sink& sink);

/// One session as people read it: its header lines, the summary of its
/// judged notes, one line per event and one per player note ("said: "
/// and the note's debugging form); the empty text when no session has
/// `session_id`. The recorded texts show as outside texts do on the
/// terminal. Errors: the store's or the summary's.
[[nodiscard]] std::expected<std::string, Error> session_report(Store& store,
                                                               std::int64_t session_id);

/// The `session_id` of the session stored under `uid` (an imported log's
/// "legacy-…" included), so that it can be shown by the name `list` prints
/// beside its number; none when no session has it. Errors: `Sqlite`.
[[nodiscard]] std::expected<std::optional<std::int64_t>, Error> session_id_of(Store& store,
                                                                              std::string_view uid);

/// Sessions, events, events per session and incomplete sessions; the
/// number of note contexts when there are any; the size on disk in MB
/// with one decimal. Errors: the first failing count's.
[[nodiscard]] std::expected<std::string, Error> overview(Store& store);

} // namespace tavelark::telemetry::exports
