#pragma once

// The look at a database before anything opens it to write: which file a
// name opens, and whether that file is nobody's or one of ours, read
// without changing a byte of it or of its journal files.

#include "core/sqlite/connection.hpp"
#include "core/sqlite/recognise.hpp"

#include <expected>
#include <filesystem>
#include <optional>

namespace tavelark::core::sqlite {

/// The file a database name opens with the sqlite3_open_v2 `flags`: the name
/// itself, or none for a database of no file (":memory:", an empty name,
/// SQLITE_OPEN_MEMORY). A name is never read as a URI: one the program
/// needs it builds from a file name itself, every byte of it escaped.
[[nodiscard]] std::optional<std::filesystem::path> file_of(const std::filesystem::path& name,
                                                           int flags);

/// Looks at the database that `name` opens with `flags` by `recognise`'s
/// rule without changing a byte of it or of its journal files, and without
/// making any, before anything opens it to write. The file must be a
/// regular one (links followed; a FIFO is never opened). A file whose log
/// can be read in place is read through a read-only connection, which takes
/// the locks every reader takes ("mode=ro"; with "readonly_shm=1" when a
/// "-wal" and a "-shm" lie beside it). Otherwise (a file in WAL mode without
/// its "-wal" or its "-shm", a log that cannot be read without writing, a
/// hot rollback journal) it is read into memory, once, with the frames its
/// log commits laid over it (a rollback journal's are not: the file as it
/// stands decides), and that private image is looked at; a file that
/// changes while it is read is read again. Costs: one read of the file and
/// its log, as much memory, in that second case. Errors: `SQLITE_MISUSE`
/// for a name holding a NUL byte; `SQLITE_CANTOPEN` "not a regular file",
/// and "an empty file with a rollback journal beside it" (the journal is
/// kept) unless the journal's transaction began on an empty file (it then
/// holds nothing to restore: a first creation under way or killed); `recognise`'s; the database's
/// own error for a file that cannot be read (not a database).
[[nodiscard]] std::expected<Found, Error> probe(const std::filesystem::path& name, int flags,
                                                const Schema& own);

} // namespace tavelark::core::sqlite
