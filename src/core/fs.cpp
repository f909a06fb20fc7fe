#include "core/fs.hpp"

#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavelark::core {

namespace {

bool has_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

// Why a file that is not a regular one is refused; folders keep the
// system's own "Is a directory".
OsError not_regular(mode_t mode, const std::filesystem::path& path) {
    return S_ISDIR(mode) ? OsError::from_errno(EISDIR, path)
                         : OsError::of_kind(OsError::Kind::NotRegular, path);
}

// Regular files ignore O_NONBLOCK; it is cleared all the same so that the
// descriptor handed on behaves like one opened the ordinary way.
std::expected<void, OsError> clear_nonblocking(const FileDescriptor& file,
                                               const std::filesystem::path& path) {
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(OsError::from_errno(errno, path));
    }
    return {};
}

} // namespace

std::expected<FileDescriptor, OsError> open_for_writing(const std::filesystem::path& path,
                                                        int flags, Links links) {
    if (links == Links::Follow) {
        return FileDescriptor::open(path, flags);
    }
    // Without O_NONBLOCK, opening a FIFO for writing waits for a reader.
    auto file = FileDescriptor::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        // ELOOP (a link) and ENXIO (a FIFO without a reader) say little:
        // name what is in the way.
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode)) {
                return std::unexpected(OsError::of_kind(OsError::Kind::Link, path));
            }
            if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
                return std::unexpected(OsError::of_kind(OsError::Kind::NotRegular, path));
            }
        }
        return file;
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) {
        return std::unexpected(OsError::from_errno(errno, path));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(not_regular(info.st_mode, path));
    }
    if (auto cleared = clear_nonblocking(*file, path); !cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    return file;
}

std::expected<void, OsError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                        Existing existing, Links links) {
    const int create = existing == Existing::Refuse ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
    auto file = open_for_writing(path, create | O_WRONLY, links);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto written = file->write_all(bytes);
    auto closed = file->close();
    if (written && closed) {
        return {};
    }
    // Only an exclusive create knows that the file is its own to remove.
    if (existing == Existing::Refuse) {
        ::unlink(path.c_str());
    }
    return std::unexpected((written ? closed.error() : written.error()).with_path(path));
}

std::expected<void, OsError> write_durably(const std::filesystem::path& path,
                                           std::string_view bytes) {
    // Recorded as it is made: an interrupt takes it away.
    auto file = make_leftover(path, Leftover::File, [&] {
        return open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, Links::Refuse);
    });
    std::expected<void, OsError> done;
    if (!file) {
        done = std::unexpected(std::move(file.error()));
    } else if (auto written = file->write_all(bytes); !written) {
        done = std::move(written);
    } else if (auto flushed = file->flush_to_storage(); !flushed) {
        done = std::move(flushed);
    } else {
        done = file->close();
    }
    if (done) {
        return done;
    }
    const OsError::Kind kind = done.error().kind;
    if (kind != OsError::Kind::Link && kind != OsError::Kind::NotRegular) {
        remove_leftover(path, Leftover::File);
    }
    return std::unexpected(done.error().with_path(path));
}

std::expected<FileDescriptor, OsError> open_regular_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes) {
    if (has_nul(path)) {
        return std::unexpected(OsError::of_kind(OsError::Kind::NulInPath, path));
    }
    // A first look by name, so that a device is never opened at all and a
    // file past the limit is refused unopened.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        return std::unexpected(OsError::from_errno(errno, path));
    }
    if (!S_ISREG(named.st_mode)) {
        return std::unexpected(not_regular(named.st_mode, path));
    }
    if (static_cast<std::uint64_t>(named.st_size) > max_bytes) {
        return std::unexpected(
            OsError::too_large(path, static_cast<std::uint64_t>(named.st_size), max_bytes));
    }
    // The name may have been given to a FIFO since: O_NONBLOCK keeps the
    // open from waiting for a writer, and the descriptor decides.
    auto file = FileDescriptor::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        return file;
    }
    struct stat opened {};
    if (::fstat(file->get(), &opened) != 0) {
        return std::unexpected(OsError::from_errno(errno, path));
    }
    if (!S_ISREG(opened.st_mode)) {
        return std::unexpected(not_regular(opened.st_mode, path));
    }
    if (static_cast<std::uint64_t>(opened.st_size) > max_bytes) {
        return std::unexpected(
            OsError::too_large(path, static_cast<std::uint64_t>(opened.st_size), max_bytes));
    }
    if (auto cleared = clear_nonblocking(*file, path); !cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    return file;
}

std::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
    auto file = open_regular_file(path, max_bytes);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) {
        return std::unexpected(OsError::from_errno(errno, path));
    }
    // The length when opened bounds the read: what is appended meanwhile
    // waits for the next reader.
    auto text = file->read_all(static_cast<std::uint64_t>(info.st_size));
    if (!text) {
        return std::unexpected(text.error().with_path(path));
    }
    return std::move(*text);
}

std::expected<std::string, OsError> read_regular_text(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
    auto text = read_regular_file(path, max_bytes);
    if (text && !is_valid_utf8(*text)) {
        return std::unexpected(OsError::of_kind(OsError::Kind::NotUtf8, path));
    }
    return text;
}

