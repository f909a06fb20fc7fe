#pragma once

// Replacing a file with new content so that a half-written file never takes its
// place: the temporary-and-rename rules of the side files, the career stores
// and the model store, and a replacement written piece by piece for an output a
// command streams.
//
// A replacement stands in for a direct write to the file, so it keeps what
// such a write keeps and refuses what it refuses. An existing regular file
// is replaced only when the user may write it: refused with EACCES
// ("Permission denied") when access(2) with the effective ids denies writing
// (or with that call's own error, such as EROFS), and also when the file has
// no write permission bit at all, so that a file made read-only stays so for
// the superuser too, whom access(2) grants everything. The new file takes the
// replaced file's permission bits; a file that did not exist gets mode 0666
// before the process's file-creation mask. A symbolic link that is replaced
// itself, never written through, counts as no file there; so does a dangling
// link, which names no file: it is replaced by a regular file, and what it
// points at is never created or written.
//
// Every temporary a replacement writes is recorded for the run's interrupt
// (core/interrupt.hpp) until it is renamed into place or removed.

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavelark::core {

/// What `replace_through` does with its temporary file when the rename fails.
enum class FailedRename : std::uint8_t {
    RemoveTemporary, ///< the side files' rule: nothing is left behind
    KeepTemporary,   ///< the career stores' rule: the complete new content stays beside the target
};

/// Whether the entry at `target` may be replaced, judged as a direct write
/// to it would be (the rule above): the permission bits the replacement
/// takes over from the regular file there, or none when there is no file
/// (or a symbolic link, or anything but a regular file, which is replaced
/// itself). Errors: EACCES with `target` for a file the user cannot write,
/// or the failed look at it.
[[nodiscard]] std::expected<std::optional<unsigned>, OsError>
replaceable(const std::filesystem::path& target);

/// The replacement rule of the side files: with `create_parents`, creates the
/// target's folder with its missing parents; writes `bytes` to `temp`
/// (`create_temporary`) and renames it over `target`, so the target is only
/// ever replaced by a complete file that keeps its permission bits, and a
/// link at the target is replaced itself, never written through. A file at
/// `target` that the user cannot write is refused before anything is
/// written. A failed write leaves the temporary file; a failed rename
/// removes it, or keeps it with `FailedRename::KeepTemporary`. Nothing is
/// forced to the storage device. Errors: the step that failed.
[[nodiscard]] std::expected<void, OsError>
replace_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                std::string_view bytes, bool create_parents,
                FailedRename failed_rename = FailedRename::RemoveTemporary);

/// Opens the temporary file `temp` that is to replace `target` for writing,
/// created or truncated, with the permission bits `replaceable` gives for
/// `target`; the name is the program's own, so a symbolic link or anything
/// but a regular file there is refused (`Link`, `NotRegular`), never written
/// through. Errors: `replaceable`'s with `target`, before `temp` is touched;
/// `Link`, `NotRegular` or the open's with `temp`.
[[nodiscard]] std::expected<FileDescriptor, OsError>
create_temporary(const std::filesystem::path& temp, const std::filesystem::path& target);

/// Whether a temporary file's content is forced to the storage device
/// before it is closed.
enum class Storage : std::uint8_t {
    Cached, ///< left to the system
    Forced, ///< flushed (`FileDescriptor::flush_to_storage`): a record will promise it
};

/// Writes the whole of `bytes` to the temporary file `temp` that is to
/// replace `target` (`create_temporary`), forced to the storage device with
/// `Storage::Forced`, and closes it; renaming it into place is the caller's.
/// Errors: as `create_temporary`, or the write's, flush's or close's with
/// `temp`, which then stays as far as it was written.
[[nodiscard]] std::expected<void, OsError> write_temporary(const std::filesystem::path& temp,
                                                           const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           Storage storage = Storage::Cached);

/// Forces the entries of `folder` (a rename or a removal in it) to the
/// storage device. Errors: the open's or the flush's, with `folder`.
[[nodiscard]] std::expected<void, OsError> flush_folder(const std::filesystem::path& folder);

/// The replacement rule of a record that later runs rely on to finish or
/// undo a stopped change: `bytes` written to `temp` and forced to the
/// storage device (`write_durably`), the rename over `target`, then the
/// folder's entries forced too (`flush_folder`), so that after a power cut
/// the name holds the whole new content, or the earlier one. The record is
/// the program's own file, made afresh: it takes mode 0666 before the
/// process's file-creation mask. The temporary is removed when the write or
/// the rename fails. Errors: the step that failed, the rename's naming
/// `target`.
[[nodiscard]] std::expected<void, OsError> replace_durably(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp,
                                                           std::string_view bytes);

