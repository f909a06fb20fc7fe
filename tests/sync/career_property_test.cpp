// Random careers of two devices, merged both ways and merged again: the
// merges must not depend on which device runs them, and a second merge with
// the same data must change nothing.

#include "sync/achievements.hpp"
#include "sync/history.hpp"
#include "sync/players.hpp"
#include "sync/printers.hpp"
#include "sync/ratings.hpp"
#include "sync/scores.hpp"
#include "sync/settings.hpp"
#include "sync/value.hpp"
#include "telemetry/merge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tavelark::sync {
namespace {

using core::json::Value;

// Fixed, so that a failing career comes back on the next run. The engine's numbers are set by the
// standard, but those of the distributions and of shuffle are not: another standard library may
// draw other careers from the same seed.
constexpr std::uint64_t seed = 20240611;
constexpr int careers = 3000;

// What one device holds. History is kept as raw text, since its line endings, spacing and
// unreadable lines are part of what the merge has to handle.
struct Career {
    core::Roster roster;
    std::string history;
    Value scores;
    ratings::Ratings ratings;
    Value settings;
    Value achievements;
    std::vector<telemetry::merge::Summary> sessions;
};

Value json(std::string_view text) {
    return core::json::parse<Value>(text).value();
}

class Generator {
public:
    explicit Generator(std::uint64_t s) : rng_(s) {}

    // Gives 0 to n - 1, so n must be at least 1; pick likewise needs a list that is not empty.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }
    // The reference points into the list given. Callers that pass a temporary list must copy or
    // use the result within the same expression.
    template <class T> const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
    }

    // People both devices may know: small pools of ids, stamps and names so
    // that ids clash, names differ only in case and stamps tie.
    std::vector<core::Player> world() {
        // The last name is split into two literals because a hex escape takes in every hex digit
        // that follows, and the closing e is one.
        static const std::vector<std::string> names = {"Ann",
                                                       "ann",
                                                       "ANN",
                                                       "Bob",
                                                       "bob",
                                                       "Cy",
                                                       "Dee",
                                                       "d\xC3\xA9"
                                                       "e"};
        // One id and creation stamp make one person, as the game's ids are
        // made from the stamp; one id with two stamps is two people. (Two
        // names under one id and stamp are pinned in the players tests.)
        std::vector<core::Player> people;
        // Ids 1 to 5 and stamps 10, 20 and 30 give 15 possible people. A pair already drawn is
        // dropped, so the world holds between one and six.
        for (int i = 0; i < 6; ++i) {
            core::Player p;
            p.id = static_cast<std::uint64_t>(1 + below(5));
            p.name = pick(names);
            p.created_ms = static_cast<std::uint64_t>(10 * (1 + below(3)));
            if (std::ranges::none_of(people, [&](const core::Player& q) {
                    return q.id == p.id && q.created_ms == p.created_ms;
                })) {
                people.push_back(p);
            }
        }
        return people;
    }

    core::Roster roster(const std::vector<core::Player>& people) {
        core::Roster r;
        for (const core::Player& base : people) {
            if (!chance(60)) {
                continue;
            }
            // Changes go into a copy, so the same person can carry another colour, update stamp or
            // handedness on each device, and the merge has something to decide.
            core::Player p = base;
            if (chance(30)) {
                // Update stamps run from 10 to 40 over creation stamps from 10 to 30, so they can
                // tie with one or come before it.
                p.updated_ms = static_cast<std::uint64_t>(10 * (1 + below(4)));
            }
            p.colour = static_cast<std::uint64_t>(below(2));
            if (chance(20)) {
                p.handedness = core::Handedness::Left;
            }
            if (chance(20)) {
                p.preferred_difficulty = core::Difficulty::Hard;
            }
            // One device never holds an id twice, nor two names that same_name takes as equal;
            // whoever comes first in the world stays. Such clashes arise only between the two
            // devices, where the merge must settle them.
            const bool clash = std::ranges::any_of(r.players, [&](const core::Player& q) {
                return q.id == p.id || core::same_name(q.name, p.name);
            });
            if (!clash) {
                r.players.push_back(p);
            }
        }
        if (chance(50)) {
            std::ranges::shuffle(r.players, rng_);
        }
        if (!r.players.empty() && chance(70)) {
            r.selected = pick(r.players).id;
        }
        // Drawn apart from the players, so it may lie below ids already in use.
        r.next_id = static_cast<std::uint64_t>(below(8));
        r.adopted = chance(30);
        return r;
    }

