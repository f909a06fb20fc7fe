// The exports over small stores written through the store's own
// operations: every cell of both CSV tables, the session JSON and the
// report's summary and notes byte for byte, and what each export leaves
// out.

#include "telemetry/export.hpp"

#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/plays.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::telemetry::exports {
namespace {

using ::tavelark::test::TempDir;
using test::bare;
using test::bare_row;
using test::full_row;
using test::hit;
using test::miss;
using test::open_store;
using test::record;

// The 23 column names in the order the sessions table writes them. The tests below spell out rows
// by position, so adding, dropping or moving a column here means changing the expected rows of
// several tests too.
constexpr std::string_view sessions_header =
    "uid,started_ms,ended_ms,title,artist,genre,chart_hash,difficulty,player_slot,game_version,"
    "generator,scoring_version,detail,input_device,input_offset_ms,tap_mode,no_fail,practice,"
    "autopilot,completion,notes_total,dropped_events,telemetry_complete\n";
// The 13 column names of the dataset table. The first eight come from the session and the last
// five from the judged note, so note_index is the ninth cell, a position one test below counts
// commas to reach.
constexpr std::string_view dataset_header =
    "uid,title,artist,genre,chart_hash,difficulty,generator,input_device,note_index,event,"
    "delta_ms,rating,flags\n";

// Unwraps an export's result for use inside an expression. An error becomes an exception, which
// GoogleTest reports as a failure of the running test with the store's message in it.
template <class T> T value(std::expected<T, Error> result) {
    if (!result) {
        throw std::runtime_error(result.error().message());
    }
    return std::move(*result);
}

// The lines of `text` after its first.
std::vector<std::string> body_lines(const std::string& text) {
    std::vector<std::string> lines;
    // With a header alone, `at` lands on the end of the text and the list comes back empty.
    // Without any line feed, npos + 1 wraps to 0 and the first line counts as body.
    std::size_t at = text.find('\n') + 1;
    while (at < text.size()) {
        // The text must end in a line feed, so that `end` is found for the last line as well.
        // Lines are split without regard to CSV quoting: a quoted cell holding a line feed would
        // come out as two entries.
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Gives each test a fresh, empty store in a folder of its own. `dir` has to stay declared before
// `store`: the store's path is built from it, and members are destroyed in reverse order, so the
// store goes before its folder does.
class Exports : public ::testing::Test {
protected:
    TempDir dir;
    Store store = open_store(dir / "t.db");
};

TEST_F(Exports, RowQuotesOnlyWhatCsvNeedsQuoted) {
    EXPECT_EQ(row({}), "\n");
    EXPECT_EQ(row({"a", "", "b"}), "a,,b\n");
    // A comma or a double quote puts the cell in quotes, and a quote inside is doubled: say "hi"
    // becomes "say ""hi""". The empty cell above stays bare between its commas.
    EXPECT_EQ(row({"x,y", "say \"hi\""}), "\"x,y\",\"say \"\"hi\"\"\"\n");
}

TEST_F(Exports, SessionsTableWritesEveryColumnOfASession) {
    // The last argument is the number of dropped events: 4 here gives the cells `4,false` at the
    // end of the row, while the second session drops none and ends in `0,true`. The later start
    // puts this session first, and the second session's unset genre, generator and input offset
    // become empty cells.
    record(store, full_row("full", 1'700'000'000'000), {}, Completion::Aborted, 4);
    record(store, bare_row("bare", 1'600'000'000'000), {});
    const std::string csv = value(sessions_csv(store, 10));
    EXPECT_EQ(csv, std::string(sessions_header) +
                       "full,1700000000000,1700000001000,Song,Band,rock,0123456789abcdef,2,3,"
                       "1.4.0,gen 7,5,diagnostic,guitar,-12.50,true,false,true,false,aborted,"
                       "640,4,false\n"
                       "bare,1600000000000,1600000001000,Song,Band,,0123456789abcdef,0,0,1.4.0,,"
                       "0,results,unknown,,false,false,false,false,completed,0,0,true\n");
}

// Only the title varies, so the rest of the expected row is fixed text. The whole table is
// compared rather than split with body_lines, which would cut the title holding a line feed in
// two.
TEST_F(Exports, SessionsTableQuotesTextsThatNeedIt) {
    struct Case {
        const char* name;
        std::string title;
        std::string cell;
    };
    const std::vector<Case> cases = {
        {"a comma", "Left, Right", "\"Left, Right\""},
        {"a double quote", "The \"Big\" One", "\"The \"\"Big\"\" One\""},
        {"a lone carriage return", "Up\rDown", "\"Up\rDown\""},
        {"a line feed", "Up\nDown", "\"Up\nDown\""},
        {"multi-byte text", "Ça — 歌", "Ça — 歌"},
        {"an empty title", "", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A store for each case keeps the table at the header and one row, whatever the earlier
        // cases recorded.
        TempDir own;
        Store s = open_store(own / "t.db");
        SessionRow r = bare_row("u", 1000);
        r.title = cases[i].title;
        record(s, r, {});
        EXPECT_EQ(value(sessions_csv(s, 10)),
                  std::string(sessions_header) + "u,1000,2000," + cases[i].cell +
                      ",Band,,0123456789abcdef,0,0,1.4.0,,0,results,unknown,,false,false,false,"
                      "false,completed,0,0,true\n");
    }
}

TEST_F(Exports, ALimitOfZeroAndAnEmptyStoreGiveTheHeaderOnly) {
    EXPECT_EQ(value(sessions_csv(store, 10)), sessions_header);
    EXPECT_EQ(value(dataset_csv(store, 10)), dataset_header);
    // The session has a judged note, so it would give a row in both tables. The two checks that
    // follow can therefore pass only because of the limit of zero.
    record(store, bare_row("u", 1000), {hit(0, 100)});
    EXPECT_EQ(value(sessions_csv(store, 0)), sessions_header);
    EXPECT_EQ(value(dataset_csv(store, 0)), dataset_header);
}

TEST_F(Exports, SessionsTableIsNewestFirstAndStopsAtTheLimit) {
    // Recorded as old, new, mid, so that neither the order of insertion nor its reverse gives the
    // expected new, mid. Only sorting by start time does.
    for (const auto& [uid, started] : {std::pair{"old", 1000}, {"new", 3000}, {"mid", 2000}}) {
        record(store, bare_row(uid, static_cast<std::uint64_t>(started)), {});
    }
    const auto lines = body_lines(value(sessions_csv(store, 2)));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].substr(0, 4), "new,");
    EXPECT_EQ(lines[1].substr(0, 4), "mid,");
}

TEST_F(Exports, AnInputOffsetIsWidenedInTheJsonAndRoundedInTheTable) {
    struct Case {
        const char* name;
        std::optional<float> offset_ms;
        std::string cell;
        std::string json;
    };
    // The JSON widens the float to a double and prints that in full, so 0.1F shows as
    // 0.10000000149011612, while the table keeps two decimals. 12.125 is exact in binary and lies
    // midway between 12.12 and 12.13; the expected cell is the one with the even last digit.
    const std::vector<Case> cases = {
        {"a tenth", 0.1F, "0.10", "0.10000000149011612"},
        {"absent", std::nullopt, "", "null"},
        {"a half, rounded on its exact value", 12.125F, "12.12", "12.125"},
        {"negative", -3.0F, "-3.00", "-3.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        Store s = open_store(own / "t.db");
        SessionRow r = bare_row("u", 1000);
        r.input_offset_ms = c.offset_ms;
        const std::int64_t id = record(s, r, {});
        const auto lines = body_lines(value(sessions_csv(s, 10)));
        ASSERT_EQ(lines.size(), 1U);
        // The cells on both sides are part of the search, so an absent offset has to show as an
        // empty cell between its commas and a longer number cannot pass for a shorter one.
        EXPECT_NE(lines[0].find(",results,unknown," + c.cell + ",false,"), std::string::npos)
            << lines[0];
        EXPECT_NE(value(session_json(s, id)).find("\"input_offset_ms\": " + c.json + ",\n"),
                  std::string::npos);
    }
}

// Of the eight events recorded, only the hits and the miss give rows, in the order they were
// recorded: notes 2, 3, 7, 4, 5. The strum, the overstrum and the end of the sustain leave no
// trace.
TEST_F(Exports, DatasetWritesOneRowPerJudgedNote) {
    SessionRow r = full_row("g", 1000);
    // full_row sets practice, and a practice session is left out of the dataset, so without this
    // line the table would hold the header alone.
    r.practice = false;
    r.genre = std::nullopt;
    r.title = "A, B";
    // Offsets are recorded in microseconds and written in milliseconds with three decimals: -500
    // becomes -0.500, and 1234 further down becomes 1.234. The flags come out as four hexadecimal
    // digits.
    Event flagged = hit(3, -500, Rating::Perfect);
    flagged.flags = 0x0108;
    // A hit with neither offset nor rating still gets its row, with both cells empty.
    Event unrated = hit(4, std::nullopt, std::nullopt);
    Event timed = hit(5, 1234);
    timed.song_time_us = 5'000'000;
    record(store, r,
           {test::strum(), hit(2, std::nullopt), flagged, miss(7), test::overstrum(7), unrated,
            test::sustain_ended(2, true), timed});
    const std::string prefix = "g,\"A, B\",Band,,0123456789abcdef,2,gen 7,guitar,";
    EXPECT_EQ(value(dataset_csv(store, 100)),
              std::string(dataset_header) + prefix + "2,note_hit,,great,0x0000\n" + prefix +
                  "3,note_hit,-0.500,perfect,0x0108\n" + prefix + "7,note_miss,,miss,0x0000\n" +
                  prefix + "4,note_hit,,,0x0000\n" + prefix + "5,note_hit,1.234,great,0x0000\n");
    // The limit counts rows written, not events read: the first two events are a strum and a hit,
    // so a limit applied before the filtering would leave one row here instead of two.
    EXPECT_EQ(body_lines(value(dataset_csv(store, 2))).size(), 2U);
}

TEST_F(Exports, DatasetNamesOnlyTheThreeKnownDevices) {
    struct Case {
        std::int64_t code;
        const char* label;
    };
    const std::vector<Case> cases = {
        {0, "unknown"}, {1, "keyboard"}, {2, "gamepad"}, {3, "guitar"}, {9, "unknown"}};
    const std::int64_t id = record(store, bare_row("u", 1000), {hit(0, 0)});
    // The code is changed through a second connection because 9 stands for no known device. Codes
    // outside the known ones must read as "unknown" and not fail the export.
    auto raw = test::raw(dir / "t.db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        test::exec(
            raw, fmt::format("UPDATE gameplay_session SET input_device = {} WHERE session_id = {}",
                             c.code, id));
        const auto lines = body_lines(value(dataset_csv(store, 10)));
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0], fmt::format("u,Song,Band,,0123456789abcdef,0,,{},0,note_hit,0.000,"
                                        "great,0x0000",
                                        c.label));
    }
}

