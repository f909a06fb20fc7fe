/*
 * Tests the merge of a second device's published career into this device's data folder, both by
 * direct calls and through a driver process that is killed part-way. A test fills the folders,
 * publishes one side as a snapshot file and usually a telemetry copy, merges, and compares the
 * report lines and the stores on disk. Several refusals are checked by comparing the folder's tree
 * before and after. The later tests stop a merge at a chosen write or rename, check that the next
 * run completes it or clears its remains, and examine the record that makes this possible.
 */
#include "sync/device_merge.hpp"

#include "core/career.hpp"
#include "core/history.hpp"
#include "core/text.hpp"
#include "support/data_folder.hpp"
#include "support/process.hpp"
#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"
#include "sync/achievements.hpp"
#include "sync/device_files.hpp"
#include "sync/files.hpp"
#include "sync/intent.hpp"
#include "sync/settings.hpp"
#include "sync/stores.hpp"
#include "sync/value.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge.hpp"
#include "telemetry/merge_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tavelark::sync {
namespace {

namespace fs = std::filesystem;
using tavelark::telemetry::test::add_session;
using tavelark::telemetry::test::integrity;
using tavelark::telemetry::test::open_store;
using tavelark::telemetry::test::Seen;
using tavelark::telemetry::test::seen_by_uid;
using ::tavelark::test::read_file;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;

using Report = std::vector<std::string>;

// Every file and folder below `root`: relative path → bytes ("/" for a
// folder).
using Tree = std::map<std::string, std::string>;

// Takes a picture of a folder that two calls can compare. The map orders entries by path, so the
// order in which the directory is walked has no effect. A missing root gives an empty map, where
// the iterator would throw.
Tree tree(const fs::path& root) {
    Tree out;
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        // A folder gets a marker of its own, so a merge that did no more than create an empty
        // folder still changes the tree. The database test looks for .db anywhere in the path,
        // which takes in telemetry.db-wal and work.db-shm as well.
        if (entry.is_directory()) {
            out[rel] = "/";
        } else if (entry.path().string().find(".db") != std::string::npos) {
            // Databases by length and hash: their bytes make unreadable diffs.
            out[rel] = tavelark::test::file_digest(entry.path());
        } else {
            out[rel] = tavelark::test::contents_or_digest(entry.path());
        }
    }
    return out;
}

// The error of a merge, or "merged" when it succeeded.
std::string outcome(const std::expected<std::vector<std::string>, SyncError>& merged) {
    return merged ? std::string("merged") : merged.error().message();
}

// Lists staged files by full path. Only regular files count: where a test plants a folder at a
// temporary path, neither the folder nor the file x inside it is listed. The root must exist, as
// the iterator throws on a missing one.
std::set<std::string> temporaries(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == ".tmp-sync") {
            out.insert(entry.path().string());
        }
    }
    return out;
}

// The name goes into the JSON unescaped, so it must hold no quote or backslash. Doubled braces are
// how fmt prints a single brace.
std::string player(std::uint64_t id, std::string_view name, std::uint64_t created_ms) {
    return fmt::format(R"({{"id": {}, "name": "{}", "created_ms": {}, "colour": 0}})", id, name,
                       created_ms);
}

// With next_id left at its default the roster says 0 even when its players hold higher ids.
std::string roster(const std::vector<std::string>& players, std::uint64_t next_id = 0) {
    return fmt::format(R"({{"players": [{}], "next_id": {}, "adopted": false, "selected": null}})",
                       fmt::join(players, ", "), next_id);
}

// The keys stand out of alphabetical order and without spaces. A line the merge rewrites comes out
// with sorted keys, so comparing bytes shows whether a line was kept or written anew.
std::string run_line(std::uint64_t started_ms, std::string_view title, std::uint64_t player_id) {
    return fmt::format(
        R"({{"started_ms":{},"title":"{}","artist":"Band","difficulty":"hard","player":{}}})",
        started_ms, title, player_id);
}

// Two data folders made by the test: this device's and the other one's,
// with the other one's published files pulled into `pulled`.
class MergeDevice : public ::testing::Test {
protected:
    fs::path settings() const { return data / "settings.json"; }

    // Publishes the other device as it would: its snapshot, built from its
    // stores, and a consistent copy of its telemetry.
    void publish() {
        // An ASSERT in here ends only publish(); the calling test goes on and then meets a folder
        // without the file it needs.
        fs::create_directories(pulled);
        // A snapshot that cannot be built makes value() throw, so the test fails at this point and
        // does not go on to merge an incomplete folder.
        ASSERT_TRUE(
            write_json_file(pulled / "snapshot.json",
                            local_snapshot(other, other / "settings.json", "other-1", 1).value()));
        if (fs::exists(other / "telemetry.db")) {
            const auto copied = tavelark::telemetry::merge::snapshot(other / "telemetry.db",
                                                                     pulled / "telemetry.db");
            // This build publishes no store it does not recognise: a
            // device that does publishes the file as it is.
            if (!copied) {
                fs::copy_file(other / "telemetry.db", pulled / "telemetry.db");
                auto copy = tavelark::telemetry::test::raw(pulled / "telemetry.db");
                // Leaving WAL mode makes the copy a single file that needs no log beside it.
                tavelark::telemetry::test::exec(copy, "PRAGMA journal_mode = DELETE");
            }
        }
    }

    void put_snapshot(const std::string& text) { write_file(pulled / "snapshot.json", text); }

    // Each call takes a fresh hold on the data folder and hands it to merge_device, so a test can
    // merge several times in a row. An error goes back to the caller, for the tests that expect a
    // refusal.
    std::expected<Report, SyncError> merge(bool dry_run = false) {
        return merge_device(test::hold_data_folder(data), settings(), pulled, dry_run);
    }

    // For merges that must succeed. The message is built only when the expectation fails, so
    // error() is not read on a good result. A failed merge yields an empty report and the test
    // goes on, so a caller that indexes the report has to assert its size first.
    Report merge_ok(bool dry_run = false) {
        auto report = merge(dry_run);
        EXPECT_TRUE(report) << report.error().message();
        return report.value_or(Report{});
    }

    // This device's stores of every kind, and a telemetry store with two
    // sessions of player 5.
    void fill_this_device() {
        // Player 5 owns the run, the achievement, the rating and both sessions, so a change of id
        // must show in each of those stores.
        write_file(data / "players.json", roster({player(5, "Ann", 200)}, 6));
        write_file(data / "history.jsonl", run_line(10, "a", 5) + "\n");
        write_file(data / "scores.json",
                   R"({"version": 3, "records": [{"title": "a", "artist": "Band",)"
                   R"( "difficulty": "hard", "score": 10}]})");
        write_file(data / "achievements.json", R"({"5": {"at": {"first": 10}}})");
        write_file(
            data / "ratings.json",
            R"({"version": 1, "players": {"5": {"song:a": {"song": {"value": 4, "at": 3}}}}})");
        // Only theme has a time of change. The key local has none, and the merge leaves it as it
        // is on this device.
        write_file(settings(), R"({"theme": "dark", "changed_ms": {"theme": 5}, "local": 1})");
        auto store = open_store(data / "telemetry.db");
        add_session(store, {.uid = "here-1", .events = 3, .player_id = 5});
        add_session(store, {.uid = "both", .events = 1, .player_id = 5});
    }

    // The other device: ann, created first, so this device's Ann 5 becomes
    // 9; sessions of its own and a better copy of "both".
    void fill_other_device(bool with_telemetry = true) {
        write_file(other / "players.json", roster({player(9, "ann", 100)}, 10));
        write_file(other / "history.jsonl", run_line(20, "b", 9) + "\n");
        write_file(other / "scores.json",
                   R"({"version": 3, "records": [{"title": "a", "artist": "Band",)"
                   R"( "difficulty": "hard", "score": 20}]})");
        // Of two times for one achievement the earlier stays: first at 5 here against 10 on this
        // device gives 5. The achievement second exists only here and arrives with its 7.
        write_file(other / "achievements.json", R"({"9": {"at": {"first": 5, "second": 7}}})");
        write_file(
            other / "ratings.json",
            R"({"version": 1, "players": {"9": {"song:b": {"favorite": {"value": 1, "at": 4}}}}})");
        // The later change wins: theme changed at 8 here against 5 on this device, so light
        // replaces dark. volume has no time of change and does not reach the merged settings.
        write_file(other / "settings.json",
                   R"({"theme": "light", "changed_ms": {"theme": 8}, "volume": 2})");
        // The copy of "both" in this store is ended and has 6 events, against 1 event and no end
        // on this device, so it replaces that one. Without this store publish() copies no
        // telemetry at all.
        if (with_telemetry) {
            auto store = open_store(other / "telemetry.db");
            add_session(store, {.uid = "there-1", .events = 4, .ended = true, .player_id = 9});
            add_session(store, {.uid = "both", .events = 6, .ended = true, .player_id = 9});
        }
    }

    // The order of these members matters: the paths are initialised from dir, and pulled from
    // data, so each must follow what it uses. Because pulled lies inside data, removing data also
    // removes the published files, and publish() or put_snapshot() has to come after such a
    // removal. For the same reason a tree of data covers the pulled files.
    TempDir dir;
    fs::path data = dir / "data";
    fs::path other = dir / "other";
    fs::path pulled = data / "sync" / "remote" / "other-1";
};

TEST_F(MergeDevice, RefusesAMissingSnapshotOrAnotherFormat) {
    const std::string prefix = pulled.string() + ": snapshot format ";
    const std::string suffix = ", this build knows 1 — update this device";
    struct Case {
        std::optional<std::string> snapshot;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, pulled.string() + ": no snapshot"},
        {"{\"format\": 1",
         (pulled / "snapshot.json").string() + ": EOF while parsing an object at line 1 column 12"},
        {R"({"format": 2})", prefix + "Some(Number(2))" + suffix},
        {R"({"players": null})", prefix + "None" + suffix},
        {R"({"format": 1.0})", prefix + "Some(Number(1.0))" + suffix},
        {R"({"format": -1})", prefix + "Some(Number(-1))" + suffix},
        {R"({"format": "1\u001b[2J\"\\"})", prefix + R"(Some(String("1\u{1b}[2J\"\\")))" + suffix},
        {R"({"format": [true, {"b": null, "a": 1e300}]})",
         prefix + R"(Some(Array [Bool(true), Object {"a": Number(1e300), "b": Null}]))" + suffix},
        {R"([{"format": 1}])", prefix + "None" + suffix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        fs::remove_all(pulled);
        // In the case without a snapshot the pulled folder itself is absent too, since it was just
        // removed and nothing makes it again.
        if (c.snapshot) {
            put_snapshot(*c.snapshot);
        }
        EXPECT_EQ(outcome(merge()), c.want);
        // A merge writes players.json even for an empty career, so its absence shows that the
        // merge stopped before it wrote.
        EXPECT_FALSE(fs::exists(data / "players.json"));
    }
}

