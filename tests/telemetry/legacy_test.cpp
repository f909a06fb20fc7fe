/*
 * Tests the way old session logs enter the telemetry store and the way stored sessions turn back
 * into log lines. The pure tests hand built headers, lines, events and notes to convert and
 * to_legacy and compare the results field by field or whole. The LegacyImport tests write log
 * files into a temporary folder, run import_file or import_dir over them, and check both the
 * returned report or error and what the store then holds. A session is recognised by a uid built
 * from its start and player, which is why the start given to each log matters throughout.
 */
#include "telemetry/legacy.hpp"

#include "core/text.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace tavelark::telemetry::legacy {
namespace {

namespace fs = std::filesystem;
using core::NoteLine;
using core::SessionHeader;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;
using test::exec;
using test::header_line;
using test::integrity;
using test::open_store;
using test::raw;

// Baseline header that the convert tests share and adjust. Its start, 1700000000000, is
// 18bcfe56800 in hex, the number that the wanted uids contain, so changing it means changing those
// strings too.
SessionHeader header() {
    SessionHeader h;
    h.schema = 1;
    h.title = "Song";
    h.artist = "Band";
    h.difficulty = "hard";
    h.chart_hash = "0123456789abcdef";
    h.generator = "game 1.2";
    h.started_ms = 1'700'000'000'000;
    h.player = 2;
    h.notes_total = 10;
    return h;
}

// Sets the type and, when given, the note index, leaving the other fields at their defaults. The
// expected lists lean on that: a bare event in them also asserts that convert filled in nothing
// else.
Event event(EventType type, std::optional<std::uint32_t> note_index = std::nullopt) {
    Event e;
    e.event_type = type;
    e.note_index = note_index;
    return e;
}

// Each case changes difficulty, player and note count on the shared header, converts it without
// lines and compares the whole row with one built by hand. A new field that convert fills must
// therefore get its wanted value here as well.
TEST(LegacyConvert, HeaderBecomesTheSessionRow) {
    struct Case {
        const char* name;
        std::string difficulty;
        std::uint64_t player;
        std::uint64_t notes_total;
        std::uint8_t want_difficulty;
        std::uint8_t want_slot;
        std::string want_uid;
        std::uint32_t want_notes_total;
    };
    // Out of range values are treated differently by field. A player above 255 gets slot 0 rather
    // than 255, while a note count above 32 bits is clamped to 4294967295. The uid keeps the full
    // player number in hex, padded to at least four digits: 300 gives 012c with slot 0, and
    // 0x12345 gives five digits. Difficulty names match by exact case, and an unmatched one gives
    // 0, the same number as easy.
    const Case cases[] = {
        {"expert", "expert", 2, 10, 3, 2, "legacy-0000018bcfe56800-0002", 10},
        {"letter case matters", "Expert", 255, 10, 0, 255, "legacy-0000018bcfe56800-00ff", 10},
        {"unknown name", "insane", 0, 10, 0, 0, "legacy-0000018bcfe56800-0000", 10},
        {"player past a slot", "easy", 300, 10, 0, 0, "legacy-0000018bcfe56800-012c", 10},
        {"wide player", "medium", 0x12345, 10, 1, 0, "legacy-0000018bcfe56800-12345", 10},
        {"notes saturate", "hard", 1, 1ULL << 40, 2, 1, "legacy-0000018bcfe56800-0001",
         4294967295U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHeader h = header();
        h.difficulty = c.difficulty;
        h.player = c.player;
        h.notes_total = c.notes_total;
        h.autopilot = true;
        const Conversion converted = convert(h, {});
        SessionRow want;
        want.uid = c.want_uid;
        want.started_ms = h.started_ms;
        want.title = "Song";
        want.artist = "Band";
        want.chart_hash = "0123456789abcdef";
        want.difficulty = c.want_difficulty;
        want.player_slot = c.want_slot;
        want.provenance = {"game 1.2", 1, std::nullopt, 0, std::nullopt, std::nullopt};
        // The row carries 3 here although the header says schema 1, so the log's own schema number
        // is not copied into this field.
        want.telemetry_schema = 3;
        want.detail = Detail::Results;
        want.input_device = InputDevice::Unknown;
        want.autopilot = true;
        want.notes_total = c.want_notes_total;
        EXPECT_EQ(converted.row, want);
        EXPECT_TRUE(converted.events.empty());
        EXPECT_TRUE(converted.notes.empty());
    }
}

// Offsets go from fractional milliseconds to whole microseconds, so each wanted value is the input
// times 1000, rounded and then fitted into 32 signed bits.
TEST(LegacyConvert, HitOffsetsRoundHalfAwayFromZeroAndSaturate) {
    struct Case {
        double off_ms;
        std::int32_t want_us;
    };
    // The halfway cases are -0.0005 and 0.0005 ms, which are half a microsecond and go outwards to
    // -1 and 1, while 0.0004 ms is 0.4 and goes to 0. Finite values that are too large stop at the
    // int32 limits, but infinity and NaN become 0 instead of a limit.
    const Case cases[] = {
        {1.5, 1500},
        {-0.0005, -1},
        {0.0005, 1},
        {0.0004, 0},
        {-7.25, -7250},
        {1e300, std::numeric_limits<std::int32_t>::max()},
        {-1e300, std::numeric_limits<std::int32_t>::min()},
        {std::numeric_limits<double>::infinity(), 0},
        {std::nan(""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.off_ms);
        const std::vector<NoteLine> lines{{NoteLine::Hit{3, "great", c.off_ms}}};
        const Conversion converted = convert(header(), lines);
        ASSERT_EQ(converted.events.size(), 1U);
        EXPECT_EQ(converted.events[0].delta_us, c.want_us);
    }
}

// Thirteen mixed lines split into nine events and four notes, each list keeping the order of the
// lines it came from. The position of a note among the events is lost, since the two lists are
// separate.
TEST(LegacyConvert, LinesBecomeEventsAndNotesInOrder) {
    // The odd lines here are deliberate edge cases: a grade in capitals, a miss that carries a
    // grade, an overstrum with and without a nearby note, a versus word in the wrong case, and an
    // index of 2 to the 33rd that does not fit 32 bits.
    const std::vector<NoteLine> lines{
        {NoteLine::Hit{0, "perfect", 0.0}},
        {NoteLine::Hit{1, "good", 2.0}},
        {NoteLine::Hit{2, "PERFECT", 0.0}},
        {NoteLine::Miss{3, "perfect"}},
        {NoteLine::Fun{9}},
        {NoteLine::Sustain{4, true}},
        {NoteLine::Sustain{5, false}},
        {NoteLine::Overstrum{7, 6}},
        {NoteLine::Overstrum{1, std::nullopt}},
        {NoteLine::Comment{"hard"}},
        {NoteLine::Versus{"better", "p1"}},
        {NoteLine::Versus{"Better", "p0"}},
        {NoteLine::Hit{1ULL << 33, "great", 0.0}},
    };
    const Conversion converted = convert(header(), lines);

    Event perfect = event(EventType::NoteHit, 0);
    perfect.rating = Rating::Perfect;
    perfect.delta_us = 0;
    Event good = event(EventType::NoteHit, 1);
    good.rating = Rating::Good;
    good.delta_us = 2000;
    // A grade that does not match exactly still gives a NoteHit, but rated Miss. The event type
    // stays that of the line, so hits must not be told from misses by the rating alone.
    Event shouted = event(EventType::NoteHit, 2);
    shouted.rating = Rating::Miss;
    shouted.delta_us = 0;
    Event held = event(EventType::SustainEnded, 4);
    held.flags = flag_sustain_held;
    // An index too large for 32 bits is clamped to the largest value, not wrapped. Wrapping would
    // turn 2 to the 33rd into 0 and pin the hit on the first note.
    Event far = event(EventType::NoteHit, 4294967295U);
    far.rating = Rating::Great;
    far.delta_us = 0;
    // The miss is expected with no rating, so the grade written on its line is not kept. For the
    // overstrums the near value becomes the note index and the count is dropped: 7 near 6 is one
    // event with index 6, not seven events.
    EXPECT_EQ(converted.events,
              (std::vector<Event>{perfect, good, shouted, event(EventType::NoteMiss, 3), held,
                                  event(EventType::SustainEnded, 5), event(EventType::Overstrum, 6),
                                  event(EventType::Overstrum), far}));
    // Only the exact word better gives true. Better with a capital counts as false, just as any
    // word for worse would here.
    EXPECT_EQ(converted.notes, (std::vector<PlayerNote>{{PlayerNote::Fun{9}},
                                                        {PlayerNote::Comment{"hard"}},
                                                        {PlayerNote::Versus{true, "p1"}},
                                                        {PlayerNote::Versus{false, "p0"}}}));
}

// A stored session for the to_legacy tests. The title, artist, chart hash and generator they
// expect come from the full_row fixture, and the values set here are the ones those tests check or
// vary.
StoredSession stored_session(std::uint8_t difficulty) {
    StoredSession s;
    s.session_id = 9;
    s.row = test::full_row("x", 1234);
    s.row.difficulty = difficulty;
    s.row.player_slot = 7;
    s.row.notes_total = 321;
    s.row.autopilot = true;
    return s;
}

TEST(LegacyToLegacy, WritesTheHeaderBack) {
    // Numbers outside 0 to 3 are written as medium, whereas convert turns an unknown name into 0.
    // A stored 9 thus goes out as medium and would come back as 1, so out of range difficulties do
    // not survive a round trip.
    const struct {
        std::uint8_t stored;
        const char* want;
    } cases[] = {{0, "easy"}, {3, "expert"}, {4, "medium"}, {9, "medium"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const core::Session session = to_legacy(stored_session(c.stored), {}, {});
        const SessionHeader& h = session.header;
        EXPECT_EQ(h.difficulty, c.want);
        EXPECT_EQ(h.schema, 1U);
        EXPECT_EQ(h.title, "Song");
        EXPECT_EQ(h.artist, "Band");
        EXPECT_EQ(h.chart_hash, "0123456789abcdef");
        EXPECT_EQ(h.generator, "1.4.0");
        EXPECT_EQ(h.started_ms, 1234U);
        EXPECT_EQ(h.player, 7U);
        EXPECT_EQ(h.notes_total, 321U);
        EXPECT_TRUE(h.autopilot);
        EXPECT_TRUE(session.notes.empty());
    }
}

// Twelve events give seven lines, and the four notes follow them, which makes the eleven lines
// checked below. Left out are the hit, the miss and the ended sustain without a note index, and
// the Paused and Action events, even though Paused has an index here.
TEST(LegacyToLegacy, WritesOneLinePerEventThatHasOneThenTheNotes) {
    Event unrated = event(EventType::NoteHit, 4);
    unrated.delta_us = -1500;
    Event great = event(EventType::NoteHit, 5);
    great.rating = Rating::Great;
    Event missed = event(EventType::NoteMiss, 6);
    missed.rating = Rating::Perfect;
    Event held = event(EventType::SustainEnded, 7);
    // The extra bit on the held sustain and the lone bit 1 on the dropped one show that done is
    // read from the held flag itself and not from flags being nonzero.
    held.flags = flag_sustain_held | 1;
    Event dropped = event(EventType::SustainEnded, 8);
    dropped.flags = 1;
    const std::vector<SequencedEvent> events{
        {0, unrated},
        {1, great},
        {2, event(EventType::NoteHit)},
        {3, missed},
        {4, event(EventType::NoteMiss)},
        {5, event(EventType::Overstrum, 9)},
        {6, event(EventType::Overstrum)},
        {7, held},
        {8, dropped},
        {9, event(EventType::SustainEnded)},
        {10, event(EventType::Paused, 3)},
        {11, event(EventType::Action)},
    };
    const std::vector<PlayerNote> notes{{PlayerNote::Comment{"c"}},
                                        {PlayerNote::Fun{4}},
                                        {PlayerNote::Versus{false, "p"}},
                                        {PlayerNote::Versus{true, "q"}}};
    const core::Session session = to_legacy(stored_session(1), events, notes);
    ASSERT_EQ(session.notes.size(), 11U);
    const auto& n = session.notes;
    const auto& hit0 = std::get<NoteLine::Hit>(n[0].value);
    EXPECT_EQ(hit0.i, 4U);
    EXPECT_EQ(hit0.j, "good");
    // Microseconds go back to fractional milliseconds, so -1500 becomes -1.5. The next hit has no
    // offset set and is written as 0.0, which a reader of the line cannot tell from a measured
    // zero.
    EXPECT_EQ(hit0.off_ms, -1.5);
    const auto& hit1 = std::get<NoteLine::Hit>(n[1].value);
    EXPECT_EQ(hit1.j, "great");
    EXPECT_EQ(hit1.off_ms, 0.0);
    EXPECT_EQ(std::get<NoteLine::Miss>(n[2].value).i, 6U);
    // The event was rated Perfect, but a miss line is written with the fixed word miss whatever
    // the rating.
    EXPECT_EQ(std::get<NoteLine::Miss>(n[2].value).j, "miss");
    // One event stands for one overstrum, so the count is written as 1, and the event's note index
    // goes into near or leaves it empty.
    EXPECT_EQ(std::get<NoteLine::Overstrum>(n[3].value).o, 1U);
    EXPECT_EQ(std::get<NoteLine::Overstrum>(n[3].value).near, 9U);
    EXPECT_EQ(std::get<NoteLine::Overstrum>(n[4].value).near, std::nullopt);
    EXPECT_TRUE(std::get<NoteLine::Sustain>(n[5].value).done);
    EXPECT_FALSE(std::get<NoteLine::Sustain>(n[6].value).done);
    EXPECT_EQ(std::get<NoteLine::Sustain>(n[6].value).s, 8U);
    EXPECT_EQ(std::get<NoteLine::Comment>(n[7].value).comment, "c");
    EXPECT_EQ(std::get<NoteLine::Fun>(n[8].value).fun, 4U);
    EXPECT_EQ(std::get<NoteLine::Versus>(n[9].value).versus, "worse");
    EXPECT_EQ(std::get<NoteLine::Versus>(n[10].value).versus, "better");
    EXPECT_EQ(std::get<NoteLine::Versus>(n[10].value).parent, "q");

    const core::Session one_comment =
        to_legacy(stored_session(1), {}, std::vector<PlayerNote>{{PlayerNote::Comment{"only"}}});
    EXPECT_EQ(one_comment.notes.size(), 1U);
}

// What survives the way back: the hit, miss and sustain events that have
// a note index, every overstrum, the hits' grades (good for none) and
// offsets, the sustains' held flag; not song times, values, other flag
// bits or the misses' grades.
TEST(LegacyToLegacy, ConvertingBackKeepsWhatTheLinesCarry) {
    Event hit = event(EventType::NoteHit, 1);
    hit.rating = Rating::Perfect;
    hit.delta_us = -2500;
    hit.song_time_us = 99;
    hit.value = 5;
    Event unrated = event(EventType::NoteHit, 2);
    // Seven microseconds is 0.007 ms, which a double cannot hold exactly. Getting 7 back depends
    // on convert rounding to the nearest microsecond; cutting off the fraction could give 6.
    unrated.delta_us = 7;
    Event miss = event(EventType::NoteMiss, 3);
    miss.rating = Rating::Great;
    Event sustain = event(EventType::SustainEnded, 4);
    sustain.flags = flag_sustain_held | 2;
    const std::vector<SequencedEvent> events{
        {0, hit},
        {1, unrated},
        {2, miss},
        {3, sustain},
        {4, event(EventType::Overstrum)},
        {5, event(EventType::NoteHit)},
        {6, event(EventType::Seek, 1)},
    };
    const std::vector<PlayerNote> notes{
        {PlayerNote::Fun{0}}, {PlayerNote::Versus{true, "p"}}, {PlayerNote::Comment{""}}};
    const core::Session lines = to_legacy(stored_session(2), events, notes);
    const Conversion back = convert(lines.header, lines.notes);

    Event want_hit = event(EventType::NoteHit, 1);
    want_hit.rating = Rating::Perfect;
    want_hit.delta_us = -2500;
    Event want_unrated = event(EventType::NoteHit, 2);
    want_unrated.rating = Rating::Good;
    want_unrated.delta_us = 7;
    Event want_sustain = event(EventType::SustainEnded, 4);
    want_sustain.flags = flag_sustain_held;
    EXPECT_EQ(back.events,
              (std::vector<Event>{want_hit, want_unrated, event(EventType::NoteMiss, 3),
                                  want_sustain, event(EventType::Overstrum)}));
    // Notes come back equal and in order, including a fun of 0 and an empty comment, so neither
    // value may be treated as absent.
    EXPECT_EQ(back.notes, notes);
    // The uid is not carried by the lines but built anew from the header: the start 1234 is 4d2 in
    // hex and the player is 7. A session that had another uid comes back under this one.
    EXPECT_EQ(back.row.uid, "legacy-00000000000004d2-0007");
    EXPECT_EQ(back.row.difficulty, 2);
}

// A folder of logs and a store, checked whole at the end.
class LegacyImport : public ::testing::Test {
protected:
    // Must stay the first member: logs, path and store are initialised from it in declaration
    // order, and it is destroyed last, after the store.
    TempDir dir;
    fs::path logs = dir / "logs";
    fs::path path = dir / "t.db";
    Store store = open_store(path);

    // Runs before the members are destroyed, so the database is checked while the store object
    // still exists, and it runs for the tests that provoke failures too.
    void TearDown() override { EXPECT_EQ(integrity(path), "ok"); }
};

// Of the four files only a.jsonl counts. The extension match is case sensitive, and a file named
// just .jsonl has no extension in std::filesystem terms. Skipped files do not appear in any count
// of the report.
TEST_F(LegacyImport, ImportsOnlyJsonlFilesOnceEach) {
    // The hit and the sustain make the two observations. The line that is not JSON is passed over
    // without making the file unreadable, and the last line is read although it has no newline.
    write_file(logs / "a.jsonl", header_line(1) + R"({"i":0,"j":"great","off_ms":-3})"
                                                  "\n"
                                                  R"({"comment":"ok"})"
                                                  "\n"
                                                  "not json\n"
                                                  R"({"s":0,"done":true})");
    write_file(logs / "b.JSONL", header_line(2));
    write_file(logs / "c.txt", header_line(3));
    write_file(logs / ".jsonl", header_line(4));
    const auto first = import_dir(store, logs);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (ImportReport{.files = 1,
                                    .imported = 1,
                                    .already = 0,
                                    .unreadable = 0,
                                    .observations = 2,
                                    .notes = 1}));
    // The same folder again: the uid is already in the store, so the file is counted under already
    // and adds no observations.
    const auto again = import_dir(store, logs);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (ImportReport{.files = 1,
                                    .imported = 0,
                                    .already = 1,
                                    .unreadable = 0,
                                    .observations = 0,
                                    .notes = 1}));
    EXPECT_EQ(store.event_count(), 2U);
    EXPECT_EQ(store.session_count(), 1U);

    const auto sessions = store.sessions(10);
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1U);
    const StoredSession& s = sessions->front();
    EXPECT_EQ(s.row.uid, "legacy-0000000000000001-0001");
    // The end of the session and the written time of its note both equal the start from the
    // header, 1.
    EXPECT_EQ(s.ended_ms, 1U);
    EXPECT_EQ(s.completion, Completion::Aborted);
    // The unparsable line neither counts as a dropped event nor clears telemetry_complete.
    EXPECT_EQ(s.dropped_events, 0U);
    EXPECT_TRUE(s.telemetry_complete);
    EXPECT_EQ(test::query(path, "SELECT written_ms FROM session_note"), "1");
}

// Four of the five entries fail in different ways and are only counted by import_dir, which
// carries on to the good one. The reasons are then checked by giving each bad entry to import_file
// directly.
TEST_F(LegacyImport, CountsWhatItCannotReadAndGoesOn) {
    write_file(logs / "1-headerless.jsonl", R"({"i":0,"j":"great","off_ms":-3})"
                                            "\n");
    write_file(logs / "2-empty.jsonl", "");
    // A directory with a matching name still counts as a file in the report and fails only when it
    // is read.
    fs::create_directories(logs / "3-folder.jsonl");
    // The byte e9 opens a three-byte sequence in UTF-8, and the quote after it cannot continue
    // one, so the text is invalid. One such byte rejects the whole file, unlike a line that is
    // merely not JSON.
    write_file(logs / "4-latin1.jsonl", header_line(7) + "{\"comment\":\"caf\xe9\"}\n");
    write_file(logs / "5-good.jsonl", header_line(5) + R"({"i":0,"j":"miss"})"
                                                       "\n");
    const auto report = import_dir(store, logs);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (ImportReport{.files = 5,
                                     .imported = 1,
                                     .already = 0,
                                     .unreadable = 4,
                                     .observations = 1,
                                     .notes = 0}));