std::expected<void, OsError> rename_over(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(OsError::from_errno(errno, to));
    }
    // Renamed into place, a temporary is no longer the run's to remove.
    forget_leftover(from);
    return {};
}

std::expected<void, OsError> make_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected(OsError::from_errno(ec.value(), path));
    }
    return {};
}

std::expected<void, OsError> make_own_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        return {};
    }
    const int made = errno;
    struct stat info {};
    if (made != EEXIST || ::lstat(path.c_str(), &info) != 0) {
        return std::unexpected(OsError::from_errno(made, path));
    }
    if (S_ISLNK(info.st_mode)) {
        return std::unexpected(OsError::of_kind(OsError::Kind::Link, path));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(OsError::from_errno(ENOTDIR, path));
    }
    return {};
}

namespace {

// Unlinks `path` when it is a regular file of this user: a link is removed
// by nobody here, and another user's file in a shared folder is theirs.
bool remove_own_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == ::geteuid() && ::unlink(path.c_str()) == 0;
}

} // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, std::int64_t pid) {
    return target.parent_path() /
           ("." + target.filename().native() + "." + std::to_string(pid) + ".part");
}

std::optional<TemporaryName> temporary_name(std::string_view name) {
    std::string_view target;
    std::string_view digits;
    if (name.ends_with(".part")) {
        const std::string_view stem = name.substr(0, name.size() - 5);
        const std::size_t dot = stem.rfind('.');
        if (dot == std::string_view::npos || dot == 0) {
            return std::nullopt;
        }
        target = stem.substr(1, dot - 1);
        digits = stem.substr(dot + 1);
    } else if (const std::size_t at = name.rfind(".tmp-"); at != std::string_view::npos && at > 0) {
        target = name.substr(1, at - 1);
        digits = name.substr(at + 5);
    } else if (const std::size_t add = name.rfind(".add-");
               name.ends_with(".tmp") && add != std::string_view::npos && add > 0) {
        target = name.substr(1, add - 1);
        digits = name.substr(add + 5, name.size() - 4 - add - 5);
    } else {
        return std::nullopt;
    }
    if (!name.starts_with('.') || target.empty() || digits.empty() || digits.front() == '0') {
        return std::nullopt;
    }
    std::int64_t pid = 0;
    const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (parsed != std::errc{} || end != digits.data() + digits.size() || pid <= 0) {
        return std::nullopt;
    }
    return TemporaryName{std::string(target), pid};
}

std::size_t remove_dead_temporaries(const std::filesystem::path& folder, std::int64_t own_pid,
                                    const std::function<bool(std::string_view)>& is_ours) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder,
                                           ec);
    if (ec) {
        return 0;
    }
    std::size_t removed = 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        const auto temporary = temporary_name(it->path().filename().native());
        if (temporary && is_ours(temporary->target) && temporary->pid != own_pid &&
            process_is_gone(temporary->pid) &&
            remove_own_regular_file(folder / it->path().filename())) {
            ++removed;
        }
    }
    return removed;
}

std::size_t remove_dead_temporaries_of(const std::filesystem::path& target, std::int64_t own_pid) {
    const std::string name = target.filename().native();
    return remove_dead_temporaries(target.parent_path(), own_pid,
                                   [&](std::string_view of) { return of == name; });
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::path start = path;
    if (path.is_relative()) {
        std::error_code error;
        start = fs::current_path(error) / path;
        if (error) {
            return std::nullopt;
        }
    }
    // The components still to walk, the next one last: a link's target is
    // walked before what followed the link.
    std::vector<fs::path> ahead(start.begin(), start.end());
    std::reverse(ahead.begin(), ahead.end());
    fs::path resolved = "/";
    // Whether `resolved` is a folder that exists, so the next component can
    // be looked up in it; past that point nothing on disk says more.
    bool in_folder = true;
    int links = 0;
    while (!ahead.empty()) {
        const fs::path part = std::move(ahead.back());
        ahead.pop_back();
        if (part.empty() || part == "." || part == "/") {
            continue;
        }
        if (!in_folder) {
            resolved /= part;
            continue;
        }
        // `resolved` holds no link, so its parent is the folder ".." opens.
        if (part == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        fs::path next = resolved / part;
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            in_folder = S_ISDIR(info.st_mode);
            resolved = std::move(next);
            continue;
        }
        if (++links > max_links_followed) {
            return std::nullopt;
        }
        // A target is at most as long as the link says; procfs says 0.
        std::string target(std::max<std::size_t>(static_cast<std::size_t>(info.st_size), 4096) + 1,
                           '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
            in_folder = false;
            resolved = std::move(next);
            continue;
        }
        target.resize(static_cast<std::size_t>(length));
        const fs::path target_path(target);
        if (target_path.is_absolute()) {
            resolved = "/";
        }
        const std::vector<fs::path> parts(target_path.begin(), target_path.end());
        ahead.insert(ahead.end(), parts.rbegin(), parts.rend());
    }
    return resolved;
}

} // namespace tavelark::core
