#pragma once

// FNV-1a 64, the hash behind player ids and chart hashes. Other records and
// other devices store its values, so its constants are part of the file
// formats. Bytes that must be pinned exactly (a song's audio, a model file) are
// hashed with SHA-256 instead (core/sha256.hpp).

#include <cstdint>
#include <string_view>

namespace tavelark::core {

/// FNV-1a 64 of `bytes` (offset basis cbf29ce484222325, prime 100000001b3):
/// the hash behind player ids and chart hashes.
[[nodiscard]] constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace tavelark::core
