/*
 * Tests the file side of sync against real files in temporary folders: counting what a data folder
 * holds, walking it, writing and reading JSON, the device configuration, the published snapshot
 * and the CSV track list. A test lays out files, calls one function and compares its whole result,
 * so the exact text and key order are part of what is pinned. Much of the input is damaged,
 * missing or of the wrong type, to fix which faults count as nothing, which leave a value out and
 * which must be reported as an error. Each test makes its own folder, so their order does not
 * matter.
 */
#include "sync/files.hpp"

#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "chart/twin.hpp"
#include "library/doc.hpp"
#include "library/store.hpp"
#include "support/temp_dir.hpp"
#include "sync/device_files.hpp"
#include "sync/value.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge_fixtures.hpp"
#include "telemetry/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::sync {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::read_file;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;

// This hides the outer function of the same name and gives transform() one plain function to take.
// The call inside must stay qualified: unqualified, it would find this function again and recurse
// without end.
std::string compact(const core::json::Value& value) {
    return tavelark::sync::compact(value);
}

// The folder itself is not created here. A missing telemetry store gives sessions 0 and events 0,
// unlike one that is there but cannot be read.
TEST(SyncCounts, AnEmptyDataFolderCountsNothing) {
    TempDir dir;
    EXPECT_EQ(counts_text(counts(dir / "data")),
              "players 0 · history 0 · scores 0 · achievements 0 · sessions 0 · events 0 · "
              "library 0 files, 0.00 GB");
}

TEST(SyncCounts, ShowsTheLibraryInDecimalGigabytesWithTwoDecimals) {
    struct Case {
        std::uint64_t bytes;
        std::string tail;
    };
    // A gigabyte is 10^9 bytes here, and the value is rounded, not cut: 5,000,000 bytes is 0.005
    // and shows as 0.01, while one byte less shows as 0.00.
    for (const Case& c : {Case{1'234'567'890, "library 3 files, 1.23 GB"},
                          Case{5'000'000, "library 3 files, 0.01 GB"},
                          Case{4'999'999, "library 3 files, 0.00 GB"}}) {
        SCOPED_TRACE(c.bytes);
        const Counts n{1, 2, 3, 4, 5, 6, 3, c.bytes};
        EXPECT_EQ(counts_text(n), "players 1 · history 2 · scores 3 · achievements 4 · sessions 5 "
                                  "· events 6 · " +
                                      c.tail);
    }
}

TEST(SyncCounts, CountsEveryStoreAndReadsTelemetryWithoutChangingIt) {
    TempDir dir;
    const fs::path data = dir / "data";
    write_file(data / "players.json",
               R"({"players": [{"id": 1, "name": "Ann", "created_ms": 5, "colour": 0},
                  {"id": 2, "name": "Bob", "created_ms": 6, "colour": 1}],
                  "next_id": 3, "adopted": true, "selected": 1})");
    // Two of these four lines count. The second has no title and the third is not JSON; neither
    // stops the lines after it from being counted.
    write_file(
        data / "history.jsonl",
        "{\"started_ms\": 1, \"title\": \"a\", \"artist\": \"b\", \"difficulty\": \"easy\"}\n"
        "{\"started_ms\": 2, \"artist\": \"b\", \"difficulty\": \"easy\"}\n"
        "not json\n"
        "{\"started_ms\": 3, \"title\": \"c\", \"artist\": \"b\", \"difficulty\": \"hard\"}\n");
    write_file(data / "scores.json", R"({"version": 3, "records": [{}, {}, {}]})");
    // Achievements are counted by the entries inside "at", not by player: player 1 gives two, and
    // player 2 gives none because its "at" is a number.
    write_file(data / "achievements.json", R"({"1": {"at": {"a": 1, "b": 2}}, "2": {"at": 5}})");
    // A store left in rollback-journal mode: a read-write open would turn it
    // to WAL.
    const fs::path store_path = data / "telemetry.db";
    {
        // The schema is applied over a raw connection first, and the count it returns is checked,
        // so a new migration means changing this number. The scope closes the connection before
        // the store is opened.
        auto connection = tavelark::telemetry::test::raw(store_path);
        ASSERT_EQ(
            tavelark::telemetry::schema::apply(connection, tavelark::telemetry::schema::migrations),
            3U);
    }
    {
        auto store = tavelark::telemetry::test::open_store(store_path);
        tavelark::telemetry::test::add_session(store, {.uid = "a", .events = 4});
        tavelark::telemetry::test::add_session(store, {.uid = "b", .events = 3, .ended = true});
    }
    {
        // SQLite can leave WAL mode only when no other connection has the database open, so the
        // store above must be closed by the end of its scope before this runs.
        auto connection = tavelark::telemetry::test::raw(store_path);
        tavelark::telemetry::test::exec(connection, "PRAGMA journal_mode = DELETE");
    }
    // Taken after the last write of the setup, so any later difference in the bytes comes from
    // counting.
    const std::string store_bytes = read_file(store_path);
    const fs::path songs = data / "songs" / "imported";
    // Only this file and the chart below it count, 1000 + 24 = 1024 bytes. The 500-byte files are
    // left out for a name that starts with a dot, a .tmp-sync extension or a hidden parent folder,
    // and the symbolic link is not counted as a second song.
    write_file(songs / "one" / "song.ogg", std::string(1000, 'x'));
    write_file(songs / "one" / "deeper" / "chart.json", std::string(24, 'x'));
    write_file(songs / "one" / ".DS_Store", std::string(500, 'x'));
    write_file(songs / "one" / "chart.tmp-sync", std::string(500, 'x'));
    write_file(songs / ".hidden" / "song.ogg", std::string(500, 'x'));
    fs::create_symlink(songs / "one" / "song.ogg", songs / "link.ogg");

    // In order: players, history, scores, achievements, sessions, events, library files, library
    // bytes. The 7 events are the 4 and 3 of the two sessions.
    EXPECT_EQ(counts(data), (Counts{2, 2, 3, 2, 2, 7, 2, 1024}));
    EXPECT_EQ(read_file(store_path), store_bytes);
    EXPECT_EQ(tavelark::telemetry::test::query(store_path, "PRAGMA journal_mode"), "delete");
    EXPECT_FALSE(fs::exists(data / "telemetry.db-wal"));
}

