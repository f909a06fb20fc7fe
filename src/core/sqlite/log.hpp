#pragma once

// What a reader of a database file sees beyond the file itself: the pages
// of every transaction its write-ahead log commits, and the original pages
// a hot rollback journal restores. Both are read as SQLite reads them and
// kept as where each page lies, never as a copy of the pages.

#include "core/file_descriptor.hpp"
#include "core/sqlite/connection.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::core::sqlite {

/// The status of the regular file `name` (links followed); none for
/// anything else or nothing.
[[nodiscard]] std::optional<struct stat> regular_file(const std::string& name);

/// Whether two looks at a name saw the same state: nothing both times, or
/// the same file (device and inode) with the same size and modification
/// time. A file another process writes that fails it changed meanwhile.
[[nodiscard]] bool same_file_state(const std::optional<struct stat>& a,
                                   const std::optional<struct stat>& b);

/// Pages laid over a database file by a log or a journal: where each lies
/// in that file, in the order they are applied (a later one of a page wins).
struct Overlay {
    std::uint32_t page_size = 0;
    /// The database's length in pages once they are applied.
    std::uint64_t pages = 0;
    /// (page number from 1, offset of its bytes in the log or journal).
    std::vector<std::pair<std::uint32_t, std::int64_t>> frames;
};

/// The frames of every transaction the write-ahead log open as `fd`
/// commits, as SQLite's own recovery reads a log: a frame counts while its
/// salts are the log's and the running checksum holds; frames after the
/// last commit are not yet data. None when it commits nothing (a header
/// SQLite ignores included). Costs: one read of the log, a frame at a time.
/// Errors: `SQLITE_CANTOPEN` (SQLite's "unable to open database file") for
/// a sound header of a format version other than SQLite's, which SQLite
/// refuses to open.
[[nodiscard]] std::expected<std::optional<Overlay>, Error> log_frames(const FileDescriptor& fd);

/// The original pages the rollback journal open as `fd` restores, as
/// SQLite plays a hot journal back: record by record, segment by segment,
/// up to the first record whose checksum fails, the file then cut to the
/// length it had when the transaction began. None for a journal that
/// restores nothing (no magic number: zeroed or not yet written). Costs:
/// one read of the journal, a record at a time.
[[nodiscard]] std::optional<Overlay> journal_pages(const FileDescriptor& fd);

} // namespace tavelark::core::sqlite