    // Ids in the world run from 1 to 5, so "99" refers to a player that neither roster lists.
    std::string player_ref(const core::Roster& r) {
        if (r.players.empty() || chance(15)) {
            return "99";
        }
        return std::to_string(pick(r.players).id);
    }

    std::string history(const core::Roster& r) {
        std::string text;
        const int lines = below(7);
        for (int i = 0; i < lines; ++i) {
            const int kind = below(10);
            // About one line in ten is no record of a run: broken text, JSON of another shape, or
            // blanks. The merge has to carry such lines along beside the others.
            if (kind == 0) {
                text += pick(std::vector<std::string>{"junk", "{\"x\":1}", "[1,2]", "  "});
            } else {
                // Three stamps, two titles and two difficulties make just 12 combinations, so the
                // same run often turns up more than once, with different optional members.
                std::vector<std::string> members = {
                    fmt::format("\"started_ms\":{}", 1 + below(3)),
                    fmt::format("\"title\":\"{}\"", pick(std::vector<std::string>{"S", "T"})),
                    "\"artist\":\"A\"",
                    fmt::format("\"difficulty\":\"{}\"",
                                pick(std::vector<std::string>{"easy", "hard"})),
                };
                if (chance(70)) {
                    members.push_back("\"player\":" + player_ref(r));
                }
                if (chance(30)) {
                    members.push_back("\"co_players\":[{\"player\":" + player_ref(r) +
                                      ",\"score\":1}]");
                }
                if (chance(50)) {
                    members.push_back(fmt::format("\"score\":{}", below(3)));
                }
                if (chance(30)) {
                    members.push_back(fmt::format("\"detail\":{{\"perfect\":{}}}", below(2)));
                }
                // A second title in the same object. It may differ from the first, and the shuffle
                // below decides which of them stands last.
                if (chance(10)) {
                    members.push_back("\"title\":\"S\"");
                }
                std::ranges::shuffle(members, rng_);
                std::string line = "{";
                for (std::size_t m = 0; m < members.size(); ++m) {
                    // A space after some commas, so that lines with equal content can still differ
                    // byte for byte.
                    line += (m == 0 ? "" : (chance(20) ? ", " : ",")) + members[m];
                }
                text += line + "}";
            }
            // Each line gets its ending, the last one too, so that two histories can be joined
            // without running lines together.
            text += chance(10) ? "\r\n" : "\n";
        }
        return text;
    }

    Value scores() {
        std::string records;
        const int count = below(5);
        for (int i = 0; i < count; ++i) {
            std::string record;
            // Half of the records have a song id and the rest only title and artist, which are the
            // same throughout. The merge can therefore meet a named record that belongs with one
            // that has an id.
            if (chance(50)) {
                record = fmt::format("\"song_id\":\"{}\",\"title\":\"T\",\"artist\":\"A\"",
                                     pick(std::vector<std::string>{"x", "y"}));
            } else {
                record = "\"title\":\"T\",\"artist\":\"A\"";
            }
            record += fmt::format(",\"difficulty\":\"{}\",\"score\":{},\"accuracy\":{}",
                                  pick(std::vector<std::string>{"easy", "hard"}), below(3),
                                  pick(std::vector<std::string>{"0.5", "1", "0.25"}));
            if (chance(30)) {
                record += fmt::format(",\"device\":{}", below(3));
            }
            records += (i == 0 ? "{" : ",{") + record + "}";
        }
        return json("{\"version\":3,\"records\":[" + records + "]}");
    }

