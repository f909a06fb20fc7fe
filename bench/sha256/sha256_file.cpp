// Prints the SHA-256 of one file as `sha256_file` computes it, for the
// comparison with `openssl dgst -sha256` in bench/sha256/compare.sh.

#include "core/sha256.hpp"

#include <cstdint>
#include <iostream>

namespace {

// The file named is hashed whatever its size up to a tebibyte: the
// comparison is made on files of hundreds of megabytes.
constexpr std::uint64_t any_file_bytes = 1ULL << 40;

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sha256_file_bench FILE\n";
        return 2;
    }
    const auto digest = tavelark::core::sha256_file(argv[1], any_file_bytes);
    if (!digest) {
        std::cerr << argv[1] << ": " << digest.error().message() << '\n';
        return 1;
    }
    std::cout << *digest << "  " << argv[1] << '\n';
    return 0;
}
