/*
 * Pins down the text form of song ids and the keyed hash that supplies their noise. An id is
 * "tl_", nine base 36 digits of the time stamp and thirteen of the noise. Fixed values check the
 * layout and the hash separately and then joined, and the last test checks freshly made ids for
 * form and uniqueness.
 */
#include "library/id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace tavelark::library {
namespace {

// Needs all thirteen noise digits in base 36, so any 64-bit noise fits without being cut.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(SongId, FormsTheTextFromStampAndNoise) {
    struct Case {
        const char* name;
        std::uint64_t stamp_ms;
        std::uint64_t noise;
        std::string want;
    };
    const Case cases[] = {
        {"zeros", 0, 0, "tl_" + std::string(22, '0')},
        {"a stamp of 2023", 1700000000000, 0, "tl_0loyw3v28" + std::string(13, '0')},
        {"largest noise", 0, max64, "tl_000000000" + std::string("3w5e11264sgsf")},
        {"largest stamp below the wrap", 101559956668415, 35, "tl_zzzzzzzzz000000000000z"},
        {"stamp 36^9 wraps to 0", 101559956668416, 1, "tl_" + std::string(21, '0') + "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SongId::from_parts(c.stamp_ms, c.noise).text(), c.want);
    }
    // Only the first 12 characters, "tl_" and the stamp digits, are compared: a stamp of 36^9 must
    // give the same ones as stamp 0.
    EXPECT_EQ(SongId::from_parts(101559956668416, max64).text().substr(0, 12),
              SongId::from_parts(0, max64).text().substr(0, 12));
    // Fixed widths make ids sort by time below the wrap: even the largest noise cannot lift an id
    // above that of the next millisecond.
    EXPECT_LT(SongId::from_parts(1699999999999, max64).text(),
              SongId::from_parts(1700000000000, 0).text());
}

TEST(SongId, HashesWithSipHash13) {
    // Reference values: Python's bytes hash is SipHash-1-3 under a zero key
    // when its hash seed is 0.
    std::array<std::uint8_t, 16> counting{};
    std::iota(counting.begin(), counting.end(), std::uint8_t{0});
    const std::array<std::uint8_t, 1> letter_a{'a'};
    struct Case {
        const char* name;
        // A view that owns nothing, so the arrays above must outlive the cases. The lengths 1, 7,
        // 15 and 16 cover a tail alone, a block with the longest tail, and no tail, as SipHash
        // works in blocks of 8 bytes.
        std::span<const std::uint8_t> message;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"one byte", letter_a, 0x407448d2b89b1813},
        {"seven bytes", std::span(counting).first(7), 0x2f098ab0c751325a},
        {"fifteen bytes", std::span(counting).first(15), 0xf30eb725bb91c9ea},
        {"two whole blocks", counting, 0x8972188433a5c5b7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(siphash13(0, 0, c.message), c.want);
    }
    EXPECT_EQ(stamp_noise(0, 0, 1700000000000), 0x1e6d7b3a54d131ecULL);
    EXPECT_EQ(SongId::from_parts(1700000000000, stamp_noise(0, 0, 1700000000000)).text(),
              "tl_0loyw3v280gnoo0f3j0jjg");
    // Under other keys, each in its own place: values of a separate
    // implementation.
    EXPECT_EQ(stamp_noise(1, 2, 1700000000000), 0x9dd34a0ed447bcc6ULL);
    EXPECT_EQ(stamp_noise(0x0123456789abcdef, 0xfedcba9876543210, 1740800000000),
              0xf5bd9401de982757ULL);
    // The same key value in the first and then the second place must give different noise, which
    // catches swapped or merged key halves.
    EXPECT_EQ(stamp_noise(5, 0, 42), 0xf8a42dd985ce049bULL);
    EXPECT_EQ(stamp_noise(0, 5, 42), 0x04d506831e26fa31ULL);
}

TEST(SongId, NewIdsOfOneStampDifferAndKeepTheirForm) {
    // "tl_" and 22 digits of base 36.
    const auto has_form = [](const std::string& id) {
        return id.size() == 25 && id.starts_with("tl_") &&
               id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 3) == std::string::npos;
    };
    // Shared by all three stamps, so the 300 ids must differ from one another, not just within one
    // stamp.
    std::set<std::string> seen;
    for (const std::uint64_t stamp : {std::uint64_t{0}, std::uint64_t{1740800000000}, max64}) {
        for (int i = 0; i < 100; ++i) {
            const std::string id = SongId::make_new(stamp).text();
            EXPECT_TRUE(has_form(id)) << id;
            // The stamp part must match `from_parts` even for `max64`, which lies far beyond the
            // wrap.
            EXPECT_EQ(id.substr(0, 12), SongId::from_parts(stamp, 0).text().substr(0, 12));
            EXPECT_TRUE(seen.insert(id).second) << id;
        }
    }
}

} // namespace
} // namespace tavelark::library
