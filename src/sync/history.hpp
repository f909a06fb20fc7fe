#pragma once

// Merging two devices' play histories (`history.jsonl`). The merge works on
// JSON values and text, so members it does not know travel untouched, and a
// line it does not change keeps its bytes.

#include "core/json.hpp"
#include "sync/remap.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::sync::history {

/// The most lines a history read may hold: two million, twice the runs of
/// a career at the history's byte limit. Held for the merge, a line costs
/// some 150 bytes beside its text however short it is, so the bound keeps a
/// history of tiny lines (millions of one-number lines) from taking
/// gigabytes.
inline constexpr std::uint64_t max_lines = 2'000'000;

/// An upper bound of the lines of a history text: its line feeds, plus one.
[[nodiscard]] std::uint64_t line_bound(std::string_view text) noexcept;

/// What makes two lines the same run. Ordered by `started_ms`, then the
/// texts in byte order.
struct Key {
    std::uint64_t started_ms = 0;
    std::string title;
    std::string artist;
    std::string difficulty;

    friend auto operator<=>(const Key&, const Key&) = default;
};

/// One line of a history as the merge holds it.
struct Line {
    std::string text;                       ///< the line as it will be written
    std::optional<core::json::Value> value; ///< normal form after remapping; none: not JSON
};

/// The key of a run: an object whose "started_ms" is a non-negative integer
/// and whose "title", "artist" and "difficulty" are texts; none otherwise.
[[nodiscard]] std::optional<Key> key(const core::json::Value& value);

/// How much a value records: an object counts 1 plus its member's richness
/// per member, an array the sum of its elements', null 0, anything else 1.
[[nodiscard]] std::uint64_t richness(const core::json::Value& value);

/// The non-blank lines of a history text with its player ids remapped: a
/// "player" (of the run or of a co-player part) that `remap` moves to another
/// id takes the new id, and such a line is written anew in compact normal
/// form; any other line keeps its text exactly. A line that is not JSON
/// comes without a value.
[[nodiscard]] std::vector<Line> read(std::string_view text, const Remap& remap);

/// The number of lines of a history text that are JSON with a key.
[[nodiscard]] std::uint64_t count(std::string_view text);

/// The merged history and what the other device brought.
struct Merged {
    std::string text;           ///< every line ends with a line feed
    std::uint64_t added = 0;    ///< the other device's lines with a new key
    std::uint64_t enriched = 0; ///< the other device's lines that replaced one
};

/// Merges this device's history with the other device's, each remapped by
/// its own remap. Of lines sharing a key the richest wins, then the one whose
/// text is first in byte order; they come out in key order. Lines without a
/// key follow, once each, in the order first seen. Blank lines go.
[[nodiscard]] Merged merge(std::string_view local, const Remap& local_remap,
                           std::string_view remote, const Remap& remote_remap);

} // namespace tavelark::sync::history