// Each store fails in its own way: a folder in place of the file, bytes that are not UTF-8,
// records that are an object instead of an array, an empty file, and bytes that are no database.
// Only the telemetry store has a flag for this; the others just stay at 0.
TEST(SyncCounts, StoresThatDoNotReadCountNothing) {
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data / "players.json");
    write_file(data / "history.jsonl", "\xff\xfe{}\n");
    write_file(data / "scores.json", R"({"version": 3, "records": {"a": 1}})");
    write_file(data / "achievements.json", "");
    write_file(data / "telemetry.db", "not a database at all, nothing like one");
    EXPECT_EQ(counts(data), Counts{.telemetry_unread = true});
}

// A telemetry store that is there but was not read (bytes that are no
// database, a folder or a FIFO in its place, one the caller found faulty
// and keeps closed) is said to be so: its sessions and events are never
// shown as 0. Only a store that is not there holds none.
TEST(SyncCounts, ATelemetryStoreThatWasNotReadIsNeverCountedAsEmpty) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path store = data / "telemetry.db";
    const std::string unread =
        "players 0 · history 0 · scores 0 · achievements 0 · telemetry store unreadable (sessions "
        "and events not counted) · library 0 files, 0.00 GB";
    struct Case {
        std::string name;
        // The function returns void because ASSERT_EQ is used in one of them, and that macro
        // returns from the function it stands in. A failed assertion there leaves only the lambda,
        // not the test.
        std::function<void()> make;
        bool read = true;
    };
    // The FIFO matters for more than its type: a plain open for reading waits until a writer
    // appears, so counting must get past it without such an open. The last store is sound and
    // holds a session, which shows that read = false alone is enough to report it as unread.
    const Case cases[] = {
        {"bytes that are no database", [&] { write_file(store, std::string(4096, 'x')); }},
        {"a folder", [&] { fs::create_directories(store / "inside"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }},
        {"a store found faulty before, kept closed",
         [&] {
             auto made = tavelark::telemetry::test::open_store(store);
             tavelark::telemetry::test::add_session(made, {.uid = "a", .events = 4});
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case puts something different at the same path, so the folder is emptied first; a
        // leftover folder or FIFO would block the next case.
        fs::remove_all(data);
        fs::create_directories(data);
        c.make();
        const Counts counted = counts(data, c.read);
        EXPECT_TRUE(counted.telemetry_unread);
        EXPECT_EQ(counts_text(counted), unread);
    }
    // With no store on disk, read = false must not raise the flag: absence is checked apart from
    // the caller's wish to keep the store closed.
    fs::remove_all(data);
    EXPECT_EQ(counts_text(counts(data, false)),
              "players 0 · history 0 · scores 0 · achievements 0 · sessions 0 · events 0 · "
              "library 0 files, 0.00 GB");
}

// Hidden names, hidden folders and symbolic links are skipped, and so is a name whose last
// extension is .tmp-sync. In x.tmp-sync.json the last extension is .json, so that file is listed.
TEST(SyncWalk, ListsRegularFilesBelowTheFolderOnly) {
    TempDir dir;
    const fs::path root = dir / "root";
    write_file(root / "a.ogg", "1");
    write_file(root / "sub" / "b.json", "2");
    write_file(root / "sub" / "deep" / "c", "3");
    write_file(root / "sub" / ".hidden", "4");
    write_file(root / ".git" / "config", "5");
    write_file(root / "players.tmp-sync", "6");
    write_file(root / "sub" / "x.tmp-sync.json", "7");
    fs::create_symlink(root / "a.ogg", root / "link.ogg");
    fs::create_directory_symlink(root / "sub", root / "linked-folder");

    // The order in which a directory is read is unspecified, so the result is sorted before it is
    // compared.
    std::vector<fs::path> found;
    walk(root, {}, found);
    std::ranges::sort(found);
    EXPECT_EQ(found,
              (std::vector<fs::path>{"a.ogg", "sub/b.json", "sub/deep/c", "sub/x.tmp-sync.json"}));
    found.clear();
    // Starting in a subfolder still gives paths relative to the root: "sub/b.json", not "b.json".
    walk(root, "sub", found);
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<fs::path>{"sub/b.json", "sub/deep/c", "sub/x.tmp-sync.json"}));
    // walk() appends and does not clear, so a missing folder must leave the three entries of the
    // previous call as they were.
    walk(dir / "missing", {}, found);
    EXPECT_EQ(found.size(), 3U);
}