TEST_F(Exports, DatasetInterleavesSessionsStartedInTheSameMillisecondBySequence) {
    // The note index of each hit is its sequence number.
    record(store, bare_row("a", 5000), {hit(0, 0), hit(1, 0), hit(2, 0)});
    record(store, bare_row("b", 5000), {hit(0, 0), hit(1, 0)});
    record(store, bare_row("early", 4000), {hit(9, 0)});
    std::vector<std::string> notes;
    for (const std::string& line : body_lines(value(dataset_csv(store, 100)))) {
        // The ninth cell is the note index.
        std::size_t at = 0;
        // Skipping eight commas reaches the ninth cell. This holds only while no cell before it
        // contains a quoted comma, as is the case for the titles and artists used here.
        for (int i = 0; i < 8; ++i) {
            at = line.find(',', at) + 1;
        }
        notes.push_back(line.substr(0, line.find(',')) + ":" +
                        line.substr(at, line.find(',', at) - at));
    }
    ASSERT_EQ(notes.size(), 6U);
    // The dataset runs from the oldest session to the newest, the reverse of the sessions table,
    // so the session recorded last comes first.
    EXPECT_EQ(notes[0], "early:9");
    for (std::size_t i = 1; i < notes.size(); ++i) {
        SCOPED_TRACE(i);
        // After the first row the indexes must run 0, 0, 1, 1, 2: i = 1 and 2 give 0, i = 3 and 4
        // give 1, and i = 5 gives 2. Which of the two sessions leads within a pair is left open,
        // since only the part from the colon on is compared.
        EXPECT_EQ(notes[i].substr(notes[i].find(':')), ":" + std::to_string((i - 1) / 2));
    }
}

