/*
 * Builds sortable song ids from a time stamp and keyed-hash noise. Each thread draws its key pair
 * once, on its first id, and keeps it in thread-local state, so no lock is needed. The stamp is
 * hashed under that pair, the first key is stepped, and both numbers are written as fixed-width
 * base-36 text.
 */
#include "library/id.hpp"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string_view>

namespace tavelark::library {

namespace {

constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";

// Fills the group from its last cell backwards, so leading zeros come out by themselves: 37 at
// width 3 gives "011". Digits beyond `width` are dropped, and `width` must not exceed the 13
// cells.
void append_base36(std::string& out, std::uint64_t value, int width) {
    std::array<char, 13> group{};
    for (int k = width - 1; k >= 0; --k) {
        group[static_cast<std::size_t>(k)] = digits[value % 36];
        value /= 36;
    }
    out.append(group.data(), static_cast<std::size_t>(width));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Takes at most 8 bytes, since a larger shift would leave the 64-bit word; the bytes 01 02 give
// 0x0201, and a count of 0 gives 0.
std::uint64_t little_endian(const std::uint8_t* bytes, std::size_t count) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value |= std::uint64_t{bytes[i]} << (8 * i);
    }
    return value;
}

// Fills `bytes` from the kernel's random source; /dev/urandom serves a
// kernel without getrandom(2).
void draw_random(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from `filled`; another error leaves the rest to the file below.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < bytes.size()) {
        std::ifstream urandom("/dev/urandom", std::ios::binary);
        urandom.read(reinterpret_cast<char*>(bytes.data() + filled),
                     static_cast<std::streamsize>(bytes.size() - filled));
    }
}

struct ThreadKeys {
    bool drawn = false;
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

thread_local ThreadKeys thread_keys;

} // namespace

SongId SongId::from_parts(std::uint64_t stamp_ms, std::uint64_t noise) {
    std::string text = "tl_";
    text.reserve(25);
    append_base36(text, stamp_ms, 9);
    append_base36(text, noise, 13);
    return SongId(std::move(text));
}

SongId SongId::make_new(std::uint64_t stamp_ms) {
    ThreadKeys& keys = thread_keys;
    if (!keys.drawn) {
        std::array<std::uint8_t, 16> bytes{};
        draw_random(bytes);
        keys.k0 = little_endian(bytes.data(), 8);
        keys.k1 = little_endian(bytes.data() + 8, 8);
        keys.drawn = true;
    }
    const std::uint64_t noise = stamp_noise(keys.k0, keys.k1, stamp_ms);
    // Stepped only after the hash, so the next id hashes under a different key even when its stamp
    // is the same.
    ++keys.k0;
    return from_parts(stamp_ms, noise);
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1,
                        std::span<const std::uint8_t> message) noexcept {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    // Rounds down to full blocks: 13 bytes give 8, leaving 5 for the last block. An 8-byte stamp
    // leaves none, so its last block holds only the length.
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        s.compress(little_endian(message.data() + i, 8));
    }
    // The last block carries the remaining bytes and the length's low byte.
    const std::uint64_t last = little_endian(message.data() + whole, message.size() - whole) |
                               (std::uint64_t{message.size() & 0xff} << 56);
    s.compress(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t stamp_noise(std::uint64_t k0, std::uint64_t k1, std::uint64_t stamp_ms) noexcept {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Shifting fixes the byte order whatever the machine's own, so equal inputs give equal
        // noise everywhere.
        bytes[i] = static_cast<std::uint8_t>(stamp_ms >> (8 * i));
    }
    return siphash13(k0, k1, bytes);
}

} // namespace tavelark::library
