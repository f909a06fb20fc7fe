#pragma once

// What of a table acts inside a write to it, as SQLite describes the table:
// the clauses that decide which rows a write keeps, refuses, changes or
// deletes, and which values it stores. `recognise` compares them between a
// table of a file and the table of the same name that the program's own
// schema makes.

#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::core::sqlite::clauses {

/// One column as a write meets it. Names in lower case.
struct Column {
    std::string name;
    /// Its type affinity by SQLite's rules: "integer", "text", "blob",
    /// "real" or "numeric"; what a written value is converted to.
    std::string affinity;
    bool not_null = false;
    /// The default as written, spaces and enclosing parentheses taken away;
    /// none without one. What an INSERT that leaves the column out stores.
    std::optional<std::string> default_value;
    /// Whether its value is computed (GENERATED ALWAYS AS …), by every
    /// write of the row.
    bool generated = false;
    /// Whether it is the table's INTEGER PRIMARY KEY, the rowid an INSERT
    /// gives a row.
    bool rowid = false;
    /// The clauses only the table's text tells: "check (…)", "on conflict
    /// replace" and "collate nocase" (a BINARY collation is no clause),
    /// sorted.
    std::vector<std::string> written;
};

/// A foreign key of the table, its columns in lower case; the parent's
/// columns are its primary key's where the clause names none.
struct ForeignKey {
    std::vector<std::string> from;
    std::string parent;
    std::vector<std::string> to;
    std::string on_update;
    std::string on_delete;
    std::string match;

    bool operator==(const ForeignKey&) const = default;
    auto operator<=>(const ForeignKey&) const = default;
};

/// A table as a write meets it.
struct Rules {
    std::string table;
    std::vector<Column> columns;
    std::vector<ForeignKey> foreign_keys;
    /// The clauses of its table constraints that only its text tells
    /// ("check (…)", "on conflict …"), sorted.
    std::vector<std::string> written;
};

/// The rules of the table `table` of the main schema, from SQLite's pragmas
/// (table_xinfo, foreign_key_list) and, for what no pragma says (CHECK
/// constraints, conflict clauses, a column's collation), from the table's
/// own CREATE statement in `sqlite_schema`, read as SQLite's tokenizer
/// reads it. Errors: the database's.
[[nodiscard]] std::expected<Rules, Error> rules_of(Connection& connection, std::string_view table);

/// Why the table `theirs` acts inside a write where `ours` does not, in the
/// words of a refusal ("its column `gameplay_session`.`uid` has the
/// conflict clause ON CONFLICT REPLACE, which would change what this write
/// keeps; remove it"); none when every clause that acts is ours. A column
/// `ours` lacks acts when it is generated, holds a clause its text tells
/// (a collation apart) or is NOT NULL without a default; a foreign key
/// `ours` lacks acts always. Names pass through `terminal_text`.
[[nodiscard]] std::optional<std::string> acting(const Rules& theirs, const Rules& ours);

/// The words a CREATE statement begins with, up to the kind of thing it
/// makes ("create", "temp", "trigger"; at most four), in lower case, read as
/// SQLite's tokenizer reads them: SQLite builds each object from its row's
/// sql, whatever the row's type says.
[[nodiscard]] std::vector<std::string> leading_words(std::string_view sql);

} // namespace tavelark::core::sqlite::clauses