TEST_F(Exports, AutopilotAndPracticeAreLeftOutOfTheDatasetOnly) {
    SessionRow autopilot = bare_row("autopilot", 1000);
    autopilot.autopilot = true;
    SessionRow practice = bare_row("practice", 2000);
    practice.practice = true;
    const std::int64_t a = record(store, autopilot, {hit(0, 0)});
    const std::int64_t p = record(store, practice, {hit(0, 0)});
    record(store, bare_row("played", 3000), {hit(0, 0)});

    const auto rows = body_lines(value(dataset_csv(store, 100)));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].substr(0, 7), "played,");
    EXPECT_EQ(body_lines(value(sessions_csv(store, 100))).size(), 3U);
    for (const std::int64_t id : {a, p}) {
        SCOPED_TRACE(id);
        // "null" is the answer for an id the store does not hold, so anything else shows that the
        // session was found.
        EXPECT_NE(value(session_json(store, id)), "null");
        EXPECT_NE(value(session_report(store, id)).find("  1 judged: "), std::string::npos);
    }
}

TEST_F(Exports, DatasetFailsWholeOnOneUnreadableRow) {
    const std::int64_t id = record(store, bare_row("u", 1000), {hit(0, 0), hit(1, 0)});
    auto raw = test::raw(dir / "t.db");
    // Sequence numbers start at 0, so this spoils the second event and leaves the first readable.
    // 70000 is above 65535, the most that four hexadecimal digits can show. The export must return
    // the error alone, without the row it could still read.
    test::exec(raw, fmt::format("UPDATE gameplay_event SET flags = 70000 WHERE session_id = {} "
                                "AND sequence = 1",
                                id));
    const auto csv = dataset_csv(store, 100);
    ASSERT_FALSE(csv);
    EXPECT_EQ(csv.error().message(),
              "telemetry store: column 12 (`flags`) holds 70000, out of range");
}