    std::string player_key(const core::Roster& r) {
        const std::string id = player_ref(r);
        // Two draws in five give the plain id, and the others "+3", "03" or "guest". The first two
        // spell the same player as "3", so one device may hold a player under several keys.
        switch (below(5)) {
        case 0:
            return "+" + id;
        case 1:
            return "0" + id;
        case 2:
            return "guest";
        default:
            return id;
        }
    }

    ratings::Ratings ratings(const core::Roster& r) {
        ratings::Ratings out;
        out.version = static_cast<std::uint32_t>(below(3));
        const int count = below(6);
        for (int i = 0; i < count; ++i) {
            const std::string item =
                pick(std::vector<std::string>{"song:a", "song:b", "chart:id:c", "album:z"});
            const std::string field =
                pick(std::vector<std::string>{"song", "favorite", "lyrics", "stars"});
            // A triple of player, item and field drawn again overwrites the earlier value. The
            // second number takes just three values, so ties between the devices are frequent.
            out.players[player_key(r)][item][field] = {static_cast<std::uint8_t>(below(7)),
                                                       static_cast<std::uint64_t>(below(3))};
        }
        return out;
    }

    Value settings() {
        static const std::vector<std::string> keys = {"theme", "scroll_speed", "lyrics", "volume"};
        // Some values differ as text but may be equal as JSON: 1 and 1.0, or the same object with
        // its members in another order. That is why the test compares settings with same_value and
        // not by their text.
        static const std::vector<std::string> values = {
            "\"a\"", "\"b\"", "1", "1.0", "true", "{\"x\":1,\"y\":2}", "{\"y\":2,\"x\":1}"};
        std::string document;
        std::string stamps;
        for (const std::string& key : keys) {
            if (!chance(60)) {
                continue;
            }
            // The comma is written after each member because "changed_ms" follows in any case,
            // even when no setting was drawn.
            document += fmt::format("\"{}\":{},", key, pick(values));
            // Stamps only for settings the device holds: the game writes
            // them together.
            if (chance(70)) {
                stamps += fmt::format("{}\"{}\":{}", stamps.empty() ? "" : ",", key,
                                      pick(std::vector<std::string>{"0", "1", "2", "1.5"}));
            }
        }
        return json("{" + document + "\"changed_ms\":{" + stamps + "}}");
    }

    Value achievements(const core::Roster& r) {
        std::string document;
        const int count = below(4);
        for (int i = 0; i < count; ++i) {
            std::string at;
            for (const char* id : {"a", "b", "c"}) {
                if (chance(50)) {
                    at += fmt::format("{}\"{}\":{}", at.empty() ? "" : ",", id,
                                      pick(std::vector<std::string>{"1", "2", "3", "1.5"}));
                }
            }
            // Keys may repeat or spell one player in two ways, and "at" may be empty. The name
            // differs between devices at random, which makes it a member that follows the device
            // that merges.
            document += fmt::format("{}\"{}\":{{\"at\":{{{}}},\"name\":\"{}\"}}", i == 0 ? "" : ",",
                                    player_key(r), at, below(2));
        }
        return json("{" + document + "}");
    }

    std::vector<telemetry::merge::Summary> sessions() {
        std::vector<telemetry::merge::Summary> out;
        // A uid appears at most once on a device but often on both, with its own completeness and
        // event count on each.
        for (const char* uid : {"u1", "u2", "u3", "u4"}) {
            if (chance(60)) {
                out.push_back({uid, chance(50), static_cast<std::uint64_t>(below(4))});
            }
        }
        std::ranges::shuffle(out, rng_);
        return out;
    }