TEST_F(MergeDevice, AnEmptySnapshotMergesAsAnEmptyCareer) {
    put_snapshot(R"({"format": 1})");
    // This line is the whole report: a renumbered player or a telemetry copy would each add a line
    // of its own.
    const std::string summary =
        "history +0 (enriched 0), scores improved 0, favourites 0 / stars 0, settings taken []";
    EXPECT_EQ(merge_ok(), Report{summary});
    // The JSON stores are created in their empty form, with sorted keys and indents of two spaces.
    // The import index and the telemetry store are the exceptions: with nothing to hold they are
    // not made.
    EXPECT_EQ(read_file(data / "players.json"), "{\n  \"adopted\": false,\n  \"next_id\": 0,\n  "
                                                "\"players\": [],\n  \"selected\": null\n}");
    EXPECT_EQ(read_file(data / "history.jsonl"), "");
    EXPECT_EQ(read_file(data / "scores.json"), "{\n  \"records\": [],\n  \"version\": 3\n}");
    EXPECT_EQ(read_file(data / "achievements.json"), "{}");
    EXPECT_EQ(read_file(data / "ratings.json"), "{\n  \"players\": {},\n  \"version\": 1\n}");
    EXPECT_EQ(read_file(settings()), "{}");
    EXPECT_FALSE(fs::exists(data / "songs"));
    EXPECT_FALSE(fs::exists(data / "telemetry.db"));
    EXPECT_EQ(temporaries(data), std::set<std::string>{});
}

TEST_F(MergeDevice, WritesTheMergedStoresAndCopiesTheSessions) {
    fill_this_device();
    fill_other_device();
    publish();
    // The 10 events are the 4 of there-1, which is inserted, and the 6 of the better copy of
    // "both", which replaces this device's. here-1 only changes its player and is not counted.
    EXPECT_EQ(merge_ok(),
              (Report{"players: \"Ann\" exists on both devices; 5 merged into 9",
                      "history +1 (enriched 0), scores improved 1, favourites 1 / stars 1, "
                      "settings taken [\"theme\"]",
                      "telemetry: 1 inserted, 1 replaced, 10 events"}));
    // The merged player has id 9 and creation time 100 from the other device but keeps this
    // device's spelling of the name. next_id is 10, the higher of 6 and 10, so the next id given
    // out does not collide with 9.
    EXPECT_EQ(read_file(data / "players.json"),
              "{\n  \"adopted\": false,\n  \"next_id\": 10,\n  \"players\": [\n    {\n      "
              "\"colour\": 0,\n      \"created_ms\": 100,\n      \"id\": 9,\n      \"name\": "
              "\"Ann\"\n    }\n  ],\n  \"selected\": null\n}");
    // This device's run, renumbered, is written anew; the other's keeps its
    // bytes.
    EXPECT_EQ(read_file(data / "history.jsonl"),
              R"({"artist":"Band","difficulty":"hard","player":9,"started_ms":10,"title":"a"})"
              "\n" +
                  run_line(20, "b", 9) + "\n");
    EXPECT_EQ(read_file(data / "achievements.json"),
              "{\n  \"9\": {\n    \"at\": {\n      \"first\": 5,\n      \"second\": 7\n    }\n  "
              "}\n}");
    // Parsing the file and writing it compactly compares the settings by content and not by
    // layout.
    EXPECT_EQ(tavelark::sync::compact(
                  *read_json_file(settings(), tavelark::sync::settings::document_size_limit)),
              R"({"changed_ms":{"theme":8},"local":1,"theme":"light"})");
    const auto seen = seen_by_uid(data / "telemetry.db");
    EXPECT_EQ(seen.size(), 3U);
    // Seen holds whether the session ended, its number of events, its player and its notes. here-1
    // keeps its 3 events and its open end; only the player goes from 5 to 9.
    EXPECT_EQ(seen.at("here-1"), (Seen{false, 3, 9, {}}));
    EXPECT_EQ(seen.at("both"), (Seen{true, 6, 9, {}}));
    EXPECT_EQ(seen.at("there-1"), (Seen{true, 4, 9, {}}));
    // The working copy of the telemetry store must be gone once a merge has succeeded.
    EXPECT_FALSE(fs::exists(data / "sync" / "work.db"));
    EXPECT_EQ(integrity(data / "telemetry.db"), "ok");
    EXPECT_EQ(temporaries(data), std::set<std::string>{});
}

// A column of the user's, in this device's store or in the other's, is
// theirs: the merge copies the schema's columns, and every session of the
// plan arrives.
TEST_F(MergeDevice, ColumnsOfTheUsersInEitherStoreStopNoMerge) {
    struct Case {
        std::string name;
        bool here = false;
        bool there = false;
    };
    const std::vector<Case> cases = {
        {"here", true, false}, {"there", false, true}, {"on both sides", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::remove_all(other);
        fill_this_device();
        fill_other_device();
        // The columns are added before publish(), so the other store's extra column is part of the
        // published copy. The two stores use different names, so even with a column on both sides
        // neither store knows the other's.
        for (const auto& [wanted, store, column] :
             {std::tuple{c.here, data, "my_note"}, std::tuple{c.there, other, "weather"}}) {
            if (wanted) {
                auto connection = tavelark::telemetry::test::raw(store / "telemetry.db");
                // The update reaches only the rows present now. Sessions that arrive with the
                // merge have no value in my_note, and the check below relies on that.
                tavelark::telemetry::test::exec(
                    connection,
                    fmt::format("ALTER TABLE gameplay_session ADD COLUMN {} TEXT; UPDATE "
                                "gameplay_session SET {} = 'kept'; ALTER TABLE note_context ADD "
                                "COLUMN {} TEXT",
                                column, column, column));
            }
        }
        publish();
        const auto report = merge_ok();
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report.back(), "telemetry: 1 inserted, 1 replaced, 10 events");
        const auto seen = seen_by_uid(data / "telemetry.db");
        EXPECT_EQ(seen.size(), 3U);
        EXPECT_EQ(seen.at("there-1"), (Seen{true, 4, 9, {}}));
        if (c.here) {
            auto connection = tavelark::telemetry::test::raw(data / "telemetry.db");
            // Joining a null to a text gives null, and group_concat skips nulls, so without ifnull
            // the sessions that have no value would vanish from the result. The ordered subquery
            // hands over the rows by uid.
            auto query = connection.prepare(
                "SELECT group_concat(uid || '=' || ifnull(my_note, '-')) FROM (SELECT * FROM "
                "gameplay_session ORDER BY uid)");
            ASSERT_TRUE(query && query->step().value_or(false));
            // here-1 still has its own row and so its value. The row of "both" was replaced by the
            // other device's, which has no such column, and there-1 came without one.
            EXPECT_EQ(query->text(0).value_or(""), "both=-,here-1=kept,there-1=-");
        }
        EXPECT_EQ(integrity(data / "telemetry.db"), "ok");
    }
}

TEST_F(MergeDevice, TheMergedStoresKeepTheirPermissionBits) {
    fill_this_device();
    fill_other_device();
    publish();
    // In octal these are 0600 and 0640. A merged store is a new file renamed over the old one, so
    // the old bits last only if the merge gives them to the new file.
    const fs::perms private_mode = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms group_mode = private_mode | fs::perms::group_read;
    fs::permissions(data / "scores.json", private_mode);
    fs::permissions(data / "history.jsonl", group_mode);
    fs::permissions(data / "players.json", private_mode);
    merge_ok();
    EXPECT_EQ(fs::status(data / "scores.json").permissions(), private_mode);
    EXPECT_EQ(fs::status(data / "history.jsonl").permissions(), group_mode);
    EXPECT_EQ(fs::status(data / "players.json").permissions(), private_mode);
}

TEST_F(MergeDevice, ADryRunReportsTheSameAndWritesNothing) {
    fill_this_device();
    fill_other_device();
    publish();
    const Tree before = tree(data);
    // No session is copied in a dry run, so the telemetry line is missing; the lines before it are
    // those of the real merge.
    EXPECT_EQ(merge_ok(true), (Report{"players: \"Ann\" exists on both devices; 5 merged into 9",
                                      "history +1 (enriched 0), scores improved 1, favourites 1 / "
                                      "stars 1, settings taken [\"theme\"]"}));
    // The equal tree also shows that no working copy, no temporary file and no new folder was
    // made.
    EXPECT_EQ(tree(data), before);
}

TEST_F(MergeDevice, WithoutTheOthersTelemetryThisDevicesStoreIsUntouched) {
    fill_this_device();
    // The same player on both devices: no remap.
    write_file(other / "players.json", roster({player(5, "Ann", 200)}, 6));
    // The other folder holds nothing but a roster, so publish() writes a snapshot and no telemetry
    // copy.
    publish();
    const std::string store = read_file(data / "telemetry.db");
    const Report report = merge_ok();
    // With no player renumbered and no telemetry pulled, the summary is the only line. The merge
    // then has no change to make in this device's telemetry, so the store must keep its exact
    // bytes.
    ASSERT_EQ(report.size(), 1U);
    EXPECT_TRUE(report[0].starts_with("history +0")) << report[0];
    EXPECT_EQ(read_file(data / "telemetry.db"), store);
    EXPECT_FALSE(fs::exists(data / "telemetry.db-wal"));
}

TEST_F(MergeDevice, RelabelsThisDevicesSessionsAlsoWithoutTheOthersTelemetry) {
    fill_this_device();
    fill_other_device(false);
    publish();
    const std::string store = read_file(data / "telemetry.db");
    // The two lines are the renumbering and the summary. The dry run announces the renumbering
    // while the sessions on disk still belong to player 5.
    ASSERT_EQ(merge_ok(true).size(), 2U);
    EXPECT_EQ(read_file(data / "telemetry.db"), store);

    // The real run has no telemetry line either, as no session is inserted or replaced, yet both
    // sessions must change their player.
    EXPECT_EQ(merge_ok().size(), 2U);
    const auto seen = seen_by_uid(data / "telemetry.db");
    ASSERT_EQ(seen.size(), 2U);
    for (const auto& [uid, session] : seen) {
        EXPECT_EQ(session.player_id, 9) << uid;
    }
    EXPECT_EQ(read_file(data / "history.jsonl").find("\"player\":5"), std::string::npos);
}