TEST_F(Exports, SessionJsonListsEveryMemberInByteOrder) {
    SessionRow r = bare_row("s", 1000);
    r.input_offset_ms = 0.1F;
    // The fret is numbered from 0 in the action and from 1 in its name, so 1 becomes "fret2_down".
    // Song times go from microseconds to seconds: 1'500'000 becomes 1.5, and 2'000'250 below
    // becomes 2.00025.
    Event fret = test::action(Action::Kind::FretDown, 1);
    fret.song_time_us = 1'500'000;
    Event judged = hit(4, -2500);
    judged.song_time_us = 2'000'250;
    Event calibration = bare(EventType::CalibrationChanged);
    calibration.value = -7;
    const std::int64_t id =
        record(store, r, {fret, judged, test::sustain_ended(4, true), calibration});
    // Player notes are listed in the order of their times, 10 to 13, which do not appear in the
    // JSON themselves. A versus note turns its boolean into "better" or "worse".
    ASSERT_TRUE(store.add_note(id, 10, {PlayerNote::Fun{3}}));
    ASSERT_TRUE(store.add_note(id, 11, {PlayerNote::Comment{"a\"b"}}));
    ASSERT_TRUE(store.add_note(id, 12, {PlayerNote::Versus{true, "v1"}}));
    ASSERT_TRUE(store.add_note(id, 13, {PlayerNote::Versus{false, "v0"}}));

    // Unset fields are written as null, not left out, and the text ends at the closing brace
    // without a line feed. Members are sorted by name inside the events and notes as well.
    EXPECT_EQ(value(session_json(store, id)), R"({
  "artist": "Band",
  "chart_hash": "0123456789abcdef",
  "completion": "completed",
  "detail": "results",
  "difficulty": 0,
  "dropped_events": 0,
  "ended_ms": 2000,
  "events": [
    {
      "action": "fret2_down",
      "delta_ms": null,
      "event": "action",
      "flags": 0,
      "note_index": null,
      "rating": null,
      "sequence": 0,
      "song_time_s": 1.5,
      "value": null
    },
    {
      "action": null,
      "delta_ms": -2.5,
      "event": "note_hit",
      "flags": 0,
      "note_index": 4,
      "rating": "great",
      "sequence": 1,
      "song_time_s": 2.00025,
      "value": null
    },
    {
      "action": null,
      "delta_ms": null,
      "event": "sustain_ended",
      "flags": 8,
      "note_index": 4,
      "rating": null,
      "sequence": 2,
      "song_time_s": null,
      "value": null
    },
    {
      "action": null,
      "delta_ms": null,
      "event": "calibration_changed",
      "flags": 0,
      "note_index": null,
      "rating": null,
      "sequence": 3,
      "song_time_s": null,
      "value": -7
    }
  ],
  "game_version": "1.4.0",
  "generator": null,
  "genre": null,
  "input_device": "unknown",
  "input_offset_ms": 0.10000000149011612,
  "notes_total": 0,
  "player_notes": [
    {
      "fun": 3
    },
    {
      "comment": "a\"b"
    },
    {
      "parent": "v1",
      "versus": "better"
    },
    {
      "parent": "v0",
      "versus": "worse"
    }
  ],
  "player_slot": 0,
  "scoring_version": 0,
  "started_ms": 1000,
  "telemetry_complete": true,
  "title": "Song",
  "uid": "s"
})");
}