    // An empty file and one that starts with a hit give the same import error for want of a
    // header. Failures to read the file come back as store errors, with the system's message and
    // error number and without the path.
    const struct {
        const char* file;
        std::string want;
    } errors[] = {
        {"1-headerless.jsonl",
         "telemetry import: " + core::display(logs / "1-headerless.jsonl") + ": no session header"},
        {"2-empty.jsonl",
         "telemetry import: " + core::display(logs / "2-empty.jsonl") + ": no session header"},
        {"3-folder.jsonl", "telemetry store: Is a directory (os error 21)"},
        {"4-latin1.jsonl", "telemetry store: stream did not contain valid UTF-8"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.file);
        const auto result = import_file(store, logs / e.file);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), e.want);
    }
}

// Unlike an unreadable file, a folder that cannot be listed fails the whole call. The second case
// passes a log that could be imported by itself, and the session count at the end shows that
// import_dir does not fall back to doing so.
TEST_F(LegacyImport, RefusesAFolderItCannotList) {
    write_file(logs / "good.jsonl", header_line(5) + R"({"i":0,"j":"miss"})"
                                                     "\n");
    const struct {
        fs::path folder;
        const char* why;
    } cases[] = {
        {dir / "missing", "No such file or directory (os error 2)"},
        {logs / "good.jsonl", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto report = import_dir(store, c.folder);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind, Error::Kind::Import);
        EXPECT_EQ(report.error().message(),
                  "telemetry import: cannot list `" + core::display(c.folder) + "`: " + c.why);
    }
    EXPECT_EQ(store.session_count(), 0U);
}

