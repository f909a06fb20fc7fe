#include "core/process.hpp"

#include "support/temp_dir.hpp"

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

TEST(RunCaptured, StartsTheChildInTheGivenFolder) {
    const test::TempDir dir;
    const auto here = run_captured("sh", {"-c", "pwd -P; echo oops >&2; exit 3"}, dir.path());
    ASSERT_TRUE(here);
    EXPECT_EQ(here->out, std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(here->err, "oops\n");
    EXPECT_TRUE(here->exited);
    EXPECT_EQ(here->exit_status, 3);

    // A folder it cannot enter is a failure to start, not a child that fails.
    const auto missing = run_captured("sh", {"-c", "true"}, dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace tavelark::core
