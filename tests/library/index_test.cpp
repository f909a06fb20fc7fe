/*
 * Tests the SQLite index of songs, from creating and opening its file to storing documents and
 * finding songs again. Most tests open an `Index` on a fresh temporary directory, store documents
 * built by `song()` with `put`, and then read the tables through the index's own connection with
 * `rows_of`, which turns every value into text so that whole results compare at once. Blocks in
 * braces close one connection before the next opens the same file, so what the second sees has
 * come from disk. The remaining tests cover failures: newer or invalid schema versions, odd paths,
 * read-only files and a write refused halfway.
 */
#include "library/index.hpp"

#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace tavelark::library {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql`, each of its `columns` as text: "NULL", an integer in
// decimal, a real in its shortest form, or the text itself.
Rows rows_of(core::sqlite::Connection& connection, std::string_view sql, int columns) {
    // A failed prepare or step is recorded as a test failure and ends the reading, so the caller
    // gets the rows collected so far and its own comparison still runs.
    Rows rows;
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql << ": " << statement.error().message();
    if (!statement) {
        return rows;
    }
    while (true) {
        auto row = statement->step();
        EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
        // An error and the end of the result both stop here; only the error has been reported, by
        // the check above.
        if (!row || !*row) {
            return rows;
        }
        std::vector<std::string> values;
        for (int c = 0; c < columns; ++c) {
            // The order of these tests decides the text. Null, integer and text are ruled out in
            // turn, so the last branch can take the value as a real. A stored text "NULL" would
            // look the same as a null.
            if (statement->is_null(c)) {
                values.emplace_back("NULL");
            } else if (auto integer = statement->integer(c)) {
                values.push_back(std::to_string(*integer));
            } else if (auto text = statement->text(c)) {
                values.push_back(*text);
            } else {
                values.push_back(fmt::format("{}", *statement->real(c)));
            }
        }
        rows.push_back(std::move(values));
    }
}

// Builds the smallest document the tests need. With no artists given the artist column becomes
// NULL, and the fixed times 100 and 200 return as `imported_at` and `updated_at` in the expected
// rows.
SongDoc song(std::string id, std::string title, std::vector<std::string> artists = {}) {
    SongDoc doc;
    doc.identity.song_id = std::move(id);
    doc.identity.title.value = std::move(title);
    doc.identity.artists = std::move(artists);
    doc.file.filename = "song.ogg";
    doc.lifecycle = {100, 200, {}, {}, {}, {}, {}};
    return doc;
}

// For tests in which opening has to succeed. Those that expect a refusal call `Index::open`
// themselves and look at its result.
Index open_index(const fs::path& path) {
    auto index = Index::open(path);
    EXPECT_TRUE(index.has_value()) << index.error().message();
    return std::move(*index);
}

TEST(Index, CreatesTheSchemaOnceInWalMode) {
    TempDir dir;
    {
        Index index = open_index(dir / "i.db");
        EXPECT_EQ(index.version(), 1u);
        auto& c = index.connection();
        // Grouping by type keeps the counts apart: six indexes and three tables, which add up to
        // the 9 entries expected after the second open.
        EXPECT_EQ(
            rows_of(c, "SELECT type, COUNT(*) FROM sqlite_master GROUP BY type ORDER BY type", 2),
            (Rows{{"index", "6"}, {"table", "3"}}));
        EXPECT_EQ(rows_of(c, "PRAGMA journal_mode", 1), (Rows{{"wal"}}));
        // SQLite keeps this setting per connection, not in the file, and it is normally off.
        // Without it the cascades from `song` to its genres and charts would not run.
        EXPECT_EQ(rows_of(c, "PRAGMA foreign_keys", 1), (Rows{{"1"}}));
    }
    // A second open finds the step applied and runs nothing.
    Index again = open_index(dir / "i.db");
    EXPECT_EQ(again.version(), 1u);
    EXPECT_EQ(rows_of(again.connection(), "SELECT COUNT(*) FROM sqlite_master", 1), (Rows{{"9"}}));
}

