#include "support/process.hpp"

#include <gtest/gtest.h>

namespace tavelark::test {
namespace {

TEST(Entry, AnswersVersion) {
    auto r = run_cli({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("0.19.10"), std::string::npos);
}

} // namespace
} // namespace tavelark::test
