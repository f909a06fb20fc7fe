#pragma once

// The file layer shared by every writer and reader: whole-file reads and
// writes, renames and folders, one helper per replacement rule. Every
// failure is an `OsError` naming the path.

#include "core/file_descriptor.hpp"
#include "core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavelark::core {

/// What a direct whole-file write does with a file already at its path.
enum class Existing : std::uint8_t {
    Truncate, ///< the file is truncated and written over in place
    Refuse,   ///< the file is left alone and the write fails with `Exists`
};

/// What a write does when its path names something other than a regular
/// file or nothing.
enum class Links : std::uint8_t {
    /// Symbolic links are followed and whatever they lead to is opened: for
    /// a path the user named.
    Follow,
    /// Only a regular file at the path itself is written, or a new one made:
    /// a symbolic link as the final component fails with `Link`, a FIFO, a
    /// device or a socket with `NotRegular`, each left as it was. For a name
    /// the program chose inside a folder it does not own (a song folder).
    Refuse,
};

/// Opens `path` for writing with the open(2) `flags` (mode 0666 before the
/// process's file-creation mask for a file it creates). With
/// `Links::Refuse` the final component is never followed and a FIFO never
/// blocks the open (nothing is written to a file it refuses). Errors: the
/// open's errno with `path`, or `Link` and `NotRegular` as above.
[[nodiscard]] std::expected<FileDescriptor, OsError>
open_for_writing(const std::filesystem::path& path, int flags, Links links);

/// The direct whole-file write: opens `path` for writing (creating it with
/// mode 0666 before the process's file-creation mask), writes all of
/// `bytes`, going on after short writes and interruptions, and closes it.
/// No temporary name: a failed write may leave a partial file, except that
/// with `Existing::Refuse` a file this call created is removed again.
/// Errors: the first failure (the open, else the write, else the close);
/// with `Links::Refuse`, `Link` or `NotRegular` for anything but a regular
/// file at the path.
[[nodiscard]] std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                                      std::string_view bytes,
                                                      Existing existing = Existing::Truncate,
                                                      Links links = Links::Follow);

/// The durable write, for a temporary that a record or a later rename
/// promises: opens `path` for writing with `Links::Refuse` (creating it, or
/// truncating a regular file already there), writes all of `bytes`, forces
/// them to the storage device (`FileDescriptor::flush_to_storage`) and
/// closes it. On failure the file at `path` is removed again, unless the
/// failure was that something other than a regular file stands there
/// (`Link`, `NotRegular`), which is left as it was. Errors: the first
/// failed step, with `path`.
[[nodiscard]] std::expected<void, OsError> write_durably(const std::filesystem::path& path,
                                                         std::string_view bytes);

/// Opens the regular file at `path` for reading, links followed. Anything
/// else is refused before it could block or be read: a folder with EISDIR,
/// a FIFO, a device or a socket with `NotRegular`; a file longer than
/// `max_bytes` with `TooLarge` (checked before the open). Every reader
/// states its limit: the one of the format it reads, even where it streams. The open itself
/// cannot block on a FIFO put there meanwhile, and the opened descriptor is
/// checked again, so a file swapped after the first look is refused too.
/// Errors: those, `NulInPath`, or the errno of the look or the open, with
/// `path`.
[[nodiscard]] std::expected<FileDescriptor, OsError>
open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

/// The whole content of the regular file at `path`: the errors of
/// `open_regular_file`, then no more bytes than the file's length when it
/// was opened (a file that grows meanwhile is read no further). Errors also:
/// a failed read, with `path`.
[[nodiscard]] std::expected<std::string, OsError>
read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

/// As `read_regular_file`, for a file that must be UTF-8 text: `NotUtf8`
/// otherwise.
[[nodiscard]] std::expected<std::string, OsError>
read_regular_text(const std::filesystem::path& path, std::uint64_t max_bytes);

/// Renames `from` over `to` (atomic within one file system). Errors: the
/// rename's, with `to`.
[[nodiscard]] std::expected<void, OsError> rename_over(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

/// Creates a directory with every missing ancestor (mode 0777 before the
/// process's file-creation mask); an existing directory is fine. Errors: the
/// first failed step, with `path`.
[[nodiscard]] std::expected<void, OsError> make_directories(const std::filesystem::path& path);

/// Creates the folder `path` (its parent must exist) or accepts the folder
/// already there, which must be a folder itself and not a symbolic link to
/// one: for a folder the program names inside a song folder. Errors: `Link`
/// for a link, ENOTDIR for another kind of file, else mkdir's errno; each
/// with `path`.
[[nodiscard]] std::expected<void, OsError> make_own_directory(const std::filesystem::path& path);

/// The one name of a temporary file that process `pid` writes to take the
/// place of `target`: ".{name}.{pid}.part" beside it. The process id keeps
/// two runs apart and tells a later run whether the writer is gone.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& target,
                                                   std::int64_t pid);

/// A temporary file of ours, read from its name: the file it was to
/// replace and the process that wrote it.
struct TemporaryName {
    /// The name of the file it takes the place of ("out.wav").
    std::string target;
    /// The writer's process id.
    std::int64_t pid = 0;
};

/// What the name `name` says when it is one of ours: ".{x}.{pid}.part"
/// (`temporary_path`), ".{x}.tmp-{pid}" (the chart writer's), or
/// ".{x}.add-{pid}.tmp" (an add of a player's); the id in
/// the writers' decimal form (no sign, no leading zero, above 0).
[[nodiscard]] std::optional<TemporaryName> temporary_name(std::string_view name);

/// What a run does before it writes in `folder`: removes the temporary
/// files of ours (`temporary_name`) whose target `is_ours` accepts and
/// whose writer no longer runs here, regular files of this user only, never
/// through a link; `own_pid`'s, a live process's and every other entry
/// stay, as does a failure to list or remove. Only the targets a run
/// writes are its to judge: a folder may be shared with another machine,
/// whose process ids mean nothing here. Returns how many were removed.
std::size_t remove_dead_temporaries(const std::filesystem::path& folder, std::int64_t own_pid,
                                    const std::function<bool(std::string_view)>& is_ours);

/// `remove_dead_temporaries` for the one file `target`.
std::size_t remove_dead_temporaries_of(const std::filesystem::path& target, std::int64_t own_pid);

/// Whether both paths name one existing file (same device and inode),
/// however they are spelled: through symbolic links, "..", or a hard link.
/// False when either cannot be examined.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// More symbolic links than any path the system opens passes through
/// (Linux stops at 40, macOS at 32): a path that needs more loops.
inline constexpr int max_links_followed = 64;

/// The absolute path that `path` leads to (a relative one taken from the
/// working folder): every symbolic link along it, in a folder or at the
/// end, replaced by its target, through chains and relative or absolute
/// targets, and ".." taken in the folder a link led to. Resolution stops at
/// the first component that does not exist (or is no folder while more
/// follow, or cannot be examined): the rest is kept as written, so a
/// dangling link gives the path it would create. Nothing when it takes more
/// than `max_links_followed` links (a loop), or the working folder cannot
/// be named.
[[nodiscard]] std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path);

} // namespace tavelark::core
