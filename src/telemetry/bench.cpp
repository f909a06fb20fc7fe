/*
 * Builds a synthetic telemetry store of a chosen size and times typical queries against it.
 * `claim` secures the path first, leaving an empty file for the store to open; `run` then fills
 * the store, measures the queries and gathers the totals, stopping at the first error. All chance
 * comes from one seeded generator shared by every session, so the number and order of draws
 * determine the recorded events. The session uids instead mix in the clock and process id, and
 * differ between runs with the same seed.
 */
#include "telemetry/bench.hpp"

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"
#include "core/numeric.hpp"
#include "core/sqlite/connection.hpp"
#include "core/text.hpp"
#include "telemetry/analytics.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

namespace tavelark::telemetry::bench {

namespace {

// An odd step: adding it repeatedly modulo 2^64 visits every 64-bit state once before any repeats.
constexpr std::uint64_t golden_gamma = 0x9E3779B97F4A7C15ULL;

double seconds_since(const core::MonotonicClock& clock, std::chrono::nanoseconds start) {
    const std::chrono::duration<double> elapsed = clock() - start;
    // A clock that steps back yields 0, not a negative duration.
    return std::max(elapsed.count(), 0.0);
}

// Unique across runs, not random: the clock's place within the second and
// the process id, spread over the high bits, and the session's start.
std::string session_uid(const UidSource& uids, std::uint64_t started_ms, std::uint64_t number) {
    const std::int64_t now_ms = uids.now_ms ? uids.now_ms() : 0;
    // Only the milliseconds within the second count: 250 becomes 250,000,000. An unset clock or a
    // time before the epoch gives 0.
    const std::uint64_t nanos =
        now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms % 1000) * 1'000'000U;
    // The shifted nanoseconds stay below bit 51 and the process id starts at bit 43, so the ranges
    // overlap and are combined by exclusive or.
    const std::uint64_t key =
        (nanos << 21U) ^ (static_cast<std::uint64_t>(uids.pid) << 43U) ^ started_ms;
    // The session number is appended in plain digits, which keeps uids within one run distinct
    // whatever the mixed half turns out to be.
    return fmt::format("{:016x}-{:08}", mix(golden_gamma + key), number);
}

// Derives every field from the session number, without touching the random draws. With 5 charts,
// session 7 gets chart 2, genre "house", difficulty 0, player 2, a keyboard and "v18".
// `chart_count` must not be 0, since it is a divisor.
SessionRow session_row(std::uint64_t number, std::uint64_t chart_count, std::uint64_t notes,
                       const UidSource& uids) {
    static constexpr std::array<const char*, 4> genres{"rock", "pop", "house", "metal"};
    const std::uint64_t chart = number % chart_count;
    SessionRow row;
    // Sessions start 300 seconds apart and `fill` ends each after 200, so they never overlap.
    row.started_ms = 1'700'000'000'000ULL + number * 300'000ULL;
    row.uid = session_uid(uids, row.started_ms, number);
    row.title = fmt::format("Song {}", chart);
    row.artist = fmt::format("Artist {}", chart % 40);
    row.genre = genres[chart % 4];
    row.chart_hash = fmt::format("chart{:08x}", chart);
    // Genre follows the chart number modulo 4 and difficulty its quotient by 4, so 16 consecutive
    // charts cover each pairing of the two once.
    row.difficulty = static_cast<std::uint8_t>((chart / 4) % 4);
    row.player_slot = 0;
    row.player_id = static_cast<std::int64_t>(number % 3 + 1);
    row.provenance.game_version = "0.18.0";
    row.provenance.chart_format = 1;
    row.provenance.scoring_version = 1;
    // The version changes after each full pass over the charts, so both versions play the same
    // ones: with 200 charts, sessions 0 to 199 are "v17" and 200 to 399 "v18".
    row.provenance.generator_version = (number / chart_count) % 2 == 0 ? "v17" : "v18";
    row.telemetry_schema = 3;
    row.detail = Detail::Actions;
    row.input_device = number % 5 == 0 ? InputDevice::Guitar : InputDevice::Keyboard;
    row.input_offset_ms = -10.0F;
    row.video_offset_ms = 0.0F;
    row.tap_mode = true;
    row.no_fail = true;
    row.practice = false;
    row.autopilot = false;
    row.notes_total = core::saturating_cast<std::uint32_t>(notes);
    return row;
}

// The events of one note, in `events`, drawn in a fixed order: the hit
// draw, the offset and rating draws of a hit only, the sustain draw, the
// held draw of a sustain only, the overstrum draw.
void note_events(std::uint64_t note, SplitMix64& draws, std::vector<Event>& events) {
    const auto index = static_cast<std::uint32_t>(note);
    // The returned reference points into `events` and may dangle after the next push, so each use
    // finishes with it first. Actions get no note index; the other events do.
    const auto push = [&](EventType type) -> Event& {
        Event& event = events.emplace_back();
        event.event_type = type;
        if (type != EventType::Action) {
            event.note_index = index;
        }
        return event;
    };
    events.clear();
    push(EventType::Action).action =
        Action{.kind = Action::Kind::FretDown, .lane = static_cast<std::uint8_t>(note % 5)};
    push(EventType::Action).action = Action{.kind = Action::Kind::Strum, .lane = 0};
    // Draws 18 to 99 hit, 82 in 100. A miss skips the offset and rating draws, so changing this
    // bound shifts every later draw as well.
    if (draws.next() % 100 > 17) {
        // Converted to double before subtracting, because the unsigned draw would wrap below 25.
        // The range is -25 to +34 ms; a draw of 10 gives -15 ms, stored as -15,000 microseconds.
        const auto offset_s = (static_cast<double>(draws.next() % 60) - 25.0) / 1000.0;
        const std::uint64_t grade = draws.next() % 10;
        Event& hit = push(EventType::NoteHit);
        hit.delta_us = core::saturating_round<std::int32_t>(offset_s * 1'000'000.0);
        // Grades 0 to 5 are perfect, 6 to 8 great and 9 good, independent of the offset drawn
        // above.
        hit.rating = grade < 6 ? Rating::Perfect : grade == 9 ? Rating::Good : Rating::Great;
    } else {
        push(EventType::NoteMiss).rating = Rating::Miss;
    }
    // Four notes in ten end a sustain, whether they were hit or missed.
    if (draws.next() % 10 <= 3) {
        push(EventType::SustainEnded).flags = draws.next() % 10 < 8 ? 12 : 4;
    }
    if (draws.next() % 100 <= 1) {
        push(EventType::Overstrum);
    }
}

// Times one query and records its row count, so the query must return an expected container with a
// size. The clock stops once the whole result is in memory; a failed query adds no timing.
template <class Query>
std::expected<void, Error> timed(std::vector<QueryTiming>& timings,
                                 const core::MonotonicClock& clock, std::string name,
                                 Query&& query) {
    const auto start = clock();
    auto result = query();
    const double milliseconds = seconds_since(clock, start) * 1000.0;
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    timings.push_back({std::move(name), milliseconds, result->size()});
    return {};
}

// Names the database path the caller asked for, even when the file in the way is one of its
// companions.
ClaimError already_there(const std::filesystem::path& path) {
    return ClaimError{.kind = ClaimError::Kind::Exists, .path = path, .io = {}};
}

// Expects information from lstat, so that a symbolic link fails the regular-file test instead of
// being judged by its target.
bool owned_regular_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

} // namespace

