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

/// The file a database name opens with the sqlite3_open_v2 `flags` through
/// `Connection::open`: the name itself (":memory:" included), or none for
/// SQLITE_OPEN_MEMORY and for an empty name, which opens no file. A name is
/// never read as a URI: one the program needs it builds from a file name
/// itself, every byte of it escaped.
[[nodiscard]] std::optional<std::filesystem::path> file_of(const std::filesystem::path& name,
                                                           int flags);

/// Looks at the database that `name` opens with `flags` by `recognise`'s rule
/// for `use` without changing a byte of it or of its journal files, and without making
/// any, before anything opens it to write. The file must be a regular one
/// (links followed), and its "-journal", "-wal" and "-shm", where they are (the
/// file there or not yet), regular files of one name each: a FIFO is never
/// opened, and a hard link never written through. A file of the rollback
/// journal with no journal beside it is read through a read-only connection
/// ("mode=ro"), and one whose log and "-shm" lie beside it through one that
/// takes the locks every reader takes ("mode=ro&readonly_shm=1"). Every other
/// (a journal beside the file, a file in WAL mode without its "-wal" or its
/// "-shm", a log that cannot be read without writing) is read where it lies
/// through the view (`open_view`): the pages a hot journal restores and the
/// frames the log commits laid over the file, as the open to write will see it.
/// A file that changes while it is read through the view, or is written between
/// the look that found it empty and the read of its journal, is looked at again
/// from the start, for as long as a busy lock is waited for
/// (`busy_timeout_ms`). Costs: the pages read.
/// Errors: `SQLITE_MISUSE` for a name holding a NUL byte; `SQLITE_CANTOPEN`
/// "not a regular file", "{file}-journal is not a regular file" and
/// "{file}-journal has {n} names (hard links): it is not a file of its own"
/// (and so for "-wal" and "-shm"), and "an empty file with a rollback journal
/// beside it" (the journal is kept) unless the journal's transaction began on
/// an empty file (it then holds nothing to restore: a first creation under way
/// or killed); `recognise`'s; the database's own error for a file that cannot
/// be read (not a database); `SQLITE_BUSY` "the database kept changing while it
/// was read".
[[nodiscard]] std::expected<Found, Error> probe(const std::filesystem::path& name, int flags,
                                                const Schema& own, Use use = Use::Write);

} // namespace tavelark::core::sqlite
