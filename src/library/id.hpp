#pragma once

// Song ids: "tl_", the creation stamp as 9 base-36 digits and a 64-bit noise
// value as 13 base-36 digits, 25 characters in all, lower-case letters only.
// Both groups have a fixed width over an alphabet in ascending character
// order, so ids of different stamps sort as texts in stamp order.

#include <cstdint>
#include <span>
#include <string>

namespace tavelark::library {

/// The permanent id of a library song. Nothing parses or checks an id: one
/// read from a document is used as the text it is.
class SongId {
public:
    /// "tl_", the 9 base-36 digits of `stamp_ms` modulo 36^9 (the stamps
    /// wrap in the year 5188), then the 13 base-36 digits of `noise` (every
    /// 64-bit value fits), most significant first.
    [[nodiscard]] static SongId from_parts(std::uint64_t stamp_ms, std::uint64_t noise);

    /// A new id made at `stamp_ms` (milliseconds since the Unix epoch). The
    /// noise is SipHash-1-3 of the stamp's 8 little-endian bytes under the
    /// calling thread's key pair, drawn once per thread from the system
    /// random source; the first key goes up by one (wrapping) after each id,
    /// so ids of one stamp on one thread differ.
    [[nodiscard]] static SongId make_new(std::uint64_t stamp_ms);

    /// The 25 characters.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

    bool operator==(const SongId&) const = default;

private:
    explicit SongId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

/// SipHash-1-3 (one compression round per block, three finalisation rounds)
/// of `message` under the 128-bit key (`k0`, `k1`).
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1,
                                      std::span<const std::uint8_t> message) noexcept;

/// The noise group of an id made at `stamp_ms` under the key pair
/// (`k0`, `k1`): SipHash-1-3 of the stamp's 8 little-endian bytes.
[[nodiscard]] std::uint64_t stamp_noise(std::uint64_t k0, std::uint64_t k1,
                                        std::uint64_t stamp_ms) noexcept;

} // namespace tavelark::library
