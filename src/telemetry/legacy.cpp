/*
 * Moves game sessions between line-based log files and the telemetry store, in both directions. On
 * import, a file is read with bounded lines, parsed, converted to a session row with numbered
 * events and player notes, and stored in one transaction. A uid derived from the log's start time
 * and player lets a repeated import find its session already stored and add nothing. The folder
 * import wraps its files in one outer write, passes over unreadable logs and counts the outcomes,
 * while a store failure undoes the whole run. The way back builds a log session from stored rows
 * without touching the store, filling absent values with defaults.
 */
#include "telemetry/legacy.hpp"

#include "core/difficulty.hpp"
#include "core/fs.hpp"
#include "core/numeric.hpp"
#include "core/overloaded.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavelark::telemetry::legacy {

namespace {

namespace fs = std::filesystem;

// Held in 64 bits so that `u32_max + 1` is 4294967296, the count of distinct sequence numbers, and
// does not wrap to 0.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The match is exact and case-sensitive: any other word, "Perfect" or an empty text included,
// counts as a miss.
Rating rating_of(std::string_view judgement) {
    if (judgement == "perfect") {
        return Rating::Perfect;
    }
    if (judgement == "great") {
        return Rating::Great;
    }
    if (judgement == "good") {
        return Rating::Good;
    }
    return Rating::Miss;
}

// Milliseconds to whole microseconds by way of seconds: 12.345 ms becomes 0.012345 s and then
// 12345. An infinite or NaN offset gives 0, so the hit keeps its place with a neutral delta.
std::int32_t delta_us_of(double off_ms) {
    const double off_s = off_ms / 1000.0;
    if (!std::isfinite(off_s)) {
        return 0;
    }
    return core::saturating_round<std::int32_t>(off_s * 1'000'000.0);
}

// A file's import: none when its session is stored already, else the
// number of events it added. One transaction holds the whole session, so a
// failure or a crash part-way leaves no half session that a later import
// would take for the whole one.
std::expected<std::optional<std::uint64_t>, Error> import_one(Store& store, const fs::path& path) {
    auto text = read_log_text(path);
    if (!text) {
        return std::unexpected(Error::of(std::move(text.error())));
    }
    // A log without a session header is an `import` error, not a store error, and `import_dir`
    // relies on that difference to pass over the file and go on.
    const auto session = core::parse_session(*text);
    if (!session) {
        return std::unexpected(
            Error::import(fmt::format("{}: no session header", core::display(path))));
    }
    const Conversion conversion = convert(session->header, session->notes);

    // Hits and misses count as judged; sustains, overstrums and player notes do not. With
    // `notes_total` 100, 100 judged lines give 100 > 99 and so Completed, while 99 give Aborted.
    const auto judged = static_cast<std::uint64_t>(
        std::ranges::count_if(session->notes, [](const core::NoteLine& line) {
            return std::holds_alternative<core::NoteLine::Hit>(line.value) ||
                   std::holds_alternative<core::NoteLine::Miss>(line.value);
        }));
    // notes_total − 1 wraps for 0: such a session is never complete.
    const Completion completion =
        judged > session->header.notes_total - 1 ? Completion::Completed : Completion::Aborted;
    std::vector<SequencedEvent> numbered;
    numbered.reserve(conversion.events.size());
    // Sequence numbers start at 0 and follow the order of the lines in the log, since `convert`
    // appends events as it meets them.
    for (std::uint64_t i = 0; i < conversion.events.size(); ++i) {
        numbered.emplace_back(core::saturating_cast<std::uint32_t>(i), conversion.events[i]);
    }
    const auto started_ms = static_cast<std::int64_t>(session->header.started_ms);

    // Asked inside the write transaction that stores the session: another
    // import of the same file at the same time then either finds it stored
    // or waits for this one.
    bool already = false;
    auto done = store.atomically([&]() -> std::expected<void, Error> {
        auto stored = store.has_uid(conversion.row.uid);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        if (*stored) {
            // Success with nothing written: the flag carries the outcome out of the lambda, whose
            // own result can tell just success from failure.
            already = true;
            return {};
        }
        // The session row comes first because its id is what the events, the notes and the closing
        // call are stored under.
        auto id = store.begin(conversion.row);
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        if (auto appended = store.append(*id, numbered); !appended) {
            return appended;
        }
        // Notes get the session's start as their time, as the converted notes carry none of their
        // own.
        for (const PlayerNote& note : conversion.notes) {
            if (auto added = store.add_note(*id, started_ms, note); !added) {
                return added;
            }
        }
        SessionEnd end;
        // The end is set equal to the start, so an imported session has a length of zero; code
        // that computes durations must expect this.
        end.ended_ms = started_ms;
        end.dropped_events = 0;
        end.completion = completion;
        end.practice = false;
        return store.finish(*id, end);
    });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    if (already) {
        return std::nullopt;
    }
    // Sequences saturate: events past the last number replace that one.
    return std::min<std::uint64_t>(numbered.size(), u32_max + 1);
}

} // namespace

