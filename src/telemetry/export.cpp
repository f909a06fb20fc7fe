/*
 * Turns the telemetry store's contents into text: CSV of sessions, CSV of judged notes, JSON or a
 * readable report of one session, and a short summary of the whole store. The `write_` functions
 * do the work and hand their text to a sink in pieces of about 64 KiB; the functions of the same
 * name without the prefix run them with a sink that joins the pieces into one string. A sink
 * answers false to stop the export, which then still ends without an error, so a caller that must
 * know of the stop has to remember it in its sink. An error means the store could not be read.
 */
#include "telemetry/export.hpp"

#include "core/history.hpp"
#include "core/json.hpp"
#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "telemetry/analytics.hpp"
#include "telemetry/sql.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tavelark::telemetry::exports {

namespace {

constexpr std::string_view em_dash = "—";

// Every stored session, however large the count asked for.
std::int64_t row_limit(std::uint64_t limit) {
    // Cut to the largest signed value before the cast: 2^64 - 1 becomes 2^63 - 1, where a bare
    // cast would give -1.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(limit, most));
}

std::string_view yes_no(bool value) {
    return value ? "true" : "false";
}

// An absent value becomes an empty field, which a reader of the CSV can tell from a recorded 0.
template <class T> std::string decimal_or_empty(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : std::string{};
}

// The judged notes of the sessions a person played; the codes and the
// limit are bound.
constexpr std::string_view dataset_query =
    "SELECT s.uid, s.title, s.artist, s.genre, s.chart_hash, s.difficulty, s.generator_version, "
    "s.input_device, e.note_index, e.event_type, e.delta_us, e.rating, e.flags "
    "FROM gameplay_event e JOIN gameplay_session s ON s.session_id = e.session_id "
    "WHERE (e.event_type = ?1 OR e.event_type = ?2) AND s.autopilot = 0 AND s.practice = 0 "
    "ORDER BY s.started_ms, e.sequence LIMIT ?3";

// The dataset's device column: only the three known controllers are named.
std::string_view dataset_device(std::int64_t code) {
    // The range is checked before the code is looked up, so 0 or 4 gives "unknown" whatever label
    // the lookup has for it.
    return code >= 1 && code <= 3 ? label(input_device_from_code(code)) : "unknown";
}

// Each note is an object whose key tells its type, such as {"fun": 4}; a versus note has two
// members, "parent" before "versus" to keep the byte order of keys.
void write_note(core::json::Writer& w, const PlayerNote& note) {
    w.begin_object();
    std::visit(core::Overloaded{
                   [&](const PlayerNote::Fun& fun) { w.field("fun", fun.value); },
                   [&](const PlayerNote::Comment& comment) { w.field("comment", comment.text); },
                   [&](const PlayerNote::Versus& versus) {
                       w.field("parent", versus.parent);
                       w.field("versus", std::string_view(versus.better ? "better" : "worse"));
                   },
               },
               note.value);
    w.end_object();
}

void write_event(core::json::Writer& w, std::uint32_t sequence, const Event& e) {
    // Members in byte order of their keys.
    w.begin_object();
    w.key("action");
    if (e.action) {
        w.string(e.action->label());
    } else {
        w.null();
    }
    w.key("delta_ms");
    // Absent values are written as null, so every event has the same members. Microseconds become
    // milliseconds: -12500 gives -12.5.
    if (e.delta_us) {
        w.number(static_cast<double>(*e.delta_us) / 1000.0);
    } else {
        w.null();
    }
    w.field("event", label(e.event_type));
    w.field("flags", e.flags);
    w.field("note_index", e.note_index);
    w.key("rating");
    if (e.rating) {
        w.string(label(*e.rating));
    } else {
        w.null();
    }
    w.field("sequence", sequence);
    w.key("song_time_s");
    if (e.song_time_us) {
        w.number(static_cast<double>(*e.song_time_us) / 1'000'000.0);
    } else {
        w.null();
    }
    w.field("value", e.value);
    w.end_object();
}

// A player note as a debugger shows the value it was recorded from.
std::string debug_form(const PlayerNote& note) {
    return std::visit(
        core::Overloaded{
            [](const PlayerNote::Fun& fun) { return fmt::format("Fun({})", fun.value); },
            [](const PlayerNote::Comment& comment) {
                return fmt::format("Comment({})", core::debug_string(comment.text));
            },
            [](const PlayerNote::Versus& versus) {
                return fmt::format("Versus {{ better: {}, parent: {} }}", yes_no(versus.better),
                                   core::debug_string(versus.parent));
            },
        },
        note.value);
}

// Adds one event as a line of the report. Sequence and time have fixed widths so that the columns
// line up; the parts after the event's name appear only when recorded. An event 7 at 1500000 µs
// begins with the 7 right-aligned in six places and then "   1.500s".
void append_event_line(std::string& out, std::uint32_t sequence, const Event& e) {
    auto to = std::back_inserter(out);
    fmt::format_to(to, "  {:>6} ", sequence);
    if (e.song_time_us) {
        fmt::format_to(to, "{:8.3f}s", static_cast<double>(*e.song_time_us) / 1'000'000.0);
    } else {
        // As wide as a time: "{:8.3f}s" is nine characters.
        out += "     ?   ";
    }
    fmt::format_to(to, " {}", label(e.event_type));
    if (e.note_index) {
        fmt::format_to(to, " note {}", *e.note_index);
    }
    if (e.action) {
        fmt::format_to(to, " {}", e.action->label());
    }
    if (e.delta_us) {
        // The sign is always shown, so 4200 µs reads "+4.2 ms" and -4200 µs "-4.2 ms".
        fmt::format_to(to, " {:+.1f} ms", static_cast<double>(*e.delta_us) / 1000.0);
    }
    if (e.rating) {
        fmt::format_to(to, " {}", label(*e.rating));
    }
    out += '\n';
}

// Gathers an export's lines and hands them to the sink a piece at a time.
// The size of the pieces an export is handed on in.
constexpr std::size_t piece_bytes = 64 * 1024;

// Callers append whole lines to `text()` and check for a full piece between them, so a piece ends
// at a line's end and may run past 64 KiB by part of a line. The sink is held by reference and
// must outlive this object.
class Chunks {
public:
    // A quarter more than a piece, 81920 bytes in all, leaves room for the line that crosses the
    // limit without growing the string.
    explicit Chunks(const Sink& sink) : sink_(sink) { text_.reserve(piece + piece / 4); }

