#pragma once

// The telemetry database's schema as numbered migrations. `PRAGMA
// user_version` holds how many have been applied: 0 for a new file, 3 for
// the current schema.

#include "core/sqlite/recognise.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::telemetry::schema {

/// One step of the schema: entry n (from 1) brings version n − 1 to n.
using Migration = core::sqlite::Migration;

/// Sessions, events and player notes; the note contexts; the song id.
extern const std::array<Migration, 3> migrations;

/// The schema as `core::sqlite::probe` and `core::sqlite::recognise` know
/// it: "a telemetry store", made by `migrations`.
extern const core::sqlite::Schema own;

/// Brings the database of `connection` up to the last of `steps`. A
/// database whose `user_version` is already at that number or past it (one
/// written by a newer schema) is left unchanged, without a lock. Otherwise
/// all in one write transaction ("BEGIN IMMEDIATE" … "COMMIT"), or inside the
/// caller's transaction when one is open (then nothing is committed here):
/// first decides that the database is a telemetry store or nobody's
/// (`core::sqlite::recognise` with `own`), then reads `user_version`; when
/// it is below the number of steps, applies every missing step and sets
/// `user_version` to the last step's number. Two writers that make one new
/// store at once thus make it once. Returns `user_version` as
/// read at the end. Errors: `recognise`'s, with nothing written; the
/// database's; on a failure no step stays applied (in the caller's
/// transaction, the caller rolls back). The only writer of `user_version`.
/// With `core::sqlite::Use::Read` (a migration made for a read, never
/// committed) the database need only be ours to read.
[[nodiscard]] std::expected<std::uint32_t, core::sqlite::Error>
apply(core::sqlite::Connection& connection, std::span<const Migration> steps,
      core::sqlite::Use use = core::sqlite::Use::Write);

/// The columns `migrations` make in the table `table`, in table order:
/// those a copy between stores names, whatever else a store's table holds.
/// Errors: the database's (of the schema made in memory, once).
[[nodiscard]] std::expected<std::vector<std::string>, core::sqlite::Error>
columns(std::string_view table);

/// `PRAGMA user_version`. Errors: the database's; a negative version is a
/// `SQLITE_MISMATCH`.
[[nodiscard]] std::expected<std::uint32_t, core::sqlite::Error>
user_version(core::sqlite::Connection& connection);

} // namespace tavelark::telemetry::schema
