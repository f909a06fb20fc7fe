#include "core/sqlite/recognise.hpp"

#include "core/sqlite/clauses.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavelark::core::sqlite {

namespace {

// A unique index as the rows it lets in tell it: its table, its key columns
// with their collations, and whether it covers only some rows. Another
// program's unique index on our table changes what an INSERT OR REPLACE
// keeps; any other index changes no data.
struct UniqueKey {
    std::string table;
    std::vector<std::string> columns;
    bool partial = false;
    /// Its index's name, and whether a CREATE UNIQUE INDEX made it (rather
    /// than a constraint of the table): what a refusal names.
    std::string index;
    bool created = false;

    [[nodiscard]] bool same_rows(const UniqueKey& other) const {
        return std::tie(table, columns, partial) ==
               std::tie(other.table, other.columns, other.partial);
    }
};

// A table and its columns, in lower case, in the order they were made.
struct Table {
    std::string name;
    std::vector<std::string> columns;
};

// What the steps up to one version make: tables, the indexes they name,
// the unique keys of those tables and what else of them acts on a write.
struct Shape {
    std::vector<Table> tables;
    std::vector<std::string> indexes;
    std::vector<UniqueKey> unique;
    std::vector<clauses::Rules> rules;

    [[nodiscard]] bool has_table(std::string_view name) const {
        return std::ranges::any_of(tables, [&](const Table& t) { return t.name == name; });
    }
};

// One row of `sqlite_schema`, names in lower case; no sql for the index
// SQLite makes for a table's own constraint.
struct Row {
    std::string type;
    std::string name;
    std::string table;
    std::optional<std::string> sql;
};

// What `read` makes of one row.
template <typename Read>
using RowOf = typename std::invoke_result_t<Read, const Statement&>::value_type;

// Every row `statement` gives, each made by `read` from the statement at
// that row; the first error of a step or a read stops it.
template <typename Read>
std::expected<std::vector<RowOf<Read>>, Error> rows_read(Statement& statement, Read read) {
    std::vector<RowOf<Read>> out;
    for (;;) {
        auto row = statement.step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return out;
        }
        auto value = read(statement);
        if (!value) {
            return std::unexpected(value.error());
        }
        out.push_back(std::move(*value));
    }
}

// Every row of `sql`, read as `rows_read` reads them.
template <typename Read>
std::expected<std::vector<RowOf<Read>>, Error> query_rows(Connection& connection,
                                                          std::string_view sql, Read read) {
    auto query = connection.prepare(sql);
    if (!query) {
        return std::unexpected(query.error());
    }
    return rows_read(*query, read);
}

std::expected<std::vector<std::string>, Error> texts_of(Statement& statement) {
    return rows_read(statement, [](const Statement& row) { return row.text(0); });
}

std::expected<std::vector<std::string>, Error>
query_texts(Connection& connection, std::string_view sql, std::string_view value) {
    auto query = connection.prepare(sql);
    if (!query) {
        return std::unexpected(query.error());
    }
    if (auto bound = query->bind(1, value); !bound) {
        return std::unexpected(bound.error());
    }
    return texts_of(*query);
}

std::expected<std::vector<std::string>, Error> columns_of(Connection& connection,
                                                          std::string_view table) {
    return query_texts(connection,
                       "SELECT lower(name) FROM main.pragma_table_info(?1) ORDER BY cid", table);
}

// The unique keys of `table` as SQLite built them from the schema: its own
// constraints' indexes and those made by CREATE UNIQUE INDEX alike.
std::expected<std::vector<UniqueKey>, Error> unique_keys_of(Connection& connection,
                                                            std::string_view table) {
    // One row per key column, the columns of one index together; a column
    // of an expression has no name.
    auto query = connection.prepare(
        "SELECT l.name, l.partial, coalesce(lower(x.name), '') || ' ' || lower(x.coll), "
        "l.origin = 'c' FROM "
        "main.pragma_index_list(?1) AS l, main.pragma_index_xinfo(l.name) AS x WHERE "
        "l.\"unique\" AND x.key ORDER BY l.name, x.seqno");
    if (!query) {
        return std::unexpected(query.error());
    }
    if (auto bound = query->bind(1, table); !bound) {
        return std::unexpected(bound.error());
    }
    std::vector<UniqueKey> out;
    std::string current;
    for (;;) {
        auto row = query->step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            break;
        }
        auto index = query->text(0);
        auto partial = query->integer(1);
        auto column = query->text(2);
        auto created = query->integer(3);
        if (!index || !partial || !column || !created) {
            return std::unexpected(!index     ? index.error()
                                   : !partial ? partial.error()
                                   : !column  ? column.error()
                                              : created.error());
        }
        if (out.empty() || *index != current) {
            current = *index;
            out.push_back(UniqueKey{std::string(table), {}, *partial != 0, *index, *created != 0});
        }
        out.back().columns.push_back(std::move(*column));
    }
    // Compared by what they let in, whatever their names.
    std::ranges::sort(out, [](const UniqueKey& a, const UniqueKey& b) {
        return std::tie(a.columns, a.partial) < std::tie(b.columns, b.partial);
    });
    return out;
}

