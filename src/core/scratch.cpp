/*
 * Makes the folders that temporary work goes into and turns labels into path components.
 * private_temp_dir settles on one folder per effective user and hands it back only after checking
 * it on disk, whether it was just made or already there. unique_dir_in adds a fresh folder under a
 * parent such as that one, and safe_name yields text fit for a component. No state is kept between
 * calls.
 */
#include "core/scratch.hpp"

#include "core/os_error.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tavelark::core {

std::expected<std::filesystem::path, std::string>
private_temp_dir(const std::filesystem::path& base, std::string_view name) {
    struct stat base_st {};
    if (::stat(base.c_str(), &base_st) != 0) {
        return std::unexpected(
            fmt::format("no temporary folder: {}", OsError::from_errno(errno).message()));
    }
    if (!S_ISDIR(base_st.st_mode)) {
        return std::unexpected(
            fmt::format("no temporary folder: {}", OsError::from_errno(ENOTDIR).message()));
    }
    const uid_t uid = ::geteuid();
    const std::filesystem::path dir = base / fmt::format("{}-{}", name, uid);
    // EEXIST goes on to the checks below, since an earlier run may have made the folder. The umask
    // can only take bits away from 0700, so a new folder has no group or other bits.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Saved first, since formatting the path could change errno.
        const OsError error = OsError::from_errno(errno);
        return std::unexpected(
            fmt::format("cannot create `{}`: {}", display(dir), error.message()));
    }
    // lstat, not stat: a link planted under this name must not be followed.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        const OsError error = OsError::from_errno(errno);
        return std::unexpected(
            fmt::format("cannot examine `{}`: {}", display(dir), error.message()));
    }
    // An existing folder with mode 0750 gives 0750 & 077 = 050 and is refused, not repaired; 0700
    // gives 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
        return std::unexpected(
            fmt::format("`{}` is not a folder private to this user", display(dir)));
    }
    return dir;
}

std::string safe_name(std::string_view label) {
    std::string out;
    std::size_t chars = 0;
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        // "é" is the bytes C3 A9: C3 becomes one "-" and A9 is skipped here.
        if ((byte & 0xC0) == 0x80) {
            continue; // the rest of a character already counted
        }
        if (chars == scratch_name_chars) {
            break;
        }
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out.push_back(plain ? c : '-');
        ++chars;
    }
    return out.empty() ? std::string("song") : out;
}

std::expected<std::filesystem::path, std::string> unique_dir_in(const std::filesystem::path& parent,
                                                                std::string_view prefix) {
    // mkdtemp picks the name and creates the folder in one step, failing
    // rather than taking a name that exists: no other run can share it.
    std::string name = (parent / fmt::format("{}-XXXXXX", prefix)).native();
    // Needs a writable buffer: the six X are overwritten in place, so name holds the real path
    // afterwards.
    if (::mkdtemp(name.data()) == nullptr) {
        return std::unexpected(fmt::format("cannot create a folder in `{}`: {}", display(parent),
                                           OsError::from_errno(errno).message()));
    }
    return std::filesystem::path(std::move(name));
}

} // namespace tavelark::core
