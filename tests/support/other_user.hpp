#pragma once

// Runs a copy of the built program as a user id that has no account, so
// with no home folder of its own when HOME is unset (unsetting HOME alone is
// not enough: the program then asks the password database). Only root can
// arrange it; root, the tests' usual user, reads and removes whatever that
// user leaves.

#include "support/process.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {

class OtherUser {
public:
    /// A user id that has no account here (checked by `unavailable`).
    static constexpr uid_t uid = 48611;

    /// Why the program cannot run as that user here; empty when it can.
    [[nodiscard]] static std::string unavailable() {
        if (::geteuid() != 0) {
            return "only root can run the program as another user";
        }
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            return "setpriv is not installed";
        }
        if (::getpwuid(uid) != nullptr) {
            return "user id " + std::to_string(uid) + " has an account here";
        }
        return {};
    }

    /// Copies the program into `folder`, which (like every folder above the
    /// test's files) is opened to that user for reading, and also for
    /// writing when `writable`.
    explicit OtherUser(const std::filesystem::path& folder, bool writable = false)
        : program_(folder / "tavelark-cli") {
        namespace fs = std::filesystem;
        fs::permissions(folder, writable ? fs::perms::all
                                         : fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
        fs::copy_file(TAVELARK_CLI_PATH, program_);
    }

    /// Runs the copy with `args` as that user, with HOME set to `home` or
    /// unset, in `cwd` (the test's own folder when empty).
    [[nodiscard]] ProcessResult run(const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& home,
                                    const std::string& cwd = {}) const {
        std::vector<std::string> all = {"--reuid",           std::to_string(uid), "--regid",
                                        std::to_string(uid), "--clear-groups",    "--",
                                        program_.string()};
        all.insert(all.end(), args.begin(), args.end());
        ProcessOptions options;
        options.env["HOME"] = home ? std::optional(home->string()) : std::nullopt;
        options.cwd = cwd;
        return run_process("/usr/bin/setpriv", all, options);
    }

private:
    std::filesystem::path program_;
};

} // namespace tavelark::test