    std::pair<Career, Career> two_devices() {
        // Both devices draw from one world, which is what makes the same ids and people meet in
        // the merge.
        const std::vector<core::Player> people = world();
        Career a;
        Career b;
        for (Career* c : {&a, &b}) {
            // The roster comes first because history, ratings and achievements take their player
            // ids from it. The order of these calls also fixes which random numbers each store
            // gets: moving one changes all careers drawn after it.
            c->roster = roster(people);
            c->history = history(c->roster);
            c->scores = scores();
            c->ratings = ratings(c->roster);
            c->settings = settings();
            c->achievements = achievements(c->roster);
            c->sessions = sessions();
        }
        // Some runs were synced before and sit on both devices.
        if (chance(50)) {
            // The lines are added as they are, with the player ids of the other device, and b may
            // use those ids for other people.
            b.history += a.history;
        }
        return {std::move(a), std::move(b)};
    }

private:
    std::mt19937_64 rng_;
};

std::string roster_text(const core::Roster& r) {
    return core::render_roster(r);
}

// True when two players that the roster merge re-numbers start from the same
// candidate id. New ids are handed out in the other roster's list order, so
// which of them takes the candidate, and which counts up past it, depends on
// the device that merges (pinned in the players tests).
bool renumbered_share_a_candidate(const core::Roster& a, const core::Roster& b) {
    // The candidates seen so far; a second player starting from one of them settles the answer.
    std::vector<std::uint64_t> starts;
    for (const core::Player& r : b.players) {
        const auto l = std::ranges::find(a.players, r.id, &core::Player::id);
        // Only an id that stands for two people leads to a new number: an id missing in the other
        // roster is free, and an equal creation stamp means the same person.
        if (l == a.players.end() || l->created_ms == r.created_ms) {
            continue;
        }
        // The person created later is the one who gets a new id: if id 3 has stamp 10 in one
        // roster and 20 in the other, the candidate is made from the record with 20. The stamps
        // differ here, so there is no tie to break.
        const core::Player& later = r.created_ms > l->created_ms ? r : *l;
        const std::uint64_t start = core::player_id(later.name, later.created_ms, {});
        if (std::ranges::find(starts, start) != starts.end()) {
            return true;
        }
        starts.push_back(start);
    }
    return false;
}

// The ids into which the merge folded a second record of the same person,
// as its notes name them.
std::set<std::uint64_t> fold_survivors(const players::Merged& m) {
    // These phrases must match the notes that players::merge writes. If the wording changes there,
    // no survivor is found, and the second test then compares rosters in full where a fold excuses
    // a difference.
    constexpr std::string_view marker = " merged into ";
    std::set<std::uint64_t> out;
    for (const std::string& note : m.notes) {
        // Searched from the end, because a player's name earlier in the note could contain the
        // same words. The id follows the marker, and stoull stops at the first character that is
        // no digit.
        const std::size_t at = note.rfind(marker);
        if (at != std::string::npos &&
            note.find(" exists on both devices; ") != std::string::npos) {
            out.insert(std::stoull(note.substr(at + marker.size())));
        }
    }
    return out;
}

// True when a player was re-numbered because another record held its id, and
// that record was then folded into a third under another id: the id is free
// again, and a second merge with the re-numbered player's device folds the
// player back under it (pinned in the players tests).
bool renumbered_into_a_freed_id(const players::Merged& m) {
    constexpr std::string_view prefix = "players: id ";
    for (const std::string& note : m.notes) {
        if (!note.starts_with(prefix) || note.find(" named two people; ") == std::string::npos) {
            continue;
        }
        // From "players: id 3 named two people; ..." this reads 3. If the merged roster has no
        // player 3, the record that kept the id has itself been folded away.
        const std::uint64_t old_id = std::stoull(note.substr(prefix.size()));
        if (std::ranges::find(m.roster.players, old_id, &core::Player::id) ==
            m.roster.players.end()) {
            return true;
        }
    }
    return false;
}

