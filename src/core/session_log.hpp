#pragma once

// The older per-session log files: one JSON line naming what was played,
// then one line per judged note or remark.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavelark::core {

/// The first line of an older per-session log: what was played, by whom.
/// Read from a JSON object with all ten keys, or an array of the ten values
/// in this order.
struct SessionHeader {
    /// Format version of the file.
    std::uint32_t schema = 0;
    std::string title;
    std::string artist;
    /// Difficulty name as in charts ("easy" ... "expert"); any text is kept.
    std::string difficulty;
    /// Chart hash of the chart version played.
    std::string chart_hash;
    /// Generator label of that chart, as the game recorded it.
    std::string generator;
    /// Session start, Unix milliseconds.
    std::uint64_t started_ms = 0;
    /// The player's number.
    std::uint64_t player = 0;
    /// Whether the game played the chart itself.
    bool autopilot = false;
    /// Number of notes of the chart.
    std::uint64_t notes_total = 0;
};

/// One further line of a per-session log.
struct NoteLine {
    /// A note hit: {"i", "j", "off_ms"}.
    struct Hit {
        std::uint64_t i = 0;
        /// The judgement word ("perfect", "great", "good").
        std::string j;
        /// Timing offset in milliseconds.
        double off_ms = 0.0;
    };
    /// A note missed: {"i", "j"}.
    struct Miss {
        std::uint64_t i = 0;
        std::string j;
    };
    /// The end of a sustained note: {"s", "done"}.
    struct Sustain {
        std::uint64_t s = 0;
        /// Whether it was held to its end.
        bool done = false;
    };
    /// A strum without a note: {"o", "near"}.
    struct Overstrum {
        std::uint32_t o = 0;
        /// The note the strum came near, if any.
        std::optional<std::uint64_t> near;
    };
    /// The player's fun rating: {"fun"}.
    struct Fun {
        std::uint8_t fun = 0;
    };
    /// The player's remark: {"comment"}.
    struct Comment {
        std::string comment;
    };
    /// The player's verdict against the chart's parent version: {"versus", "parent"}.
    struct Versus {
        std::string versus;
        std::string parent;
    };

    std::variant<Hit, Miss, Sustain, Overstrum, Fun, Comment, Versus> value;
};

/// One session log as read.
struct Session {
    SessionHeader header;
    /// The readable note lines in file order.
    std::vector<NoteLine> notes;
};

/// Reads the whole text of one log: the header from the first line, then
/// every further line that reads as a note line (the variants are tried in
/// declaration order; other lines are passed over). Nothing when the first
/// line is not a complete header.
[[nodiscard]] std::optional<Session> parse_session(std::string_view text);

} // namespace tavelark::core
