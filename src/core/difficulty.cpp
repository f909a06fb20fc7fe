/*
 * Turns difficulties into text and JSON and back, relying on the header's tables sharing the
 * enum's order.
 */
#include "core/difficulty.hpp"

#include "core/json.hpp"
#include "core/player.hpp"

namespace tavelark::core {

std::string_view display_name(Difficulty d) noexcept {
    // Must follow the enum's values: Hard is 2 and picks "Hard".
    static constexpr std::array<std::string_view, 4> names{"Easy", "Medium", "Hard", "Expert"};
    return names[index(d)];
}

std::optional<Difficulty> difficulty_from_name(std::string_view text) noexcept {
    for (const Difficulty d : all_difficulties) {
        if (name(d) == text) {
            return d;
        }
    }
    return std::nullopt;
}

std::optional<Difficulty> parse_difficulty(std::string_view text) {
    return difficulty_from_name(lower_name(text));
}

bool read_json(json::Reader& r, Difficulty& out) {
    std::size_t i = 0;
    if (!r.enumeration(difficulty_names, "Difficulty", i)) {
        return false;
    }
    // `i` is a position in `difficulty_names`, so both arrays must keep one order; on failure
    // `out` stays untouched.
    out = all_difficulties[i];
    return true;
}

void write_json(json::Writer& w, Difficulty d) {
    w.string(name(d));
}

} // namespace tavelark::core