TEST_F(Exports, SessionJsonOfAnEmptySessionAndOfAnUnknownId) {
    SessionRow r = full_row("f", 1000);
    const std::int64_t id = record(store, r, {});
    const std::string json = value(session_json(store, id));
    EXPECT_NE(json.find("\n  \"events\": [],\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\n  \"player_notes\": [],\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\n  \"generator\": \"gen 7\",\n  \"genre\": \"rock\",\n"),
              std::string::npos)
        << json;
    // The store holds a single session, so the next id is unknown. That is not an error: the JSON
    // is "null" and the report is empty.
    EXPECT_EQ(value(session_json(store, id + 1)), "null");
    EXPECT_EQ(value(session_report(store, id + 1)), "");
}

TEST_F(Exports, ALongSessionJsonLeavesInWholePiecesThatJoinToOneText) {
    constexpr std::uint32_t judged = 3000;
    std::vector<Event> events;
    for (std::uint32_t note = 0; note < judged; ++note) {
        events.push_back(hit(note, -2500));
    }
    const std::int64_t id = record(store, bare_row("long", 1000), events);
    for (std::int64_t n = 0; n < 400; ++n) {
        ASSERT_TRUE(store.add_note(id, n, {PlayerNote::Comment{"a note"}}));
    }

    std::vector<std::string> pieces;
    // The sink is handed a view, so the piece is copied to outlive the call. Returning true asks
    // for the next one.
    ASSERT_TRUE(write_session_json(store, id, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    }));
    // At least three pieces are needed for the checks below to cover one that has a border on both
    // sides.
    ASSERT_GT(pieces.size(), 2U);
    std::string joined;
    for (const std::string& piece : pieces) {
        // A piece may run past 64 KiB, but by no more than 1 KiB, which makes 66,560 bytes the
        // largest size accepted.
        EXPECT_LE(piece.size(), 64U * 1024 + 1024);
        joined += piece;
    }
    // Every element once, each separated from the next by one comma: a piece
    // lost, repeated or cut at its border would show here.
    const auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (std::size_t at = joined.find(what); at != std::string::npos;
             at = joined.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("\"note_index\": "), judged);
    // A list of n elements has n - 1 separators, so 3000 events give 2999 and 400 notes give 399,
    // 3398 in all. A comma missing at a piece's border would lower the count.
    EXPECT_EQ(count("    },\n    {\n"), judged - 1 + 400 - 1);
    EXPECT_EQ(count("\"a note\""), 400U);
    EXPECT_TRUE(joined.starts_with("{\n  \"artist\": "));
    EXPECT_TRUE(joined.ends_with("\n  \"uid\": \"long\"\n}"));
    EXPECT_EQ(joined, value(session_json(store, id)));

    // A sink that refuses a piece is handed no more.
    std::size_t calls = 0;
    // A refusal ends the export early but still counts as success, hence the ASSERT_TRUE around a
    // sink that returns false.
    ASSERT_TRUE(write_session_json(store, id, [&](std::string_view) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1U);
}

