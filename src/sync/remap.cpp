/*
 * Brings player keys to one spelling, so that entries for the same player meet under one key in a
 * merge.
 */
#include "sync/remap.hpp"

#include <charconv>
#include <optional>
#include <system_error>

namespace tavelark::sync {

namespace {

std::optional<std::uint64_t> decimal_id(std::string_view key) {
    if (key.starts_with('+')) {
        key.remove_prefix(1);
    }
    if (key.empty()) {
        return std::nullopt;
    }
    for (const char c : key) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t id = 0;
    // A number past 64 bits, such as 18446744073709551616, fails here, and its key is then kept as
    // text.
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (error != std::errc{} || end != key.data() + key.size()) {
        return std::nullopt;
    }
    return id;
}

} // namespace

std::string canonical_player_key(std::string_view key, const Remap& remap) {
    const std::optional<std::uint64_t> id = decimal_id(key);
    if (!id) {
        return std::string(key);
    }
    // Looked up once, not followed: with 3 to 9 and 9 to 12, "3" gives "9".
    const auto it = remap.find(*id);
    return std::to_string(it == remap.end() ? *id : it->second);
}

} // namespace tavelark::sync
