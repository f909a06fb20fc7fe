// Gathering the recorded sessions of one chart difficulty: which log files
// are read, what matches, and which source is chosen.

#include "telemetry/evidence.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Makes a log of two lines: a header holding the four arguments, then one hit on note 0 that is
// 1.5 ms off. The arguments go into the JSON without escaping, so they must hold no quotes or
// backslashes.
std::string log_text(const std::string& title, const std::string& artist,
                     const std::string& difficulty, const std::string& hash) {
    // Doubled braces are fmt's way to print a single one. The line ends sit outside the raw
    // strings, since a raw string would keep the backslash and the letter n.
    return fmt::format(R"({{"player":1,"title":"{}","artist":"{}","difficulty":"{}",)"
                       R"("started_ms":1,"autopilot":false,"chart_hash":"{}","schema":1,)"
                       R"("generator":"g","notes_total":1}})"
                       "\n"
                       R"({{"i":0,"j":"perfect","off_ms":1.5}})"
                       "\n",
                       title, artist, difficulty, hash);
}

/// The chart hashes of the sessions found, in order.
std::vector<std::string> hashes(const std::vector<telemetry::review::Session>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) {
        out.push_back(s.header.chart_hash);
    }
    return out;
}

TEST(SessionEvidence, ReadsOnlyMatchingLogFiles) {
    // The defaults describe a log that matches the search, so a case names only what it changes.
    // `found` starts as false, so a case that should match has to say so.
    struct Case {
        std::string name;
        std::string file;
        std::string title = "Song";
        std::string artist = "Band";
        std::string difficulty = "expert";
        bool found = false;
    };
    // The first six cases vary the file name, the last four the header's content. `.jsonl` alone
    // is a name without an extension to std::filesystem, because the leading dot starts the stem.
    const std::vector<Case> cases = {
        {.name = "a log", .file = "x.jsonl", .found = true},
        {.name = "several dots", .file = "a.b.jsonl", .found = true},
        {.name = "only a dot and the extension", .file = ".jsonl"},
        {.name = "the extension in capitals", .file = "x.JSONL"},
        {.name = "a backup copy", .file = "x.jsonl.bak"},
        {.name = "another extension", .file = "x.json"},
        {.name = "a trailing space in the title", .file = "t.jsonl", .title = "Song "},
        {.name = "another letter case in the artist", .file = "a.jsonl", .artist = "band"},
        {.name = "a capital in the log's difficulty", .file = "d.jsonl", .difficulty = "Expert"},
        {.name = "another difficulty", .file = "h.jsonl", .difficulty = "hard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps an earlier case's log from being counted.
        TempDir dir;
        write_file(dir / c.file, log_text(c.title, c.artist, c.difficulty, "h1"));
        // This name passes the file name check but its first line is no header. It must add no
        // session and cause no error, so the count below depends on the case's file alone.
        write_file(dir / "not-a-log.jsonl", "{\"not\": \"a header\"}\n");
        // The argument is lower-cased; the log's difficulty is not.
        const auto found = telemetry::from_dir(dir.path(), "Song", "Band", "Expert");
        // Finding nothing is a success with an empty list; an error would stop the case here.
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->size(), c.found ? 1U : 0U);
        if (c.found) {
            ASSERT_EQ((*found)[0].lines.size(), 1U);
            // `get_if` returns null when the line holds another kind of value, hence the assertion
            // before `hit` is used.
            const auto* hit = std::get_if<core::NoteLine::Hit>(&(*found)[0].lines[0].value);
            ASSERT_NE(hit, nullptr);
            EXPECT_EQ(hit->off_ms, 1.5);
        }
    }
}

// Keeps song and difficulty fixed so that a test varies only the two places to look. GoogleTest
// builds a new fixture for each test, so each starts with its own empty folder.
class SourceChoice : public ::testing::Test {
protected:
    /// `sessions_for("Song", "Band", "medium", telemetry_dir)` with the data
    /// folder `data`.
    std::expected<telemetry::Evidence, telemetry::EvidenceError>
    gather(const std::optional<fs::path>& telemetry_dir, const std::optional<fs::path>& data) {
        return telemetry::sessions_for("Song", "Band", "medium", telemetry_dir, data);
    }
    TempDir dir_;
};

// The first half shows the given folder winning over the data folder; the second shows that a
// missing one is an error and that the search does not go on to `data`.
TEST_F(SourceChoice, AGivenLogFolderComesFirstEvenWhenItCannotBeRead) {
    const fs::path data = dir_ / "data";
    // This text is no database, so the session expected below can only come from the log folder.
    // Its hash, `given`, tells which log was read.
    write_file(data / "telemetry.db", "not read");
    write_file(dir_ / "logs/a.jsonl", log_text("Song", "Band", "medium", "given"));
    const auto given = gather(dir_ / "logs", data);
    ASSERT_TRUE(given) << given.error().message();
    EXPECT_EQ(given->source, (dir_ / "logs").string());
    EXPECT_EQ(hashes(given->sessions), std::vector<std::string>{"given"});

    const auto missing = gather(dir_ / "missing", data);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot read `" + (dir_ / "missing").string() +
                                             "`: No such file or directory (os error 2)");
}

TEST_F(SourceChoice, AStoreThatIsAFolderFallsThroughToTheGamesLogs) {
    const fs::path data = dir_ / "data";
    // Puts a folder where the store file would be. The search must then go on to `data/telemetry`
    // and report that folder as the source.
    fs::create_directories(data / "telemetry.db");
    write_file(data / "telemetry/a.jsonl", log_text("Song", "Band", "medium", "default"));
    const auto found = gather(std::nullopt, data);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->source, (data / "telemetry").string());
    EXPECT_EQ(hashes(found->sessions), std::vector<std::string>{"default"});
}

TEST_F(SourceChoice, WithoutADataFolderNamesTheOptionToPass) {
    const auto found = gather(std::nullopt, std::nullopt);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "no data directory on this platform; pass --telemetry-dir");
}

// Not even `data` exists here, so there is neither a store nor a log folder. The error names the
// log folder, the last place tried, and not the absent store.
TEST_F(SourceChoice, AMissingLogFolderOfTheGameCannotBeRead) {
    const auto found = gather(std::nullopt, dir_ / "data");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "cannot read `" + (dir_ / "data/telemetry").string() +
                                           "`: No such file or directory (os error 2)");
}

} // namespace
} // namespace tavelark::test