// The roster with the fields a second merge may change blanked: a player who
// absorbed another took the absorbed record's fields but kept the creation
// stamp of the first, so the newer-record choice can come out otherwise
// when the merge meets either record again (pinned in the players tests).
core::Roster without_fold_fields(core::Roster r, const std::set<std::uint64_t>& survivors) {
    for (core::Player& p : r.players) {
        if (survivors.contains(p.id)) {
            // Id and creation stamp stay, and so does the place in the list. A second merge that
            // drops, re-numbers or moves such a player is still noticed.
            core::Player blank;
            blank.id = p.id;
            blank.created_ms = p.created_ms;
            p = blank;
        }
    }
    return r;
}

// The keyed lines in order, and the set of the others.
std::pair<std::vector<std::string>, std::set<std::string>> split(const std::string& text) {
    // The second part is a set, so neither the order nor the repetition of unkeyed lines counts
    // when two histories are compared.
    std::pair<std::vector<std::string>, std::set<std::string>> out;
    for (const std::string& line : [&] {
             std::vector<std::string> lines;
             std::size_t start = 0;
             while (start < text.size()) {
                 const std::size_t end = text.find('\n', start);
                 lines.push_back(text.substr(start, end - start));
                 start = end + 1;
             }
             return lines;
         }()) {
        // A line that does not parse and a line that parses but has no key are treated alike.
        const auto value = core::json::parse<Value>(line);
        if (value && history::key(*value)) {
            out.first.push_back(line);
        } else {
            out.second.insert(line);
        }
    }
    return out;
}

// Just "at" is taken from each entry. The other members follow the device that merges, so they may
// rightly differ between the two directions. The merge gives every entry an "at", even an empty
// one, so the result of member can be used unchecked on merged documents.
std::map<std::string, std::string> unlocks_of(const Value& achievements) {
    std::map<std::string, std::string> out;
    for (const auto& [player, entry] : achievements.object) {
        out[player] = compact(*member(entry, "at"));
    }
    return out;
}

// Missing stamps, a missing "changed_ms" and values that are no count all read as 0, the same as
// never stamped.
std::uint64_t stamp_of(const Value& settings, std::string_view key) {
    const Value* changed = member(settings, "changed_ms");
    const Value* stamp = changed == nullptr ? nullptr : member(*changed, key);
    return stamp == nullptr ? 0 : as_count(*stamp).value_or(0);
}

// The records without a song id, one entry for each, by title, artist and difficulty. The parts
// are joined as JSON text with their quotes, as in "T""A""easy", so that neighbouring fields
// cannot run into each other.
std::multiset<std::string> named_keys(const Value& board) {
    std::multiset<std::string> out;
    for (const Value& record : member(board, "records")->array) {
        if (member(record, "song_id") == nullptr) {
            out.insert(compact(*member(record, "title")) + compact(*member(record, "artist")) +
                       compact(*member(record, "difficulty")));
        }
    }
    return out;
}

// Every store of `local` merged with `remote`, as the sync merges one device.
struct Result {
    // This one carries the two remaps that the merges of history, ratings and achievements need.
    players::Merged players;
    history::Merged history;
    scores::Merged scores;
    ratings::Ratings ratings;
    settings::Merged settings;
    Value achievements;
    std::vector<telemetry::merge::Take> copies;

