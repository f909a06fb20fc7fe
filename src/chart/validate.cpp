/*
 * Checks a chart already in memory against fixed limits, gathering findings in one list instead of
 * stopping at the first. ChartFile::validate runs the grid, the file's own fields and then each
 * chart definition, so findings appear in that order; a bit mask passed from one definition to the
 * next reveals repeated difficulties. audio_place_issues stands apart because it needs the chart's
 * folder, which validate is not given. is_playable reduces a list to a yes or no in which warnings
 * do not count.
 */
#include "chart/validate.hpp"

#include "chart/io.hpp"
#include "core/numeric.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

namespace tavelark::chart {
namespace {

// The limits of format version 1 (all inclusive).
constexpr std::uint32_t supported_format_version = 1;
constexpr double min_bpm = 20.0;
constexpr double max_bpm = 400.0;
constexpr double max_offset_s = 60.0;
constexpr double max_time_s = 7200.0; // two hours: preview, duration, notes, phrases
constexpr double max_sustain_s = 300.0;
// The grid may run 60 s past either end of the range allowed for notes: 0 - 60 = -60 here and 7200
// + 60 = 7260 below.
constexpr double min_grid_s = -60.0;
constexpr double max_grid_s = 7260.0;
constexpr std::size_t max_notes = 100000;
constexpr std::size_t max_grid_entries = 100000;
// The message in validate_chart_def spells out this 5, so the two change together.
constexpr std::uint8_t required_lanes = 5;
constexpr std::uint32_t max_sample_rate = 384000;
// This limit and the next are written as plain 48 and 64 in the messages of ChartFile::validate,
// which must be kept in step.
constexpr std::size_t max_genre_chars = 48;
constexpr std::size_t max_label_chars = 64;
constexpr std::uint16_t max_strum_grace_ms = 100;
constexpr double downbeat_tolerance_s = 0.0001;

using core::display_f64;

void error(std::vector<Issue>& issues, std::string path, std::string message) {
    issues.push_back(Issue{std::move(path), std::move(message), Severity::Error});
}

// Both bounds are inclusive; NaN and the infinities are outside every range.
bool in_range(double value, double lo, double hi) {
    return std::isfinite(value) && value >= lo && value <= hi;
}

bool label_ok(const std::string& label) {
    // Counts characters, not bytes: 64 two-byte letters make 128 bytes and still pass.
    const std::size_t n = core::code_points(label);
    return n >= 1 && n <= max_label_chars;
}

// At most one finding for the stored audio text, shown as stored.
void audio_issues(const std::string& audio, std::vector<Issue>& issues) {
    if (core::trim(audio).empty()) {
        error(issues, "song.audio", "audio path must not be empty");
        return;
    }
    std::string normalized = audio;
    // Backslashes become slashes in a copy, so "..\x" meets the same tests as "../x" while the
    // messages still quote the stored text.
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    if (normalized.starts_with('/')) {
        error(issues, "song.audio", fmt::format("audio path `{}` must be relative", audio));
        return;
    }
    // Refused anywhere in the text, which covers drive paths such as "C:/a.ogg" as well as URLs.
    if (normalized.find(':') != std::string::npos) {
        error(issues, "song.audio", fmt::format("audio path `{}` must not contain `:`", audio));
        return;
    }
    std::string_view rest = normalized;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        // Compares whole components: "x/../y.ogg" is refused while "a..b.ogg" passes. For the last
        // component `slash` is npos, and substr then takes all that is left.
        if (rest.substr(0, slash) == "..") {
            error(issues, "song.audio",
                  fmt::format("audio path `{}` must not contain `..`", audio));
            return;
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    // Every system call would end the name at the NUL, so no command opens
    // such a path; the byte itself is left out of the message.
    if (audio.find('\0') != std::string::npos) {
        error(issues, "song.audio", "audio path must not contain a NUL character");
    }
}

// The range and rise checks of one list of grid times, each reported once.
void grid_list_issues(const std::vector<double>& times, std::string_view path,
                      std::string_view what, std::vector<Issue>& issues) {
    const auto outside = std::find_if(
        times.begin(), times.end(), [](double t) { return !in_range(t, min_grid_s, max_grid_s); });
    if (outside != times.end()) {
        error(issues, std::string(path),
              fmt::format("a grid {} lies outside \u2212{}\u2026{} s or is not a number", what,
                          display_f64(-min_grid_s), display_f64(max_grid_s)));
    }
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Written as a negated ">" so that a NaN on either side counts as not rising; two equal
        // times fail as well. A list of one time or none has no pair to test.
        if (!(times[i] > times[i - 1])) {
            error(issues, std::string(path), fmt::format("the grid's {}s do not rise", what));
            break;
        }
    }
}

bool sits_on_a_beat(const std::vector<double>& beats, double downbeat) {
    // With rising beats, the nearest one is either the first not below the downbeat or the one
    // just before it, so two comparisons are enough. For beats 0.5 and 1.0 and a downbeat at
    // 1.00005 the search ends at end(), and the second comparison accepts 1.0, which is 0.00005 s
    // away.
    const auto it = std::lower_bound(beats.begin(), beats.end(), downbeat);
    if (it != beats.end() && std::fabs(*it - downbeat) <= downbeat_tolerance_s) {
        return true;
    }
    // The begin() test keeps `it - 1` inside the list and makes the answer false when there are no
    // beats.
    return it != beats.begin() && std::fabs(*(it - 1) - downbeat) <= downbeat_tolerance_s;
}

// What makes two notes the same: the lane and the time in whole milliseconds, so 1.0001 s and
// 1.0004 s on one lane both give 1000 and collide.
struct NoteKey {
    std::uint8_t lane;
    std::int64_t ms;
    friend bool operator==(const NoteKey&, const NoteKey&) = default;
};

struct NoteKeyHash {
    std::size_t operator()(const NoteKey& k) const noexcept {
        // Lanes 0 to 7 get distinct values within a millisecond: lane 2 at 1.5 s gives 1500 * 8 +
        // 2 = 12002. A higher lane may share a value with another note, which operator== then
        // tells apart. Times are range-checked before a key is made, so the product stays near
        // 57.6 million at most.
        return std::hash<std::int64_t>{}(k.ms * 8 + k.lane);
    }
};

} // namespace

std::string_view severity_name(Severity severity) noexcept {
    return severity == Severity::Error ? "error" : "warning";
}

std::string Issue::display() const {
    return fmt::format("{}: {}: {}", severity_name(severity), path, message);
}

void audio_place_issues(const std::string& audio, const std::filesystem::path& folder,
                        std::vector<Issue>& issues) {
    // A scratch list, so that the text's finding is not added to `issues` a second time.
    std::vector<Issue> text_issues;
    audio_issues(audio, text_issues);
    if (!text_issues.empty()) {
        return; // the text's own finding, which `validate` reports
    }
    const auto resolved = resolve_audio_path(folder, audio);
    // Other failures, such as a folder that cannot be examined, add no finding here.
    if (!resolved && resolved.error().kind == ChartIoError::Kind::AudioPath) {
        error(issues, "song.audio",
              fmt::format("audio path `{}` leads out of the chart's folder", audio));
    }
}

bool is_playable(const std::vector<Issue>& issues) noexcept {
    // An empty list counts as playable.
    return std::none_of(issues.begin(), issues.end(),
                        [](const Issue& i) { return i.severity == Severity::Error; });
}

void grid_issues(const ChartFile& chart, std::vector<Issue>& issues) {
    if (!chart.grid) {
        return;
    }
    const BeatGrid& grid = *chart.grid;
    // Tested first, with a return, so that an oversized grid gets one finding and its lists are
    // not walked.
    if (grid.beats.size() > max_grid_entries || grid.downbeats.size() > max_grid_entries) {
        error(issues, "grid",
              fmt::format("the beat grid holds {} beats and {} downbeats; the maximum is {}",
                          grid.beats.size(), grid.downbeats.size(), max_grid_entries));
        return;
    }
    grid_list_issues(grid.beats, "grid.beats", "beat", issues);
    grid_list_issues(grid.downbeats, "grid.downbeats", "downbeat", issues);
    // A tempo needs the distance between two beats. A grid with no beats at all is not reported by
    // this test.
    if (grid.beats.size() == 1) {
        error(issues, "grid.beats", "a grid of one beat has no interval");
    }
    // Stops at the first stray downbeat, so a shifted grid gives one finding rather than
    // thousands.
    for (const double downbeat : grid.downbeats) {
        if (!sits_on_a_beat(grid.beats, downbeat)) {
            error(issues, "grid.downbeats", "a grid downbeat does not sit on a beat");
            break;
        }
    }
}

void validate_chart_def(const ChartDef& def, std::uint8_t& seen, std::vector<Issue>& issues) {
    const std::string_view name = core::name(def.difficulty);
    // One bit for each difficulty: index 2 gives 4. The mask has eight bits, so an index of 8 or
    // more would be lost in the cast.
    const auto bit = static_cast<std::uint8_t>(1u << core::index(def.difficulty));
    // A repeated difficulty is reported, and its notes and phrases are still checked in full.
    if ((seen & bit) != 0) {
        error(issues, "charts", fmt::format("duplicate difficulty `{}`", name));
    }
    seen = static_cast<std::uint8_t>(seen | bit);
    const std::string prefix = fmt::format("charts[{}]", name);
    // Does not stop the checks: the notes below are measured against the chart's own lane count,
    // so with 6 lanes a note on lane 5 adds no finding.
    if (def.lanes != required_lanes) {
        error(issues, prefix, fmt::format("format v1 requires 5 lanes, found {}", def.lanes));
    }
    // Only a warning, so an empty chart does not make is_playable false.
    if (def.notes.empty()) {
        issues.push_back(Issue{prefix, "chart has no notes", Severity::Warning});
    }
    // Leaves before the key set is reserved; the phrases of such a chart are not checked either.
    if (def.notes.size() > max_notes) {
        error(issues, prefix,
              fmt::format("{} notes exceed the maximum of {}", def.notes.size(), max_notes));
        return;
    }
    // With 0 lanes the highest lane wraps to 255, as u8 arithmetic gives.
    const auto highest_lane = static_cast<std::uint8_t>(def.lanes - 1);
    std::unordered_set<NoteKey, NoteKeyHash> keys;
    keys.reserve(def.notes.size());
    for (std::size_t i = 0; i < def.notes.size(); ++i) {
        const ChartNote& note = def.notes[i];
        // A lambda, so that the path text is built only for notes that have a finding.
        const auto path = [&] { return fmt::format("{}.notes[{}]", prefix, i); };
        // A note with a bad time gets this one finding and never enters the key set; one with a
        // bad lane or length goes on and still takes part in the duplicate check.
        if (!in_range(note.time, 0.0, max_time_s)) {
            error(issues, path(), fmt::format("time {} out of range", display_f64(note.time)));
            continue;
        }
        if (note.lane >= def.lanes) {
            error(issues, path(),
                  fmt::format("lane {} out of range (0\u2013{})", note.lane, highest_lane));
        }
        if (!in_range(note.len, 0.0, max_sustain_s)) {
            error(issues, path(),
                  fmt::format("sustain length {} out of range", display_f64(note.len)));
        }
        const NoteKey key{note.lane, core::saturating_round<std::int64_t>(note.time * 1000.0)};
        // The first note with a key is stored without a finding, and each later one with the same
        // key is reported under its own index.
        if (!keys.insert(key).second) {
            error(issues, path(),
                  fmt::format("duplicate note on lane {} at {:.3f}s", note.lane, note.time));
        }
    }
    for (std::size_t j = 0; j < def.phrases.size(); ++j) {
        const ChartPhrase& phrase = def.phrases[j];
        // A phrase may start and end at the same time; only an end before the start is refused.
        const bool ok = std::isfinite(phrase.start) && std::isfinite(phrase.end) &&
                        phrase.start >= 0.0 && phrase.start <= phrase.end &&
                        phrase.end <= max_time_s;
        if (!ok) {
            error(issues, fmt::format("{}.phrases[{}]", prefix, j),
                  fmt::format("invalid phrase bounds {}\u2013{}", display_f64(phrase.start),
                              display_f64(phrase.end)));
        }
    }
    // Phrases with a NaN or infinite bound were reported above and are left out here, so the
    // overlap test compares real numbers only. Finite phrases with bad bounds stay in.
    std::vector<ChartPhrase> finite;
    for (const ChartPhrase& phrase : def.phrases) {
        if (std::isfinite(phrase.start) && std::isfinite(phrase.end)) {
            finite.push_back(phrase);
        }
    }
    // In order of start, comparing neighbours is enough: if any two phrases overlap, the earlier
    // one also overlaps its direct successor. There is not a finding for every overlapping pair,
    // though. The sort works on a copy, so the chart keeps its order.
    std::stable_sort(finite.begin(), finite.end(), [](const ChartPhrase& a, const ChartPhrase& b) {
        return core::total_order_less(a.start, b.start);
    });
    // Phrases 0 to 4 and 4 to 8 are reported at 4.000s. The index counts sorted phrases, not
    // stored ones, so the path names no single phrase.
    for (std::size_t j = 1; j < finite.size(); ++j) {
        // Touching phrases overlap: a phrase must start after the last ends.
        if (!(finite[j].start > finite[j - 1].end)) {
            error(issues, fmt::format("{}.phrases", prefix),
                  fmt::format("phrases overlap at {:.3f}s", finite[j].start));
        }
    }
}

std::vector<Issue> ChartFile::validate() const {
    std::vector<Issue> issues;
    grid_issues(*this, issues);
    // An unsupported version does not end the run; the remaining checks still apply the limits of
    // version 1.
    if (format_version != supported_format_version) {
        error(issues, "format_version",
              fmt::format("unsupported format version {} (this build supports 1\u2013{})",
                          format_version, supported_format_version));
    }
    if (core::trim(song.title).empty()) {
        error(issues, "song.title", "title must not be empty");
    }
    if (!in_range(song.bpm, min_bpm, max_bpm)) {
        error(issues, "song.bpm",
              fmt::format("bpm {} out of range ({}\u2013{})", display_f64(song.bpm),
                          display_f64(min_bpm), display_f64(max_bpm)));
    }
    if (!in_range(song.offset_s, -max_offset_s, max_offset_s)) {
        error(issues, "song.offset_s",
              fmt::format("offset {} out of range (\u00b1{}s)", display_f64(song.offset_s),
                          display_f64(max_offset_s)));
    }
    audio_issues(song.audio, issues);
    // Absent optional values have no finding; only a value that is present is checked.
    if (song.preview_start_s && !in_range(*song.preview_start_s, 0.0, max_time_s)) {
        error(issues, "song.preview_start_s",
              fmt::format("value {} out of range", display_f64(*song.preview_start_s)));
    }
    if (song.duration_s && !in_range(*song.duration_s, 0.0, max_time_s)) {
        error(issues, "song.duration_s",
              fmt::format("value {} out of range", display_f64(*song.duration_s)));
    }
    if (audio_trim) {
        // The rate is checked first because the priming is measured against it: at 48000 Hz, 48000
        // priming samples pass and 48001 do not. With a bad rate the priming is not judged.
        if (audio_trim->sample_rate == 0 || audio_trim->sample_rate > max_sample_rate) {
            error(issues, "audio_trim.sample_rate",
                  fmt::format("rate {} out of range (1..={})", audio_trim->sample_rate,
                              max_sample_rate));
        } else if (audio_trim->priming_samples > audio_trim->sample_rate) {
            error(issues, "audio_trim.priming_samples",
                  fmt::format("{} samples is more than a second of priming",
                              audio_trim->priming_samples));
        }
    }
    // Blank text counts as empty, but the length is taken from the untrimmed text, so surrounding
    // spaces use up the 48 characters.
    if (song.genre &&
        (core::trim(*song.genre).empty() || core::code_points(*song.genre) > max_genre_chars)) {
        error(issues, "song.genre", "must be 1..=48 characters when present");
    }
    if (provenance) {
        if (!label_ok(provenance->parent_hash)) {
            error(issues, "provenance.parent_hash", "must be 1..=64 characters");
        }
        if (!label_ok(provenance->designer)) {
            error(issues, "provenance.designer", "must be 1..=64 characters");
        }
        if (provenance->directive && !label_ok(*provenance->directive)) {
            error(issues, "provenance.directive", "must be 1..=64 characters when present");
        }
    }
    if (rules && rules->strum_grace_ms > max_strum_grace_ms) {
        error(
            issues, "rules.strum_grace_ms",
            fmt::format("{} ms out of range (0..={})", rules->strum_grace_ms, max_strum_grace_ms));
    }
    if (charts.empty()) {
        error(issues, "charts", "chart file contains no charts");
    }
    // Must start at zero and outlive the loop, since each call adds its difficulty's bit for the
    // following ones to test.
    std::uint8_t seen = 0;
    for (const ChartDef& def : charts) {
        validate_chart_def(def, seen, issues);
    }
    return issues;
}

} // namespace tavelark::chart
