// The store after the program dies part-way, killed just before one of its
// writes, or runs out of room under a file-size limit: the database stays
// sound, every session in it is whole or absent, a migration is done or not
// begun, and the next run finishes the work as if nothing had happened.

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tavelark::telemetry {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::kill_points;
using ::tavelark::test::ProcessOptions;
using ::tavelark::test::ProcessResult;
using ::tavelark::test::run_under_write_kill;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;
using ::tavelark::test::WriteKillRun;
using test::header_line;
using test::integrity;
using test::query;

constexpr int log_files = 300;

// Every line of the first column of `sql`'s rows.
std::vector<std::string> column(const fs::path& path, std::string_view sql) {
    auto connection = test::raw(path);
    auto statement = connection.prepare(sql);
    if (!statement) {
        ADD_FAILURE() << sql << ": " << statement.error().message();
        return {};
    }
    std::vector<std::string> lines;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            ADD_FAILURE() << sql << ": " << row.error().message();
            return {};
        }
        if (!*row) {
            return lines;
        }
        lines.push_back(statement->text(0).value_or("NULL"));
    }
}

// Every session of a store, one line each in the order of the uids: its
// header and end, then all its events and all its notes. A session cut
// short shows as a line that differs. No table yet: no sessions.
std::vector<std::string> sessions_of(const fs::path& path) {
    if (query(path, "SELECT count(*) FROM sqlite_master WHERE name = 'gameplay_session'") == "0") {
        return {};
    }
    return column(
        path, "SELECT s.uid || ' ' || s.started_ms || ' ' || ifnull(s.ended_ms, 'unended') || ' ' "
              "|| s.completion || ' ' || s.notes_total || ' ' || s.telemetry_complete || ' ' || "
              "s.title || ' events ' || (SELECT count(*) || ':' || ifnull(group_concat(x, ';'), "
              "'') FROM (SELECT sequence || ',' || event_type || ',' || ifnull(note_index, '-') "
              "|| ',' || ifnull(delta_us, '-') || ',' || ifnull(rating, '-') || ',' || flags AS x "
              "FROM gameplay_event e WHERE e.session_id = s.session_id ORDER BY sequence)) || ' "
              "notes ' || (SELECT count(*) || ':' || ifnull(group_concat(x, ';'), '') FROM "
              "(SELECT written_ms || ',' || kind || ',' || ifnull(value, '-') || ',' || "
              "ifnull(text, '-') AS x FROM session_note n WHERE n.session_id = s.session_id "
              "ORDER BY rowid)) FROM gameplay_session s ORDER BY s.uid");
}

// Rows of a table, whatever their sessions, with the rows whose session is
// gone (none, when the foreign keys held).
std::string totals(const fs::path& path) {
    if (query(path, "SELECT count(*) FROM sqlite_master WHERE name = 'gameplay_session'") == "0") {
        return "no tables";
    }
    return query(path, "SELECT 'sessions ' || (SELECT count(*) FROM gameplay_session) || "
                       "', events ' || (SELECT count(*) FROM gameplay_event) || ', notes ' || "
                       "(SELECT count(*) FROM session_note) || ', orphans ' || "
                       "(SELECT count(*) FROM pragma_foreign_key_check)");
}