TEST(SyncFiles, WriteAtomicGoesThroughItsTemporaryFileAndKeepsItWhenTheRenameFails) {
    TempDir dir;
    struct Case {
        fs::path target;
        fs::path temp;
    };
    // The temporary name replaces the last extension, or is added when there is none: players.json
    // goes through players.tmp-sync, README through README.tmp-sync. It lies in the target's own
    // folder, which keeps the rename within one file system. The third target also needs its
    // parent folders to be created.
    for (const Case& c : {Case{dir / "players.json", dir / "players.tmp-sync"},
                          Case{dir / "history.jsonl", dir / "history.tmp-sync"},
                          Case{dir / "a" / "b" / "README", dir / "a" / "b" / "README.tmp-sync"}}) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(temporary_path(c.target), c.temp);
        ASSERT_TRUE(write_atomic(c.target, "bytes"));
        EXPECT_EQ(read_file(c.target), "bytes");
        EXPECT_FALSE(fs::exists(c.temp));
    }

    // A folder that is not empty stands at the target, so the temporary file can be written but
    // not renamed over it. The error names the target, not the temporary file, and the bytes
    // already written stay behind: "null", the text of a default value.
    const fs::path target = dir / "publish" / "snapshot.json";
    write_file(target / "in the way", "x");
    const auto failed = write_json_file(target, core::json::Value{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), target.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir / "publish" / "snapshot.tmp-sync"), "null");
}