/// The replacement rule that keeps its temporary file (the model store's
/// ".part" download, the word-timing file): `replace_through` without
/// creating folders and with `FailedRename::KeepTemporary`, so it writes
/// `bytes` to `temp` (`create_temporary`) and renames it over `target`.
/// After a failed write the temporary file stays as far as it was written,
/// after a failed rename it stays whole; the target keeps its earlier
/// content either way.
/// Errors: the step that failed, the rename's naming `target`.
[[nodiscard]] std::expected<void, OsError>
replace_keeping_temporary(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes);

/// A whole file written piece by piece that takes the place of `path` only
/// once it is complete: the pieces go to a temporary file beside it named
/// for the writing process (`temporary_path`: ".{name}.{pid}.part"; beside
/// the file a symbolic link at `path` leads to, so the link stays and the
/// file it names is replaced, as a direct write through it would; a
/// dangling link is replaced itself by a regular file, and what it points
/// at is never written), which `commit` renames over the path. Before the
/// temporary is made, the temporaries of the same file that runs no longer
/// running left are removed (`remove_dead_temporaries_of`). Until then the file at the path is left
/// as it was, and a replacement dropped uncommitted removes its temporary: a failure half-way
/// leaves no partial file. An existing file keeps its permission bits, and one the user cannot
/// write is refused (the rule above, judged on the file a link leads to); a new one gets mode 0666
/// before the process's file-creation mask. Something at the path that is not a regular file (a
/// FIFO, a terminal, /dev/stdout) cannot be replaced and is written directly, as a whole-file write
/// would write it. With `Links::Refuse` (a name the program chose in a folder it does not own) a
/// link at the path fails with `Link`, anything else but a regular file with `NotRegular` (a folder
/// with "Is a directory"), each left as it was; the temporary lies beside the path and the rename
/// replaces the entry there itself, never the file a link planted meanwhile leads to.
class FileReplacement {
public:
    /// Starts the replacement of `path` by process `pid`. Errors: the failed
    /// look, open or creation, with the path it concerns; a temporary the
    /// folder refuses (EACCES, EPERM, EROFS) with the folder, since the file
    /// itself may be writable (`replacement_failure` tells it).
    [[nodiscard]] static std::expected<FileReplacement, OsError>
    begin(const std::filesystem::path& path, std::int64_t pid, Links links = Links::Follow);

    /// The whole of `bytes` put in place of `path` by process `pid`: `begin`,
    /// one write and `commit`. Errors: the step that failed.
    [[nodiscard]] static std::expected<void, OsError> write_whole(const std::filesystem::path& path,
                                                                  std::string_view bytes,
                                                                  std::int64_t pid,
                                                                  Links links = Links::Follow);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    /// Removes the temporary file of a replacement that was not committed.
    ~FileReplacement();

    /// Appends `bytes`. Errors: the write's, with the path.
    [[nodiscard]] std::expected<void, OsError> write(std::string_view bytes);
    /// Closes the file and renames it over the path. Errors: the close's or
    /// the rename's, with the path; the temporary is removed then.
    [[nodiscard]] std::expected<void, OsError> commit();

private:
    FileReplacement(FileDescriptor file, std::filesystem::path shown, std::filesystem::path target,
                    std::filesystem::path temporary);
    // Opens the temporary beside `target` that is to be renamed over it.
    [[nodiscard]] static std::expected<FileReplacement, OsError>
    begin_beside(const std::filesystem::path& shown, std::filesystem::path target,
                 std::int64_t pid);

    FileDescriptor file_;
    std::filesystem::path shown_;     // the path as the caller named it
    std::filesystem::path target_;    // the file renamed over
    std::filesystem::path temporary_; // empty when written directly
};

/// The text of a failed replacement of `path` for a message that names
/// `path`: the error's own text, or, when the error concerns another path
/// (the folder that refused the temporary), "cannot create a file in the
/// folder `{}`: {}" with that folder and the error's text.
[[nodiscard]] std::string replacement_failure(const OsError& error,
                                              const std::filesystem::path& path);

} // namespace tavelark::core
