/*
 * Computes SHA-256 through an OpenSSL digest context and writes it as hexadecimal text. A Hashing
 * is ready once constructed, takes any number of update calls and then one finish, which passes
 * the raw digest to hex; sha256_file runs that sequence over a file's contents.
 */
#include "core/sha256.hpp"

#include "core/file_descriptor.hpp"
#include "core/fs.hpp"

#include <openssl/evp.h>

#include <fcntl.h>

#include <new>
#include <string_view>
#include <vector>

namespace tavelark::core {

// OpenSSL's EVP interface picks the fastest SHA-256 the processor offers
// (SHA extensions, AVX2), which a portable loop of our own would not.
struct Hashing::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free};
};

Hashing::Hashing() : state_(std::make_unique<State>()) {
    // The null test comes first, so OpenSSL is not given a missing context; a failed
    // initialisation is reported as the same exception.
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

// Defaulted here because State is incomplete in the header. A moved-from object has a null state_
// and must not be updated or finished.
Hashing::Hashing(Hashing&&) noexcept = default;
Hashing& Hashing::operator=(Hashing&&) noexcept = default;
Hashing::~Hashing() = default;

void Hashing::update(std::span<const char> bytes) {
    EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size());
}

std::string Hashing::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length);
    return hex(digest);
}

std::string hex(std::span<const std::uint8_t, 32> digest) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // High half first: 0xa7 gives "a", then "7".
        text += digits[byte >> 4U];
        text += digits[byte & 0x0fU];
    }
    return text;
}

std::expected<std::string, OsError> sha256_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes) {
    // A FIFO would block the hash and a link to an endless device never end it.
    auto file = open_regular_file(path, max_bytes);
    if (!file) {
        return std::unexpected(file.error());
    }
    Hashing hashing;
    std::vector<char> piece(65536);
    for (;;) {
        const auto n = file->read_some(piece);
        if (!n) {
            return std::unexpected(n.error().with_path(path));
        }
        if (*n == 0) {
            return hashing.finish();
        }
        // Only the first *n bytes are new; the rest of piece may still hold an earlier read.
        hashing.update(std::span(piece).first(*n));
    }
}

} // namespace tavelark::core
