#pragma once

// A read-only view of a database file in WAL mode whose log is not there
// (the state a store is left in when its last connection closes): a file
// system of SQLite's own that reads the main file where it lies, page by
// page, as a file of the rollback journal, so that a reader neither needs
// nor makes a "-wal" or "-shm" beside it.

namespace tavelark::core::sqlite {

/// The view's name among SQLite's file systems, for the "vfs=" of a URI
/// file name.
inline constexpr const char* view_vfs_name = "tavelark-view";

/// Registers the view with SQLite once, never as the default file system;
/// false when that failed. Through it nothing but the main file is opened
/// (read-only), every write is refused, a "-wal" or "-journal" beside the
/// file is never seen, and the file's header reads as a file of the
/// rollback journal (bytes 18 and 19 read as 1). Costs: the memory of the
/// pages read.
[[nodiscard]] bool view_registered();

} // namespace tavelark::core::sqlite