TEST(Index, StoresTheSchemaAsDeclared) {
    TempDir dir;
    Index index = open_index(dir / "i.db");
    auto& c = index.connection();
    // SQLite keeps the text of a CREATE INDEX statement with its inner spacing, so even realigning
    // the columns of the declaration breaks this comparison. Ordering by rowid follows the order
    // of creation.
    EXPECT_EQ(
        rows_of(c, "SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY rowid", 2),
        (Rows{
            {"ix_song_bpm",
             "CREATE INDEX ix_song_bpm      ON song(bpm)         WHERE bpm IS NOT NULL"},
            {"ix_song_imported", "CREATE INDEX ix_song_imported ON song(imported_at)"},
            {"ix_song_duration",
             "CREATE INDEX ix_song_duration ON song(duration_s)  WHERE duration_s IS NOT NULL"},
            {"ix_song_artist", "CREATE INDEX ix_song_artist   ON song(artist, title)"},
            {"ix_genre_name", "CREATE INDEX ix_genre_name    ON song_genre(genre, song_id)"},
            {"ix_chart_density",
             "CREATE INDEX ix_chart_density ON song_chart(difficulty, note_count)"},
        }));

    // name, type, notnull, default, position in the primary key
    struct Table {
        const char* name;
        Rows columns;
    };
    // The last value of each column is its place in the primary key, counted from 1, with 0 for a
    // column outside it. So `song_chart` is keyed by song, instrument and difficulty in that
    // order, and `has_lyrics` is the one column with a default.
    const Table tables[] = {
        {"song",
         {{"song_id", "TEXT", "1", "NULL", "1"},
          {"folder", "TEXT", "1", "NULL", "0"},
          {"title", "TEXT", "1", "NULL", "0"},
          {"artist", "TEXT", "0", "NULL", "0"},
          {"album", "TEXT", "0", "NULL", "0"},
          {"release_year", "INTEGER", "0", "NULL", "0"},
          {"language", "TEXT", "0", "NULL", "0"},
          {"duration_s", "REAL", "0", "NULL", "0"},
          {"bpm", "REAL", "0", "NULL", "0"},
          {"key_tonic", "INTEGER", "0", "NULL", "0"},
          {"key_minor", "INTEGER", "0", "NULL", "0"},
          {"energy", "REAL", "0", "NULL", "0"},
          {"loudness_lufs", "REAL", "0", "NULL", "0"},
          {"has_lyrics", "INTEGER", "1", "0", "0"},
          {"has_vocals", "INTEGER", "0", "NULL", "0"},
          {"chart_hash", "TEXT", "0", "NULL", "0"},
          {"chart_version", "INTEGER", "0", "NULL", "0"},
          {"imported_at", "INTEGER", "1", "NULL", "0"},
          {"updated_at", "INTEGER", "1", "NULL", "0"},
          {"schema_seen", "INTEGER", "1", "NULL", "0"}}},
        {"song_genre",
         {{"song_id", "TEXT", "1", "NULL", "1"},
          {"genre", "TEXT", "1", "NULL", "2"},
          {"rank", "INTEGER", "1", "NULL", "0"}}},
        {"song_chart",
         {{"song_id", "TEXT", "1", "NULL", "1"},
          {"instrument", "INTEGER", "1", "NULL", "2"},
          {"difficulty", "INTEGER", "1", "NULL", "3"},
          {"note_count", "INTEGER", "1", "NULL", "0"},
          {"sustain_count", "INTEGER", "1", "NULL", "0"},
          {"chord_count", "INTEGER", "1", "NULL", "0"},
          {"nps", "REAL", "0", "NULL", "0"},
          {"peak_nps", "REAL", "0", "NULL", "0"}}},
    };
    for (const Table& table : tables) {
        SCOPED_TRACE(table.name);
        // `notnull` is an SQL keyword and must be quoted to be read as a column name, as must
        // `table`, `from` and `to` in the foreign key query below.
        EXPECT_EQ(rows_of(c,
                          fmt::format("SELECT name, type, \"notnull\", IFNULL(dflt_value, 'NULL'), "
                                      "pk FROM pragma_table_info('{}') ORDER BY cid",
                                      table.name),
                          5),
                  table.columns);
        const Rows sql = rows_of(
            c, fmt::format("SELECT sql FROM sqlite_master WHERE name = '{}'", table.name), 1);
        ASSERT_EQ(sql.size(), 1u);
        EXPECT_TRUE(sql[0][0].ends_with(") WITHOUT ROWID")) << sql[0][0];
        // Wrapping the literal in a `string_view` compares characters; two `const char*` would
        // compare addresses. `song` is skipped because it is the table the others refer to.
        if (table.name != std::string_view("song")) {
            EXPECT_EQ(rows_of(c,
                              fmt::format("SELECT \"table\", \"from\", \"to\", on_delete FROM "
                                          "pragma_foreign_key_list('{}')",
                                          table.name),
                              4),
                      (Rows{{"song", "song_id", "song_id", "CASCADE"}}));
        }
    }
}

