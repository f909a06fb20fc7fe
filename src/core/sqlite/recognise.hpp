#pragma once

// What makes a database one of the program's own: the numbered steps of its
// schema, and the one rule by which a file is known to be of that shape.

#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace tavelark::core::sqlite {

/// One numbered step of a schema: entry n (from 1) brings a database whose
/// `user_version` is n − 1 to n.
struct Migration {
    std::string_view description;
    /// One batch of statements without parameters.
    std::string_view sql;
};

/// A schema of the program's own, by which a database is known to be one of
/// its files: the steps that make it, from which the tables and columns of
/// each version are read (by running them on an empty database in memory),
/// so that the shape a file must have never drifts from the code that makes
/// it.
struct Schema {
    /// What such a database is called in a refusal ("a song index").
    std::string_view called;
    /// The steps, in order; their number is the last `user_version` this
    /// build knows.
    std::span<const Migration> steps;
};

/// What `probe` or `recognise` found at a database name.
enum class Found : std::uint8_t {
    /// Nobody's data: no file, an empty one, one whose pages and log hold no
    /// table at all at `user_version` 0, or a name of no file at all (in
    /// memory, temporary). Opening it to write makes the schema.
    Nothing,
    /// A database of the schema's shape.
    Own,
};

/// What a database is looked at for.
enum class Use : std::uint8_t {
    /// Reading only: what else it holds runs in no read.
    Read,
    /// Writing: nothing in it may act inside a write where the schema's
    /// own objects do not.
    Write,
};

/// Decides from what `connection` reads whether its database is `own`'s, and
/// changes nothing. The rule, one place for every database of the program,
/// over every row of `sqlite_schema` (SQLite's own "sqlite_" ones
/// included) and every table SQLite loaded from them, read with the
/// version in one read transaction (begun and ended here when none is
/// open): with no row at all, or only SQLite's own tables, at
/// `user_version` 0 it is `Nothing`.
///
/// Ours to read: the tables the first v steps make (v the version, up to
/// the number of steps), each with at least their columns; SQLite's own
/// `sqlite_sequence` and `sqlite_stat1` to 4; any index on our tables;
/// any trigger; any view. Anything else makes the file not ours: another
/// table (any other "sqlite_" name included) or a virtual table. Past the
/// last step (a newer build's) tables and their indexes more are allowed.
///
/// Ours to write (`Use::Write`), it must also hold nothing that acts inside
/// a write where our steps' objects do not: no trigger (a TEMP one written
/// into the main schema included); on each of our tables, no unique key our
/// steps do not make (it would change what an INSERT OR REPLACE keeps; one
/// of ours missing changes no row) and nothing `clauses::acting` finds
/// against the table our steps make (a foreign key and its actions, a
/// conflict clause, a CHECK constraint, a NOT NULL, a default, a type
/// affinity, a collation or a generated column of its own).
///
/// Errors: `SQLITE_NOTADB` "not {called}: {why}" for a file not ours to
/// read, where why is "it holds the {kind} `{name}`" (tables first; kind as
/// its sql says: "table", "virtual table", "index"), "it has no table
/// `{name}`", "its table `{name}` has other columns" or "its schema version
/// is {v}" (a negative one); `SQLITE_READONLY` (`is_not_ours_to_write`)
/// with why alone for one ours to read but not to write, saying what acts
/// and what to do ("it holds the trigger `{name}`, which would run inside
/// this write; drop it", "it holds the unique index `{name}`, which would
/// make this write drop or replace rows; drop it", "its table `{t}` has the
/// foreign key (…) to `{p}` (…) ON DELETE CASCADE, which would change or
/// delete rows inside this write; remove it"), names as `terminal_text`
/// shows them; the database's own error for one it cannot read (a row
/// SQLite refuses to load: "malformed database schema (…)").
[[nodiscard]] std::expected<Found, Error> recognise(Connection& connection, const Schema& own,
                                                    Use use = Use::Write);

/// Whether `error`, of `recognise` or `probe`, refuses to write a database
/// that is ours to read.
[[nodiscard]] bool is_not_ours_to_write(const Error& error);

} // namespace tavelark::core::sqlite
