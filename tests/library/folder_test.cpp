#include "library/folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::library::folder {
namespace {

TEST(Duplicates, GroupsSongsThatShareAFingerprint) {
    const std::string a = "fnv1a64:00000000000000aa:10";
    const std::string b = "fnv1a64:00000000000000bb:10";
    const std::string c = "fnv1a64:0f00000000000000:7";
    struct Case {
        const char* name;
        std::vector<SongPrint> prints;
        std::vector<Duplicate> want;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"all different", {{a, "A", false}, {b, "B", false}}, {}},
        {"a twin beside its song", {{a, "Song", false}, {a, "[GS] Song", true}}, {}},
        {"two twins and one song", {{a, "S", false}, {a, "T1", true}, {a, "T2", true}}, {}},
        {"three with one twin",
         {{a, "First", false}, {a, "Twin", true}, {a, "Second", false}},
         {{a, {"First", "Twin", "Second"}}}},
        {"groups in fingerprint byte order, members in input order",
         {{c, "c1", false},
          {b, "b1", false},
          {a, "a1", false},
          {c, "c2", false},
          {b, "b2", false},
          {b, "b3", true}},
         {{b, {"b1", "b2", "b3"}}, {c, {"c1", "c2"}}}},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        EXPECT_EQ(duplicates(test_case.prints), test_case.want);
    }
}

} // namespace
} // namespace tavelark::library::folder
