/*
 * Turns lines of the run log into PlayEntry records and writes those back out as JSON or CSV text.
 * A line that is not blank is parsed through read_json, then filtered by keeps, credited to a
 * player, or rendered by write_json or append_csv_row. A line that does not parse is ordinary
 * input to the functions that walk a whole text: parse_log and export_history drop it,
 * claim_unattributed copies it. The read_json and write_json overloads must agree on key names,
 * and append_csv_row must follow the column order of csv_header.
 */
#include "core/history.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cmath>

namespace tavelark::core {

namespace {

// Fixed decimals for the CSV export; fmt would write "nan", the export
// writes the names the game's tools expect. std::to_chars rounds the exact
// binary value as fmt's `{:.Nf}` does (halves to even), without a format
// string to parse for every field.
void append_fixed(std::string& out, double value, int decimals) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
    } else {
        // The largest double has 309 integer digits.
        std::array<char, 400> buf;
        // The error code needs no look while `decimals` stays small: callers here ask for 1 or 4,
        // so the longest text is a sign, 309 digits, a point and 4 decimals, 315 characters in a
        // buffer of 400.
        const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                          std::chars_format::fixed, decimals);
        out.append(buf.data(), result.ptr);
    }
}

void append_decimal(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    std::array<char, 24> buf;
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), result.ptr);
}

// Two digits of a clock or calendar field (always below 100).
void append_two_digits(std::string& out, std::uint64_t value) {
    // 7 gives "07"; a value of 100 or more would make the first character something other than a
    // digit.
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

// Splits the stamp by integer division alone, with no time zone or library calendar. 1700000000000
// ms is day 19675 and second 80000 of that day, which gives 2023-11-14T22:13:20Z.
void append_iso_utc(std::string& out, std::uint64_t stamp_ms) {
    const std::uint64_t seconds = stamp_ms / 1000;
    const std::uint64_t s = seconds % 86400;
    const std::uint64_t hour = s / 3600;
    const std::uint64_t minute = (s % 3600) / 60;
    const std::uint64_t second = s % 60;

    // Civil date from the day number (days since 1970-01-01), counting
    // 400-year eras from 0000-03-01 so that the leap day ends a year.
    const std::uint64_t days = stamp_ms / 86400000;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01, and 146097 the days in 400
    // years. For day 0 this gives era 4 and day 135080 of that era.
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z % 146097;
    // Takes out the leap days so that a plain division by 365 yields the year of the era, 0 to
    // 399. The last term matters on day 146096, the era's closing leap day: without it the sum is
    // 146000 and the year would come out as 400. Day 135080 gives 134991 / 365 = 369.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - (doe == 146096 ? 1 : 0)) / 365;
    // Day of the year counted from 1 March, starting at 0. In the example 135080 - (134685 + 92 -
    // 3) = 306, which is 1 January.
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March run in five-month groups of 153 days, so (153 * mp + 2) / 5 is the
    // number of days before month mp: 0, 31, 61 and so on. Day 306 gives mp 10 and day 306 - 306 +
    // 1 = 1.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Values 0 to 9 of mp are March to December; 10 and 11 are January and February, which belong
    // to the next calendar year, hence the added 1 below. The example ends as 4 * 400 + 369 + 1 =
    // 1970.
    const std::uint64_t month = doy < 306 ? mp + 3 : mp - 9;
    const std::uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);

    // The year has at least four digits; very late stamps give more.
    for (std::uint64_t limit = 1000; year < limit && limit > 1; limit /= 10) {
        out += '0';
    }
    append_decimal(out, year);
    out += '-';
    append_two_digits(out, month);
    out += '-';
    append_two_digits(out, day);
    out += 'T';
    append_two_digits(out, hour);
    out += ':';
    append_two_digits(out, minute);
    out += ':';
    append_two_digits(out, second);
    out += 'Z';
}

