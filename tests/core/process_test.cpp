#include "core/process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace tavelark::core {
namespace {

TEST(ProcessIsGone, TellsAProcessThatEndedFromOneThatRuns) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    // Until it is waited for, an ended child still holds its id.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(process_is_gone(child));

    EXPECT_FALSE(process_is_gone(::getpid()));
    EXPECT_FALSE(process_is_gone(1)); // init, whoever owns it
    // Ids that address groups of processes, or none at all.
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-child},
                                   std::int64_t{std::numeric_limits<pid_t>::max()} + 1}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(process_is_gone(pid));
    }
}

} // namespace
} // namespace tavelark::core