// A session counts as completed when its hit and miss lines number at least notes_total and that
// total is not zero. Without the zero rule, a chart of no notes with no lines would pass as 0 out
// of 0.
TEST_F(LegacyImport, CompletesASessionWhoseJudgedLinesReachItsNotes) {
    struct Case {
        const char* name;
        std::uint64_t notes_total;
        int judged;
        Completion want;
    };
    const Case cases[] = {
        {"all judged", 100, 100, Completion::Completed},
        {"one short", 100, 99, Completion::Aborted},
        {"more than the chart", 3, 4, Completion::Completed},
        {"no notes", 0, 0, Completion::Aborted},
        {"no notes, lines anyway", 0, 2, Completion::Aborted},
    };
    std::uint64_t start = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The start is raised for each case because it is part of the uid. With a repeated start
        // the later cases would be taken for sessions already there. It also gives each file its
        // own name.
        std::string text = header_line(++start, 1, c.notes_total);
        for (int i = 0; i < c.judged; ++i) {
            // Hits and misses count; sustains and overstrums do not.
            text += i % 2 == 0 ? R"({"i":1,"j":"good","off_ms":0})"
                                 "\n"
                               : R"({"i":1,"j":"x"})"
                                 "\n";
            text += R"({"s":1,"done":false})"
                    "\n"
                    R"({"o":2})"
                    "\n";
        }
        const fs::path file = dir / (std::to_string(start) + ".jsonl");
        write_file(file, text);
        // True means that the file brought in a new session. The second import of the same file at
        // the end of the loop gives false, which is not an error.
        ASSERT_EQ(import_file(store, file), true);
        const auto sessions = store.sessions(1);
        ASSERT_TRUE(sessions && sessions->size() == 1);
        EXPECT_EQ(sessions->front().completion, c.want);
        EXPECT_EQ(sessions->front().row.started_ms, start);
        EXPECT_EQ(import_file(store, file), false);
    }
}

