/*
 * Checks the merge of two devices' score boards: how a record is ranked, which boards are refused,
 * which of two matching records stays, and how a record known only by title and artist joins the
 * one with a song id. The merge works on JSON values rather than a fixed record type, so members
 * such as "by" pass through with the record that wins. Results are compared as text with members
 * in name order, together with the count of improvements.
 */
#include "sync/scores.hpp"

#include "sync/value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelark::sync::scores {
namespace {

using core::json::Value;

Value json(std::string_view text) {
    return core::json::parse<Value>(text).value();
}

// Takes the records as comma-separated JSON objects without brackets, so one string can hold
// several, and gives the board the version the merge accepts.
Value board(const std::string& records) {
    return json(R"({"version":3,"records":[)" + records + "]}");
}

// Needs a merged board, which has "records" even when neither input had it.
std::string records_of(const Merged& m) {
    return compact(*member(m.board, "records"));
}

TEST(ScoresRank, ReadsScoreAccuracyAndStreak) {
    struct Case {
        const char* input;
        Rank want;
    };
    // A member of the wrong type counts as zero and does not fail the read. Score and streak must
    // be non-negative integers, so 900.0 and -1 both give 0, whereas accuracy takes an integer
    // too: -2 reads as -2.0.
    const Case cases[] = {
        {R"({"score":900,"accuracy":0.5,"best_streak":12})", {900, 0.5, 12}},
        {R"({"score":900.0,"accuracy":-2,"best_streak":-1})", {0, -2.0, 0}},
        {R"({"score":"900","accuracy":"0.5"})", {0, 0.0, 0}},
        {R"({"accuracy":1})", {0, 1.0, 0}},
        {R"({"score":1,"score":7})", {7, 0.0, 0}},
        {"[900]", {0, 0.0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(rank(json(c.input)), c.want);
    }
    // Score outweighs accuracy, and accuracy outweighs streak: a streak of 99 does not make up for
    // one point less or for 0.5 against 0.6.
    EXPECT_GT((Rank{2, 0.0, 0}), (Rank{1, 1.0, 99}));
    EXPECT_GT((Rank{1, 0.6, 0}), (Rank{1, 0.5, 99}));
    EXPECT_GT((Rank{1, 0.5, 3}), (Rank{1, 0.5, 2}));
}

TEST(ScoresMerge, RefusesABoardOfAnotherVersion) {
    struct Case {
        const char* name;
        const char* local;
        const char* remote;
        const char* want;
    };
    // In "local without version" both boards are wrong and the local one is named, so it is
    // checked first. A version that is no integer, as 3.0, reads as None, the same as a missing
    // one.
    const Case cases[] = {
        {"remote version 2", R"({"version":3})", R"({"version":2,"records":[]})",
         "the remote score board is version Some(2), this merge knows 3"},
        {"local without version", R"({"records":[]})", R"({"version":2})",
         "the local score board is version None, this merge knows 3"},
        {"version written 3.0", R"({"version":3.0})", R"({"version":3})",
         "the local score board is version None, this merge knows 3"},
        {"not an object", R"({"version":3})", "[3]",
         "the remote score board is version None, this merge knows 3"},
        {"repeated version: the last counts", R"({"version":3,"version":4})", R"({"version":3})",
         "the local score board is version Some(4), this merge knows 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto merged = merge(json(c.local), json(c.remote));
        // Must stop the test here, as the lines below read the error.
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error().kind, ScoresError::Kind::Version);
        EXPECT_EQ(merged.error().message(), c.want);
    }
}

TEST(ScoresMerge, KeepsTheBetterRecordThisDevicesOnATie) {
    struct Case {
        const char* name;
        std::string local;
        std::string remote;
        std::string want;
        // How many records of the other device were taken, either for beating this device's or for
        // having no match here; a tie adds nothing.
        std::uint64_t improved;
    };
    // Records match by song id and difficulty, or by title, artist and difficulty when there is no
    // usable id. The output lists records with an id first, sorted by id and then difficulty, and
    // those by title after them, so "a" and "z" come before title "A". A number as song_id or
    // difficulty is treated as missing, which drops the record unless title and artist can stand
    // in.
    const Case cases[] = {
        {"950 there beats 900 here", R"({"song_id":"x","difficulty":"hard","score":900})",
         R"({"song_id":"x","difficulty":"hard","score":950})",
         R"([{"difficulty":"hard","score":950,"song_id":"x"}])", 1},
        {"equal rank keeps this device's",
         R"({"song_id":"x","difficulty":"hard","score":900,"accuracy":0.5,"by":"here"})",
         R"({"song_id":"x","difficulty":"hard","score":900,"accuracy":0.5,"by":"there"})",
         R"([{"accuracy":0.5,"by":"here","difficulty":"hard","score":900,"song_id":"x"}])", 0},
        {"accuracy decides equal scores", R"({"song_id":"x","difficulty":"hard","accuracy":0.9})",
         R"({"song_id":"x","difficulty":"hard","accuracy":0.8})",
         R"([{"accuracy":0.9,"difficulty":"hard","song_id":"x"}])", 0},
        {"other difficulty is another record", R"({"song_id":"x","difficulty":"hard"})",
         R"({"song_id":"x","difficulty":"easy"})",
         R"([{"difficulty":"easy","song_id":"x"},{"difficulty":"hard","song_id":"x"}])", 1},
        {"song id before title and artist",
         R"({"title":"A","artist":"B","difficulty":"hard"},{"song_id":"z","difficulty":"hard"})",
         R"({"song_id":"a","difficulty":"hard"})",
         R"([{"difficulty":"hard","song_id":"a"},{"difficulty":"hard","song_id":"z"},)"
         R"({"artist":"B","difficulty":"hard","title":"A"}])",
         1},
        {"records without difficulty or song are dropped",
         R"({"song_id":"x"},{"title":"A","difficulty":"hard"},{"song_id":3,"difficulty":"hard"},7)",
         R"({"artist":"B","difficulty":"hard"},{"song_id":"x","difficulty":1})", "[]", 0},
        {"a repeated member reads as its last",
         R"({"song_id":"x","difficulty":"hard","score":1,"score":990})",
         R"({"song_id":"x","difficulty":"hard","score":950})",
         R"([{"difficulty":"hard","score":990,"song_id":"x"}])", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto merged = merge(board(c.local), board(c.remote));
        ASSERT_TRUE(merged);
        EXPECT_EQ(records_of(*merged), c.want);
        EXPECT_EQ(merged->improved, c.improved);
    }
}

TEST(ScoresMerge, FoldsARecordByTitleAndArtistIntoTheSongIdRecord) {
    const std::string named = R"({"title":"T","artist":"A","difficulty":"hard","score":%})";
    // Puts the score in place of the single % in the text; with_score("900") ends in "score":900}.
    // The text must keep its %, since replace throws when find gives no position.
    const auto with_score = [&](const std::string& score) {
        std::string r = named;
        r.replace(r.find('%'), 1, score);
        return r;
    };
    const std::string id_record =
        R"({"song_id":"X","title":"T","artist":"A","difficulty":"hard","score":500})";
    struct Case {
        const char* name;
        std::string local;
        std::string remote;
        std::string want;
    };
    // The fold needs equal title, artist and difficulty, with case counted: "t" does not meet "T".
    // With 900 against 500 the named record's score stays and gains song_id "X"; with 100 against
    // 500 the id record stays as it was. Either way one record is left.
    const Case cases[] = {
        {"the named record is better: it moves under the id", with_score("900"), id_record,
         R"([{"artist":"A","difficulty":"hard","score":900,"song_id":"X","title":"T"}])"},
        {"the id record is better: the named one goes", with_score("100"), id_record,
         R"([{"artist":"A","difficulty":"hard","score":500,"song_id":"X","title":"T"}])"},
        {"another difficulty stays apart", R"({"title":"T","artist":"A","difficulty":"easy"})",
         id_record,
         R"([{"artist":"A","difficulty":"hard","score":500,"song_id":"X","title":"T"},)"
         R"({"artist":"A","difficulty":"easy","title":"T"}])"},
        {"title must match exactly", R"({"title":"t","artist":"A","difficulty":"hard"})", id_record,
         R"([{"artist":"A","difficulty":"hard","score":500,"song_id":"X","title":"T"},)"
         R"({"artist":"A","difficulty":"hard","title":"t"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto merged = merge(board(c.local), board(c.remote));
        ASSERT_TRUE(merged);
        EXPECT_EQ(records_of(*merged), c.want);
        // Taking the id record counts; the fold itself never does.
        EXPECT_EQ(merged->improved, 1u);
    }
}

TEST(ScoresMerge, WritesVersionThreeAndMembersInNameOrder) {
    // The merged board is built anew, so "extra" does not survive, and a board without "records"
    // counts as having none.
    const auto merged = merge(json(R"({"version":3,"extra":1})"), json(R"({"version":3})"));
    ASSERT_TRUE(merged);
    EXPECT_EQ(pretty(merged->board), "{\n  \"records\": [],\n  \"version\": 3\n}");
}

} // namespace
} // namespace tavelark::sync::scores