TEST(Index, LeavesANewerOrBrokenSchemaAlone) {
    TempDir dir;
    {
        auto raw = core::sqlite::Connection::open(dir / "v2.db",
                                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(raw.has_value());
        // Applying the first migration by hand gives the file the real tables. The extra table and
        // version 2 then make it look like the work of a later schema, which `Index::open` must
        // accept and leave as it is.
        ASSERT_TRUE(raw->execute(index_migrations()[0].sql));
        ASSERT_TRUE(raw->execute("CREATE TABLE other (x); PRAGMA user_version = 2;"));
        auto negative = core::sqlite::Connection::open(dir / "neg.db",
                                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(negative.has_value());
        // `user_version` is a signed number in SQLite, so a file can hold -1. No schema step
        // matches that, and opening has to fail.
        ASSERT_TRUE(negative->execute("PRAGMA user_version = -1;"));
    }
    Index index = open_index(dir / "v2.db");
    EXPECT_EQ(index.version(), 2u);
    // The foreign table is still there and the version still 2, so opening neither rebuilt the
    // schema nor set the number back.
    EXPECT_EQ(rows_of(index.connection(), "SELECT name FROM sqlite_master WHERE name = 'other'", 1),
              (Rows{{"other"}}));

    EXPECT_FALSE(Index::open(dir / "neg.db").has_value());
}

TEST(Index, RefusesAPathHoldingANulByteBeforeOpeningAnything) {
    TempDir dir;
    // The NUL is added as a string of length 1, since a literal starting with `\0` would append
    // nothing. A C interface would see the path end at `a` and create that file, which the check
    // for an empty directory would notice.
    const std::string name = (dir / "a").string() + std::string(1, '\0') + "b.db";
    EXPECT_FALSE(Index::open(fs::path(name)).has_value());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A name is the file of that name, never a URI naming another file or a
// database in memory.
TEST(Index, TakesANameBeginningFileAsTheFileOfThatName) {
    TempDir dir;
    ::tavelark::test::ScopedCwd cwd(dir.path());
    {
        // The name must be relative, because a full path would not begin with `file:`; hence the
        // change of working directory. Read as a URI, `mode=memory` would keep the database in
        // memory and leave no file.
        Index index = open_index(fs::path("file:uri.db?mode=memory"));
        EXPECT_EQ(index.version(), 1u);
        ASSERT_TRUE(index.put(song("tl_a", "Only", {"Band"}), "a"));
    }
    // Counted after the index is closed: SQLite removes the `-wal` and `-shm` files when the last
    // connection to a WAL database closes cleanly.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "only the file of that name, without a companion left behind";
    Index again = open_index(fs::path("file:uri.db?mode=memory"));
    // Finding the song by name in a second connection shows that the first one wrote to the file.
    // The letter case differs from the stored title and artist on purpose.
    EXPECT_EQ(again.resolve("", "ONLY", "band").value(),
              (std::optional<Resolved>{Resolved{"tl_a", MatchedBy::Name}}));
}

TEST(Index, OpensAnIndexItMayOnlyReadWithoutSwitchingItsJournal) {
    // Permission bits do not stop the superuser, so the file would still be writable and the test
    // would prove nothing.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "the superuser may write any file";
    }
    TempDir dir;
    const fs::path path = dir / "i.db";
    {
        Index index = open_index(path);
        SongDoc doc = song("tl_a", "Only", {"Band"});
        // Gives the song a chart hash as well as a name, so both ways of resolving can be tried on
        // the read-only file.
        doc.gameplay.chart_hash = "00000000000000aa";
        ASSERT_TRUE(index.put(doc, "a"));
        // An index written elsewhere, with the default rollback journal.
        EXPECT_EQ(rows_of(index.connection(), "PRAGMA journal_mode = DELETE", 1),
                  (Rows{{"delete"}}));
    }
    // Taken after the journal mode went back to DELETE. Switching to WAL would rewrite the file's
    // header, so equal bytes at the end show that opening and reading changed nothing.
    const auto bytes = test::read_file(path);
    fs::permissions(path, fs::perms::owner_read);
    // The directory loses write permission too, so SQLite cannot create a journal or other
    // companion file beside the database.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    {
        auto opened = Index::open(path);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        Index& index = *opened;
        EXPECT_EQ(index.version(), 1u);
        EXPECT_EQ(index.resolve("00000000000000aa", "", "").value(),
                  (std::optional<Resolved>{Resolved{"tl_a", MatchedBy::Chart}}));
        EXPECT_EQ(index.resolve("", "ONLY", "band").value(),
                  (std::optional<Resolved>{Resolved{"tl_a", MatchedBy::Name}}));
        // Writes fail as the database's own refusal.
        const auto emptied = index.connection().execute("DELETE FROM song");
        ASSERT_FALSE(emptied.has_value());
        EXPECT_EQ(emptied.error().message(), "attempt to write a readonly database");
    }
    EXPECT_EQ(test::read_file(path), bytes);
    // Entries can be removed from a directory only with write permission on it, so this must come
    // before the temporary directory is cleaned up.
    fs::permissions(dir.path(), fs::perms::owner_all);
}

TEST(Index, PutReplacesEverythingOfOneSong) {
    TempDir dir;
    Index index = open_index(dir / "i.db");
    auto& c = index.connection();
    SongDoc doc = song("tl_a", "A", {"X", "Y"});
    // A genre's rank is its position in this list, and a repeated genre keeps the last one: Rock
    // stands at 0 and 2 and is stored with 2, so no row has rank 0. Spelling counts, so `rock`
    // stays a genre of its own.
    doc.descriptive.genres = {{"Rock", MetaSource::User, {}},
                              {"Pop", MetaSource::User, {}},
                              {"Rock", MetaSource::Embedded, {}},
                              {"rock", MetaSource::Embedded, {}}};
    // The three counts are notes, sustains and chords, followed by the optional `nps` and
    // `peak_nps`. Hard is listed before Easy here, while the query below sorts by the stored
    // numbers, where Easy is 0, Medium 1, Hard 2 and Expert 3.
    doc.gameplay.charts = {{Instrument::Guitar,
                            {{core::Difficulty::Hard, {10, 2, 3, 1.5f, std::nullopt}},
                             {core::Difficulty::Easy, {4, 0, 0, {}, {}}}}},
                           {Instrument::Vocals, {{core::Difficulty::Expert, {7, 0, 0, {}, 0.1f}}}}};
    ASSERT_TRUE(index.put(doc, "folder-a"));
    // Storing the same document again must neither fail on the primary keys nor double any row.
    ASSERT_TRUE(index.put(doc, "folder-a"));
    EXPECT_EQ(rows_of(c, "SELECT song_id, folder, title, artist FROM song", 4),
              (Rows{{"tl_a", "folder-a", "A", "X, Y"}}));
    EXPECT_EQ(rows_of(c, "SELECT genre, rank FROM song_genre ORDER BY rank", 2),
              (Rows{{"Pop", "1"}, {"Rock", "2"}, {"rock", "3"}}));
    // The expected peak is formatted from `double{0.1f}` because the 32-bit value is widened when
    // stored and then prints with more digits than 0.1. The rate 1.5 is exact in both widths.
    EXPECT_EQ(rows_of(c,
                      "SELECT instrument, difficulty, note_count, sustain_count, chord_count, "
                      "nps, peak_nps FROM song_chart ORDER BY instrument, difficulty",
                      7),
              (Rows{{"0", "0", "4", "0", "0", "NULL", "NULL"},
                    {"0", "2", "10", "2", "3", "1.5", "NULL"},
                    {"1", "3", "7", "0", "0", "NULL", fmt::format("{}", double{0.1f})}}));

    doc.identity.title.value = "A2";
    doc.descriptive.genres = {{"Jazz", MetaSource::User, {}}};
    doc.gameplay.charts = {{Instrument::Guitar, {{core::Difficulty::Medium, {1, 0, 0, {}, {}}}}}};
    ASSERT_TRUE(index.put(doc, "folder-a2"));
    // This song has no genres or charts, so the two queries below must return rows of `tl_a`
    // alone: one genre and one chart, with nothing left of the earlier ones.
    ASSERT_TRUE(index.put(song("tl_b", "B"), "folder-b"));
    EXPECT_EQ(rows_of(c, "SELECT song_id, folder, title FROM song ORDER BY song_id", 3),
              (Rows{{"tl_a", "folder-a2", "A2"}, {"tl_b", "folder-b", "B"}}));
    EXPECT_EQ(rows_of(c, "SELECT song_id, genre, rank FROM song_genre", 3),
              (Rows{{"tl_a", "Jazz", "0"}}));
    EXPECT_EQ(rows_of(c, "SELECT song_id, instrument, difficulty FROM song_chart", 3),
              (Rows{{"tl_a", "0", "1"}}));

    // Emptying the songs takes their genres and charts with them.
    ASSERT_TRUE(c.execute("DELETE FROM song"));
    // Both counts come back in a single row, and both must be 0 although only `song` was emptied.
    EXPECT_EQ(rows_of(c,
                      "SELECT (SELECT COUNT(*) FROM song_genre), (SELECT COUNT(*) FROM "
                      "song_chart)",
                      2),
              (Rows{{"0", "0"}}));
}

TEST(Index, PutFillsEachColumnFromTheDocument) {
    const float energy = 0.1f;
    SongDoc full = song("tl_full", "Full", {"Solo"});
    full.identity.album = Sourced<std::string>{"Alb", MetaSource::User, {}};
    full.descriptive.release_year = Sourced<std::uint16_t>{1999, MetaSource::User, {}};
    full.descriptive.language = Sourced<std::string>{"fi", MetaSource::User, {}};
    full.musical.duration_s = 181.5;
    full.musical.bpm = Sourced<double>{128.25, MetaSource::Analyzed, 0.5f};
    // Tonic 9 and minor are stored as 9 and 1. The major key further down uses tonic 0, which must
    // be stored as 0 and not be taken for a missing key.
    full.musical.key = Sourced<Key>{{9, Mode::Minor}, MetaSource::Analyzed, {}};
    full.features = Features{};
    full.features->energy = energy;
    full.features->loudness_lufs = -9.5f;
    full.lyrics = LyricsMeta{};
    full.lyrics->has_lyrics = true;
    full.vocals = VocalMeta{};
    // A known false has to be stored as 0, unlike a vocals section without the value, which gives
    // NULL. Lyrics differ: `has_lyrics` is 0 even when the whole section is absent.
    full.vocals->has_vocals = false;
    full.gameplay.chart_hash = "00112233445566ff";
    full.gameplay.chart_version = 3;
    // SQLite integers are signed 64-bit, so this value is expected back as their largest,
    // 9223372036854775807. The next line uses exactly that limit, which must pass unchanged.
    full.lifecycle.imported_at = std::numeric_limits<std::uint64_t>::max();
    full.lifecycle.updated_at = 9223372036854775807u;
    // The largest 32-bit unsigned value must not turn into -1 on its way into the column.
    full.schema_version = 4294967295u;

    SongDoc major = song("tl_major", "Major");
    major.musical.key = Sourced<Key>{{0, Mode::Major}, MetaSource::Analyzed, {}};
    major.vocals = VocalMeta{};  // a section without the value
    major.lyrics = LyricsMeta{}; // has_lyrics false
    major.features = Features{}; // a section without measurements

    struct Case {
        const char* name;
        SongDoc doc;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"every column",
         full,
         {"Full", "Solo", "Alb", "1999", "fi", "181.5", "128.25", "9", "1",
          fmt::format("{}", double{energy}), "-9.5", "1", "0", "00112233445566ff", "3",
          "9223372036854775807", "9223372036854775807", "4294967295"}},
        {"a bare document",
         song("tl_bare", "Bare"),
         {"Bare", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
          "0", "NULL", "NULL", "NULL", "100", "200", "1"}},
        {"major key, empty sections",
         major,
         {"Major", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "0", "0", "NULL", "NULL", "0",
          "NULL", "NULL", "NULL", "100", "200", "1"}},
    };
    TempDir dir;
    Index index = open_index(dir / "i.db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The three songs share the folder `f`, which the schema allows because the folder is not
        // unique.
        ASSERT_TRUE(index.put(c.doc, "f"));
        // Reads 18 of the table's 20 columns, in the order of `want`; `song_id` serves as the
        // filter and `folder` is left out.
        const Rows rows = rows_of(
            index.connection(),
            fmt::format("SELECT title, artist, album, release_year, language, duration_s, bpm, "
                        "key_tonic, key_minor, energy, loudness_lufs, has_lyrics, has_vocals, "
                        "chart_hash, chart_version, imported_at, updated_at, schema_seen FROM "
                        "song WHERE song_id = '{}'",
                        c.doc.identity.song_id),
            18);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], c.want);
    }
    // Stored as the widened 32-bit value, not through its decimal text.
    EXPECT_EQ(rows_of(index.connection(),
                      "SELECT energy = CAST(0.1 AS REAL), energy > 0.1 FROM song WHERE "
                      "song_id = 'tl_full'",
                      2),
              (Rows{{"0", "1"}}));
}