// A store failure part-way through a file leaves nothing of it, nor of
// the files before it in the run, and stops the run there, so the next
// import brings every session in rather than skipping some as already
// there.
TEST_F(LegacyImport, AFileIsImportedWholeOrNotAtAll) {
    write_file(logs / "a.jsonl", header_line(2) + R"({"i":0,"j":"great","off_ms":1})"
                                                  "\n");
    write_file(logs / "b.jsonl", header_line(1) + R"({"i":0,"j":"great","off_ms":1})"
                                                  "\n"
                                                  R"({"fun":3})"
                                                  "\n");
    write_file(logs / "c.jsonl", header_line(3) + R"({"i":0,"j":"miss"})"
                                                  "\n");
    {
        // The trigger is put in through a separate connection, so the store's own code meets an
        // ordinary SQLite failure. It lives in the database and outlasts this block, which is why
        // it has to be dropped before the rerun.
        auto connection = raw(path);
        exec(connection, "CREATE TRIGGER no_notes BEFORE INSERT ON session_note "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    const auto failed = import_file(store, logs / "b.jsonl");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "telemetry store: disk full");
    // The note's insert is what fails, so zero counts here mean that b's session and its hit are
    // not kept without it.
    EXPECT_EQ(store.session_count(), 0U);
    EXPECT_EQ(store.event_count(), 0U);

    // Neither the file before the failing one stays nor is the one after
    // tried.
    const auto report = import_dir(store, logs);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "telemetry store: disk full");
    EXPECT_EQ(store.session_count(), 0U);
    EXPECT_EQ(store.event_count(), 0U);
    {
        auto connection = raw(path);
        exec(connection, "DROP TRIGGER no_notes");
    }
    // All three files count as imported and none as already there, which could not happen if the
    // failed run had kept the session from a.jsonl.
    const auto rerun = import_dir(store, logs);
    ASSERT_TRUE(rerun);
    EXPECT_EQ(*rerun, (ImportReport{.files = 3,
                                    .imported = 3,
                                    .already = 0,
                                    .unreadable = 0,
                                    .observations = 3,
                                    .notes = 1}));
    EXPECT_EQ(store.session_count(), 3U);
    EXPECT_EQ(store.event_count(), 3U);
}

// Two files of one start and player are one session.
TEST_F(LegacyImport, CountsTheEventsEachFileAdded) {
    std::string many = header_line(10);
    for (int i = 0; i < 250; ++i) {
        many += R"({"i":)" + std::to_string(i) +
                R"(,"j":"perfect","off_ms":0.25})"
                "\n";
    }
    write_file(logs / "a.jsonl", many);
    write_file(logs / "b.jsonl", header_line(11) + R"({"o":1,"near":null})"
                                                   "\n");
    write_file(logs / "c.jsonl", header_line(10) + R"({"o":1})"
                                                   "\n");
    const auto report = import_dir(store, logs);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->imported, 2U);
    EXPECT_EQ(report->already, 1U);
    EXPECT_EQ(report->observations, 251U);
    EXPECT_EQ(store.event_count(), 251U);
}

} // namespace
} // namespace tavelark::telemetry::legacy
