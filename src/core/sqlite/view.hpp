#pragma once

// A read-only view of a database file as a reader of it sees it, read where
// it lies, page by page: the pages a hot rollback journal restores and the
// frames its write-ahead log commits laid over the file by page number, so
// that a reader neither needs nor makes a "-journal", "-wal" or "-shm"
// beside it, and never holds more of it in memory than the pages it reads.

#include "core/sqlite/connection.hpp"

#include <expected>
#include <filesystem>

namespace tavelark::core::sqlite {

/// The view's name among SQLite's file systems, for the "vfs=" of a URI
/// file name.
inline constexpr const char* view_vfs_name = "tavelark-view";

/// Registers the view with SQLite once, never as the default file system;
/// false when that failed. Through it the main file is opened read-only,
/// its "-journal" and "-wal" only read (without blocking, never through a
/// link, and only when they are regular files of one name), and nothing
/// else beside it is opened or made: SQLite is told neither exists. At the start of every
/// read transaction the view looks at the three files: a journal that no
/// writer holds (hot) lays its original pages over the file, and the log
/// its committed frames over both, each kept as where its page lies; when
/// any of the files changes while it looks, it looks again (`SQLITE_BUSY`
/// after a few times). The header reads as a file of the rollback journal
/// (bytes 18 and 19 as 1) whose change counter moves with every new look,
/// so that pages kept from an earlier one are read again. Every write to
/// the file is refused; the locks above a reader's are granted without
/// reaching the file, so that a transaction on a connection that may write
/// (`open_view`) changes pages in its cache alone. Temporary files go to
/// the default file system. Costs: the pages read, and an entry per frame
/// of the log or record of the journal.
[[nodiscard]] bool view_registered();

/// Opens the database at `file` (a plain name, never a URI) through the
/// view. With `may_change` the connection may begin a write transaction
/// whose changes stay in memory and are never written: its journal is kept
/// in memory and its cache never spilled to the file (the migration of an
/// older schema, read and left uncommitted). Errors: the database's
/// (`SQLITE_CANTOPEN` for a file that cannot be opened), `SQLITE_MISUSE`
/// for a name holding a NUL byte.
[[nodiscard]] std::expected<Connection, Error> open_view(const std::filesystem::path& file,
                                                         bool may_change);

} // namespace tavelark::core::sqlite