TEST(Index, AFailedPutKeepsWhatTheSongHadBefore) {
    TempDir dir;
    Index index = open_index(dir / "i.db");
    auto& c = index.connection();
    SongDoc doc = song("tl_a", "Before");
    doc.descriptive.genres = {{"Old", MetaSource::User, {}}};
    ASSERT_TRUE(index.put(doc, "f"));
    // Makes `put` fail at the chart rows. ABORT undoes only the statement that raised it and
    // leaves an open transaction open, so `put` itself has to roll back its changes to the song
    // and its genres.
    ASSERT_TRUE(c.execute("CREATE TRIGGER no_charts BEFORE INSERT ON song_chart "
                          "BEGIN SELECT RAISE(ABORT, 'charts refused'); END;"));
    doc.identity.title.value = "After";
    doc.descriptive.genres = {{"New", MetaSource::User, {}}};
    // Without a chart the trigger would not fire. The same holds for the last `put` of this test,
    // which succeeds for that reason while the trigger still exists.
    doc.gameplay.charts = {{Instrument::Guitar, {{core::Difficulty::Easy, {1, 0, 0, {}, {}}}}}};
    const auto put = index.put(doc, "f");
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message(), "charts refused");
    // Autocommit is on only while no transaction is open, so this shows that the failed `put` left
    // none behind.
    EXPECT_TRUE(c.is_autocommit());
    EXPECT_EQ(rows_of(c, "SELECT title FROM song", 1), (Rows{{"Before"}}));
    EXPECT_EQ(rows_of(c, "SELECT genre FROM song_genre", 1), (Rows{{"Old"}}));
    // The connection goes on working after the failure.
    ASSERT_TRUE(index.put(song("tl_b", "B"), "g"));
}