TEST(SyncFiles, JsonFilesAreWrittenPrettyWithSortedKeys) {
    TempDir dir;
    // The key "a" appears twice, and the later value wins, so [] is written and {} is gone. Keys
    // are sorted at every depth, an empty array stays on one line, and the file ends without a
    // newline.
    const auto value = core::json::parse<core::json::Value>(
        R"({"b": [1, {"z": true, "a": null}], "a": {}, "c": "x", "a": []})");
    ASSERT_TRUE(value);
    ASSERT_TRUE(write_json_file(dir / "f.json", *value));
    EXPECT_EQ(read_file(dir / "f.json"), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {\n      "
                                         "\"a\": null,\n      \"z\": true\n    }\n  ],\n  \"c\": "
                                         "\"x\"\n}");
    EXPECT_EQ(read_json_file(dir / "f.json", config_size_limit).transform(compact),
              R"({"a":[],"b":[1,{"a":null,"z":true}],"c":"x"})");
    // A second value after the first, a byte that is not UTF-8 and a missing file give the same
    // empty result; the caller cannot tell them apart.
    write_file(dir / "bad.json", "{} {}");
    write_file(dir / "latin1.json", "\"\xe9\"");
    for (const char* name : {"bad.json", "latin1.json", "missing.json"}) {
        EXPECT_EQ(read_json_file(dir / name, config_size_limit), std::nullopt) << name;
    }
}

TEST(SyncFiles, RemoveDbTakesTheCompanionsAndMindsNothingMissing) {
    TempDir dir;
    for (const char* name : {"work.db", "work.db-wal", "work.db-shm", "work.db-journal"}) {
        write_file(dir / name, "x");
    }
    // The file, its -wal and its -shm go, while the rollback journal stays. The second call below
    // finds none of the three and must still return normally.
    remove_db(dir / "work.db");
    EXPECT_FALSE(fs::exists(dir / "work.db"));
    EXPECT_FALSE(fs::exists(dir / "work.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "work.db-shm"));
    EXPECT_TRUE(fs::exists(dir / "work.db-journal"));
    remove_db(dir / "work.db");
}

// SQLite can take a name that begins with "file:" as a URI. A leading "./" keeps the same relative
// file but changes how the name begins; an absolute path begins with a slash already and is left
// unchanged.
TEST(SyncFiles, DatabasePathsNeverReadAsUris) {
    EXPECT_EQ(database_path("file:x/telemetry.db"), fs::path("./file:x/telemetry.db"));
    EXPECT_EQ(database_path("/data/file:x/telemetry.db"), fs::path("/data/file:x/telemetry.db"));
}

TEST(SyncConfig, ReadsTheDeviceAndTheHub) {
    struct Case {
        std::string text;
        std::optional<Config> want;
        std::string error;
    };
    // Unknown keys are ignored, and a hub that is null or absent gives no hub. The columns count
    // from 1 and point to where the fault is noticed: a missing field at the closing brace (12), a
    // repeated one at the end of its second key (24), a wrong type at the value (12), and trailing
    // text at its first character (17).
    const std::vector<Case> cases = {
        {R"({"device": "studio-1", "hub": "nas:hub"})", Config{"studio-1", "nas:hub"}, ""},
        {R"({"hub": null, "device": "d", "other": [1]})", Config{"d", std::nullopt}, ""},
        {R"( {"device": "d"} )", Config{"d", std::nullopt}, ""},
        {R"({"hub": "h"})", std::nullopt, "missing field `device` at line 1 column 12"},
        {R"({"device": "d", "device": "e"})", std::nullopt,
         "duplicate field `device` at line 1 column 24"},
        {R"({"device": 7})", std::nullopt,
         "invalid type: integer `7`, expected a string at line 1 column 12"},
        {R"({"device": "d"} x)", std::nullopt, "trailing characters at line 1 column 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = parse_config(c.text);
        if (c.want) {
            EXPECT_EQ(config, *c.want);
        } else {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().message(), c.error);
        }
    }
    TempDir dir;
    // The hub is written as null when there is none, not left out. Writing also creates the sync
    // folder, and the second write replaces the first file.
    ASSERT_TRUE(write_json_file(config_path(dir.path()), config_value({"d", std::nullopt})));
    EXPECT_EQ(read_file(dir / "sync/device.json"), "{\n  \"device\": \"d\",\n  \"hub\": null\n}");
    ASSERT_TRUE(write_json_file(config_path(dir.path()), config_value({"d", "h"})));
    EXPECT_EQ(parse_config(read_file(dir / "sync/device.json")), (Config{"d", "h"}));
}

TEST(SyncSnapshot, ABareDataFolderGivesNullsAndAnEmptyHistory) {
    TempDir dir;
    // The negative time is raised to 0 in written_ms. Stores that are missing become null, but the
    // history becomes an empty string and the settings an empty object, so readers meet the same
    // type there whether or not the files exist.
    const auto snapshot = local_snapshot(dir / "data", dir / "data/settings.json", "d-1", -5);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(compact(*snapshot),
              R"({"achievements":null,"device":"d-1","format":1,"history":"",)"
              R"("import_index":null,"players":null,"ratings":null,"scores":null,)"
              R"("settings":{},"written_ms":0})");
}

TEST(SyncSnapshot, CopiesEveryStoreAsItsValueAndOnlyTheSharedSettings) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path songs = dir / "drive" / "songs";
    fs::create_directories(songs);
    // The library is moved out of the data folder, and the import index must be found under the
    // new root. The path is put into the JSON text unescaped, so it must hold no quote or
    // backslash.
    write_file(data / "library-location.json", R"({"root": ")" + songs.string() + R"("})");
    write_file(songs / "imported-hashes.json", R"(["b", "a", 3])");
    // A store is copied as whatever JSON it holds, without a check of its shape: this object has
    // no players, and the scores below are a mere string. Text that is not JSON, as in the
    // achievements and ratings, becomes null.
    write_file(data / "players.json", R"({"anything": [1, 2]})");
    write_file(data / "history.jsonl", "line one\n{\"x\": 1}\n");
    write_file(data / "scores.json", "\"not a board\"");
    write_file(data / "achievements.json", "{not json");
    write_file(data / "ratings.json", "[1,");
    // Of the settings, the theme is shared and the volume is not, and the volume's entry in
    // changed_ms is dropped with it. The file lies outside the data folder to show that the path
    // passed in is the one read.
    write_file(dir / "elsewhere.json",
               R"({"theme": "dark", "volume": 3, "changed_ms": {"theme": 9, "volume": 4}})");
    const auto snapshot = local_snapshot(data, dir / "elsewhere.json", "d-1", 1'700'000'000'000);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(
        compact(*snapshot),
        R"({"achievements":null,"device":"d-1","format":1,"history":"line one\n{\"x\": 1}\n",)"
        R"("import_index":["b","a",3],"players":{"anything":[1,2]},"ratings":null,)"
        R"("scores":"not a board","settings":{"changed_ms":{"theme":9},"theme":"dark"},)"
        R"("written_ms":1700000000000})");
    // The text published is its pretty form, built store by store.
    EXPECT_EQ(snapshot_text(data, dir / "elsewhere.json", "d-1", 1'700'000'000'000),
              pretty(*snapshot));
    // A store that cannot be read is no snapshot at all: published as null,
    // it would read as a career without it.
    write_file(data / "ratings.json", "{\"version\": \"\xff\"}");
    // The line between null and failure is the encoding: ratings that were broken JSON gave null
    // above, while bytes that are not UTF-8 fail the snapshot and name the file.
    const auto unreadable = local_snapshot(data, dir / "elsewhere.json", "d-1", 0);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              (data / "ratings.json").string() + ": stream did not contain valid UTF-8");
}

// A song folder's files for the track list.
struct Folder {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
};

TEST(SyncTracklist, OneRowPerFolderWithAChartInItsTwinForm) {
    TempDir dir;
    const fs::path songs = dir / "songs";
    const auto chart = [](std::string_view title, std::string_view artist) {
        return fmt::format(R"({{"format_version": 1, "song": {{"title": "{}", "artist": "{}"}}}})",
                           title, artist);
    };
    // The version comes from the title's tag or the folder's name, and a tag that is used is cut
    // from the title. "classic-no-tag" is CL by its folder alone, while "e-normal" keeps "[CL]" in
    // its title because its folder does not begin with "classic-". A folder with only a context
    // file or a broken chart gets no row, but a chart that is valid JSON without a song gets an
    // empty one.
    const std::vector<Folder> folders = {
        {"a-bridge--bg03", {{"chart.json", chart("[BG-03] Road", "Band")}}},
        {"b-rip", {{"chart.json", chart("[GR-12] Rip", "Band")}}},
        {"guitar-study-c", {{"chart.json", chart("[GS] Study", "Band")}}},
        {"classic-d", {{"chart.json", chart("[CL] Old", "Band")}}},
        {"classic-no-tag", {{"chart.json", chart("Plain", "Band")}}},
        {"e-normal", {{"chart.json", chart("[CL] Kept", "Band")}}},
        {"f-formula", {{"chart.json", chart("a, b", "=x")}}},
        {"g-quote", {{"chart.json", R"({"song": {"title": "say \"hi\"", "artist": "-a,b"}})"}}},
        {"h-version-only", {{"chart.v2.json", chart("Two", "@me")}}},
        {"i-context-only", {{"chart.context.json", chart("No", "Row")}}},
        {"j-no-song", {{"chart.json", "[1, 2]"}}},
        {"k-bridge-source",
         {{"chart.json", chart("Source", "+1")},
          {"bridge-source.json",
           R"({"charter": "Kim", "game": "Guitar Game", "source": "dl/packs/pack.zip"})"}}},
        {"l-bad-chart", {{"chart.json", "{"}, {"readme.txt", "x"}}},
        {"m-tab", {{"chart.json", R"({"song": {"title": "\tT", "artist": "\rA"}})"}}},
    };
    for (const Folder& f : folders) {
        fs::create_directories(songs / f.name);
        for (const auto& [file, text] : f.files) {
            write_file(songs / f.name / file, text);
        }
    }
    write_file(songs / "z-not-a-folder.json", chart("No", "Row"));
    // Saving through the library's own store, not by hand, ties the song_id column to the format
    // that store writes.
    library::SongDoc doc;
    doc.identity.song_id = "tl_000000001aaaaaaaaaaaaa";
    ASSERT_TRUE(library::store::save(songs / "e-normal", doc));

    // Rows are in byte order of the folder name, so "g-quote" comes before "guitar-study-c". A
    // cell starting with =, +, -, @, tab or carriage return gets a leading apostrophe, so that a
    // spreadsheet does not run it as a formula. Quoting comes after that: -a,b becomes "'-a,b".
    // The download column keeps only the last part of the source path.
    EXPECT_EQ(tracklist(songs), "folder,version,artist,title,charter,game,bridge_download,song_id\n"
                                "a-bridge--bg03,BG-03,Band,Road,,,,\n"
                                "b-rip,GR-12,Band,Rip,,,,\n"
                                "classic-d,CL,Band,Old,,,,\n"
                                "classic-no-tag,CL,Band,Plain,,,,\n"
                                "e-normal,NORMAL,Band,[CL] Kept,,,,tl_000000001aaaaaaaaaaaaa\n"
                                "f-formula,NORMAL,'=x,\"a, b\",,,,\n"
                                "g-quote,NORMAL,\"'-a,b\",\"say \"\"hi\"\"\",,,,\n"
                                "guitar-study-c,GS,Band,Study,,,,\n"
                                "h-version-only,NORMAL,'@me,Two,,,,\n"
                                "j-no-song,NORMAL,,,,,,\n"
                                "k-bridge-source,NORMAL,'+1,Source,Kim,Guitar Game,pack.zip,\n"
                                "m-tab,NORMAL,\"'\rA\",'\tT,,,,\n");
}

TEST(SyncTracklist, TakesTheFirstListedChartWhenChartJsonDoesNotRead) {
    TempDir dir;
    const fs::path folder = dir / "songs" / "song";
    write_file(folder / "chart.json", "{ broken");
    // Each file has its own name as its title, so the row reveals which one was read. Three can
    // stand in for chart.json; the others are a context file, a text file and a name without
    // "chart".
    for (const char* name : {"x.chart.json", "chart.v3.json", "mychart.json", "chart.context.json",
                             "chart.txt", "notes.json"}) {
        write_file(folder / name, fmt::format(R"({{"song": {{"title": "{}"}}}})", name));
    }
    // The expected file is worked out from the same listing the chart code gives, so the test does
    // not depend on the order of the names.
    const auto names = chart::names_in(folder);
    ASSERT_TRUE(names);
    const auto first = std::ranges::find_if(*names, [](const std::string& n) {
        return n != "chart.json" && n.ends_with(".json") && !n.ends_with(".context.json") &&
               n.find("chart") != std::string::npos;
    });
    ASSERT_NE(first, names->end());
    EXPECT_EQ(tracklist(dir / "songs"),
              std::string(tracklist_header) + "song,NORMAL,," + *first + ",,,,\n");
}

// Each folder's only chart-like file, padded with blanks to its size: one
// past the chart reader's limit for its name gives no row, though it would
// read as JSON.
TEST(SyncTracklist, ReadsChartsWithinTheChartReadersLimits) {
    struct Case {
        std::string folder;
        std::string file;
        std::uint64_t bytes;
        bool row;
    };
    // Each limit is inclusive: a file of exactly that size is read, and one byte more drops the
    // row. The folder names are in sorted order because the expected text is built in table order.
    const Case cases[] = {
        {"chart-at-limit", "chart.json", chart::chart_size_limit, true},
        {"chart-past-limit", "chart.json", chart::chart_size_limit + 1, false},
        {"pointer-at-limit", "chart-active.json", chart::pointer_size_limit, true},
        {"pointer-past-limit", "chart-active.json", chart::pointer_size_limit + 1, false},
    };
    TempDir dir;
    const fs::path songs = dir / "songs";
    std::string want(tracklist_header);
    for (const Case& c : cases) {
        std::string text = fmt::format(R"({{"song": {{"title": "{}"}}}})", c.folder);
        // JSON allows blanks after the value, so the padding changes the size alone. This relies
        // on the limits being larger than the text, since resize() would otherwise cut it.
        text.resize(c.bytes, ' ');
        write_file(songs / c.folder / c.file, text);
        if (c.row) {
            want += c.folder + ",NORMAL,," + c.folder + ",,,,\n";
        }
    }
    EXPECT_EQ(tracklist(songs), want);
}

TEST(SyncTracklist, AnUnlistableSongsDirectoryGivesTheHeaderAlone) {
    TempDir dir;
    write_file(dir / "file", "x");
    // A missing folder and a plain file in its place are treated alike. The header includes its
    // newline, so the result is still a complete CSV line.
    for (const fs::path& songs : {dir / "missing", dir / "file"}) {
        EXPECT_EQ(tracklist(songs), tracklist_header) << songs;
    }
}

TEST(SyncTracklist, TakesTheSongIdFromTheIdentityObjectAlone) {
    struct Case {
        std::string name;
        std::string song_json;
        std::string id;
    };
    // Only a string at identity.song_id counts. Other members may have any type, such as the
    // number used as a title, and a file that gives no id empties that one cell without costing
    // the song its row.
    const Case cases[] = {
        {"only the identity", R"({"identity": {"song_id": "x"}})", "x"},
        {"other keys of any shape", R"({"identity": {"song_id": "y", "title": 5}, "file": 1})",
         "y"},
        {"a number id", R"({"identity": {"song_id": 7}})", ""},
        {"identity not an object", R"({"identity": ["song_id", "x"]})", ""},
        {"no identity", R"({"song_id": "x"})", ""},
        {"damaged JSON", R"({"identity": {"song_id": "x")", ""},
        {"not an object", R"("x")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "songs" / "song";
        write_file(folder / "chart.json", R"({"song": {"title": "T", "artist": "A"}})");
        write_file(folder / "song.json", c.song_json);
        EXPECT_EQ(tracklist(dir / "songs"),
                  std::string(tracklist_header) + "song,NORMAL,A,T,,,," + c.id + "\n");
    }
}

TEST(SyncSnapshotFile, RefusesAFileTooLargeOrOfTooManyValuesBeforeReadingIt) {
    TempDir dir;
    const fs::path path = dir / "snapshot.json";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string reason; ///< empty: accepted
    };
    const Case cases[] = {
        {"a career", [&] { write_file(path, R"({"format": 1, "history": "a,b,[c{\"d,"})"); }, ""},
        {"values at the bound",
         [&] { write_file(path, "[" + std::string(2 * (snapshot_max_values - 1), '0') + "]"); },
         ""},
        {"a value past the bound",
         [&] {
             // The array itself counts as a value: 2,000,000 zeros inside it make 2,000,001, one
             // past the bound.
             std::string text = "[0";
             for (std::uint64_t i = 1; i < snapshot_max_values; ++i) {
                 text += ",0";
             }
             write_file(path, text + "]");
         },
         "holds more than 2000000 values, more than any career"},
        {"past the size",
         [&] {
             write_file(path, "");
             // Growing an empty file fills it with zero bytes and avoids building 256 MiB in
             // memory. The limit itself is 268435456 bytes, so this file is one byte too large.
             fs::resize_file(path, snapshot_max_bytes + 1);
         },
         "larger than the 268435456 byte limit"},
        {"a folder",
         [&] {
             fs::remove(path);
             fs::create_directory(path);
         },
         "irectory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case leaves a folder at the path, and remove_all() takes either kind, so a case
        // can be moved or added without care for the one before it.
        fs::remove_all(path);
        c.make();
        const auto checked = check_snapshot_file(path);
        if (c.reason.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind, SyncError::Kind::File);
            EXPECT_EQ(checked.error().path, path);
            // The reason is searched for within the message because the path comes with it.
            // "irectory" leaves out the first letter so that it matches with or without a capital.
            EXPECT_NE(checked.error().message().find(c.reason), std::string::npos)
                << checked.error().message();
        }
    }
}

} // namespace
} // namespace tavelark::sync
