// The benchmark's synthetic store: the generator against its published
// sequence, the counts of the fill against counts worked out apart from
// this code from the draw order, the session rows, the queries timed, and
// the claim of a store path that never takes over an existing entry.

#include "telemetry/bench.hpp"

#include "support/clock.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::telemetry::bench {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;
using test::open_store;
using test::query;

// The clock is frozen at one instant, so between two sources only the pid differs. Uids that come
// out different, as between pid 100 and 101 below, therefore owe it to the pid alone.
UidSource uids_of(std::int64_t pid) {
    return UidSource{.now_ms = [] { return std::int64_t{1'740'800'000'123}; }, .pid = pid};
}

// Oldest first.
std::vector<StoredSession> sessions_of(Store& store) {
    // The limit of -1 is used here to get all sessions. The store hands them over newest first, so
    // the reversal below makes index i the session numbered i in the fill.
    auto sessions = store.sessions(-1);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function must return one. A failed read is recorded and yields an empty vector, so callers
    // that index the result check its size first.
    EXPECT_TRUE(sessions) << sessions.error().message();
    std::vector<StoredSession> all = sessions ? *sessions : std::vector<StoredSession>{};
    std::reverse(all.begin(), all.end());
    return all;
}

// The five values follow from one another: each draw advances the generator's state, so a single
// wrong step spoils the values after it as well. Every count expected in the fill tests rests on
// this sequence.
TEST(SplitMix64, GivesThePublishedSequence) {
    SplitMix64 draws(1234567);
    for (const std::uint64_t want :
         {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
          4593380528125082431ULL, 16408922859458223821ULL}) {
        EXPECT_EQ(draws.next(), want);
    }
}

// What a fill of `sessions` × `notes` over `charts` must hold. The grades,
// the held sustains and the offsets tell the hit's offset and rating draws,
// and the held draw, from one another.
struct FillCase {
    // Cases are filled in by position, so the order of these fields matters. Two sums must hold in
    // each case: events = 2 × sessions × notes + hits + misses + sustains + overstrums, and hits =
    // perfect + great + good. For three sessions of ten notes that is 60 + 25 + 5 + 13 + 1 = 104
    // and 12 + 8 + 5 = 25.
    const char* name;
    std::uint64_t sessions, notes, charts;
    std::uint64_t events, hits, misses, sustains, overstrums, completed;
    std::uint64_t perfect, great, good, held;
    std::int64_t offset_sum_us;
};

// Fills a new store in its own folder, then checks it through SQL on the file's path, so the rows
// are judged by their stored numbers and not by the store's own reading functions. A failed ASSERT
// leaves only this function; a caller's loop goes on with the next case.
void expect_fill(const FillCase& c) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "b.db";
    auto store = open_store(path);
    const auto filled = fill(store, c.sessions, c.notes, c.charts, command_seed, uids_of(7),
                             ::tavelark::test::steady_clock());
    ASSERT_TRUE(filled) << filled.error().message();
    EXPECT_EQ(filled->events, c.events);
    // Comparing two truth values covers both directions in one line: a fill that wrote events must
    // report a commit time above zero, and one that wrote none must report none.
    EXPECT_EQ(filled->commit_ms > 0.0, c.events > 0);
    const auto count = [&](std::string_view where) {
        return std::stoull(
            query(path, fmt::format("SELECT count(*) FROM gameplay_event WHERE {}", where)));
    };
    EXPECT_EQ(count("1"), c.events);
    // Type 10 is the player's actions. Each note has exactly two, a fret down and a strum, whether
    // it is then hit or missed, so this count depends on no draw.
    EXPECT_EQ(count("event_type = 10"), 2 * c.sessions * c.notes);
    EXPECT_EQ(count("event_type = 20"), c.hits);
    EXPECT_EQ(count("event_type = 21"), c.misses);
    EXPECT_EQ(count("event_type = 31"), c.sustains);
    EXPECT_EQ(count("event_type = 22"), c.overstrums);
    EXPECT_EQ(count("event_type = 20 AND rating = 0"), c.perfect);
    EXPECT_EQ(count("event_type = 20 AND rating = 1"), c.great);
    EXPECT_EQ(count("event_type = 20 AND rating = 2"), c.good);
    // Flags of 12 mark a sustain held to its end; the other sustain ends carry 4. The held count
    // is thus a part of the sustains counted above, 10 of 13 in the smallest case.
    EXPECT_EQ(count("event_type = 31 AND flags = 12"), c.held);
    // A sum over no rows is NULL in SQL, so the case without sessions needs the coalesce to give
    // 0. Only hits carry an offset, which makes this the sum of the hits' offsets.
    EXPECT_EQ(query(path, "SELECT coalesce(sum(delta_us), 0) FROM gameplay_event"),
              std::to_string(c.offset_sum_us));
    EXPECT_EQ(query(path, "SELECT count(*) FROM gameplay_session WHERE completion = 1"),
              std::to_string(c.completed));
    // Together with the count before it, this shows that every session ended as either 1 or 3 and
    // that no other completion was written.
    EXPECT_EQ(query(path, "SELECT count(*) FROM gameplay_session WHERE completion = 3"),
              std::to_string(c.sessions - c.completed));
}