// Sessions of a few lines each in every shape, with notes in some; every
// file its own session.
void write_logs(const fs::path& folder) {
    for (int n = 0; n < log_files; ++n) {
        const int lines = 2 + n % 13;
        std::string text =
            header_line(1'700'000'000'000 + static_cast<std::uint64_t>(n) * 61'000,
                        static_cast<std::uint64_t>(n % 5), static_cast<std::uint64_t>(lines),
                        n % 3 == 0 ? "expert" : "easy");
        for (int i = 0; i < lines; ++i) {
            switch ((n + i) % 5) {
            case 0:
                text += fmt::format(R"({{"i":{},"j":"perfect","off_ms":{}}})"
                                    "\n",
                                    i, (n * 7 + i) % 41 - 20);
                break;
            case 1:
                text += fmt::format(R"({{"i":{},"j":"miss"}})"
                                    "\n",
                                    i);
                break;
            case 2:
                text += fmt::format(R"({{"s":{},"done":{}}})"
                                    "\n",
                                    i, i % 2 == 0);
                break;
            case 3:
                text += fmt::format(R"({{"o":1,"near":{}}})"
                                    "\n",
                                    i);
                break;
            default:
                text += fmt::format(R"({{"i":{},"j":"great","off_ms":-0.{}}})"
                                    "\n",
                                    i, n);
                break;
            }
        }
        if (n % 4 == 0) {
            text += fmt::format(R"({{"fun":{}}})"
                                "\n"
                                R"({{"comment":"take {}"}})"
                                "\n",
                                n % 256, n);
        }
        if (n % 7 == 0) {
            text += R"({"versus":"better","parent":"chart.v1.json"})"
                    "\n";
        }
        write_file(folder / fmt::format("session-{:04}.jsonl", n), text);
    }
}

std::vector<std::string> import_args(const std::string& store, const std::string& logs) {
    return {"telemetry", "import", "--store", store, "--dir", logs};
}

