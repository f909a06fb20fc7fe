#pragma once

// The files a device publishes in its folder `devices/<device>/` on the hub,
// and the most of each that another device pulls:
//
//     file            limit
//     snapshot.json   snapshot_max_bytes        256 MiB, as its reader checks it
//     tracklist.csv   tracklist_max_bytes        64 MiB
//     telemetry.db    telemetry_copy_max_bytes   16 GiB
//
// Nothing else of a device's folder is pulled, and no file that is a link,
// not a regular file, or past its limit.

#include "sync/device_files.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tavelark::sync {

/// The longest track list pulled from another device: 64 MiB. A row holds a
/// song folder's name and seven short fields, some 200 bytes; a library of
/// 100,000 songs lists in 20 MB.
inline constexpr std::uint64_t tracklist_max_bytes = 64ULL * 1024 * 1024;

/// The largest telemetry copy pulled from another device: 16 GiB. A run
/// records an event per judged note, some 1,000 rows of about 100 bytes with
/// their indexes; the 100,000 runs of a long career (the snapshot's measure)
/// come to some 10 GB.
inline constexpr std::uint64_t telemetry_copy_max_bytes = 16ULL * 1024 * 1024 * 1024;

/// One file a device publishes, by its name in the device's folder.
struct PublishedFile {
    std::string_view name;
    std::uint64_t max_bytes = 0;
};

/// Every file a device publishes, with the most of it another device pulls.
inline constexpr std::array<PublishedFile, 3> published_files{{
    {"snapshot.json", snapshot_max_bytes},
    {"tracklist.csv", tracklist_max_bytes},
    {"telemetry.db", telemetry_copy_max_bytes},
}};

} // namespace tavelark::sync