TEST_F(MergeDevice, RatingsThatDoNotReadStopTheMerge) {
    struct Case {
        std::optional<std::string> mine;
        std::string theirs; // the snapshot's "ratings"
        std::optional<std::string> error;
    };
    // Both columns count in the text without its spaces: {"players":{}} is 14 characters long, and
    // in {"version":1,"version":2} the second key ends at 22. With the spaces written here they
    // would be 15 and 24. A null on either side reads as no ratings, and version 4 from the other
    // device is accepted while the file is written as version 1.
    const std::vector<Case> cases = {
        {R"({"players": {}})", "null",
         "this device: ratings: missing field `version` at line 1 column 14"},
        {std::nullopt, R"({"version": 1, "version": 2})",
         pulled.string() + ": ratings: duplicate field `version` at line 1 column 22"},
        {std::nullopt, "null", std::nullopt},
        {"null", R"({"version": 4})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.value_or("reads"));
        fs::remove_all(data);
        if (c.mine) {
            write_file(data / "ratings.json", *c.mine);
        }
        put_snapshot(R"({"format": 1, "ratings": )" + c.theirs + "}");
        const Tree before = tree(data);
        const auto report = merge();
        if (c.error) {
            EXPECT_EQ(outcome(report), *c.error);
            EXPECT_EQ(tree(data), before);
        } else {
            EXPECT_TRUE(report) << report.error().message();
            EXPECT_EQ(read_file(data / "ratings.json"),
                      "{\n  \"players\": {},\n  \"version\": 1\n}");
        }
    }
}

TEST_F(MergeDevice, TheImportIndexIsTheSortedUnionAndOnlyWrittenWhenNotEmpty) {
    const fs::path songs = dir / "drive" / "songs";
    fs::create_directories(songs);
    // The location file puts the song library outside the data folder, so the index has to be read
    // and written there.
    write_file(data / "library-location.json", R"({"root": ")" + songs.string() + R"("})");
    put_snapshot(R"({"format": 1, "import_index": null})");
    // A null index counts as an empty one, and the union of two empty indexes leaves no file.
    ASSERT_EQ(merge_ok().size(), 1U);
    EXPECT_FALSE(fs::exists(songs / "imported-hashes.json"));
    // An index of another kind is no empty index: the device is left out.
    put_snapshot(R"({"format": 1, "import_index": {"a": 1}})");
    EXPECT_EQ(outcome(merge()), pulled.string() + ": import_index: not a JSON array");

    // This side gives d and b, once each, and its number 7 is dropped; the other side gives c, a
    // and d without its null. Sorted, the union is a, b, c, d.
    write_file(songs / "imported-hashes.json", R"(["d", "b", 7, "b"])");
    put_snapshot(R"({"format": 1, "import_index": ["c", "a", null, "d"]})");
    ASSERT_EQ(merge_ok().size(), 1U);
    EXPECT_EQ(read_file(songs / "imported-hashes.json"),
              "[\n  \"a\",\n  \"b\",\n  \"c\",\n  \"d\"\n]");
    EXPECT_FALSE(fs::exists(data / "imported-hashes.json"));
}

TEST_F(MergeDevice, HistoryIsWrittenExactlyAsMerged) {
    // The leading spaces, the blank line and the missing final newline each test one rule: a kept
    // line keeps its bytes, a blank line is dropped, and the merged file ends with a newline.
    write_file(data / "history.jsonl", "  {\"started_ms\": 1, \"title\": \"a\", \"artist\": \"b\", "
                                       "\"difficulty\": \"easy\"}\n\nnot json");
    put_snapshot(R"({"format": 1, "history": "not json\n{\"z\": 1}"})");
    ASSERT_EQ(merge_ok().size(), 1U);
    // The line "not json" stands on both sides and appears once. The object with only z has no
    // start time and is kept all the same.
    EXPECT_EQ(read_file(data / "history.jsonl"),
              "  {\"started_ms\": 1, \"title\": \"a\", \"artist\": \"b\", \"difficulty\": "
              "\"easy\"}\nnot json\n{\"z\": 1}\n");
}

// This device's stores that exist but do not read stop the merge before
// anything is written, in a dry run too; they are never taken for empty.
TEST_F(MergeDevice, StoresThatDoNotReadStopTheMergeAndStayAsTheyAre) {
    // Without a library-location.json the index belongs in songs/imported below the data folder.
    const fs::path songs = data / "songs" / "imported";
    struct Case {
        fs::path file;
        std::optional<std::string> text; // none: a folder in its place
        std::string reason;
        std::uintmax_t grown_to = 0; // when not 0, the text made this long (sparse)
    };
    const auto at = [](const fs::path& file, const std::string& reason) {
        return file.string() + ": " + reason;
    };
    const fs::path players = data / "players.json";
    const fs::path history = data / "history.jsonl";
    const fs::path scores = data / "scores.json";
    const fs::path achievements = data / "achievements.json";
    const fs::path ratings = data / "ratings.json";
    const fs::path index = songs / "imported-hashes.json";
    const std::string folder = "Is a directory (os error 21)";
    const std::string bytes = "stream did not contain valid UTF-8";
    const std::string empty = "EOF while parsing a value at line 1 column 0";
    std::vector<Case> cases;
    // These stores are each one JSON document and are spoilt in four ways: a folder in their
    // place, a byte that cannot occur in UTF-8, an empty file, and text after the document. In the
    // last one the object takes 8 characters and the space one more, so the x stands at column 10.
    for (const fs::path& file : {players, scores, achievements, ratings, settings(), index}) {
        cases.push_back({file, std::nullopt, at(file, folder)});
        cases.push_back({file, "[\"\xff\"]", at(file, bytes)});
        cases.push_back({file, "", at(file, empty)});
        cases.push_back(
            {file, "{\"a\": 1} x", at(file, "trailing characters at line 1 column 10")});
    }
    // The history stays out of the loop above because it is read line by line, and a line that is
    // not JSON is no error there. The byte \xc3 opens a two-byte character, which the bracket
    // after it cannot complete.
    cases.push_back({history, std::nullopt, at(history, folder)});
    cases.push_back({history, "{}\n\xc3(\n", at(history, bytes)});
    cases.push_back(
        {players, "[]",
         at(players,
            "invalid length 0, expected struct Roster with 4 elements at line 1 column 2")});
    // Counted without spaces, the second key ends at column 23: {"players":[],"players" has 23
    // characters.
    cases.push_back({players, R"({"players": [], "players": [], "next_id": 0, "adopted": false})",
                     at(players, "duplicate field `players` at line 1 column 23")});
    // The version is looked for at the top level, so one inside an array counts as none.
    cases.push_back({scores, R"([{"version": 3}])",
                     "the local score board is version None, this merge knows 3"});
    cases.push_back({achievements, "[]", at(achievements, "not a JSON object")});
    cases.push_back({ratings, "[]",
                     "this device: ratings: invalid length 0, expected struct Ratings with 2 "
                     "elements at line 1 column 2"});
    cases.push_back({settings(), "5", at(settings(), "not a JSON object")});
    cases.push_back({index, R"({"a": "b"})", at(index, "not a JSON array")});
    // Past its limit, by a byte: never read.
    for (const intent::Store store : every_store) {
        // The paths and limits come from the same functions that describe the stores, so the cases
        // follow when a limit changes. The file is stretched to one byte past its limit, and the
        // error must name both lengths.
        const fs::path file = intent::store_paths(data, settings()).of(store);
        const std::uint64_t limit = size_limit(store);
        cases.push_back({file, "{}",
                         at(file, fmt::format("the file is {} bytes, larger than the {} byte limit",
                                              limit + 1, limit)),
                         limit + 1});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        fs::remove_all(data);
        fill_this_device();
        // The file has to go first, since in the folder cases its path becomes a directory.
        // fill_this_device() makes no index, and fs::remove accepts that there is nothing to
        // remove.
        fs::remove(c.file);
        if (c.text) {
            write_file(c.file, *c.text);
            if (c.grown_to != 0) {
                fs::resize_file(c.file, c.grown_to);
            }
        } else {
            // Writing a file below the path turns the path itself into a folder.
            write_file(c.file / "x", "in the way");
        }
        // This roster would renumber Ann from 5 to 9, so a merge that got past the bad store would
        // have several stores to change, and the tree would show it.
        put_snapshot(R"({"format": 1, "players": )" + roster({player(9, "ann", 100)}) + "}");
        const Tree before = tree(data);
        // The dry run goes first and must give the same error; the real run then starts from the
        // same untouched folder.
        for (const bool dry_run : {true, false}) {
            EXPECT_EQ(outcome(merge(dry_run)), c.reason) << dry_run;
            EXPECT_EQ(tree(data), before);
        }
    }
}

// Two stores each within their limit whose merge is not: written, neither
// this merge nor any reader after it would read it back.
TEST_F(MergeDevice, AMergedStorePastItsLimitStopsTheMergeBeforeAnythingIsWritten) {
    fill_this_device();
    // Each device's settings hold one such text and stay under the limit, while the merged
    // settings hold two. With a limit of 100, half would be 51 and two of them 102, past the limit
    // before any other byte is counted.
    const std::string half(settings::document_size_limit / 2 + 1, 'x');
    // The key local exists only here, and theme changed later on the other side, at 9 against 5.
    // So the merged settings take one long text from each device.
    write_file(settings(),
               R"({"changed_ms": {"theme": 5}, "local": ")" + half + R"(", "theme": 1})");
    put_snapshot(R"({"format": 1, "settings": {"changed_ms": {"theme": 9}, "theme": ")" + half +
                 R"("}})");
    // The merged file is spelt out in full because the error has to name its exact length.
    const std::string merged = "{\n  \"changed_ms\": {\n    \"theme\": 9\n  },\n  \"local\": \"" +
                               half + "\",\n  \"theme\": \"" + half + "\"\n}";
    const Tree before = tree(data);
    EXPECT_EQ(outcome(merge()),
              fmt::format("{}: the merged file would be {} bytes, larger than the {} byte limit",
                          settings().string(), merged.size(), settings::document_size_limit));
    EXPECT_EQ(tree(data), before);
    // Within the limit, the same merge writes exactly that.
    write_file(settings(), R"({"changed_ms": {"theme": 5}, "local": "", "theme": 1})");
    put_snapshot(R"({"format": 1, "settings": {"changed_ms": {"theme": 9}, "theme": ")" + half +
                 R"("}})");
    ASSERT_EQ(merge_ok().size(), 1U);
    EXPECT_EQ(read_file(settings()), "{\n  \"changed_ms\": {\n    \"theme\": 9\n  },\n  "
                                     "\"local\": \"\",\n  \"theme\": \"" +
                                         half + "\"\n}");
}