    // The text being gathered, to append a line to; `flush_if_full` after.
    std::string& text() { return text_; }
    // False once the sink has refused a piece.
    bool flush_if_full() { return text_.size() < piece || flush(); }
    // Hands on whatever is gathered, full or not, so it must be called once more after the last
    // line. With nothing gathered the sink is not called and the last answer is returned again.
    bool flush() {
        if (!text_.empty()) {
            open_ = sink_(text_);
            // Cleared whether or not the sink took the piece. The string itself stays, so a
            // reference from `text()` remains good for the next line.
            text_.clear();
        }
        return open_;
    }

private:
    static constexpr std::size_t piece = piece_bytes;
    const Sink& sink_;
    std::string text_;
    bool open_ = true;
};

// Joins the items with commas and ends the line with a newline; each item passes through
// `core::csv_field`, so a comma inside a title does not start a new column. The items are copied
// into `out`, so the views need to last only for the call.
void append_row(std::string& out, std::initializer_list<std::string_view> items) {
    bool first = true;
    for (const std::string_view item : items) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += core::csv_field(item);
    }
    out += '\n';
}

// Runs a writer with a sink that keeps every piece and never refuses. The outcome goes to
// `result`, which the caller must check before using the text: after an error it may hold only the
// first part of the export.
std::string gathered(const std::function<std::expected<void, Error>(const Sink&)>& write,
                     std::expected<void, Error>& result) {
    std::string text;
    result = write([&text](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

} // namespace

// Gives the same line as the exports write, newline included, as a string of its own.
std::string row(std::initializer_list<std::string_view> items) {
    std::string out;
    append_row(out, items);
    return out;
}

std::expected<void, Error> write_sessions_csv(Store& store, std::uint64_t limit, const Sink& sink) {
    // All the sessions asked for are read before the first line is gathered, so a failure to read
    // them reaches the caller with nothing handed to the sink.
    auto sessions = store.sessions(row_limit(limit));
    if (!sessions) {
        return std::unexpected(std::move(sessions.error()));
    }
    Chunks chunks(sink);
    std::string& out = chunks.text();
    append_row(out, {"uid",         "started_ms",     "ended_ms",          "title",
                     "artist",      "genre",          "chart_hash",        "difficulty",
                     "player_slot", "game_version",   "generator",         "scoring_version",
                     "detail",      "input_device",   "input_offset_ms",   "tap_mode",
                     "no_fail",     "practice",       "autopilot",         "completion",
                     "notes_total", "dropped_events", "telemetry_complete"});
    for (const StoredSession& s : *sessions) {
        const SessionRow& r = s.row;
        // Two decimals when an offset was recorded, and an empty field rather than "0.00" when
        // none was.
        const std::string offset =
            r.input_offset_ms ? fmt::format("{:.2f}", static_cast<double>(*r.input_offset_ms))
                              : std::string{};
        // The items must stay in the order of the header above. The formatted numbers are
        // temporaries that live until this call ends, which is long enough because `append_row`
        // copies them.
        append_row(out, {r.uid,
                         fmt::format("{}", r.started_ms),
                         decimal_or_empty(s.ended_ms),
                         r.title,
                         r.artist,
                         r.genre.value_or(""),
                         r.chart_hash,
                         fmt::format("{}", r.difficulty),
                         fmt::format("{}", r.player_slot),
                         r.provenance.game_version,
                         r.provenance.generator_version.value_or(""),
                         fmt::format("{}", r.provenance.scoring_version),
                         label(r.detail),
                         label(r.input_device),
                         offset,
                         yes_no(r.tap_mode),
                         yes_no(r.no_fail),
                         yes_no(r.practice),
                         yes_no(r.autopilot),
                         label(s.completion),
                         fmt::format("{}", r.notes_total),
                         fmt::format("{}", s.dropped_events),
                         yes_no(s.telemetry_complete)});
        // A refused piece ends the export at once, with success: the refusal is the sink's own
        // decision and not an error of the store.
        if (!chunks.flush_if_full()) {
            return {};
        }
    }
    // Hands on the last, partly filled piece; without it a short export would give the sink
    // nothing.
    chunks.flush();
    return {};
}

std::expected<std::string, Error> sessions_csv(Store& store, std::uint64_t limit) {
    std::expected<void, Error> written;
    std::string text =
        gathered([&](const Sink& sink) { return write_sessions_csv(store, limit, sink); }, written);
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return text;
}

// Writes one line per judged note, read row by row from the query instead of being loaded first.
// The limit therefore counts notes and not sessions, and the store can still fail after some
// pieces have gone to the sink.
std::expected<void, Error> write_dataset_csv(Store& store, std::uint64_t limit, const Sink& sink) {
    auto statement = sql::cached(store.connection(), dataset_query);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // The values go to ?1, ?2 and ?3 in this order: the two event codes that count as a judgement,
    // then the cap on rows.
    if (auto bound = sql::bind(**statement,
                               {static_cast<std::int64_t>(EventType::NoteHit),
                                static_cast<std::int64_t>(EventType::NoteMiss), row_limit(limit)});
        !bound) {
        return bound;
    }
    Chunks chunks(sink);
    std::string& out = chunks.text();
    append_row(out, {"uid", "title", "artist", "genre", "chart_hash", "difficulty", "generator",
                     "input_device", "note_index", "event", "delta_ms", "rating", "flags"});

    // Declared outside the row's reader so that each row reuses their storage; both are cleared
    // before they are filled.
    std::string delta;
    std::string flags;
    // A row's reader ends the walk once the sink refuses a piece (a closed
    // pipe, a full disk): the query stops there.
    const auto each = [&](const sql::Statement& record) -> std::expected<bool, Error> {
        // The numbers below are positions in the SELECT list of `dataset_query`, counted from 0,
        // so a column added or moved there must be moved here as well.
        sql::Columns c(record);
        const std::string uid = c.text(0);
        const std::string title = c.text(1);
        const std::string artist = c.text(2);
        const std::string genre = c.optional_text(3).value_or("");
        const std::string chart_hash = c.text(4);
        const auto difficulty = c.integer<std::uint8_t>(5);
        const std::string generator = c.optional_text(6).value_or("");
        const auto device = c.integer<std::int64_t>(7);
        const auto note_index = c.optional_integer<std::uint32_t>(8);
        const auto type = c.integer<std::int64_t>(9);
        const auto delta_us = c.optional_integer<std::int32_t>(10);
        const auto rating = c.optional_integer<std::int64_t>(11);
        const auto flag_bits = c.integer<std::uint16_t>(12);
        // The reads above do not report a failure one by one; this is the single check for all of
        // them, and it has to come before any value is written out.
        if (auto fits = c.status(); !fits) {
            return std::unexpected(std::move(fits.error()));
        }
        // A code without a known meaning does not stop the export: an unknown event type is
        // written as "unknown", and an unknown rating leaves its field empty just as an absent one
        // does.
        const auto event_type = event_type_from_code(type);
        const auto grade = rating ? rating_from_code(*rating) : std::nullopt;
        delta.clear();
        // Three decimals keep each microsecond: -12345 becomes "-12.345". Without a recorded delta
        // the field stays empty.
        if (delta_us) {
            fmt::format_to(std::back_inserter(delta), "{:.3f}",
                           static_cast<double>(*delta_us) / 1000.0);
        }
        flags.clear();
        // The width of six includes the "0x", so the 16 bits always show as four digits: 5 becomes
        // "0x0005".
        fmt::format_to(std::back_inserter(flags), "{:#06x}", flag_bits);
        append_row(out, {uid, title, artist, genre, chart_hash, fmt::format("{}", difficulty),
                         generator, dataset_device(device), decimal_or_empty(note_index),
                         event_type ? label(*event_type) : "unknown", delta,
                         grade ? label(*grade) : "", flags});
        // False ends the walk over the rows, true asks for the next one.
        return chunks.flush_if_full();
    };
    // On an error the lines gathered since the last full piece are dropped, not handed on.
    if (auto read = sql::for_each_row(**statement, each); !read) {
        return read;
    }
    // After a refused piece there is nothing left to hand on.
    chunks.flush();
    return {};
}

std::expected<std::string, Error> dataset_csv(Store& store, std::uint64_t limit) {
    std::expected<void, Error> written;
    std::string text =
        gathered([&](const Sink& sink) { return write_dataset_csv(store, limit, sink); }, written);
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return text;
}

// Writes one session as a single pretty JSON object, or the bare text null when the id has no
// session. Session, events and player notes are all read before the first member is written, so
// after a store error the sink has received nothing.
std::expected<void, Error> write_session_json(Store& store, std::int64_t session_id,
                                              const Sink& sink) {
    auto session = store.session(session_id);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    // Two levels: the outer value tells whether the read worked, the inner one whether the session
    // exists.
    if (!*session) {
        sink("null");
        return {};
    }
    auto events = store.events(session_id);
    if (!events) {
        return std::unexpected(std::move(events.error()));
    }
    auto notes = store.notes(session_id);
    if (!notes) {
        return std::unexpected(std::move(notes.error()));
    }
    const StoredSession& s = **session;
    const SessionRow& r = s.row;
    core::json::Writer w(core::json::Style::Pretty);
    // The text leaves in pieces when one is full, and at the end: a long
    // session is never held whole. A sink that refused a piece gets no more.
    bool open = true;
    // Passes the writer's text on when it has reached a full piece, or in any case at the end. The
    // cut can fall inside the object, so only the joined pieces are valid JSON.
    const auto hand_on = [&](bool at_end) {
        if (!at_end && w.text().size() < piece_bytes) {
            return;
        }
        if (open && !w.text().empty()) {
            open = sink(w.text());
        }
        // Cleared even after a refusal, so the rest of the session does not pile up in memory
        // while the loops run to their end.
        w.clear_text();
    };
    // Members in byte order of their keys.
    w.begin_object();
    w.field("artist", r.artist);
    w.field("chart_hash", r.chart_hash);
    w.field("completion", label(s.completion));
    w.field("detail", label(r.detail));
    w.field("difficulty", r.difficulty);
    w.field("dropped_events", s.dropped_events);
    w.field("ended_ms", s.ended_ms);
    w.key("events");
    w.begin_array();
    // The events sit between "ended_ms" and "game_version" because keys are written in byte order;
    // a new member has to go in at its place in that order.
    for (const auto& [sequence, e] : *events) {
        write_event(w, sequence, e);
        hand_on(false);
    }
    w.end_array();
    w.field("game_version", r.provenance.game_version);
    w.field("generator", r.provenance.generator_version);
    w.field("genre", r.genre);
    w.field("input_device", label(r.input_device));
    w.key("input_offset_ms");
    if (r.input_offset_ms) {
        // The stored 32-bit value widened: 0.1 shows as 0.10000000149011612;
        // a value that is not finite is written as null.
        w.number(static_cast<double>(*r.input_offset_ms));
    } else {
        w.null();
    }
    w.field("notes_total", r.notes_total);
    w.key("player_notes");
    w.begin_array();
    for (const PlayerNote& note : *notes) {
        write_note(w, note);
        hand_on(false);
    }
    w.end_array();
    w.field("player_slot", r.player_slot);
    w.field("scoring_version", r.provenance.scoring_version);
    w.field("started_ms", r.started_ms);
    w.field("telemetry_complete", s.telemetry_complete);
    w.field("title", r.title);
    w.field("uid", r.uid);
    w.end_object();
    hand_on(true);
    return {};
}

std::expected<std::string, Error> session_json(Store& store, std::int64_t session_id) {
    std::expected<void, Error> written;
    std::string text = gathered(
        [&](const Sink& sink) { return write_session_json(store, session_id, sink); }, written);
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return text;
}

// Builds a report for reading: two lines on what was played and with what, one on how the
// recording ended, one of totals, then a line for each event and each player note. An id without a
// session gives an empty string, not an error.
std::expected<std::string, Error> session_report(Store& store, std::int64_t session_id) {
    auto session = store.session(session_id);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    if (!*session) {
        return std::string{};
    }
    const StoredSession& s = **session;
    const SessionRow& r = s.row;
    // The recorded texts came from the game, or from another device's
    // store.
    using core::Outside;
    std::string out =
        fmt::format("{} {} {}  ({}, difficulty {}, player {})\n", Outside{r.title}, em_dash,
                    Outside{r.artist}, Outside{r.chart_hash}, r.difficulty, r.player_slot);
    // The dash for a missing generator is wrapped in `Outside` as well, because both branches of
    // the choice need one type.
    out += fmt::format("  game {}  generator {}  scoring v{}  detail {}  device {}\n",
                       Outside{r.provenance.game_version},
                       r.provenance.generator_version ? Outside{*r.provenance.generator_version}
                                                      : Outside{em_dash},
                       r.provenance.scoring_version, label(r.detail), label(r.input_device));
    out += fmt::format("  {} {} dropped {}, {}\n", label(s.completion), em_dash, s.dropped_events,
                       s.telemetry_complete ? "recording whole" : "RECORDING INCOMPLETE");

    const auto summary = analytics::summary(store, session_id);
    if (!summary) {
        return std::unexpected(std::move(summary.error()));
    }
    const analytics::SessionSummary& t = *summary;
    // The share of judged notes that were not missed, in percent: 200 judged with 10 misses gives
    // 95.0. A session with nothing judged shows 0.0 instead of dividing by zero.
    const double accuracy = t.judged == 0 ? 0.0
                                          : static_cast<double>(t.judged - t.misses) /
                                                static_cast<double>(t.judged) * 100.0;
    // The sustains are shown as held out of held plus dropped, summed in 64 bits: 8 held and 2
    // dropped reads "8/10". The mean offset is turned from microseconds into signed milliseconds.
    out += fmt::format("  {} judged: {} perfect, {} great, {} good, {} miss {} {:.1f} % (streak "
                       "{}, {} overstrum(s), {}/{} sustains held, {:+.1f} ms mean)\n",
                       t.judged, t.perfect, t.great, t.good, t.misses, em_dash, accuracy,
                       t.longest_streak, t.overstrums, t.sustains_held,
                       std::uint64_t{t.sustains_held} + t.sustains_dropped,
                       static_cast<double>(t.mean_offset_us) / 1000.0);

    const auto events = store.events(session_id);
    if (!events) {
        return std::unexpected(std::move(events.error()));
    }
    for (const auto& [sequence, e] : *events) {
        append_event_line(out, sequence, e);
    }
    const auto notes = store.notes(session_id);
    if (!notes) {
        return std::unexpected(std::move(notes.error()));
    }
    for (const PlayerNote& note : *notes) {
        // The debug form escapes the controls but keeps a stray byte.
        out += fmt::format("  said: {}\n", Outside{debug_form(note)});
    }
    return out;
}

// Looks up the store's own number for a session from its uid. An unknown uid gives an empty
// optional inside a success, so callers have to tell that apart from a failed query.
std::expected<std::optional<std::int64_t>, Error> session_id_of(Store& store,
                                                                std::string_view uid) {
    auto statement =
        sql::cached(store.connection(), "SELECT session_id FROM gameplay_session WHERE uid = ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // The uid is bound as a value and not pasted into the query, so quotes in it cannot change the
    // statement.
    if (auto bound = sql::bind(**statement, {sql::value_of(uid)}); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    std::optional<std::int64_t> found;
    // The uid is unique: the first row is the only one.
    auto read = sql::for_each_row(**statement, [&](const sql::Statement& row) {
        auto id = sql::integer<std::int64_t>(row, 0);
        if (!id) {
            return std::expected<bool, Error>(std::unexpected(std::move(id.error())));
        }
        found = *id;
        // False stops the walk after this row.
        return std::expected<bool, Error>(false);
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return found;
}

// Sums up the whole store in two or three lines. Every figure is read before any text is built, so
// the first one that fails is returned as the error and no partial summary comes out.
std::expected<std::string, Error> overview(Store& store) {
    const auto sessions = store.session_count();
    if (!sessions) {
        return std::unexpected(sessions.error());
    }
    const auto events = store.event_count();
    if (!events) {
        return std::unexpected(events.error());
    }
    const auto contexts = store.context_count();
    if (!contexts) {
        return std::unexpected(contexts.error());
    }
    const auto bytes = store.size_bytes();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const auto incomplete = analytics::incomplete_sessions(store);
    if (!incomplete) {
        return std::unexpected(incomplete.error());
    }
    // Whole-number division, rounded down: 1000 events in 3 sessions show as 333. An empty store
    // gives 0 and avoids dividing by zero.
    const std::uint64_t per_session = *sessions == 0 ? 0 : *events / *sessions;
    std::string out = fmt::format("{} sessions, {} events ({} per session), {} incomplete\n",
                                  *sessions, *events, per_session, incomplete->size());
    // The line is left out when the store holds none of these, rather than showing a 0.
    if (*contexts > 0) {
        out += fmt::format("{} chart notes with their music beside them\n", *contexts);
    }
    // One MB is counted as 1024 * 1024 bytes here, so 1572864 bytes show as "1.5 MB".
    out += fmt::format("{:.1f} MB on disk\n", static_cast<double>(*bytes) / 1'048'576.0);
    return out;
}

} // namespace tavelark::telemetry::exports
