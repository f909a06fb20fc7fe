#pragma once

// Models made by the tests: bytes of a chosen length and the record that
// registers exactly those bytes.

#include "core/sha256.hpp"
#include "ml/registry.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavelark::ml::test {

/// `size` bytes in a pattern that shows a lost, repeated or moved piece.
inline std::string model_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 2654435761U) >> 13U);
    }
    return bytes;
}

inline std::string digest_of(const std::string& bytes) {
    core::Hashing hashing;
    hashing.update(bytes);
    return hashing.finish();
}

/// A record named `name` that registers exactly `bytes`, downloaded from
/// `url`.
inline ModelSpec spec_for(const std::string& name, const std::string& bytes,
                          const std::string& url = "https://127.0.0.1:1/none") {
    return ModelSpec{
        .name = name,
        .url = url,
        .sha256 = digest_of(bytes),
        .license = "MIT",
        .description = "a model made by the test",
        .size = bytes.size(),
    };
}

} // namespace tavelark::ml::test
