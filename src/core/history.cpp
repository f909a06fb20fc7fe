#include "core/history.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

namespace tavelark::core {

namespace {

// ICU's decoding macro narrows ints internally; keep its warnings here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
UChar32 next_code_point(std::string_view text, std::int32_t& i) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}
#pragma GCC diagnostic pop

// Fixed decimals for the CSV export; fmt would write "nan", the export
// writes the names the game's tools expect.
void append_fixed(std::string& out, double value, int decimals) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
    } else {
        fmt::format_to(std::back_inserter(out), "{:.{}f}", value, decimals);
    }
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

} // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = end == std::string_view::npos
                                    ? text.substr(start)
                                    : text.substr(start, end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

bool is_blank_line(std::string_view line) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(line.size());
    while (i < length) {
        const auto byte = static_cast<unsigned char>(line[static_cast<std::size_t>(i)]);
        if (byte < 0x80) {
            // Tab, line feed, vertical tab, form feed, carriage return, space.
            if (byte != ' ' && (byte < '\t' || byte > '\r')) {
                return false;
            }
            ++i;
            continue;
        }
        const UChar32 c = next_code_point(line, i);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            return false;
        }
    }
    return true;
}

std::string iso_utc(std::uint64_t stamp_ms) {
    const std::uint64_t seconds = stamp_ms / 1000;
    const std::uint64_t s = seconds % 86400;
    const std::uint64_t hour = s / 3600;
    const std::uint64_t minute = (s % 3600) / 60;
    const std::uint64_t second = s % 60;

    // Civil date from the day number (days since 1970-01-01), counting
    // 400-year eras from 0000-03-01 so that the leap day ends a year.
    const std::uint64_t days = stamp_ms / 86400000;
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z % 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - (doe == 146096 ? 1 : 0)) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = doy < 306 ? mp + 3 : mp - 9;
    const std::uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute,
                       second);
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string to_csv(std::span<const PlayEntry> runs) {
    std::string out = "started_utc,title,artist,seconds_played,track_seconds,completed,difficulty,"
                      "players,practice,autopilot,source,score,accuracy\n";
    out.reserve(out.size() + runs.size() * 96);
    for (const PlayEntry& run : runs) {
        out += iso_utc(run.started_ms);
        out += ',';
        out += csv_field(run.title);
        out += ',';
        out += csv_field(run.artist);
        out += ',';
        append_fixed(out, run.played_s, 1);
        out += ',';
        if (run.track_s) {
            append_fixed(out, *run.track_s, 1);
        }
        out += ',';
        out += bool_text(run.completed);
        out += ',';
        out += csv_field(run.difficulty);
        fmt::format_to(std::back_inserter(out), ",{},{},{},{},", run.players,
                       bool_text(run.practice), bool_text(run.autopilot),
                       csv_field(run.source));
        fmt::format_to(std::back_inserter(out), "{},", run.score);
        append_fixed(out, run.accuracy, 4);
        out += '\n';
    }
    return out;
}

} // namespace tavelark::core