// Each step can be undone (a shifted exclusive or, a multiplication by an odd number), so
// different inputs always give different outputs. Zero maps to zero, and both callers here add
// `golden_gamma` beforehand.
std::uint64_t mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

std::uint64_t SplitMix64::next() noexcept {
    state_ += golden_gamma;
    return mix(state_);
}

std::expected<FillReport, Error> fill(Store& store, std::uint64_t sessions, std::uint64_t notes,
                                      std::uint64_t charts, std::uint64_t seed,
                                      const UidSource& uids, const core::MonotonicClock& clock) {
    // Zero charts count as one, which keeps the divisions in `session_row` defined.
    const std::uint64_t chart_count = std::max<std::uint64_t>(charts, 1);
    SplitMix64 draws(seed);
    const auto start = clock();
    std::uint64_t written = 0;
    std::uint64_t batches = 0;
    double batch_seconds = 0.0;

    std::vector<SequencedEvent> buffer;
    std::vector<Event> note_buffer;
    for (std::uint64_t number = 0; number < sessions; ++number) {
        const SessionRow row = session_row(number, chart_count, notes, uids);
        const auto session_id = store.begin(row);
        if (!session_id) {
            return std::unexpected(std::move(session_id.error()));
        }
        // Writes the buffered events as one batch and empties the buffer for reuse. The size must
        // be added to `written` before the clear, and only after the store has accepted the batch.
        const auto append = [&]() -> std::expected<void, Error> {
            const auto batch_start = clock();
            auto appended = store.append(*session_id, buffer);
            batch_seconds += seconds_since(clock, batch_start);
            ++batches;
            if (!appended) {
                return std::unexpected(std::move(appended.error()));
            }
            written += buffer.size();
            buffer.clear();
            return {};
        };

        buffer.clear();
        buffer.reserve(batch_events);
        // Restarts at 0 for each session and continues across its batches.
        std::uint32_t sequence = 0;
        for (std::uint64_t note = 0; note < notes; ++note) {
            // Notes lie 0.45 seconds apart, so note 2 falls at 900,000 microseconds. All events of
            // a note share that time; only the sequence number orders them.
            const std::int64_t song_time_us = core::saturating_round<std::int64_t>(
                static_cast<double>(note) * 0.45 * 1'000'000.0);
            note_events(note, draws, note_buffer);
            for (Event& event : note_buffer) {
                event.song_time_us = song_time_us;
                buffer.emplace_back(sequence++, event);
                // Tested after every event, so the buffer never grows past one batch; the events
                // of one note may be split between two.
                if (buffer.size() == batch_events) {
                    if (auto appended = append(); !appended) {
                        return std::unexpected(std::move(appended.error()));
                    }
                }
            }
        }
        // Sends the remainder. A session with no notes, or one that exactly filled its last batch,
        // adds no empty batch that would lower the mean.
        if (!buffer.empty()) {
            if (auto appended = append(); !appended) {
                return std::unexpected(std::move(appended.error()));
            }
        }
        // Seven sessions in ten complete. This draw comes after the session's events, so it also
        // moves the starting point of the next session's draws.
        const Completion completion =
            draws.next() % 10 < 7 ? Completion::Completed : Completion::Aborted;
        const SessionEnd end{.ended_ms = static_cast<std::int64_t>(row.started_ms + 200'000U),
                             .dropped_events = 0,
                             .completion = completion,
                             .practice = false};
        if (auto finished = store.finish(*session_id, end); !finished) {
            return std::unexpected(std::move(finished.error()));
        }
    }
    return FillReport{
        .events = written,
        .seconds = seconds_since(clock, start),
        .commit_ms = batches == 0 ? 0.0 : batch_seconds / static_cast<double>(batches) * 1000.0,
    };
}

std::expected<std::vector<QueryTiming>, Error> measure(Store& store,
                                                       const core::MonotonicClock& clock) {
    namespace an = analytics;
    std::vector<QueryTiming> timings;
    const auto newest = store.sessions(1);
    if (!newest) {
        return std::unexpected(newest.error());
    }
    // Starts out as success, so an empty store skips the two queries that need a session and still
    // runs the others. After a failure each later step is skipped and the error is returned below.
    std::expected<void, Error> step;
    if (!newest->empty()) {
        const StoredSession& session = newest->front();
        step = timed(timings, clock, "every event of one session",
                     [&] { return store.events(session.session_id); });
        if (step) {
            step = timed(timings, clock, "note quality of one chart version", [&] {
                return an::note_quality(store, session.row.chart_hash, session.row.difficulty, 1,
                                        an::SessionFilter{});
            });
        }
    }
    if (step) {
        // In a filled store, "rock" at difficulty 1 means charts 4, 20, 36 and so on; with fewer
        // than 5 charts this query finds no sessions.
        step = timed(timings, clock, "generator comparison, one genre",
                     [&] { return an::generator_comparison(store, std::string("rock"), 1); });
    }
    if (step) {
        step = timed(timings, clock, "calibration bias, every player",
                     [&] { return an::calibration_bias(store, std::nullopt, 100); });
    }
    if (step) {
        // The generated offsets of -25 to +34 ms fall into at most six buckets, with lower edges
        // from -20 to 30, because division is toward zero.
        step = timed(timings, clock, "timing histogram, everything", [&] {
            return an::timing_histogram(store, std::nullopt, 10, an::SessionFilter{});
        });
    }
    if (step) {
        // In generated play a strum counts here when its note was missed without an overstrum; the
        // events that follow it are then the miss, perhaps a sustain end, and the next note's
        // actions.
        step = timed(timings, clock, "strums that did nothing",
                     [&] { return an::orphan_strums(store); });
    }
    if (!step) {
        return std::unexpected(std::move(step.error()));
    }
    return timings;
}

std::expected<BenchReport, Error> run(Store& store, std::uint64_t sessions, std::uint64_t notes,
                                      std::uint64_t charts, std::uint64_t seed,
                                      const UidSource& uids, const core::MonotonicClock& clock) {
    const auto filled = fill(store, sessions, notes, charts, seed, uids, clock);
    if (!filled) {
        return std::unexpected(filled.error());
    }
    auto queries = measure(store, clock);
    if (!queries) {
        return std::unexpected(std::move(queries.error()));
    }
    const auto count = store.session_count();
    if (!count) {
        return std::unexpected(count.error());
    }
    // Taken after the queries, so the size describes the store as they left it.
    const auto size = store.size_bytes();
    if (!size) {
        return std::unexpected(size.error());
    }
    return BenchReport{
        .queries = std::move(*queries),
        .sessions = *count,
        .events = filled->events,
        .seconds = filled->seconds,
        .commit_ms = filled->commit_ms,
        .size_bytes = *size,
    };
}

std::string ClaimError::message() const {
    switch (kind) {
    case Kind::Exists:
        return fmt::format("`{}` already exists — the benchmark builds a new store and never "
                           "touches an existing one",
                           core::display(path));
    case Kind::Remove:
        return fmt::format("cannot remove `{}`: {}", core::display(path), io.message());
    case Kind::Create:
        return fmt::format("cannot create `{}`: {}", core::display(path), io.message());
    }
    return {};
}

// Works in two passes: every database file is inspected before any is deleted, so a refusal leaves
// all of them in place. Leftovers are removed only at the default path, and only regular files of
// the current user; at a path the caller chose, any file found is a refusal.
std::expected<void, ClaimError> claim(const std::filesystem::path& path, PathOrigin origin) {
    const auto files = core::sqlite::database_files(path);
    std::vector<std::filesystem::path> leftovers;
    for (const auto& file : files) {
        // lstat: a link counts as what it is, wherever it leads.
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            continue;
        }
        if (origin == PathOrigin::Default && owned_regular_file(info)) {
            leftovers.push_back(file);
            continue;
        }
        return std::unexpected(already_there(path));
    }
    for (const auto& leftover : leftovers) {
        // A file that vanished since the inspection is already in the wanted state.
        if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(ClaimError{.kind = ClaimError::Kind::Remove,
                                              .path = leftover,
                                              .io = core::OsError::from_errno(errno, leftover)});
        }
    }
    // A bare file name has no parent, and the working directory needs no creating.
    if (path.has_parent_path()) {
        if (auto made = core::make_directories(path.parent_path()); !made) {
            return std::unexpected(ClaimError{
                .kind = ClaimError::Kind::Create, .path = made.error().path, .io = made.error()});
        }
    }
    // Created here, exclusively and never through a link: whatever appeared
    // under the name since the look above is refused, not opened. The mode
    // is the database's own default for the files it creates.
    auto created = core::FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!created) {
        if (created.error().kind == core::OsError::Kind::Exists) {
            return std::unexpected(already_there(path));
        }
        return std::unexpected(
            ClaimError{.kind = ClaimError::Kind::Create, .path = path, .io = created.error()});
    }
    // Closed explicitly so that an error on closing is reported. The file stays empty, which
    // SQLite accepts as a new database.
    if (auto closed = created->close(); !closed) {
        return std::unexpected(
            ClaimError{.kind = ClaimError::Kind::Create, .path = path, .io = closed.error()});
    }
    return {};
}

// SQLite can read a name starting with "file:" as a URI. "file:bench.db" becomes
// "./file:bench.db", the same file without that prefix.
std::filesystem::path open_name(const std::filesystem::path& path) {
    if (path.native().starts_with("file:")) {
        return std::filesystem::path(".") / path;
    }
    return path;
}

// Failures are ignored, since some of the listed files may not exist. Unlinking removes a link
// itself, not its target.
void remove_store(const std::filesystem::path& path) {
    for (const auto& file : core::sqlite::database_files(path)) {
        ::unlink(file.c_str());
    }
}

} // namespace tavelark::telemetry::bench
