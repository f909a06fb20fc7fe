/*
 * Checks how the four difficulty levels turn into an index, a name, a display text and JSON, and
 * how they are read back. The readers of plain text differ in strictness: `difficulty_from_name`
 * takes the exact lower-case name, while `parse_difficulty` ignores ASCII letter case, and neither
 * trims blanks. A lookup that fails gives nullopt; a JSON value that fails gives an error whose
 * whole message, position included, is compared.
 */
#include "core/difficulty.hpp"

#include "core/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

TEST(Difficulty, NamesIndexesAndOrderAgree) {
    struct Case {
        Difficulty d;
        std::uint8_t index;
        std::string_view name;
        std::string_view display;
    };
    const Case cases[] = {
        {Difficulty::Easy, 0, "easy", "Easy"},
        {Difficulty::Medium, 1, "medium", "Medium"},
        {Difficulty::Hard, 2, "hard", "Hard"},
        {Difficulty::Expert, 3, "expert", "Expert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(index(c.d), c.index);
        EXPECT_EQ(name(c.d), c.name);
        EXPECT_EQ(display_name(c.d), c.display);
        EXPECT_EQ(difficulty_from_name(c.name), c.d);
        EXPECT_EQ(difficulty_from_index(c.index), c.d);
    }
    EXPECT_LT(Difficulty::Easy, Difficulty::Medium);
    EXPECT_LT(Difficulty::Hard, Difficulty::Expert);
    // Expert has index 3, so 4 is the first value out of range; it gives nullopt and is not
    // clamped to Expert.
    EXPECT_EQ(difficulty_from_index(4), std::nullopt);
}

TEST(Difficulty, FileNamesAreExactLowerCase) {
    // `hard ` has a trailing blank and `expertise` begins with a valid name, so trimming or
    // matching by prefix would show here.
    for (const char* text : {"Easy", "EASY", "hard ", "", "expertise"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(difficulty_from_name(text), std::nullopt);
    }
}

TEST(Difficulty, FormatsAsDisplayNameIgnoringWidth) {
    EXPECT_EQ(fmt::format("{}", Difficulty::Hard), "Hard");
    // Padding to ten would put six blanks after `Easy`. The width is accepted, so the format
    // string is valid, but it has no effect.
    EXPECT_EQ(fmt::format("[{:<10}]", Difficulty::Easy), "[Easy]");
}

TEST(Difficulty, ReadsAndWritesJson) {
    struct Case {
        std::string text;
        std::optional<Difficulty> want;
        std::string error;
    };
    // A level is read from a string or from an object with the name as its key and null as its
    // value. The column in an error is that of the value's last character: `"Easy"` is six
    // characters with its quotes, so column 6, and `null` gives column 4.
    const Case cases[] = {
        {R"("medium")", Difficulty::Medium, ""},
        {R"( {"hard": null} )", Difficulty::Hard, ""},
        {R"("Easy")", std::nullopt,
         "unknown variant `Easy`, expected one of `easy`, `medium`, `hard`, `expert` at line 1 "
         "column 6"},
        {R"("EASY")", std::nullopt,
         "unknown variant `EASY`, expected one of `easy`, `medium`, `hard`, `expert` at line 1 "
         "column 6"},
        {"null", std::nullopt, "invalid type: null, expected enum Difficulty at line 1 column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = json::parse<Difficulty>(c.text);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
    EXPECT_EQ(json::to_compact(std::vector<Difficulty>{Difficulty::Easy, Difficulty::Expert}),
              R"(["easy","expert"])");
}

TEST(ParseDifficulty, TakesTheFourNamesInAnyLetterCaseAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<Difficulty> want;
    };
    // In the last row `\xff` and `easy` are separate literals because a hex escape takes in the
    // hex digits after it, and `e` and `a` are such digits.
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
        {"\xff"
         "easy",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_difficulty(c.text), c.want);
    }
}

} // namespace
} // namespace tavelark::core
