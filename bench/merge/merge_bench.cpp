// The telemetry merge of one device and the store snapshot, for
// bench/merge/compare.sh, which times them beside the sqlite3 tool.
//
//     merge_bench make <dir> <events per store>
//         <dir>/here: a data folder with its telemetry.db
//         <dir>/there: the other device's pulled files (snapshot.json,
//         telemetry.db); half the sessions shared with here, some of those
//         unfinished on one side or the other
//         <dir>/peer.sql: the same copy as the sqlite3 tool runs it
//     merge_bench merge <data> <pulled>       merges, as sync does
//     merge_bench fill <db> <megabytes>       a store of about that size
//     merge_bench add <db> <name>             one more finished session,
//         <name>-0, with its 500 events and one note (a device that played
//         one song since its last sync)
//     merge_bench snapshot <source> <destination>

#include "core/fs.hpp"
#include "sync/device_merge.hpp"
#include "sync/lock.hpp"
#include "telemetry/merge.hpp"
#include "telemetry/store.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tavelark::telemetry::Store;
namespace merge = tavelark::telemetry::merge;

constexpr int events_per_session = 500;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "merge_bench: %s\n", what.c_str());
    std::exit(1);
}

Store open(const fs::path& path) {
    auto store = Store::open(path);
    if (!store) {
        fail(store.error().message());
    }
    return std::move(*store);
}

void execute(Store& store, const std::string& sql) {
    if (auto done = store.connection().execute(sql); !done) {
        fail(done.error().message() + " in " + sql.substr(0, 80));
    }
}

// Sessions `first` … `first + count - 1` named `prefix`-k, each with its
// events and one note; unfinished when `ended` is false.
void add_sessions(Store& store, std::string_view prefix, int first, int count, bool ended) {
    execute(store,
            fmt::format(
                "WITH RECURSIVE k(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM k WHERE i < {1}) "
                "INSERT INTO gameplay_session (uid, started_ms, ended_ms, title, artist, "
                "chart_hash, difficulty, player_slot, player_id, game_version, chart_format, "
                "scoring_version, telemetry_schema, detail, input_device, tap_mode, no_fail, "
                "practice, autopilot, completion, notes_total) SELECT '{2}-' || i, 1000 * i, {3}, "
                "'Song ' || (i % 40), 'Band', printf('%016x', i % 40), i % 4, 0, i % 3, '1.4.0', "
                "2, 5, 3, 1, 3, 0, 0, 0, 0, {4}, 640 FROM k",
                first, first + count - 1, prefix, ended ? "1000 * i + 90000" : "NULL",
                ended ? 1 : 0));
    execute(store,
            fmt::format("WITH RECURSIVE n(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM n WHERE j "
                        "< {0}) INSERT INTO gameplay_event (session_id, sequence, song_time_us, "
                        "event_type, note_index, action, delta_us, rating, value, flags) SELECT "
                        "s.session_id, n.j, n.j * 91000, CASE n.j % 3 WHEN 0 THEN 10 ELSE 20 END, "
                        "n.j / 2, CASE n.j % 3 WHEN 0 THEN n.j % 12 END, (n.j * 7919) % 60000 - "
                        "30000, n.j % 4, NULL, 0 FROM gameplay_session s, n WHERE s.uid LIKE "
                        "'{1}-%'",
                        events_per_session - 1, prefix));
    execute(store, fmt::format("INSERT INTO session_note (session_id, written_ms, kind, value, "
                               "text) SELECT session_id, started_ms, 1, NULL, 'fun chart' FROM "
                               "gameplay_session WHERE uid LIKE '{}-%'",
                               prefix));
}

