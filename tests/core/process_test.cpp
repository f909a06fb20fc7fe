#include "core/process.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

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

// A child's standard input is /dev/null unless it is handed an open file,
// which it then reads from where that file stands; the file stays open
// here, wherever its descriptor lies (one among 0 to 2 would be taken by
// the child's own streams if it were passed on as it is).
TEST(RunCaptured, ReadsAnOpenFileFromWhereItStandsOrNothing) {
    const test::TempDir dir;
    const std::filesystem::path file = dir.path() / "input";
    std::ofstream(file) << "skip:the rest";
    EXPECT_EQ(run_captured("cat", {})->out, "");

    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    const auto read = run_captured("cat", {}, {}, fd);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->out, "the rest");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 13);

    // The same file as our own standard input, close-on-exec as every
    // descriptor this program opens.
    const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_EQ(::dup3(fd, 0, O_CLOEXEC), 0);
    ASSERT_EQ(::lseek(0, 0, SEEK_SET), 0);
    const auto from_zero = run_captured("cat", {}, {}, 0);
    if (saved >= 0) {
        ::dup2(saved, 0);
        ::close(saved);
    } else {
        ::close(0);
    }
    ::close(fd);
    ASSERT_TRUE(from_zero);
    EXPECT_EQ(from_zero->out, "skip:the rest");
}

// A helper finds the descriptor it is passed at the number asked, also when
// that is the number it has here.
TEST(StartHelper, PassesADescriptorAtTheNumberAskedWhereverItLies) {
    const test::TempDir dir;
    const std::filesystem::path file = dir.path() / "passed";
    std::ofstream(file) << "hello\n";
    struct Case {
        int lowest; ///< where it lies here, at the lowest free number from
        int as;
    };
    for (const Case c : {Case{3, 3}, Case{20, 7}}) {
        SCOPED_TRACE(c.as);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int at = ::fcntl(fd, F_DUPFD_CLOEXEC, c.lowest);
        ::close(fd);
        const int as = c.as;
        const auto helper = start_helper(
            "/bin/sh", {"-c", "read -r line <&\"$0\" && [ \"$line\" = hello ]", std::to_string(as)},
            at, as);
        ::close(at);
        ASSERT_TRUE(helper);
        const auto ended = wait_helper(*helper);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ended->succeeded());
    }
}

} // namespace
} // namespace tavelark::core
