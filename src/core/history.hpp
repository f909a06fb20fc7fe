#pragma once

// The play history, the game's `history.jsonl`: one run per line with every
// player's part in it, the line's JSON form, the pretty and CSV exports (of
// runs in hand, or filtered straight from the history's text), and crediting
// the runs from before the roster to a player.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::core {

namespace json {
class Reader;
class Writer;
} // namespace json

/// The judgement detail of one player's part of a run. Every figure is
/// optional: the game records only what it measured.
struct RunDetail {
    std::optional<std::uint32_t> best_streak;
    std::optional<std::uint32_t> perfect;
    std::optional<std::uint32_t> great;
    std::optional<std::uint32_t> good;
    std::optional<std::uint32_t> miss;
    std::optional<std::uint32_t> overstrums;
    std::optional<double> mean_offset_ms;
    std::optional<std::uint32_t> hype_activations;
    std::optional<std::uint32_t> phrases_completed;
    std::optional<std::uint32_t> sustains_held;
    std::optional<std::uint32_t> sustains_dropped;
    std::optional<bool> failed;

    friend bool operator==(const RunDetail&, const RunDetail&) = default;
};

/// One player's part of a run: the run's own player, or a co-player.
struct RunPart {
    std::optional<std::uint64_t> player;
    std::uint64_t score = 0;
    double accuracy = 0.0; ///< fraction, 1.0 = every note
    RunDetail detail;

    friend bool operator==(const RunPart&, const RunPart&) = default;
};

/// One run of the play history: one line of `history.jsonl`. Fields are in
/// the order in which the line form writes them.
struct PlayEntry {
    std::string title;
    std::string artist;
    std::string difficulty; ///< as the game recorded it; not checked
    std::uint64_t started_ms = 0;
    double played_s = 0.0;
    std::optional<double> track_s;
    bool completed = false;
    std::uint64_t players = 0;
    bool practice = false;
    bool autopilot = false;
    std::uint64_t score = 0;
    double accuracy = 0.0;
    std::string source;
    std::optional<std::uint64_t> player; ///< none for runs older than the roster
    RunDetail detail;
    std::vector<RunPart> co_players;
    std::optional<std::string> chart_hash;
    std::optional<std::string> genre;
    std::optional<bool> tap_mode;
    std::optional<bool> no_fail;
    std::optional<std::uint32_t> speed_percent;

    /// The run's own part (its `player`, `score`, `accuracy` and `detail`).
    [[nodiscard]] RunPart own_part() const { return {player, score, accuracy, detail}; }

    friend bool operator==(const PlayEntry&, const PlayEntry&) = default;
};

/// Field-by-field JSON forms of the history records: keys in declaration
/// order; absent optional keys and an empty `co_players` left out,
/// `track_s` written as null when none, `detail` always written. Readers
/// skip unknown keys and refuse a known key given twice, a missing required
/// key, a null where none is allowed and an integer outside its width.
bool read_json(json::Reader& reader, RunDetail& detail);
bool read_json(json::Reader& reader, RunPart& part);
bool read_json(json::Reader& reader, PlayEntry& entry);
void write_json(json::Writer& writer, const RunDetail& detail);
void write_json(json::Writer& writer, const RunPart& part);
void write_json(json::Writer& writer, const PlayEntry& entry);

/// A line of the history that does not read as a run.
struct HistoryError {
    std::string reason; ///< the JSON reader's message, with its position

    [[nodiscard]] std::string message() const { return reason; }
};

/// Reads one history line as a run: exactly one JSON object; only spaces,
/// tabs and carriage returns may follow it.
[[nodiscard]] std::expected<PlayEntry, HistoryError> parse_entry(std::string_view line);

/// Reads a history text: blank lines and lines that do not read as a run
/// are skipped without a word; the runs keep file order.
[[nodiscard]] std::vector<PlayEntry> parse_log(std::string_view text);

/// The line form of a run: compact JSON, no line end. In-memory writing
/// cannot fail, so the text is returned directly.
[[nodiscard]] std::string render_entry(const PlayEntry& entry);

/// The pretty JSON export of runs: an array with two-space indentation,
/// "[]" when empty, no line end after the closing bracket.
[[nodiscard]] std::string render_pretty(std::span<const PlayEntry> runs);

/// The result of crediting a history's unattributed runs to a player.
struct Claim {
    std::string text;          ///< the rewritten history
    std::uint64_t claimed = 0; ///< runs credited
};

/// Credits to `player_id` every run that has no own player and is not an
/// autopilot run, rewriting those lines in the line form. Blank lines are
/// dropped, unreadable and other lines kept byte for byte, and every kept
/// line ends with a line feed. Co-player parts are left alone.
[[nodiscard]] Claim claim_unattributed(std::string_view text, std::uint64_t player_id);

/// True when the line is empty or holds only Unicode White_Space characters.
[[nodiscard]] bool is_blank_line(std::string_view line);

/// A Unix millisecond stamp as "YYYY-MM-DDTHH:MM:SSZ" in UTC on the proleptic
/// Gregorian calendar; the milliseconds are dropped, not rounded.
[[nodiscard]] std::string iso_utc(std::uint64_t stamp_ms);

/// One CSV field: quoted (with inner quotation marks doubled) when the text
/// holds a comma, a quotation mark, a carriage return or a line feed;
/// otherwise unchanged.
[[nodiscard]] std::string csv_field(std::string_view text);

/// The header line of the CSV export, with its line feed.
inline constexpr std::string_view csv_header =
    "started_utc,title,artist,seconds_played,track_seconds,completed,difficulty,players,"
    "practice,autopilot,source,score,accuracy\n";

/// Appends one run's CSV row, with its line feed: `played_s` and `track_s`
/// with one decimal (`track_s` empty when none), `accuracy` with four,
/// non-finite values as NaN, inf or -inf.
void append_csv_row(std::string& out, const PlayEntry& run);

/// The CSV export of runs: the header line, then one row per run in the
/// given order; every line ends with a line feed.
[[nodiscard]] std::string to_csv(std::span<const PlayEntry> runs);

/// Which runs an export keeps. The time bounds are half-open, so that two
/// adjacent periods never report the same run.
struct RunFilter {
    /// Unix milliseconds: runs started before it are left out.
    std::optional<std::uint64_t> from_ms{};
    /// Unix milliseconds: runs started at or after it are left out.
    std::optional<std::uint64_t> until_ms{};
    /// Seconds: runs played for less are left out, as are runs whose played
    /// time is not a number.
    double min_seconds = 0.0;
    bool exclude_practice = false;
    bool exclude_autopilot = false;
    bool completed_only = false;
};

/// Whether `filter` keeps `run`.
[[nodiscard]] bool keeps(const RunFilter& filter, const PlayEntry& run);

/// The forms of an export.
enum class ExportFormat : std::uint8_t {
    Csv,  ///< `to_csv`'s form
    Json, ///< `render_pretty`'s form
};

/// An export and what went into it.
struct HistoryExport {
    std::string text{};
    /// The runs the history holds (lines that read as a run).
    std::size_t total = 0;
    /// The runs the filter kept, which the text holds in file order.
    std::size_t chosen = 0;
};

/// Exports the runs of the history text `history` that `filter` keeps, in
/// `format`. Blank lines and lines that do not read as a run are skipped, as
/// `parse_log` skips them; the runs are read and written one line at a time,
/// so that a long history is never held as records as well as text.
[[nodiscard]] HistoryExport export_history(std::string_view history, const RunFilter& filter,
                                           ExportFormat format);

} // namespace tavelark::core
