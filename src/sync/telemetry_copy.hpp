#pragma once

// Another device's pulled telemetry copy, judged by its own header before
// anything copies or opens it: a copy whose length its pages do not account
// for holds bytes no database reads (a file grown by `truncate`, junk after
// the last page), and a copy of it would cost them all.

#include "sync/error.hpp"

#include <expected>
#include <filesystem>

namespace tavelark::sync {

/// Checks the pulled telemetry copy at `path`, a regular file within
/// `telemetry_copy_max_bytes` (`core::open_regular_file`), by its length
/// and its first 100 bytes, the SQLite database header: an empty file (a
/// database of nothing) passes; any other must begin with "SQLite format
/// 3" and a zero byte, have a page size SQLite writes (a power of two from
/// 512 to 65536), and a page count that is current (its change counter and
/// "version-valid-for" number alike, as every SQLite since 3.7.0 keeps
/// them) and that, times the page size, is the file's length. Nothing else
/// of the file is read. Errors: `TelemetryCopy` with `path` and why: the
/// open's message, "it ends inside the database header ({n} bytes)", "no
/// SQLite header: it is not a database", "its header's page size {n} is
/// not one SQLite writes", "its header's page count is not current",
/// "its header counts {n} pages of {p} bytes, {n × p} bytes, but the file
/// is {size} bytes".
[[nodiscard]] std::expected<void, SyncError>
check_telemetry_copy_header(const std::filesystem::path& path);

} // namespace tavelark::sync