std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// The statements of the merge for the sqlite3 tool, literal where the
// program binds.
std::string peer_script(Store& here, Store& there, const fs::path& remote) {
    const auto mine = merge::summaries(here);
    const auto theirs = merge::summaries(there);
    if (!mine || !theirs) {
        fail("cannot list the stores");
    }
    std::vector<std::string> columns[3];
    const char* tables[3] = {"gameplay_session", "gameplay_event", "session_note"};
    for (int t = 0; t < 3; ++t) {
        auto names = merge::columns(here, tables[t]);
        if (!names) {
            fail(names.error().message());
        }
        std::erase(*names, "session_id");
        columns[t] = *names;
    }
    const std::string session_cols = join(columns[0]);
    const std::string event_cols = join(columns[1]);
    const std::string note_cols = join(columns[2]);

    std::string sql = "PRAGMA synchronous = NORMAL;\nPRAGMA foreign_keys = ON;\n";
    sql += "CREATE TEMP TABLE copied (id INTEGER);\nINSERT INTO temp.copied VALUES (0);\n";
    sql +=
        fmt::format("ATTACH DATABASE {} AS remote;\nBEGIN DEFERRED;\n", sql_text(remote.string()));
    for (const auto& action : merge::plan(*mine, *theirs)) {
        const std::string uid = sql_text(action.uid);
        const std::string from =
            fmt::format("(SELECT session_id FROM remote.gameplay_session WHERE uid = {})", uid);
        if (action.replace) {
            const std::string local =
                fmt::format("(SELECT session_id FROM main.gameplay_session WHERE uid = {})", uid);
            sql += fmt::format("DELETE FROM main.gameplay_event WHERE session_id = {0};\n"
                               "DELETE FROM main.session_note WHERE session_id = {0};\n"
                               "DELETE FROM main.gameplay_session WHERE session_id = {0};\n",
                               local);
        }
        sql += fmt::format("INSERT INTO main.gameplay_session ({0}) SELECT {0} FROM "
                           "remote.gameplay_session WHERE session_id = {1};\n"
                           "UPDATE temp.copied SET id = last_insert_rowid();\n",
                           session_cols, from);
        sql += fmt::format("INSERT INTO main.gameplay_event (session_id, {0}) SELECT (SELECT id "
                           "FROM temp.copied), {0} FROM remote.gameplay_event WHERE session_id "
                           "= {1};\n",
                           event_cols, from);
        sql += fmt::format("INSERT INTO main.session_note (session_id, {0}) SELECT (SELECT id "
                           "FROM temp.copied), {0} FROM remote.session_note WHERE session_id = "
                           "{1};\n",
                           note_cols, from);
    }
    sql += "INSERT OR IGNORE INTO main.note_context SELECT * FROM remote.note_context;\n"
           "COMMIT;\nDETACH DATABASE remote;\n";
    return sql;
}

void make(const fs::path& dir, long events) {
    const int sessions = static_cast<int>(events / events_per_session);
    const int shared = sessions / 2;
    const int fifth = shared / 5;
    fs::create_directories(dir / "here");
    fs::create_directories(dir / "there");
    {
        Store here = open(dir / "here" / "telemetry.db");
        Store there = open(dir / "there" / "telemetry.db");
        // Shared sessions: the first fifth unfinished here, the second
        // unfinished there, the rest alike.
        add_sessions(here, "shared", 0, fifth, false);
        add_sessions(here, "shared-b", 0, fifth, true);
        add_sessions(here, "shared-c", 0, shared - 2 * fifth, true);
        add_sessions(here, "here", 0, sessions - shared, true);
        add_sessions(there, "shared", 0, fifth, true);
        add_sessions(there, "shared-b", 0, fifth, false);
        add_sessions(there, "shared-c", 0, shared - 2 * fifth, true);
        add_sessions(there, "there", 0, sessions - shared, true);
        execute(there, "WITH RECURSIVE n(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM n WHERE j < "
                       "9999) INSERT INTO note_context SELECT printf('%016x', j / 1000), j % 4, "
                       "j, j % 256, 1, 2, 3, 0, 1 FROM n");
        const std::string script = peer_script(here, there, dir / "there" / "telemetry.db");
        if (auto written = tavelark::core::write_file(dir / "peer.sql", script); !written) {
            fail(written.error().message());
        }
    }
    if (auto written =
            tavelark::core::write_file(dir / "there" / "snapshot.json", R"({"format": 1})");
        !written) {
        fail(written.error().message());
    }
}

void fill(const fs::path& path, long megabytes) {
    Store store = open(path);
    const std::uint64_t target = static_cast<std::uint64_t>(megabytes) * 1'000'000;
    int batch = 0;
    for (;;) {
        const auto size = store.size_bytes();
        if (!size || *size >= target) {
            break;
        }
        add_sessions(store, fmt::format("s{}", batch++), 0, 200, true);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "make") {
        make(args[1], std::stol(args[2]));
    } else if (args.size() == 3 && args[0] == "merge") {
        // Held as the sync holds it.
        const auto held = tavelark::sync::lock_data_folder(
            args[1], std::chrono::milliseconds(0),
            [] {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch());
            },
            [](std::chrono::nanoseconds) {}, ::getpid());
        if (!held) {
            fail(held.error().message());
        }
        const auto report = tavelark::sync::merge_device(*held, fs::path(args[1]) / "settings.json",
                                                         args[2], false);
        if (!report) {
            fail(report.error().message());
        }
        for (const auto& line : *report) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    } else if (args.size() == 3 && args[0] == "fill") {
        fill(args[1], std::stol(args[2]));
    } else if (args.size() == 3 && args[0] == "add") {
        Store store = open(args[1]);
        add_sessions(store, args[2], 0, 1, true);
    } else if (args.size() == 3 && args[0] == "snapshot") {
        if (auto done = merge::snapshot(args[1], args[2]); !done) {
            fail(done.error().message());
        }
    } else {
        fail("usage: merge_bench make <dir> <events> | merge <data> <pulled> | fill <db> <MB> | "
             "add <db> <name> | snapshot <source> <destination>");
    }
    return 0;
}
