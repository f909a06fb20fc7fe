#pragma once

// The four difficulties of a chart: their order, the lower-case names that
// files and maps use, the display names of messages, and reading one typed on
// the command line.

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavelark::core {

namespace json {
class Reader;
class Writer;
} // namespace json

/// The four difficulties of a chart, in playing order: comparisons use this
/// order (a difficulty "at least as hard as" another compares with >=).
enum class Difficulty : std::uint8_t { Easy = 0, Medium = 1, Hard = 2, Expert = 3 };

/// Every difficulty, easiest first.
inline constexpr std::array<Difficulty, 4> all_difficulties{Difficulty::Easy, Difficulty::Medium,
                                                            Difficulty::Hard, Difficulty::Expert};

/// The lower-case names, indexed by difficulty: the form in every JSON file
/// and the key form of maps keyed by difficulty.
inline constexpr std::array<std::string_view, 4> difficulty_names{"easy", "medium", "hard",
                                                                  "expert"};

/// Index 0..3 in the order Easy, Medium, Hard, Expert.
[[nodiscard]] constexpr std::uint8_t index(Difficulty d) noexcept {
    return static_cast<std::uint8_t>(d);
}

/// The difficulty of an index 0..3; nothing for any other index.
[[nodiscard]] constexpr std::optional<Difficulty> difficulty_from_index(std::uint64_t i) noexcept {
    if (i < all_difficulties.size()) {
        return all_difficulties[i];
    }
    return std::nullopt;
}

/// The lower-case name ("easy", "medium", "hard", "expert").
[[nodiscard]] constexpr std::string_view name(Difficulty d) noexcept {
    return difficulty_names[index(d)];
}

/// The display name used in messages ("Easy", "Medium", "Hard", "Expert").
[[nodiscard]] std::string_view display_name(Difficulty d) noexcept;

/// The difficulty whose lower-case name is exactly `text` ("Easy" and
/// "EASY" give nothing); the form difficulties take in files.
[[nodiscard]] std::optional<Difficulty> difficulty_from_name(std::string_view text) noexcept;

/// The difficulty named by `text` as typed on the command line: "easy",
/// "medium", "hard" or "expert" after full Unicode lower-casing, compared
/// byte for byte. Nothing is trimmed, so blanks around the name, numbers
/// and anything else give none; each caller words its own refusal.
[[nodiscard]] std::optional<Difficulty> parse_difficulty(std::string_view text);

/// Reads a difficulty from JSON: exactly one of the lower-case names, or
/// the one-member object form `{"hard": null}`. Other names give "unknown
/// variant `Easy`, expected one of `easy`, `medium`, `hard`, `expert`".
bool read_json(json::Reader& r, Difficulty& out);

/// Writes the lower-case name as a JSON string.
void write_json(json::Writer& w, Difficulty d);

} // namespace tavelark::core

/// Formats a difficulty as its display name; width and alignment are ignored.
template <> struct fmt::formatter<tavelark::core::Difficulty> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') {
            ++it;
        }
        return it;
    }
    template <class Context>
    auto format(tavelark::core::Difficulty d, Context& ctx) const -> decltype(ctx.out()) {
        const std::string_view text = tavelark::core::display_name(d);
        auto out = ctx.out();
        for (const char c : text) {
            *out++ = c;
        }
        return out;
    }
};
