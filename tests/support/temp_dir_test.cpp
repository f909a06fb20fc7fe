#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

// A digest stands for a file's bytes in folder comparisons: any byte that
// differs, wherever it lies among the pieces read, and any length that
// differs, must give another digest; the same bytes the same one.
TEST(FileDigest, TellsApartFilesThatDifferInAnyByteOrTheirLength) {
    const TempDir dir;
    const std::size_t piece = std::size_t{1} << 20;
    const std::string big(2 * piece + 7, 'a');
    std::string in_the_middle = big;
    in_the_middle[piece + 3] = 'b';
    std::string at_the_end = big;
    at_the_end.back() = 'b';
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one piece", std::string(piece, 'a')},
        {"big", big},
        {"a byte past the first piece", in_the_middle},
        {"the last byte", at_the_end},
        {"a byte longer", big + "a"},
    };
    std::set<std::string> digests;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        write_file(dir / (c.name + " copy"), c.bytes);
        const std::string digest = file_digest(dir / c.name);
        EXPECT_TRUE(digest.starts_with(fmt::format("{} bytes, hash ", c.bytes.size()))) << digest;
        EXPECT_EQ(file_digest(dir / (c.name + " copy")), digest);
        digests.insert(digest);
    }
    EXPECT_EQ(digests.size(), cases.size());
}

} // namespace
} // namespace tavelark::test