// Reads the file in pieces of up to 64 KiB and copies it line by line, emptying lines longer than
// `log_line_limit`. A line of exactly the limit is kept. An emptied line still leaves its line
// feed, so the lines after it keep their numbers.
std::expected<std::string, core::OsError> read_log_text(const fs::path& path) {
    auto file = core::open_regular_file(path, log_size_limit);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    struct stat info {};
    // Asked of the open descriptor and not of the path, so the length belongs to the file being
    // read even if the path is replaced meanwhile.
    if (::fstat(file->get(), &info) != 0) {
        return std::unexpected(core::OsError::from_errno(errno, path));
    }
    // The length when opened bounds the read, as for every whole-file read.
    std::uint64_t left = static_cast<std::uint64_t>(info.st_size);
    std::string text;
    std::size_t line_start = 0;
    bool skipping = false;
    std::vector<char> piece(65536);
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        const auto got = file->read_some(std::span<char>(piece.data(), want));
        if (!got) {
            return std::unexpected(got.error().with_path(path));
        }
        // The file became shorter than its measured length; what was read up to here is taken as
        // the text.
        if (*got == 0) {
            break;
        }
        left -= *got;
        std::string_view rest(piece.data(), *got);
        while (!rest.empty()) {
            const std::size_t feed = rest.find('\n');
            // Without a line feed `feed` is `npos`, and `substr` then takes the whole rest. The
            // line goes on in the next piece, which is why `line_start` and `skipping` live
            // outside the loops.
            const std::string_view part = rest.substr(0, feed);
            if (!skipping) {
                text += part;
                if (text.size() - line_start > log_line_limit) {
                    // Too long to be a line of the game's: what was kept of
                    // it goes, and the rest is passed over up to its end.
                    text.resize(line_start);
                    skipping = true;
                }
            }
            if (feed == std::string_view::npos) {
                break;
            }
            text += '\n';
            line_start = text.size();
            skipping = false;
            rest.remove_prefix(feed + 1);
        }
    }
    // Checked on the joined text, because a character of several bytes may be split between two
    // pieces. Bytes dropped with an over-long line are not part of the check.
    if (!core::is_valid_utf8(text)) {
        return std::unexpected(core::OsError::of_kind(core::OsError::Kind::NotUtf8, path));
    }
    return text;
}

// Depends on the start and the player alone, so the same log gives the same uid on each import.
// Start 1000 and player 1 give "legacy-00000000000003e8-0001". The widths are minimums: a larger
// player number lengthens the text and is not cut.
std::string legacy_uid(std::uint64_t started_ms, std::uint64_t player) {
    return fmt::format("legacy-{:016x}-{:04x}", started_ms, player);
}

