/*
 * Drives child processes through pipes, with cat and sh as the children, and checks line-by-line
 * talk, output that ends early, deadlines, killing and a failed start. The tests with a live child
 * assert started() first, then exchange lines and finish with wait or kill_and_wait. Death by a
 * signal is reported as 128 plus its number, so SIGKILL gives 137.
 */
#include "support/process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace tavelark::test {
namespace {

TEST(PipedProcess, AnswersWhatItIsGivenLineByLine) {
    PipedProcess cat("cat", {});
    ASSERT_TRUE(cat.started());
    ASSERT_TRUE(cat.write_input("first\n"));
    ASSERT_TRUE(cat.read_until_line("first"));
    // A line that only begins with the one looked for does not count.
    ASSERT_TRUE(cat.write_input("second line\nsecond\n"));
    ASSERT_TRUE(cat.read_until_line("second"));
    // The search for a line takes nothing away: out() still holds the lines passed over, and wait
    // returns them again.
    EXPECT_EQ(cat.out(), "first\nsecond line\nsecond\n");
    // cat ends by itself only at the end of its input, so status 0 also shows that wait closes
    // that input.
    const ProcessResult end = cat.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "first\nsecond line\nsecond\n");
}

TEST(PipedProcess, ReportsOutputThatEndsWithoutTheLine) {
    PipedProcess shell("sh", {"-c", "echo partial; echo trouble >&2; printf held"});
    ASSERT_TRUE(shell.started());
    // "held" without its line feed is not a whole line.
    EXPECT_FALSE(shell.read_until_line("held"));
    const ProcessResult end = shell.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "partial\nheld");
    EXPECT_EQ(end.err, "trouble\n");
}

TEST(PipedProcess, GivesUpOnASilentChildAtItsDeadline) {
    PipedProcess cat("cat", {});
    ASSERT_TRUE(cat.started());
    EXPECT_FALSE(cat.read_until_line("never", 0.05));
    EXPECT_EQ(cat.kill_and_wait().status, 128 + SIGKILL);
}

TEST(PipedProcess, EndsAChildThatIgnoresTheEndOfItsInput) {
    // The shell waits on `sleep`, which no closed input ends.
    PipedProcess shell("sh", {"-c", "echo ready; exec sleep 600"});
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(shell.read_until_line("ready"));
    EXPECT_EQ(shell.kill_and_wait().status, 128 + SIGKILL);
}

TEST(PipedProcess, WritingToAChildThatClosedItsInputFailsWithoutASignal) {
    // "closed" is printed after the input is shut, so the write below cannot come too early.
    // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the test
    // program.
    PipedProcess shell("sh", {"-c", "exec 0<&-; echo closed; exec sleep 600"});
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(shell.read_until_line("closed"));
    EXPECT_FALSE(shell.write_input("nobody reads this\n"));
    EXPECT_EQ(shell.kill_and_wait().status, 128 + SIGKILL);
}

TEST(PipedProcess, AProgramThatCannotStartFailsTheTest) {
    // The macro wants exactly one failure with this text, so read_until_line must return false
    // without adding a second.
    EXPECT_NONFATAL_FAILURE(
        {
            PipedProcess missing("/nonexistent/program", {});
            EXPECT_FALSE(missing.started());
            EXPECT_FALSE(missing.read_until_line("anything"));
        },
        "cannot start /nonexistent/program");
}

} // namespace
} // namespace tavelark::test
