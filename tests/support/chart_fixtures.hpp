#pragma once

// Chart files for tests: the JSON text of a chart, and a song folder holding
// one, built from a few fields instead of a hand-typed string.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {

/// A number as a fixture writes it: from a number in its shortest form
/// (120, 0.25, 1), or from text exactly as given ("120.0", "1e400") where a
/// test needs that spelling.
/// Only `int` and `double` convert implicitly: cast a `size_t` or `long`
/// to one of them.
struct ChartNumber {
    /// The integer in decimal.
    ChartNumber(int value);
    /// The shortest text that reads back as `value`.
    ChartNumber(double value);
    /// `spelled`, as given.
    ChartNumber(const char* spelled);
    /// The number as the chart text carries it.
    std::string text;
};

/// One note: `{"time":…,"lane":…}`, then `"len"` and `"hopo":true` when set.
struct ChartNote {
    ChartNumber time = 0;
    int lane = 0;
    std::optional<ChartNumber> len{};
    bool hopo = false;
};

/// One phrase: `{"start":…,"end":…}`.
struct ChartPhrase {
    ChartNumber start = 0;
    ChartNumber end = 0;
};

/// One difficulty's chart: `{"difficulty":…,"lanes":…,"notes":[…]}`, then
/// `"phrases"` when there are any.
struct ChartPart {
    std::string difficulty = "expert";
    int lanes = 5;
    std::vector<ChartNote> notes{};
    std::vector<ChartPhrase> phrases{};
};

/// A chart file's fields in the order they are written: format version 1,
/// the song (title, artist when set, audio, bpm, offset when set, then
/// `song_extra`), the charts, then `extra`. Texts go between the quotes as
/// given, so a test writes any JSON escape itself; the two extras are raw
/// members, each led by its comma (`,"duration_s":200`), for the fields and
/// quirks the fixture has no name for.
struct ChartFixture {
    std::string title = "T";
    std::optional<std::string> artist{};
    std::string audio = "song.wav";
    ChartNumber bpm = 120;
    std::optional<ChartNumber> offset_s{};
    std::string song_extra{};
    std::vector<ChartPart> charts{};
    std::string extra{};
    /// ": " and ", " between members, as in a file typed by hand, instead
    /// of the compact form.
    bool spaced = false;
};

/// The notes of a list of members, compact and comma-separated, as they
/// stand inside `"notes":[…]`: for tests that splice notes into text.
[[nodiscard]] std::string notes_json(const std::vector<ChartNote>& notes);

/// The JSON text of `chart`, on one line.
[[nodiscard]] std::string chart_json(const ChartFixture& chart);

/// Writes `chart` as `name` into `folder`, creating the folders on the way;
/// fails the test on error. Returns the chart file's path.
std::filesystem::path write_chart(const std::filesystem::path& folder, const ChartFixture& chart,
                                  const std::string& name = "chart.json");

} // namespace tavelark::test
