#pragma once

// The time stamps of a song document's life, each in milliseconds since the
// Unix epoch (wall clock).

#include "core/json.hpp"

#include <cstdint>
#include <optional>

namespace tavelark::library {

/// When the song entered the library, when its document last changed, and
/// when each of the facts it carries was last set. Equal when every field
/// is equal.
struct Lifecycle {
    std::uint64_t imported_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> metadata_updated_at;
    std::optional<std::uint64_t> audio_analyzed_at;
    std::optional<std::uint64_t> chart_generated_at;
    std::optional<std::uint64_t> lyrics_updated_at;
    std::optional<std::uint64_t> vocals_analyzed_at;

    bool operator==(const Lifecycle&) const = default;
};

/// `imported_at` and `updated_at` always, the other stamps when present, in
/// declaration order.
void write_json(core::json::Writer& w, const Lifecycle& lifecycle);
/// `imported_at` and `updated_at` required; the others may be absent or null.
bool read_json(core::json::Reader& r, Lifecycle& lifecycle);

} // namespace tavelark::library