void append_csv_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        // Inner quotation marks are doubled, so say "hi" becomes "say ""hi""" with its outer
        // quotes.
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

} // namespace

// These keys must match those in the RunDetail write_json. All are optional and unknown keys are
// skipped, so a name changed on one side only would lose the figure without an error.
bool read_json(json::Reader& reader, RunDetail& detail) {
    return reader.record("RunDetail", [&](json::Fields& f) {
        f.optional("best_streak", detail.best_streak);
        f.optional("perfect", detail.perfect);
        f.optional("great", detail.great);
        f.optional("good", detail.good);
        f.optional("miss", detail.miss);
        f.optional("overstrums", detail.overstrums);
        f.optional("mean_offset_ms", detail.mean_offset_ms);
        f.optional("hype_activations", detail.hype_activations);
        f.optional("phrases_completed", detail.phrases_completed);
        f.optional("sustains_held", detail.sustains_held);
        f.optional("sustains_dropped", detail.sustains_dropped);
        f.optional("failed", detail.failed);
    });
}

bool read_json(json::Reader& reader, RunPart& part) {
    return reader.record("RunPart", [&](json::Fields& f) {
        f.optional("player", part.player);
        f.required("score", part.score);
        f.required("accuracy", part.accuracy);
        f.optional("detail", part.detail); // may be absent, not null
    });
}

// A missing required key refuses the whole record, and with it the line. A key added to the format
// therefore has to be optional, or the lines already in a history would stop reading as runs.
bool read_json(json::Reader& reader, PlayEntry& entry) {
    return reader.record("PlayEntry", [&](json::Fields& f) {
        f.required("title", entry.title);
        f.required("artist", entry.artist);
        f.required("difficulty", entry.difficulty);
        f.required("started_ms", entry.started_ms);
        f.required("played_s", entry.played_s);
        f.optional("track_s", entry.track_s);
        f.required("completed", entry.completed);
        f.required("players", entry.players);
        f.required("practice", entry.practice);
        f.required("autopilot", entry.autopilot);
        f.required("score", entry.score);
        f.required("accuracy", entry.accuracy);
        f.required("source", entry.source);
        f.optional("player", entry.player);
        f.optional("detail", entry.detail);
        f.optional("co_players", entry.co_players);
        f.optional("chart_hash", entry.chart_hash);
        f.optional("genre", entry.genre);
        f.optional("tap_mode", entry.tap_mode);
        f.optional("no_fail", entry.no_fail);
        f.optional("speed_percent", entry.speed_percent);
    });
}

void write_json(json::Writer& writer, const RunDetail& detail) {
    writer.begin_object();
    writer.field_if("best_streak", detail.best_streak);
    writer.field_if("perfect", detail.perfect);
    writer.field_if("great", detail.great);
    writer.field_if("good", detail.good);
    writer.field_if("miss", detail.miss);
    writer.field_if("overstrums", detail.overstrums);
    writer.field_if("mean_offset_ms", detail.mean_offset_ms);
    writer.field_if("hype_activations", detail.hype_activations);
    writer.field_if("phrases_completed", detail.phrases_completed);
    writer.field_if("sustains_held", detail.sustains_held);
    writer.field_if("sustains_dropped", detail.sustains_dropped);
    writer.field_if("failed", detail.failed);
    writer.end_object();
}

void write_json(json::Writer& writer, const RunPart& part) {
    writer.begin_object();
    writer.field_if("player", part.player);
    writer.field("score", part.score);
    writer.field("accuracy", part.accuracy);
    writer.field("detail", part.detail);
    writer.end_object();
}