// Pure conversion without store access. Judgements, sustains and overstrums become events, while
// fun, comment and versus lines become player notes, each list in log order; how the two were
// interleaved is not kept.
Conversion convert(const core::SessionHeader& header, std::span<const core::NoteLine> lines) {
    Conversion out;
    SessionRow& row = out.row;
    row.uid = legacy_uid(header.started_ms, header.player);
    row.started_ms = header.started_ms;
    row.title = header.title;
    row.artist = header.artist;
    row.chart_hash = header.chart_hash;
    const auto difficulty = core::difficulty_from_name(header.difficulty);
    // An unknown difficulty name falls back to index 0 and does not fail the import.
    row.difficulty = difficulty ? core::index(*difficulty) : 0;
    // A player number above 255 does not fit the slot and becomes 0; the uid above still holds the
    // full number.
    row.player_slot = header.player <= 255 ? static_cast<std::uint8_t>(header.player) : 0;
    row.provenance.game_version = header.generator;
    row.provenance.chart_format = 1;
    row.provenance.scoring_version = 0;
    row.telemetry_schema = 3;
    row.detail = Detail::Results;
    row.input_device = InputDevice::Unknown;
    row.autopilot = header.autopilot;
    row.notes_total = core::saturating_cast<std::uint32_t>(header.notes_total);

    for (const core::NoteLine& line : lines) {
        std::visit(core::Overloaded{
                       [&](const core::NoteLine::Hit& hit) {
                           Event e;
                           e.event_type = EventType::NoteHit;
                           e.note_index = core::saturating_cast<std::uint32_t>(hit.i);
                           e.delta_us = delta_us_of(hit.off_ms);
                           e.rating = rating_of(hit.j);
                           out.events.push_back(e);
                       },
                       [&](const core::NoteLine::Miss& miss) {
                           Event e;
                           e.event_type = EventType::NoteMiss;
                           e.note_index = core::saturating_cast<std::uint32_t>(miss.i);
                           out.events.push_back(e);
                       },
                       [&](const core::NoteLine::Sustain& sustain) {
                           Event e;
                           e.event_type = EventType::SustainEnded;
                           e.note_index = core::saturating_cast<std::uint32_t>(sustain.s);
                           e.flags = sustain.done ? flag_sustain_held : std::uint16_t{0};
                           out.events.push_back(e);
                       },
                       [&](const core::NoteLine::Overstrum& overstrum) {
                           Event e;
                           e.event_type = EventType::Overstrum;
                           // An overstrum with no note near it keeps an empty `note_index`, which
                           // `to_legacy` turns back into an absent `near`.
                           if (overstrum.near) {
                               e.note_index = core::saturating_cast<std::uint32_t>(*overstrum.near);
                           }
                           out.events.push_back(e);
                       },
                       [&](const core::NoteLine::Fun& fun) {
                           out.notes.push_back({PlayerNote::Fun{fun.fun}});
                       },
                       [&](const core::NoteLine::Comment& comment) {
                           out.notes.push_back({PlayerNote::Comment{comment.comment}});
                       },
                       [&](const core::NoteLine::Versus& versus) {
                           // Any word other than "better" is stored as not better, and comes back
                           // from `to_legacy` as "worse".
                           out.notes.push_back(
                               {PlayerNote::Versus{versus.versus == "better", versus.parent}});
                       },
                   },
                   line.value);
    }
    return out;
}

// True when the session was added, false when it was stored already. The test is for presence, not
// for the count: a new session without events holds 0 and still gives true.
std::expected<bool, Error> import_file(Store& store, const fs::path& path) {
    auto added = import_one(store, path);
    if (!added) {
        return std::unexpected(std::move(added.error()));
    }
    return added->has_value();
}

