/*
 * Merges two score boards through one map ordered by song and difficulty. Both versions are
 * checked before a single record moves. This device's records then enter the map first, and the
 * other device's follow, replacing an entry only when `rank` puts them strictly higher. A second
 * pass folds entries keyed by title and artist into matching entries keyed by song id, and the map
 * is then written out in its own order. Records are moved from step to step, so a source must not
 * be read again once its record has gone on.
 */
#include "sync/scores.hpp"

#include "sync/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace tavelark::sync::scores {

namespace {

using core::json::Value;

// Accuracy may be written as 1 or as 0.985, so integer kinds count as numbers here as well as
// floats.
bool is_number(const Value& value) {
    return value.kind == Value::Kind::Unsigned || value.kind == Value::Kind::Signed ||
           value.kind == Value::Kind::Float;
}

// The returned view points into `record`, so it must be copied before the record is moved or
// changed.
std::optional<std::string_view> text_member(const Value& record, std::string_view name) {
    const Value* v = member(record, name);
    return v == nullptr ? std::nullopt : as_text(*v);
}

std::optional<std::uint64_t> version_of(const Value& board) {
    const Value* version = member(board, "version");
    return version == nullptr ? std::nullopt : as_count(*version);
}

// The id wins even when title and artist are present too. One song saved with an id on one device
// and without it on the other therefore gets two different keys, which `merge` joins in its second
// pass.
std::optional<Song> song_of(const Value& record) {
    if (const auto id = text_member(record, "song_id")) {
        return Id{std::string(*id)};
    }
    const auto title = text_member(record, "title");
    const auto artist = text_member(record, "artist");
    if (title && artist) {
        return Named{std::string(*title), std::string(*artist)};
    }
    return std::nullopt;
}

} // namespace

std::string ScoresError::message() const {
    return fmt::format(
        "the {} score board is version {}, this merge knows {}", is_remote ? "remote" : "local",
        found ? fmt::format("Some({})", *found) : std::string("None"), known_version);
}

// Members that are missing or of the wrong type keep their zero, so a damaged record can still be
// compared and merely ranks low. Score decides first: (900, 0.98, 50) beats (900, 0.97, 300),
// because accuracy settles it before the streak is looked at.
Rank rank(const Value& record) {
    Rank r;
    if (record.kind != Value::Kind::Object) {
        return r;
    }
    if (const Value* score = member(record, "score")) {
        r.score = as_count(*score).value_or(0);
    }
    if (const Value* accuracy = member(record, "accuracy"); accuracy && is_number(*accuracy)) {
        r.accuracy = accuracy->as_f64();
    }
    if (const Value* streak = member(record, "best_streak")) {
        r.best_streak = as_count(*streak).value_or(0);
    }
    return r;
}

std::expected<Merged, ScoresError> merge(Value local, Value remote) {
    // Normalised from their own parts, and each record moved onto the
    // merged board: a board near its limit is held once, not thrice.
    Value boards[] = {normalized(std::move(local)), normalized(std::move(remote))};
    for (int side = 0; side < 2; ++side) {
        const std::optional<std::uint64_t> version = version_of(boards[side]);
        // An empty optional is unequal to any number, so a board without a usable version is
        // refused just like one of version 2.
        if (version != known_version) {
            return std::unexpected(ScoresError{ScoresError::Kind::Version, side == 1, version});
        }
    }

    Merged out;
    std::map<Key, Value> board;
    for (int side = 0; side < 2; ++side) {
        Value* records = member(boards[side], "records");
        // A board of the right version without a records array counts as an empty board, not as a
        // failure.
        if (records == nullptr || records->kind != Value::Kind::Array) {
            continue;
        }
        for (Value& record : records->array) {
            std::optional<Song> song = song_of(record);
            const auto difficulty = text_member(record, "difficulty");
            if (!song || !difficulty) {
                continue;
            }
            // The key first: the difficulty is a view of the record.
            Key key{std::move(*song), std::string(*difficulty)};
            Value kept = std::move(record);
            // `id` points into `key`, so this has to happen before the key is moved into the map.
            if (const Id* id = std::get_if<Id>(&key.song)) {
                set_member(kept, "song_id", text_value(id->text));
            }
            const auto it = board.find(key);
            if (it == board.end()) {
                board.emplace(std::move(key), std::move(kept));
            } else if (rank(kept) > rank(it->second)) {
                it->second = std::move(kept);
            } else {
                continue;
            }
            // Reached only by a record that was inserted or that replaced a lower one; a losing
            // record has already gone on to the next turn of the loop.
            if (side == 1) {
                ++out.improved;
            }
        }
    }

    // A record kept only by title and artist belongs with the song-id record
    // of the same title, artist and difficulty, once a device knows the id.
    // The first song-id record in key order of each difficulty, title and
    // artist, found once rather than by a search of the board per record.
    // A record that joins one has its title and artist, so this holds.
    using Place = std::tuple<std::string, std::string, std::string>;
    // Erasing a map element leaves iterators to the others valid. The fold below erases only
    // entries keyed by title and artist, never one stored here.
    std::map<Place, std::map<Key, Value>::iterator> with_id;
    // Copies of the keys, not references: the fold erases the entries that own them, and erasing
    // during this walk would disturb it.
    std::vector<Key> named;
    for (auto entry = board.begin(); entry != board.end(); ++entry) {
        if (std::holds_alternative<Named>(entry->first.song)) {
            named.push_back(entry->first);
            continue;
        }
        const auto title = text_member(entry->second, "title");
        const auto artist = text_member(entry->second, "artist");
        if (title && artist) {
            // The first entry stays: with ids "a1" and "b2" under the same title, artist and
            // difficulty, the place belongs to "a1".
            with_id.try_emplace(Place{entry->first.difficulty, *title, *artist}, entry);
        }
    }
    for (const Key& key : named) {
        const Named& song = std::get<Named>(key.song);
        const auto found = with_id.find(Place{key.difficulty, song.title, song.artist});
        if (found == with_id.end()) {
            continue;
        }
        const auto target = found->second;
        const auto source = board.find(key);
        // Taken out before the erase, which destroys the entry and the record in it.
        Value record = std::move(source->second);
        board.erase(source);
        if (rank(record) > rank(target->second)) {
            // The winning record had no usable song id of its own. Without this one, it would be
            // keyed by title and artist again at the next merge. For example, a named record
            // scoring 950 replaces an id record scoring 900 but carries on under that record's id.
            set_member(record, "song_id", text_value(std::get<Id>(target->first.song).text));
            target->second = std::move(record);
        }
    }

    Value records;
    records.kind = Value::Kind::Array;
    records.array.reserve(board.size());
    for (auto& [key, record] : board) {
        records.array.push_back(std::move(record));
    }
    out.board = object_value();
    set_member(out.board, "records", std::move(records));
    set_member(out.board, "version", count_value(known_version));
    return out;
}

} // namespace tavelark::sync::scores
