#pragma once

// Stores with sessions of a chosen shape, for the tests of merging one
// device's sessions into another's.

#include "telemetry/fixtures.hpp"
#include "telemetry/schema.hpp"
#include "telemetry/store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::telemetry::test {

struct SessionSpec {
    std::string uid = {};
    std::uint32_t events = 0;
    bool ended = false;
    std::optional<std::int64_t> player_id = std::nullopt;
    std::vector<std::string> comments = {};
    std::uint64_t started_ms = 1000;
};

/// Records a session as the game would: header, events 0 … n-1, comments,
/// and the end when `ended`. Returns its session id.
inline std::int64_t add_session(Store& store, const SessionSpec& spec) {
    SessionRow row = bare_row(spec.uid, spec.started_ms);
    row.player_id = spec.player_id;
    const auto id = store.begin(row);
    EXPECT_TRUE(id) << id.error().message();
    std::vector<SequencedEvent> events;
    for (std::uint32_t i = 0; i < spec.events; ++i) {
        Event e;
        e.event_type = EventType::NoteHit;
        e.note_index = i;
        e.rating = Rating::Good;
        e.delta_us = static_cast<std::int32_t>(i) - 5;
        events.emplace_back(i, e);
    }
    EXPECT_TRUE(store.append(*id, events));
    for (const std::string& text : spec.comments) {
        EXPECT_TRUE(store.add_note(*id, 5, PlayerNote{PlayerNote::Comment{text}}));
    }
    if (spec.ended) {
        EXPECT_TRUE(store.finish(*id, SessionEnd{2000, 0, Completion::Completed, false}));
    }
    return *id;
}

/// What a session holds, as this device's reader returns it.
struct Seen {
    bool complete = false;
    std::size_t events = 0;
    std::optional<std::int64_t> player_id;
    std::vector<PlayerNote> notes;

    friend bool operator==(const Seen&, const Seen&) = default;
};

/// Every session of the store at `path` by uid, read with the store's own
/// reads (sessions, events, notes); a read that fails fails the test.
inline std::map<std::string, Seen> seen_by_uid(const std::filesystem::path& path) {
    std::map<std::string, Seen> out;
    auto store = Store::open_readonly(path);
    EXPECT_TRUE(store) << store.error().message();
    if (!store) {
        return out;
    }
    const auto sessions = store->sessions(-1);
    EXPECT_TRUE(sessions) << sessions.error().message();
    if (!sessions) {
        return out;
    }
    for (const StoredSession& s : *sessions) {
        const auto events = store->events(s.session_id);
        const auto notes = store->notes(s.session_id);
        EXPECT_TRUE(events && notes) << s.row.uid;
        out[s.row.uid] = {s.ended_ms.has_value(), events ? events->size() : 0, s.row.player_id,
                          notes ? *notes : std::vector<PlayerNote>{}};
    }
    EXPECT_TRUE(store->played_charts());
    EXPECT_TRUE(store->unattached());
    return out;
}

/// A database with the store's tables at version 3, but without the
/// unique uid and without the key of (session, sequence): the file another
/// program could publish.
inline void make_loose_store(const std::filesystem::path& path) {
    auto connection = raw(path);
    std::string first(schema::migrations[0].sql);
    const auto cut = [&](std::string_view from, std::string_view to) {
        const auto at = first.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        first.replace(at, from.size(), to);
    };
    cut(" UNIQUE", "");
    cut(",\n    PRIMARY KEY (session_id, sequence)\n) WITHOUT ROWID", "\n)");
    exec(connection, first);
    exec(connection, schema::migrations[1].sql);
    exec(connection, schema::migrations[2].sql);
    exec(connection, "PRAGMA user_version = 3");
}

} // namespace tavelark::telemetry::test