std::expected<std::vector<Row>, Error> rows_of(Connection& connection) {
    return query_rows(
        connection,
        "SELECT lower(type), lower(name), lower(tbl_name), sql FROM main.sqlite_schema ORDER BY "
        "rowid",
        [](const Statement& query) -> std::expected<Row, Error> {
            // A writable_schema editor may put any value in any column: one
            // that is not text is nothing SQLite itself writes there.
            auto type = query.text(0);
            auto name = query.text(1);
            auto table = query.text(2);
            if (!type || !name || !table || (!query.is_null(3) && !query.text(3))) {
                return std::unexpected(Error{SQLITE_NOTADB, "a row of its schema is not text"});
            }
            std::optional<std::string> sql;
            if (!query.is_null(3)) {
                sql = query.text(3).value_or(std::string{});
            }
            return Row{std::move(*type), std::move(*name), std::move(*table), std::move(sql)};
        });
}

// Every table SQLite loaded from the schema, in either schema the
// connection holds, with its kind ("table", "view", "virtual", "shadow"):
// what the rows made, whatever their own columns say.
struct Loaded {
    std::string schema;
    std::string name;
    std::string type;
};

std::expected<std::vector<Loaded>, Error> loaded_of(Connection& connection) {
    return query_rows(
        connection,
        "SELECT lower(schema), lower(name), lower(type) FROM pragma_table_list ORDER BY 1, 2",
        [](const Statement& query) -> std::expected<Loaded, Error> {
            auto schema = query.text(0);
            auto name = query.text(1);
            auto type = query.text(2);
            if (!schema || !name || !type) {
                return std::unexpected(!schema ? schema.error()
                                       : !name ? name.error()
                                               : type.error());
            }
            return Loaded{std::move(*schema), std::move(*name), std::move(*type)};
        });
}

// What a row makes, in the words of a refusal: "table", "unique index",
// "temp trigger", "virtual table"; its type when its sql makes nothing.
std::string made_by(const Row& row) {
    if (!row.sql) {
        return row.type;
    }
    auto words = clauses::leading_words(*row.sql);
    if (words.empty() || words.front() != "create" || words.size() < 2) {
        return row.type;
    }
    words.erase(words.begin());
    std::string out;
    for (const std::string& word : words) {
        out += out.empty() ? word : " " + word;
    }
    return out;
}

bool is_statistics(std::string_view name) {
    return name == "sqlite_stat1" || name == "sqlite_stat2" || name == "sqlite_stat3" ||
           name == "sqlite_stat4";
}

// SQLite's own tables, which it makes in any database of ours: the counter
// of AUTOINCREMENT and the statistics of ANALYZE.
bool is_sqlites_own(const Row& row) {
    return row.type == "table" && made_by(row) == "table" && row.name == row.table &&
           (row.name == "sqlite_sequence" || is_statistics(row.name));
}

// The index SQLite makes for a table's PRIMARY KEY or UNIQUE constraint:
// no sql, and a name of SQLite's making after its table's.
bool is_autoindex_of(const Row& row, std::string_view table) {
    return row.type == "index" && !row.sql && row.table == table &&
           row.name.starts_with(fmt::format("sqlite_autoindex_{}_", table));
}

// A trigger or a view, as its row and its sql both say: a row whose sql
// makes another kind of thing is neither.
bool is_trigger(const Row& row) {
    const std::string made = made_by(row);
    return row.type == "trigger" && (made == "trigger" || made == "temp trigger");
}

bool is_view(const Row& row) {
    return row.type == "view" && made_by(row) == "view";
}

