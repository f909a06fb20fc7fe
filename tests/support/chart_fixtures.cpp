/*
 * Turns chart descriptions into JSON text by joining strings, without a JSON library in between,
 * so the spelling of numbers and any raw extras reach the text unchanged. It works from the inside
 * out: helpers return finished text for notes, phrases and parts, which the next level embeds as a
 * value. One `Layout` is handed down through the helpers, which keeps the spacing the same in all
 * but the extras.
 */
#include "support/chart_fixtures.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <vector>

namespace tavelark::test {

ChartNumber::ChartNumber(int value) : text(fmt::format("{}", value)) {}

ChartNumber::ChartNumber(double value) : text(fmt::format("{}", value)) {}

// Kept letter for letter, so a test can choose a spelling such as `1.50` or `1e3`, or one that is
// not a number at all.
ChartNumber::ChartNumber(const char* spelled) : text(spelled) {}

namespace {

// Joins members the compact way or the hand-typed way.
struct Layout {
    std::string_view colon = ":";
    std::string_view comma = ",";
};

// `value` goes in as it stands, so a string must pass through `in_quotes` first, while numbers,
// objects and arrays are ready to use.
std::string member(const Layout& layout, std::string_view key, std::string_view value) {
    return fmt::format("\"{}\"{}{}", key, layout.colon, value);
}

// Nothing is escaped: a quote or backslash in `text` lands in the JSON as it is.
std::string in_quotes(std::string_view text) {
    return fmt::format("\"{}\"", text);
}

// `{` the members, joined, `}`.
std::string object(const Layout& layout, const std::vector<std::string>& members) {
    // Doubled braces print as single ones, and the inner pair takes the members. An empty list
    // gives `{}`.
    return fmt::format("{{{}}}", fmt::join(members, layout.comma));
}

// `[` the items, joined, `]`.
std::string array(const Layout& layout, const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, layout.comma));
}

std::vector<std::string> notes_of(const Layout& layout, const std::vector<ChartNote>& notes) {
    std::vector<std::string> out;
    for (const ChartNote& note : notes) {
        std::vector<std::string> members{member(layout, "time", note.time.text),
                                         member(layout, "lane", fmt::format("{}", note.lane))};
        if (note.len) {
            members.push_back(member(layout, "len", note.len->text));
        }
        // The member is written only when true; a false value shows as its absence.
        if (note.hopo) {
            members.push_back(member(layout, "hopo", "true"));
        }
        out.push_back(object(layout, members));
    }
    return out;
}

std::string part_json(const Layout& layout, const ChartPart& part) {
    std::vector<std::string> members{
        member(layout, "difficulty", in_quotes(part.difficulty)),
        member(layout, "lanes", fmt::format("{}", part.lanes)),
        member(layout, "notes", array(layout, notes_of(layout, part.notes)))};
    // A part without phrases has no "phrases" member at all, rather than an empty array.
    if (!part.phrases.empty()) {
        std::vector<std::string> phrases;
        for (const ChartPhrase& phrase : part.phrases) {
            phrases.push_back(object(layout, {member(layout, "start", phrase.start.text),
                                              member(layout, "end", phrase.end.text)}));
        }
        members.push_back(member(layout, "phrases", array(layout, phrases)));
    }
    return object(layout, members);
}

} // namespace

// The result has no brackets around it, so it can be placed inside an array; an empty list gives
// an empty string.
std::string notes_json(const std::vector<ChartNote>& notes) {
    const Layout compact;
    return fmt::format("{}", fmt::join(notes_of(compact, notes), compact.comma));
}

std::string chart_json(const ChartFixture& chart) {
    const Layout layout = chart.spaced ? Layout{": ", ", "} : Layout{};
    std::vector<std::string> song{member(layout, "title", in_quotes(chart.title))};
    if (chart.artist) {
        song.push_back(member(layout, "artist", in_quotes(*chart.artist)));
    }
    song.push_back(member(layout, "audio", in_quotes(chart.audio)));
    song.push_back(member(layout, "bpm", chart.bpm.text));
    if (chart.offset_s) {
        song.push_back(member(layout, "offset_s", chart.offset_s->text));
    }
    // The extras are raw text led by their own commas: spliced in before
    // the closing brace.
    std::string song_text = object(layout, song);
    // With `,"x":1` as the extra, `{"title":"a"}` becomes `{"title":"a","x":1}`.
    song_text.insert(song_text.size() - 1, chart.song_extra);
    std::vector<std::string> charts;
    for (const ChartPart& part : chart.charts) {
        charts.push_back(part_json(layout, part));
    }
    std::string text =
        object(layout, {member(layout, "format_version", "1"), member(layout, "song", song_text),
                        member(layout, "charts", array(layout, charts))});
    // The same splice for the outermost object, whose last character is its closing brace.
    text.insert(text.size() - 1, chart.extra);
    return text;
}

std::filesystem::path write_chart(const std::filesystem::path& folder, const ChartFixture& chart,
                                  const std::string& name) {
    const std::filesystem::path path = folder / name;
    write_file(path, chart_json(chart));
    return path;
}

} // namespace tavelark::test