TEST_F(MergeDevice, RepeatedMembersOfTheGenericStoresStopNothing) {
    // In these stores the last of two equal keys wins: the achievements keep b, the theme is b,
    // and the scores pass as version 3 although a 2 comes first. The roster and the ratings, by
    // contrast, refuse a repeated key.
    write_file(data / "achievements.json", R"({"5": {"at": {"a": 1}}, "5": {"at": {"b": 2}}})");
    write_file(settings(), R"({"theme": "a", "theme": "b"})");
    write_file(data / "scores.json", R"({"version": 2, "records": [], "version": 3})");
    put_snapshot(R"({"format": 1})");
    ASSERT_EQ(merge_ok().size(), 1U);
    EXPECT_EQ(tavelark::sync::compact(*read_json_file(
                  data / "achievements.json", tavelark::sync::achievements::document_size_limit)),
              R"({"5":{"at":{"b":2}}})");
    EXPECT_EQ(read_file(settings()), "{\n  \"theme\": \"b\"\n}");
}

// Each new store waits in its temporary file before any database is
// touched: a temporary file that cannot be written, or a telemetry copy
// that fails, leaves every store as it was and no temporary file behind.
TEST_F(MergeDevice, AFailureBeforeTheRenamesChangesNoStore) {
    const fs::path songs = data / "songs" / "imported";
    struct Case {
        std::string name;
        std::function<void()> spoil;
        std::string want;
    };
    std::vector<Case> cases;
    // A folder at a store's temporary path makes the staging of that store fail. Blocking the
    // seven in turn stops the merge at a different store each time, and whatever was staged before
    // that point has to be removed.
    for (const fs::path& target : {data / "history.jsonl", data / "scores.json",
                                   data / "achievements.json", data / "ratings.json", settings(),
                                   songs / "imported-hashes.json", data / "players.json"}) {
        const fs::path temp = temporary_path(target);
        // The path is captured by value because spoil runs after this loop has ended.
        cases.push_back({temp.string(), [temp] { write_file(temp / "x", "in the way"); },
                         temp.string() + ": Is a directory (os error 21)"});
    }
    // A store the user made read-only is refused as a direct write to it
    // would be, the superuser too; the stores staged before it go again.
    for (const fs::path& target : {data / "scores.json", data / "players.json"}) {
        // A rename over a read-only file succeeds, since it needs rights on the folder and not on
        // the file. The refusal therefore depends on the merge looking at the store's own
        // permissions.
        cases.push_back({target.string() + " made read-only",
                         [target] { fs::permissions(target, fs::perms::owner_read); },
                         target.string() + ": Permission denied (os error 13)"});
    }
    cases.push_back({"the other's copy is no database",
                     [this] { write_file(pulled / "telemetry.db", std::string(5000, 'x')); },
                     // Refused by its header, before it is copied.
                     (pulled / "telemetry.db").string() +
                         ": not a usable telemetry copy: no SQLite header: it is not a database"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::remove_all(other);
        fill_this_device();
        // The index is written only when the union is not empty, so the case that blocks its
        // temporary file needs an entry here.
        write_file(songs / "imported-hashes.json", R"(["h1"])");
        fill_other_device();
        publish();
        c.spoil();
        // The tree is taken after the spoiling, so the planted folder or the overwritten copy is
        // part of the state that must stay.
        const Tree before = tree(data);
        const Tree songs_before = tree(songs);
        auto report = merge();
        EXPECT_EQ(outcome(report), c.want);
        Tree after = tree(data);
        // The working copy stays after a failed telemetry merge until the
        // next merge removes it.
        after.erase("sync/work.db");
        // Erasing a path that is not in the map does nothing, so these lines also suit the cases
        // that fail before a working copy exists.
        after.erase("sync/work.db-wal");
        after.erase("sync/work.db-shm");
        EXPECT_EQ(after, before);
        EXPECT_EQ(tree(songs), songs_before);
        EXPECT_EQ(temporaries(data), std::set<std::string>{});
        EXPECT_EQ(integrity(data / "telemetry.db"), "ok");
        // Still player 5: the renumbering to 9 that a finished merge makes has not reached the
        // store.
        EXPECT_EQ(seen_by_uid(data / "telemetry.db").at("here-1").player_id, 5);
    }
}

// Hostile values in the other device's copy never reach this device's
// store: the sessions holding them are left out, and every read of the
// store still succeeds afterwards.
TEST_F(MergeDevice, SessionsThatThisDeviceCouldNotReadAreLeftOut) {
    fill_this_device();
    // Ann has id 5 on both devices, so nobody is renumbered and the report begins with the summary
    // line.
    write_file(other / "players.json", roster({player(5, "Ann", 200)}, 6));
    // The store made here accepts what the steps below put into it: a second session with the uid
    // good, values that do not suit their columns, and a further event at a sequence already used.
    tavelark::telemetry::test::make_loose_store(other / "telemetry.db");
    {
        auto store = open_store(other / "telemetry.db");
        add_session(store, {.uid = "good", .events = 2, .ended = true, .player_id = 5});
        add_session(store, {.uid = "text", .events = 2});
        add_session(store, {.uid = "slot", .events = 2});
        add_session(store, {.uid = "good", .events = 9, .ended = true});
        add_session(store, {.uid = "twice", .events = 2});
        add_session(store, {.uid = "fine", .events = 1});
        auto connection = tavelark::telemetry::test::raw(other / "telemetry.db");
        // Each statement spoils one session: text in chart_format, 300 in player_slot, and for
        // "twice" another event at sequence 1.
        tavelark::telemetry::test::exec(
            connection, "UPDATE gameplay_session SET chart_format = 'v2' WHERE uid = 'text';"
                        "UPDATE gameplay_session SET player_slot = 300 WHERE uid = 'slot';"
                        "INSERT INTO gameplay_event (session_id, sequence, event_type) "
                        "SELECT session_id, 1, 21 FROM gameplay_session WHERE uid = 'twice';");
    }
    publish();
    const Report report = merge_ok();
    ASSERT_EQ(report.size(), 3U);
    // Inserted are the first "good" with 2 events and "fine" with 1, so 3 events in all. Left out
    // are "text", "slot", "twice" and the second "good", although that one is ended and has 9
    // events.
    EXPECT_EQ(report[1], "telemetry: 2 inserted, 0 replaced, 3 events");
    EXPECT_EQ(report[2], "telemetry: 4 session(s) left out (unreadable values or a repeated uid)");
    const auto seen = seen_by_uid(data / "telemetry.db");
    EXPECT_EQ((std::set<std::string>{"here-1", "both", "good", "fine"}), [&] {
        std::set<std::string> uids;
        for (const auto& [uid, _] : seen) {
            uids.insert(uid);
        }
        return uids;
    }());
    EXPECT_EQ(seen.at("good"), (Seen{true, 2, 5, {}}));
    EXPECT_EQ(integrity(data / "telemetry.db"), "ok");
    auto store = tavelark::telemetry::Store::open_readonly(data / "telemetry.db");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->sessions(-1));
    EXPECT_TRUE(store->attached_count());
    // The four are here-1 and "both" of this device and the two inserted sessions.
    EXPECT_EQ(counts(data).sessions, 4U);

    // A second merge of the same copy adds nothing and still says so.
    const Report again = merge_ok();
    ASSERT_EQ(again.size(), 3U);
    EXPECT_EQ(again[1], "telemetry: 0 inserted, 0 replaced, 0 events");
}

