#pragma once

// Runs a program as a user id that has no account here, and so with no home
// folder: with HOME unset the home folder comes from the password database,
// where this id has no entry. Unsetting HOME alone is not enough.

#include "support/process.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::test {

/// The user and group id the programs run as.
inline constexpr uid_t accountless_uid = 48611;

/// Why it cannot be arranged here (the test is not root, setpriv is missing,
/// or the id has an account); empty when it can.
[[nodiscard]] std::string accountless_unavailable();

/// Why that user cannot start `program` here, its shared libraries loaded
/// (it runs `program --version` as that user and wants status 0): the
/// first folder on the way to the program or to one of its libraries that
/// the user may not enter, as in a clone under a folder only its owner can
/// enter. Empty when it starts, and also when it fails with every folder
/// open, so that the test shows that failure. Call it after
/// `accountless_unavailable`.
[[nodiscard]] std::string accountless_cannot_start(const std::filesystem::path& program);

/// Gives `folder` to that user, so that the program may write in it; every
/// folder above it must let others through.
void give_to_accountless(const std::filesystem::path& folder);

/// Runs `program` with `args` as that user without supplementary groups.
/// HOME is removed unless `options.env` sets it.
[[nodiscard]] ProcessResult run_as_accountless(const std::string& program,
                                               const std::vector<std::string>& args,
                                               ProcessOptions options = {});

} // namespace tavelark::test
