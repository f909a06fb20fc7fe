#pragma once

// SHA-256 (FIPS 180-4): the digest that pins a song's audio in its side files
// and a model's bytes in the registry.

#include "core/os_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace tavelark::core {

/// A streaming SHA-256 over bytes fed in pieces of any length. Move-only.
class Hashing {
public:
    /// A fresh digest over no bytes yet. Throws `std::bad_alloc` when the
    /// digest's state cannot be allocated.
    Hashing();
    Hashing(Hashing&&) noexcept;
    Hashing& operator=(Hashing&&) noexcept;
    Hashing(const Hashing&) = delete;
    Hashing& operator=(const Hashing&) = delete;
    ~Hashing();

    /// Adds `bytes` to the digest.
    void update(std::span<const char> bytes);
    /// The digest of every byte fed so far, as 64 lower-case hexadecimal
    /// digits. The object is spent afterwards: feed it no more.
    [[nodiscard]] std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Two lower-case hexadecimal digits per byte of `digest`, in byte order.
[[nodiscard]] std::string hex(std::span<const std::uint8_t, 32> digest);

/// SHA-256 of the bytes of the file at `path` as 64 lower-case hexadecimal
/// digits, read in pieces of 65536 bytes (a read that a signal interrupts is
/// repeated). Errors: the opening's (`TooLarge` past `max_bytes`, the limit
/// of the format hashed) or the first failed read's, with `path`.
[[nodiscard]] std::expected<std::string, OsError> sha256_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes);

} // namespace tavelark::core
