/*
 * Takes the home directory from the environment or, failing that, from the account database, and
 * derives the data directory from it; a home found in neither place comes back as nullopt.
 */
#include "core/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavelark::core {

namespace {

std::optional<std::filesystem::path> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry's strings did not fit, so the buffer doubles up to 1 MiB: six
        // doublings from 16384. `pw_dir` points into this buffer, so the path is built before it
        // goes.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(found->pw_dir);
    }
}

} // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home);
    }
    return account_home();
}

std::optional<std::filesystem::path> data_dir() {
    auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    return *home / "Library/Application Support" / "tavelark";
}

} // namespace tavelark::core