// Only the sessions the plan takes are screened: a bad one is left out and
// counted; a bad one this device already holds in a better state is neither
// taken nor read, whatever row is bad; the later of a repeated uid is left
// out when the plan would take it.
TEST_F(MergeDevice, OnlyTheSessionsTakenAreScreened) {
    struct Case {
        std::string name;
        std::string spoil; // applied to the sessions named {0}
    };
    const std::vector<Case> cases = {
        {"text in a session column",
         "UPDATE gameplay_session SET difficulty = 'hard' WHERE uid = '{0}'"},
        {"an event code above a byte",
         "UPDATE gameplay_event SET event_type = 256 WHERE sequence = 1 AND session_id = "
         "(SELECT session_id FROM gameplay_session WHERE uid = '{0}')"},
        {"a note of a blob",
         "INSERT INTO session_note (session_id, written_ms, kind, text) SELECT session_id, 1, 1, "
         "x'41' FROM gameplay_session WHERE uid = '{0}'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::remove_all(other);
        fill_this_device();
        {
            auto store = open_store(data / "telemetry.db");
            // Ended and with 5 events, this session beats the other device's copy, which has 2
            // events and no end, so the plan does not take that copy.
            add_session(store, {.uid = "held", .events = 5, .ended = true, .player_id = 5});
        }
        write_file(other / "players.json", roster({player(5, "Ann", 200)}, 6));
        tavelark::telemetry::test::make_loose_store(other / "telemetry.db");
        {
            auto store = open_store(other / "telemetry.db");
            add_session(store, {.uid = "taken", .events = 2, .ended = true});
            add_session(store, {.uid = "held", .events = 2});
            add_session(store, {.uid = "twin", .events = 2, .ended = true});
            // The same uid as the session before it: the first copy, with 2 events, is taken, and
            // this one is left out even with 9.
            add_session(store, {.uid = "twin", .events = 9, .ended = true});
            add_session(store, {.uid = "fine", .events = 1});
            auto connection = tavelark::telemetry::test::raw(other / "telemetry.db");
            // Both sessions get the same bad value, so only the plan makes the difference: "taken"
            // is wanted and so counted as left out, while "held" is not wanted and not counted.
            for (const char* uid : {"taken", "held"}) {
                // The statement is known only at run time, which fmt accepts through runtime() in
                // place of its check at compile time.
                tavelark::telemetry::test::exec(connection,
                                                fmt::format(fmt::runtime(c.spoil), uid));
            }
        }
        publish();
        const auto held = seen_by_uid(data / "telemetry.db").at("held");
        const std::string left_out =
            "telemetry: 2 session(s) left out (unreadable values or a repeated uid)";
        const Report report = merge_ok();
        ASSERT_EQ(report.size(), 3U);
        // The first "twin" and "fine" make 2 sessions with 2 and 1 events. The 2 left out are
        // "taken" and the second "twin".
        EXPECT_EQ(report[1], "telemetry: 2 inserted, 0 replaced, 3 events");
        EXPECT_EQ(report[2], left_out);
        const auto seen = seen_by_uid(data / "telemetry.db");
        EXPECT_FALSE(seen.contains("taken"));
        EXPECT_EQ(seen.at("held"), held);
        EXPECT_EQ(seen.at("twin"), (Seen{true, 2, std::nullopt, {}}));
        // here-1, "both" and "held" were in the store before; "twin" and "fine" are new.
        EXPECT_EQ(seen.size(), 5U);
        EXPECT_EQ(integrity(data / "telemetry.db"), "ok");

        // Merging again takes nothing; the sessions it would take are still
        // left out and counted.
        const Report again = merge_ok();
        ASSERT_EQ(again.size(), 3U);
        EXPECT_EQ(again[1], "telemetry: 0 inserted, 0 replaced, 0 events");
        EXPECT_EQ(again[2], left_out);
        EXPECT_EQ(seen_by_uid(data / "telemetry.db"), seen);
    }
}

TEST_F(MergeDevice, ACopyWhoseSessionsAreAViewIsRefused) {
    fill_this_device();
    {
        // The block closes the store before the raw connection below renames its table.
        auto store = open_store(other / "telemetry.db");
        add_session(store, {.uid = "x", .events = 2});
    }
    {
        auto connection = tavelark::telemetry::test::raw(other / "telemetry.db");
        // The view gives the same rows under the expected name, so queries on it would work. The
        // merge can only refuse it by looking at the kind of object and not just at its name.
        tavelark::telemetry::test::exec(
            connection, "ALTER TABLE gameplay_session RENAME TO real_session;"
                        "CREATE VIEW gameplay_session AS SELECT * FROM real_session");
    }
    // When snapshot() refuses a store, publish() copies the file as it stands, which is how a view
    // can reach the pulled folder.
    publish();
    const Tree before = tree(data);
    EXPECT_EQ(outcome(merge()), ((pulled / "telemetry.db").string() +
                                 ": not a usable telemetry copy: `gameplay_session` is not "
                                 "a table"));
    // A working copy may remain after the refusal, so it is taken out of the comparison; the rest
    // of the folder must be as it was.
    Tree after = tree(data);
    after.erase("sync/work.db");
    EXPECT_EQ(after, before);
    EXPECT_EQ(seen_by_uid(data / "telemetry.db").size(), 2U);
}

// A data folder named like an SQLite URI is still one folder: the merge,
// the counts and the published copy all use `file:x/telemetry.db`.
TEST_F(MergeDevice, ADataFolderNamedLikeAUriIsAFolder) {
    fill_other_device();
    publish();
    // The folder's path below is relative, so the test has to work from inside dir.
    const ::tavelark::test::ScopedCwd cwd(dir.path());
    const fs::path uri_data = "file:x";
    {
        // SQLite can read a name that begins with "file:" as a URI, and file:x/telemetry.db would
        // then mean x/telemetry.db. The relative path therefore goes through database_path here
        // and in the snapshot call below.
        auto store = open_store(database_path(uri_data / "telemetry.db"));
        add_session(store, {.uid = "mine", .events = 1});
    }
    const auto report =
        merge_device(test::hold_data_folder(uri_data), uri_data / "settings.json", pulled, false);
    ASSERT_TRUE(report) << report.error().message();
    // This device holds only the session "mine", so both of the other device's sessions are
    // inserted, with 4 and 6 events.
    EXPECT_EQ(report->back(), "telemetry: 2 inserted, 0 replaced, 10 events");
    // The path from dir does not begin with "file:", so this lookup reaches the folder that really
    // has that name.
    EXPECT_EQ(seen_by_uid(dir / "file:x" / "telemetry.db").size(), 3U);
    EXPECT_EQ(counts(uri_data).sessions, 3U);
    const fs::path published = uri_data / "sync" / "publish" / "telemetry.db";
    fs::create_directories(published.parent_path());
    ASSERT_TRUE(tavelark::telemetry::merge::snapshot(database_path(uri_data / "telemetry.db"),
                                                     database_path(published)));
    EXPECT_EQ(seen_by_uid(dir / published).size(), 3U);
    // A folder named x would mean that the name had been read as a URI somewhere.
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "file:x" / "sync" / "work.db"));
}

// Merging B into A and A into B, each from the other's published files,
// gives both devices the same career.
TEST_F(MergeDevice, DoesNotDependOnWhichDeviceMerges) {
    const fs::path a = dir / "a";
    const fs::path b = dir / "b";
    // Ann (A, 5) and ann (B, 9) are one person, created first on B; Dee (B,
    // 5) is another person under Ann's id, created after her.
    write_file(a / "players.json", roster({player(5, "Ann", 200), player(7, "Cy", 300)}, 8));
    write_file(b / "players.json", roster({player(9, "ann", 100), player(5, "Dee", 250)}, 10));
    // The run at 10 is on both devices, under player 5 on A and player 9 on B, who are the same
    // person. The other two runs are on one side each.
    write_file(a / "history.jsonl", run_line(10, "a", 5) + "\n" + run_line(11, "c", 7) + "\n");
    write_file(b / "history.jsonl", run_line(10, "a", 9) + "\n" + run_line(12, "d", 5) + "\n");
    // For s1 B's score of 7 beats A's 5, and t exists only on A, so B has a score to take and A
    // has one to raise.
    write_file(a / "scores.json", R"({"version": 3, "records": [{"song_id": "s1", "difficulty":)"
                                  R"( "hard", "score": 5}, {"title": "t", "artist": "u",)"
                                  R"( "difficulty": "easy", "score": 9}]})");
    write_file(b / "scores.json", R"({"version": 3, "records": [{"song_id": "s1", "difficulty":)"
                                  R"( "hard", "score": 7}]})");
    write_file(a / "achievements.json", R"({"5": {"at": {"x": 4}}, "7": {"at": {"y": 1}}})");
    write_file(b / "achievements.json", R"({"9": {"at": {"x": 2}}, "5": {"at": {"z": 3}}})");
    write_file(a / "ratings.json", R"({"version": 1, "players": {"5": {"song:a": {"song":)"
                                   R"( {"value": 3, "at": 5}}}, "7": {"song:c": {"favorite":)"
                                   R"( {"value": 1, "at": 1}}}}})");
    write_file(b / "ratings.json", R"({"version": 1, "players": {"9": {"song:a": {"song":)"
                                   R"( {"value": 5, "at": 6}}}, "5": {"song:d": {"chart":)"
                                   R"( {"value": 2, "at": 2}}}}})");
    // Each side has the later change for one setting: B for theme, at 6 against 5, and A for
    // volume, at 9 against 3. Taking either file whole would therefore give a wrong result.
    write_file(a / "settings.json",
               R"({"theme": "dark", "volume": 1, "changed_ms": {"theme": 5, "volume": 9}})");
    write_file(b / "settings.json",
               R"({"theme": "light", "volume": 2, "changed_ms": {"theme": 6, "volume": 3}})");
    {
        auto store = open_store(a / "telemetry.db");
        // s1 is better on B and s4 better on A, while s2 is only on A and s3 only on B. Each
        // device thus has one session to replace, one to insert and a better copy of its own to
        // keep.
        add_session(store, {.uid = "s1", .events = 3, .player_id = 5});
        add_session(store, {.uid = "s2", .events = 2, .ended = true, .player_id = 7});
        add_session(store, {.uid = "s4", .events = 8, .ended = true, .player_id = 5});
        auto theirs = open_store(b / "telemetry.db");
        add_session(theirs, {.uid = "s1", .events = 5, .ended = true, .player_id = 9});
        add_session(theirs, {.uid = "s3", .events = 4, .ended = true, .player_id = 5});
        add_session(theirs, {.uid = "s4", .events = 2, .ended = true, .player_id = 9});
    }
    const auto publish_from = [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to);
        ASSERT_TRUE(write_json_file(to / "snapshot.json",
                                    local_snapshot(from, from / "settings.json", "d", 1).value()));
        ASSERT_TRUE(
            tavelark::telemetry::merge::snapshot(from / "telemetry.db", to / "telemetry.db"));
    };
    // Both devices publish before either merges. If one merged first, the other would pull a
    // career that is already merged, and the two merges would not start from the same pair.
    publish_from(a, dir / "published-a");
    publish_from(b, dir / "published-b");
    ASSERT_TRUE(
        merge_device(test::hold_data_folder(a), a / "settings.json", dir / "published-b", false));
    ASSERT_TRUE(
        merge_device(test::hold_data_folder(b), b / "settings.json", dir / "published-a", false));

    // Only the list of players is compared; next_id, adopted and selected are left out.
    const auto players_of = [](const fs::path& folder) {
        return tavelark::sync::compact(*tavelark::sync::member(
            *read_json_file(folder / "players.json", core::roster_size_limit), "players"));
    };
    EXPECT_EQ(players_of(a), players_of(b));
    // Each device rewrites the lines it renumbers and keeps the bytes of the others, so the same
    // run can be spelt in two ways. Parsing each line and writing it compactly removes that
    // difference. The multiset ignores the order of the lines but still counts one that stands
    // twice.
    const auto lines_of = [](const fs::path& folder) {
        std::multiset<std::string> lines;
        const std::string text = read_file(folder / "history.jsonl");
        for (const auto line : core::split_lines(text)) {
            lines.insert(tavelark::sync::compact(*core::json::parse<core::json::Value>(line)));
        }
        return lines;
    };
    EXPECT_EQ(lines_of(a), lines_of(b));
    for (const char* store : {"scores.json", "achievements.json", "ratings.json"}) {
        EXPECT_EQ(read_file(a / store), read_file(b / store)) << store;
    }
    const auto shared = [](const fs::path& folder) {
        return tavelark::sync::compact(tavelark::sync::settings::shared_part(*read_json_file(
            folder / "settings.json", tavelark::sync::settings::document_size_limit)));
    };
    EXPECT_EQ(shared(a), shared(b));
    const auto seen_a = seen_by_uid(a / "telemetry.db");
    EXPECT_EQ(seen_a, seen_by_uid(b / "telemetry.db"));
    EXPECT_EQ(seen_a.size(), 4U);
    // Ann's sessions end under 9 on both devices: s1 as B's copy with 5 events and s4 as A's with
    // 8. Cy keeps 7, and Dee's s3 must have left id 5, which was Ann's on A.
    EXPECT_EQ(seen_a.at("s1"), (Seen{true, 5, 9, {}}));
    EXPECT_EQ(seen_a.at("s2").player_id, 7);
    EXPECT_EQ(seen_a.at("s4"), (Seen{true, 8, 9, {}}));
    EXPECT_NE(seen_a.at("s3").player_id, 5);
}

