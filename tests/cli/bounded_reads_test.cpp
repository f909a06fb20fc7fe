// Oversized files in song folders and log folders are refused by their
// size, never read whole: through the built program, whose peak memory is
// measured, on sparse files that claim gigabytes while taking a few KB.

#include "cli/sync_fixtures.hpp"
#include "core/career.hpp"
#include "core/sha256.hpp"
#include "lyrics/eval.hpp"
#include "lyrics/words.hpp"
#include "support/chart_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/device_files.hpp"
#include "sync/files.hpp"
#include "sync/intent.hpp"
#include "sync/stores.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Far above what any of these runs needs, far below what holding one of
// the oversized inputs would take.
constexpr long memory_limit_kib = 500L * 1024L;
constexpr std::uintmax_t sparse_bytes = 2ULL * 1024ULL * 1024ULL * 1024ULL;

ProcessResult run_in(const TempDir& dir, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env["HOME"] = (dir / "home").string();
    options.cwd = dir.path().string();
    options.deadline_s = 300.0;
    auto r = run_cli(args, options);
    EXPECT_FALSE(r.timed_out);
    return r;
}

void expect_small(const ProcessResult& r) {
#if defined(__SANITIZE_ADDRESS__)
    static_cast<void>(r);
    GTEST_SKIP() << "peak memory is not measured under the address sanitizer, whose shadow "
                    "memory and quarantine distort it";
#else
    EXPECT_LT(r.max_rss_kib, memory_limit_kib);
#endif
}

