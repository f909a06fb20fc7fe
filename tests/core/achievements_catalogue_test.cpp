/*
 * Checks the achievement table as data, without evaluating any play history. The tests walk
 * `CATALOGUE` and compare ids, texts, categories, secret flags and counts with numbers written out
 * by hand. A change to the table therefore needs matching changes in several tests: the size, the
 * block ranges and the totals. `uses_condition` looks inside rules, including nested ones, so that
 * conditions can be counted per achievement.
 */
#include "core/achievements.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace tavelark::core {
namespace {

// Whether a rule, or any rule inside it, carries a condition of this kind.
bool uses_condition(const Rule& rule, std::size_t kind) {
    // Compares variant positions and not types, so that callers can loop over the kinds by number.
    const auto in = [&](const Conditions& conditions) {
        return std::any_of(conditions.begin(), conditions.end(),
                           [&](const Condition& c) { return c.kind.index() == kind; });
    };
    if (const auto* r = std::get_if<Rule::AnyRun>(&rule.kind)) {
        return in(r->conditions);
    }
    if (const auto* r = std::get_if<Rule::RunCount>(&rule.kind)) {
        return in(r->conditions);
    }
    if (const auto* r = std::get_if<Rule::Distinct>(&rule.kind)) {
        return in(r->conditions);
    }
    if (const auto* r = std::get_if<Rule::AllOf>(&rule.kind)) {
        // The rules inside are searched by the same function, so conditions at any depth count.
        return std::any_of(r->rules.begin(), r->rules.end(),
                           [&](const Rule& sub) { return uses_condition(sub, kind); });
    }
    // The other rule kinds reach this point and count as using no condition.
    return false;
}

// Hand-kept positions in the condition variant. An alternative inserted ahead of one of them
// shifts it, and the count checked for it would then be that of another kind.
constexpr std::size_t finished_kind = 0;
constexpr std::size_t not_practice_kind = 12;

TEST(Catalogue, HoldsThreeHundredRecordsWithUniqueIds) {
    ASSERT_EQ(CATALOGUE.size(), 300U);
    std::set<std::string_view> ids;
    for (const Achievement& a : CATALOGUE) {
        EXPECT_TRUE(ids.insert(a.id).second) << "duplicate id " << a.id;
    }
}

bool is_lower_snake_case(std::string_view id) {
    // Digits are allowed anywhere: `prec_easy_100` passes, while `_a`, `a_`, `a__b` and an empty
    // id fail. The empty test comes first because `front()` needs a character.
    return !id.empty() && id.front() != '_' && id.back() != '_' &&
           id.find("__") == std::string_view::npos && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Counts the bytes that do not continue a UTF-8 sequence: `Ä` is 0xC3 0x84, the second
        // byte is masked to 0x80 and skipped, so the result is 1.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

TEST(Catalogue, KeepsIdsAndTextsWithinTheirForms) {
    // Indexed by the numeric value of the category, so the order here must follow the enum.
    constexpr std::string_view prefixes[] = {"first_", "end_",  "prec_",   "combo_", "diff_",
                                             "disc_",  "hype_", "ritual_", "cal_",   "odd_"};
    for (const Achievement& a : CATALOGUE) {
        SCOPED_TRACE(a.id);
        EXPECT_TRUE(is_lower_snake_case(a.id));
        EXPECT_TRUE(a.id.starts_with(prefixes[static_cast<std::size_t>(a.category)]));
        EXPECT_LE(code_points(a.id), 23U);
        EXPECT_LE(code_points(a.title), 23U);
        EXPECT_FALSE(a.description.empty());
        EXPECT_LE(code_points(a.description), 61U);
    }
}

TEST(Catalogue, KeepsTheCategoryBlocksInTableOrder) {
    struct Block {
        Category category;
        std::size_t first;
        std::size_t last;
    };
    // Both ends are inclusive, and the blocks cover 0 to 299 without a gap: the ten categories
    // twice in the same order, then one late Precision entry. Inserting a record in the middle
    // shifts all later blocks.
    const Block blocks[] = {
        {Category::FirstSteps, 0, 9},     {Category::Endurance, 10, 22},
        {Category::Precision, 23, 35},    {Category::Combo, 36, 45},
        {Category::Difficulty, 46, 55},   {Category::Discovery, 56, 66},
        {Category::Hype, 67, 73},         {Category::Ritual, 74, 82},
        {Category::Calendar, 83, 91},     {Category::Oddities, 92, 99},
        {Category::FirstSteps, 100, 106}, {Category::Endurance, 107, 121},
        {Category::Precision, 122, 150},  {Category::Combo, 151, 173},
        {Category::Difficulty, 174, 193}, {Category::Discovery, 194, 217},
        {Category::Hype, 218, 248},       {Category::Ritual, 249, 268},
        {Category::Calendar, 269, 276},   {Category::Oddities, 277, 298},
        {Category::Precision, 299, 299},
    };
    for (const Block& block : blocks) {
        for (std::size_t i = block.first; i <= block.last; ++i) {
            SCOPED_TRACE(CATALOGUE[i].id);
            EXPECT_EQ(CATALOGUE[i].category, block.category) << "index " << i;
        }
    }
    EXPECT_EQ(CATALOGUE[299].id, "prec_easy_100");
}

TEST(Catalogue, MatchesTheStatedTotals) {
    std::array<int, category_count> per_category{};
    std::array<int, 4> per_tier{};
    std::array<int, Rule::kind_count> per_rule{};
    std::array<int, Condition::kind_count> per_condition{};
    int secret = 0;
    for (const Achievement& a : CATALOGUE) {
        ++per_category[static_cast<std::size_t>(a.category)];
        ++per_tier[static_cast<std::size_t>(a.tier)];
        // Counts the outermost rule only; rules nested in an AllOf do not add to their own kinds.
        ++per_rule[a.rule.kind.index()];
        secret += a.secret ? 1 : 0;
        for (std::size_t kind = 0; kind < Condition::kind_count; ++kind) {
            // Adds at most one per achievement and kind, however often the condition occurs in its
            // rule, so these counts need not sum to 300.
            per_condition[kind] += uses_condition(a.rule, kind) ? 1 : 0;
        }
    }
    // These sums must each come to 300, as must those for tiers and rules; First Steps, for
    // instance, has 10 + 7 = 17 from its two blocks.
    EXPECT_EQ(per_category,
              (std::array<int, category_count>{17, 28, 43, 33, 30, 35, 38, 29, 17, 30}));
    EXPECT_EQ(per_tier, (std::array<int, 4>{76, 90, 77, 57}));
    // Total, AnyRun, RunCount, Distinct, Days, DayStreak, SameSongFinished,
    // BackToBack, AllDifficulties, Stint, Improve, Comeback, Redemption, AllOf.
    EXPECT_EQ(per_rule,
              (std::array<int, Rule::kind_count>{50, 159, 21, 37, 7, 6, 4, 2, 1, 5, 3, 3, 1, 1}));
    EXPECT_EQ(secret, 34);
    for (const Achievement& a : CATALOGUE) {
        const bool named = a.id == "hype_sustain_clean" || a.id == "ritual_comeback" ||
                           a.id == "cal_valentine" || a.id == "cal_leap_day";
        // The 30 Oddities and the four ids named above make up the 34 secrets.
        EXPECT_EQ(a.secret, a.category == Category::Oddities || named) << a.id;
    }
    EXPECT_EQ(per_condition[finished_kind], 155);
    EXPECT_EQ(per_condition[not_practice_kind], 46);
    for (std::size_t kind = 0; kind < Condition::kind_count; ++kind) {
        EXPECT_GT(per_condition[kind], 0) << "condition kind " << kind << " unused";
    }
}

} // namespace
} // namespace tavelark::core