// The stores of a career that a merge changes, by what they mean: the
// stores' bytes, the shared part of the settings, and every session by uid
// with its player, its events and its notes.
struct Career {
    std::map<std::string, std::string> stores;
    std::string shared_settings;
    std::map<std::string, Seen> sessions;

    friend bool operator==(const Career&, const Career&) = default;
};

// Reads a data folder into a form that two runs can share. The settings are reduced to their
// shared part and the database to its sessions, since equal content there need not mean equal
// bytes. Settings that are missing or do not read, and a missing telemetry store, leave their
// fields empty.
Career career_of(const fs::path& data) {
    Career c;
    for (const char* name : {"players.json", "history.jsonl", "scores.json", "achievements.json",
                             "ratings.json", "songs/imported/imported-hashes.json"}) {
        // A store that is not there is entered as "(none)", so an absent file and an empty one
        // compare as different.
        c.stores[name] = fs::exists(data / name) ? read_file(data / name) : "(none)";
    }
    if (const auto settings =
            read_json_file(data / "settings.json", tavelark::sync::settings::document_size_limit)) {
        // The local variable has the same name as the namespace. Before :: the compiler considers
        // only scopes, so settings:: still means the namespace.
        c.shared_settings = tavelark::sync::compact(settings::shared_part(*settings));
    }
    if (fs::exists(data / "telemetry.db")) {
        c.sessions = seen_by_uid(data / "telemetry.db");
    }
    return c;
}

// An unknown uid makes at() throw, which fails the test, while a known session that has no player
// gives "none".
std::string player_of(const std::map<std::string, Seen>& sessions, const std::string& uid) {
    const auto id = sessions.at(uid).player_id;
    return id ? std::to_string(*id) : "none";
}

// One merge to interrupt: this device's data folder and the other device's
// pulled files, made afresh in `base`.
struct KillFixture {
    std::string name;
    // fill writes the stores of both devices and must have closed its databases when it returns,
    // because publish_into copies the other one next.
    std::function<void(const fs::path& data, const fs::path& other)> fill;
};

// Publishes `other` into `remote` as the other device would.
void publish_into(const fs::path& other, const fs::path& remote) {
    // Unlike MergeDevice::publish() this has no second way to copy a store: if snapshot() refuses
    // the telemetry of a fixture, that is a failure.
    fs::create_directories(remote);
    ASSERT_TRUE(
        write_json_file(remote / "snapshot.json",
                        local_snapshot(other, other / "settings.json", "other-1", 1).value()));
    if (fs::exists(other / "telemetry.db")) {
        ASSERT_TRUE(
            tavelark::telemetry::merge::snapshot(other / "telemetry.db", remote / "telemetry.db"));
    }
}

// Ann 5 and Bob 9 here; ann 9, created first, there: Ann 5 → 9 while Bob
// 9 → another id, a chain that must be applied exactly once.
void chained_renumbering(const fs::path& data, const fs::path& other) {
    // Suppose Bob's new id is 10. Moving 5 to 9 first and 9 to 10 afterwards would carry Ann's
    // plays on to 10 with Bob's, and so would a second pass over sessions that have already moved.
    // The pairs have to be applied together.
    write_file(data / "players.json", roster({player(5, "Ann", 200), player(9, "Bob", 300)}, 10));
    write_file(data / "history.jsonl", run_line(10, "a", 5) + "\n" + run_line(11, "b", 9) + "\n");
    {
        auto store = open_store(data / "telemetry.db");
        add_session(store, {.uid = "ann-play", .events = 2, .ended = true, .player_id = 5});
        add_session(store, {.uid = "bob-play", .events = 3, .ended = true, .player_id = 9});
    }
    write_file(other / "players.json", roster({player(9, "ann", 100)}, 10));
    auto store = open_store(other / "telemetry.db");
    add_session(store, {.uid = "theirs", .events = 1, .ended = true, .player_id = 9});
}

// Every store on both sides; one person under two ids (Ann 5 here, ann 9
// there) and two people under one id (Cy 7 here, Dee 7 there), so both
// sides are renumbered; sessions of each side, one of them on both.
void two_full_careers(const fs::path& data, const fs::path& other) {
    write_file(data / "players.json", roster({player(5, "Ann", 200), player(7, "Cy", 300)}, 8));
    write_file(other / "players.json", roster({player(9, "ann", 100), player(7, "Dee", 350)}, 10));
    write_file(data / "history.jsonl", run_line(10, "a", 5) + "\n" + run_line(11, "c", 7) + "\n");
    write_file(other / "history.jsonl", run_line(10, "a", 9) + "\n" + run_line(12, "d", 7) + "\n");
    write_file(data / "scores.json", R"({"version": 3, "records": [{"title": "a", "artist":)"
                                     R"( "Band", "difficulty": "hard", "score": 10}]})");
    write_file(other / "scores.json", R"({"version": 3, "records": [{"title": "a", "artist":)"
                                      R"( "Band", "difficulty": "hard", "score": 20}]})");
    write_file(data / "achievements.json", R"({"5": {"at": {"x": 4}}, "7": {"at": {"y": 1}}})");
    write_file(other / "achievements.json", R"({"9": {"at": {"x": 2}}, "7": {"at": {"z": 3}}})");
    write_file(data / "ratings.json", R"({"version": 1, "players": {"5": {"song:a": {"song":)"
                                      R"( {"value": 3, "at": 5}}}}})");
    write_file(other / "ratings.json", R"({"version": 1, "players": {"7": {"song:d": {"chart":)"
                                       R"( {"value": 2, "at": 2}}}}})");
    write_file(data / "settings.json", R"({"theme": "dark", "changed_ms": {"theme": 5}})");
    write_file(other / "settings.json", R"({"theme": "light", "changed_ms": {"theme": 8}})");
    // The two indexes share no entry, so the merged one is longer than either and the merge has an
    // index to write.
    write_file(data / "songs" / "imported" / "imported-hashes.json", R"(["h1"])");
    write_file(other / "songs" / "imported" / "imported-hashes.json", R"(["h2"])");
    auto mine = open_store(data / "telemetry.db");
    // The other side's s1 is ended and has 5 events against 3 and no end here, so the merge has a
    // session to replace as well as s3 to insert.
    add_session(mine, {.uid = "s1", .events = 3, .player_id = 5});
    add_session(mine, {.uid = "s2", .events = 2, .ended = true, .player_id = 7});
    auto theirs = open_store(other / "telemetry.db");
    add_session(theirs, {.uid = "s1", .events = 5, .ended = true, .player_id = 9});
    add_session(theirs, {.uid = "s3", .events = 4, .ended = true, .player_id = 7});
}

