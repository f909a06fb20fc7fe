/*
 * Runs `parse_difficulty` over a table of texts, each with the difficulty it must give or
 * `std::nullopt` where it must be refused, including near misses by one space, newline or letter.
 */
#include "cli/difficulty.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

using core::Difficulty;

TEST(ParseDifficulty, TakesTheFourNamesInAnyLetterCaseAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<Difficulty> want;
    };
    // The last text is two literals because a hex escape takes in every hex digit after it:
    // written as one, `\xff` would swallow the `ea` of `easy`.
    const std::vector<Case> cases = {
        {"easy", Difficulty::Easy},
        {"Medium", Difficulty::Medium},
        {"HARD", Difficulty::Hard},
        {"expert", Difficulty::Expert},
        {"Expert", Difficulty::Expert},
        {"EXPERT", Difficulty::Expert},
        {"eXpErT", Difficulty::Expert},
        {" expert", std::nullopt},
        {"expert ", std::nullopt},
        {"expert\n", std::nullopt},
        {"0", std::nullopt},
        {"3", std::nullopt},
        {"", std::nullopt},
        {"experts", std::nullopt},
        {"med", std::nullopt},
        // Full-width letters lower-case to full-width letters, not to ASCII.
        {"\xEF\xBC\xA5\xEF\xBC\xA1\xEF\xBC\xB3\xEF\xBC\xB9", std::nullopt},
        {"\xff" "easy", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_difficulty(c.text), c.want);
    }
}

} // namespace
} // namespace tavelark::cli
