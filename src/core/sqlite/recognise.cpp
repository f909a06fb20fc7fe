#include "core/sqlite/recognise.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavelark::core::sqlite {

namespace {

// A table and its columns, in lower case, in the order they were made.
struct Table {
    std::string name;
    std::vector<std::string> columns;
};

std::expected<std::vector<std::string>, Error> texts_of(Statement& statement) {
    std::vector<std::string> out;
    for (;;) {
        auto row = statement.step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return out;
        }
        auto text = statement.text(0);
        if (!text) {
            return std::unexpected(text.error());
        }
        out.push_back(std::move(*text));
    }
}

std::expected<std::vector<std::string>, Error> columns_of(Connection& connection,
                                                          std::string_view table) {
    auto query =
        connection.prepare("SELECT lower(name) FROM main.pragma_table_info(?1) ORDER BY cid");
    if (!query) {
        return std::unexpected(query.error());
    }
    if (auto bound = query->bind(1, table); !bound) {
        return std::unexpected(bound.error());
    }
    return texts_of(*query);
}

// The tables of each version of `own`, from version 0 (none) to the last,
// read from the database its steps make in memory.
std::expected<std::vector<std::vector<Table>>, Error> shapes_of(const Schema& own) {
    auto memory = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    if (!memory) {
        return std::unexpected(memory.error());
    }
    std::vector<std::vector<Table>> shapes(1);
    for (const Migration& step : own.steps) {
        if (auto done = memory->execute(step.sql); !done) {
            return std::unexpected(done.error());
        }
        auto names = memory->prepare("SELECT lower(name) FROM sqlite_schema WHERE type = 'table' "
                                     "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
        if (!names) {
            return std::unexpected(names.error());
        }
        auto tables = texts_of(*names);
        if (!tables) {
            return std::unexpected(tables.error());
        }
        std::vector<Table> shape;
        for (std::string& name : *tables) {
            auto columns = columns_of(*memory, name);
            if (!columns) {
                return std::unexpected(columns.error());
            }
            shape.push_back(Table{std::move(name), std::move(*columns)});
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

// One thing a database's schema holds: its type, its name and its table.
struct Object {
    std::string type;
    std::string name;
    std::string table;
};

std::expected<std::vector<Object>, Error> objects_of(Connection& connection) {
    auto query = connection.prepare("SELECT type, name, lower(tbl_name) FROM main.sqlite_schema "
                                    "WHERE tbl_name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY "
                                    "type <> 'table', name");
    if (!query) {
        return std::unexpected(query.error());
    }
    std::vector<Object> out;
    for (;;) {
        auto row = query->step();
        if (!row) {
            return std::unexpected(row.error());
        }
        if (!*row) {
            return out;
        }
        auto type = query->text(0);
        auto name = query->text(1);
        auto table = query->text(2);
        if (!type || !name || !table) {
            return std::unexpected(!type ? type.error() : !name ? name.error() : table.error());
        }
        out.push_back(Object{std::move(*type), std::move(*name), std::move(*table)});
    }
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

} // namespace

std::expected<Found, Error> recognise(Connection& connection, const Schema& own) {
    auto shapes = shapes_of(own);
    if (!shapes) {
        return std::unexpected(shapes.error());
    }
    auto version = user_version_of(connection);
    if (!version) {
        return std::unexpected(version.error());
    }
    auto objects = objects_of(connection);
    if (!objects) {
        return std::unexpected(objects.error());
    }
    const auto refused = [&](const std::string& why) {
        return std::unexpected(Error{SQLITE_NOTADB, fmt::format("not {}: {}", own.called, why)});
    };
    if (objects->empty() && *version == 0) {
        return Found::Nothing;
    }
    if (*version < 0) {
        return refused(fmt::format("its schema version is {}", *version));
    }
    const std::size_t last = own.steps.size();
    const bool newer = static_cast<std::uint64_t>(*version) > last;
    const std::vector<Table>& want = (*shapes)[newer ? last : static_cast<std::size_t>(*version)];
    const auto wanted = [&](std::string_view table) {
        return std::ranges::any_of(want, [&](const Table& t) { return t.name == table; });
    };
    // A newer build's file may hold tables of its own; an older or this
    // build's holds nothing but what its steps made.
    if (!newer) {
        for (const Object& object : *objects) {
            if (!wanted(object.table)) {
                return refused(fmt::format("it holds the {} `{}`", object.type, object.name));
            }
        }
    }
    for (const Table& table : want) {
        const bool present = std::ranges::any_of(
            *objects, [&](const Object& o) { return o.type == "table" && o.table == table.name; });
        if (!present) {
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
    return Found::Own;
}

} // namespace tavelark::core::sqlite
