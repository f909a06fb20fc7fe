// `telemetry bench` as the built program runs it: its lines and table, the
// store deleted or kept, identical events across runs, and a store path
// where anything already exists refused with every entry left as it was.

#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::telemetry {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::ProcessOptions;
using ::tavelark::test::ProcessResult;
using ::tavelark::test::run_cli;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;
using test::integrity;
using test::open_store;
using test::query;

// The tail of the refusal message from the closing backquote on; tests put "`" and the store path
// in front and compare the whole error text, so a change of wording in the program has to be
// repeated here.
constexpr std::string_view refusal =
    "` already exists — the benchmark builds a new store and never touches an existing one\n";

// Splits at newlines and keeps blank lines, but a final newline adds no empty last entry:
// "a\n\nb\n" gives "a", "", "b". So lines.back() is the last printed line, and empty text gives an
// empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Without a closing newline, end is npos and end - start is still larger than what
        // remains, so substr stops at the end of the text.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The table's rows after its header, as (name, rows), each checked for the
// layout "{name:<40}  {rows:>5}  {ms:>8.2} ms".
std::vector<std::pair<std::string, std::string>> table_of(const std::string& out) {
    const auto lines = lines_of(out);
    const auto header = std::find(lines.begin(), lines.end(),
                                  "query                                    rows        time");
    EXPECT_NE(header, lines.end()) << out;
    std::vector<std::pair<std::string, std::string>> rows;
    // A missing header has already failed the expectation above; starting at end() then skips the
    // loop and returns no rows instead of stepping past the end. The first blank line closes the
    // table, which keeps the "kept:" line out of it.
    for (auto line = header == lines.end() ? header : header + 1;
         line != lines.end() && !line->empty(); ++line) {
        // The sum is 60 characters, so a name or number too wide for its column fails here before
        // the fixed offsets below cut it wrongly.
        EXPECT_EQ(line->size(), 40U + 2 + 5 + 2 + 8 + 3) << *line;
        EXPECT_TRUE(line->ends_with(" ms")) << *line;
        const std::string name = line->substr(0, 40);
        // The count starts at 42, after the 40 of the name and two spaces. Its left padding is
        // stripped below, so "   36" becomes "36".
        const std::string count = line->substr(42, 5);
        rows.emplace_back(name.substr(0, name.find_last_not_of(' ') + 1),
                          count.substr(count.find_first_not_of(' ')));
    }
    return rows;
}

// What is at a path: its kind, a link's target, a file's bytes.
std::string entry(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link is reported as a link even when its
    // target is gone.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        return "nothing";
    }
    if (fs::is_symlink(status)) {
        return "link to " + fs::read_symlink(path).string();
    }
    if (fs::is_directory(status)) {
        // Only the names inside are listed, not their contents, and an empty folder gives exactly
        // "folder:". A test that cares about bytes deeper down has to take folder_of on that
        // folder as well.
        std::string listing = "folder:";
        for (const auto& inside : fs::directory_iterator(path)) {
            listing += " " + inside.path().filename().string();
        }
        return listing;
    }
    return "file " + ::tavelark::test::read_file(path);
}

// Every entry of a folder, by name.
std::map<std::string, std::string> folder_of(const fs::path& folder) {
    // The map sorts by name, so two snapshots compare equal whatever order the directory iterator
    // yields.
    std::map<std::string, std::string> all;
    for (const auto& inside : fs::directory_iterator(folder)) {
        all[inside.path().filename().string()] = entry(inside.path());
    }
    return all;
}

// The program with HOME and TMPDIR in folders of the test's own, run in
// the test's folder.
class TelemetryBench : public ::testing::Test {
protected:
    // Members are initialized in declaration order, and home and tmp are built from dir, so dir
    // has to stay first.
    TempDir dir;
    fs::path home = dir / "home";
    fs::path tmp = dir / "tmp";

    // Creates both folders on each call, so a test may delete them between runs. They therefore
    // show up as "folder:" entries whenever the test's folder is listed afterwards.
    ProcessResult run(const std::vector<std::string>& args) {
        fs::create_directories(home);
        fs::create_directories(tmp);
        ProcessOptions options;
        options.env["HOME"] = home.string();
        options.env["TMPDIR"] = tmp.string();
        // A relative store name such as "b.db" resolves here, which is why tests look for it as
        // dir / "b.db".
        options.cwd = dir.path().string();
        std::vector<std::string> all{"telemetry", "bench"};
        all.insert(all.end(), args.begin(), args.end());
        return run_cli(all, options);
    }
};