// The program run in `cwd` under `ulimit -f` (in KiB), SIGXFSZ ignored, so
// that a write past the limit fails with EFBIG as on a full disk.
ProcessResult run_cut(std::uint64_t limit_kib, const std::vector<std::string>& args,
                      const fs::path& cwd) {
    std::vector<std::string> all{"-c",
                                 "trap '' XFSZ; ulimit -f \"$1\" || exit 99; shift; exec \"$@\"",
                                 "cut", std::to_string(limit_kib), TAVELARK_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions options;
    options.cwd = cwd.string();
    options.env["HOME"] = cwd.string();
    return ::tavelark::test::run_process("/bin/bash", all, options);
}

// One folder of logs and the store one clean import of it makes.
class InterruptedImport : public ::testing::Test {
protected:
    void SetUp() override {
        write_logs(dir / "logs");
        options.cwd = dir.path().string();
        options.env["HOME"] = dir.path().string();
    }

    // Checks a store that an interrupted import left: sound, every session
    // one of the clean import's whole, and a rerun that ends where the clean
    // import did, reporting what it added.
    void check_left_and_rerun(const std::string& store, const std::vector<std::string>& clean) {
        const fs::path path = dir / store;
        ASSERT_EQ(integrity(path), "ok");
        const std::vector<std::string> left = sessions_of(path);
        const std::set<std::string> whole(clean.begin(), clean.end());
        for (const std::string& session : left) {
            EXPECT_TRUE(whole.contains(session)) << "not whole: " << session.substr(0, 200);
        }
        std::uint64_t events_left = 0;
        if (const std::string left_totals = totals(path); left_totals != "no tables") {
            EXPECT_TRUE(left_totals.ends_with(", orphans 0")) << left_totals;
            events_left = std::stoull(query(path, "SELECT count(*) FROM gameplay_event"));
        }

        const ProcessResult rerun = ::tavelark::test::run_cli(import_args(store, "logs"), options);
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(rerun.out,
                  fmt::format("importing logs into {}\n{} file(s): {} imported ({} observations), "
                              "{} already there, 0 unreadable\n",
                              store, log_files, log_files - left.size(), clean_events - events_left,
                              left.size()));
        EXPECT_EQ(sessions_of(path), clean);
        EXPECT_EQ(totals(path), clean_totals);
        EXPECT_EQ(query(path, "PRAGMA user_version"), "3");
        EXPECT_EQ(integrity(path), "ok");
    }

    // The clean import's sessions; also sets its totals.
    std::vector<std::string> clean_import() {
        const ProcessResult clean =
            ::tavelark::test::run_cli(import_args("clean.db", "logs"), options);
        EXPECT_EQ(clean.status, 0) << clean.err;
        const fs::path path = dir / "clean.db";
        clean_totals = totals(path);
        clean_events = std::stoull(query(path, "SELECT count(*) FROM gameplay_event"));
        std::vector<std::string> sessions = sessions_of(path);
        EXPECT_EQ(sessions.size(), static_cast<std::size_t>(log_files));
        return sessions;
    }

    TempDir dir;
    ProcessOptions options;
    std::string clean_totals;
    std::uint64_t clean_events = 0;
};

TEST_F(InterruptedImport, KilledAtAnyWriteLeavesWholeSessionsAndARerunEndsAsOneImport) {
    if (const std::string why = ::tavelark::test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const WriteKillRun counted =
        run_under_write_kill(TAVELARK_CLI_PATH, import_args("counted.db", "logs"), {}, options);
    ASSERT_EQ(counted.process.status, 0) << counted.process.err;
    ASSERT_TRUE(counted.counts);
    const std::vector<std::string> clean = clean_import();
    EXPECT_EQ(sessions_of(dir / "counted.db"), clean);
    // The import is one transaction, its pages written at the commit:
    // several writes at least, or the kills would miss it.
    ASSERT_GT(counted.counts->writes, 10U);

    const std::vector<std::uint64_t> points = kill_points(counted.counts->writes);
    std::size_t visited = 0;
    for (const std::uint64_t point : points) {
        SCOPED_TRACE(fmt::format("killed before write {} of {}", point, counted.counts->writes));
        const std::string store = fmt::format("killed-{}.db", point);
        const WriteKillRun killed = run_under_write_kill(
            TAVELARK_CLI_PATH, import_args(store, "logs"), {.write = point}, options);
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        ++visited;
        check_left_and_rerun(store, clean);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::remove(dir / (store + suffix));
        }
    }
    EXPECT_GT(visited, 0U);
    EXPECT_EQ(visited, points.size());
}

TEST_F(InterruptedImport, CutByAFileSizeLimitLeavesWholeSessionsAndARerunEndsAsOneImport) {
    const std::vector<std::string> clean = clean_import();
    // The import, migration included, is one transaction whose pages are
    // written at its commit: a limit below the clean store's size stops it
    // wherever it falls, from the first page to the last.
    const std::uint64_t clean_kib = fs::file_size(dir / "clean.db") / 1024;
    ASSERT_GT(clean_kib, 64U);
    const std::uint64_t limits_kib[] = {1, 40, 56, clean_kib / 2, clean_kib - 4};
    for (const std::uint64_t limit_kib : limits_kib) {
        SCOPED_TRACE(fmt::format("ulimit -f {}", limit_kib));
        const std::string store = fmt::format("cut-{}.db", limit_kib);
        const ProcessResult cut = run_cut(limit_kib, import_args(store, "logs"), dir.path());
        // Every cut loses sessions, so the run fails with the store's message
        // and status 2, whether the store could not be opened or stopped
        // taking sessions part way; the intact logs are never blamed, and
        // there is never a crash.
        EXPECT_EQ(cut.status, 2) << cut.out << cut.err;
        EXPECT_TRUE(cut.out.empty() || cut.out == fmt::format("importing logs into {}\n", store))
            << cut.out;
        EXPECT_TRUE(cut.err.starts_with("telemetry store: ")) << cut.err;
        EXPECT_EQ(cut.err.find("unreadable"), std::string::npos) << cut.err;
        EXPECT_LT(sessions_of(dir / store).size(), static_cast<std::size_t>(log_files));
        check_left_and_rerun(store, clean);
    }
}

// A batch of events joins the import's transaction through a savepoint;
// its journal must not go to a temporary file written at every row, which
// made the import spend more CPU time in system calls than in SQLite.
TEST(ImportWrites, AreNotMadePerEvent) {
    if (const std::string why = ::tavelark::test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int events = 2000;
    TempDir dir;
    std::string text = header_line(5, 1, events);
    for (int i = 0; i < events; ++i) {
        text += fmt::format(R"({{"i":{},"j":"good","off_ms":{}}})"
                            "\n",
                            i, i % 50 - 25);
    }
    write_file(dir / "logs/a.jsonl", text);
    ProcessOptions options;
    options.cwd = dir.path().string();
    options.env["HOME"] = dir.path().string();
    const WriteKillRun run =
        run_under_write_kill(TAVELARK_CLI_PATH, import_args("t.db", "logs"), {}, options);
    ASSERT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(query(dir / "t.db", "SELECT count(*) FROM gameplay_event"), std::to_string(events));
    ASSERT_TRUE(run.counts);
    // The pages of the schema and of one session, each a few times over.
    EXPECT_LT(run.counts->writes, static_cast<std::uint64_t>(events) / 4);
}

// A store at version 2 whose rows the migration to 3 must keep: sessions
// with events and notes, and note contexts.
void make_v2_store(const fs::path& path, std::string_view journal_mode) {
    auto connection = test::raw(path);
    test::exec(connection, fmt::format("PRAGMA journal_mode = {}", journal_mode));
    ASSERT_EQ(schema::apply(connection, std::span(schema::migrations).first(2)), 2U);
    test::exec(
        connection,
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO gameplay_session (session_id, uid, started_ms, ended_ms, title, artist, "
        "chart_hash, difficulty, player_slot, game_version, chart_format, scoring_version, "
        "telemetry_schema, detail, input_device, tap_mode, no_fail, practice, autopilot, "
        "completion, notes_total) SELECT i, 'session-' || i, 1000 * i, 1000 * i + 500, "
        "'Song ' || (i % 9), 'Band', printf('%016x', i % 17), i % 4, i % 3, 'game 1.2', 1, 0, "
        "3, 1, 2, 0, 0, 0, 0, 1, 12 FROM n;"
        "WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 11) "
        "INSERT INTO gameplay_event (session_id, sequence, event_type, note_index, delta_us, "
        "rating) SELECT session_id, j, 20, j, j * 100 - 550, j % 4 FROM gameplay_session, k;"
        "INSERT INTO session_note (session_id, written_ms, kind, value, text) "
        "SELECT session_id, started_ms, 1, NULL, 'note ' || uid FROM gameplay_session;"
        "WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 99) "
        "INSERT INTO note_context SELECT printf('%016x', j % 5), j % 4, j, 1, 2, 3, 4, 5, 6 "
        "FROM k;"
        "COMMIT");
}

std::string contexts_of(const fs::path& path) {
    return query(path, "SELECT count(*) || ' ' || total(note_index * onset + energy + "
                       "brightness + bar_phase + repeat_id + flags + difficulty) FROM "
                       "note_context");
}

// What the migration to 3 adds: the song-id column and its index, both or
// neither.
std::string song_id_parts(const fs::path& path) {
    return query(path, "SELECT (SELECT count(*) FROM pragma_table_info('gameplay_session') "
                       "WHERE name = 'song_id') || ' ' || (SELECT count(*) FROM sqlite_master "
                       "WHERE name = 'ix_sess_song_id')");
}

class InterruptedMigration : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        make_v2_store(dir / "v2.db", GetParam());
        fs::create_directories(dir / "empty");
        options.cwd = dir.path().string();
        options.env["HOME"] = dir.path().string();
        sessions = sessions_of(dir / "v2.db");
        ASSERT_EQ(sessions.size(), 200U);
        contexts = contexts_of(dir / "v2.db");
    }

    // A fresh copy of the version-2 store.
    std::string copy(const std::string& name) {
        fs::copy_file(dir / "v2.db", dir / name);
        return name;
    }

    // The store an interrupted migration left is at 2 or 3 with the parts of
    // that version alone and every row; the next open brings it to 3.
    void check_left_and_reopen(const std::string& store) {
        SCOPED_TRACE(store);
        const fs::path path = dir / store;
        ASSERT_EQ(integrity(path), "ok");
        const std::string version = query(path, "PRAGMA user_version");
        EXPECT_TRUE(version == "2" || version == "3") << version;
        EXPECT_EQ(song_id_parts(path), version == "3" ? "1 1" : "0 0");
        EXPECT_EQ(sessions_of(path), sessions);
        EXPECT_EQ(contexts_of(path), contexts);
        versions_left.insert(version);

        auto reopened = Store::open(path);
        ASSERT_TRUE(reopened) << reopened.error().message();
        EXPECT_EQ(reopened->version(), 3U);
        EXPECT_EQ(song_id_parts(path), "1 1");
        EXPECT_EQ(sessions_of(path), sessions);
        EXPECT_EQ(contexts_of(path), contexts);
        EXPECT_EQ(query(path, "SELECT count(*) FROM gameplay_session WHERE song_id IS NULL"),
                  "200");
        EXPECT_EQ(integrity(path), "ok");
    }

    TempDir dir;
    ProcessOptions options;
    std::vector<std::string> sessions;
    std::string contexts;
    std::set<std::string> versions_left;
};

TEST_P(InterruptedMigration, KilledAtEachWriteIsDoneOrNotBegun) {
    if (const std::string why = ::tavelark::test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const WriteKillRun counted = run_under_write_kill(
        TAVELARK_CLI_PATH, import_args(copy("counted.db"), "empty"), {}, options);
    ASSERT_EQ(counted.process.status, 0) << counted.process.err;
    ASSERT_TRUE(counted.counts);
    ASSERT_GT(counted.counts->writes, 0U);
    EXPECT_EQ(query(dir / "counted.db", "PRAGMA user_version"), "3");

    const std::vector<std::uint64_t> points = kill_points(counted.counts->writes);
    std::size_t visited = 0;
    for (const std::uint64_t point : points) {
        SCOPED_TRACE(fmt::format("killed before write {} of {}", point, counted.counts->writes));
        const std::string store = copy(fmt::format("killed-{}.db", point));
        const WriteKillRun killed = run_under_write_kill(
            TAVELARK_CLI_PATH, import_args(store, "empty"), {.write = point}, options);
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        ++visited;
        check_left_and_reopen(store);
    }
    EXPECT_GT(visited, 0U);
    EXPECT_EQ(visited, points.size());
    // The kills fell both before the migration's commit and after it.
    EXPECT_EQ(versions_left, (std::set<std::string>{"2", "3"}));
}

TEST_P(InterruptedMigration, CutByAFileSizeLimitIsDoneOrNotBegun) {
    // With SQLite 3.40 and 4 KiB pages: the rollback journal of the switch
    // to WAL, the shared-memory index, the new index page written back into
    // the store at the end (part of it), and no limit reached.
    const std::uint64_t store_kib = fs::file_size(dir / "v2.db") / 1024;
    for (const std::uint64_t limit_kib :
         {std::uint64_t{1}, std::uint64_t{8}, store_kib + 2, store_kib + 64}) {
        SCOPED_TRACE(fmt::format("ulimit -f {}", limit_kib));
        const std::string store = copy(fmt::format("cut-{}.db", limit_kib));
        const ProcessResult cut = run_cut(limit_kib, import_args(store, "empty"), dir.path());
        ASSERT_TRUE(cut.status == 0 || cut.status == 2) << cut.status << cut.err;
        check_left_and_reopen(store);
    }
    EXPECT_EQ(versions_left, (std::set<std::string>{"2", "3"}));
}

INSTANTIATE_TEST_SUITE_P(JournalModes, InterruptedMigration, ::testing::Values("delete", "wal"));

} // namespace
} // namespace tavelark::telemetry
