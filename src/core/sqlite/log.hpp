#pragma once

// A database that another process writes, read into memory as a reader of
// it sees it: the main file with the frames of every transaction its
// write-ahead log commits laid over it, as SQLite's own recovery reads a log
// (a frame counts while its salts are the log's and the running checksum
// holds; frames after the last commit are not yet data). Nothing beside the
// file is made or written.

#include "core/sqlite/connection.hpp"

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavelark::core::sqlite {

/// The status of the regular file `name` (links followed); none for
/// anything else or nothing.
[[nodiscard]] std::optional<struct stat> regular_file(const std::string& name);

/// Whether two looks at a name saw the same state: nothing both times, or
/// the same file (device and inode) with the same size and modification
/// time. A file another process writes that fails it changed meanwhile.
[[nodiscard]] bool same_file_state(const std::optional<struct stat>& a,
                                   const std::optional<struct stat>& b);

/// The database at `file` as a reader sees it, read into memory: the file
/// and its "-wal" read once (again when either changed meanwhile) and laid
/// together, with bytes 18 and 19 of its header set to 1 so that it reads as
/// a file of the rollback journal (a database in memory has no log of its
/// own); empty for an empty file with no transaction in its log. Costs: one
/// read of the file and its log, as much memory. Errors: `SQLITE_CANTOPEN`
/// for a file or log that cannot be read, `SQLITE_BUSY` "the database kept
/// changing while it was read" after three reads.
[[nodiscard]] std::expected<std::string, Error> image_of(const std::string& file);

/// Opens a private image of the database at `path` in memory (`open_image`): the
/// file with the frames its "-wal" commits laid over it, read once (again
/// when either changed meanwhile), as `probe` looks at a log it cannot read
/// in place. For a reader that may not write beside the file (its folder
/// or the file is read-only to it), where SQLite would fail or leave a
/// "-wal" and "-shm" of its own. Nothing beside the file is made or
/// written. Costs: one read of the file and its log, twice as much memory
/// while the image is made. Errors: `SQLITE_CANTOPEN` for a file that
/// cannot be read, `SQLITE_BUSY` for one that kept changing; the database's.
[[nodiscard]] std::expected<Connection, Error> open_copy(const std::filesystem::path& path);

} // namespace tavelark::core::sqlite
