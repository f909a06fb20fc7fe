/*
 * Checks two cleaning functions, text and genres, against tables of named inputs and expected
 * results. The first yields the trimmed string, or nothing when only white space or a placeholder
 * is left; the second splits a list and keeps the usable parts. SCOPED_TRACE adds the case name to
 * a failure message, so the failing row can be found.
 */
#include "library/clean.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelark::library::clean {
namespace {

TEST(CleanText, TrimsAndDropsPlaceholders) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> want;
    };
    // Trimming has to come before the placeholder check: " - " becomes "-" and yields nothing. A
    // placeholder must match the whole trimmed text, so "Unknown Artist Live" stays.
    const std::vector<Case> cases = {
        {"plain", "Album", "Album"},
        {"inner spaces and case kept", "  The  Album\t", "The  Album"},
        {"Unicode white space at the ends", "\u00a0\u3000Album\u2003\n", "Album"},
        {"empty", "", std::nullopt},
        {"only white space", " \t\u00a0", std::nullopt},
        {"dash", " - ", std::nullopt},
        {"two dashes", "--", std::nullopt},
        {"three dashes are a text", "---", "---"},
        {"n/a in capitals", "N/A", std::nullopt},
        {"unknown", "Unknown", std::nullopt},
        {"unknown artist in any case and spaces", "  uNKNOWN aRTIST ", std::nullopt},
        {"unknown album", "UNKNOWN ALBUM", std::nullopt},
        {"a placeholder inside a text", "Unknown Artist Live", "Unknown Artist Live"},
        {"non-ASCII letters are not folded", "UNKNOWN ÄRTIST", "UNKNOWN ÄRTIST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(c.text), c.want);
    }
}

TEST(CleanGenres, SplitsCleansAndDropsRepeats) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    // "Rock;rock/Pop,," splits into Rock, rock, Pop and two empty parts. The empty parts go and
    // rock repeats Rock, which leaves Rock and Pop in input order.
    const std::vector<Case> cases = {
        {"separators and a repeat in another case", "Rock;rock/Pop,,", {"Rock", "Pop"}},
        {"one genre", " Jazz ", {"Jazz"}},
        {"placeholders dropped", "Unknown/Metal/-", {"Metal"}},
        {"nothing usable", " , ; / ", {}},
        {"empty", "", {}},
        {"first spelling stays", "hip hop, Hip Hop, HIP HOP", {"hip hop"}},
        {"non-ASCII case is not folded", "Électro/électro", {"Électro", "électro"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(genres(c.text), c.want);
    }
}

} // namespace
} // namespace tavelark::library::clean