TEST(BoundedReads, LibraryReportsAFolderWithAGiantPointerOrDocumentAndIndexesTheRest) {
    const TempDir dir;
    fs::create_directories(dir / "home");
    const fs::path root = dir / "root";
    for (const std::string name : {"a-first", "b-pointer", "c-document", "d-last"}) {
        write_chart(root / name, {.title = name, .charts = {{.notes = {{1, 0}}}}});
    }
    fs::resize_file(write_chart(root / "b-pointer", {.title = "b", .charts = {{.notes = {{1, 0}}}}},
                                "chart-active.json"),
                    sparse_bytes);
    write_file(root / "c-document" / "song.json", "");
    fs::resize_file(root / "c-document" / "song.json", sparse_bytes);

    const ProcessResult r = run_in(dir, {"library", root.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "4 song folder(s): 2 created, 0 updated, 0 already current, 2 skipped\n");
    EXPECT_EQ(r.err,
              fmt::format("{0}/b-pointer: `{0}/b-pointer/chart-active.json` is {1} bytes, larger "
                          "than the 1048576 byte limit\n"
                          "{0}/c-document: song.json is not a readable song document; left as it "
                          "is\n",
                          root.string(), sparse_bytes));
    EXPECT_TRUE(fs::exists(root / "a-first" / "song.json"));
    EXPECT_TRUE(fs::exists(root / "d-last" / "song.json"));
    EXPECT_FALSE(fs::exists(root / "b-pointer" / "song.json"));
    EXPECT_EQ(fs::file_size(root / "c-document" / "song.json"), sparse_bytes);
    expect_small(r);
}

TEST(BoundedReads, LibraryReportsAChartPastItsLimit) {
    const TempDir dir;
    fs::create_directories(dir / "home");
    const fs::path root = dir / "root";
    write_chart(root / "a-song", {.charts = {{.notes = {{1, 0}}}}});
    write_chart(root / "b-giant", {.charts = {{.notes = {{1, 0}}}}});
    fs::resize_file(root / "b-giant" / "chart.json", sparse_bytes);

    const ProcessResult r = run_in(dir, {"library", root.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "2 song folder(s): 1 created, 0 updated, 0 already current, 1 skipped\n");
    EXPECT_EQ(r.err, fmt::format("{0}/b-giant: `{0}/b-giant/chart.json` is {1} bytes, larger "
                                 "than the 33554432 byte limit\n",
                                 root.string(), sparse_bytes));
    expect_small(r);
}

// A sync over a library where one song folder's only chart-like file is
// past the chart reader's limit for its name: that folder gives no row,
// every other one does, and the file is never read.
TEST(BoundedReads, SyncPublishesTheTrackListOfEveryFolderButOneWithAGiantChart) {
    struct Case {
        std::string name;
        std::string file;
        std::uintmax_t bytes;
    };
    const Case cases[] = {
        {"a chart", "chart.json", sparse_bytes},
        {"a pointer", "chart-active.json", 300ULL * 1024 * 1024 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sync::test::SyncWorld world;
        const fs::path data = world.dir / "a";
        sync::test::name_device(data, "alpha");
        sync::test::add_song(data, "a-first", "First");
        sync::test::add_song(data, "c-last", "Last");
        const fs::path giant = data / "songs" / "imported" / "b-giant" / c.file;
        write_file(giant, R"({"song": {"title": "Giant", "artist": "Band"}})");
        fs::resize_file(giant, c.bytes);

        const ProcessResult r = world.sync(data, {"--hub", world.hub.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("\npublished: the track list (2 songs)"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(world.hub / "devices" / "alpha" / "tracklist.csv"),
                  std::string(sync::tracklist_header) +
                      "a-first,NORMAL,Band,First,,,,\nc-last,NORMAL,Band,Last,,,,\n");
        EXPECT_EQ(fs::file_size(giant), c.bytes);
        expect_small(r);
    }
}

// A merge record far past what any merge writes stops the sync before any
// store is read or merged, and stays for the user to set aside.
TEST(BoundedReads, SyncStopsAtAGiantMergeRecordAndChangesNothing) {
    sync::test::SyncWorld world;
    const fs::path a = world.dir / "a";
    const fs::path b = world.dir / "b";
    sync::test::fill_alpha(a);
    sync::test::fill_bravo(b);
    sync::test::name_device(a, "alpha");
    sync::test::name_device(b, "bravo");
    const std::vector<std::string> hub_arg = {"--hub", world.hub.string()};
    const ProcessResult published = world.sync(b, hub_arg);
    ASSERT_EQ(published.status, 0) << published.err;
    const sync::test::Tree data_before = sync::test::tree(a);
    const sync::test::Tree hub_before = sync::test::tree(world.hub);
    const fs::path record = sync::intent::record_path(a);
    const std::string opening = R"({"assign": [[1, 9]], "replace": ["players"])";
    write_file(record, opening);
    fs::resize_file(record, sparse_bytes);

    const ProcessResult r = world.sync(a, hub_arg);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, fmt::format("sync: {}: the file is {} bytes, larger than the {} byte limit: "
                                 "no merge writes a record this large — move it out of the data "
                                 "folder and sync again\n",
                                 record.string(), sparse_bytes, sync::intent::record_max_bytes));
    EXPECT_EQ(fs::file_size(record), sparse_bytes);
    std::string head(opening.size(), '\0');
    std::ifstream(record, std::ios::binary).read(head.data(), std::ssize(head));
    EXPECT_EQ(head, opening);
    fs::remove(record);
    EXPECT_EQ(sync::test::tree(a), data_before);
    EXPECT_EQ(sync::test::tree(world.hub), hub_before);
    expect_small(r);
}

// A career file of this device past its limit, with another device's
// career on the hub to merge: the sync stops before it writes anything,
// naming the file, and never reads it. Taken for absent, the merge would
// write the other device's career over it.
TEST(BoundedReads, SyncRefusesAnOversizedCareerFileAndChangesNothing) {
    struct File {
        std::string name;
        std::uint64_t limit;
    };
    const File files[] = {
        {"players.json", sync::size_limit(sync::intent::Store::Players)},
        {"history.jsonl", sync::size_limit(sync::intent::Store::History)},
        {"scores.json", sync::size_limit(sync::intent::Store::Scores)},
        {"achievements.json", sync::size_limit(sync::intent::Store::Achievements)},
        {"ratings.json", sync::size_limit(sync::intent::Store::Ratings)},
        {"settings.json", sync::size_limit(sync::intent::Store::Settings)},
        {"songs/imported/imported-hashes.json", sync::size_limit(sync::intent::Store::Index)},
        {"sync/device.json", sync::config_size_limit},
    };
    // One world for every row: a row that passes changes nothing.
    sync::test::SyncWorld world;
    const fs::path a = world.dir / "a";
    const fs::path b = world.dir / "b";
    sync::test::fill_alpha(a);
    sync::test::fill_bravo(b);
    write_file(a / "songs" / "imported" / "imported-hashes.json", R"(["abc"])");
    sync::test::name_device(a, "alpha");
    sync::test::name_device(b, "bravo");
    const std::vector<std::string> hub_arg = {"--hub", world.hub.string()};
    ASSERT_EQ(world.sync(b, hub_arg).status, 0);
    const sync::test::Tree data_before = sync::test::tree(a);
    const sync::test::Tree hub_before = sync::test::tree(world.hub);
    for (const File& file : files) {
        for (const std::uint64_t bytes : {std::uint64_t{sparse_bytes}, file.limit + 1}) {
            SCOPED_TRACE(fmt::format("{} of {} bytes", file.name, bytes));
            const fs::path giant = a / file.name;
            const std::string opening = read_file(giant);
            fs::resize_file(giant, bytes);

            const ProcessResult r = world.sync(a, hub_arg);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, fmt::format("sync: {}: the file is {} bytes, larger than the {} byte "
                                         "limit\n",
                                         giant.string(), bytes, file.limit));
            ASSERT_EQ(fs::file_size(giant), bytes);
            std::string head(opening.size(), '\0');
            std::ifstream(giant, std::ios::binary).read(head.data(), std::ssize(head));
            EXPECT_EQ(head, opening);
            fs::resize_file(giant, opening.size());
            EXPECT_EQ(sync::test::tree(a), data_before);
            EXPECT_EQ(sync::test::tree(world.hub), hub_before);
            expect_small(r);
        }
    }
}

// A song folder's `bridge-source.json` past its limit is not read: its row
// has the three fields it gives empty, and every row is published.
TEST(BoundedReads, SyncListsASongWithAGiantBridgeSourceWithoutItsFields) {
    for (const std::uint64_t bytes :
         {std::uint64_t{sparse_bytes}, std::uint64_t{sync::bridge_source_size_limit + 1}}) {
        SCOPED_TRACE(bytes);
        sync::test::SyncWorld world;
        const fs::path data = world.dir / "a";
        sync::test::name_device(data, "alpha");
        const fs::path imported = data / "songs" / "imported";
        const std::string source =
            R"({"charter": "Kim", "game": "Old Game", "source": "/dl/pack.zip"})";
        for (const std::string name : {"a-first", "b-giant", "c-last"}) {
            sync::test::add_song(data, name, name);
            write_file(imported / name / "bridge-source.json", source);
        }
        fs::resize_file(imported / "b-giant" / "bridge-source.json", bytes);

        const ProcessResult r = world.sync(data, {"--hub", world.hub.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("\npublished: the track list (3 songs)"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(world.hub / "devices" / "alpha" / "tracklist.csv"),
                  std::string(sync::tracklist_header) +
                      "a-first,NORMAL,Band,a-first,Kim,Old Game,pack.zip,\n"
                      "b-giant,NORMAL,Band,b-giant,,,,\n"
                      "c-last,NORMAL,Band,c-last,Kim,Old Game,pack.zip,\n");
        expect_small(r);
    }
}

// Stores that each pass their own limits but together make a snapshot past
// what every device reads: the sync stops before it publishes anything, so
// the hub keeps what it held and this device does not remember the hub.
TEST(BoundedReads, SyncStopsBeforePublishingASnapshotNoDeviceWouldRead) {
    sync::test::SyncWorld world;
    const fs::path a = world.dir / "a";
    const fs::path b = world.dir / "b";
    sync::test::fill_alpha(a);
    sync::test::fill_bravo(b);
    sync::test::name_device(a, "alpha");
    sync::test::name_device(b, "bravo");
    const std::vector<std::string> hub_arg = {"--hub", world.hub.string()};
    ASSERT_EQ(world.sync(b, hub_arg).status, 0);
    // 136 MiB of runs, within the history's limit, whose notes are quotes:
    // each escaped quote takes twice its bytes once the history is one JSON
    // text.
    const std::string quotes = [] {
        std::string text;
        for (int i = 0; i < 2000; ++i) {
            text += "\\\"";
        }
        return text;
    }();
    std::string history;
    history.reserve(137ULL * 1024 * 1024);
    for (std::uint64_t started_ms = 1; history.size() < 136ULL * 1024 * 1024; ++started_ms) {
        history += fmt::format(R"({{"started_ms":{},"title":"a","artist":"Band",)"
                               R"("difficulty":"hard","player":5,"notes":"{}"}})"
                               "\n",
                               started_ms, quotes);
    }
    write_file(a / "history.jsonl", history);
    ASSERT_LE(history.size(), sync::size_limit(sync::intent::Store::History));
    const sync::test::Tree hub_before = sync::test::tree(world.hub);
    const std::string config_before = read_file(a / "sync" / "device.json");

    const ProcessResult r = world.sync(a, hub_arg);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The size depends on the content; the words around it do not.
    const std::string before = "sync: this device's snapshot would be ";
    const std::string after = " bytes, larger than the 268435456 byte limit: no other device "
                              "would read it; nothing was published\n";
    ASSERT_TRUE(r.err.starts_with(before) && r.err.ends_with(after)) << r.err;
    const std::string size =
        r.err.substr(before.size(), r.err.size() - before.size() - after.size());
    ASSERT_FALSE(size.empty()) << r.err;
    ASSERT_TRUE(std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << r.err;
    EXPECT_GT(std::stoull(size), sync::snapshot_max_bytes);
    EXPECT_EQ(sync::test::tree(world.hub), hub_before);
    EXPECT_EQ(read_file(a / "sync" / "device.json"), config_before);
}

std::string header(std::uint64_t started_ms) {
    return fmt::format(R"({{"player":1,"title":"Song","artist":"Band","difficulty":"medium",)"
                       R"("started_ms":{},"autopilot":false,"chart_hash":"h","schema":1,)"
                       R"("generator":"g","notes_total":3}})",
                       started_ms);
}

// A line the game never wrote: an unread key holding a 20-million-element
// array, about 40 MB on one line.
std::string giant_line() {
    std::string line = R"({"junk":[)";
    line.reserve(40'000'016);
    for (int i = 0; i < 20'000'000; ++i) {
        line += i == 0 ? "0" : ",0";
    }
    return line + "]}";
}

TEST(BoundedReads, ImportSkipsAGiantLogLineAndKeepsTheLinesAroundIt) {
    const TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "logs");
    const std::string giant = giant_line();
    // The giant line between good note lines, then as the header itself.
    write_file(dir / "logs" / "a.jsonl", header(1) + "\n" + R"({"i":0,"j":"perfect","off_ms":1})" +
                                             "\n" + giant + "\n" + R"({"i":1,"j":"miss"})" + "\n" +
                                             R"({"s":2,"done":true})" + "\n");
    write_file(dir / "logs" / "b.jsonl",
               giant + "\n" + R"({"i":0,"j":"perfect","off_ms":1})" + "\n");

    const ProcessResult r = run_in(dir, {"telemetry", "import", "--store", (dir / "t.db").string(),
                                         "--dir", (dir / "logs").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("importing {}/logs into {}/t.db\n"
                                 "2 file(s): 1 imported (3 observations), 0 already there, 1 "
                                 "unreadable\n"
                                 "(a file without a session header is skipped, not fatal)\n",
                                 dir.path().string(), dir.path().string()));
    expect_small(r);
}

// Every file under `root` by its path: a folder as "/", a link by its
// target, a file by its length and SHA-256, streamed so that a sparse
// giant costs no memory here either.
std::map<std::string, std::string> hashed_tree(const fs::path& root) {
    constexpr std::uint64_t any_size = 1ULL << 40;
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[rel] = "/";
        } else {
            const auto digest = core::sha256_file(entry.path(), any_size);
            out[rel] = fmt::format("{} bytes, {}", entry.file_size(),
                                   digest ? *digest : digest.error().message());
        }
    }
    return out;
}

// A reader of a file the user or another program supplies refuses one past
// its limit by its size, before anything is copied or written: the message
// names the file, its size and the limit, and every file under the test's
// folder (the data folder, the corpus, the song) stays byte for byte.
TEST(BoundedReads, CommandsRefuseAnOversizedInputAndWriteNothing) {
    const fs::path data_rel = fs::path("home") / "Library" / "Application Support" / "tavelark";
    const std::string not_installed = "model `wav2vec2-base-960h` is not installed — run "
                                      "`tavelark-cli models install wav2vec2-base-960h` first\n";
    // The message's text for the file at {0}, {1} bytes long, past {2}.
    const std::string chart_wording = "`{0}` is {1} bytes, larger than the {2} byte limit";
    const std::string read_wording =
        "cannot read `{0}`: the file is {1} bytes, larger than the {2} byte limit";
    struct Reader {
        std::string name;
        fs::path file; ///< relative to the test's folder
        std::uint64_t limit;
        std::vector<std::string> args; ///< "{dir}" stands for the test's folder
        int status;
        std::string err; ///< {0}, {1}, {2} as above
    };
    const std::vector<Reader> readers = {
        {"players --add adopting the history",
         data_rel / "history.jsonl",
         core::history_size_limit,
         {"players", "--add", "Ann"},
         2,
         "cannot add `Ann`: " + chart_wording + "\n"},
        {"players --add over the roster",
         data_rel / "players.json",
         core::roster_size_limit,
         {"players", "--add", "Ann"},
         2,
         "cannot add `Ann`: " + chart_wording + "\n"},
        {"lyrics-eval's corpus table",
         "corpus/JamendoLyrics.csv",
         lyrics::corpus_table_size_limit,
         {"lyrics-eval", "--corpus", "{dir}/corpus"},
         2,
         read_wording + "\n"},
        {"lyrics-eval's word list",
         "corpus/lyrics/song.words.txt",
         lyrics::annotation_size_limit,
         {"lyrics-eval", "--corpus", "{dir}/corpus"},
         2,
         "skipping `song`: " + read_wording + "\n" + not_installed},
        {"lyrics-eval's word annotations",
         "corpus/annotations/words/song.csv",
         lyrics::annotation_size_limit,
         {"lyrics-eval", "--corpus", "{dir}/corpus"},
         2,
         "skipping `song`: " + read_wording + "\n" + not_installed},
        {"lyrics-check's word-timing file",
         "song/song.words.json",
         lyrics::timing_size_limit,
         {"lyrics-check", "{dir}/song/song.wav"},
         2,
         read_wording + "\n"},
    };
    for (const Reader& reader : readers) {
        for (const std::uint64_t size : {std::uint64_t{sparse_bytes}, reader.limit + 1}) {
            SCOPED_TRACE(fmt::format("{}, {} bytes", reader.name, size));
            const TempDir dir;
            fs::create_directories(dir / data_rel);
            write_file(dir / "corpus" / "JamendoLyrics.csv", "Filepath,Language\nsong.mp3,en\n");
            write_file(dir / "corpus" / "mp3" / "song.mp3", "not decoded");
            write_file(dir / "corpus" / "lyrics" / "song.txt", "la la\n");
            write_file(dir / "corpus" / "lyrics" / "song.words.txt", "la\nla\n");
            write_file(dir / "corpus" / "annotations" / "words" / "song.csv",
                       "word_start,word_end\n1.0,1.5\n2.0,2.5\n");
            write_file(dir / "song" / "song.wav", "not decoded");
            write_file(dir / "song" / "song.words.json", "{}");
            write_file(dir / reader.file, "{");
            fs::resize_file(dir / reader.file, size);
            const auto before = hashed_tree(dir.path());

            std::vector<std::string> args;
            for (const std::string& arg : reader.args) {
                args.push_back(arg.starts_with("{dir}") ? dir.path().string() + arg.substr(5)
                                                        : arg);
            }
            const ProcessResult r = run_in(dir, args);
            EXPECT_EQ(r.status, reader.status) << r.err;
            EXPECT_EQ(r.err, fmt::format(fmt::runtime(reader.err), (dir / reader.file).string(),
                                         size, reader.limit));
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(hashed_tree(dir.path()), before);
            expect_small(r);
        }
    }
}

} // namespace
} // namespace tavelark::test
