#pragma once

// Where a song document lives: `song.json` in its song folder, replaced
// through `song.json.tmp` and a rename.

#include "core/os_error.hpp"
#include "library/doc.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace tavelark::library::store {

/// The document file of a song folder: `folder`/song.json.
[[nodiscard]] std::filesystem::path document_path(const std::filesystem::path& folder);

/// Largest song document read, in bytes (16 MiB). A document holds a
/// song's metadata, tags and chart facts: a few KB, a few hundred KB with
/// long lyrics or many genres.
inline constexpr std::uint64_t document_size_limit = 16777216;

/// The document stored in `folder`, or none: a missing file, anything but
/// a regular file (a FIFO or a device is refused without being opened for
/// a blocking read), a file past `document_size_limit` (refused unread), an
/// unreadable or non-UTF-8 file and a text that is not a valid document all
/// count as no document. Reports nothing.
[[nodiscard]] std::optional<SongDoc> read(const std::filesystem::path& folder);

/// Stores `doc` as `folder`/song.json: writes `document_text(doc)` to
/// `folder`/song.json.tmp in one whole-file write (a symbolic link or a FIFO
/// at that name is refused, never written through), then renames it over
/// song.json. Nothing is flushed to the disk before the rename. Errors: the
/// write's or the rename's, unchanged; song.json is then untouched and the
/// temporary file, whatever the failure left of it, stays.
[[nodiscard]] std::expected<void, core::OsError> save(const std::filesystem::path& folder,
                                                      const SongDoc& doc);

} // namespace tavelark::library::store