    // Turns the merge into the device's next state. Sessions are the exception among the stores:
    // the plan only names what to copy, so this starts from the local list and carries the copies
    // out.
    [[nodiscard]] Career career(const Career& local, const Career& remote) const {
        Career c;
        c.roster = players.roster;
        c.history = history.text;
        c.scores = scores.board;
        c.ratings = ratings;
        c.settings = settings.settings;
        c.achievements = achievements;
        c.sessions = local.sessions;
        for (const telemetry::merge::Take& copy : copies) {
            // The plan names uids to take from the other device, so one must be found there. The
            // search on this side need only succeed for a replacement; for a new session it gives
            // the end, which is then not used.
            const auto theirs =
                std::ranges::find(remote.sessions, copy.uid, &telemetry::merge::Summary::uid);
            const auto mine =
                std::ranges::find(c.sessions, copy.uid, &telemetry::merge::Summary::uid);
            if (copy.replace) {
                *mine = *theirs;
            } else {
                c.sessions.push_back(*theirs);
            }
        }
        return c;
    }
};

Result merge_all(const Career& local, const Career& remote) {
    Result r;
    // Players go first: only this merge knows which ids changed on either side. Scores, settings
    // and sessions hold no player ids and are merged without the remaps.
    r.players = players::merge(local.roster, remote.roster);
    const Remap& mine = r.players.local_remap;
    const Remap& theirs = r.players.remote_remap;
    r.history = history::merge(local.history, mine, remote.history, theirs);
    r.scores = scores::merge(local.scores, remote.scores).value();
    r.ratings = ratings::merge(local.ratings, mine, remote.ratings, theirs);
    // Only the shared part of the other device's settings comes in; the rest stays a matter of
    // each device.
    r.settings = settings::merge(local.settings, settings::shared_part(remote.settings));
    r.achievements = achievements::merge(local.achievements, mine, remote.achievements, theirs);
    r.copies = telemetry::merge::plan(local.sessions, remote.sessions);
    return r;
}

// Merges each pair from both ends and compares the results, store by store. What belongs to the
// merging device, such as its selected player or the other members of an achievement, is left out
// of the comparison.
TEST(CareerMerge, DoesNotDependOnWhichDeviceMerges) {
    Generator gen(seed);
    int checked = 0;
    for (int i = 0; i < careers; ++i) {
        const auto [a, b] = gen.two_devices();
        if (renumbered_share_a_candidate(a.roster, b.roster)) {
            continue;
        }
        ++checked;
        SCOPED_TRACE(
            fmt::format("career {}: {} | {}", i, roster_text(a.roster), roster_text(b.roster)));
        const Result ab = merge_all(a, b);
        const Result ba = merge_all(b, a);

        ASSERT_EQ(ab.players.roster.players, ba.players.roster.players);
        // The sides change places: what a calls its local remap is the remote one when b merges,
        // so the remaps are compared crosswise.
        ASSERT_EQ(ab.players.local_remap, ba.players.remote_remap);
        ASSERT_EQ(ab.players.remote_remap, ba.players.local_remap);

        ASSERT_EQ(split(ab.history.text), split(ba.history.text));
        ASSERT_EQ(ab.ratings, ba.ratings);
        ASSERT_EQ(unlocks_of(ab.achievements), unlocks_of(ba.achievements));

        const Value& sa = ab.settings.settings;
        const Value& sb = ba.settings.settings;
        for (const std::string_view key : settings::shared_keys) {
            const Value* va = member(sa, key);
            const Value* vb = member(sb, key);
            // A setting without a stamp that only one device holds may stay there alone, so it is
            // not checked. Once it is stamped in either result, both devices must have it, and
            // with the same value.
            const bool both = va != nullptr && vb != nullptr;
            const bool stamped = (va != nullptr && stamp_of(sa, key) > 0) ||
                                 (vb != nullptr && stamp_of(sb, key) > 0);
            if (both || stamped) {
                ASSERT_TRUE(both) << key;
                ASSERT_TRUE(same_value(*va, *vb)) << key;
            }
        }

        const Career a2 = ab.career(a, b);
        const Career b2 = ba.career(b, a);
        std::map<std::string, std::pair<bool, std::uint64_t>> best;
        for (const Career* c : {&a, &b}) {
            for (const telemetry::merge::Summary& s : c->sessions) {
                // Pairs compare completeness first and events second, so a complete session with 0
                // events beats an incomplete one with 3. A new entry starts as (false, 0), the
                // lowest pair, and cannot distort the result.
                auto& kept = best[s.uid];
                kept = std::max(kept, std::pair(s.complete, s.events));
            }
        }
        for (const Career* c : {&a2, &b2}) {
            // Sizes are compared first: with as many sessions as there are uids, and each equal to
            // the best, neither device lacks one or holds one twice.
            ASSERT_EQ(c->sessions.size(), best.size());
            for (const telemetry::merge::Summary& s : c->sessions) {
                ASSERT_EQ(std::pair(s.complete, s.events), best[s.uid]) << s.uid;
            }
        }
    }
    // More than 2700 of the 3000 careers must really be compared, so that the exception above
    // cannot quietly empty the test.
    EXPECT_GT(checked, careers * 9 / 10);
}