TEST_F(TelemetryBench, FillsMeasuresAndDeletesTheStore) {
    const auto result =
        run({"--sessions", "3", "--notes", "10", "--charts", "2", "--store", "b.db"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("filling b.db: 3 session(s) of 10 note(s) over 2 chart(s)\n"
                                       "\n3 sessions, 104 events in "))
        << result.out;
    const auto lines = lines_of(result.out);
    // An assertion, because the indexing below needs the lines: 0 is the "filling" line, 1 is
    // blank, 2 holds the totals and 3 the size on disk.
    ASSERT_GE(lines.size(), 4U);
    EXPECT_TRUE(lines[2].ends_with(" ms per batch commit")) << lines[2];
    EXPECT_TRUE(lines[3].find(" MB on disk — ") != std::string::npos) << lines[3];
    EXPECT_TRUE(lines[3].ends_with(" KB per session")) << lines[3];
    // Row counts follow from the arguments: with 10 notes per session, the note quality query
    // returns 10 rows. Times vary from run to run, so table_of leaves them out.
    const std::vector<std::pair<std::string, std::string>> want{
        {"every event of one session", "36"},     {"note quality of one chart version", "10"},
        {"generator comparison, one genre", "0"}, {"calibration bias, every player", "0"},
        {"timing histogram, everything", "6"},    {"strums that did nothing", "2"},
    };
    EXPECT_EQ(table_of(result.out), want);
    EXPECT_TRUE(result.out.ends_with(" ms\n")) << result.out;
    // The exact listing shows that the store and any file beside it are gone, and that nothing was
    // left in HOME or TMPDIR either.
    EXPECT_EQ(folder_of(dir.path()),
              (std::map<std::string, std::string>{{"home", "folder:"}, {"tmp", "folder:"}}));
}

TEST_F(TelemetryBench, KeepLeavesTheStoreAndNamesIt) {
    const auto result =
        run({"--sessions", "3", "--notes", "10", "--charts", "2", "--store", "b.db", "--keep"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with(" ms\n\nkept: b.db\n")) << result.out;
    const fs::path store = dir / "b.db";
    EXPECT_EQ(integrity(store), "ok");
    // Three sessions over two charts take the charts in turn: 0, 1, then 0 again, while the player
    // goes 1, 2, 3.
    EXPECT_EQ(query(store, "SELECT group_concat(chart_hash || ' ' || input_device || ' ' || "
                           "player_id, ', ') FROM (SELECT * FROM gameplay_session ORDER BY "
                           "session_id)"),
              "chart00000000 3 1, chart00000001 1 2, chart00000000 1 3");
    EXPECT_EQ(query(store, "SELECT count(*) FROM gameplay_event"), "104");
}

TEST_F(TelemetryBench, NoSessionsGiveNoEventsAndFourQueries) {
    const auto result = run({"--sessions", "0", "--store", "b.db"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 4U);
    // With --notes and --charts left out, this line also pins their defaults, 330 and 100.
    EXPECT_EQ(lines[0], "filling b.db: 0 session(s) of 330 note(s) over 100 chart(s)");
    // Rates and averages over zero sessions have to print as zeros, not as nan or inf.
    EXPECT_EQ(lines[2], "0 sessions, 0 events in 0.0s — 0 events/s, 0.00 ms per batch commit");
    EXPECT_NE(lines[3].find(" MB on disk — 0.0 bytes per event, "), std::string::npos) << lines[3];
    const auto table = table_of(result.out);
    ASSERT_EQ(table.size(), 4U);
    // The two queries about one session and one chart version head the full table. With no session
    // to pick they are left out, so the third name comes first.
    EXPECT_EQ(table.front().first, "generator comparison, one genre");
    EXPECT_FALSE(fs::exists(dir / "b.db"));
}

TEST_F(TelemetryBench, TwoRunsWriteTheSameEventsUnderOtherUids) {
    // Separate names, because the second run would be refused on the first one's store; --keep
    // leaves both to be compared.
    for (const char* name : {"a.db", "b.db"}) {
        const auto result =
            run({"--sessions", "4", "--notes", "30", "--charts", "3", "--store", name, "--keep"});
        ASSERT_EQ(result.status, 0) << result.err;
    }
    const auto a = dir / "a.db";
    const auto b = dir / "b.db";
    constexpr std::string_view sessions =
        "SELECT group_concat(uid, ' ') FROM (SELECT uid FROM gameplay_session ORDER BY session_id)";
    constexpr std::string_view completions =
        "SELECT group_concat(completion || '/' || notes_total, ' ') FROM (SELECT * FROM "
        "gameplay_session ORDER BY session_id)";
    // In SQL, joining NULL with || gives NULL, and group_concat skips NULLs. Without coalesce, an
    // event with an empty column would drop out of both strings and a difference in it would go
    // unseen.
    constexpr std::string_view events =
        "SELECT group_concat(session_id || ':' || sequence || ':' || coalesce(song_time_us, '') || "
        "':' || event_type || ':' || coalesce(note_index, '') || ':' || coalesce(action, '') || "
        "':' || coalesce(delta_us, '') || ':' || coalesce(rating, '') || ':' || flags, ' ') FROM "
        "(SELECT * FROM gameplay_event ORDER BY session_id, sequence)";
    EXPECT_EQ(query(a, completions), query(b, completions));
    EXPECT_EQ(query(a, events), query(b, events));
    EXPECT_EQ(query(a, "SELECT count(*) FROM gameplay_event"),
              query(b, "SELECT count(*) FROM gameplay_event"));
    const auto uids_a = query(a, sessions);
    const auto uids_b = query(b, sessions);
    // Each uid has 25 characters and one space follows it, hence the stride of 26. For i = 2 the
    // uid starts at 52 and its last nine characters, at 68, are "-00000002". Only the first 16
    // characters can differ between runs, since the ending is the session's index.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(uids_a.substr(i * 26, 25), uids_b.substr(i * 26, 25));
        EXPECT_EQ(uids_a.substr(i * 26 + 16, 9), fmt::format("-0000000{}", i));
    }
}

// Whatever is at the given path, or at its log or shared-memory name, is
// refused before anything is opened, created or deleted.
TEST_F(TelemetryBench, RefusesAGivenStoreWhereAnythingExists) {
    // at is the name occupied before the run, kind is what is put there. The command is given b.db
    // in each case, even when only b.db-wal exists.
    struct Case {
        const char* name;
        const char* at;
        enum { Store, File, LinkToStore, Folder } kind;
    };
    const Case cases[] = {
        {"an existing store", "b.db", Case::Store},
        {"its write-ahead log alone", "b.db-wal", Case::File},
        {"a link to a store", "b.db", Case::LinkToStore},
        {"a folder", "b.db", Case::Folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const fs::path store = work / "game/telemetry.db";
        {
            // The block ends the life of s before the file is copied or its folder listed.
            auto s = open_store(store);
            SessionRow row = test::full_row("the player's", 1'700'000'000'000);
            ASSERT_TRUE(s.begin(row));
        }
        const fs::path at = work / c.at;
        switch (c.kind) {
        case Case::Store:
            fs::copy_file(store, at);
            break;
        case Case::File:
            write_file(at, "log");
            break;
        case Case::LinkToStore:
            fs::create_symlink(store, at);
            break;
        case Case::Folder:
            fs::create_directory(at);
            write_file(at / "inside", "x");
            break;
        }
        const auto before = folder_of(work.path());
        // The listing of work shows the game folder by names only, so the bytes of the store
        // inside it are recorded separately.
        const auto store_before = folder_of(store.parent_path());
        // Lies under dir, not work, so that creating it cannot disturb the comparison with before.
        fs::create_directories(home);
        ProcessOptions options;
        options.env["HOME"] = home.string();
        options.cwd = work.path().string();
        const auto result = run_cli({"telemetry", "bench", "--sessions", "1", "--notes", "1",
                                     "--store", (work / "b.db").string()},
                                    options);
        EXPECT_EQ(result.status, 2);
        // Not even the "filling" line may appear: the refusal comes before any progress is
        // printed.
        EXPECT_EQ(result.out, "");
        // The message names the store as given, also when the thing in the way is its log.
        EXPECT_EQ(result.err, fmt::format("`{}{}", (work / "b.db").string(), refusal));
        // Both listings are compared before integrity and query open the store, because opening a
        // SQLite database can itself touch files beside it.
        EXPECT_EQ(folder_of(work.path()), before);
        EXPECT_EQ(folder_of(store.parent_path()), store_before);
        EXPECT_EQ(integrity(store), "ok");
        EXPECT_EQ(query(store, "SELECT group_concat(uid) FROM gameplay_session"), "the player's");
    }
}

// A SQLite that reads names beginning with "file:" as URIs would take
// "file:t.db" for the existing t.db. The benchmark's store is the file it
// claimed, under exactly that name.
TEST_F(TelemetryBench, AStorePathThatReadsAsAUriIsTakenLiterally) {
    const fs::path existing = dir / "t.db";
    {
        auto s = open_store(existing);
        ASSERT_TRUE(s.begin(test::full_row("the player's", 1'700'000'000'000)));
    }
    const auto before = entry(existing);
    // The kept run comes first and its store is removed at the end of the pass; otherwise the
    // second run would be refused.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "deleted");
        std::vector<std::string> args{"--sessions", "2", "--notes", "3", "--store", "file:t.db"};
        if (keep) {
            args.emplace_back("--keep");
        }
        const auto result = run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with("filling file:t.db: 2 session(s)")) << result.out;
        EXPECT_EQ(entry(existing), before);
        EXPECT_EQ(query(existing, "SELECT group_concat(uid) FROM gameplay_session"),
                  "the player's");
        if (keep) {
            EXPECT_TRUE(result.out.ends_with("\nkept: file:t.db\n")) << result.out;
            // Opened through its full path, which does not begin with "file:", so this lookup
            // cannot be read as a URI itself.
            EXPECT_EQ(query(dir / "file:t.db", "SELECT count(*) FROM gameplay_session"), "2");
            fs::remove(dir / "file:t.db");
        }
        EXPECT_EQ(folder_of(dir.path()),
                  (std::map<std::string, std::string>{
                      {"home", "folder:"}, {"tmp", "folder:"}, {"t.db", before}}));
    }
}

TEST_F(TelemetryBench, BuildsItsStoreInTheTemporaryFolder) {
    const auto kept = run({"--sessions", "1", "--notes", "1", "--keep"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    const auto lines = lines_of(kept.out);
    ASSERT_FALSE(lines.empty());
    const std::string prefix = "filling " + (tmp / "tavelark-telemetry-bench-").string();
    ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    // "filling " is 8 characters long, and the path runs from there to the first colon followed by
    // a space.
    const std::string path = lines[0].substr(8, lines[0].find(": ") - 8);
    EXPECT_TRUE(path.ends_with(".db")) << path;
    EXPECT_EQ(lines.back(), "kept: " + path);
    EXPECT_EQ(query(path, "SELECT count(*) FROM gameplay_session"), "1");

    // Clears away the kept store so that the emptiness check below speaks for the second run
    // alone; run creates the folder again.
    fs::remove_all(tmp);
    const auto deleted = run({"--sessions", "1", "--notes", "1"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_TRUE(fs::is_empty(tmp));
}

// The default name carries the process id; one that an earlier process of
// the same id left is this user's regular file and is replaced, anything
// else under the three names is refused.
class TelemetryBenchLeftovers : public ::testing::Test {
protected:
    TempDir dir;
    fs::path tmp = dir / "tmp";
    fs::path path = tmp / "tavelark-telemetry-bench-4242.db";

    ::tavelark::test::CliOutcome run(const std::vector<std::string>& args) {
        ::tavelark::test::World world;
        // A fixed process id makes the default name predictable; it has to match the number in
        // path above.
        world.pid = 4242;
        world.vars["TMPDIR"] = tmp.string();
        std::vector<std::string> all{"telemetry", "bench", "--sessions", "2", "--notes", "5"};
        all.insert(all.end(), args.begin(), args.end());
        return ::tavelark::test::run_in_process(all, world);
    }
};

TEST_F(TelemetryBenchLeftovers, ReplacesThisUsersLeftoverFiles) {
    // The empty suffix stands for the store itself, the others for its log and shared memory.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        write_file(path.string() + suffix, "left over");
    }
    const auto kept = run({"--keep"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(kept.out.starts_with("filling " + path.string() + ": 2 session(s)")) << kept.out;
    // "left over" is no SQLite content, so a sound store here means that the old files were
    // replaced, not opened.
    EXPECT_EQ(integrity(path), "ok");
    EXPECT_EQ(query(path, "SELECT count(*) FROM gameplay_session"), "2");

    const auto deleted = run({});
    // The kept store is this user's leftover now.
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(TelemetryBenchLeftovers, RefusesWhatIsNotALeftover) {
    struct Case {
        const char* name;
        const char* suffix;
        enum { Link, Folder, OtherUsersFile } kind;
    };
    const Case cases[] = {
        {"a link as the store", "", Case::Link},
        {"a link as its shared memory", "-shm", Case::Link},
        {"a folder as its log", "-wal", Case::Folder},
        {"another user's file", "", Case::OtherUsersFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder. remove_all deletes a link itself and does not
        // follow it to its target.
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        const fs::path at = path.string() + c.suffix;
        // Kept outside tmp, so the listing of tmp holds only the entry under test.
        write_file(dir / "precious.db", "precious");
        switch (c.kind) {
        case Case::Link:
            fs::create_symlink(dir / "precious.db", at);
            break;
        case Case::Folder:
            fs::create_directory(at);
            break;
        case Case::OtherUsersFile:
            if (::geteuid() != 0) {
                // GTEST_SKIP returns from the whole test, not just this pass, so this case has to
                // stay last in the table for the others to run without root.
                GTEST_SKIP() << "giving a file to another user needs root";
            }
            write_file(at, "theirs");
            // The process runs as user 0 here, so any other id makes the file someone else's.
            ASSERT_EQ(::chown(at.c_str(), 4321, 4321), 0);
            break;
        }
        const auto before = folder_of(tmp);
        const auto result = run({});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, fmt::format("`{}{}", path.string(), refusal));
        EXPECT_EQ(folder_of(tmp), before);
        // A link that was followed would have overwritten or deleted this file, which the listing
        // of tmp alone would not show.
        EXPECT_EQ(entry(dir / "precious.db"), "file precious");
    }
}

} // namespace
} // namespace tavelark::telemetry