// The tables, indexes and unique keys of each version of `own`, from
// version 0 (none) to the last, read from the database its steps make in
// memory.
std::expected<std::vector<Shape>, Error> shapes_of(const Schema& own) {
    auto memory = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    if (!memory) {
        return std::unexpected(memory.error());
    }
    std::vector<Shape> shapes(1);
    for (const Migration& step : own.steps) {
        if (auto done = memory->execute(step.sql); !done) {
            return std::unexpected(done.error());
        }
        auto rows = rows_of(*memory);
        if (!rows) {
            return std::unexpected(rows.error());
        }
        Shape shape;
        for (const Row& row : *rows) {
            if (row.type == "table" && !row.name.starts_with("sqlite_")) {
                auto columns = columns_of(*memory, row.name);
                if (!columns) {
                    return std::unexpected(columns.error());
                }
                auto keys = unique_keys_of(*memory, row.name);
                if (!keys) {
                    return std::unexpected(keys.error());
                }
                auto rules = clauses::rules_of(*memory, row.name);
                if (!rules) {
                    return std::unexpected(rules.error());
                }
                shape.tables.push_back(Table{row.name, std::move(*columns)});
                shape.unique.insert(shape.unique.end(), keys->begin(), keys->end());
                shape.rules.push_back(std::move(*rules));
            } else if (row.type == "index" && row.sql) {
                shape.indexes.push_back(row.name);
            }
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

std::expected<std::int64_t, Error> user_version_of(Connection& connection) {
    auto query = connection.prepare("PRAGMA main.user_version");
    if (!query) {
        return std::unexpected(query.error());
    }
    auto row = query->step();
    if (!row) {
        return std::unexpected(row.error());
    }
    return *row ? query->integer(0) : std::int64_t{0};
}

// Why a database of ours to read is not ours to write: the first trigger
// (any runs inside a write), then, table by table, a unique key our steps
// do not make (it would make our writes drop or replace rows; one of ours
// missing changes no row, as the game's own stores may declare fewer) and
// the clauses `clauses::acting` finds; none when nothing acts.
std::expected<std::optional<std::string>, Error>
acting_in_write(Connection& connection, const Shape& want, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        if (is_trigger(row)) {
            return fmt::format("it holds the {} `{}`, which would run inside this write; drop it",
                               made_by(row), terminal_text(row.name));
        }
    }
    for (const Table& table : want.tables) {
        auto keys = unique_keys_of(connection, table.name);
        if (!keys) {
            return std::unexpected(keys.error());
        }
        for (const UniqueKey& key : *keys) {
            const bool known = std::ranges::any_of(
                want.unique, [&](const UniqueKey& k) { return k.same_rows(key); });
            if (known) {
                continue;
            }
            const std::string_view effect = "which would make this write drop or replace rows";
            if (key.created) {
                return fmt::format("it holds the unique index `{}`, {}; drop it",
                                   terminal_text(key.index), effect);
            }
            std::vector<std::string> columns;
            for (const std::string& column : key.columns) {
                columns.push_back(column.substr(0, column.rfind(' ')));
            }
            return fmt::format("its table `{}` has a unique key on ({}) that is not ours, {}; "
                               "remove it",
                               terminal_text(table.name),
                               terminal_text(fmt::format("{}", fmt::join(columns, ", "))), effect);
        }
        auto theirs = clauses::rules_of(connection, table.name);
        if (!theirs) {
            return std::unexpected(theirs.error());
        }
        const auto mine = std::ranges::find(want.rules, table.name, &clauses::Rules::table);
        if (mine != want.rules.end()) {
            if (auto why = clauses::acting(*theirs, *mine)) {
                return why;
            }
        }
    }
    return std::optional<std::string>();
}

// The look itself, inside the caller's transaction.
std::expected<Found, Error> look(Connection& connection, const Schema& own,
                                 const std::vector<Shape>& shapes, Use use) {
    const auto refused = [&](const std::string& why) {
        return std::unexpected(Error{SQLITE_NOTADB, fmt::format("not {}: {}", own.called, why)});
    };
    const auto unwritable = [](std::string why) {
        return std::unexpected(Error{SQLITE_READONLY, std::move(why)});
    };
    auto version = user_version_of(connection);
    if (!version) {
        return std::unexpected(version.error());
    }
    auto rows = rows_of(connection);
    if (!rows) {
        return std::unexpected(rows.error());
    }
    if (rows->empty() && *version == 0) {
        return Found::Nothing;
    }
    if (*version < 0) {
        return refused(fmt::format("its schema version is {}", *version));
    }
    const std::size_t last = shapes.size() - 1;
    const bool newer = static_cast<std::uint64_t>(*version) > last;
    const Shape& want = shapes[newer ? last : static_cast<std::size_t>(*version)];
    // A newer build's file may hold tables of its own, and indexes on them;
    // an older or this build's holds no other table. A view, a trigger or an
    // index of the user's changes no row a read sees.
    const auto ours = [&](std::string_view table) {
        return want.has_table(table) || (newer && std::ranges::any_of(*rows, [&](const Row& r) {
                                             return r.type == "table" && r.name == table &&
                                                    made_by(r) == "table" &&
                                                    !r.name.starts_with("sqlite_");
                                         }));
    };
    const auto table_allowed = [&](const Row& row) {
        return is_sqlites_own(row) ||
               (row.type == "table" && made_by(row) == "table" && row.name == row.table &&
                !row.name.starts_with("sqlite_") && ours(row.name));
    };
    const auto index_allowed = [&](const Row& row) {
        if (row.type != "index" || !ours(row.table)) {
            return false;
        }
        const std::string made = made_by(row);
        return is_autoindex_of(row, row.table) || made == "index" || made == "unique index";
    };
    // A view or a trigger of the user's beside our tables; in a file of none
    // of ours, it is another program's.
    const auto user_object = [&](const Row& row) {
        return !want.tables.empty() && (is_trigger(row) || is_view(row));
    };
    // Tables first: the refusal names what holds the data.
    for (const bool tables : {true, false}) {
        for (const Row& row : *rows) {
            if ((row.type == "table") != tables) {
                continue;
            }
            if (!(tables ? table_allowed(row) : index_allowed(row) || user_object(row))) {
                return refused(fmt::format("it holds the {} `{}`", made_by(row), row.name));
            }
        }
    }
    // Whatever the rows say, what SQLite built from them: a table under
    // another row's name, a temporary one.
    auto loaded = loaded_of(connection);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    for (const Loaded& object : *loaded) {
        const bool expected =
            (object.type == "view" && object.schema == "main" && !want.tables.empty()) ||
            (object.type == "table" &&
             (object.schema == "main"
                  ? object.name == "sqlite_schema" || object.name == "sqlite_sequence" ||
                        is_statistics(object.name) ||
                        (!object.name.starts_with("sqlite_") && ours(object.name) &&
                         std::ranges::any_of(*rows,
                                             [&](const Row& r) {
                                                 return r.type == "table" && r.name == object.name;
                                             }))
                  : object.schema == "temp" && object.name == "sqlite_temp_schema"));
        if (!expected) {
            return refused(fmt::format("it holds the {} `{}`",
                                       object.type == "virtual" ? "virtual table" : object.type,
                                       object.name));
        }
    }
    if (*version == 0 && want.tables.empty()) {
        // SQLite's own tables alone hold no one's data.
        return Found::Nothing;
    }
    for (const Table& table : want.tables) {
        if (!std::ranges::any_of(
                *rows, [&](const Row& r) { return r.type == "table" && r.name == table.name; })) {
            return refused(fmt::format("it has no table `{}`", table.name));
        }
        auto columns = columns_of(connection, table.name);
        if (!columns) {
            return std::unexpected(columns.error());
        }
        // A column more is no other program's data: the game, or the user,
        // may have added one to a store of ours, which stays theirs to use.
        const bool fits = std::ranges::all_of(table.columns, [&](const std::string& c) {
            return std::ranges::find(*columns, c) != columns->end();
        });
        if (!fits) {
            return refused(fmt::format("its table `{}` has other columns", table.name));
        }
    }
    if (use == Use::Read) {
        return Found::Own;
    }
    // Ours to read; to write, nothing in it may act inside our writes that
    // our own steps do not make act there.
    auto why = acting_in_write(connection, want, *rows);
    if (!why) {
        return std::unexpected(std::move(why.error()));
    }
    if (*why) {
        return unwritable(std::move(**why));
    }
    return Found::Own;
}

} // namespace

bool is_not_ours_to_write(const Error& error) {
    return error.code == SQLITE_READONLY;
}

std::expected<Found, Error> recognise(Connection& connection, const Schema& own, Use use) {
    auto shapes = shapes_of(own);
    if (!shapes) {
        return std::unexpected(shapes.error());
    }
    // The version and every row of the schema from one snapshot: a store
    // made between two reads would be taken for a version 0 holding tables.
    const bool outermost = connection.is_autocommit();
    if (outermost) {
        if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) {
            return std::unexpected(begun.error());
        }
    }
    auto found = look(connection, own, *shapes, use);
    if (outermost && !connection.is_autocommit()) {
        // Only read: nothing to keep, and the look's own result stands.
        (void)connection.execute("ROLLBACK");
    }
    return found;
}

} // namespace tavelark::core::sqlite
