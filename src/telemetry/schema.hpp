#pragma once

// The telemetry database's schema as numbered migrations. `PRAGMA
// user_version` holds how many have been applied: 0 for a new file, 3 for
// the current schema.

#include "core/sqlite.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace tavelark::telemetry::schema {

/// One step of the schema: entry n (from 1) brings version n − 1 to n.
struct Migration {
    std::string_view description;
    /// One batch of statements without parameters.
    std::string_view sql;
};

/// Sessions, events and player notes; the note contexts; the song id.
extern const std::array<Migration, 3> migrations;

/// The tables of the schema, in lower case: a database holding anything
/// else (below a newer version) is not a telemetry store.
extern const std::array<std::string_view, 4> tables;

/// The schema as `core::sqlite::probe` recognises it: "a telemetry store",
/// `tables`, the last of `migrations`.
extern const core::sqlite::Schema own;

/// Brings the database of `connection` up to the last of `steps`: reads
/// `user_version`; when it is below the number of steps, applies every
/// missing step and sets `user_version` to the last step's number, all in
/// one transaction ("BEGIN DEFERRED" … "COMMIT"), or inside the caller's
/// transaction when one is open (then nothing is committed here). A
/// database at that number or above (one written by a newer schema) is
/// left unchanged. Returns `user_version` as read at the end. Errors: the
/// database's; on a failure no step stays applied (in the caller's
/// transaction, the caller rolls back). The only writer of `user_version`.
[[nodiscard]] std::expected<std::uint32_t, core::sqlite::Error>
apply(core::sqlite::Connection& connection, std::span<const Migration> steps);

/// `PRAGMA user_version`. Errors: the database's; a negative version is a
/// `SQLITE_MISMATCH`.
[[nodiscard]] std::expected<std::uint32_t, core::sqlite::Error>
user_version(core::sqlite::Connection& connection);

} // namespace tavelark::telemetry::schema
