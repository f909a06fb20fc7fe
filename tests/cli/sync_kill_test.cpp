// The sync killed at its own writes and renames (the programs it runs, sh
// and rsync, are not followed), then run again: this device comes to the
// career of a sync never interrupted, whichever store was being replaced, a
// device merge left half-done is completed first, and the hub holds what a
// sync never interrupted publishes. Every rename is a kill point; the
// writes, most of them the database's pages, are sampled over the whole run
// (each point costs two syncs; the merge's own sweep kills at every write).
// Each fixture's writes are swept in parts that run side by side.

#include "cli/sync_fixtures.hpp"
#include "core/sqlite/connection.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"
#include "sync/device_files.hpp"
#include "sync/files.hpp"
#include "sync/intent.hpp"
#include "sync/shims.hpp"
#include "sync/value.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tavelark::sync::test {
namespace {

namespace fs = std::filesystem;
using tavelark::telemetry::test::add_session;
using tavelark::telemetry::test::open_store;
using tavelark::test::ProcessResult;
using tavelark::test::read_file;
using tavelark::test::write_file;

const std::string completed_line = "completed the merge a stopped sync had begun";

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    if (fs::exists(from)) {
        fs::copy(from, to, fs::copy_options::recursive);
    }
}

void append_line(const fs::path& path, const std::string& line) {
    write_file(path, read_file(path) + line + "\n");
}

// Alpha as in the fixtures, with Bob under the id that bravo's ann holds:
// alpha's Ann 5 → 9 while Bob 9 → another id.
void chained_alpha(const fs::path& data) {
    fill_alpha(data);
    write_file(data / "players.json",
               R"({"players": [{"id": 5, "name": "Ann", "created_ms": 200, "colour": 0},)"
               R"( {"id": 9, "name": "Bob", "created_ms": 300, "colour": 0}],)"
               R"( "next_id": 10, "adopted": false, "selected": null})");
    auto store = open_store(data / "telemetry.db");
    add_session(store, {.uid = "bob-play", .events = 2, .ended = true, .player_id = 9});
}

// Every store on both devices, the import index too; one person under two
// ids (Ann 5 here, ann 9 there) and two people under one id (Cy 7 here,
// Dee 7 there), so that both sides are renumbered; sessions of each side,
// one of them on both.
void full_alpha(const fs::path& data) {
    fill_alpha(data);
    write_file(data / "players.json",
               R"({"players": [{"id": 5, "name": "Ann", "created_ms": 200, "colour": 0},)"
               R"( {"id": 7, "name": "Cy", "created_ms": 300, "colour": 0}],)"
               R"( "next_id": 8, "adopted": false, "selected": null})");
    append_line(data / "history.jsonl",
                R"({"started_ms":11,"title":"c","artist":"Band","difficulty":"hard","player":7})");
    write_file(data / "achievements.json",
               R"({"5": {"at": {"first": 10}}, "7": {"at": {"y": 1}}})");
    write_file(data / "songs" / "imported" / "imported-hashes.json", R"(["h1"])");
    auto store = open_store(data / "telemetry.db");
    add_session(store, {.uid = "cy-play", .events = 2, .ended = true, .player_id = 7});
}

void full_bravo(const fs::path& data) {
    fill_bravo(data);
    write_file(data / "players.json",
               R"({"players": [{"id": 9, "name": "ann", "created_ms": 100, "colour": 0},)"
               R"( {"id": 7, "name": "Dee", "created_ms": 350, "colour": 0}],)"
               R"( "next_id": 10, "adopted": false, "selected": null})");
    append_line(data / "history.jsonl",
                R"({"started_ms":12,"title":"d","artist":"Band","difficulty":"hard","player":7})");
    write_file(data / "ratings.json",
               R"({"version": 1, "players": {"9": {"song:b": {"favorite": {"value": 1, "at":)"
               R"( 4}}}, "7": {"song:d": {"chart": {"value": 2, "at": 2}}}}})");
    write_file(data / "songs" / "imported" / "imported-hashes.json", R"(["h2"])");
    auto store = open_store(data / "telemetry.db");
    add_session(store, {.uid = "dee-play", .events = 4, .ended = true, .player_id = 7});
}

struct Fixture {
    std::string name;
    std::function<void(const fs::path&)> alpha;
    std::function<void(const fs::path&)> bravo;
};

const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = {
        {"ChainedRenumbering", chained_alpha, fill_bravo},
        {"TwoFullCareers", full_alpha, full_bravo},
    };
    return all;
}