TEST_F(Exports, ALongDatasetLeavesInPiecesAndStopsAtASinkThatRefusesOne) {
    std::vector<Event> events;
    for (std::uint32_t note = 0; note < 3000; ++note) {
        events.push_back(hit(note, -2500));
    }
    record(store, bare_row("long", 1000), events);

    std::vector<std::string> pieces;
    // The limit of 10'000 lies well above the 3000 rows, so it is the size of the text, not the
    // limit, that shapes the pieces.
    ASSERT_TRUE(write_dataset_csv(store, 10'000, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    }));
    ASSERT_GT(pieces.size(), 2U);
    std::string joined;
    for (const std::string& piece : pieces) {
        // Pieces are cut between rows, so what a sink has received is a readable table even if it
        // stops there.
        EXPECT_TRUE(piece.ends_with('\n'));
        joined += piece;
    }
    EXPECT_EQ(joined, value(dataset_csv(store, 10'000)));
    EXPECT_EQ(body_lines(joined).size(), 3000U);

    // The rows after a refused piece are neither read nor handed on.
    std::size_t calls = 0;
    ASSERT_TRUE(write_dataset_csv(store, 10'000, [&](std::string_view) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1U);
}

TEST_F(Exports, ReportSummarisesASessionWithNothingJudged) {
    SessionRow r = bare_row("quiet", 1000);
    r.title = "Quiet";
    r.artist = "Nobody";
    r.difficulty = 3;
    r.player_slot = 1;
    // With nothing judged, the percentage and the mean offset must come out as zero rather than as
    // the result of a division by zero. Two dropped events are enough to mark the recording
    // incomplete, and the unset generator shows as a dash.
    const std::int64_t id = record(store, r, {}, Completion::Failed, 2);
    EXPECT_EQ(value(session_report(store, id)),
              "Quiet — Nobody  (0123456789abcdef, difficulty 3, player 1)\n"
              "  game 1.4.0  generator —  scoring v0  detail results  device unknown\n"
              "  failed — dropped 2, RECORDING INCOMPLETE\n"
              "  0 judged: 0 perfect, 0 great, 0 good, 0 miss — 0.0 % (streak 0, 0 "
              "overstrum(s), 0/0 sustains held, +0.0 ms mean)\n");
}

TEST_F(Exports, ReportWritesPlayerNotesInTheirDebugForms) {
    struct Case {
        const char* name;
        PlayerNote note;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"fun", {PlayerNote::Fun{3}}, "Fun(3)"},
        {"comment with a quote", {PlayerNote::Comment{"a\"b"}}, R"(Comment("a\"b"))"},
        {"comment with control characters",
         {PlayerNote::Comment{"one\ntwo\x01\\"}},
         R"(Comment("one\ntwo\u{1}\\"))"},
        {"comment with a tab and an escape",
         {PlayerNote::Comment{"\t\x1b"}},
         R"(Comment("\t\u{1b}"))"},
        {"versus, better",
         {PlayerNote::Versus{true, "chart.v1"}},
         R"(Versus { better: true, parent: "chart.v1" })"},
        {"versus, worse",
         {PlayerNote::Versus{false, "v\"2"}},
         R"(Versus { better: false, parent: "v\"2" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        Store s = open_store(own / "t.db");
        const std::int64_t id = record(s, bare_row("u", 1000), {});
        ASSERT_TRUE(s.add_note(id, 1, c.note));
        const std::string report = value(session_report(s, id));
        const std::string said = "  said: " + c.line + "\n";
        // Guards the subtraction below: the sizes are unsigned, so a report shorter than the
        // expected line would wrap round and make substr throw.
        ASSERT_GE(report.size(), said.size());
        EXPECT_EQ(report.substr(report.size() - said.size()), said);
    }
}

TEST_F(Exports, OverviewCountsTheStore) {
    // Works out the size from the database itself, pages times page size over 1048576, so 256
    // pages of 4096 bytes would read 1.0 MB. It is a lambda because the file can grow between the
    // two checks.
    const auto size_line = [&] {
        const double mb = std::stod(test::query(dir / "t.db", "PRAGMA page_count")) *
                          std::stod(test::query(dir / "t.db", "PRAGMA page_size")) / 1048576.0;
        return fmt::format("{:.1f} MB on disk\n", mb);
    };
    EXPECT_EQ(value(overview(store)),
              "0 sessions, 0 events (0 per session), 0 incomplete\n" + size_line());

    // The sessions hold 4, 3 and 3 events: 10 in all, shown as 3 per session. They drop 1, 0 and
    // 5, and the report counts the two sessions affected, not the six events lost.
    record(store, bare_row("a", 1000), test::times(4, hit(0, 0)), Completion::Completed, 1);
    record(store, bare_row("b", 2000), test::times(3, miss(0)));
    record(store, bare_row("c", 3000), test::times(3, miss(0)), Completion::Completed, 5);
    // Two notes of context bring in the line about chart notes, which is absent from the overview
    // of the empty store above.
    ASSERT_TRUE(store.set_context("h", 1, std::vector<chart::NoteContext>(2)));
    EXPECT_EQ(value(overview(store)), "3 sessions, 10 events (3 per session), 2 incomplete\n"
                                      "2 chart notes with their music beside them\n" +
                                          size_line());
}

} // namespace
} // namespace tavelark::telemetry::exports