class MergeDeviceKill : public ::testing::Test {
protected:
    // Where a process cannot be killed at a chosen call, the tests are skipped with the reason
    // given.
    void SetUp() override {
        if (const std::string why = ::tavelark::test::write_kill_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    // This device's folder and the other device's pulled files for
    // `fixture` in `base`; the driver's arguments.
    static std::vector<std::string> make(const KillFixture& fixture, const fs::path& base) {
        // The pulled files go to base/remote, outside the data folder, unlike in MergeDevice. Each
        // call needs a fresh base: the kill points are numbers counted in one run and used in
        // another, so both runs must start from the same stores.
        const fs::path data = base / "data";
        const fs::path other = base / "other";
        fs::create_directories(data);
        fs::create_directories(other);
        fixture.fill(data, other);
        publish_into(other, base / "remote");
        return {data.string(), (data / "settings.json").string(), (base / "remote").string()};
    }

    // The merge runs in a program of its own, since the kill would otherwise end the test.
    const std::string driver = std::string(TAVELARK_TEST_BIN_DIR) + "/merge_device_driver";
};

// The list is built on the first call and shared from then on. MergeSweep refers to it by index,
// and two tests take its front(), so the chained renumbering has to stay first.
const std::vector<KillFixture>& kill_fixtures() {
    static const std::vector<KillFixture> fixtures = {
        {"chained renumbering", chained_renumbering},
        {"two full careers", two_full_careers},
    };
    return fixtures;
}

// One test's share of the kill sweep: a fixture, the calls it kills at, and
// which of `parts` equal runs of them it takes. The parts run side by side.
struct MergeSweep {
    // An index into kill_fixtures().
    std::size_t fixture;
    bool at_rename;
    // Counted from 0 and below parts; the test's name shows it from 1.
    std::size_t part;
    std::size_t parts;
};

// The sweep of the writes is split into 4 parts and that of the renames into 2, so the two
// fixtures give 2 × (4 + 2) = 12 tests.
std::vector<MergeSweep> merge_sweeps() {
    constexpr std::size_t write_parts = 4;
    constexpr std::size_t rename_parts = 2;
    std::vector<MergeSweep> all;
    for (std::size_t f = 0; f < kill_fixtures().size(); ++f) {
        for (const bool at_rename : {false, true}) {
            const std::size_t parts = at_rename ? rename_parts : write_parts;
            for (std::size_t part = 0; part < parts; ++part) {
                all.push_back({f, at_rename, part, parts});
            }
        }
    }
    return all;
}

// The first sweep is called ChainedRenumbering_WritesPart1Of4. googletest allows no spaces in such
// a name and needs each name to be unique, so a space is dropped and the letter after it becomes a
// capital.
std::string merge_sweep_name(const MergeSweep& s) {
    std::string fixture;
    bool word_start = true;
    for (const char c : kill_fixtures()[s.fixture].name) {
        if (c == ' ') {
            word_start = true;
        } else {
            // toupper is undefined for a negative char other than EOF, hence the cast to unsigned
            // char.
            fixture +=
                word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            word_start = false;
        }
    }
    return fmt::format("{}_{}Part{}Of{}", fixture, s.at_rename ? "Renames" : "Writes", s.part + 1,
                       s.parts);
}

// googletest finds this function through the argument's namespace and uses it in messages, where
// it would otherwise print the bytes of the struct.
void PrintTo(const MergeSweep& s, std::ostream* out) {
    *out << merge_sweep_name(s);
}

class MergeDeviceKillSweep : public MergeDeviceKill,
                             public ::testing::WithParamInterface<MergeSweep> {};

// Killed at any write or rename and run again, a merge comes to the career
// of a merge never interrupted, and leaves no record or staged file. Every
// write and every rename is a kill point, in one of the parts.
TEST_P(MergeDeviceKillSweep, AKillAtAnyWriteOrRenameThenARerunGivesTheCleanCareer) {
    const MergeSweep& sweep = GetParam();
    const KillFixture& fixture = kill_fixtures()[sweep.fixture];
    TempDir clean_dir;
    const auto clean_args = make(fixture, clean_dir.path());
    // The run without a kill comes first and gives two things: the career that each rerun must
    // reach, and the numbers of writes and renames that serve as kill points.
    const auto clean = ::tavelark::test::run_under_write_kill(driver, clean_args);
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    const Career want = career_of(clean_dir / "data");
    // career_of gives no sessions when there is no database, and two such careers would compare as
    // equal, so this makes sure that there is something to compare.
    ASSERT_FALSE(want.sessions.empty());
    // Merging again changes nothing: the state a finished merge is in.
    ASSERT_EQ(::tavelark::test::run_process(driver, clean_args).status, 0);
    ASSERT_EQ(career_of(clean_dir / "data"), want);

    // A merge makes some of each.
    const bool at_rename = sweep.at_rename;
    const std::uint64_t total = at_rename ? clean.counts->renames : clean.counts->writes;
    EXPECT_GT(total, 0U);
    // Calls are counted from 1. With 10 calls in 4 parts the ranges are 1 to 2, 3 to 5, 6 to 7 and
    // 8 to 10: each begins right after the one before it, so rounding down loses no call. With
    // fewer calls than parts some ranges are empty, and the count expected at the end is then 0.
    const std::uint64_t first = total * sweep.part / sweep.parts + 1;
    const std::uint64_t last = total * (sweep.part + 1) / sweep.parts;
    std::uint64_t visited = 0;
    for (std::uint64_t n = first; n <= last; ++n) {
        SCOPED_TRACE(
            fmt::format("killed at {} {} of {}", at_rename ? "rename" : "write", n, total));
        TempDir dir;
        const auto args = make(fixture, dir.path());
        ::tavelark::test::KillAt at;
        (at_rename ? at.rename : at.write) = n;
        // Only the kind of call being swept has a number in at, and the other kind is left without
        // one.
        const auto killed = ::tavelark::test::run_under_write_kill(driver, args, at);
        EXPECT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        visited += killed.killed() ? 1 : 0;
        // The rerun has the same arguments and no kill. It has to deal with what the stopped merge
        // left before it can reach the state of the clean run.
        const auto rerun = ::tavelark::test::run_process(driver, args);
        if (rerun.status != 0) {
            ADD_FAILURE() << "the rerun failed: " << rerun.err;
            // The checks below would only report the same failure again. visited was raised before
            // this point, so the count at the end stays right.
            continue;
        }
        const fs::path data = dir / "data";
        EXPECT_EQ(career_of(data), want);
        EXPECT_EQ(temporaries(data), std::set<std::string>{});
        EXPECT_FALSE(fs::exists(intent::record_path(data)));
        EXPECT_EQ(integrity(data / "telemetry.db"), "ok");
    }
    // Each number in the range must have led to a kill. A run that finished before its call came
    // would leave visited too low.
    EXPECT_EQ(visited, last + 1 - first);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, MergeDeviceKillSweep, ::testing::ValuesIn(merge_sweeps()),
                         [](const ::testing::TestParamInfo<MergeSweep>& param) {
                             return merge_sweep_name(param.param);
                         });

// Killed after the telemetry commit and before the roster's rename, the
// merge of a chained renumbering is completed by the next run, which gives
// each player's plays to that player once: Ann's to 9, Bob's to his new id.
TEST_F(MergeDeviceKill, AKillBeforeTheRostersRenameKeepsEachPlayersPlaysWithThem) {
    const KillFixture& fixture = kill_fixtures().front();
    TempDir clean_dir;
    const auto clean =
        ::tavelark::test::run_under_write_kill(driver, make(fixture, clean_dir.path()));
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    const auto clean_seen = seen_by_uid(clean_dir / "data" / "telemetry.db");
    // Bob's new id is read from the clean run and not fixed in the test. It must not be 9, which
    // now belongs to Ann.
    const std::string bob = player_of(clean_seen, "bob-play");
    EXPECT_EQ(player_of(clean_seen, "ann-play"), "9");
    EXPECT_NE(bob, "9");

    TempDir dir;
    const auto args = make(fixture, dir.path());
    const fs::path data = dir / "data";
    // The roster is renamed last.
    const auto killed = ::tavelark::test::run_under_write_kill(
        driver, args, {.write = std::nullopt, .rename = clean.counts->renames});
    ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
    // At this point the record is in place, the telemetry is committed and the old roster still
    // stands. Ann's play already carries 9, which that roster still gives to Bob, so a merge that
    // read these stores afresh would take her play for his.
    ASSERT_TRUE(fs::exists(intent::record_path(data)));
    EXPECT_EQ(player_of(seen_by_uid(data / "telemetry.db"), "ann-play"), "9");
    EXPECT_NE(read_file(data / "players.json").find("\"Bob\""), std::string::npos);

    // The record is completed before the merge reads a store.
    const auto recovered = intent::recover(test::hold_data_folder(data), data / "settings.json");
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(*recovered, intent::Recovery::Completed);
    // Completing the record puts the staged roster in place, which makes the file equal to the
    // clean run's byte for byte.
    EXPECT_EQ(read_file(data / "players.json"), read_file(clean_dir / "data" / "players.json"));
    EXPECT_FALSE(fs::exists(intent::record_path(data)));
    EXPECT_EQ(temporaries(data), std::set<std::string>{});

    // The record is gone, so the driver now makes an ordinary merge, which must change nothing
    // more. A second renumbering would show as Ann's play under Bob's new id.
    const auto rerun = ::tavelark::test::run_process(driver, args);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    const auto seen = seen_by_uid(data / "telemetry.db");
    EXPECT_EQ(player_of(seen, "ann-play"), "9");
    EXPECT_EQ(player_of(seen, "bob-play"), bob);
    EXPECT_EQ(career_of(data), career_of(clean_dir / "data"));
}

// Every file below `root` that a completed merge kept aside.
std::set<std::string> kept_files(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The number after .kept- varies, as a name already taken leads to the next one, so only
        // the fixed part is searched for.
        if (entry.path().filename().string().find(".kept-") != std::string::npos) {
            out.insert(fs::relative(entry.path(), root).string());
        }
    }
    return out;
}

void append_to(const fs::path& path, const std::string& bytes) {
    // Appending leaves the earlier bytes in place, so a kept file can be compared with the old
    // text plus the new line.
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << bytes;
    ASSERT_TRUE(file) << path;
}

// Killed once every store is staged and the record written, and the game
// writes stores before the next run: that run keeps each written store
// aside under a name of its own before the staged one takes its place,
// says so, and completes the merge; a store nobody wrote is replaced as
// ever, with nothing kept.
TEST_F(MergeDeviceKill, AStoreWrittenAfterTheKillIsKeptAsideByTheRerun) {
    const KillFixture& fixture = kill_fixtures().front();
    TempDir clean_dir;
    const auto clean =
        ::tavelark::test::run_under_write_kill(driver, make(fixture, clean_dir.path()));
    ASSERT_EQ(clean.process.status, 0) << clean.process.err;
    ASSERT_TRUE(clean.counts);
    const Career want = career_of(clean_dir / "data");

    // The rename that would put the first store, the history, in place.
    std::optional<std::uint64_t> before_history;
    // The number is found by trying: each pass kills a fresh merge one rename later than the last.
    // The first kill that leaves the record in place with the history still staged is the one
    // wanted, and the loop ends there.
    for (std::uint64_t n = 1; n <= clean.counts->renames && !before_history; ++n) {
        TempDir probe;
        const auto killed = ::tavelark::test::run_under_write_kill(
            driver, make(fixture, probe.path()), {.rename = n});
        const fs::path data = probe / "data";
        if (killed.killed() && fs::exists(intent::record_path(data)) &&
            fs::exists(temporary_path(data / "history.jsonl"))) {
            before_history = n;
        }
    }
    ASSERT_TRUE(before_history);

    struct Kept {
        std::string store; // relative to the data folder
        std::string as;
        std::string bytes;
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path& data)> play;
        std::vector<Kept> want;
    };
    const std::string played = run_line(30, "new", 5) + "\n";
    const std::string history = run_line(10, "a", 5) + "\n" + run_line(11, "b", 9) + "\n";
    const std::string scores = R"({"version": 3, "records": []})";
    const std::string achieved = R"({"5": {"at": {"first": 30}}})";
    // The order of the expected files matters because the report is compared as one text, with the
    // history's line before the scores'. The fixture makes no achievements on this device, so that
    // store was absent when the merge read it and its appearance counts as a change.
    const std::vector<Case> cases = {
        {"nothing written", [](const fs::path&) {}, {}},
        {"a run appended and the scores rewritten",
         [&](const fs::path& data) {
             append_to(data / "history.jsonl", played);
             write_file(data / "scores.json", scores);
         },
         {{"history.jsonl", "history.jsonl.kept-1", history + played},
          {"scores.json", "scores.json.kept-1", scores}}},
        {"a store made that was not there",
         [&](const fs::path& data) { write_file(data / "achievements.json", achieved); },
         {{"achievements.json", "achievements.json.kept-1", achieved}}},
        {"the first kept name taken",
         [&](const fs::path& data) {
             // With .kept-1 taken the content goes to .kept-2, and the file that was there first
             // must keep its bytes.
             write_file(data / "history.jsonl.kept-1", "earlier");
             append_to(data / "history.jsonl", played);
         },
         {{"history.jsonl", "history.jsonl.kept-2", history + played}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto args = make(fixture, dir.path());
        const fs::path data = dir / "data";
        const auto killed =
            ::tavelark::test::run_under_write_kill(driver, args, {.rename = before_history});
        ASSERT_TRUE(killed.killed()) << killed.process.status << killed.process.err;
        ASSERT_EQ(read_file(data / "history.jsonl"), history);
        c.play(data);
        // Taken after play, so a kept file planted by the case is among those expected to stay.
        const std::set<std::string> kept_before = kept_files(data);
        std::map<std::string, std::string> earlier;
        for (const std::string& name : kept_before) {
            earlier[name] = read_file(data / name);
        }

        const auto rerun = ::tavelark::test::run_process(driver, args);
        ASSERT_EQ(rerun.status, 0) << rerun.err;
        std::string want_report;
        std::set<std::string> want_kept = kept_before;
        for (const Kept& k : c.want) {
            want_report += fmt::format(
                "{} had changed since the stopped merge; its later content is kept as {}\n",
                fs::path(k.store).filename().string(), fs::path(k.as).filename().string());
            want_kept.insert(k.as);
            EXPECT_EQ(fs::exists(data / k.as) ? read_file(data / k.as) : "(none)", k.bytes);
        }
        // The lines about kept stores open the output. The search behind them makes sure that no
        // further store is reported as changed.
        EXPECT_EQ(rerun.out.substr(0, want_report.size()), want_report);
        EXPECT_EQ(rerun.out.find("had changed", want_report.size()), std::string::npos);
        EXPECT_EQ(kept_files(data), want_kept);
        for (const auto& [name, bytes] : earlier) {
            EXPECT_EQ(read_file(data / name), bytes) << name;
        }
        // The later content is set aside and not merged, so the career is that of a merge nobody
        // disturbed.
        EXPECT_EQ(career_of(data), want);
        EXPECT_FALSE(fs::exists(intent::record_path(data)));
        EXPECT_EQ(temporaries(data), std::set<std::string>{});
    }
}

// What a run finds of a merge that stopped before its record was in place:
// the staged files and the record's temporary are removed and no store
// changes; a record in place that does not read stops the run and stays.
TEST_F(MergeDevice, LeftoversOfAMergeStoppedBeforeItsRecordAreRemoved) {
    struct Case {
        std::string name;
        std::optional<std::string> record_temporary;
        std::optional<std::string> record;
        std::uintmax_t record_bytes; // the record made sparse to this length; 0: as written
        std::string want;            // the outcome of recover
    };
    const fs::path record = intent::record_path(data);
    // This is 2 GiB, or 2147483648 bytes. The file is made sparse, and further down only its
    // length is compared, not its content.
    const std::uintmax_t giant_bytes = 2ULL * 1024 * 1024 * 1024;
    // A record counts once it has its final name. Under its temporary name even a whole one is
    // discarded. Staged stores alone give "nothing", although they are removed as well.
    const std::vector<Case> cases = {
        {"staged stores only", std::nullopt, std::nullopt, 0, "nothing"},
        {"a torn record", R"({"assign": [[1, 9]], "repl)", std::nullopt, 0, "discarded"},
        {"a whole record never renamed", R"({"assign": [], "replace": ["players"]})", std::nullopt,
         0, "discarded"},
        {"a record in place that does not read", std::nullopt, R"({"assign": 5})", 0,
         record.string() + ": not a record of a merge"},
        {"a record in place past its limit", std::nullopt,
         R"({"assign": [], "replace": ["players"]})", giant_bytes,
         fmt::format("{}: the file is {} bytes, larger than the {} byte limit: no merge writes a "
                     "record this large — move it out of the data folder and sync again",
                     record.string(), giant_bytes, intent::record_max_bytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fill_this_device();
        for (const char* name : {"players.json", "history.jsonl", "scores.json"}) {
            write_file(temporary_path(data / name), "staged");
        }
        if (c.record_temporary) {
            write_file(temporary_path(record), *c.record_temporary);
        }
        if (c.record) {
            write_file(record, *c.record);
            if (c.record_bytes != 0) {
                fs::resize_file(record, c.record_bytes);
            }
        }
        const Career before = career_of(data);
        const auto recovered = intent::recover(test::hold_data_folder(data), settings());
        const std::string got = !recovered ? recovered.error().message()
                                : *recovered == intent::Recovery::Nothing   ? "nothing"
                                : *recovered == intent::Recovery::Discarded ? "discarded"
                                                                            : "completed";
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(career_of(data), before);
        if (c.record) {
            if (c.record_bytes == 0) {
                EXPECT_EQ(read_file(record), *c.record);
            } else {
                EXPECT_EQ(fs::file_size(record), c.record_bytes);
            }
            // The staged stores stay beside a record that does not read, since they may be what it
            // refers to.
            EXPECT_EQ(temporaries(data).size(), 3U);
            // No snapshot has been put into the folder, so without the record the merge would stop
            // at the missing snapshot. Getting the record's error shows that recovery comes first.
            EXPECT_EQ(outcome(merge()), c.want);
        } else {
            EXPECT_EQ(temporaries(data), std::set<std::string>{});
            EXPECT_FALSE(fs::exists(record));
        }
    }
}

// The limit on the record holds what a merge writes for a career at the
// history's own bound, about a million runs, every one's session
// renumbered, with ids and fingerprints at their widest and every store
// replaced. The record's length grows by the same bytes with each session.
TEST(MergeRecord, TheLimitHoldsAMillionSessionsRenumberedAtTheWidestIds) {
    using intent::Store;
    TempDir dir;
    const intent::Fingerprint widest{.size_bytes = UINT64_MAX,
                                     .mtime_ns = UINT64_MAX,
                                     .device = UINT64_MAX,
                                     .inode = UINT64_MAX};
    const auto length_with = [&](std::size_t sessions) {
        // before has one entry for each of the seven stores in replaced. The numbers must agree,
        // as a record with too few entries is refused when it is read.
        intent::Intent record{.replaced = {Store::History, Store::Scores, Store::Achievements,
                                           Store::Ratings, Store::Settings, Store::Index,
                                           Store::Players},
                              .assignments = {},
                              .before = std::vector<std::optional<intent::Fingerprint>>(7, widest)};
        // -1 wraps to the widest unsigned number, 20 digits.
        record.assignments.assign(sessions, {.session_id = -1, .player_id = -1});
        // Each call replaces the record of the one before. Reading it back and comparing makes
        // sure that the measured length belongs to a record that can be used.
        const auto written = intent::write_record(dir.path(), record);
        EXPECT_TRUE(written) << written.error().message();
        const auto read = intent::read_record(dir.path());
        EXPECT_TRUE(read && *read == record);
        return fs::file_size(intent::record_path(dir.path()));
    };
    // The lengths for 1, 2 and 3 sessions show that the growth is even, so the length for a
    // million can be worked out without writing such a record.
    const std::uintmax_t one = length_with(1);
    const std::uintmax_t per_session = length_with(2) - one;
    EXPECT_EQ(length_with(3), one + 2 * per_session);
    // In the indented file each number takes a line break, 6 spaces and 20 digits, which is 54
    // bytes for the two. The brackets with their line breaks and 4 spaces add 12 and the two
    // commas 2, which makes 68.
    EXPECT_EQ(per_session, 68U);
    // one holds the fixed part and a single session, so one session is taken off before a million
    // are added. The sessions alone come to 68,000,000 bytes.
    EXPECT_LE(one - per_session + 1'000'000 * per_session, intent::record_max_bytes);
}

// A record in place is completed; a store that is not as the record says
// the merge read it is kept aside first, each one a line; with nothing
// recorded of the stores, every store found is.
TEST_F(MergeDevice, ACompletedMergeKeepsAsideTheStoresNotAsRecorded) {
    using intent::Store;
    const fs::path record = intent::record_path(data);
    // The entries of before go by position: the history first and the players second, as in
    // replaced.
    const auto write_record = [&](std::vector<std::optional<intent::Fingerprint>> before) {
        const auto written =
            intent::write_record(data, {.replaced = {Store::History, Store::Players},
                                        .assignments = {},
                                        .before = std::move(before)});
        ASSERT_TRUE(written) << written.error().message();
    };
    // A fingerprint holds a file's size, time, device and inode, so it fits only the files of the
    // current case. It is taken within setup, after the stores have been written anew.
    const auto as_now = [&] {
        return std::vector{intent::fingerprint_of(data / "history.jsonl"),
                           intent::fingerprint_of(data / "players.json")};
    };
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string want; // the outcome of recover
        std::vector<std::string> kept;
    };
    // A store is kept when it differs from what was recorded, which includes a store where none
    // was recorded. One that has gone leaves nothing to keep. Without a before list no store can
    // be shown to be unchanged, so both are kept, while a list with one entry for two stores makes
    // the whole record invalid.
    const std::vector<Case> cases = {
        {"as recorded", [&] { write_record(as_now()); }, "completed", {}},
        {"a run appended",
         [&] {
             // The fingerprints are taken before the append, so the history's no longer fits when
             // recovery looks at it.
             write_record(as_now());
             append_to(data / "history.jsonl", run_line(30, "new", 5) + "\n");
         },
         "completed",
         {"history.jsonl"}},
        {"a store gone since",
         [&] {
             write_record(as_now());
             fs::remove(data / "history.jsonl");
         },
         "completed",
         {}},
        {"a store recorded as none that is there",
         [&] {
             write_record({std::nullopt, intent::fingerprint_of(data / "players.json")});
         },
         "completed",
         {"history.jsonl"}},
        {"nothing recorded of the stores",
         [&] { write_file(record, R"({"assign": [], "replace": ["history", "players"]})"); },
         "completed",
         {"history.jsonl", "players.json"}},
        {"a store too few recorded",
         [&] {
             write_file(record, R"({"assign": [], "replace": ["history", "players"],)"
                                R"( "before": [null]})");
         },
         record.string() + ": not a record of a merge",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fill_this_device();
        for (const char* name : {"history.jsonl", "players.json"}) {
            // The staged text names its store, so a file renamed to the wrong place would be
            // noticed.
            write_file(temporary_path(data / name), std::string("staged ") + name);
        }
        c.setup();
        // What stands in the stores after setup is what must turn up again in the kept files.
        std::map<std::string, std::string> found;
        for (const char* name : {"history.jsonl", "players.json"}) {
            found[name] = fs::exists(data / name) ? read_file(data / name) : "(none)";
        }

        std::vector<std::string> lines;
        // The report lines are collected in the vector passed here.
        const auto recovered = intent::recover(test::hold_data_folder(data), settings(), &lines);
        EXPECT_EQ(!recovered                                  ? recovered.error().message()
                  : *recovered == intent::Recovery::Completed ? "completed"
                                                              : "other",
                  c.want);
        std::vector<std::string> want_lines;
        std::set<std::string> want_kept;
        for (const std::string& name : c.kept) {
            want_lines.push_back(fmt::format(
                "{0} had changed since the stopped merge; its later content is kept as {0}.kept-1",
                name));
            want_kept.insert(name + ".kept-1");
            EXPECT_EQ(read_file(data / (name + ".kept-1")), found[name]);
        }
        EXPECT_EQ(lines, want_lines);
        EXPECT_EQ(kept_files(data), want_kept);
        if (recovered) {
            // In each completed case the staged text takes the store's place, also where the store
            // itself had gone.
            EXPECT_EQ(read_file(data / "history.jsonl"), "staged history.jsonl");
            EXPECT_EQ(read_file(data / "players.json"), "staged players.json");
            EXPECT_FALSE(fs::exists(record));
        } else {
            // A refused record leaves both staged files where they are.
            EXPECT_EQ(temporaries(data).size(), 2U);
        }
    }
}

} // namespace
} // namespace tavelark::sync