TEST(CareerMerge, MergingAResultAgainWithEitherInputChangesNothing) {
    // Another seed, so that this test sees other careers than the one above.
    Generator gen(seed + 1);
    int checked = 0;
    int whole_rosters = 0;
    for (int i = 0; i < careers; ++i) {
        const auto [a, b] = gen.two_devices();
        const Result first = merge_all(a, b);
        if (renumbered_into_a_freed_id(first.players)) {
            continue;
        }
        ++checked;
        const Career merged = first.career(a, b);
        const std::set<std::uint64_t> survivors = fold_survivors(first.players);
        // Counts the careers without a fold. For these no fields are blanked below, and the
        // rosters are compared whole.
        whole_rosters += survivors.empty() ? 1 : 0;
        for (const Career* input : {&a, &b}) {
            SCOPED_TRACE(fmt::format("career {} with {}: {} | {}", i, input == &a ? "A" : "B",
                                     roster_text(a.roster), roster_text(b.roster)));
            // The merged career takes the place of the local device, as on a second sync. Merging
            // with a shows that its own old data brings nothing back, and merging with b that the
            // other device adds nothing new.
            const Result again = merge_all(merged, *input);
            ASSERT_EQ(roster_text(without_fold_fields(again.players.roster, survivors)),
                      roster_text(without_fold_fields(merged.roster, survivors)));
            // Compared byte for byte, unlike in the first test: the same device merges again, so
            // even the order of unkeyed lines must hold.
            ASSERT_EQ(again.history.text, merged.history);
            ASSERT_EQ(again.history.added, 0u);
            ASSERT_EQ(again.history.enriched, 0u);
            ASSERT_EQ(pretty(again.scores.board), pretty(merged.scores));
            // Only records by title and artist that the first merge folded
            // into a song-id record come back to be folded again.
            std::multiset<std::string> refolded = named_keys(input->scores);
            for (const std::string& kept : named_keys(merged.scores)) {
                // Erasing by value removes all equal entries at once. What is left are the input's
                // named records whose key the merged board no longer holds under a name: two such
                // "easy" records allow up to two improvements, and with none left there may be
                // none.
                refolded.erase(kept);
            }
            ASSERT_LE(again.scores.improved, refolded.size());
            ASSERT_EQ(core::json::to_pretty(again.ratings), core::json::to_pretty(merged.ratings));
            ASSERT_EQ(pretty(again.settings.settings), pretty(merged.settings));
            // Empty lists here and for the copies below mean that a device already in step has no
            // setting to take over and no session to fetch.
            ASSERT_TRUE(again.settings.taken.empty());
            ASSERT_EQ(pretty(again.achievements), pretty(merged.achievements));
            ASSERT_TRUE(again.copies.empty());
        }
    }
    EXPECT_GT(checked, careers * 9 / 10);
    // More than 1500 careers must have been free of folds, or the blanking of fields could hide a
    // roster merge that does not settle.
    EXPECT_GT(whole_rosters, careers / 2);
}

} // namespace
} // namespace tavelark::sync
