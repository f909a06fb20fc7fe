/*
 * Brings the sessions of another telemetry file into this store and makes the copies that stores
 * exchange. `snapshot` writes a copy out; `check_copy`, `list_copy` and `refused` examine one that
 * came in; `plan` compares two lists of summaries, and `apply` carries the resulting takes out in
 * one unit. Sessions are matched by uid, because a session id belongs to its own file and a copied
 * session is given a new one. The listing, the screen and the copying must agree on which session
 * stands for a uid: the first by session id.
 */
#include "telemetry/merge.hpp"

#include "core/sqlite/recognise.hpp"
#include "core/text.hpp"
#include "telemetry/schema.hpp"
#include "telemetry/sql.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <unistd.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

namespace tavelark::telemetry::merge {

namespace {

using sql::failed;
using sql::prepare;
using sql::run;
using sql::value_of;

// The first column of the first row as an integer, or none without a row.
std::expected<std::optional<std::int64_t>, Error>
first_integer(sql::Statement& statement, std::initializer_list<sql::Value> values) {
    // Starts as a success holding no integer, which is what remains when the query gives no row;
    // the other outcomes overwrite it.
    std::expected<std::optional<std::int64_t>, Error> out;
    if (auto bound = sql::bind(statement, values); !bound) {
        out = std::unexpected(std::move(bound.error()));
    } else if (auto row = statement.step(); !row) {
        out = failed(std::move(row.error()));
    } else if (*row) {
        if (auto value = sql::integer<std::int64_t>(statement, 0); value) {
            out = std::optional(*value);
        } else {
            out = std::unexpected(std::move(value.error()));
        }
    }
    // Reset on every path, errors included, so that the same statement can be bound again for the
    // next take and holds no read open meanwhile.
    statement.reset();
    return out;
}

// Counts arrive from the database signed. A negative one becomes 0 instead of wrapping to a huge
// number: -1 gives 0, not 2^64 − 1.
std::uint64_t not_negative(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A column name of this store as an SQL identifier.
std::string identifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        // A quote inside the name is doubled, so that it cannot end the identifier early: a"b
        // becomes "a""b".
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

// Quoted names in the order given, joined by commas. One list serves both halves of an INSERT with
// SELECT, so each value lands in the column it came from; no names give an empty string.
std::string column_list(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) {
            out += ", ";
        }
        out += identifier(name);
    }
    return out;
}

// The schema's columns of `table`, other than `session_id` unless `with_id`:
// a column of the user's in either store is theirs, and stays where it is.
std::expected<std::string, Error> copied_columns(std::string_view table, bool with_id = false) {
    auto names = schema::columns(table);
    if (!names) {
        return failed(std::move(names.error()));
    }
    if (!with_id) {
        // Left out so that the database gives a copied session a fresh id, and so that events and
        // notes can be written under that id instead of the one they had.
        std::erase(*names, "session_id");
    }
    return column_list(*names);
}

// Runs `remap_sql` of `pairs` with `suffix`; returns the rows changed.
std::expected<std::uint64_t, Error> run_remap(sql::Connection& connection,
                                              const std::map<std::uint64_t, std::uint64_t>& pairs,
                                              std::string_view suffix) {
    // `pairs` must not be empty: a CASE without a WHEN is no valid SQL, so the callers test for an
    // empty map first.
    auto statement = prepare(connection, remap_sql(pairs.size(), suffix));
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // Parameters count from 1 and each pair takes two: the first pair fills ?1 and ?2, the second
    // ?3 and ?4, the numbering `remap_sql` writes.
    int index = 1;
    for (const auto& [from, to] : pairs) {
        // Player ids are stored as signed 64-bit integers; an id above that
        // range is stored wrapped, and so is bound.
        if (auto bound = sql::bind(*statement, {value_of(from), value_of(to)}, index); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        index += 2;
    }
    if (auto ran = statement->run(); !ran) {
        return failed(std::move(ran.error()));
    }
    return connection.changes();
}

// Sets the player id of each assignment's session; returns the rows
// whose id changed.
std::expected<std::uint64_t, Error> set_players(sql::Connection& connection,
                                                std::span<const Assignment> assignments) {
    if (assignments.empty()) {
        return 0;
    }
    // `IS NOT` treats NULL as a value, so a session without a player gets its id too, while a row
    // that already has the wanted id is neither written nor counted.
    auto statement = prepare(connection, "UPDATE main.gameplay_session SET player_id = ?2 "
                                         "WHERE session_id = ?1 AND player_id IS NOT ?2");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::uint64_t changed = 0;
    for (const Assignment& a : assignments) {
        if (auto ran = run(*statement, {a.session_id, a.player_id}); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
        // The connection's count covers the latest statement only, so it is added up after each
        // run.
        changed += connection.changes();
    }
    return changed;
}

// What this device's reader accepts (src/telemetry/store.cpp), column by
// column, as SQL conditions on one row.
constexpr std::string_view u8_range = "BETWEEN 0 AND 255";
// 4294967295 is 2^32 − 1, the largest value of an unsigned 32-bit field.
constexpr std::string_view u32_range = "BETWEEN 0 AND 4294967295";

// Both tests are needed, because an SQLite column can hold a value of another type than the one
// declared, and the range alone would pass a real such as 1.5. For `flags` and `u8_range` this
// gives (typeof(flags) = 'integer' AND flags BETWEEN 0 AND 255).
std::string integer_in(std::string_view column, std::string_view range) {
    return fmt::format("(typeof({0}) = 'integer' AND {0} {1})", column, range);
}
// For NULL, typeof answers 'null' and `integer_in` is false, so a column that may be empty needs
// the separate test in front.
std::string integer_in_or_null(std::string_view column, std::string_view range) {
    return fmt::format("({0} IS NULL OR {1})", column, integer_in(column, range));
}
// `types` is a ready list of quoted names, such as 'text', 'null'. typeof answers with a text even
// for NULL, so the condition is true or false and never unknown; the queries that put NOT before
// these conditions depend on that.
std::string of_type(std::string_view column, std::string_view types) {
    return fmt::format("typeof({}) IN ({})", column, types);
}

// One condition on a whole session row: the parts are joined by AND, so a single value outside its
// type or range refuses the session. A column that may be empty must say so, by 'null' in its list
// or through `integer_in_or_null`. A column the reader starts to need has to be added here as
// well.
std::string session_accepted() {
    std::vector<std::string> parts = {of_type("session_id", "'integer'")};
    for (const auto* c : {"uid", "title", "artist", "chart_hash", "game_version"}) {
        parts.push_back(of_type(c, "'text'"));
    }
    for (const auto* c : {"genre", "chart_file", "generator_version", "song_id"}) {
        parts.push_back(of_type(c, "'text', 'null'"));
    }
    parts.push_back(of_type("started_ms", "'integer'"));
    for (const auto* c : {"ended_ms", "player_id"}) {
        parts.push_back(of_type(c, "'integer', 'null'"));
    }
    for (const auto* c : {"difficulty", "player_slot"}) {
        parts.push_back(integer_in(c, u8_range));
    }
    for (const auto* c :
         {"chart_format", "scoring_version", "telemetry_schema", "notes_total", "dropped_events"}) {
        parts.push_back(integer_in(c, u32_range));
    }
    for (const auto* c : {"analysis_version", "vocal_version"}) {
        parts.push_back(integer_in_or_null(c, u32_range));
    }
    for (const auto* c : {"detail", "input_device", "completion", "tap_mode", "no_fail", "practice",
                          "autopilot", "telemetry_complete"}) {
        parts.push_back(of_type(c, "'integer'"));
    }
    // Whole numbers are accepted beside reals: a column declared without a type keeps 5 as an
    // integer, and that is still a usable offset.
    for (const auto* c : {"input_offset_ms", "video_offset_ms", "mic_offset_ms"}) {
        parts.push_back(of_type(c, "'real', 'integer', 'null'"));
    }
    return fmt::format("({})", fmt::join(parts, " AND "));
}

// `song_time_us` and `value` may be any 64-bit integer, so their type is test enough; the narrower
// columns need a range too. An event with `rating` 256 fails here although its type is right, and
// one with `rating` NULL passes.
std::string event_accepted() {
    const std::array parts = {
        integer_in("sequence", u32_range),
        of_type("song_time_us", "'integer', 'null'"),
        of_type("value", "'integer', 'null'"),
        integer_in("event_type", u8_range),
        integer_in_or_null("note_index", u32_range),
        integer_in_or_null("action", u8_range),
        integer_in_or_null("rating", u8_range),
        integer_in_or_null("delta_us", "BETWEEN -2147483648 AND 2147483647"),
        integer_in("flags", "BETWEEN 0 AND 65535"),
    };
    return fmt::format("({})", fmt::join(parts, " AND "));
}

// A cheaper test that holds only where `event_accepted` holds: one call of
// integers_within for the row where `event_accepted` calls typeof for each
// value, which costs more than the rest of the screen of a row together. A
// number compares with a number as a number whatever the column's declared
// type, so the ranges are the ones `event_accepted` applies. Rows it does
// not pass go to the full test.
std::string event_passed() {
    // Each column is followed by its lowest and highest value. The three columns that may not be
    // NULL are tested apart, in front. The two 64-bit columns are given the whole signed range,
    // which shuts out no integer. A bound changed here must be changed in `event_accepted` too, or
    // this test could pass a row the full one refuses.
    return "(sequence IS NOT NULL AND event_type IS NOT NULL AND flags IS NOT NULL AND "
           "integers_within(sequence, 0, 4294967295, "
           "song_time_us, -9223372036854775808, 9223372036854775807, "
           "value, -9223372036854775808, 9223372036854775807, "
           "event_type, 0, 255, note_index, 0, 4294967295, action, 0, 255, rating, 0, 255, "
           "delta_us, -2147483648, 2147483647, flags, 0, 65535))";
}

// `refusing_query` negates this condition for each note. A note whose `kind` is NULL has the type
// 'null', which makes the condition plainly false and its negation true, so the session is
// refused.
std::string note_accepted() {
    const std::array parts = {
        of_type("written_ms", "'integer'"),
        of_type("kind", "'integer'"),
        of_type("value", "'integer', 'null'"),
        of_type("text", "'text', 'null'"),
    };
    return fmt::format("({})", fmt::join(parts, " AND "));
}

// A note-context row as this device writes it: the chart hash a text, the
// difficulty and the six analysis values bytes, the note index a count.
std::string context_accepted() {
    // `apply` uses this to pick rows, so a context outside it is left behind by itself and the
    // merge goes on, where a bad event or note refuses its whole session. 9223372036854775807 is
    // 2^63 − 1, so among integers only a negative note index fails.
    std::vector<std::string> parts = {
        of_type("chart_hash", "'text'"),
        integer_in("note_index", "BETWEEN 0 AND 9223372036854775807")};
    for (const auto* c :
         {"difficulty", "onset", "energy", "brightness", "bar_phase", "repeat_id", "flags"}) {
        parts.push_back(integer_in(c, u8_range));
    }
    return fmt::format("({})", fmt::join(parts, " AND "));
}

// Every session of the other file by session id: its id, uid, whether it
// ended, its events, and whether `apply` would copy it for its uid. Its rows
// are found as `apply` finds them, by the session's own id and uid as bound
// values (a unary "+" takes away the column's affinity, as binding does), so
// that a file declaring its tables otherwise (an untyped or text session id,
// two sessions under one id, uids compared without regard to case) shows no
// session under another's rows.
constexpr std::string_view listing_query =
    "SELECT s.session_id, s.uid, s.ended_ms IS NOT NULL, "
    "(SELECT COUNT(*) FROM gameplay_event e WHERE e.session_id = +s.session_id), "
    "typeof(s.session_id) = 'integer' "
    "AND (SELECT COUNT(*) FROM gameplay_session t WHERE t.session_id = +s.session_id) = 1 "
    "AND (SELECT t.session_id FROM gameplay_session t WHERE t.uid = +s.uid "
    "ORDER BY t.session_id LIMIT 1) = +s.session_id "
    "FROM gameplay_session s ORDER BY s.session_id";

// The ids of `ids` whose session is missing or has a row this device does
// not read. The ids are written into the statement as numbers of a common
// table, which no table of the file can hide (a table named `json_each`
// hides that function); the rows are found by the id without affinity, as in
// the listing. The unqualified names of each condition are those of its own
// table.
std::string refusing_query(std::span<const std::int64_t> ids) {
    // SQL has no empty VALUES list, so no ids become a SELECT that yields no row. Ids 3 and 7
    // become VALUES (3),(7).
    const std::string asked = ids.empty() ? std::string("SELECT NULL WHERE 0")
                                          : fmt::format("VALUES ({})", fmt::join(ids, "),("));
    // Works by negation: an id comes back unless a session exists under it that passes its test,
    // has no event failing both event tests, repeats no event sequence and has no note failing its
    // test. Sequences 0, 1, 1 count 3 rows against 2 distinct values, so that session is refused;
    // a session without events compares 0 with 0 and passes. An id with no session finds nothing
    // and is returned as well.
    return fmt::format(
        "WITH asked(value) AS ({}) "
        "SELECT k.value FROM asked k WHERE NOT EXISTS ("
        "SELECT 1 FROM gameplay_session s WHERE s.session_id = +k.value AND {} "
        "AND NOT EXISTS (SELECT 1 FROM gameplay_event e WHERE e.session_id = +s.session_id "
        "AND NOT {} AND NOT {}) "
        "AND (SELECT COUNT(*) = COUNT(DISTINCT e.sequence) FROM gameplay_event e "
        "WHERE e.session_id = +s.session_id) "
        "AND NOT EXISTS (SELECT 1 FROM session_note n WHERE n.session_id = +s.session_id "
        "AND NOT {}))",
        asked, session_accepted(), event_passed(), event_accepted(), note_accepted());
}

// Pairs compare by the first member, then by the second, so an ended session outranks an
// unfinished one whatever their event counts: (true, 10) is above (false, 500), and (true, 12)
// above (true, 10).
std::pair<bool, std::uint64_t> version_of(const Summary& summary) {
    return {summary.complete, summary.events};
}

} // namespace

// Takes, in the order of `remote`, each session that is unknown here or held here in a lower
// version. A tie takes nothing, so two equal copies leave each other alone.
std::vector<Take> plan(const std::vector<Summary>& local, const std::vector<Summary>& remote) {
    // The map points into `local`, which has to stay as it is until the loop is done. Of a uid
    // listed twice, the later entry counts.
    std::map<std::string, const Summary*> here;
    for (const Summary& summary : local) {
        here.insert_or_assign(summary.uid, &summary);
    }
    std::vector<Take> takes;
    for (const Summary& summary : remote) {
        const auto it = here.find(summary.uid);
        if (it == here.end()) {
            takes.push_back({summary.uid, false});
        } else if (version_of(summary) > version_of(*it->second)) {
            // A take with `replace` set makes `apply` delete the local session before copying the
            // other one; the events of the two are not joined.
            takes.push_back({summary.uid, true});
        }
    }
    return takes;
}

// One summary per session, by session id. A value that does not convert ends the read with an
// error, where `list_copy` merely counts a uid that is not text and goes on.
std::expected<std::vector<Summary>, Error> summaries(Store& store) {
    auto statement =
        prepare(store.connection(), "SELECT s.uid, s.ended_ms IS NOT NULL, (SELECT COUNT(*) FROM "
                                    "gameplay_event e WHERE e.session_id = s.session_id) FROM "
                                    "gameplay_session s ORDER BY s.session_id");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<Summary> out;
    auto read = sql::for_each_row(*statement, [&](const sql::Statement& row) {
        sql::Columns c(row);
        auto uid = c.text(0);
        const auto complete = c.integer<std::int64_t>(1);
        const auto events = c.integer<std::int64_t>(2);
        // The reads above report no error by themselves; `status` answers for all of them, so it
        // is asked before any value is used.
        auto fits = c.status();
        if (fits) {
            out.push_back({std::move(uid), complete != 0, not_negative(events)});
        }
        return fits;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

namespace {

// Holds the file just written against the schema the store knows as its own. The connection is
// told to distrust the file before `recognise` looks at it. The store is local to this function,
// so it is closed again before `snapshot` may delete the file.
std::expected<void, Error> copy_is_ours(const std::filesystem::path& copy) {
    auto store = Store::open_readonly(copy);
    if (!store) {
        return std::unexpected(std::move(store.error()));
    }
    if (auto distrusted = store->connection().distrust(); !distrusted) {
        return failed(std::move(distrusted.error()));
    }
    if (auto found = core::sqlite::recognise(store->connection(), schema::own); !found) {
        return failed(std::move(found.error()));
    }
    return {};
}

} // namespace

// VACUUM INTO writes the whole database as one consistent state, recent changes still in a
// write-ahead log included, and does not alter the source, so a read-only store is enough.
std::expected<void, Error> snapshot(const std::filesystem::path& source,
                                    const std::filesystem::path& destination) {
    auto store = Store::open_readonly(source);
    if (!store) {
        return std::unexpected(std::move(store.error()));
    }
    auto statement = prepare(store->connection(), "VACUUM INTO ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    const std::string name = core::display(destination);
    // SQLite refuses a destination that already has content. That failure returns here, ahead of
    // the deletion below, so a file that was there before is kept.
    if (auto copied = run(*statement, {std::string_view(name)}); !copied) {
        return copied;
    }
    // The copy is what goes out: it is of the store's shape, by the rule
    // every store is held to, or it is no copy at all.
    auto checked = copy_is_ours(destination);
    // A copy that fails the check is deleted before the error goes back, so nobody can send it on.
    // The results of the deletion are ignored: the check's own error is the one reported.
    if (!checked) {
        for (const auto& file : core::sqlite::database_files(destination)) {
            ::unlink(file.c_str());
        }
    }
    return checked;
}

std::expected<std::vector<std::string>, Error> columns(Store& store, std::string_view table) {
    auto statement = prepare(store.connection(), fmt::format("PRAGMA table_info({})", table));
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<std::string> out;
    auto read = sql::for_each_row(*statement, [&](const sql::Statement& row) {
        sql::Columns c(row);
        // Column 1 of `table_info` is the name; column 0 is only its position.
        auto name = c.text(1);
        auto fits = c.status();
        if (fits) {
            out.push_back(std::move(name));
        }
        return fits;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

// SQLite answers UTF-8, UTF-16le or UTF-16be, the same spellings that `recode` compares its
// `text_encoding` with.
std::expected<std::string, Error> encoding(Store& store) {
    auto statement = prepare(store.connection(), "PRAGMA encoding");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto row = sql::single_row(*statement); !row) {
        return std::unexpected(std::move(row.error()));
    }
    auto text = statement->text(0);
    if (!text) {
        return failed(std::move(text.error()));
    }
    return std::move(*text);
}

namespace {

// Every row of `table` of `from` written into the same table of `to`, each
// value bound as it is stored: its type and its bytes kept (a TEXT with a
// zero byte inside, which a literal of quote() would end there, and a BLOB
// alike), its text carried in the encoding of `to`.
std::expected<void, Error> copy_rows(sql::Connection& from, sql::Connection& to,
                                     std::string_view table, const std::vector<std::string>& names,
                                     std::string_view order) {
    // The same list goes into the SELECT and the INSERT, so result column k and parameter k + 1
    // belong to the same column.
    const std::string columns = column_list(names);
    std::string parameters;
    // Three names give ?1, ?2, ?3.
    for (std::size_t k = 1; k <= names.size(); ++k) {
        parameters += fmt::format("{}?{}", k == 1 ? "" : ", ", k);
    }
    // `order` is a complete clause or empty, and like `table` it is put into the text unquoted, so
    // both must come from the program.
    auto read = prepare(from, fmt::format("SELECT {} FROM main.{} {}", columns, table, order));
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    auto write = prepare(
        to, fmt::format("INSERT INTO main.{} ({}) VALUES ({})", table, columns, parameters));
    if (!write) {
        return std::unexpected(std::move(write.error()));
    }
    return sql::for_each_row(*read, [&](const sql::Statement& row) -> std::expected<void, Error> {
        std::expected<void, core::sqlite::Error> done;
        // Result columns count from 0, parameters from 1. The first failed bind ends the loop, and
        // the row is then not inserted at all.
        for (int k = 0; done && static_cast<std::size_t>(k) < names.size(); ++k) {
            done = write->bind_column(k + 1, row, k);
        }
        if (done) {
            done = write->run();
        }
        // Done before the outcome is looked at: a statement has to be reset before the next row
        // can be bound to it, and after a failure it should not stay active either.
        write->reset();
        if (!done) {
            return failed(std::move(done.error()));
        }
        return {};
    });
}

} // namespace

// Rebuilds the four tables of `source` in a new file with another text encoding. SQLite attaches a
// database only when its encoding is that of the main one, so a copy in a different encoding
// cannot be used by `apply` as it is. The new tables are declared by column names alone: without a
// type no value is converted on insertion, and without constraints a doubtful row arrives
// unchanged, for the screen to judge.
std::expected<void, Error> recode(const std::filesystem::path& source,
                                  const std::filesystem::path& destination,
                                  std::string_view text_encoding) {
    auto from = sql::Connection::open(source, SQLITE_OPEN_READONLY);
    if (!from) {
        return failed(std::move(from.error()));
    }
    if (auto distrusted = from->distrust(); !distrusted) {
        return failed(std::move(distrusted.error()));
    }
    // Read before the destination is opened, so a source whose version cannot be read leaves no
    // new file behind; it is written as the last step before the commit.
    auto version = schema::user_version(*from);
    if (!version) {
        return failed(std::move(version.error()));
    }
    // Run on the spot as a function of its own, so that every early return inside still reaches
    // the cleanup below, and the destination's connection is closed before its files are deleted.
    const auto done = [&]() -> std::expected<void, Error> {
        auto to = sql::Connection::open(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (!to) {
            return failed(std::move(to.error()));
        }
        const auto run_sql = [&](const std::string& text) -> std::expected<void, Error> {
            if (auto ran = to->execute(text); !ran) {
                return failed(std::move(ran.error()));
            }
            return {};
        };
        // The encoding is the file's first choice, before any page exists.
        const std::string name = text_encoding == "UTF-8"      ? "UTF-8"
                                 : text_encoding == "UTF-16le" ? "UTF-16le"
                                                               : "UTF-16be";
        // Must come before the first table: once a database has content, SQLite no longer changes
        // its encoding. The name is one of three fixed texts, so the caller's text never enters
        // the statement; anything but the first two spellings selects UTF-16be.
        if (auto set = run_sql(fmt::format("PRAGMA encoding = '{}'", name)); !set) {
            return set;
        }
        // One transaction covers tables, rows, indexes and version. A return before the COMMIT
        // closes the connection with the transaction open, which undoes it.
        if (auto begun = run_sql("BEGIN"); !begun) {
            return begun;
        }
        struct Table {
            std::string_view name;
            std::string_view order;
        };
        // The notes are read by rowid, so their new rowids rise in the same order as the old ones.
        for (const Table table :
             {Table{"gameplay_session", ""}, Table{"gameplay_event", ""},
              Table{"session_note", "ORDER BY rowid"}, Table{"note_context", ""}}) {
            auto names = schema::columns(table.name);
            if (!names) {
                return failed(std::move(names.error()));
            }
            if (auto made =
                    run_sql(fmt::format("CREATE TABLE {} ({})", table.name, column_list(*names)));
                !made) {
                return made;
            }
            if (auto copied = copy_rows(*from, *to, table.name, *names, table.order); !copied) {
                return copied;
            }
        }
        // Built after the rows are in, which is cheaper than keeping them up to date row by row.
        // They are plain indexes, not unique ones, so a file with the same id or uid twice is
        // still copied whole. They serve the searches by session id and uid in the listing, the
        // screen and `apply`.
        if (auto indexed = run_sql("CREATE INDEX work_session ON gameplay_session(session_id);"
                                   "CREATE INDEX work_uid ON gameplay_session(uid);"
                                   "CREATE INDEX work_event ON gameplay_event(session_id);"
                                   "CREATE INDEX work_note ON session_note(session_id);" +
                                   fmt::format("PRAGMA user_version = {}; COMMIT", *version));
            !indexed) {
            return indexed;
        }
        return {};
    }();
    if (!done) {
        for (const auto& file : core::sqlite::database_files(destination)) {
            ::unlink(file.c_str());
        }
    }
    return done;
}

// Old ids take the odd parameters and new ids the even ones: two pairs give CASE player_id WHEN ?1
// THEN ?2 WHEN ?3 THEN ?4 ELSE player_id END. All pairs go into one UPDATE because CASE sees the
// id a row had before it. With 1 to 2 and 2 to 1 the two players change places; one UPDATE per
// pair would give both the same id.
std::string remap_sql(std::size_t pairs, std::string_view suffix) {
    std::string text = "UPDATE main.gameplay_session SET player_id = CASE player_id";
    for (std::size_t k = 1; k <= pairs; ++k) {
        text += fmt::format(" WHEN ?{} THEN ?{}", 2 * k - 1, 2 * k);
    }
    text += " ELSE player_id END WHERE player_id IN (";
    for (std::size_t k = 1; k <= pairs; ++k) {
        if (k > 1) {
            text += ',';
        }
        // Names the old ids again by the parameters already used above, so each is bound once. The
        // list keeps rows of other players out of the UPDATE and so out of its count.
        text += fmt::format("?{}", 2 * k - 1);
    }
    text += ')';
    // Added directly after the closing bracket, so a suffix that narrows the WHERE must bring its
    // own leading space and AND.
    text += suffix;
    return text;
}

// Attaches the other file, changes this store inside one unit, then detaches. The sessions in
// `takes` are copied as they are: their rows are judged by `refused`, which has to happen before
// this call. Only the note contexts are tested on the way in.
std::expected<ApplyCounts, Error> apply(Store& store, const std::filesystem::path& remote,
                                        std::span<const Take> takes, const Remaps& remaps,
                                        std::span<const Assignment> local_sessions) {
    // The schema's columns: the copy names every one, so a copy lacking
    // one fails rather than loses it, and none other.
    auto session_columns = copied_columns("gameplay_session");
    if (!session_columns) {
        return std::unexpected(std::move(session_columns.error()));
    }
    auto event_columns = copied_columns("gameplay_event");
    if (!event_columns) {
        return std::unexpected(std::move(event_columns.error()));
    }
    auto note_columns = copied_columns("session_note");
    if (!note_columns) {
        return std::unexpected(std::move(note_columns.error()));
    }
    auto context_columns = copied_columns("note_context", true);
    if (!context_columns) {
        return std::unexpected(std::move(context_columns.error()));
    }

    sql::Connection& db = store.connection();
    // The attached file is read through this connection.
    if (auto distrusted = db.distrust(); !distrusted) {
        return failed(std::move(distrusted.error()));
    }
    {
        // The braces end this statement before the merge begins. The path is bound as a value, so
        // a quote in it needs no escaping.
        auto attach = prepare(db, "ATTACH DATABASE ?1 AS remote");
        if (!attach) {
            return std::unexpected(std::move(attach.error()));
        }
        const std::string name = core::display(remote);
        if (auto attached = run(*attach, {std::string_view(name)}); !attached) {
            return std::unexpected(std::move(attached.error()));
        }
    }

    // Filled in while the unit runs, but returned only when both the unit and the detaching have
    // succeeded; after a failure the numbers are dropped with it.
    ApplyCounts counts;
    // Every statement naming the attached file lives inside the unit, so
    // none is left to keep the file from being detached.
    auto merged = store.atomically([&]() -> std::expected<void, Error> {
        // Runs before any session is copied in. Later, this map would also catch arriving sessions
        // whose player happens to have the same number.
        if (!remaps.local_players.empty()) {
            auto changed = run_remap(db, remaps.local_players, "");
            if (!changed) {
                return std::unexpected(std::move(changed.error()));
            }
            counts.relabelled = *changed;
        }
        // Comes after the remap, so a session that has an assignment of its own ends up with the
        // assigned id, whatever the remap made of it.
        if (auto set = set_players(db, local_sessions); !set) {
            return std::unexpected(std::move(set.error()));
        }

        // Of a uid the other file holds twice, the first by session id: the
        // one its listing showed.
        auto find_remote = prepare(db, "SELECT session_id FROM remote.gameplay_session WHERE "
                                       "uid = ?1 ORDER BY session_id LIMIT 1");
        auto find_local =
            prepare(db, "SELECT session_id FROM main.gameplay_session WHERE uid = ?1");
        auto delete_events = prepare(db, "DELETE FROM main.gameplay_event WHERE session_id = ?1");
        auto delete_notes = prepare(db, "DELETE FROM main.session_note WHERE session_id = ?1");
        auto delete_session =
            prepare(db, "DELETE FROM main.gameplay_session WHERE session_id = ?1");
        auto copy_session =
            prepare(db, fmt::format("INSERT INTO main.gameplay_session ({0}) SELECT {0} FROM "
                                    "remote.gameplay_session WHERE session_id = ?1",
                                    *session_columns));
        // ?1 is the session's new id here and ?2 its id in the other file. The new id is selected
        // as a constant in front of the copied columns, so every event row changes owner as it is
        // inserted.
        auto copy_events =
            prepare(db, fmt::format("INSERT INTO main.gameplay_event (session_id, {0}) SELECT ?1, "
                                    "{0} FROM remote.gameplay_event WHERE session_id = ?2",
                                    *event_columns));
        auto copy_notes =
            prepare(db, fmt::format("INSERT INTO main.session_note (session_id, {0}) SELECT ?1, "
                                    "{0} FROM remote.session_note WHERE session_id = ?2",
                                    *note_columns));
        // Prepared once and used again for each take. All are checked before the first take
        // deletes or copies anything.
        for (auto* statement : {&find_remote, &find_local, &delete_events, &delete_notes,
                                &delete_session, &copy_session, &copy_events, &copy_notes}) {
            if (!*statement) {
                return std::unexpected(std::move(statement->error()));
            }
        }

        for (const Take& take : takes) {
            auto remote_id = first_integer(*find_remote, {std::string_view(take.uid)});
            if (!remote_id) {
                return std::unexpected(std::move(remote_id.error()));
            }
            // A uid the other file does not hold is passed over before anything local is deleted,
            // and adds to no count.
            if (!*remote_id) {
                continue;
            }
            const std::int64_t from = **remote_id;
            if (take.replace) {
                auto local_id = first_integer(*find_local, {std::string_view(take.uid)});
                if (!local_id) {
                    return std::unexpected(std::move(local_id.error()));
                }
                if (*local_id) {
                    // Events and notes go first, the session row last, so no row is left belonging
                    // to a session that is gone. The old row must be away before the insert below
                    // brings the same uid in again.
                    for (auto* statement : {&delete_events, &delete_notes, &delete_session}) {
                        if (auto deleted = run(**statement, {**local_id}); !deleted) {
                            return deleted;
                        }
                    }
                }
            }
            if (auto copied = run(*copy_session, {from}); !copied) {
                return copied;
            }
            // The id the new session row was given. It has to be fetched at once, because the
            // event and note inserts can move the connection's last rowid. If the session is 12 in
            // the other file and becomes 40 here, `from` is 12 and `to` is 40.
            const std::int64_t to = db.last_insert_rowid();
            if (auto copied = run(*copy_events, {to, from}); !copied) {
                return copied;
            }
            // Must be read before the notes are copied, since that insert replaces the
            // connection's count of changed rows.
            counts.events += db.changes();
            if (auto copied = run(*copy_notes, {to, from}); !copied) {
                return copied;
            }
            if (!remaps.remote_players.empty()) {
                // The suffix confines the remap to the session just copied. Without it, an id of
                // the other file would also be rewritten in local sessions, where the same number
                // may mean another player.
                auto changed =
                    run_remap(db, remaps.remote_players, fmt::format(" AND session_id = {}", to));
                if (!changed) {
                    return std::unexpected(std::move(changed.error()));
                }
            }
            // Counts by what the take asked for: a replacement that found no local session to
            // delete still adds to `replaced`.
            ++(take.replace ? counts.replaced : counts.inserted);
        }

        // Only rows this device reads: one value outside its column's type
        // would fail every later report over the chart.
        if (auto added =
                db.execute(fmt::format("INSERT OR IGNORE INTO main.note_context ({0}) SELECT {0} "
                                       "FROM remote.note_context WHERE {1}",
                                       *context_columns, context_accepted()));
            !added) {
            return failed(std::move(added.error()));
        }
        // OR IGNORE skips a row that would break a uniqueness rule of the table and keeps the one
        // already here; skipped rows are not part of this count.
        counts.contexts = db.changes();
        return {};
    });

    // Runs whether the unit succeeded or failed, so that the name `remote` is free for another
    // merge on this connection. An error in detaching is returned ahead of the unit's own.
    if (auto detached = db.execute("DETACH DATABASE remote"); !detached) {
        return failed(std::move(detached.error()));
    }
    if (!merged) {
        return std::unexpected(std::move(merged.error()));
    }
    return counts;
}

std::expected<std::uint64_t, Error>
relabel(Store& store, const std::map<std::uint64_t, std::uint64_t>& local_players) {
    // Answered before a unit is opened, as `remap_sql` makes no valid statement out of no pairs.
    if (local_players.empty()) {
        return 0;
    }
    std::uint64_t changed = 0;
    auto done = store.atomically([&]() -> std::expected<void, Error> {
        auto rows = run_remap(store.connection(), local_players, "");
        if (!rows) {
            return std::unexpected(std::move(rows.error()));
        }
        // Carried out of the unit by reference and returned only after the unit has succeeded, so
        // a caller is never given a count of changes that were undone.
        changed = *rows;
        return {};
    });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return changed;
}

// Resolves a player map into one entry per session. The list fixes which sessions are meant, so
// `assign` or `apply` can carry it out later without touching a session that has come to use the
// same player id since. With 7 to 9 in the map, session 3 of player 7 gives the entry 3, 9; a
// player not in the map gives none.
std::expected<std::vector<Assignment>, Error>
assignments(Store& store, const std::map<std::uint64_t, std::uint64_t>& local_players,
            const std::set<std::string>& skipped) {
    std::vector<Assignment> out;
    if (local_players.empty()) {
        return out;
    }
    auto statement = prepare(store.connection(), "SELECT session_id, uid, player_id FROM "
                                                 "main.gameplay_session WHERE player_id IS NOT "
                                                 "NULL ORDER BY session_id");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    auto read = sql::for_each_row(*statement, [&](const sql::Statement& row) {
        sql::Columns c(row);
        const auto id = c.integer<std::int64_t>(0);
        // The query leaves out sessions without a player, so a plain integer is expected. A stored
        // -1 stands for the id 18446744073709551615, and the cast below restores it for the
        // lookup.
        const auto player = c.integer<std::int64_t>(2);
        if (auto fits = c.status(); !fits) {
            return fits;
        }
        // Ids are compared as the remap binds them: wrapped to 64 bits.
        const auto found = local_players.find(static_cast<std::uint64_t>(player));
        if (found == local_players.end()) {
            return std::expected<void, Error>{};
        }
        // A uid that is not text names no session a take replaces.
        if (auto uid = row.text(1); uid && skipped.contains(*uid)) {
            return std::expected<void, Error>{};
        }
        // The new id is cast the other way, into the signed form in which the column stores it.
        out.push_back({id, static_cast<std::int64_t>(found->second)});
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

// Carries out a list made by `assignments`, all of it or nothing. A session that already has its
// id is not counted, so the same list run twice in a row returns 0 the second time.
std::expected<std::uint64_t, Error> assign(Store& store, std::span<const Assignment> assignments) {
    if (assignments.empty()) {
        return 0;
    }
    std::uint64_t changed = 0;
    auto done = store.atomically([&]() -> std::expected<void, Error> {
        auto set = set_players(store.connection(), assignments);
        if (!set) {
            return std::unexpected(std::move(set.error()));
        }
        changed = *set;
        return {};
    });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return changed;
}

std::string CopyError::message() const {
    switch (kind) {
    case Kind::NotATable:
        return fmt::format("`{}` is not a table", name);
    case Kind::Damaged:
    case Kind::Unreadable:
        return text;
    }
    // Reached only by a `kind` that has no case above.
    return {};
}

// Examines a file through a bare connection, without opening it as a `Store`: first that it opens,
// then what its table names stand for, then its structure. A table that is absent is no error
// here; only a name held by something other than a table is. The order puts the cheap look at the
// names before the walk through the whole file.
std::expected<void, CopyError> check_copy(const std::filesystem::path& path) {
    const auto unreadable = [](core::sqlite::Error e) {
        return std::unexpected(CopyError{CopyError::Kind::Unreadable, {}, std::move(e.text)});
    };
    auto connection = sql::Connection::open(path, SQLITE_OPEN_READONLY);
    if (!connection) {
        return unreadable(std::move(connection.error()));
    }
    if (auto distrusted = connection->distrust(); !distrusted) {
        return unreadable(std::move(distrusted.error()));
    }
    // SQLite matches table names without regard to ASCII letter case, so a
    // view named in capitals would stand in for the table as well.
    constexpr std::array<std::string_view, 4> tables = {"gameplay_session", "gameplay_event",
                                                        "session_note", "note_context"};
    // Keyed by the lower-case name, so a view called Gameplay_Event is found under gameplay_event
    // with the type view. The transparent comparison lets the lookup below use a string view
    // without building a string.
    std::map<std::string, std::string, std::less<>> kinds;
    {
        auto statement = prepare(*connection, "SELECT lower(name), type FROM sqlite_master");
        if (!statement) {
            return unreadable(std::move(statement.error().sqlite));
        }
        auto read = sql::for_each_row(*statement, [&](const sql::Statement& row) {
            auto name = row.text(0);
            auto type = row.text(1);
            // An entry whose name or type cannot be read as text is passed over, as it cannot be
            // matched with any of the four names.
            if (name && type) {
                kinds.emplace(std::move(*name), std::move(*type));
            }
            return std::expected<void, Error>{};
        });
        if (!read) {
            return unreadable(std::move(read.error().sqlite));
        }
    }
    for (const std::string_view table : tables) {
        if (const auto found = kinds.find(table);
            found != kinds.end() && found->second != "table") {
            return std::unexpected(CopyError{CopyError::Kind::NotATable, std::string(table), {}});
        }
    }
    // For a sound file this check answers with a single row, ok; otherwise its rows describe what
    // is wrong. The first row is therefore enough to decide.
    auto check = connection->prepare("PRAGMA quick_check");
    if (!check) {
        return unreadable(std::move(check.error()));
    }
    auto row = check->step();
    if (!row) {
        return unreadable(std::move(row.error()));
    }
    // Stays empty when there is no row or its text cannot be read, and an empty answer counts as
    // damage, because only ok passes.
    std::string answer;
    if (*row) {
        if (auto text = check->text(0)) {
            answer = std::move(*text);
        }
    }
    if (answer != "ok") {
        // Keeps the first line for the message. Without a line feed, `find` gives npos and
        // `substr` keeps the whole text.
        answer = answer.substr(0, answer.find('\n'));
        return std::unexpected(CopyError{CopyError::Kind::Damaged, {}, std::move(answer)});
    }
    return {};
}

// Turns the rows of `listing_query` into a `Listing`. A session whose uid is not text goes into
// `unnamed` and nowhere else; a count of the wrong type ends the listing with an error. Sessions
// that are not the first of their uid are still listed, with `is_first` false, so that callers can
// count them.
std::expected<Listing, Error> list_copy(Store& copy) {
    auto statement = prepare(copy.connection(), listing_query);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    Listing out;
    std::set<std::string, std::less<>> uids;
    auto read = sql::for_each_row(*statement, [&](const sql::Statement& row) {
        auto uid = row.text(1);
        if (!uid) {
            ++out.unnamed;
            return std::expected<void, Error>{};
        }
        sql::Columns c(row);
        const auto complete = c.integer<std::int64_t>(2);
        const auto events = c.integer<std::int64_t>(3);
        if (auto fits = c.status(); !fits) {
            return fits;
        }
        // Byte for byte as well as by the column's own comparison; a file
        // whose comparison answers NULL has no first session of that uid.
        const bool repeated = !uids.insert(*uid).second;
        // Read on its own and not through `c`: an answer that is no integer then makes this one
        // session not the first, where a failed `status` would end the whole listing.
        const auto first = row.integer(4);
        Listed listed{.session_id = 0,
                      .summary = {std::move(*uid), complete != 0, not_negative(events)},
                      .is_first = first && *first != 0 && !repeated};
        // The query vouches for an integer id only for a first session. For the others the id may
        // be of any type, so it is not read, and their `session_id` of 0 must not be used to find
        // rows.
        if (listed.is_first) {
            auto id = sql::integer<std::int64_t>(row, 0);
            if (!id) {
                return std::expected<void, Error>(std::unexpected(std::move(id.error())));
            }
            listed.session_id = *id;
        }
        out.sessions.push_back(std::move(listed));
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

std::expected<std::set<std::int64_t>, Error> refused(Store& copy,
                                                     std::span<const std::int64_t> ids) {
    // The screen's statement calls this function, and SQLite looks functions up when a statement
    // is prepared, so it has to be defined first on this very connection.
    if (auto defined = copy.connection().define_integers_within(); !defined) {
        return failed(std::move(defined.error()));
    }
    // Prepared even for no session: a file lacking a column the screen
    // names is refused whatever the plan takes.
    auto statement = prepare(copy.connection(), refusing_query(ids));
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // A set, so an id that was asked for twice is reported once.
    std::set<std::int64_t> out;
    auto read = sql::for_each_row(*statement, [&](const sql::Statement& row) {
        auto id = sql::integer<std::int64_t>(row, 0);
        if (!id) {
            return std::expected<void, Error>(std::unexpected(std::move(id.error())));
        }
        out.insert(*id);
        return std::expected<void, Error>{};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

// Joins the listing and the screen: a session is returned when it is the first of its uid and no
// row of it is refused, and each other session adds one to `left_out`. Of five sessions, one
// without a text uid, one repeating a uid and one refused make `left_out` 3 and leave two
// summaries.
std::expected<Screened, Error> readable_summaries(Store& store) {
    auto listing = list_copy(store);
    if (!listing) {
        return std::unexpected(std::move(listing.error()));
    }
    std::vector<std::int64_t> ids;
    for (const Listed& listed : listing->sessions) {
        if (listed.is_first) {
            // Only first sessions have a real id to screen, and no others would be copied.
            ids.push_back(listed.session_id);
        }
    }
    auto refusals = refused(store, ids);
    if (!refusals) {
        return std::unexpected(std::move(refusals.error()));
    }
    Screened out;
    // Begins with the sessions that have no entry in the list, which the loop below cannot count.
    out.left_out = listing->unnamed;
    for (Listed& listed : listing->sessions) {
        // `is_first` is asked first, because the id 0 of any other session is a filler and could
        // match a refused session that really has the id 0.
        if (!listed.is_first || refusals->contains(listed.session_id)) {
            ++out.left_out;
        } else {
            out.summaries.push_back(std::move(listed.summary));
        }
    }
    return out;
}

} // namespace tavelark::telemetry::merge
