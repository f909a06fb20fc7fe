#include "core/difficulty.hpp"

namespace tavelark::core {

std::string_view display_name(Difficulty d) noexcept {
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

} // namespace tavelark::core