void write_json(json::Writer& writer, const PlayEntry& entry) {
    writer.begin_object();
    writer.field("title", entry.title);
    writer.field("artist", entry.artist);
    writer.field("difficulty", entry.difficulty);
    writer.field("started_ms", entry.started_ms);
    writer.field("played_s", entry.played_s);
    writer.field("track_s", entry.track_s); // null when none
    writer.field("completed", entry.completed);
    writer.field("players", entry.players);
    writer.field("practice", entry.practice);
    writer.field("autopilot", entry.autopilot);
    writer.field("score", entry.score);
    writer.field("accuracy", entry.accuracy);
    writer.field("source", entry.source);
    writer.field_if("player", entry.player);
    writer.field("detail", entry.detail);
    // The list is a plain vector, not an optional, so emptiness is tested by hand. Leaving the key
    // out loses nothing, since the reader accepts its absence and the list stays empty.
    if (!entry.co_players.empty()) {
        writer.field("co_players", entry.co_players);
    }
    writer.field_if("chart_hash", entry.chart_hash);
    writer.field_if("genre", entry.genre);
    writer.field_if("tap_mode", entry.tap_mode);
    writer.field_if("no_fail", entry.no_fail);
    writer.field_if("speed_percent", entry.speed_percent);
    writer.end_object();
}

std::expected<PlayEntry, HistoryError> parse_entry(std::string_view line) {
    // Lines are cut at line feeds, so the JSON whitespace that may follow
    // the object is only spaces, tabs and carriage returns.
    auto entry = json::parse<PlayEntry>(line);
    if (!entry) {
        // Only the message text is passed on, so callers need not know the JSON reader's error
        // type.
        return std::unexpected(HistoryError{entry.error().message()});
    }
    return std::move(*entry);
}

std::vector<PlayEntry> parse_log(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    std::vector<PlayEntry> runs;
    runs.reserve(lines.size());
    for (const std::string_view line : lines) {
        if (is_blank_line(line)) {
            continue;
        }
        json::Reader reader(line);
        // A fresh entry for each line keeps optional fields of an earlier run, or of one that
        // failed halfway, out of this one.
        PlayEntry entry;
        // Both steps must succeed: read_json takes the object, and finish() then checks what
        // follows it.
        if (read_json(reader, entry) && reader.finish()) {
            runs.push_back(std::move(entry));
        }
    }
    return runs;
}

std::string render_entry(const PlayEntry& entry) {
    return json::to_compact(entry);
}

std::string render_pretty(std::span<const PlayEntry> runs) {
    json::Writer writer(json::Style::Pretty);
    writer.begin_array();
    for (const PlayEntry& run : runs) {
        write_json(writer, run);
    }
    writer.end_array();
    return writer.take();
}

Claim claim_unattributed(std::string_view text, std::uint64_t player_id) {
    Claim claim;
    // The extra eighth is an estimate for the player keys to be added; the string still grows if
    // it falls short.
    claim.text.reserve(text.size() + text.size() / 8);
    for (const std::string_view line : split_lines(text)) {
        if (is_blank_line(line)) {
            continue;
        }
        auto entry = parse_entry(line);
        // Credited lines now carry a player, so a second pass over the result claims nothing.
        // Rewriting goes through PlayEntry, which holds no unknown keys; lines that need no credit
        // are copied raw below and keep theirs.
        if (entry && !entry->player && !entry->autopilot) {
            entry->player = player_id;
            claim.text += render_entry(*entry);
            ++claim.claimed;
        } else {
            claim.text += line;
        }
        claim.text += '\n';
    }
    return claim;
}

bool is_blank_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII in the
        // test below; the cast prevents that.
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x80) {
            // Tab, line feed, vertical tab, form feed, carriage return, space.
            if (byte != ' ' && (byte < '\t' || byte > '\r')) {
                return false;
            }
            // Only the ASCII path steps by hand; next_code_point advances `i` past the sequence it
            // reads. The bytes C2 A0, a no-break space, thus count as blank.
            ++i;
            continue;
        }
        // An ill-formed sequence reads as U+FFFD, which is no white space.
        if (!u_isUWhiteSpace(static_cast<UChar32>(next_code_point(line, i)))) {
            return false;
        }
    }
    return true;
}