TEST(Index, ResolvesByChartHashThenByName) {
    TempDir dir;
    Index index = open_index(dir / "i.db");
    // Songs one and two share a chart hash, and four and five share a name apart from letter case.
    // The hash still gives one song, but the name gives none, since two songs match it equally
    // well.
    SongDoc one = song("tl_1", "Shared Title", {"Band"});
    one.gameplay.chart_hash = "aaaaaaaaaaaaaaaa";
    SongDoc two = song("tl_2", "Other", {"Else"});
    two.gameplay.chart_hash = "aaaaaaaaaaaaaaaa";
    SongDoc three = song("tl_3", "Lonely", {"Artist"});
    SongDoc four = song("tl_4", "Twice", {"Pair"});
    SongDoc five = song("tl_5", "TWICE", {"pair"});
    SongDoc six = song("tl_6", "No Artist");
    SongDoc seven = song("tl_7", "Empty Artist", {""});
    // The artist would match, so only the letters beyond ASCII can keep `üNÏCODE` from finding
    // this song.
    SongDoc eight = song("tl_8", "Ünïcode", {"Band"});
    for (const SongDoc* doc : {&one, &two, &three, &four, &five, &six, &seven, &eight}) {
        ASSERT_TRUE(index.put(*doc, "f"));
    }
    using R = std::optional<Resolved>;
    struct Case {
        const char* name;
        std::string chart_hash, title, artist;
        R want;
    };
    // A hash that no song has falls through to the name, as the `b` hash does in finding `tl_3`.
    // Title and artist must then both match, and an empty artist stands for a song with no artist
    // or an empty one.
    const Case cases[] = {
        {"a shared chart hash gives one of its songs", "aaaaaaaaaaaaaaaa", "x", "y",
         Resolved{"tl_1", MatchedBy::Chart}},
        {"the chart hash wins over the name", "aaaaaaaaaaaaaaaa", "Lonely", "Artist",
         Resolved{"tl_1", MatchedBy::Chart}},
        {"name in another letter case", "bbbbbbbbbbbbbbbb", "lONELY", "ARTIST",
         Resolved{"tl_3", MatchedBy::Name}},
        {"a name two songs share is ambiguous", "", "twice", "PAIR", std::nullopt},
        {"nothing matches", "cccccccccccccccc", "Unknown", "Nobody", std::nullopt},
        {"title alone does not match an artist", "", "Lonely", "", std::nullopt},
        {"an empty artist matches a song without one", "", "no artist", "",
         Resolved{"tl_6", MatchedBy::Name}},
        {"an empty artist matches an empty one", "", "empty artist", "",
         Resolved{"tl_7", MatchedBy::Name}},
        {"letter case beyond ASCII counts", "", "üNÏCODE", "band", std::nullopt},
        {"a quote in the name is a value like any other", "'", "x' OR '1'='1", "' OR 1=1 --",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = index.resolve(c.chart_hash, c.title, c.artist);
        // Finding nothing is a success that holds an empty optional. An error here would mean that
        // the query failed, which the case with quotes must not cause either.
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
    // One of the pair alone is found by name.
    ASSERT_TRUE(index.connection().execute("DELETE FROM song WHERE song_id = 'tl_5'"));
    const auto alone = index.resolve("", "twice", "PAIR");
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(*alone, (R{Resolved{"tl_4", MatchedBy::Name}}));
}

} // namespace
} // namespace tavelark::library
