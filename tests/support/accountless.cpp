#include "support/accountless.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavelark::test {

namespace {

constexpr const char* setpriv = "/usr/bin/setpriv";

} // namespace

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
    std::vector<std::string> all = {"--reuid", id, "--regid", id, "--clear-groups", "--", program};
    all.insert(all.end(), args.begin(), args.end());
    options.env.try_emplace("HOME", std::nullopt);
    return run_process(setpriv, all, options);
}

} // namespace tavelark::test