std::string iso_utc(std::uint64_t stamp_ms) {
    std::string out;
    append_iso_utc(out, stamp_ms);
    return out;
}

std::string csv_field(std::string_view text) {
    std::string out;
    append_csv_field(out, text);
    return out;
}

// Writes the 13 columns in the order of csv_header, which is not the order of PlayEntry:
// `completed` comes before `difficulty`, for instance. Change the two together.
void append_csv_row(std::string& out, const PlayEntry& run) {
    append_iso_utc(out, run.started_ms);
    out += ',';
    append_csv_field(out, run.title);
    out += ',';
    append_csv_field(out, run.artist);
    out += ',';
    append_fixed(out, run.played_s, 1);
    out += ',';
    // The comma after this column is written outside the test, so a run without a track length
    // leaves an empty field and later columns do not shift.
    if (run.track_s) {
        append_fixed(out, *run.track_s, 1);
    }
    out += ',';
    out += bool_text(run.completed);
    out += ',';
    append_csv_field(out, run.difficulty);
    out += ',';
    append_decimal(out, run.players);
    out += ',';
    out += bool_text(run.practice);
    out += ',';
    out += bool_text(run.autopilot);
    out += ',';
    append_csv_field(out, run.source);
    out += ',';
    append_decimal(out, run.score);
    out += ',';
    append_fixed(out, run.accuracy, 4);
    out += '\n';
}

std::string to_csv(std::span<const PlayEntry> runs) {
    std::string out(csv_header);
    // 96 bytes a row is only an estimate to spare reallocations; longer rows still fit.
    out.reserve(out.size() + runs.size() * 96);
    for (const PlayEntry& run : runs) {
        append_csv_row(out, run);
    }
    return out;
}

bool keeps(const RunFilter& filter, const PlayEntry& run) {
    if (filter.from_ms && run.started_ms < *filter.from_ms) {
        return false;
    }
    // With one period ending at 2000 and the next starting at 2000, a run stamped 2000 falls only
    // in the second.
    if (filter.until_ms && run.started_ms >= *filter.until_ms) {
        return false;
    }
    // Written as a negated >= because comparisons with NaN are false: a NaN time is left out even
    // when the minimum is 0, where a plain < would keep it.
    if (!(run.played_s >= filter.min_seconds)) {
        return false;
    }
    if (filter.exclude_practice && run.practice) {
        return false;
    }
    if (filter.exclude_autopilot && run.autopilot) {
        return false;
    }
    return !(filter.completed_only && !run.completed);
}

HistoryExport export_history(std::string_view history, const RunFilter& filter,
                             ExportFormat format) {
    const bool as_json = format == ExportFormat::Json;
    HistoryExport result;
    json::Writer writer(json::Style::Pretty);
    if (as_json) {
        // A run's pretty form is under twice its line: room for every run
        // at once spares copying the whole export each time it would grow.
        writer.reserve(history.size() * 2 + 2);
        writer.begin_array();
    } else {
        result.text.reserve(history.size() / 3); // a row is about a third of its line
        result.text = csv_header;
    }
    for (const std::string_view line : split_lines(history)) {
        if (is_blank_line(line)) {
            continue;
        }
        const auto run = parse_entry(line);
        if (!run) {
            continue;
        }
        // Counted after parsing but before the filter, so unreadable lines are in neither figure
        // and `chosen` cannot exceed `total`.
        ++result.total;
        if (!keeps(filter, *run)) {
            continue;
        }
        ++result.chosen;
        if (as_json) {
            write_json(writer, *run);
        } else {
            append_csv_row(result.text, *run);
        }
    }
    // The array has to be closed before the text is taken. With no run kept, the JSON form is "[]"
    // and the CSV form just the header line.
    if (as_json) {
        writer.end_array();
        result.text = writer.take();
    }
    return result;
}

} // namespace tavelark::core
