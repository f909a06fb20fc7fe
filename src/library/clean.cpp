/*
 * Cleans tag texts by trimming them and comparing them with a short list of placeholders; genres
 * splits a text and puts each piece through the same cleaning.
 */
#include "library/clean.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>

namespace tavelark::library::clean {

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Compared with the trimmed text as a whole, so "Unknown Pleasures" is kept.
constexpr std::array<std::string_view, 6> placeholders{
    "-", "--", "n/a", "unknown", "unknown album", "unknown artist"};

} // namespace

std::optional<std::string> text(std::string_view text) {
    const std::string_view trimmed = core::trim(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    for (const std::string_view placeholder : placeholders) {
        if (equal_ignoring_ascii_case(trimmed, placeholder)) {
            return std::nullopt;
        }
    }
    return std::string(trimmed);
}

std::vector<std::string> genres(std::string_view text) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    // The bound is inclusive so that the piece after a final separator, or an empty text, is still
    // handled; substr accepts a start equal to the size. "Rock/rock; Pop" gives "Rock" and "Pop",
    // the first spelling being kept.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(",/;", start), text.size());
        if (auto piece = clean::text(text.substr(start, end - start))) {
            const bool seen = std::ranges::any_of(kept, [&](const std::string& earlier) {
                return equal_ignoring_ascii_case(earlier, *piece);
            });
            if (!seen) {
                kept.push_back(std::move(*piece));
            }
        }
        start = end + 1;
    }
    return kept;
}

} // namespace tavelark::library::clean