TEST(BenchFill, WritesTheEventsOfTheDrawOrder) {
    const FillCase cases[] = {
        {"three short sessions", 3, 10, 2, 104, 25, 5, 13, 1, 3, 12, 8, 5, 10, 55'000},
        {"ten sessions over four charts", 10, 100, 4, 3'419, 813, 187, 397, 22, 4, 475, 259, 79,
         315, 3'182'000},
        {"no session", 0, 330, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const FillCase& c : cases) {
        expect_fill(c);
    }
}

TEST(BenchFill, WritesTheEventsOfTheCommandsDefaults) {
#if defined(__SANITIZE_ADDRESS__)
    // A million inserts, each taking and giving back the statement journal's
    // 8 MiB buffer, take the sanitizer's allocator past the test's time-out;
    // the smaller fills above run there.
    GTEST_SKIP() << "too slow under the address sanitizer";
#endif
    // 330,000 notes give 660,000 actions and 330,000 judgements (270,650 hits and 59,350 misses);
    // with 132,333 sustain ends and 6,483 overstrums that makes the 1,128,816 events.
    expect_fill({"the command's defaults", 1000, 330, 100, 1'128'816, 270'650, 59'350, 132'333,
                 6'483, 699, 162'524, 80'952, 27'174, 105'681, 1'224'381'000});
}

TEST(BenchFill, WritesSessionRowsByTheirNumber) {
    TempDir dir;
    auto store = open_store(dir / "b.db");
    ASSERT_TRUE(fill(store, 3, 10, 2, command_seed, uids_of(7), ::tavelark::test::steady_clock()));
    const auto sessions = sessions_of(store);
    // Stops the test on a wrong count, since the loop below indexes sessions 0 to 2 without a
    // check.
    ASSERT_EQ(sessions.size(), 3U);

    struct Want {
        const char* chart_hash;
        const char* title;
        const char* artist;
        const char* genre;
        InputDevice device;
        std::int64_t player_id;
        const char* generator;
        std::uint64_t started_ms;
    };
    // With two charts, session 2 returns to chart 0, and the generator moves from v17 to v18 as
    // the second pass over the charts begins. Starts lie 300,000 ms apart and each session lasts
    // 200,000 ms, so sessions never overlap and their order by time is also their order by number.
    const Want wants[] = {
        {"chart00000000", "Song 0", "Artist 0", "rock", InputDevice::Guitar, 1, "v17",
         1'700'000'000'000},
        {"chart00000001", "Song 1", "Artist 1", "pop", InputDevice::Keyboard, 2, "v17",
         1'700'000'300'000},
        {"chart00000000", "Song 0", "Artist 0", "rock", InputDevice::Keyboard, 3, "v18",
         1'700'000'600'000},
    };
    for (std::size_t number = 0; number < 3; ++number) {
        SCOPED_TRACE(number);
        const StoredSession& s = sessions[number];
        const Want& want = wants[number];
        EXPECT_EQ(s.row.chart_hash, want.chart_hash);
        EXPECT_EQ(s.row.title, want.title);
        EXPECT_EQ(s.row.genre, std::optional<std::string>(want.genre));
        EXPECT_EQ(s.row.input_device, want.device);
        EXPECT_EQ(s.row.player_id, std::optional<std::int64_t>(want.player_id));
        EXPECT_EQ(s.row.provenance.generator_version, std::optional<std::string>(want.generator));
        EXPECT_EQ(s.row.started_ms, want.started_ms);
        EXPECT_EQ(s.ended_ms, std::optional<std::uint64_t>(want.started_ms + 200'000));
        EXPECT_EQ(s.row.artist, want.artist);
        EXPECT_EQ(s.row.difficulty, 0);
        EXPECT_EQ(s.row.notes_total, 10U);
        EXPECT_EQ(s.row.input_offset_ms, std::optional<float>(-10.0F));
        EXPECT_EQ(s.row.video_offset_ms, std::optional<float>(0.0F));
        EXPECT_EQ(s.row.mic_offset_ms, std::nullopt);
        EXPECT_EQ(s.row.song_id, std::nullopt);
        EXPECT_EQ(s.row.detail, Detail::Actions);
        EXPECT_TRUE(s.row.tap_mode && s.row.no_fail);
        EXPECT_FALSE(s.row.practice || s.row.autopilot);
        EXPECT_TRUE(s.telemetry_complete);
        // "{mix:016x}-{number:08}"
        const std::string& uid = s.row.uid;
        // 16 hex digits, a dash and 8 decimal digits make 25. This must hold before the lines
        // below, which step 16 characters into the string and cut it there.
        ASSERT_EQ(uid.size(), 25U) << uid;
        // The second condition turns away capital A to F, which isxdigit alone would accept.
        EXPECT_TRUE(std::all_of(uid.begin(), uid.begin() + 16, [](char ch) {
            return std::isxdigit(ch) && !std::isupper(ch);
        })) << uid;
        // The seven written zeros plus one digit fill the eight places, which works only for
        // numbers below 10: session 2 ends in "-00000002".
        EXPECT_EQ(uid.substr(16), fmt::format("-0000000{}", number));
    }
}

// Each note: fret down on its lane and a strum at round(i × 0.45 s), then
// its judgement, perhaps a sustain end and an overstrum, all numbered from
// 0 per session.
TEST(BenchFill, LaysEachNoteOutAtItsTime) {
    TempDir dir;
    auto store = open_store(dir / "b.db");
    ASSERT_TRUE(fill(store, 2, 12, 1, command_seed, uids_of(7), ::tavelark::test::steady_clock()));
    for (const StoredSession& session : sessions_of(store)) {
        const auto events = store.events(session.session_id);
        ASSERT_TRUE(events);
        std::uint32_t notes = 0;
        // One pass over the events in order, where `notes` counts the fret downs seen so far.
        // Whatever comes before the next fret down belongs to the latest note, so `notes - 1` is
        // the index that each event is checked against.
        for (std::size_t at = 0; at < events->size(); ++at) {
            const auto& [sequence, event] = (*events)[at];
            EXPECT_EQ(sequence, at);
            if (event.action && event.action->kind == Action::Kind::FretDown) {
                ++notes;
                // Lanes go round in fives: the twelve notes take 0 to 4 twice, then 0 and 1.
                EXPECT_EQ(event.action->lane, (notes - 1) % 5);
                // A fret down must have two events after it, the strum and the judgement; without
                // this check the next lines could read past the end.
                ASSERT_LT(at + 2, events->size());
                EXPECT_EQ((*events)[at + 1].second.action,
                          std::optional<Action>(Action{.kind = Action::Kind::Strum}));
                const EventType judged = (*events)[at + 2].second.event_type;
                EXPECT_TRUE(judged == EventType::NoteHit || judged == EventType::NoteMiss);
            }
            // The first event has to be a fret down. Otherwise `notes - 1` would wrap round, being
            // unsigned.
            ASSERT_GT(notes, 0U);
            const std::uint32_t note = notes - 1;
            // All events of a note share its time, the sustain end and the overstrum included.
            // Note 3, for example, lies at 1,350,000 µs. The rounding keeps a tiny floating-point
            // error in the product from shifting the whole microsecond.
            EXPECT_EQ(event.song_time_us,
                      std::optional<std::int64_t>(std::llround(note * 0.45 * 1e6)));
            EXPECT_EQ(event.value, std::nullopt);
            // Actions carry no note index and have nothing more to check; everything below
            // concerns judgements, sustain ends and overstrums, which do name their note.
            if (event.event_type == EventType::Action) {
                EXPECT_EQ(event.note_index, std::nullopt);
                continue;
            }
            EXPECT_EQ(event.note_index, std::optional<std::uint32_t>(note));
            if (event.event_type == EventType::NoteHit) {
                // Both optionals must be set before they are read. Offsets are whole milliseconds
                // from -25 to +34; the remainder test works for early hits too, since in C++ -500
                // % 1000 is -500 and not 0.
                ASSERT_TRUE(event.delta_us && event.rating);
                EXPECT_GE(*event.delta_us, -25'000);
                EXPECT_LE(*event.delta_us, 34'000);
                EXPECT_EQ(*event.delta_us % 1000, 0);
                EXPECT_NE(*event.rating, Rating::Miss);
            } else {
                EXPECT_EQ(event.delta_us, std::nullopt);
            }
            if (event.event_type == EventType::NoteMiss) {
                EXPECT_EQ(event.rating, std::optional<Rating>(Rating::Miss));
            }
            if (event.event_type == EventType::SustainEnded) {
                EXPECT_TRUE(event.flags == 12 || event.flags == 4) << event.flags;
            } else {
                EXPECT_EQ(event.flags, 0);
            }
        }
        // Also catches a session with no events, for which the loop above would check nothing.
        EXPECT_EQ(notes, 12U);
    }
}

// Sessions without notes still take their completion draw: the first ten
// draws of the seed decide them.
TEST(BenchFill, SessionsWithoutNotesStillDrawTheirCompletion) {
    TempDir dir;
    auto store = open_store(dir / "b.db");
    const auto filled =
        fill(store, 10, 0, 3, command_seed, uids_of(7), ::tavelark::test::steady_clock());
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->events, 0U);
    EXPECT_EQ(filled->commit_ms, 0.0);
    std::vector<Completion> completions;
    for (const StoredSession& s : sessions_of(store)) {
        completions.push_back(s.completion);
        EXPECT_EQ(s.row.notes_total, 0U);
        EXPECT_TRUE(s.ended_ms.has_value());
    }
    constexpr auto C = Completion::Completed;
    constexpr auto A = Completion::Aborted;
    // Eight completed and two aborted. The order is compared as well as the number, so a draw
    // added or left out between sessions would show even if the totals happened to agree.
    EXPECT_EQ(completions, (std::vector<Completion>{C, C, A, C, C, C, C, C, A, C}));
}

// A chart count of 0 must act like 1, as it cannot serve as a divisor when sessions are spread
// over the charts. With one chart each session is a full pass, so the generator version alternates
// from session to session.
TEST(BenchFill, NoChartsPlaysTheFirstChart) {
    TempDir dir;
    auto store = open_store(dir / "b.db");
    ASSERT_TRUE(fill(store, 4, 1, 0, command_seed, uids_of(7), ::tavelark::test::steady_clock()));
    std::vector<std::string> generators;
    for (const StoredSession& s : sessions_of(store)) {
        EXPECT_EQ(s.row.chart_hash, "chart00000000");
        EXPECT_EQ(s.row.title, "Song 0");
        EXPECT_EQ(s.row.genre, std::optional<std::string>("rock"));
        EXPECT_EQ(s.row.difficulty, 0);
        generators.push_back(s.row.provenance.generator_version.value_or("none"));
    }
    EXPECT_EQ(generators, (std::vector<std::string>{"v17", "v18", "v17", "v18"}));
}

TEST(BenchFill, OtherRunsWriteTheSameEventsUnderOtherUids) {
    TempDir dir;
    auto first = open_store(dir / "a.db");
    auto second = open_store(dir / "b.db");
    ASSERT_TRUE(
        fill(first, 5, 40, 3, command_seed, uids_of(100), ::tavelark::test::steady_clock()));
    ASSERT_TRUE(
        fill(second, 5, 40, 3, command_seed, uids_of(101), ::tavelark::test::steady_clock()));
    const auto a = sessions_of(first);
    const auto b = sessions_of(second);
    ASSERT_EQ(a.size(), 5U);
    ASSERT_EQ(b.size(), 5U);
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(a[i].row.uid, b[i].row.uid);
        EXPECT_EQ(a[i].completion, b[i].completion);
        EXPECT_EQ(a[i].row.notes_total, b[i].row.notes_total);
        const auto ea = first.events(a[i].session_id);
        const auto eb = second.events(b[i].session_id);
        ASSERT_TRUE(ea && eb);
        // Two empty lists would compare equal, so this keeps the comparison below from passing on
        // nothing.
        EXPECT_FALSE(ea->empty());
        EXPECT_EQ(*ea, *eb);
    }
}

// Keeps the order of the timings, so comparing the names also checks the order in which the
// queries are reported.
std::vector<std::string> names_of(const std::vector<QueryTiming>& timings) {
    std::vector<std::string> names;
    for (const auto& t : timings) {
        names.push_back(t.name);
    }
    return names;
}

TEST(BenchMeasure, AnEmptyStoreGetsTheFourQueriesThatNeedNoSession) {
    TempDir dir;
    auto store = open_store(dir / "b.db");
    const auto timings = measure(store, ::tavelark::test::steady_clock());
    ASSERT_TRUE(timings) << timings.error().message();
    EXPECT_EQ(names_of(*timings), (std::vector<std::string>{"generator comparison, one genre",
                                                            "calibration bias, every player",
                                                            "timing histogram, everything",
                                                            "strums that did nothing"}));
    for (const auto& t : *timings) {
        EXPECT_EQ(t.rows, 0U) << t.name;
        // Zero is allowed, as a query on an empty store may finish within one tick of the clock.
        EXPECT_GE(t.milliseconds, 0.0);
    }
}

// Rows of three sessions of ten notes over two charts: the newest session
// (the third) holds 36 events; ten notes of the first chart were played;
// nothing is at difficulty 1; 25 hits are too few for a calibration row;
// the offsets of -25 to +34 ms fall in six 10 ms bins; two devices strummed.
TEST(BenchRun, ReportsTheStoreAndTheQueries) {
    TempDir dir;
    auto store = open_store(dir / "b.db");
    const auto report =
        run(store, 3, 10, 2, command_seed, uids_of(7), ::tavelark::test::steady_clock());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->sessions, 3U);
    EXPECT_EQ(report->events, 104U);
    EXPECT_GT(report->seconds, 0.0);
    EXPECT_EQ(report->size_bytes,
              std::stoull(query(dir / "b.db", "SELECT page_count * page_size FROM "
                                              "pragma_page_count, pragma_page_size")));
    // The 36 events of the newest session are 20 actions, 10 judgements and 6 sustain ends and
    // overstrums together. Times are left out of the comparison, because they vary from run to
    // run.
    const std::vector<std::pair<std::string, std::uint64_t>> want{
        {"every event of one session", 36},     {"note quality of one chart version", 10},
        {"generator comparison, one genre", 0}, {"calibration bias, every player", 0},
        {"timing histogram, everything", 6},    {"strums that did nothing", 2},
    };
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& t : report->queries) {
        got.emplace_back(t.name, t.rows);
    }
    EXPECT_EQ(got, want);
}

// What a test finds at a path: its kind, a link's target, a file's bytes.
std::string entry(const fs::path& path) {
    std::error_code ec;
    // Looks at the entry itself without following a link, so a link to nothing is still reported
    // as a link. An empty file reads as "file " with nothing after it, which stays distinct from
    // "nothing".
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        return "nothing";
    }
    if (fs::is_symlink(status)) {
        return "link to " + fs::read_symlink(path).string();
    }
    if (fs::is_directory(status)) {
        return "folder";
    }
    return "file " + ::tavelark::test::read_file(path);
}

// The store's own file comes first, then its two companions. Taken before and after a claim, this
// shows whether any of the three was made, changed or removed.
std::array<std::string, 3> entries(const fs::path& path) {
    const auto files = core::sqlite::database_files(path);
    return {entry(files[0]), entry(files[1]), entry(files[2])};
}

// Begins with the backtick that closes the quoted path; the tests put the opening one and the path
// in front. Given and default paths are refused in the same words.
constexpr std::string_view refusal =
    "` already exists — the benchmark builds a new store and never touches an existing one";

TEST(BenchClaim, RefusesAGivenPathWhereAnythingExists) {
    struct Case {
        const char* name;
        const char* suffix; // "", "-wal" or "-shm"
        enum { File, Link, DanglingLink, Folder } kind;
    };
    const Case cases[] = {
        {"a store", "", Case::File},
        {"its write-ahead log alone", "-wal", Case::File},
        {"its shared memory file alone", "-shm", Case::File},
        {"a link to a file", "", Case::Link},
        {"a link to nothing", "", Case::DanglingLink},
        {"a link as its log", "-wal", Case::Link},
        {"a folder", "", Case::Folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "b.db";
        // Adds the suffix to the file name itself, giving "b.db-wal"; the path operator `/` would
        // have made it a separate component.
        const fs::path at = path.string() + c.suffix;
        write_file(dir / "elsewhere.db", "precious");
        switch (c.kind) {
        case Case::File:
            write_file(at, "precious");
            break;
        case Case::Link:
            fs::create_symlink(dir / "elsewhere.db", at);
            break;
        case Case::DanglingLink:
            fs::create_symlink(dir / "missing.db", at);
            break;
        case Case::Folder:
            fs::create_directory(at);
            write_file(at / "inside", "x");
            break;
        }
        // Must be taken before the claim, or there would be nothing to compare the refused path
        // with.
        const auto before = entries(path);
        const auto claimed = claim(path, PathOrigin::Given);
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().kind, ClaimError::Kind::Exists);
        EXPECT_EQ(claimed.error().message(), fmt::format("`{}{}", path.string(), refusal));
        EXPECT_EQ(entries(path), before);
        EXPECT_EQ(entry(dir / "elsewhere.db"), "file precious");
        // Creating a file through the dangling link would make its target appear here, so this
        // shows that the claim did not write through it.
        EXPECT_EQ(entry(dir / "missing.db"), "nothing");
    }
}

TEST(BenchClaim, CreatesAnEmptyStoreFileAndItsFolders) {
    TempDir dir;
    const fs::path path = dir / "new/deeper/b.db";
    ASSERT_TRUE(claim(path, PathOrigin::Given));
    EXPECT_EQ(entries(path), (std::array<std::string, 3>{"file ", "nothing", "nothing"}));
    // SQLite takes a file of zero bytes for an empty database, so the claimed file opens as a new
    // store.
    EXPECT_EQ(open_store(path).session_count(), 0U);
}

TEST(BenchClaim, TheDefaultPathRemovesOnlyThisUsersLeftovers) {
    TempDir dir;
    const fs::path path = dir / "tavelark-telemetry-bench-4242.db";
    // All three files exist and belong to the user running the test, which is what makes them
    // leftovers. After the claim the store must be empty and the other two gone.
    for (const auto& file : core::sqlite::database_files(path)) {
        write_file(file, "left over");
    }
    ASSERT_TRUE(claim(path, PathOrigin::Default));
    EXPECT_EQ(entries(path), (std::array<std::string, 3>{"file ", "nothing", "nothing"}));
}

TEST(BenchClaim, TheDefaultPathRefusesWhatIsNotALeftover) {
    struct Case {
        const char* name;
        const char* suffix;
        enum { Link, Folder, OtherUsersFile } kind;
    };
    const Case cases[] = {
        {"a link as the store", "", Case::Link},
        {"a link as its log", "-wal", Case::Link},
        {"a folder as its shared memory", "-shm", Case::Folder},
        {"another user's store", "", Case::OtherUsersFile},
        {"another user's log", "-wal", Case::OtherUsersFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "tavelark-telemetry-bench-4242.db";
        const fs::path at = path.string() + c.suffix;
        // A leftover of our own beside it: kept too, since the claim fails.
        for (const auto& file : core::sqlite::database_files(path)) {
            // The place of the case's own entry stays free, since creating a link or a folder
            // there would fail if a file already stood in it.
            if (file != at) {
                write_file(file, "left over");
            }
        }
        write_file(dir / "target.db", "precious");
        switch (c.kind) {
        case Case::Link:
            fs::create_symlink(dir / "target.db", at);
            break;
        case Case::Folder:
            fs::create_directory(at);
            break;
        case Case::OtherUsersFile:
            // The skip ends the whole test and not just this case. The cases that need root stand
            // last in the table, so the links and the folder have been checked by then.
            if (::geteuid() != 0) {
                GTEST_SKIP() << "giving a file to another user needs root";
            }
            write_file(at, "theirs");
            ASSERT_EQ(::chown(at.c_str(), 4321, 4321), 0);
            break;
        }
        const auto before = entries(path);
        const auto claimed = claim(path, PathOrigin::Default);
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().message(), fmt::format("`{}{}", path.string(), refusal));
        // Covers the user's own leftovers beside the refused entry too. All three paths therefore
        // have to be examined before any is removed: with a folder at "-shm", removing as it went
        // would already have lost the store and its log.
        EXPECT_EQ(entries(path), before);
        EXPECT_EQ(entry(dir / "target.db"), "file precious");
    }
}

} // namespace
} // namespace tavelark::telemetry::bench