// The lines of `sql`'s rows, one text column each.
std::vector<std::string> lines_of(core::sqlite::Connection& db, const std::string& sql) {
    std::vector<std::string> lines;
    auto statement = db.prepare(sql);
    if (!statement) {
        ADD_FAILURE() << sql << ": " << statement.error().message();
        return lines;
    }
    for (;;) {
        const auto row = statement->step();
        if (!row) {
            ADD_FAILURE() << sql << ": " << row.error().message();
            return lines;
        }
        if (!*row) {
            return lines;
        }
        lines.push_back(statement->text(0).value_or("NULL"));
    }
}

// Every row of the telemetry store at `path`, in order: the sessions, their
// events and notes, and the note contexts, each with every column. A
// session is named by its uid, since its number is only the store's own.
std::vector<std::string> telemetry_rows(const fs::path& path) {
    auto opened = core::sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
    if (!opened) {
        ADD_FAILURE() << path << ": " << opened.error().message();
        return {};
    }
    core::sqlite::Connection& db = *opened;
    std::vector<std::string> rows = lines_of(db, "SELECT 'version ' || user_version "
                                                 "FROM pragma_user_version");
    for (const std::string table :
         {"gameplay_session", "gameplay_event", "session_note", "note_context"}) {
        const std::vector<std::string> columns = lines_of(
            db, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
        std::vector<std::string> values;
        bool of_a_session = false;
        for (const std::string& column : columns) {
            if (column == "session_id") {
                of_a_session = table != "gameplay_session";
            } else {
                values.push_back(fmt::format("quote(t.{})", column));
            }
        }
        if (of_a_session) {
            values.insert(values.begin(), "ifnull(s.uid, 'no session ' || t.session_id)");
        }
        std::vector<std::string> found = lines_of(
            db, fmt::format(
                    "SELECT '{} ' || {} FROM {} t{}", table, fmt::join(values, " || ' ' || "),
                    table, of_a_session ? " LEFT JOIN gameplay_session s USING (session_id)" : ""));
        std::ranges::sort(found);
        rows.insert(rows.end(), found.begin(), found.end());
    }
    return rows;
}

// The hub by meaning: every file's bytes, except that a published snapshot
// is its JSON without the moment it was written, and a telemetry copy its
// rows.
Tree hub_meaning(const fs::path& hub) {
    Tree meaning = tree(hub);
    for (auto& [name, text] : meaning) {
        const fs::path path = hub / name;
        if (path.filename() == "snapshot.json") {
            auto snapshot = read_json_file(path, snapshot_max_bytes);
            if (!snapshot) {
                text = "unreadable snapshot";
                continue;
            }
            std::erase_if(snapshot->object, [](const auto& m) { return m.first == "written_ms"; });
            text = compact(*snapshot);
        } else if (path.filename() == "telemetry.db") {
            text = fmt::format("{}", fmt::join(telemetry_rows(path), "\n"));
        }
    }
    return meaning;
}

// This device's career: what every device holds alike once in step, and
// every row of its telemetry store.
std::vector<std::string> career_of(const fs::path& data) {
    std::vector<std::string> career = symmetric_parts(data);
    const std::vector<std::string> rows = telemetry_rows(data / "telemetry.db");
    career.insert(career.end(), rows.begin(), rows.end());
    return career;
}

enum class Calls { Renames, Writes };

// One case of the sweep: a fixture, the calls it kills at, and which of the
// `parts` equal runs of those kill points it takes.
struct Sweep {
    std::size_t fixture;
    Calls calls;
    std::size_t part;
    std::size_t parts;
};

// The writes' kill points: the ten at each end and up to forty spread over
// the middle, in parts of ten points, each shorter than the renames' sweep,
// that run side by side.
constexpr std::uint64_t most_writes = 60;
constexpr std::size_t write_parts = 6;

std::vector<Sweep> sweeps() {
    std::vector<Sweep> all;
    for (std::size_t f = 0; f < fixtures().size(); ++f) {
        all.push_back({f, Calls::Renames, 0, 1});
        for (std::size_t part = 0; part < write_parts; ++part) {
            all.push_back({f, Calls::Writes, part, write_parts});
        }
    }
    return all;
}

std::string sweep_name(const Sweep& s) {
    return fmt::format("{}_{}{}", fixtures()[s.fixture].name,
                       s.calls == Calls::Renames ? "Renames" : "Writes",
                       s.parts > 1 ? fmt::format("Slice{}Of{}", s.part + 1, s.parts) : "");
}

void PrintTo(const Sweep& s, std::ostream* out) {
    *out << sweep_name(s);
}

class SyncKill : public ::testing::TestWithParam<Sweep>, public SyncWorld {
protected:
    void SetUp() override {
        if (const std::string why = tavelark::test::write_kill_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    fs::path a = dir / "a";
    fs::path b = dir / "b";
    fs::path a_start = dir / "a-start";
    fs::path hub_start = dir / "hub-start";

    std::vector<std::string> hub_arg() const { return {"--hub", hub.string()}; }

    // Bravo has published; alpha has not synced yet.
    void two_devices(const Fixture& fixture) {
        fs::remove_all(a);
        fs::remove_all(b);
        fs::remove_all(hub);
        fixture.alpha(a);
        fixture.bravo(b);
        name_device(a, "alpha");
        name_device(b, "bravo");
        const ProcessResult r = sync(b, hub_arg());
        ASSERT_EQ(r.status, 0) << r.err;
        copy_tree(a, a_start);
        copy_tree(hub, hub_start);
    }

    void restart() {
        copy_tree(a_start, a);
        copy_tree(hub_start, hub);
    }
};

TEST_P(SyncKill, AKillAtAWriteOrRenameThenASyncGivesTheCleanCareerAndHub) {
    const Sweep& sweep = GetParam();
    const bool at_rename = sweep.calls == Calls::Renames;
    two_devices(fixtures()[sweep.fixture]);
    restart();
    const auto clean = tavelark::test::run_under_write_kill(
        TAVELARK_CLI_PATH, args(a, hub_arg()), {}, shims.options({.tag = "clean"}, work));
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    const std::vector<std::string> want = career_of(a);
    const Tree want_hub = hub_meaning(hub);
    ASSERT_TRUE(want_hub.contains("devices/alpha/snapshot.json"));
    ASSERT_TRUE(want_hub.contains("devices/alpha/tracklist.csv"));
    ASSERT_TRUE(want_hub.contains("devices/alpha/telemetry.db"));

    const std::uint64_t total = at_rename ? clean.counts->renames : clean.counts->writes;
    const std::vector<std::uint64_t> all = at_rename
                                               ? tavelark::test::kill_points(total, total)
                                               : tavelark::test::kill_points(total, most_writes);
    const std::vector<std::uint64_t> planned(
        all.begin() + static_cast<std::ptrdiff_t>(all.size() * sweep.part / sweep.parts),
        all.begin() + static_cast<std::ptrdiff_t>(all.size() * (sweep.part + 1) / sweep.parts));
    std::size_t visited = 0;
    int completed = 0;
    for (const std::uint64_t n : planned) {
        SCOPED_TRACE(
            fmt::format("killed at {} {} of {}", at_rename ? "rename" : "write", n, total));
        restart();
        tavelark::test::KillAt at;
        (at_rename ? at.rename : at.write) = n;
        const auto run = tavelark::test::run_under_write_kill(
            TAVELARK_CLI_PATH, args(a, hub_arg()), at, shims.options({.tag = "k"}, work));
        shims.reset("k");
        EXPECT_TRUE(run.killed()) << run.process.status << run.process.err;
        visited += run.killed() ? 1 : 0;
        const bool recorded = fs::exists(intent::record_path(a));
        // The killed sync still holds the hub; its own next run sees that
        // process gone and breaks the lock at once.
        const bool locked = fs::exists(hub / "lock");
        const ProcessResult rerun = sync(a, hub_arg());
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(rerun.err.find("sync: breaking a stale lock (") != std::string::npos, locked)
            << rerun.err;
        EXPECT_EQ(rerun.out.find(completed_line) != std::string::npos, recorded) << rerun.out;
        completed += recorded ? 1 : 0;
        EXPECT_EQ(career_of(a), want);
        EXPECT_EQ(hub_meaning(hub), want_hub);
        expect_whole(a);
        EXPECT_FALSE(fs::exists(intent::record_path(a)));
        EXPECT_FALSE(fs::exists(temporary_path(a / "players.json")));
    }
    EXPECT_GT(visited, 0U);
    EXPECT_EQ(visited, planned.size());
    if (at_rename) {
        // Every rename is a kill point, and the stores' renames, at least,
        // were made with a record in place.
        EXPECT_EQ(planned.size(), total);
        EXPECT_GE(completed, 6);
    }
    RecordProperty("kill_points", static_cast<int>(planned.size()));
    RecordProperty("calls", static_cast<int>(total));
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SyncKill, ::testing::ValuesIn(sweeps()),
                         [](const ::testing::TestParamInfo<Sweep>& param) {
                             return sweep_name(param.param);
                         });

} // namespace
} // namespace tavelark::sync::test
