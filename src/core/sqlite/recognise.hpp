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

/// Decides from what `connection` reads whether its database is `own`'s, and
/// changes nothing. The rule, one place for every database of the program:
/// at `user_version` 0 with no table at all it is `Nothing`; at a version v
/// from 0 to the number of steps it is `Own` when it holds exactly the
/// tables the first v steps make, each with at least their columns (indexes
/// and triggers on those tables may be its own); past the last step (a
/// newer build's) it is `Own` when it still holds every table of the last
/// step with at least its columns, whatever else it holds. Errors:
/// `SQLITE_NOTADB` "not {called}: {why}", where why is "it holds the {type}
/// `{name}`" (tables first), "it has no table `{name}`", "its table `{name}`
/// has other columns" or "its schema version is {v}" (a negative one); the
/// database's own error for one it cannot read.
[[nodiscard]] std::expected<Found, Error> recognise(Connection& connection, const Schema& own);

} // namespace tavelark::core::sqlite
