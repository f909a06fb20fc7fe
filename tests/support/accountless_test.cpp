/*
 * Runs a shell twice as the accountless user in a temporary folder, once with HOME given and once
 * without, and compares what it prints and writes.
 */
#include "support/accountless.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavelark::test {
namespace {

TEST(Accountless, RunsWithoutAHomeInAFolderItMayWrite) {
    if (const std::string why = accountless_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    give_to_accountless(dir.path());
    ProcessOptions options;
    options.cwd = dir.path().string();
    options.env["HOME"] = "/root";
    // HOME set by the caller stays; without it the id has nowhere to look.
    const ProcessResult with_home =
        run_as_accountless("sh", {"-c", "echo \"${HOME-unset}\""}, options);
    EXPECT_EQ(with_home.out, "/root\n");
    // With no entry left, the next run falls back to removing HOME.
    options.env.erase("HOME");
    const ProcessResult run = run_as_accountless(
        "sh",
        {"-c", "echo \"${HOME-unset}\"; id -u; id -G; getent passwd \"$(id -u)\" || "
               "echo no account; echo x > written"},
        options);
    EXPECT_EQ(run.status, 0) << run.err;
    // `id -u` and `id -G` print the same number, since the group id equals the user id and no
    // supplementary groups remain.
    const std::string id = std::to_string(accountless_uid);
    EXPECT_EQ(run.out, "unset\n" + id + "\n" + id + "\nno account\n");
    EXPECT_EQ(read_file(dir / "written"), "x\n");
}

} // namespace
} // namespace tavelark::test