std::expected<ImportReport, Error> import_dir(Store& store, const fs::path& directory) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    // A folder that is not there reads as one without logs, and a run that
    // imported nothing from it would look like a run that had nothing to
    // import: it is named, once the store is made as for a folder of none.
    std::optional<Error> unlisted;
    if (ec) {
        unlisted = Error::import(fmt::format("cannot list `{}`: {}", core::display(directory),
                                             core::OsError::from_errno(ec.value()).message()));
    }
    std::vector<fs::path> paths;
    // An entry that cannot be read ends the listing; what was listed counts.
    for (; !unlisted && it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        // The extension must match in this exact case, and subfolders are not descended into.
        if (const fs::path& path = it->path(); path.extension() == ".jsonl") {
            paths.push_back(path);
        }
        if (ec) {
            break;
        }
    }
    // Directory order is unspecified; sorting makes runs repeatable. If two files share a uid, the
    // first by path is stored and the later one counts as already there.
    std::ranges::sort(paths);

    ImportReport report;
    // One write of the whole: a store that fails on one file (held by
    // another writer past the busy time-out, a full disk, a constraint of
    // the user's) keeps none of the files before it either.
    auto imported = store.write_whole([&]() -> std::expected<void, Error> {
        for (const fs::path& path : paths) {
            // Counted before the outcome is known, so in a returned report `files` equals
            // `unreadable` + `already` + `imported`.
            ++report.files;
            auto result = import_one(store, path);
            if (!result) {
                // A log that cannot be read or holds no session is passed
                // over; a store that fails fails every later file too, and is
                // no fault of the logs.
                if (result.error().kind == Error::Kind::Sqlite) {
                    return std::unexpected(std::move(result.error()));
                }
                ++report.unreadable;
            } else if (!*result) {
                ++report.already;
            } else {
                ++report.imported;
                report.observations += **result;
            }
        }
        // Counts the notes of the whole store, not of this run, and is asked inside the write so
        // that it includes those just added.
        auto notes = store.note_count();
        if (!notes) {
            return std::unexpected(std::move(notes.error()));
        }
        report.notes = *notes;
        return {};
    });
    // A store error is returned ahead of the listing error, which is reported once the write has
    // succeeded.
    if (!imported) {
        return std::unexpected(std::move(imported.error()));
    }
    if (unlisted) {
        return std::unexpected(std::move(*unlisted));
    }
    return report;
}

// Events come first, in the order given, then all player notes. Sequence numbers are dropped, as
// are hits, misses and sustains without a note index, since those lines need one.
core::Session to_legacy(const StoredSession& stored, std::span<const SequencedEvent> events,
                        std::span<const PlayerNote> notes) {
    core::Session out;
    core::SessionHeader& h = out.header;
    const SessionRow& row = stored.row;
    h.schema = 1;
    h.title = row.title;
    h.artist = row.artist;
    const auto difficulty = core::difficulty_from_index(row.difficulty);
    // An index that names no difficulty is written as Medium, so the header still holds a valid
    // name.
    h.difficulty = core::name(difficulty.value_or(core::Difficulty::Medium));
    h.chart_hash = row.chart_hash;
    h.generator = row.provenance.game_version;
    h.started_ms = row.started_ms;
    h.player = row.player_slot;
    h.autopilot = row.autopilot;
    h.notes_total = row.notes_total;

    for (const auto& [sequence, e] : events) {
        switch (e.event_type) {
        case EventType::NoteHit:
            if (e.note_index) {
                // A missing rating is written as Good and a missing delta as 0. Microseconds go
                // back to milliseconds: 12345 becomes 12.345.
                out.notes.push_back({core::NoteLine::Hit{
                    *e.note_index, std::string(label(e.rating.value_or(Rating::Good))),
                    static_cast<double>(e.delta_us.value_or(0)) / 1000.0}});
            }
            break;
        case EventType::NoteMiss:
            if (e.note_index) {
                out.notes.push_back({core::NoteLine::Miss{*e.note_index, "miss"}});
            }
            break;
        case EventType::Overstrum:
            out.notes.push_back({core::NoteLine::Overstrum{
                1, e.note_index ? std::optional<std::uint64_t>(*e.note_index) : std::nullopt}});
            break;
        case EventType::SustainEnded:
            if (e.note_index) {
                // Tests the one bit, so other flags set on the event do not affect `done`.
                out.notes.push_back(
                    {core::NoteLine::Sustain{*e.note_index, (e.flags & flag_sustain_held) != 0}});
            }
            break;
        // Event types that have no line in the log format are left out without an error.
        default:
            break;
        }
    }
    for (const PlayerNote& note : notes) {
        std::visit(core::Overloaded{
                       [&](const PlayerNote::Fun& fun) {
                           out.notes.push_back({core::NoteLine::Fun{fun.value}});
                       },
                       [&](const PlayerNote::Comment& comment) {
                           out.notes.push_back({core::NoteLine::Comment{comment.text}});
                       },
                       [&](const PlayerNote::Versus& versus) {
                           out.notes.push_back({core::NoteLine::Versus{
                               versus.better ? "better" : "worse", versus.parent}});
                       },
                   },
                   note.value);
    }
    return out;
}

} // namespace tavelark::telemetry::legacy
