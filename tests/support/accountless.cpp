/*
 * Starts programs under a bare user id by handing them to setpriv, which changes the user and
 * group ids and clears the groups before it executes them. Reasons why this cannot work are
 * returned as text, and an empty string means that none was found. When a trial start fails, the
 * folders above the program and its libraries are walked and their mode bits compared with that
 * id.
 */
#include "support/accountless.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace tavelark::test {

namespace {

constexpr const char* setpriv = "/usr/bin/setpriv";

// Whether that user, without supplementary groups, may pass through
// `folder` by its owner, group and others bits.
bool may_enter(const std::filesystem::path& folder) {
    struct stat st {};
    // A folder that cannot be examined counts as open, so it is not blamed without evidence.
    if (::stat(folder.c_str(), &st) != 0) {
        return true;
    }
    // One class of bits decides, as in the kernel: the owner's if the user id matches, else the
    // group's, else the others'. A folder of mode 0700 owned by root thus fails on the last test.
    if (st.st_uid == accountless_uid) {
        return (st.st_mode & S_IXUSR) != 0;
    }
    if (st.st_gid == accountless_uid) {
        return (st.st_mode & S_IXGRP) != 0;
    }
    return (st.st_mode & S_IXOTH) != 0;
}

// The program and the shared libraries the loader finds for it.
std::vector<std::filesystem::path> files_to_start(const std::filesystem::path& program) {
    std::vector<std::filesystem::path> files{std::filesystem::absolute(program)};
    const ProcessResult listed = run_process("ldd", {program.string()});
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find("=> /");
        if (arrow == std::string::npos) {
            continue;
        }
        // Skipping three characters lands on the slash: `libm.so.6 => /lib/libm.so.6 (0x7f00)`
        // yields `/lib/libm.so.6`.
        const std::string rest = line.substr(arrow + 3);
        files.emplace_back(rest.substr(0, rest.find(" (")));
    }
    return files;
}

} // namespace

std::string accountless_cannot_start(const std::filesystem::path& program) {
    ProcessOptions options;
    options.cwd = "/";
    const ProcessResult started = run_as_accountless(program.string(), {"--version"}, options);
    if (started.status == 0) {
        return "";
    }
    const std::string who = "user id " + std::to_string(accountless_uid);
    for (const std::filesystem::path& file : files_to_start(program)) {
        std::filesystem::path folder = file.root_path();
        // Goes from the outside in, so the outermost closed folder is named: for /root/build/app,
        // /root is tested before /root/build.
        for (const auto& part : file.parent_path().relative_path()) {
            folder /= part;
            if (!may_enter(folder)) {
                return who + " cannot enter " + folder.string() + ", so it cannot start " +
                       program.string() + " (it needs " + file.string() + ")";
            }
        }
    }
    // Any other failure is the program's own, for the test to show.
    return "";
}

std::string accountless_unavailable() {
    if (::geteuid() != 0) {
        return "only root can run a program as another user";
    }
    if (::access(setpriv, X_OK) != 0) {
        return "setpriv is not installed";
    }
    if (::getpwuid(accountless_uid) != nullptr) {
        return "user id " + std::to_string(accountless_uid) + " has an account here";
    }
    return "";
}

void give_to_accountless(const std::filesystem::path& folder) {
    if (::chown(folder.c_str(), accountless_uid, accountless_uid) != 0) {
        ADD_FAILURE() << "chown " << folder << ": " << std::strerror(errno);
    }
}

ProcessResult run_as_accountless(const std::string& program, const std::vector<std::string>& args,
                                 ProcessOptions options) {
    const std::string id = std::to_string(accountless_uid);
    // The `--` ends setpriv's own options, so that arguments such as `--version` reach the
    // program.
    std::vector<std::string> all = {"--reuid", id, "--regid", id, "--clear-groups", "--", program};
    all.insert(all.end(), args.begin(), args.end());
    // Changes nothing when the caller has an entry for HOME. `options` is a copy, so the caller's
    // map stays as it was.
    options.env.try_emplace("HOME", std::nullopt);
    return run_process(setpriv, all, options);
}

} // namespace tavelark::test
